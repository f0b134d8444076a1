// The benchmarks and the peer comparison call the library exactly as any
// program does, through korvex.h and the shared library.  Every routine is
// declared weak here, so that a build against a library that does not yet
// export some of them links and runs, and measures the ones that exist.
#pragma once

#include "korvex.h"

#pragma weak dpmpar_
#pragma weak enorm_
#pragma weak qrfac_
#pragma weak qform_
#pragma weak r1updt_
#pragma weak r1mpyq_
#pragma weak dogleg_
#pragma weak fdjac1_
#pragma weak hybrd_
#pragma weak hybrd1_
#pragma weak dpmparcont_
#pragma weak enormcont_
#pragma weak qrfaccont_
#pragma weak qformcont_
#pragma weak r1updtcont_
#pragma weak r1mpyqcont_
#pragma weak doglegcont_
#pragma weak fdjac1cont_
#pragma weak hybrdcont_
#pragma weak hybrd1cont_
#pragma weak econt_
#pragma weak evalfwcont_
#pragma weak mcont_
#pragma weak checkcont_
#pragma weak eindep_
#pragma weak evalfw_
#pragma weak mindep_
#pragma weak checkindep_
#pragma weak eloc_
#pragma weak mloc_
#pragma weak checkloc_
#pragma weak elogreg_
#pragma weak mlogreg_
#pragma weak checklogreg_

namespace korvex::bench {

// True when the loaded library defines the routine.
template <class F>
[[nodiscard]] bool available(F *routine) noexcept {
  return routine != nullptr;
}

}  // namespace korvex::bench

// Score equations of a source gate on categorical codes and continuous
// covariates: the gradient of the weighted log-likelihood of the source
// indicator under a logistic model without intercept, the residual the plain
// solver family drives to zero.
#include "frame/extent.hpp"
#include "korvex.h"
#include "models/gate_residuals.hpp"
#include "models/shared/gate_score.hpp"

namespace korvex::independence {

models::GateData gate_data(const std::int32_t *nind, const double *xcont, const std::int32_t *xcat,
                           const double *w, const std::int32_t *nsplit, const std::int32_t *ncont,
                           const std::int32_t *ncat) noexcept {
  return {clamp_count(nind), clamp_count(ncat), clamp_count(ncont), xcat, xcont, w, *nsplit};
}

}  // namespace korvex::independence

extern "C" void evalfw_(const int32_t *N, const double *X, double *FVEC, int32_t * /*IFLAG*/,
                        const int32_t *NIND, const double *XCONT, const int32_t *XCAT,
                        const double *W, const int32_t *NSPLIT, const int32_t *NCONT,
                        const int32_t *NCAT) {
  const korvex::models::GateData d =
      korvex::independence::gate_data(NIND, XCONT, XCAT, W, NSPLIT, NCONT, NCAT);
  // There are NCAT + NCONT equations, the codes' coefficients first.  A
  // caller's N below that would have them read and written past its vectors:
  // FVEC is then left untouched.  Every library caller passes N equal to it.
  if (korvex::clamp_count(N) < korvex::count_sum(d.ncat, d.ncont)) return;
  (void)korvex::models::gate_scores(d, X, FVEC, 0, "evalfw_");
}

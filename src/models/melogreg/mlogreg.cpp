// M-step of the logistic-expert mixture: the library owns only the mixing
// weights and the source gates; the experts' own models are the caller's.
#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "korvex.h"
#include "models/shared/gate_fit.hpp"
#include "models/shared/moments.hpp"

namespace korvex::melogreg {
namespace {

struct MlogregArgs {
  Count nind, ncont, nexp, ncat;
  const double *xcont;
  const std::int32_t *xcat;
  const double *wsum, *post;
  double *gate;
  std::int32_t nsplit;
  double *prop;
};

void m_step(const MlogregArgs &a) {
  models::GateScratch scratch(a.nind, count_sum(a.ncat, a.ncont));
  if (!obtained_or_reported("mlogreg_", scratch)) return;
  if (a.nexp == 0) return;
  models::mixing_weights(a.nexp, a.wsum, a.prop);
  models::refit_gates_plain(a.nind, a.ncont, a.ncat, a.nexp, a.xcont, a.xcat, a.post, a.nsplit,
                            a.gate, scratch);
}

}  // namespace
}  // namespace korvex::melogreg

extern "C" void mlogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                         const int32_t *NCAT, const double *XCONT, const int32_t *XCAT,
                         const double *WSUM, const void * /*UNUSED8*/, const double *POST,
                         double *GATE, const int32_t *NSPLIT, double *PROP) {
  using korvex::clamp_count;
  korvex::melogreg::m_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                            clamp_count(NCAT), XCONT, XCAT, WSUM, POST, GATE, *NSPLIT, PROP});
}

// M-step of the continuous mixture.
#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "korvex.h"
#include "models/shared/gate_fit.hpp"
#include "models/shared/moments.hpp"

namespace korvex::mecont {
namespace {

struct McontArgs {
  Count nind, ncont, nexp;
  const double *xcont, *wsum, *xsum, *post;
  double *gate, *cov, *mean, *prop;
  std::int32_t nsplit;
};

void m_step(const McontArgs &a) {
  models::GateScratch scratch(a.nind, a.ncont);
  if (!scratch.ok()) {
    report_work_array_failure("mcont_");
    return;
  }
  if (a.nexp == 0) return;

  models::mixing_weights(a.nexp, a.wsum, a.prop);
  models::means_and_covariances(a.nind, a.ncont, a.nexp, a.xcont, a.wsum, a.xsum, a.post, a.mean,
                                a.cov);
  // The gate fits depend only on the data, POST and the previous gates.
  models::refit_gates_cont(a.nind, a.ncont, a.nexp, a.xcont, a.post, a.nsplit, a.gate, scratch);
}

}  // namespace
}  // namespace korvex::mecont

extern "C" void mcont_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                       const double *XCONT, const double *WSUM, const double *XSUM, double *GATE,
                       const double *POST, double *COV, double *MEAN, const int32_t *NSPLIT,
                       double *PROP) {
  using korvex::clamp_count;
  korvex::mecont::m_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP), XCONT, WSUM,
                          XSUM, POST, GATE, COV, MEAN, PROP, *NSPLIT});
}

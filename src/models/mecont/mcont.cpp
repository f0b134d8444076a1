// M-step of the continuous mixture.
#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gate_fit.hpp"
#include "models/shared/moments.hpp"

namespace korvex::mecont {
namespace {

// Updates the continuous mixture's parameters from posterior weights and sums the caller supplies.
// mcont_ packs the arguments and m_step calls the shared routines for mixing weights, for means
// with covariances, and for the gates. Scratch storage is obtained first, so a failed request
// changes no output.
struct McontArgs {
  Count nind, ncont, nexp;
  const double *xcont, *wsum, *xsum, *post;
  double *gate, *cov, *mean, *prop;
  std::int32_t nsplit;
};

void m_step(const McontArgs &a) {
  // With no categorical codes a gate has just NCONT coefficients.
  models::GateScratch scratch(a.nind, a.ncont);
  WorkArray moments(models::covariance_scratch(a.ncont));
  if (!obtained_or_reported("mcont_", scratch, moments)) return;
  if (a.nexp == 0) return;

  models::mixing_weights(a.nexp, a.wsum, a.prop);
  models::means_and_covariances(a.nind, a.ncont, a.nexp, a.xcont, a.wsum, a.xsum, a.post, a.mean,
                                a.cov, moments.data());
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
  // The fields are filled by position and differ from the argument order: POST goes before GATE,
  // and PROP before NSPLIT.
  korvex::mecont::m_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP), XCONT, WSUM,
                          XSUM, POST, GATE, COV, MEAN, PROP, *NSPLIT});
}

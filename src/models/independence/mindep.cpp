// M-step of the independence mixture.
#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gate_fit.hpp"
#include "models/shared/moments.hpp"

namespace korvex::independence {
namespace {

// Updates all parameters of the mixture from one set of posterior weights and sums. mindep_ packs
// the caller's pointers into MindepArgs, and m_step passes them to the shared routines: category
// probabilities, mixing weights, means with covariances, and last the gates. Results go straight
// into the caller's arrays, and scratch storage is obtained before the first of them is written.
struct MindepArgs {
  Count nind, ncont, nexp, maxcat, ncat;
  const double *xcont;
  const std::int32_t *xcat;
  const double *wsum, *xsum, *catsum, *post;
  double *gate, *cov, *mean, *catpr;
  const std::int32_t *ncats;
  std::int32_t nsplit;
  double *prop;
};

void m_step(const MindepArgs &a) {
  // A gate has one coefficient per categorical variable and per covariate: NCAT 2 and NCONT 3 size
  // the scratch for 5. The one scratch object serves the fits of all experts.
  models::GateScratch scratch(a.nind, count_sum(a.ncat, a.ncont));
  WorkArray moments(models::covariance_scratch(a.ncont));
  if (!obtained_or_reported("mindep_", scratch, moments)) return;
  if (a.nexp == 0) return;

  models::category_probabilities(a.nexp, a.ncat, a.maxcat, a.wsum, a.catsum, a.ncats, a.catpr);
  models::mixing_weights(a.nexp, a.wsum, a.prop);
  models::means_and_covariances(a.nind, a.ncont, a.nexp, a.xcont, a.wsum, a.xsum, a.post, a.mean,
                                a.cov, moments.data());
  // The gate fits depend only on the data, POST and the previous gates.
  models::refit_gates_plain(a.nind, a.ncont, a.ncat, a.nexp, a.xcont, a.xcat, a.post, a.nsplit,
                            a.gate, scratch);
}

}  // namespace
}  // namespace korvex::independence

extern "C" void mindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                        const int32_t *MAXCAT, const int32_t *NCAT, const double *XCONT,
                        const int32_t *XCAT, const double *WSUM, const double *XSUM,
                        const double *CATSUM, const double *POST, double *GATE, double *COV,
                        double *MEAN, double *CATPR, const int32_t *NCATS, const int32_t *NSPLIT,
                        double *PROP) {
  using korvex::clamp_count;
  // The braces fill MindepArgs by position, so their order must follow its fields. NSPLIT is
  // passed on without clamping.
  korvex::independence::m_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                                clamp_count(MAXCAT), clamp_count(NCAT), XCONT, XCAT, WSUM, XSUM,
                                CATSUM, POST, GATE, COV, MEAN, CATPR, NCATS, *NSPLIT, PROP});
}

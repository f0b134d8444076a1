// E-step of the continuous mixture.
#include <algorithm>
#include <cmath>
#include <limits>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/estep_scratch.hpp"
#include "models/shared/gaussian.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/posterior.hpp"
#include "models/shared/simd.hpp"

namespace korvex::mecont {
namespace {

using models::kThreshold30;

struct EcontArgs {
  Count nind, ncont, nexp;
  const double *xcont, *gate, *detcov, *covinv, *mean, *prop;
  std::int32_t nsplit;
  double *post, *obj;
  // Work arrays (GaussianEStepScratch); the contributions PROP*f*g are 0
  // for an excluded expert and serve as the log arguments too.
  double *denominator, *centred, *contribution, *eta;
};

// Blocks of consecutive individuals, one lane each: for every expert the
// density, the exclusions and the gate value, then the posteriors.
template <class V>
[[gnu::always_inline]] inline void e_step_kernel(const EcontArgs &a) noexcept {
  constexpr int w = simd::width_of<V>;
  const V zero = simd::splat<V>(0.0);
  const Count ncont2 = count_product(a.ncont, a.ncont);
  double obj = 0.0;
  for (Count i0 = 0; i0 < a.nind; i0 += w) {
    const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
    const auto first_source = models::individual_index<V>(i0) < static_cast<double>(a.nsplit);
    if (a.ncont > 0)
      models::gate_predictors_lanes<V>(a.nexp, 0, static_cast<const double *>(nullptr), a.ncont,
                                       a.xcont, a.nind, i0, n, a.gate, a.eta);
    V s = zero;
    for (Count k = 0; k < a.nexp; ++k) {
      models::centre_lanes<V>(a.ncont, a.xcont, a.nind, i0, n, a.mean + k * a.ncont, 1,
                              a.centred);
      const models::LaneDensity<V> f = models::normal_density<V>(
          a.ncont, a.centred, a.covinv + k * ncont2, a.denominator[k]);
      const double prop = a.prop[k];
      V u = zero;
      if (!(prop < kThreshold30)) {
        V g = simd::splat<V>(0.5);
        if (a.ncont > 0) {
          const models::LaneGate<V> gp =
              models::gate_probabilities(simd::load<V>(a.eta + k * w));
          g = simd::select(first_source, gp.first, gp.second);
        }
        // One product serves the sum and the posterior, so a lone
        // contributing expert gets posterior exactly 1.  A cut density is 0,
        // below the threshold: the one test excludes both ways.
        u = simd::select(f.value < kThreshold30, zero, g * prop * f.value);
      }
      simd::store(a.contribution + k * w, u, w);
      s = s + u;
    }
    // An expert whose product is 0 has posterior 0 and adds nothing; the
    // logarithm of 0 would turn the objective into NaN or -inf.
    models::finish_posterior_lanes<V>(a.nexp, a.contribution, a.contribution, s, a.post + i0,
                                      a.nind, n, obj);
    models::prefetch_columns<V>(a.xcont, a.ncont, a.nind, i0);
    models::prefetch_columns<V, true>(a.post, a.nexp, a.nind, i0);
  }
  *a.obj = obj;
}

KORVEX_DISPATCHED_KERNEL(run_e_step, e_step_kernel, EcontArgs)

void e_step(EcontArgs a) {
  models::GaussianEStepScratch scratch(a.nexp, a.ncont, a.detcov);
  if (!scratch.obtained()) {
    report_work_array_failure("econt_");
    *a.obj = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  a.denominator = scratch.denominator.data();
  a.centred = scratch.centred.data();
  a.contribution = scratch.contribution.data();
  a.eta = scratch.eta.data();
  run_e_step(a);
}

}  // namespace
}  // namespace korvex::mecont

extern "C" void econt_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                       const double *XCONT, double *POST, const double *GATE,
                       const double *DETCOV, const double *COVINV, const int32_t *NSPLIT,
                       const double *MEAN, const double *PROP, double *OBJ) {
  using korvex::clamp_count;
  korvex::mecont::e_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP), XCONT, GATE,
                          DETCOV, COVINV, MEAN, PROP, *NSPLIT, POST, OBJ, nullptr, nullptr,
                          nullptr, nullptr});
}

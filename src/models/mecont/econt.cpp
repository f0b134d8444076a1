// The continuous family lives in models/mecont: econt_ (this file),
// evalfwcont_ (its gate residual, solved by the solver's cont family), mcont_
// and checkcont_.
//
// E-step of the continuous mixture.
#include <algorithm>
#include <cmath>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/exclusion.hpp"
#include "models/shared/gaussian_estep.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/normal_density.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/tile.hpp"

namespace korvex::mecont {
namespace {

using models::kExclusionThreshold;

struct EcontArgs {
  Count nind, ncont, nexp;
  const double *xcont, *gate, *detcov, *covinv, *mean, *prop;
  std::int32_t nsplit;
  double *post, *obj;
  // Work arrays; the contributions PROP*f*g are 0 for an excluded expert and
  // serve as the log arguments too.
  models::GaussianEStepView s{};
};

// For every expert the density, the exclusions and the gate value.
template <class V>
[[gnu::always_inline]] inline void e_step_kernel(const EcontArgs &a) noexcept {
  const V zero = simd::splat<V>(0.0);
  const models::GaussianEStepView &t = a.s;
  // One product serves the sum and the posterior, so a lone contributing
  // expert gets posterior exactly 1.
  models::gaussian_e_step_tiles<V, true>(
      t, {a.nind, a.nexp, a.ncont, a.nsplit, a.post, a.obj},
      [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
        // Without covariates every predictor is 0 and both gate values are
        // exactly 1/2.
        t.mean_lane_setup<V>(a.nexp, a.ncont, a.xcont, 0, static_cast<const double *>(nullptr),
                             a.nind, i0, n, b, a.mean, a.covinv, a.gate);
      },
      [&](Count k, Count j, Count, int, auto first_source) KORVEX_INLINE_LAMBDA {
        const models::LaneDensity<V> f = t.density<V>(a.ncont, k, j);
        const double prop = a.prop[k];
        V u = zero;
        if (!(prop < kExclusionThreshold)) {
          const V g = t.own_source_gate<V>(j, first_source);
          // A cut density is 0, below the threshold: the one test excludes
          // both ways.  An excluded expert's product is 0: posterior 0 and
          // no objective term (the logarithm of 0 would make it NaN or -inf).
          u = simd::select(f.value < kExclusionThreshold, zero, g * prop * f.value);
        }
        return models::ExpertTerms<V>{u, u};
      });
}

KORVEX_DISPATCHED_KERNEL(run_e_step, e_step_kernel, EcontArgs)

}  // namespace
}  // namespace korvex::mecont

extern "C" void econt_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                       const double *XCONT, double *POST, const double *GATE, const double *DETCOV,
                       const double *COVINV, const int32_t *NSPLIT, const double *MEAN,
                       const double *PROP, double *OBJ) {
  using korvex::clamp_count;
  korvex::models::run_gaussian_e_step<korvex::mecont::EcontArgs>(
      "econt_",
      {clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP), XCONT, GATE, DETCOV, COVINV, MEAN,
       PROP, *NSPLIT, POST, OBJ},
      korvex::mecont::run_e_step);
}

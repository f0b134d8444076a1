// E-step of the continuous mixture.
#include <algorithm>
#include <cmath>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/estep_scratch.hpp"
#include "models/shared/gaussian.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/tile.hpp"

namespace korvex::mecont {
namespace {

using models::kThreshold30;

struct EcontArgs {
  Count nind, ncont, nexp;
  const double *xcont, *gate, *detcov, *covinv, *mean, *prop;
  std::int32_t nsplit;
  double *post, *obj;
  // Work arrays; the contributions PROP*f*g are 0 for an excluded expert and
  // serve as the log arguments too.
  models::GaussianEStepView s;
};

// Tiles of consecutive individuals (see tile.hpp), lanes within a tile: for
// every expert the density, the exclusions and the gate value, then the
// posteriors.
template <class V>
[[gnu::always_inline]] inline void e_step_kernel(const EcontArgs &a) noexcept {
  constexpr int w = simd::width_of<V>;
  constexpr Count kTile = models::kEStepTile;
  const V zero = simd::splat<V>(0.0);
  const models::GaussianEStepView &t = a.s;
  models::ObjectiveLanes<V> obj;
  for (Count t0 = 0; t0 < a.nind; t0 += kTile) {
    const Count tn = std::min(kTile, a.nind - t0);
    models::for_each_lane<V>(
        t0, tn, a.nind, [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
          if (a.ncont > 0)
            t.quadratic_forms<V>(a.nexp, a.ncont, a.xcont, a.nind, i0, n, b, a.mean, a.covinv);
          // Without covariates every predictor is 0 and both gate values are
          // exactly 1/2.
          models::gate_predictors_lanes<V>(a.nexp, 0, static_cast<const double *>(nullptr), a.ncont,
                                           a.xcont, a.nind, i0, n, a.gate, t.gate_exp + b, kTile);
          models::prefetch_columns<V>(a.xcont, a.ncont, a.nind, i0);
          models::prefetch_columns<V, true>(a.post, a.nexp, a.nind, i0);
        });
    t.exponentials<V>(a.nexp, tn, a.ncont);
    models::for_each_lane<V>(
        t0, tn, a.nind, [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
          const auto first_source = models::individual_index<V>(i0) < static_cast<double>(a.nsplit);
          V s = zero;
          for (Count k = 0; k < a.nexp; ++k) {
            const Count j = k * kTile + b;
            const models::LaneDensity<V> f = t.density<V>(a.ncont, k, j);
            const double prop = a.prop[k];
            V u = zero;
            if (!(prop < kThreshold30)) {
              const V g = t.own_source_gate<V>(j, first_source);
              // One product serves the sum and the posterior, so a lone
              // contributing expert gets posterior exactly 1.  A cut density is
              // 0, below the threshold: the one test excludes both ways.
              u = simd::select(f.value < kThreshold30, zero, g * prop * f.value);
            }
            simd::store(t.tile.contribution + j, u, w);
            s = s + u;
          }
          simd::store(t.tile.sums + b, s, w);
        });
    // An expert whose product is 0 has posterior 0 and adds nothing; the
    // logarithm of 0 would turn the objective into NaN or -inf.
    models::finish_posterior_tile<V>(a.nexp, t0, tn, a.nind, t.tile.contribution,
                                     t.tile.contribution, t.tile, a.post, obj);
  }
  *a.obj = obj.total();
}

KORVEX_DISPATCHED_KERNEL(run_e_step, e_step_kernel, EcontArgs)

void e_step(EcontArgs a) {
  const models::GaussianEStepScratch scratch(a.nexp, a.ncont, a.detcov);
  if (!scratch.obtained()) {
    models::report_e_step_failure("econt_", a.obj);
    return;
  }
  a.s = models::GaussianEStepView(scratch);
  run_e_step(a);
}

}  // namespace
}  // namespace korvex::mecont

extern "C" void econt_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                       const double *XCONT, double *POST, const double *GATE, const double *DETCOV,
                       const double *COVINV, const int32_t *NSPLIT, const double *MEAN,
                       const double *PROP, double *OBJ) {
  using korvex::clamp_count;
  korvex::mecont::e_step({clamp_count(NIND),
                          clamp_count(NCONT),
                          clamp_count(NEXP),
                          XCONT,
                          GATE,
                          DETCOV,
                          COVINV,
                          MEAN,
                          PROP,
                          *NSPLIT,
                          POST,
                          OBJ,
                          {}});
}

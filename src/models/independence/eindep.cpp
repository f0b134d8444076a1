// E-step of the independence mixture: Gaussian experts on the continuous
// covariates with locally independent categorical variables.
#include <algorithm>
#include <cmath>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/categorical.hpp"
#include "models/shared/estep_scratch.hpp"
#include "models/shared/gaussian.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/tile.hpp"

namespace korvex::independence {
namespace {

using models::kThreshold40;

struct EindepArgs {
  Count nind, ncont, nexp, maxcat, ncat;
  const double *xcont;
  const std::int32_t *xcat;
  const double *gate, *detcov, *covinv;
  std::int32_t nsplit;
  const double *mean, *catpr, *prop;
  double *post, *obj;
  // Work arrays: the contributions PROP*c*f*g and the objective's log
  // arguments g*PROP*f are 0 for an excluded expert.
  models::GaussianEStepView s;
};

// Tiles of consecutive individuals (see tile.hpp), lanes within a tile.
template <class V>
[[gnu::always_inline]] inline void e_step_kernel(const EindepArgs &a) noexcept {
  constexpr int w = simd::width_of<V>;
  constexpr Count kTile = models::kEStepTile;
  const V zero = simd::splat<V>(0.0);
  const Count catpr_slice = count_product(a.ncat, a.maxcat);
  const models::GaussianEStepView &t = a.s;
  models::ObjectiveLanes<V> obj;
  for (Count t0 = 0; t0 < a.nind; t0 += kTile) {
    const Count tn = std::min(kTile, a.nind - t0);
    models::for_each_lane<V>(
        t0, tn, a.nind, [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
          if (a.ncont > 0)
            t.quadratic_forms<V>(a.nexp, a.ncont, a.xcont, a.nind, i0, n, b, a.mean, a.covinv);
          models::gate_predictors_lanes<V>(a.nexp, a.ncat, a.xcat, a.ncont, a.xcont, a.nind, i0, n,
                                           a.gate, t.gate_exp + b, kTile);
          models::prefetch_columns<V>(a.xcont, a.ncont, a.nind, i0);
          models::prefetch_columns<V>(a.xcat, a.ncat, a.nind, i0);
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
            V u = zero, la = zero;
            // The categorical product takes no part in the exclusion.
            if (!(prop < kThreshold40)) {
              const V g = t.own_source_gate<V>(j, first_source);
              const V c = models::categorical_product_lanes<V>(a.ncat, a.xcat, a.nind, i0, n,
                                                               a.catpr + k * catpr_slice, a.maxcat);
              // A cut density is 0, below the threshold: one test excludes both ways.
              const auto excluded = f.value < kThreshold40;
              u = simd::select(excluded, zero, prop * c * f.value * g);
              la = simd::select(excluded, zero, g * prop * f.value);
            }
            t.tile.put(j, u, la, s);
          }
          simd::store(t.tile.sums + b, s, w);
        });
    models::finish_posterior_tile<V>(a.nexp, t0, tn, a.nind, t.tile.contribution,
                                     t.tile.log_argument, t.tile, a.post, obj);
  }
  *a.obj = obj.total();
}

KORVEX_DISPATCHED_KERNEL(run_e_step, e_step_kernel, EindepArgs)

void e_step(EindepArgs a) {
  const models::GaussianEStepScratch scratch(a.nexp, a.ncont, a.detcov);
  if (!scratch.obtained()) {
    models::report_e_step_failure("eindep_", a.obj);
    return;
  }
  a.s = models::GaussianEStepView(scratch);
  run_e_step(a);
}

}  // namespace
}  // namespace korvex::independence

extern "C" void eindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                        const int32_t *MAXCAT, const int32_t *NCAT, const double *XCONT,
                        const int32_t *XCAT, double *POST, const double *GATE, const double *DETCOV,
                        const double *COVINV, const int32_t *NSPLIT, const double *MEAN,
                        const double *CATPR, const double *PROP, double *OBJ) {
  using korvex::clamp_count;
  korvex::independence::e_step({clamp_count(NIND),
                                clamp_count(NCONT),
                                clamp_count(NEXP),
                                clamp_count(MAXCAT),
                                clamp_count(NCAT),
                                XCONT,
                                XCAT,
                                GATE,
                                DETCOV,
                                COVINV,
                                *NSPLIT,
                                MEAN,
                                CATPR,
                                PROP,
                                POST,
                                OBJ,
                                {}});
}

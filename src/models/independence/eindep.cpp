// The independence family lives in models/independence: eindep_ (this file),
// evalfw_ (the plain gate residual, which the location and logistic families
// share, solved by the solver's plain family), mindep_ and checkindep_.
//
// E-step of the independence mixture: Gaussian experts on the continuous
// covariates with locally independent categorical variables.
#include <algorithm>
#include <cmath>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/categorical.hpp"
#include "models/shared/exclusion.hpp"
#include "models/shared/gaussian_estep.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/normal_density.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/tile.hpp"

namespace korvex::independence {
namespace {

using models::kSubnormalExclusionThreshold;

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
  models::GaussianEStepView s{};
};

template <class V>
[[gnu::always_inline]] inline void e_step_kernel(const EindepArgs &a) noexcept {
  const V zero = simd::splat<V>(0.0);
  const Count catpr_slice = count_product(a.ncat, a.maxcat);
  const models::GaussianEStepView &t = a.s;
  models::gaussian_e_step_tiles<V, false>(
      t, {a.nind, a.nexp, a.ncont, a.nsplit, a.post, a.obj},
      [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
        t.mean_lane_setup<V>(a.nexp, a.ncont, a.xcont, a.ncat, a.xcat, a.nind, i0, n, b, a.mean,
                             a.covinv, a.gate);
      },
      [&](Count k, Count j, Count i0, [[maybe_unused]] int n, auto first_source)
          KORVEX_INLINE_LAMBDA {
            const models::LaneDensity<V> f = t.density<V>(a.ncont, k, j);
            const double prop = a.prop[k];
            V u = zero, la = zero;
            // The categorical product takes no part in the exclusion.
            if (!(prop < kSubnormalExclusionThreshold)) {
              const V g = t.own_source_gate<V>(j, first_source);
              const V c = models::categorical_product_lanes<V>(a.ncat, a.xcat, a.nind, i0, n,
                                                               a.catpr + k * catpr_slice, a.maxcat);
              // A cut density is 0, below the threshold: one test excludes both ways.
              const auto excluded = f.value < kSubnormalExclusionThreshold;
              u = simd::select(excluded, zero, prop * c * f.value * g);
              la = simd::select(excluded, zero, g * prop * f.value);
            }
            return models::ExpertTerms<V>{u, la};
          });
}

KORVEX_DISPATCHED_KERNEL(run_e_step, e_step_kernel, EindepArgs)

}  // namespace
}  // namespace korvex::independence

extern "C" void eindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                        const int32_t *MAXCAT, const int32_t *NCAT, const double *XCONT,
                        const int32_t *XCAT, double *POST, const double *GATE, const double *DETCOV,
                        const double *COVINV, const int32_t *NSPLIT, const double *MEAN,
                        const double *CATPR, const double *PROP, double *OBJ) {
  using korvex::clamp_count;
  korvex::models::run_gaussian_e_step<korvex::independence::EindepArgs>(
      "eindep_",
      {clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP), clamp_count(MAXCAT),
       clamp_count(NCAT), XCONT, XCAT, GATE, DETCOV, COVINV, *NSPLIT, MEAN, CATPR, PROP, POST, OBJ},
      korvex::independence::run_e_step);
}

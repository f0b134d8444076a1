// The weighted score of a source gate, the residual both solver families
// drive to zero: sum over individuals j of W(j) (t_j - p_j) z_j, with z_j the
// codes (as numbers) and then the continuous covariates of individual j.
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/extent.hpp"
#include "models/shared/gaussian.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/simd.hpp"

namespace korvex::models {

// Individuals are taken in tiles: first every individual's weighted
// residual r_j = W(j) (t_j - p_j), then each equation's sum over the tile with
// its lanes' partial sums held in registers.
inline constexpr Count kGateTile = 512;

struct GateScoreLanes {
  Count nind, ncat, ncont;
  const std::int32_t *xcat;  // nind x ncat, read only when ncat > 0
  const double *xcont;       // nind x ncont (columns beyond ncont unread)
  const double *w;
  std::int32_t nsplit;
  const double *coef;  // ncat + ncont coefficients, codes first
  double *fvec;        // ncat + ncont results
  double *acc;         // (ncat + ncont) x widest lane: the lanes' partial sums
  double *r;           // kGateTile Reals
};

// Each lane sums its own individuals in order; the lanes' sums are added in
// lane order at the end.  The weight of a lane past the data is 0.
template <class V>
[[gnu::always_inline]] inline void gate_score_kernel(const GateScoreLanes &a) noexcept {
  constexpr int w = simd::width_of<V>;
  const Count neq = a.ncat + a.ncont;
  const V zero = simd::splat<V>(0.0);
  for (Count l = 0; l < neq; ++l) simd::store(a.acc + l * w, zero, w);
  for (Count t0 = 0; t0 < a.nind; t0 += kGateTile) {
    const Count tn = std::min(kGateTile, a.nind - t0);
    for (Count b = 0; b < tn; b += w) {
      const Count i0 = t0 + b;
      const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
      const V p = second_source_probability(
          gate_predictor_lanes<V>(a.ncat, a.xcat, a.ncont, a.xcont, a.nind, i0, n, a.coef, 1));
      const V index = individual_index<V>(i0);
      const V t = simd::select(index < static_cast<double>(a.nsplit), zero, simd::splat<V>(1.0));
      // A lane past the data adds nothing, even where its predictor is not
      // finite (infinite coefficients times covariates of 0).
      const V r = simd::load<V>(a.w + i0, n) * (t - p);
      simd::store(a.r + b, simd::select(index < static_cast<double>(a.nind), r, zero), w);
    }
    for (Count l = 0; l < neq; ++l) {
      V acc = simd::load<V>(a.acc + l * w);
      for (Count b = 0; b < tn; b += w) {
        const Count i0 = t0 + b;
        const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
        const V z = l < a.ncat ? load_codes<V>(a.xcat + l * a.nind + i0, n)
                               : simd::load<V>(a.xcont + (l - a.ncat) * a.nind + i0, n);
        acc = acc + simd::load<V>(a.r + b) * z;
      }
      simd::store(a.acc + l * w, acc, w);
    }
  }
  for (Count l = 0; l < neq; ++l) a.fvec[l] = simd::sum_lanes(simd::load<V>(a.acc + l * w));
}

void gate_score(const GateScoreLanes &a) noexcept;

}  // namespace korvex::models

// The weighted score of a source gate, the residual both solver families
// drive to zero: sum over individuals j of W(j) (t_j - p_j) z_j, with z_j the
// codes (as numbers) and then the continuous covariates of individual j.
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/extent.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/source_gate.hpp"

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
      // Fifteen-odd columns stream side by side: more than the hardware
      // prefetcher follows at once.
      prefetch_columns<V>(a.xcont, a.ncont, a.nind, i0);
      if (a.ncat > 0) prefetch_columns<V>(a.xcat, a.ncat, a.nind, i0);
      prefetch_columns<V>(a.w, 1, a.nind, i0);
      const V p = second_source_probability(
          gate_predictor_lanes<V>(a.ncat, a.xcat, a.ncont, a.xcont, a.nind, i0, n, a.coef, 1));
      const V index = individual_index<V>(i0);
      const V t = simd::select(index < static_cast<double>(a.nsplit), zero, simd::splat<V>(1.0));
      // A lane past the data adds nothing, even where its predictor is not
      // finite (infinite coefficients times covariates of 0).
      const V r = simd::load<V>(a.w + i0, n) * (t - p);
      simd::store(a.r + b, simd::select(index < static_cast<double>(a.nind), r, zero), w);
    }
    // The tile's columns are in cache now.  Four equations at a time share
    // the loads of r and keep four sums in flight; each equation's lanes
    // still add their individuals in order.
    auto column = [&](Count l, Count i0, int n) {
      return l < a.ncat ? load_codes<V>(a.xcat + l * a.nind + i0, n)
                        : simd::load<V>(a.xcont + (l - a.ncat) * a.nind + i0, n);
    };
    Count l = 0;
    for (; l + 4 <= neq; l += 4) {
      V acc0 = simd::load<V>(a.acc + l * w), acc1 = simd::load<V>(a.acc + (l + 1) * w),
        acc2 = simd::load<V>(a.acc + (l + 2) * w), acc3 = simd::load<V>(a.acc + (l + 3) * w);
      for (Count b = 0; b < tn; b += w) {
        const Count i0 = t0 + b;
        const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
        const V r = simd::load<V>(a.r + b);
        acc0 = acc0 + r * column(l, i0, n);
        acc1 = acc1 + r * column(l + 1, i0, n);
        acc2 = acc2 + r * column(l + 2, i0, n);
        acc3 = acc3 + r * column(l + 3, i0, n);
      }
      simd::store(a.acc + l * w, acc0, w);
      simd::store(a.acc + (l + 1) * w, acc1, w);
      simd::store(a.acc + (l + 2) * w, acc2, w);
      simd::store(a.acc + (l + 3) * w, acc3, w);
    }
    for (; l < neq; ++l) {
      V acc = simd::load<V>(a.acc + l * w);
      for (Count b = 0; b < tn; b += w) {
        const Count i0 = t0 + b;
        const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
        acc = acc + simd::load<V>(a.r + b) * column(l, i0, n);
      }
      simd::store(a.acc + l * w, acc, w);
    }
  }
  for (Count l = 0; l < neq; ++l) a.fvec[l] = simd::sum_lanes(simd::load<V>(a.acc + l * w));
}

void gate_score(const GateScoreLanes &a) noexcept;

}  // namespace korvex::models

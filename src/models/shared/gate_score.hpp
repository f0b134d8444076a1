// The weighted score of a source gate, the residual both solver families
// drive to zero: sum over individuals j of W(j) (t_j - p_j) z_j, with z_j the
// codes (as numbers) and then the continuous covariates of individual j.
//
// One sweep over the individuals gives the residuals at any number of points
// (coefficient vectors): every point's predictor, probability, weighted
// residual and sums are formed exactly as for that point alone, in the same
// order, so a point's residuals are the same bits whatever else is evaluated
// beside it.  The forward-difference Jacobian's N points then cost one pass
// over the data instead of N.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "frame/extent.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/source_gate.hpp"

namespace korvex::models {

// Individuals are taken in tiles: first every point's weighted residual
// r_j = W(j) (t_j - p_j) for the tile's individuals, then each (point,
// equation) sum over the tile with its lanes' partial sums held in registers.
// A tile's residuals stay in the first-level cache beside its columns: the
// more points, the fewer individuals.  Always a multiple of the widest lane.
[[nodiscard]] constexpr Count gate_tile(Count npoints) noexcept {
  constexpr Count kMaxTile = 512, kMinTile = 64, kTileReals = 2048;
  const Count t = kTileReals / std::max<Count>(npoints, 1) / simd::kMaxWidth * simd::kMaxWidth;
  return std::clamp(t, kMinTile, kMaxTile);
}

// Work of one sweep over npoints points of neq coefficients.
[[nodiscard]] inline Count gate_sums_size(Count neq, Count npoints) noexcept {
  return count_product(count_product(neq, npoints), simd::kMaxWidth);
}
[[nodiscard]] inline Count gate_residuals_size(Count npoints) noexcept {
  return count_product(npoints, gate_tile(npoints)) + simd::kMaxWidth;
}

struct GateScoreLanes {
  Count nind, ncat, ncont;
  const std::int32_t *xcat;  // nind x ncat, read only when ncat > 0
  const double *xcont;       // nind x ncont (columns beyond ncont unread)
  const double *w;
  std::int32_t nsplit;
  Count npoints;
  const double *coef;  // point k's coefficient l at coef[l * npoints + k], codes first
  double *fvec;        // point k's ncat + ncont results at fvec[k * ldf ..]
  Count ldf;
  double *tail;  // if not null, where the last point's results go instead
  double *acc;   // gate_sums_size(ncat + ncont, npoints): the lanes' partial sums
  double *r;     // gate_residuals_size(npoints) Reals
};

namespace gate_score_detail {

// The sums of LB equations l0.. for GB points k0.. over one tile's
// individuals t0..t0+tn: LB x GB accumulators share each load of a column and
// of a point's residuals.  Each accumulator's lanes add their individuals in
// order, r * z fused as every a*b+c of the wide instances.
template <int LB, int GB, class V, class Column>
[[gnu::always_inline]] inline void tile_sums(const GateScoreLanes &a, Column column, Count tile,
                                             Count l0, Count k0, Count t0, Count tn) noexcept {
  constexpr int w = simd::width_of<V>;
  const Count neq = a.ncat + a.ncont;
  auto slot = [&](int i, int g) { return a.acc + ((k0 + g) * neq + l0 + i) * w; };
  V acc[LB][GB];
  for (int i = 0; i < LB; ++i)
    for (int g = 0; g < GB; ++g) acc[i][g] = simd::load<V>(slot(i, g));
  for (Count b = 0; b < tn; b += w) {
    const Count i0 = t0 + b;
    const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
    V z[LB];
    for (int i = 0; i < LB; ++i) z[i] = column(l0 + i, i0, n);
    for (int g = 0; g < GB; ++g) {
      const V r = simd::load<V>(a.r + (k0 + g) * tile + b);
      for (int i = 0; i < LB; ++i) acc[i][g] = acc[i][g] + r * z[i];
    }
  }
  for (int i = 0; i < LB; ++i)
    for (int g = 0; g < GB; ++g) simd::store(slot(i, g), acc[i][g], w);
}

// Every (equation, point) sum of one tile: blocks of LB equations by GB
// points, what the register file holds beside the loads; points left over
// (all of them for a single point) in blocks of four equations.
template <class V, class Column>
[[gnu::always_inline]] inline void tile_all_sums(const GateScoreLanes &a, Column column, Count tile,
                                                 Count t0, Count tn) noexcept {
  constexpr int kPoints = 4;
  constexpr int kEquations = simd::kVectorRegisters<V> >= 32 ? 2 : 1;
  const Count neq = a.ncat + a.ncont;
  Count k = 0;
  for (; k + kPoints <= a.npoints; k += kPoints) {
    Count l = 0;
    for (; l + kEquations <= neq; l += kEquations)
      tile_sums<kEquations, kPoints, V>(a, column, tile, l, k, t0, tn);
    for (; l < neq; ++l) tile_sums<1, kPoints, V>(a, column, tile, l, k, t0, tn);
  }
  for (; k < a.npoints; ++k) {
    Count l = 0;
    for (; l + 4 <= neq; l += 4) tile_sums<4, 1, V>(a, column, tile, l, k, t0, tn);
    for (; l < neq; ++l) tile_sums<1, 1, V>(a, column, tile, l, k, t0, tn);
  }
}

}  // namespace gate_score_detail

// Each lane sums its own individuals in order; the lanes' sums are added in
// lane order at the end.  The weight of a lane past the data is 0.
template <class V>
[[gnu::always_inline]] inline void gate_score_kernel(const GateScoreLanes &a) noexcept {
  constexpr int w = simd::width_of<V>;
  const Count neq = a.ncat + a.ncont;
  const Count tile = gate_tile(a.npoints);
  const V zero = simd::splat<V>(0.0);
  for (Count s = 0; s < neq * a.npoints; ++s) simd::store(a.acc + s * w, zero, w);
  auto column = [&](Count l, Count i0, int n) {
    return l < a.ncat ? load_codes<V>(a.xcat + l * a.nind + i0, n)
                      : simd::load<V>(a.xcont + (l - a.ncat) * a.nind + i0, n);
  };
  for (Count t0 = 0; t0 < a.nind; t0 += tile) {
    const Count tn = std::min(tile, a.nind - t0);
    for (Count b = 0; b < tn; b += w) {
      const Count i0 = t0 + b;
      const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
      // Fifteen-odd columns stream side by side: more than the hardware
      // prefetcher follows at once.  Only this pass reads the memory, so
      // the next tile is asked for.
      prefetch_columns<V>(a.xcont, a.ncont, a.nind, i0, tile);
      if (a.ncat > 0) prefetch_columns<V>(a.xcat, a.ncat, a.nind, i0, tile);
      prefetch_columns<V>(a.w, 1, a.nind, i0, tile);
      // Every point's predictor, term by term in the order of
      // gate_predictor_lanes, into its row of r.
      gate_predictors_lanes<V>(a.npoints, a.ncat, a.xcat, a.ncont, a.xcont, a.nind, i0, n, a.coef,
                               a.r + b, tile);
    }
    // Then the weighted residuals row by row: a loop of independent
    // exponentials, which the core overlaps.
    for (Count k = 0; k < a.npoints; ++k) {
      for (Count b = 0; b < tn; b += w) {
        const Count i0 = t0 + b;
        const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
        double *rk = a.r + k * tile + b;
        const V index = individual_index<V>(i0);
        const V t = simd::select(index < static_cast<double>(a.nsplit), zero, simd::splat<V>(1.0));
        const V p = second_source_probability(simd::load<V>(rk));
        // A lane past the data adds nothing, even where its predictor is not
        // finite (infinite coefficients times covariates of 0).
        const V r = simd::load<V>(a.w + i0, n) * (t - p);
        simd::store(rk, simd::select(index < static_cast<double>(a.nind), r, zero), w);
      }
    }
    // The tile's columns are in cache now.
    gate_score_detail::tile_all_sums<V>(a, column, tile, t0, tn);
  }
  for (Count k = 0; k < a.npoints; ++k) {
    double *f = a.tail != nullptr && k == a.npoints - 1 ? a.tail : a.fvec + k * a.ldf;
    for (Count l = 0; l < neq; ++l)
      f[l] = simd::sum_lanes(simd::load<V>(a.acc + (k * neq + l) * w));
  }
}

// The data of one gate residual, as the residual routines receive them.
struct GateData {
  Count nind, ncat, ncont;
  const std::int32_t *xcat;  // nind x ncat, read only when ncat > 0
  const double *xcont;       // nind x ncont
  const double *w;           // nind
  std::int32_t nsplit;
};

// The residuals (ncat + ncont of them) at the point x into values[0..).
// Each point's copy of the coefficients takes max(ncat + ncont, extent)
// Reals.  False when the work arrays could not be obtained (reported as
// coming from `routine`): values are then untouched.
bool gate_scores(const GateData &d, const double *x, double *values, Count extent,
                 std::string_view routine) noexcept;

// The residuals at the n points along the axes from x in one sweep: point k
// (k < n) is x with coefficient k replaced by moved[k], its residuals at
// values[k * ldv .. k * ldv + n); with at_x, x itself too, its residuals at
// at_x[0..n).  Every point is read before anything is written, so x, moved
// and values may share storage.  False, with nothing written, unless n is
// the number of equations ncat + ncont (and positive), the outputs lie apart
// from the data and the work arrays were obtained.
[[nodiscard]] bool gate_scores_along_axes(const GateData &d, std::int32_t n, const double *x,
                                          const double *moved, double *values, Count ldv,
                                          double *at_x) noexcept;

// Passes over the data made by gate_score on this thread, and the points
// they evaluated: what a benchmark reads to count the sweeps of a solve.
struct GateSweepCounts {
  std::int64_t passes = 0;
  std::int64_t points = 0;
  std::int64_t multi_point_passes = 0;  // passes that evaluated more than one point
  std::int64_t multi_point_points = 0;  // the points those passes evaluated
};
[[nodiscard]] GateSweepCounts gate_sweep_counts() noexcept;

void gate_score(const GateScoreLanes &a) noexcept;

}  // namespace korvex::models

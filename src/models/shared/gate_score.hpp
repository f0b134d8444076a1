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
#include "models/shared/vmath.hpp"
#include "models/shared/vmath_rows.hpp"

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

// Equation l's n values (covariate or code as a number) of the individuals
// from i, as one register; lanes past n read 0.
template <class H, bool kCodes>
[[gnu::always_inline]] inline H column_register(const GateScoreLanes &a, Count l, Count i,
                                                int n) noexcept {
  if constexpr (kCodes)
    return load_codes<H>(a.xcat + l * a.nind + i, n);
  else
    return simd::load<H>(a.xcont + (l - a.ncat) * a.nind + i, n);
}

// The sums of LB equations l0.. (all codes or all covariates) for GB points
// k0.. over one tile's individuals t0..t0+tn: LB x GB accumulators share each
// load of a column and of a point's residuals.  Each accumulator's lanes add
// their individuals in order, r * z fused as every a*b+c of the wide
// instances.  Register by register (the two halves of a pair one after the
// other, each lane's order unchanged): arrays of registers stay in the
// register file where arrays of pairs would go to the stack.  Whole
// registers run without the short register's checks; the register that
// holds the data's last individuals, and any past them, read 0 beyond the
// data as the residuals there are 0.
template <int LB, int GB, bool kCodes, class V>
[[gnu::always_inline]] inline void tile_sums(const GateScoreLanes &a, Count tile, Count l0,
                                             Count k0, Count t0, Count tn) noexcept {
  using H = typename simd::RegisterOf<V>::type;
  constexpr int w = simd::width_of<V>, h = simd::width_of<H>;
  const Count neq = a.ncat + a.ncont;
#pragma GCC unroll 2
  for (int q = 0; q < w / h; ++q) {
    auto slot = [&](int i, int g) { return a.acc + ((k0 + g) * neq + l0 + i) * w + q * h; };
    H acc[LB][GB];
#pragma GCC unroll 8
    for (int i = 0; i < LB; ++i)
#pragma GCC unroll 8
      for (int g = 0; g < GB; ++g) acc[i][g] = simd::load<H>(slot(i, g));
    auto step = [&](Count b, int n) KORVEX_INLINE_LAMBDA {
      H z[LB];
#pragma GCC unroll 8
      for (int i = 0; i < LB; ++i) z[i] = column_register<H, kCodes>(a, l0 + i, t0 + b + q * h, n);
#pragma GCC unroll 8
      for (int g = 0; g < GB; ++g) {
        const H r = simd::load<H>(a.r + (k0 + g) * tile + b + q * h);
#pragma GCC unroll 8
        for (int i = 0; i < LB; ++i) acc[i][g] = acc[i][g] + r * z[i];
      }
    };
    Count b = 0;
    for (; b < tn && t0 + b + q * h + h <= a.nind; b += w) step(b, h);
    for (; b < tn; b += w)
      step(b, static_cast<int>(std::clamp<Count>(a.nind - (t0 + b + q * h), 0, h)));
#pragma GCC unroll 8
    for (int i = 0; i < LB; ++i)
#pragma GCC unroll 8
      for (int g = 0; g < GB; ++g) simd::store(slot(i, g), acc[i][g], h);
  }
}

// The equations l0..l1 of one kind for GB points from k: blocks of LB, the
// rest in at most one block of each smaller power of two.
template <int LB, int GB, bool kCodes, class V>
[[gnu::always_inline]] inline void tile_sums_of_kind(const GateScoreLanes &a, Count tile, Count l0,
                                                     Count l1, Count k, Count t0,
                                                     Count tn) noexcept {
  Count l = l0;
  for (; l + LB <= l1; l += LB) tile_sums<LB, GB, kCodes, V>(a, tile, l, k, t0, tn);
  if constexpr (LB > 1) tile_sums_of_kind<LB / 2, GB, kCodes, V>(a, tile, l, l1, k, t0, tn);
}

// Every (equation, point) sum of one tile: blocks of LB equations by four
// points, what the register file holds beside the loads (LB x 4
// accumulators, LB columns and a residual register); points left over (all
// of them for a single point) one at a time in blocks of eight equations,
// whose columns the multiply-adds read from memory.
template <class V>
[[gnu::always_inline]] inline void tile_all_sums(const GateScoreLanes &a, Count tile, Count t0,
                                                 Count tn) noexcept {
  constexpr int kPoints = 4;
  constexpr int kEquations = simd::kVectorRegisters<V> >= 32 ? 4 : 2;
  // Eight chains keep both multiply-add pipes busy through their latency.
  constexpr int kLonePointEquations = 8;
  const Count neq = a.ncat + a.ncont;
  Count k = 0;
  for (; k + kPoints <= a.npoints; k += kPoints) {
    tile_sums_of_kind<kEquations, kPoints, true, V>(a, tile, 0, a.ncat, k, t0, tn);
    tile_sums_of_kind<kEquations, kPoints, false, V>(a, tile, a.ncat, neq, k, t0, tn);
  }
  for (; k < a.npoints; ++k) {
    tile_sums_of_kind<kLonePointEquations, 1, true, V>(a, tile, 0, a.ncat, k, t0, tn);
    tile_sums_of_kind<kLonePointEquations, 1, false, V>(a, tile, a.ncat, neq, k, t0, tn);
  }
}

// e^x in place over the first tn entries of each of npoints rows of r
// (row k at r + k * tile), rounded up to whole lanes: the entries a lane
// block computed past tn are its own and are replaced as well.  On AVX-512
// the row functions (the same bits as simd::exp with the instruction set's
// scaling and clamps); elsewhere one register at a time, the iterations
// being independent.
template <class V>
[[gnu::always_inline]] inline void exp_rows(double *r, Count tile, Count tn,
                                            Count npoints) noexcept {
  constexpr int w = simd::width_of<V>;
  const Count n = (tn + w - 1) / w * w;
  if constexpr (simd::kRowFunctions<V>) {
    if (n == tile) return simd::exp_row_avx512(r, r, count_product(npoints, tile), 1.0);
    for (Count k = 0; k < npoints; ++k) simd::exp_row_avx512(r + k * tile, r + k * tile, n, 1.0);
  } else {
    using H = typename simd::RegisterOf<V>::type;
    constexpr int h = simd::width_of<H>;
    for (Count k = 0; k < npoints; ++k)
      for (Count b = 0; b < n; b += h)
        simd::store(r + k * tile + b, simd::exp(simd::load<H>(r + k * tile + b)), h);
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
  const V zero = simd::splat<V>(0.0), one = simd::splat<V>(1.0);
  for (Count s = 0; s < neq * a.npoints; ++s) simd::store(a.acc + s * w, zero, w);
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
    // Then every point's exponentials, row by row: a loop of independent
    // exponentials, which the core overlaps.
    gate_score_detail::exp_rows<V>(a.r, tile, tn, a.npoints);
    // Then the weighted residuals W(j) (t_j - p_j).  The source indicator t
    // is the same for every point: 0 or 1 for a whole block unless the block
    // holds the first individual of the second source.
    for (Count b = 0; b < tn; b += w) {
      const Count i0 = t0 + b;
      const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
      const V t =
          i0 + w <= a.nsplit ? zero
          : i0 >= a.nsplit
              ? one
              : simd::select(individual_index<V>(i0) < static_cast<double>(a.nsplit), zero, one);
      const V wi = simd::load<V>(a.w + i0, n);
      for (Count k = 0; k < a.npoints; ++k) {
        double *rk = a.r + k * tile + b;
        const V r = wi * (t - second_source_from_exp(simd::load<V>(rk)));
        // A lane past the data adds nothing, even where its predictor is not
        // finite (infinite coefficients times covariates of 0).
        simd::store(
            rk,
            n == w ? r
                   : simd::select(individual_index<V>(i0) < static_cast<double>(a.nind), r, zero),
            w);
      }
    }
    // The tile's columns are in cache now.
    gate_score_detail::tile_all_sums<V>(a, tile, t0, tn);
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

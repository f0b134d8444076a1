// The E-steps take their individuals in tiles.  First every lane's
// arithmetic up to the exponentials (quadratic forms, gate predictors), then
// the exponentials of the whole tile as plain loops over arrays, then the
// densities, gate values and sums, then the posteriors, the logarithms of the
// whole tile, and the objective.  A loop whose body is one exponential lets
// the processor overlap many of them; one expert's whole chain (quadratic
// form, two exponentials, three divisions and a logarithm) is too long for it
// to overlap with the next expert's, and the E-step would wait on latencies.
// Every lane still meets the same operations in the same order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/vmath.hpp"
#include "models/shared/vmath_rows.hpp"

namespace korvex::models {

// An E-step whose work arrays could not be obtained says so on standard
// output, writes none of its outputs and leaves OBJ as NaN.
inline void report_e_step_failure(std::string_view routine, double *obj) noexcept {
  report_work_array_failure(routine);
  *obj = std::numeric_limits<double>::quiet_NaN();
}

// Individuals per tile: a multiple of every lane width.  Each per-expert
// array of a tile holds nexp x kEStepTile Reals, expert k's individuals at
// k * kEStepTile.  Smaller tiles pay the set-up of each pass over a tile
// (running sums loaded and stored, calls of the row functions) too often;
// larger ones no longer keep a tile's arrays in the first two cache levels
// (bench/RESULTS.md has the measurements).
inline constexpr Count kEStepTile = 96;

// f(b, i0, n) for each lane of the tile of individuals t0 .. t0+tn-1: its
// offset b in the tile, its first individual i0 and its n valid lanes.
template <class V, class F>
[[gnu::always_inline]] inline void for_each_lane(Count t0, Count tn, Count nind, F &&f) {
  constexpr int w = simd::width_of<V>;
  for (Count b = 0; b < tn; b += w) {
    const Count i0 = t0 + b;
    f(b, i0, static_cast<int>(std::min<Count>(w, nind - i0)));
  }
}

// out[k*kEStepTile + b] = f(in[k*kEStepTile + b]) for every expert k and the
// tile's first tn individuals, lane by lane (the last lane may run past tn
// into entries its lane computed; nothing beyond it is read).  in may be out.
template <class V, class F>
[[gnu::always_inline]] inline void map_tile(Count nexp, Count tn, const double *in, double *out,
                                            F f) noexcept {
  if constexpr (simd::IsPair<V>::value) {
    // One register at a time: the iterations are independent, so nothing is
    // gained from a second chain, and the polynomials' constants and masks
    // of one register fit the register file without spilling.
    map_tile<decltype(V{}.lo)>(nexp, tn, in, out, f);
  } else {
    constexpr int w = simd::width_of<V>;
    for (Count k = 0; k < nexp; ++k)
      for (Count b = 0; b < tn; b += w) {
        const Count j = k * kEStepTile + b;
        simd::store(out + j, f(simd::load<V>(in + j)), w);
      }
  }
}

// out = e^(scale * in) over the tile (scale 1 or -1/2), as map_tile lays it out.
template <class V>
[[gnu::always_inline]] inline void exp_tile(Count nexp, Count tn, const double *in, double *out,
                                            double scale) noexcept {
  if constexpr (simd::kRowFunctions<V>) {
    // A whole tile's rows lie end to end: one call for all of them.
    if (tn == kEStepTile) return simd::exp_row_avx512(in, out, count_product(nexp, tn), scale);
    const Count n = (tn + 7) / 8 * 8;
    for (Count k = 0; k < nexp; ++k)
      simd::exp_row_avx512(in + k * kEStepTile, out + k * kEStepTile, n, scale);
  } else {
    map_tile<V>(nexp, tn, in, out, [scale](auto x) { return simd::exp(x * scale); });
  }
}

// out = ln in over the tile, an argument of 0 taken as 1 (so out = 0 there).
template <class V>
[[gnu::always_inline]] inline void log_tile(Count nexp, Count tn, const double *in,
                                            double *out) noexcept {
  if constexpr (simd::kRowFunctions<V>) {
    if (tn == kEStepTile) return simd::log_row_avx512(in, out, count_product(nexp, tn));
    const Count n = (tn + 7) / 8 * 8;
    for (Count k = 0; k < nexp; ++k)
      simd::log_row_avx512(in + k * kEStepTile, out + k * kEStepTile, n);
  } else {
    map_tile<V>(nexp, tn, in, out, [](auto x) {
      return simd::log(simd::select(x != 0.0, x, simd::splat<decltype(x)>(1.0)));
    });
  }
}

// The per-expert arrays of one tile (nexp x kEStepTile Reals each) and the
// sums S of its individuals (kEStepTile).
struct TileArrays {
  explicit TileArrays(Count nexp) noexcept
      : contribution(count_product(nexp, kEStepTile)),
        log_argument(count_product(nexp, kEStepTile)),
        share(count_product(nexp, kEStepTile)),
        log_value(count_product(nexp, kEStepTile)),
        sums(kEStepTile) {}
  [[nodiscard]] bool obtained() const noexcept {
    return all_obtained(contribution, log_argument, share, log_value, sums);
  }
  WorkArray contribution, log_argument, share, log_value, sums;
};

// Pointers into TileArrays for the kernels.
struct TileView {
  double *contribution = nullptr, *log_argument = nullptr, *share = nullptr, *log_value = nullptr,
         *sums = nullptr;
  explicit TileView(const TileArrays &t) noexcept
      : contribution(t.contribution.data()),
        log_argument(t.log_argument.data()),
        share(t.share.data()),
        log_value(t.log_value.data()),
        sums(t.sums.data()) {}
  TileView() noexcept = default;

  // Expert k's contribution u and log argument la at entry j, u added to
  // the lane's running sum s.
  template <class V>
  [[gnu::always_inline]] void put(Count j, V u, V la, V &s) const noexcept {
    simd::store(contribution + j, u, simd::width_of<V>);
    simd::store(log_argument + j, la, simd::width_of<V>);
    s = s + u;
  }
};

// The objective of a call: one running sum per lane, each lane adding its
// own individuals in order, and the lanes added up in lane order at the end
// (the few individuals of a short last block are added one by one to a sum
// of their own).  One chain of additions through the whole call would make
// every individual wait on the one before it.
template <class V>
struct ObjectiveLanes {
  V lanes = simd::splat<V>(0.0);
  double tail = 0.0;
  // The terms of a block whose first n lanes hold individuals.
  [[gnu::always_inline]] void add(V terms, int n) noexcept {
    if (n == simd::width_of<V>) {
      lanes = lanes + terms;
    } else {
      for (int j = 0; j < n; ++j) tail += simd::lane(terms, j);
    }
  }
  [[nodiscard]] double total() const noexcept { return simd::sum_lanes(lanes) + tail; }
};

// True when one of the n sums is subnormal (not 0).  Compared as the
// magnitudes' bit patterns less one, so that 0 wraps to the top and NaNs
// (above every subnormal) raise nothing; a minimum, so that the loop
// vectorises.
[[nodiscard]] inline bool has_subnormal_sum(const double *sums, Count n) noexcept {
  constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffULL;
  constexpr std::uint64_t kLargestSubnormal = 0x000fffffffffffffULL;
  std::uint64_t least = ~std::uint64_t{0};
  for (Count b = 0; b < n; ++b) {
    std::uint64_t bits;
    std::memcpy(&bits, sums + b, sizeof bits);
    least = std::min(least, (bits & kMagnitude) - 1);
  }
  return least < kLargestSubnormal;
}

// finish_posterior_tile's posteriors and objective terms individual by
// individual, POST = u / S by division, the terms of an individual added to
// tail in expert order.  The same rules: S = 0 gives a row of 0 and no terms,
// u == S gives 1 unless S is infinite, a log argument of 0 contributes 0 (its
// logarithm is 0).  share (if not null) gets the posteriors and zeros up to
// the tile's end.
[[gnu::noinline, gnu::cold]] inline void divide_posterior_tile(
    Count nexp, Count t0, Count tn, Count ld, const double *contribution, const double *log_value,
    const double *sums, double *share, double *post, double &tail) noexcept {
  for (Count i = 0; i < tn; ++i) {
    const double s = sums[i];
    double terms = 0.0;
    for (Count k = 0; k < nexp; ++k) {
      const Count j = k * kEStepTile + i;
      const double u = contribution[j];
      const bool whole = u == s && std::fabs(s) != std::numeric_limits<double>::infinity();
      const double p = s == 0.0 ? 0.0 : whole ? 1.0 : u / s;
      post[k * ld + t0 + i] = p;
      if (share) share[j] = p;
      terms += p * log_value[j];
    }
    if (s != 0.0) tail += terms;
  }
  if (share)
    for (Count k = 0; k < nexp; ++k)
      for (Count i = tn; i < kEStepTile; ++i) share[k * kEStepTile + i] = 0.0;
}

// The last step for the tile of individuals t0 .. t0+tn-1: contribution holds
// each expert's terms of the sums (0 for an excluded expert), log_argument
// the products whose logarithms the objective weighs with the posteriors (it
// may be the same array), sums the sums S.  Writes post[k*ld + i] for the
// tile's individuals and adds each individual's objective terms, summed over
// the experts in order, to obj.  With S = 0 the row is 0 and obj is
// unchanged.  kShare: the posteriors are also kept in the tile's share array,
// for running sums formed from them (reading them back from POST, whose rows
// lie far apart, was half as fast again).
//
// A log argument of 0 (an excluded expert, or a weight, density or gate value
// that underflows) belongs to a posterior of 0 and contributes 0: its
// logarithm is taken as that of 1, so the term is 0 * 0 (0 * ln 0 would make
// the whole objective NaN).
template <class V, bool kShare = false>
[[gnu::always_inline]] inline void finish_posterior_tile(Count nexp, Count t0, Count tn, Count ld,
                                                         const double *contribution,
                                                         const double *log_argument,
                                                         const TileView &t, double *post,
                                                         ObjectiveLanes<V> &obj) noexcept {
  constexpr int w = simd::width_of<V>;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const V zero = simd::splat<V>(0.0), one = simd::splat<V>(1.0);
  const V not_a_sum = simd::splat<V>(std::numeric_limits<double>::quiet_NaN());
  // The logarithms first, so that each posterior meets its logarithm while
  // still in a register.  The logarithm is taken of 1 where the argument is
  // 0: no 0 * -inf, and no test of the argument in the loop below.
  log_tile<V>(nexp, tn, log_argument, t.log_value);
  // A sum below the smallest normal number (every contribution subnormal)
  // has a reciprocal that can overflow, u * inf instead of u / s: such a
  // tile is finished by division, out of line so that the kernels' own code
  // stays as it is.
  if (has_subnormal_sum(t.sums, tn)) [[unlikely]] {
    divide_posterior_tile(nexp, t0, tn, ld, contribution, t.log_value, t.sums,
                          kShare ? t.share : nullptr, post, obj.tail);
    return;
  }
  for (Count b = 0; b < tn; b += w) {
    const int n = static_cast<int>(std::min<Count>(w, tn - b));
    const V s = simd::load<V>(t.sums + b);
    const auto none = s == 0.0;
    // Lanes with S = 0 (among them those past the data) divide by 1 instead
    // and are then cleared: no 0/0 is evaluated, so clean data raise no
    // exception.  One division per individual instead of one per expert:
    // u * (1/s) is within an ulp of u / s.  An expert that makes up the whole
    // sum (u == s, the others 0 or below its last place) still gets exactly
    // 1, as u / s would give; an infinite sum keeps what u / s gives (0, or
    // NaN for an infinite u), so the test is made against NaN there.
    const V reciprocal = 1.0 / simd::select(none, one, s);
    // (Equality tests only: they raise nothing on the NaN lanes past the
    // data.  One test of |s|: two nested selects are done lane by lane.)
    const V magnitude =
        simd::from_bits<V>(simd::to_bits(s) & simd::splat_int<V>(0x7fffffffffffffffLL));
    const V whole = simd::select(magnitude == kInf, not_a_sum, s);
    V terms = zero;
    for (Count k = 0; k < nexp; ++k) {
      const Count j = k * kEStepTile + b;
      const V u = simd::load<V>(contribution + j);
      const V p = simd::select(none, zero, simd::select(u == whole, one, u * reciprocal));
      simd::store(post + k * ld + t0 + b, p, n);
      if constexpr (kShare) simd::store(t.share + j, p, w);
      const V term = p * simd::load<V>(t.log_value + j);
      terms = terms + term;
    }
    obj.add(simd::select(none, zero, terms), n);
  }
}

}  // namespace korvex::models

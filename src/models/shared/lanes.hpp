// Per-lane pieces of the kernels: which individuals a lane holds, their
// centred covariates and their codes as numbers.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "frame/extent.hpp"
#include "models/shared/simd.hpp"

namespace korvex::models {

// The 0-based indices i0, i0+1, ... of a lane's individuals, as exact reals.
template <class V>
[[nodiscard, gnu::always_inline]] inline V individual_index(Count i0) noexcept {
  if constexpr (simd::width_of<V> == 1) {
    return static_cast<double>(i0);
  } else {
    double iota[simd::width_of<V>];
    for (int j = 0; j < simd::width_of<V>; ++j) iota[j] = j;
    return simd::splat<V>(static_cast<double>(i0)) + simd::load<V>(iota);
  }
}

// d[l*width + j] = x(i0+j, l) - mu[l*mu_stride] for l < p, x column-major with
// leading dimension ld; lanes past n read covariates of 0.
template <class V>
[[gnu::always_inline]] inline void centre_lanes(Count p, const double *x, Count ld, Count i0, int n,
                                                const double *mu, Count mu_stride,
                                                double *d) noexcept {
  constexpr int w = simd::width_of<V>;
  for (Count l = 0; l < p; ++l)
    simd::store(d + l * w, simd::load<V>(x + l * ld + i0, n) - mu[l * mu_stride], w);
}

// Asks for the cache lines of columns 0..ncols-1 of a column-major array
// (leading dimension ld) that the lanes a few blocks after individual i0 will
// read.  An E-step reads twenty or more columns side by side, more streams
// than the hardware prefetcher follows; without this the first expert of a
// block waits on memory.  Prefetches never fault, so the addresses may run
// past a column's end into the next one; near the end of the data nothing is
// asked for.  `for_writing` for the columns a block will store.
//
// The lines are asked for into the second-level cache only (locality 1):
// the few dozen lines of a block are more than the first-level cache has
// miss buffers for, so prefetches into it queue behind each other and stall
// the loads of the block in hand, while the second level takes them all; the
// hop from the second level to the first is short and overlapped.
//
// AHEAD individuals ahead of the current block (by default eight blocks): a
// kernel whose passes over a tile read the memory in only one of them asks
// a whole tile ahead, so that the next tile arrives while the other passes
// work from the cache.
template <class V, bool for_writing = false, class T>
[[gnu::always_inline]] inline void prefetch_columns(const T *base, Count ncols, Count ld, Count i0,
                                                    Count ahead = 8 * simd::width_of<V>) noexcept {
  constexpr int w = simd::width_of<V>;
  if constexpr (w > 1) {
    constexpr Count kLine = 64 / sizeof(T);
    if (i0 + ahead + w > ld) return;
    for (Count l = 0; l < ncols; ++l)
      for (Count j = 0; j < static_cast<Count>(w); j += kLine)
        __builtin_prefetch(base + l * ld + i0 + ahead + j, for_writing ? 1 : 0, 1);
  } else {
    (void)base, (void)ncols, (void)ld, (void)i0, (void)ahead;
  }
}

// Codes of n consecutive individuals as numbers (lanes past n are 0).
template <class V, class Code>
[[nodiscard, gnu::always_inline]] inline V load_codes(const Code *codes, int n) noexcept {
  constexpr int w = simd::width_of<V>;
  if constexpr (w == 1) {
    (void)n;
    return static_cast<double>(*codes);
  } else if constexpr (std::is_same_v<Code, double>) {
    return simd::load<V>(codes, n);
  } else if constexpr (simd::IsPair<V>::value) {
    using H = decltype(V{}.lo);
    constexpr int h = V::half;
    if (n == w) return {load_codes<H>(codes, h), load_codes<H>(codes + h, h)};
    return {load_codes<H>(codes, n < h ? n : h), n > h ? load_codes<H>(codes + h, n - h) : H{}};
  } else {
    if (n == w) {
      // Whole registers of integers converted at once.
      typedef std::int32_t Int32 __attribute__((vector_size(4 * w)));
      Int32 c;
      std::memcpy(&c, codes, sizeof c);
      return __builtin_convertvector(c, V);
    }
    V v;
    for (int j = 0; j < w; ++j) v[j] = j < n ? static_cast<double>(codes[j]) : 0.0;
    return v;
  }
}

}  // namespace korvex::models

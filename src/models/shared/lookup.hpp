// A Real per lane looked up by a small code (a category or a cell, 1..count)
// from a table of at most eight: where the lane type has the permute
// (simd::kTablePermute), one permute of a register holding the table instead
// of a comparison and a select per entry.
#pragma once

#include <limits>

#include "frame/extent.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/simd.hpp"

namespace korvex::models {

// Entries a lookup table holds (and the padding of every table to it).
inline constexpr Count kLookupEntries = 8;

template <class V>
struct CodeIndex {
  // code - 1 for a code in 1..count; 8 for any other, which picks NaN from
  // the second register of the permute.
  typename simd::Lane<V>::Int index;
};

// The codes of the lane's individuals i0, i0+1, ... (n of them valid; the
// lanes past the data take code 1) against a table of `count` entries.
template <class V, class Code>
[[nodiscard, gnu::always_inline]] inline CodeIndex<V> code_index(const Code *codes, Count i0, int n,
                                                                 Count nind, Count count) noexcept {
  const V code = simd::select(individual_index<V>(i0) < static_cast<double>(nind),
                              load_codes<V>(codes + i0, n), simd::splat<V>(1.0));
  // Codes are Integers, so the conversion is exact.
  const V index = simd::select((code >= 1.0) & (code <= static_cast<double>(count)), code - 1.0,
                               simd::splat<V>(static_cast<double>(kLookupEntries)));
  CodeIndex<V> c;
  c.index = {__builtin_convertvector(index.lo, decltype(c.index.lo)),
             __builtin_convertvector(index.hi, decltype(c.index.hi))};
  return c;
}

// table[code - 1] for every lane (8 Reals, aligned or not), NaN where the
// code is unknown.
template <class V>
[[nodiscard, gnu::always_inline]] inline V lookup_permuted(const double *table,
                                                           const CodeIndex<V> &c) noexcept {
  using H = decltype(V{}.lo);
  const H t = simd::load<H>(table);
  const H unknown = simd::splat<H>(std::numeric_limits<double>::quiet_NaN());
  return {__builtin_shuffle(t, unknown, c.index.lo), __builtin_shuffle(t, unknown, c.index.hi)};
}

}  // namespace korvex::models

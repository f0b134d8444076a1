// The categorical part of an expert: locally independent categorical
// variables, each with its own category probabilities.
#pragma once

#include <cstdint>
#include <limits>

#include "frame/extent.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/simd.hpp"

namespace korvex::models {

// Up to this many categories a lane's value is chosen by comparisons.
inline constexpr Count kFewCategories = 8;

// For the n individuals i0, i0+1, ... of a lane: the product over l < ncat of
// catpr(l, code_l - 1) for one expert, where catpr is that expert's (ncat x
// maxcat) slice of CATPR and code_l = codes[l*ld + i] (a column-major code
// matrix with leading dimension ld).  1 when ncat is 0; lanes past n are 1.
//
// A code outside 1..maxcat has no probability in CATPR and reading it would
// leave the array; the product is then NaN, so the misuse shows up in the
// results instead of passing for a probability.
template <class V>
[[nodiscard, gnu::always_inline]] inline V categorical_product_lanes(Count ncat,
                                                                     const std::int32_t *codes,
                                                                     Count ld, Count i0, int n,
                                                                     const double *catpr,
                                                                     Count maxcat) noexcept {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  V c = simd::splat<V>(1.0);
  for (Count l = 0; l < ncat; ++l) {
    const std::int32_t *col = codes + l * ld + i0;
    V pr;
    if (simd::width_of < V >> 1 && maxcat <= kFewCategories) {
      // Few categories: each lane picks its probability by comparing its code
      // with every category in turn, cheaper than loading lane by lane.
      const V code = load_codes<V>(col, n);
      pr = simd::splat<V>(kNaN);
      for (Count k = 0; k < maxcat; ++k)
        pr = simd::select(code == static_cast<double>(k + 1), simd::splat<V>(catpr[l + k * ncat]),
                          pr);
    } else {
      double lanes[simd::width_of<V>];
      for (int j = 0; j < simd::width_of<V>; ++j) {
        const std::int32_t code = j < n ? col[j] : 1;
        lanes[j] = code < 1 || code > maxcat ? kNaN : catpr[l + (code - 1) * ncat];
      }
      pr = simd::load<V>(lanes);
    }
    c = c * pr;
  }
  return c;
}

// The product for individual i alone.
[[nodiscard]] inline double categorical_product(Count ncat, const std::int32_t *codes, Count ld,
                                                Count i, const double *catpr,
                                                Count maxcat) noexcept {
  return categorical_product_lanes<double>(ncat, codes, ld, i, 1, catpr, maxcat);
}

}  // namespace korvex::models

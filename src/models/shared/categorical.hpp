// The categorical part of an expert: locally independent categorical
// variables, each with its own category probabilities.
#pragma once

#include <cstdint>
#include <limits>

#include "frame/extent.hpp"

namespace korvex::models {

// Product over l < ncat of catpr(l, code_l - 1) for one expert, where catpr is
// that expert's (ncat x maxcat) slice of CATPR and code_l = codes[l*stride]
// (one row of a column-major code matrix).  1 when ncat is 0.
//
// A code outside 1..maxcat has no probability in CATPR and reading it would
// leave the array; the product is then NaN, so the misuse shows up in the
// results instead of passing for a probability.
[[nodiscard]] inline double categorical_product(Count ncat, const std::int32_t *codes,
                                                Count stride, const double *catpr,
                                                Count maxcat) noexcept {
  double c = 1.0;
  for (Count l = 0; l < ncat; ++l) {
    const std::int32_t code = codes[l * stride];
    if (code < 1 || code > maxcat) return std::numeric_limits<double>::quiet_NaN();
    c *= catpr[l + (code - 1) * ncat];
  }
  return c;
}

}  // namespace korvex::models

// Counts and column-major indexing shared by every routine.
#pragma once

#include <cstdint>
#include <limits>

namespace korvex {

// A count read from an Integer argument: negative values count as zero, so a
// negative count behaves exactly like an empty one everywhere, arithmetic
// included.  Held in 64 bits so that products of counts cannot overflow.
using Count = std::int64_t;

[[nodiscard]] constexpr Count clamp_count(std::int32_t value) noexcept {
  return value < 0 ? Count{0} : Count{value};
}

[[nodiscard]] inline Count clamp_count(const std::int32_t *value) noexcept {
  return clamp_count(*value);
}

// Product of non-negative counts, saturating at the largest Count instead of
// wrapping; a saturated size simply cannot be allocated.
[[nodiscard]] constexpr Count count_product(Count a, Count b) noexcept {
  if (a == 0 || b == 0) return 0;
  constexpr Count kMax = std::numeric_limits<Count>::max();
  return a > kMax / b ? kMax : a * b;
}

template <class... Rest>
[[nodiscard]] constexpr Count count_product(Count a, Count b, Count c, Rest... rest) noexcept {
  return count_product(count_product(a, b), c, rest...);
}

[[nodiscard]] constexpr Count count_sum(Count a, Count b) noexcept {
  constexpr Count kMax = std::numeric_limits<Count>::max();
  return a > kMax - b ? kMax : a + b;
}

// Column-major view with 0-based indices: element (i, j) lies at i + j*ld.
template <class T>
struct Matrix {
  T *data;
  Count ld;
  [[nodiscard]] T &operator()(Count i, Count j) const noexcept { return data[i + j * ld]; }
  [[nodiscard]] T *column(Count j) const noexcept { return data + j * ld; }
  // Start of row i, read with stride ld.  An array of zero extent may come as
  // a null address, which must not be offset.
  [[nodiscard]] T *row(Count i) const noexcept { return data == nullptr ? data : data + i; }
};

// Three-index column-major view: element (i, j, l) lies at i + j*ld1 + l*ld1*ld2.
template <class T>
struct Array3 {
  T *data;
  Count ld1;
  Count ld2;
  [[nodiscard]] T &operator()(Count i, Count j, Count l) const noexcept {
    return data[i + j * ld1 + l * ld1 * ld2];
  }
  [[nodiscard]] Matrix<T> slice(Count l) const noexcept { return {data + l * ld1 * ld2, ld1}; }
};

}  // namespace korvex

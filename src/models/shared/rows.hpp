// Rows of the caller's column-major matrices.
#pragma once

#include "frame/extent.hpp"

namespace korvex::models {

// Address of the first element of row i of a column-major matrix with
// `columns` columns.  A matrix without columns has no elements, and the caller
// may pass any address for it, null included: the row is then null, so no
// address is ever formed from it (the loops over its columns run zero times).
template <class T>
[[nodiscard]] constexpr T *row_start(T *data, Count i, Count columns) noexcept {
  return columns > 0 ? data + i : nullptr;
}

}  // namespace korvex::models

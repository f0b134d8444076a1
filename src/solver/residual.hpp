// What the solver needs of the residual functions it drives.
//
// A family binds the solver at compile time to one residual routine and the
// pass-through data that routine needs; the solver hands the data on without
// looking at it.  A binding is called as r(n, x, fvec, iflag): it fills
// fvec[0..n) with the residuals at x, leaves x alone and may set *iflag
// negative to stop the solve.  It also names the family in the text of the
// iteration's input-check line.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

namespace korvex::solver {

template <class R>
concept ResidualBinding = requires(const R &r, std::int32_t n, const double *x, double *fvec,
                                   std::int32_t *iflag) {
  { R::kInputCheckText } -> std::convertible_to<std::string_view>;
  r(n, x, fvec, iflag);
};

}  // namespace korvex::solver

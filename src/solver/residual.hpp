// What the solver needs of the residual functions it drives.
//
// A family binds the solver at compile time to one residual routine and the
// pass-through data that routine needs; the solver hands the data on without
// looking at it.  A binding is called as r(n, x, fvec, iflag): it fills
// fvec[0..n) with the residuals at x, leaves x alone and may set *iflag
// negative to stop the solve.  It also names the family in the text of the
// iteration's input-check line.
//
// A binding whose residual is the library's own may also evaluate the points
// along the coordinate axes from x together, in one sweep over its data:
// r.along_axes(n, x, moved, values, ldv, at_x) gives at values[k * ldv ..]
// the residuals at x with component k replaced by moved[k], for k < n, and,
// when at_x is not null, the residuals at x itself in at_x, each the same
// bits as r(n, point, ...) gives; it reads every point before it writes
// anything.  It returns false, having written nothing, when it cannot; the
// solver then makes the calls.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "frame/extent.hpp"

namespace korvex::solver {

template <class R>
concept ResidualBinding = requires(const R &r, std::int32_t n, const double *x, double *fvec,
                                   std::int32_t *iflag) {
  { R::kInputCheckText } -> std::convertible_to<std::string_view>;
  r(n, x, fvec, iflag);
};

template <class R>
concept AxisSweepBinding = ResidualBinding<R> &&
    requires(const R &r, std::int32_t n, const double *x, const double *moved, double *values,
             Count ldv, double *at_x) {
  { r.along_axes(n, x, moved, values, ldv, at_x) } -> std::same_as<bool>;
};

}  // namespace korvex::solver

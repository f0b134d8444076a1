// Euclidean norm that neither overflows nor underflows.
#pragma once

#include "frame/extent.hpp"

namespace korvex::solver {

// Components at or below this are summed relative to their largest member, so
// their squares cannot underflow.
inline constexpr double kNormDwarf = 3.834e-20;
// Divided by the count, the magnitude from which components are summed
// relative to their largest member, so that no square and no sum of n squares
// can overflow.
inline constexpr double kNormGiant = 1.304e19;

// Norm of x[0..n).  One pass, one square root.
[[nodiscard]] double enorm(Count n, const double *x) noexcept;

}  // namespace korvex::solver

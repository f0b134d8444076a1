/*
 * Sorts the magnitudes of a vector into three running sums in one pass, the very large and very
 * small ones scaled by the largest of their kind so far, and joins the sums under one square root
 * at the end.
 */
#include "solver/enorm.hpp"

#include <cmath>

namespace korvex::solver {

double enorm(Count n, const double *x) noexcept {
  if (n <= 0) return 0.0;
  const double giant = kNormGiant / static_cast<double>(n);
  double large = 0.0, middle = 0.0, small = 0.0;
  double large_max = 0.0, small_max = 0.0;
  for (Count i = 0; i < n; ++i) {
    const double a = std::fabs(x[i]);
    if (a > kNormDwarf && a < giant) {
      middle += a * a;
    } else if (a <= kNormDwarf) {
      // Ratios are formed before squaring so that no intermediate leaves range.
      if (a > small_max) {
        // Rescales the old sum to the new maximum: 1e-20 and then 2e-20 give small = 1 + 1 * 0.25
        // = 1.25.
        const double r = small_max / a;
        small = 1.0 + small * (r * r);
        small_max = a;
      } else if (a != 0.0) {
        const double r = a / small_max;
        small += r * r;
      }
    } else {
      if (a > large_max) {
        const double r = large_max / a;
        large = 1.0 + large * (r * r);
        large_max = a;
      } else {
        const double r = a / large_max;
        large += r * r;
      }
    }
  }
  // Small components are dropped here, and dividing twice avoids squaring large_max.
  if (large != 0.0) return large_max * std::sqrt(large + (middle / large_max) / large_max);
  if (middle != 0.0) {
    // Small components matter only beside a middle sum that is itself tiny.
    if (middle >= small_max)
      return std::sqrt(middle * (1.0 + (small_max / middle) * (small_max * small)));
    return std::sqrt(small_max * ((middle / small_max) + (small_max * small)));
  }
  return small_max * std::sqrt(small);
}

}  // namespace korvex::solver

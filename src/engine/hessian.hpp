// Second derivatives of a smooth function by central differences, refined by
// Richardson extrapolation.
//
// With steps h_j and the central second difference D(h), the error of D is a
// series in even powers of h: D(h) = H + c h^2 + O(h^4).  Combining two step
// sizes, (4 D(h/2) - D(h)) / 3 cancels the h^2 term, so that steps of about
// 1e-3 of a parameter's size reach an accuracy near 1e-9 relative where the
// function itself carries rounding of 1e-15 relative, instead of the 1e-6 of
// a single difference.
//
//   diagonal:  D_jj(h) = (f(x + h e_j) - 2 f(x) + f(x - h e_j)) / h^2
//   off it:    D_jk(h) = (f(x + h e_j + h e_k) - f(x + h e_j - h e_k)
//                        - f(x - h e_j + h e_k) + f(x - h e_j - h e_k)) / (4 h_j h_k)
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace korvex::engine {

// One evaluation of the function at the point X[M]; a non-finite value marks
// a point where it is not defined.
using ScalarFunction = std::function<double(const double *x)>;

// Every point at which the Hessian needs the function, in a fixed order: the
// caller may evaluate them in parallel, one value per point, and combine them
// with hessian_from_values.  POINTS is (number of points) x M, row by row.
struct HessianStencil {
  std::int64_t m = 0;
  std::vector<double> points;  // npoints x m
  [[nodiscard]] std::int64_t size() const noexcept {
    return m == 0 ? 0 : static_cast<std::int64_t>(points.size()) / m;
  }
};

// The stencil about X[M] with steps STEP[M] (each > 0).
[[nodiscard]] HessianStencil hessian_stencil(std::int64_t m, const double *x, const double *step);

// The Hessian H[M x M] (symmetric, column-major) from F_X = f(x) and VALUES,
// f at the stencil's points in order.  False when a value is not finite.
bool hessian_from_values(std::int64_t m, const double *step, double f_x, const double *values,
                         double *hessian);

// The stencil's points in groups, one group per difference: per step size,
// entry j of the diagonal (2 points, f(x + h e_j) and f(x - h e_j)), then
// each pair j < k (4 points, in the order of D_jk above).  A function that
// is a sum of terms f = sum_i f_i can form each group's difference term by
// term,
//   diagonal:  sum_i (f_i(x + h e_j) - f_i(x)) + (f_i(x - h e_j) - f_i(x))
//   pair:      sum_i (f_i(p1) - f_i(p2)) - (f_i(p3) - f_i(p4)),
// so that rounding of the terms' size, not of the whole sum's, enters.
struct StencilGroup {
  std::int64_t first_point = 0;  // index of its first point in the stencil
  int points = 0;                // 2 or 4
};
[[nodiscard]] std::int64_t stencil_groups(std::int64_t m);
[[nodiscard]] StencilGroup stencil_group(std::int64_t m, std::int64_t group);

// The Hessian from DIFFERENCES, one per group in order (the numerators
// above); false when one is not finite.
bool hessian_from_differences(std::int64_t m, const double *step, const double *differences,
                              double *hessian);

// The two together, evaluating F one point after another.
bool richardson_hessian(std::int64_t m, const double *x, const double *step,
                        const ScalarFunction &f, double *hessian);

}  // namespace korvex::engine

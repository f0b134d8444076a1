/*
 * Computes a symmetric matrix of second derivatives from function values alone. One routine lays
 * out all the evaluation points, another turns values at those points into one numerator per
 * matrix entry and step size, and a third divides by the steps and combines the two sizes. No
 * state is kept between calls; what ties them together is a shared order: full step before half
 * step, diagonal before pairs, j before k.
 */
#include "engine/hessian.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace korvex::engine {
namespace {

// Points per step size: 2 per diagonal entry, 4 per pair j < k.
std::int64_t points_per_scale(std::int64_t m) { return 2 * m + 2 * m * (m - 1); }

}  // namespace

HessianStencil hessian_stencil(std::int64_t m, const double *x, const double *step) {
  HessianStencil s;
  s.m = m;
  const std::size_t sm = static_cast<std::size_t>(m);
  s.points.reserve(static_cast<std::size_t>(2 * points_per_scale(m)) * sm);
  auto add = [&](std::int64_t j, double dj, std::int64_t k, double dk) {
    const std::size_t at = s.points.size();
    s.points.insert(s.points.end(), x, x + m);
    s.points[at + static_cast<std::size_t>(j)] += dj;
    // A negative k marks a diagonal point, which moves along one coordinate only.
    if (k >= 0) s.points[at + static_cast<std::size_t>(k)] += dk;
  };
  for (int scale = 0; scale < 2; ++scale) {
    const double f = scale == 0 ? 1.0 : 0.5;
    for (std::int64_t j = 0; j < m; ++j) {
      const double h = f * step[j];
      add(j, h, -1, 0.0);
      add(j, -h, -1, 0.0);
    }
    for (std::int64_t j = 0; j < m; ++j)
      for (std::int64_t k = j + 1; k < m; ++k) {
        const double hj = f * step[j], hk = f * step[k];
        add(j, hj, k, hk);
        add(j, hj, k, -hk);
        add(j, -hj, k, hk);
        add(j, -hj, k, -hk);
      }
  }
  return s;
}

std::int64_t stencil_groups(std::int64_t m) { return 2 * (m + m * (m - 1) / 2); }

// Maps a group to its points without a table. With m = 3 a scale has 6 groups and 18 points, so
// group 10 is scale 1, local 4, and starts at 18 + 6 + 4 * 1 = 28 with 4 points.
StencilGroup stencil_group(std::int64_t m, std::int64_t group) {
  const std::int64_t per_scale = m + m * (m - 1) / 2;
  const std::int64_t scale = group / per_scale, local = group % per_scale;
  const std::int64_t base = scale * points_per_scale(m);
  if (local < m) return {base + 2 * local, 2};
  return {base + 2 * m + 4 * (local - m), 4};
}

bool hessian_from_values(std::int64_t m, const double *step, double f_x, const double *values,
                         double *hessian) {
  // With m = 0 there are no differences, so only this test can reject f_x. A non-finite entry of
  // values carries into its difference and is rejected later.
  if (!std::isfinite(f_x)) return false;
  std::vector<double> differences(static_cast<std::size_t>(stencil_groups(m)));
  for (std::int64_t g = 0; g < stencil_groups(m); ++g) {
    const StencilGroup s = stencil_group(m, g);
    const double *v = values + s.first_point;
    // Differences are formed before the division so that the rounding of
    // f(x) itself cancels first.
    differences[static_cast<std::size_t>(g)] =
        s.points == 2 ? (v[0] - f_x) + (v[1] - f_x) : (v[0] - v[1]) - (v[2] - v[3]);
  }
  return hessian_from_differences(m, step, differences.data(), hessian);
}

bool hessian_from_differences(std::int64_t m, const double *step, const double *differences,
                              double *hessian) {
  // Checked before anything is written, so a false return leaves hessian untouched.
  for (std::int64_t g = 0; g < stencil_groups(m); ++g)
    if (!std::isfinite(differences[g])) return false;
  auto at = [&](std::int64_t j, std::int64_t k) -> double & {
    return hessian[static_cast<std::size_t>(j + k * m)];
  };
  std::vector<double> coarse(static_cast<std::size_t>(m * m));
  const double *d = differences;
  for (int scale = 0; scale < 2; ++scale) {
    const double f = scale == 0 ? 1.0 : 0.5;
    for (std::int64_t j = 0; j < m; ++j) {
      const double h = f * step[j];
      at(j, j) = *d++ / (h * h);
    }
    for (std::int64_t j = 0; j < m; ++j)
      for (std::int64_t k = j + 1; k < m; ++k)
        at(j, k) = at(k, j) = *d++ / (4.0 * (f * step[j]) * (f * step[k]));
    // The second pass overwrites hessian in place, so the full-step result is saved first.
    if (scale == 0)
      for (std::size_t e = 0; e < coarse.size(); ++e) coarse[e] = hessian[e];
  }
  // For x^4 at 1 with h = 0.1 the passes give 12.02 and 12.005, and (48.02 - 12.02) / 3 = 12.
  for (std::size_t e = 0; e < coarse.size(); ++e) hessian[e] = (4.0 * hessian[e] - coarse[e]) / 3.0;
  return true;
}

bool richardson_hessian(std::int64_t m, const double *x, const double *step,
                        const ScalarFunction &f, double *hessian) {
  // Calls f 4 m^2 + 1 times, the last at x itself: 37 calls for m = 3.
  const HessianStencil s = hessian_stencil(m, x, step);
  std::vector<double> values(static_cast<std::size_t>(s.size()));
  for (std::int64_t p = 0; p < s.size(); ++p)
    values[static_cast<std::size_t>(p)] = f(s.points.data() + p * m);
  return hessian_from_values(m, step, f(x), values.data(), hessian);
}

}  // namespace korvex::engine

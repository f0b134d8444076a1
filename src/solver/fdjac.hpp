// Forward-difference approximation of the Jacobian of a residual binding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "frame/extent.hpp"
#include "solver/machine.hpp"
#include "solver/residual.hpp"

namespace korvex::solver {

// Difference step for a component of value t: relative to |t|, or the factor
// itself at t = 0 so that a zero component is still perturbed.
[[nodiscard]] inline double difference_step(double factor, double t) noexcept {
  const double h = factor * std::fabs(t);
  return h == 0.0 ? factor : h;
}

// jac(i, j) ~ d residual_i / d x_j at x, where fvec holds the residuals at x.
// The residual is called with the caller's n (nraw) and the current *iflag,
// which it may set negative to stop the routine at once (x then keeps the
// perturbation of the columns in progress).  A band of nsub sub- and nsuper
// superdiagonals narrower than n is done in nsub + nsuper + 1 calls, one per
// group of columns that share no row.  work1 receives the perturbed residuals;
// work2 (banded case) holds the unperturbed components.  A leading dimension
// below n is refused: no call is made and nothing is written.
template <ResidualBinding R>
void fdjac1(const R &residual, std::int32_t nraw, double *x, const double *fvec, Matrix<double> jac,
            std::int32_t *iflag, std::int32_t nsub, std::int32_t nsuper, double ferr, double *work1,
            double *work2) noexcept {
  const Count n = clamp_count(nraw);
  if (jac.ld < n) return;
  const double factor = std::sqrt(std::max(ferr, kMachinePrecision));
  const Count w = Count{nsub} + Count{nsuper} + 1;
  if (w >= n) {
    for (Count j = 0; j < n; ++j) {
      const double t = x[j];
      const double h = difference_step(factor, t);
      x[j] = t + h;
      residual(nraw, x, work1, iflag);
      if (*iflag < 0) return;
      x[j] = t;
      // Divided by h as computed, not by the stored difference.
      double *col = jac.column(j);
      for (Count i = 0; i < n; ++i) col[i] = (work1[i] - fvec[i]) / h;
    }
    return;
  }
  for (Count k = 0; k < w; ++k) {
    for (Count j = k; j < n; j += w) {
      work2[j] = x[j];
      x[j] = work2[j] + difference_step(factor, work2[j]);
    }
    residual(nraw, x, work1, iflag);
    if (*iflag < 0) return;
    for (Count j = k; j < n; j += w) {
      x[j] = work2[j];
      const double h = difference_step(factor, work2[j]);
      double *col = jac.column(j);
      for (Count i = 0; i < n; ++i)
        col[i] = (i >= j - nsuper && i <= j + nsub) ? (work1[i] - fvec[i]) / h : 0.0;
    }
  }
}

}  // namespace korvex::solver

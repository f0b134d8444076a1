// Forward-difference approximation of the Jacobian of a residual binding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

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

namespace fdjac_detail {

// [a, a + na) and [b, b + nb) share no element (std::less orders any two
// pointers).
[[nodiscard]] inline bool apart(const double *a, Count na, const double *b, Count nb) noexcept {
  return na <= 0 || nb <= 0 || !std::less<>{}(a, b + nb) || !std::less<>{}(b, a + na);
}

// The dense Jacobian from one sweep of a binding over its data: the n
// perturbed points go to the binding together, each residual as its own call
// would give it, and the columns are then formed as the n calls form them;
// work1 ends with the residuals at the last point, as after those calls.
// With at_x (which is fvec) the residuals at x come from the same sweep
// first.  Taken only where it gives what the calls give: a flag that would
// stop the calls at once, or x, fvec, work1 and the Jacobian not apart, leave
// it to them.  The perturbed components are handed over in the last column,
// which the binding reads before it writes anything.
template <AxisSweepBinding R>
[[nodiscard]] bool sweep_columns(const R &residual, std::int32_t nraw, Count n, const double *x,
                                 const double *fvec, double *at_x, Matrix<double> jac,
                                 std::int32_t iflag, double factor, double *work1) noexcept {
  if (iflag < 0 || n == 0) return false;
  const Count span = (n - 1) * jac.ld + n;
  if (!apart(jac.data, span, x, n) || !apart(jac.data, span, fvec, n) ||
      !apart(jac.data, span, work1, n) || !apart(x, n, fvec, n) || !apart(x, n, work1, n) ||
      !apart(fvec, n, work1, n))
    return false;
  double *last = jac.column(n - 1);
  for (Count j = 0; j < n; ++j) last[j] = x[j] + difference_step(factor, x[j]);
  if (!residual.along_axes(nraw, x, last, jac.data, jac.ld, at_x)) return false;
  for (Count i = 0; i < n; ++i) work1[i] = last[i];
  for (Count j = 0; j < n; ++j) {
    // Divided by h as computed, not by the stored difference.
    const double h = difference_step(factor, x[j]);
    double *col = jac.column(j);
    for (Count i = 0; i < n; ++i) col[i] = (col[i] - fvec[i]) / h;
  }
  return true;
}

}  // namespace fdjac_detail

// jac(i, j) ~ d residual_i / d x_j at x, where fvec holds the residuals at x.
// The residual is called with the caller's n (nraw) and the current *iflag,
// which it may set negative to stop the routine at once (x then keeps the
// perturbation of the columns in progress).  A band of nsub sub- and nsuper
// superdiagonals narrower than n is done in nsub + nsuper + 1 calls, one per
// group of columns that share no row.  work1 receives the perturbed residuals;
// work2 (banded case) holds the unperturbed components.  A leading dimension
// below n is refused: no call is made and nothing is written.
// The factor of the difference steps for residuals of relative error ferr.
[[nodiscard]] inline double difference_factor(double ferr) noexcept {
  return std::sqrt(std::max(ferr, kMachinePrecision));
}

template <ResidualBinding R>
void fdjac1(const R &residual, std::int32_t nraw, double *x, const double *fvec, Matrix<double> jac,
            std::int32_t *iflag, std::int32_t nsub, std::int32_t nsuper, double ferr, double *work1,
            double *work2) noexcept {
  const Count n = clamp_count(nraw);
  if (jac.ld < n) return;
  const double factor = difference_factor(ferr);
  const Count w = Count{nsub} + Count{nsuper} + 1;
  if (w >= n) {
    if constexpr (AxisSweepBinding<R>) {
      if (fdjac_detail::sweep_columns(residual, nraw, n, x, fvec, nullptr, jac, *iflag, factor,
                                      work1))
        return;
    }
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

#include "solver/dogleg.hpp"

#include <algorithm>
#include <cmath>

#include "solver/enorm.hpp"
#include "solver/machine.hpp"

namespace korvex::solver {

void dogleg(Count n, const double *rpack, const double *diag, const double *qtb, double delta,
            double *step, double *work1, double *work2) noexcept {
  const double eps = kMachinePrecision;

  // Gauss-Newton point by back substitution.  A zero pivot is replaced by a
  // tiny multiple of its column so that a singular R still gives a long but
  // finite step, which the trust region then cuts back.
  Count jj = (n * (n + 1)) / 2;  // one past R(n, n), 0-based
  for (Count k = 1; k <= n; ++k) {
    const Count j = n - k;
    jj -= k;  // R(j, j)
    double sum = 0.0;
    for (Count i = j + 1, l = jj + 1; i < n; ++i, ++l) sum += rpack[l] * step[i];
    double d = rpack[jj];
    if (d == 0.0) {
      for (Count i = 0, l = j; i <= j; ++i) {
        d = std::max(d, std::fabs(rpack[l]));
        l += n - i - 1;
      }
      d *= eps;
      if (d == 0.0) d = eps;
    }
    step[j] = (qtb[j] - sum) / d;
  }

  for (Count j = 0; j < n; ++j) {
    work1[j] = 0.0;
    work2[j] = diag[j] * step[j];
  }
  const double qnorm = enorm(n, work2);
  if (qnorm <= delta) return;

  // Scaled gradient D^-1 R^T (Q^T b), walking R row by row.
  for (Count j = 0, l = 0; j < n; ++j) {
    const double t = qtb[j];
    for (Count i = j; i < n; ++i, ++l) work1[i] += rpack[l] * t;
    work1[j] /= diag[j];
  }

  const double gnorm = enorm(n, work1);
  double sgnorm = 0.0;
  double alpha = delta / qnorm;
  if (gnorm != 0.0) {
    // Distance along the normalised scaled gradient to the minimiser of the
    // quadratic model.
    for (Count j = 0; j < n; ++j) work1[j] = (work1[j] / gnorm) / diag[j];
    for (Count j = 0, l = 0; j < n; ++j) {
      double sum = 0.0;
      for (Count i = j; i < n; ++i, ++l) sum += rpack[l] * work1[i];
      work2[j] = sum;
    }
    const double t = enorm(n, work2);
    sgnorm = (gnorm / t) / t;
    alpha = 0.0;
    if (!(sgnorm >= delta)) {
      // The boundary point of the segment from the gradient minimiser to the
      // Gauss-Newton point, in a form that avoids cancellation.
      const double bnorm = enorm(n, qtb);
      const double q = delta / qnorm;
      const double g = sgnorm / delta;
      double u = (bnorm / gnorm) * (bnorm / qnorm) * g;
      u = u - q * (g * g) + std::sqrt((u - q) * (u - q) + (1.0 - q * q) * (1.0 - g * g));
      alpha = q * (1.0 - g * g) / u;
    }
  }
  const double t = (1.0 - alpha) * std::min(sgnorm, delta);
  for (Count j = 0; j < n; ++j) step[j] = t * work1[j] + alpha * step[j];
}

}  // namespace korvex::solver

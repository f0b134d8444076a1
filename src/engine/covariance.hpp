// Inverse and log-determinant of a covariance matrix, by Cholesky.
#pragma once

#include <cstdint>

namespace korvex::engine {

// Smallest pivot, relative to the matrix's own variances, that still counts
// as positive definite: 1 - R^2 of a covariate on the preceding ones.  Below
// it the inverse is dominated by rounding and the likelihood is unbounded in
// practice.
inline constexpr double kMinRelativePivot = 1e-10;

// Factors the p x p column-major covariance `cov` (lower triangle read).  On
// success writes its inverse into `covinv` (p x p, both triangles) and the
// natural log of its determinant into `logdet`, and returns true.  Returns
// false, writing nothing, when the matrix has a non-finite entry, a
// non-positive variance, or is not numerically positive definite.  The
// factorisation is of the correlation matrix, so the decision does not depend
// on the covariates' units.  p = 0 gives logdet = 0.
[[nodiscard]] bool invert_covariance(std::int32_t p, const double *cov, double *covinv,
                                     double &logdet);

}  // namespace korvex::engine

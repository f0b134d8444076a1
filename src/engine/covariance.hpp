// Inverse and log-determinant of a covariance matrix, by Cholesky.
#pragma once

#include <cstdint>
#include <vector>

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

// Columns of the p x p column-major covariance `cov` that are collinear, as
// invert_covariance judges it: empty when the matrix is positive definite;
// otherwise the first column j whose pivot in the Cholesky factor of the
// correlation matrix falls to kMinRelativePivot or below, preceded by the
// earlier columns that enter its regression on them (ascending).  A column
// of zero or non-finite variance is collinear on its own.
[[nodiscard]] std::vector<std::int32_t> collinear_columns(std::int32_t p, const double *cov);

}  // namespace korvex::engine

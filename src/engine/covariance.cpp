/*
 * Inverts a covariance matrix through its correlation matrix, and finds the columns to blame when
 * that cannot be done. Both functions scale to unit variances first and hold the same quantity, a
 * column's variance left after the columns before it, against kMinRelativePivot. Nothing is
 * written to the caller's arrays until every check has passed.
 */
#include "engine/covariance.hpp"

#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace korvex::engine {

bool invert_covariance(std::int32_t p, const double *cov, double *covinv, double &logdet) {
  using Eigen::Index;
  const Eigen::Map<const Eigen::MatrixXd> c(cov, p, p);
  Eigen::VectorXd d(p);  // 1 / standard deviation
  double log_var = 0.0;
  for (Index j = 0; j < p; ++j) {
    const double v = c(j, j);
    // The negated test also catches NaN, for which v > 0.0 is false.
    if (!(v > 0.0) || !std::isfinite(v)) return false;
    d(j) = 1.0 / std::sqrt(v);
    log_var += std::log(v);
  }
  Eigen::MatrixXd r(p, p);
  for (Index j = 0; j < p; ++j)
    for (Index i = j; i < p; ++i) {
      const double x = c(i, j);
      if (!std::isfinite(x)) return false;
      // Variances 4 and 9 with covariance 3 give 3 / (2 * 3) = 0.5.
      r(i, j) = d(i) * x * d(j);
      r(j, i) = r(i, j);
    }
  const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(r);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::MatrixXd l = llt.matrixL();
  double log_det_r = 0.0;
  for (Index j = 0; j < p; ++j) {
    // The squared diagonal of the factor is the pivot: a correlation of 0.5 leaves 1 - 0.25 = 0.75
    // for the second column.
    const double pivot = l(j, j) * l(j, j);
    if (!(pivot > kMinRelativePivot)) return false;
    log_det_r += std::log(pivot);
  }
  const Eigen::MatrixXd rinv = llt.solve(Eigen::MatrixXd::Identity(p, p));
  Eigen::Map<Eigen::MatrixXd> out(covinv, p, p);
  // Symmetric to the last bit: the E-step uses both triangles as given.
  for (Index j = 0; j < p; ++j)
    for (Index i = j; i < p; ++i) {
      out(i, j) = d(i) * (0.5 * (rinv(i, j) + rinv(j, i))) * d(j);
      out(j, i) = out(i, j);
    }
  // Undoes the scaling: det(cov) is det(r) times the product of the variances, here 0.75 * 36 = 27
  // for the 2 x 2 example, the same as 4 * 9 - 3 * 3.
  logdet = log_det_r + log_var;
  return true;
}

std::vector<std::int32_t> collinear_columns(std::int32_t p, const double *cov) {
  using Eigen::Index;
  const Eigen::Map<const Eigen::MatrixXd> c(cov, p, p);
  for (Index j = 0; j < p; ++j)
    if (!(c(j, j) > 0.0) || !std::isfinite(c(j, j))) return {static_cast<std::int32_t>(j)};
  const Eigen::VectorXd d = c.diagonal().cwiseSqrt().cwiseInverse();
  const Eigen::MatrixXd r = d.asDiagonal() * c * d.asDiagonal();
  // Leading blocks one column larger at a time: column j's pivot is its
  // variance left after its regression on the columns before it.
  for (Index j = 1; j < p; ++j) {
    const Eigen::MatrixXd lead = r.topLeftCorner(j, j);
    // Taken from the upper triangle, whereas the factorisation reads the lower one, so cov must be
    // symmetric here.
    const Eigen::VectorXd cross = r.col(j).head(j);
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(lead);
    const Eigen::VectorXd b = ldlt.solve(cross);
    const double pivot = r(j, j) - cross.dot(b);
    if (pivot > kMinRelativePivot) continue;
    std::vector<std::int32_t> out;
    // Coefficients are judged against the largest one, so that columns with only rounding noise in
    // the regression are not reported.
    const double top = b.cwiseAbs().maxCoeff();
    for (Index i = 0; i < j; ++i)
      if (std::fabs(b(i)) > 1e-8 * top) out.push_back(static_cast<std::int32_t>(i));
    out.push_back(static_cast<std::int32_t>(j));
    return out;
  }
  return {};
}

}  // namespace korvex::engine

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
    if (!(v > 0.0) || !std::isfinite(v)) return false;
    d(j) = 1.0 / std::sqrt(v);
    log_var += std::log(v);
  }
  Eigen::MatrixXd r(p, p);
  for (Index j = 0; j < p; ++j)
    for (Index i = j; i < p; ++i) {
      const double x = c(i, j);
      if (!std::isfinite(x)) return false;
      r(i, j) = d(i) * x * d(j);
      r(j, i) = r(i, j);
    }
  const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(r);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::MatrixXd l = llt.matrixL();
  double log_det_r = 0.0;
  for (Index j = 0; j < p; ++j) {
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
  logdet = log_det_r + log_var;
  return true;
}

}  // namespace korvex::engine

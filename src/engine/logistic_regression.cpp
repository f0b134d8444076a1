/*
 * Fits a weighted logistic regression by Newton steps in place on the caller's coefficients. Each
 * pass builds gradient and information at the current coefficients, solves for a step through a
 * Cholesky factor, and tests trial points with the log-likelihood function above it, which
 * therefore defines both the ascent check and the stopping rule.
 */
#include "engine/logistic_regression.hpp"

#include <cmath>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "engine/log_density.hpp"

namespace korvex::engine {

double weighted_logistic_loglik(std::int32_t n, std::int32_t q, const double *design,
                                const double *y, const double *w, const double *beta) {
  double ll = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    // Skipping the row also keeps an infinite eta out of the sum, where 0 times infinity would
    // turn it into NaN.
    if (w[i] == 0.0) continue;
    double eta = 0.0;
    for (std::int32_t j = 0; j < q; ++j) eta += design[i + std::ptrdiff_t{j} * n] * beta[j];
    ll += w[i] * (y[i] * eta - softplus(eta));
  }
  return ll;
}

int fit_weighted_logistic(std::int32_t n, std::int32_t q, const double *design, const double *y,
                          const double *w, double *beta, int max_steps) {
  using Eigen::Index;
  const Eigen::Map<const Eigen::MatrixXd> z(design, n, q);
  // A view of the caller's array: assigning `b` updates `beta` at once, so every break leaves the
  // last accepted values there.
  Eigen::Map<Eigen::VectorXd> b(beta, q);
  double ll = weighted_logistic_loglik(n, q, design, y, w, beta);
  int accepted = 0;
  Eigen::VectorXd grad(q), trial(q);
  Eigen::MatrixXd info(q, q);
  for (int step = 0; step < max_steps; ++step) {
    grad.setZero();
    info.setZero();
    const Eigen::VectorXd eta = z * b;
    for (Index i = 0; i < n; ++i) {
      if (w[i] == 0.0) continue;
      const double p = 1.0 / (1.0 + std::exp(-eta(i)));
      grad.noalias() += (w[i] * (y[i] - p)) * z.row(i).transpose();
      // At eta = 40, p rounds to 1 and the row adds no curvature; when too few rows still add
      // some, the factorisation below fails and ends the loop.
      info.noalias() += (w[i] * p * (1.0 - p)) * z.row(i).transpose() * z.row(i);
    }
    const Eigen::LLT<Eigen::MatrixXd> llt(info);
    if (llt.info() != Eigen::Success) break;
    const Eigen::VectorXd delta = llt.solve(grad);
    if (!delta.allFinite()) break;
    double t = 1.0;
    bool moved = false;
    double ll_new = ll;
    for (int halving = 0; halving < 30; ++halving, t *= 0.5) {
      trial = b + t * delta;
      ll_new = weighted_logistic_loglik(n, q, design, y, w, trial.data());
      // A NaN log-likelihood fails this test too, so such a step is halved as well, down to t =
      // 2^-29.
      if (ll_new >= ll) {
        moved = true;
        break;
      }
    }
    if (!moved) break;
    b = trial;
    ++accepted;
    const double gain = ll_new - ll;
    ll = ll_new;
    if (gain <= 1e-12 * std::max(1.0, std::fabs(ll))) break;
  }
  return accepted;
}

}  // namespace korvex::engine

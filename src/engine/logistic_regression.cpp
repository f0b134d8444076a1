/*
 * Fits weighted logistic regressions by Newton's method. fit_weighted_logistic owns the data and
 * drives a NewtonAscent, which sees only numbers: step_from turns the gradient and information at
 * the best point into a trial, and judge compares the trial's log-likelihood with the best one.
 * The calls must alternate in that order, because judge tests the trial that step_from or its own
 * last halving left behind. Once the ascent ends, polish_step refines the coefficients without
 * comparing log-likelihoods.
 */
#include "engine/logistic_regression.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "engine/log_density.hpp"

namespace korvex::engine {

// A row with w = 2, y = 1 and eta = 0 adds 2 (0 - ln 2), about -1.386.
double weighted_logistic_loglik(std::int32_t n, std::int32_t q, const double *design,
                                const double *y, const double *w, const double *beta) {
  double ll = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    // A skipped row cannot spoil the sum either: with an infinite eta, 0 times infinity would be
    // NaN.
    if (w[i] == 0.0) continue;
    double eta = 0.0;
    for (std::int32_t j = 0; j < q; ++j) eta += design[i + std::ptrdiff_t{j} * n] * beta[j];
    ll += w[i] * (y[i] * eta - softplus(eta));
  }
  return ll;
}

NewtonAscent::NewtonAscent(std::int32_t q, const double *start, double ll, int max_steps,
                           double predicted_gain, double step_limit)
    : q_(q),
      max_steps_(max_steps),
      ll_(ll),
      predicted_gain_(predicted_gain),
      step_limit_(step_limit),
      done_(max_steps <= 0),
      best_(start, start + q),
      step_(static_cast<std::size_t>(q)),
      trial_(best_) {}

bool NewtonAscent::step_from(const double *grad, const double *info) {
  if (done_) return false;
  const Eigen::Map<const Eigen::MatrixXd> i(info, q_, q_);
  const Eigen::LLT<Eigen::MatrixXd> llt(i);
  Eigen::Map<Eigen::VectorXd> d(step_.data(), q_);
  if (llt.info() == Eigen::Success) d = llt.solve(Eigen::Map<const Eigen::VectorXd>(grad, q_));
  // The tests run in this order because step_ holds the new step only if the factorisation
  // succeeded. With the default predicted gain of 0 the last test is off.
  if (llt.info() != Eigen::Success || !d.allFinite() ||
      (predicted_gain_ > 0.0 &&
       0.5 * d.dot(Eigen::Map<const Eigen::VectorXd>(grad, q_)) <=
           predicted_gain_ * std::max(1.0, std::fabs(ll_)) &&
       (step_limit_ <= 0.0 || step_within(q_, step_.data(), best_.data(), step_limit_)))) {
    done_ = true;
    return false;
  }
  t_ = 1.0;
  halvings_ = 0;
  for (std::int32_t j = 0; j < q_; ++j) trial_[j] = best_[j] + t_ * step_[j];
  return true;
}

bool NewtonAscent::judge(double ll) {
  if (done_) return false;
  // A NaN log-likelihood fails this comparison and is halved like a fall.
  if (ll >= ll_) {
    best_ = trial_;
    ++accepted_;
    const double gain = ll - ll_;
    ll_ = ll;
    if (gain <= kRelativeGain * std::max(1.0, std::fabs(ll_)) || accepted_ >= max_steps_)
      done_ = true;
    return true;
  }
  // The 30th failure ends the ascent, so the shortest step tried is t = 2^-29. best_ still holds
  // the last accepted point.
  if (++halvings_ >= kHalvings) {
    done_ = true;
    return false;
  }
  t_ *= 0.5;
  for (std::int32_t j = 0; j < q_; ++j) trial_[j] = best_[j] + t_ * step_[j];
  return false;
}

int fit_weighted_logistic(std::int32_t n, std::int32_t q, const double *design, const double *y,
                          const double *w, double *beta, int max_steps) {
  using Eigen::Index;
  const Eigen::Map<const Eigen::MatrixXd> z(design, n, q);
  NewtonAscent ascent(q, beta, weighted_logistic_loglik(n, q, design, y, w, beta), max_steps);
  Eigen::VectorXd grad(q);
  Eigen::MatrixXd info(q, q);
  auto derivatives = [&](const double *at) {
    grad.setZero();
    info.setZero();
    const Eigen::VectorXd eta = z * Eigen::Map<const Eigen::VectorXd>(at, q);
    for (Index i = 0; i < n; ++i) {
      if (w[i] == 0.0) continue;
      const double p = 1.0 / (1.0 + std::exp(-eta(i)));
      // With w = 1, y = 1 and eta = 0, p is 1/2: the row z adds z / 2 to the gradient and z z' / 4
      // to the information.
      grad.noalias() += (w[i] * (y[i] - p)) * z.row(i).transpose();
      info.noalias() += (w[i] * p * (1.0 - p)) * z.row(i).transpose() * z.row(i);
    }
  };
  while (!ascent.done()) {
    derivatives(ascent.best());
    if (!ascent.step_from(grad.data(), info.data())) break;
    // Each refused trial has already been replaced by a shorter one, so the loop only evaluates
    // again, until one is accepted or the ascent ends.
    while (!ascent.judge(weighted_logistic_loglik(n, q, design, y, w, ascent.trial())) &&
           !ascent.done()) {
    }
  }
  // The best point is copied, not the trial, which may be one that was refused.
  for (std::int32_t j = 0; j < q; ++j) beta[j] = ascent.best()[j];
  // Near the maximum whether a trial counts as an ascent is chance (the
  // same data weighted or with rows repeated would stop at points 1e-8
  // apart): full Newton steps from there bring the gradient to rounding
  // level (polish_step).
  const double scale = std::max(1.0, std::fabs(ascent.best_loglik()));
  for (int k = 0; k < kPolishSteps; ++k) {
    derivatives(beta);
    if (!polish_step(q, grad.data(), info.data(), scale, beta)) break;
  }
  return ascent.accepted();
}

bool polish_step(std::int32_t q, const double *grad, const double *info, double scale,
                 double *beta) {
  const Eigen::Map<const Eigen::MatrixXd> i(info, q, q);
  const Eigen::Map<const Eigen::VectorXd> g(grad, q);
  const Eigen::LLT<Eigen::MatrixXd> llt(i);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::VectorXd d = llt.solve(g);
  const double gain = 0.5 * d.dot(g);
  // The negated comparison also turns away a NaN gain; beta is changed only after both tests.
  if (!d.allFinite() || !(gain <= kPolishGain * scale)) return false;
  Eigen::Map<Eigen::VectorXd>(beta, q) += d;
  return gain != 0.0;
}

bool step_within(std::int32_t q, const double *step, const double *at, double limit) {
  // Starting at 1 keeps the bound from shrinking to nothing near zero: at (0.2, -4) with limit
  // 0.01 a step may reach 0.04, at (0, 0) it may reach 0.01.
  double largest = 1.0, longest = 0.0;
  for (std::int32_t j = 0; j < q; ++j) {
    largest = std::max(largest, std::fabs(at[j]));
    longest = std::max(longest, std::fabs(step[j]));
  }
  return longest <= limit * largest;  // false for a step that is not finite
}

}  // namespace korvex::engine

// Logarithms of the pieces of an individual's mixture contribution, in a form
// that neither overflows nor underflows: the driver's log-likelihood must stay
// finite where the densities themselves would round to 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace korvex::engine {

// ln(1 + e^t) without overflow for large t or loss for very negative t.
[[nodiscard]] inline double softplus(double t) noexcept {
  return t > 0.0 ? t + std::log1p(std::exp(-t)) : std::log1p(std::exp(t));
}

// ln of a logistic gate's probability of the second source (second = true)
// or of the first, for linear predictor eta: eta - ln(1+e^eta) and
// -ln(1+e^eta).
[[nodiscard]] inline double log_gate(double eta, bool second) noexcept {
  return second ? eta - softplus(eta) : -softplus(eta);
}

// ln of the p-variate normal density with inverse covariance `covinv` (p x p,
// column-major) and log-determinant `logdet`, at centred vector d.
[[nodiscard]] inline double log_normal(std::int32_t p, const double *d, const double *covinv,
                                       double logdet) noexcept {
  double q = 0.0;
  for (std::int32_t l = 0; l < p; ++l)
    for (std::int32_t m = 0; m < p; ++m) q += d[l] * covinv[l + m * p] * d[m];
  return -0.5 * (q + logdet + p * std::log(2.0 * std::numbers::pi));
}

// ln(sum of e^v[k]); -infinity when every term is -infinity.
[[nodiscard]] inline double log_sum_exp(const double *v, std::int32_t n) noexcept {
  double top = -std::numeric_limits<double>::infinity();
  for (std::int32_t k = 0; k < n; ++k) top = std::max(top, v[k]);
  if (!std::isfinite(top)) return top;
  double s = 0.0;
  for (std::int32_t k = 0; k < n; ++k) s += std::exp(v[k] - top);
  return top + std::log(s);
}

}  // namespace korvex::engine

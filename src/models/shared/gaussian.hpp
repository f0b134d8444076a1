// Numerics shared by every model family: constants, the normal density and
// the source gate.
#pragma once

#include <cmath>
#include <cstdint>

#include "frame/extent.hpp"

namespace korvex::models {

// 2*pi rounded to single precision and widened; the densities use this value,
// not the double nearest to 2*pi.
inline constexpr double kTwoPi = 6.2831854820251465;
// 1e-30 and 1e-40 rounded to single precision and widened: the exclusion
// thresholds of the check routines (and of the continuous E-step) and of the
// other E-steps.  They are not the doubles nearest to those decimals.
inline constexpr double kThreshold30 = 1.0000000031710769e-30;
inline constexpr double kThreshold40 = 9.99994610111476e-41;
// An expert whose quadratic form exceeds this is excluded without evaluating
// the exponential.
inline constexpr double kQuadraticCut = 200.0;

// pow(2*pi, p/2) with p/2 the real half of the clamped covariate count.
[[nodiscard]] inline double normal_normaliser(Count ncont) noexcept {
  return std::pow(kTwoPi, static_cast<double>(ncont) * 0.5);
}

// Fills d[l] = x[l*stride] - mu[l*mu_stride] for l < p.
inline void centre(Count p, const double *x, Count stride, const double *mu, Count mu_stride,
                   double *d) noexcept {
  for (Count l = 0; l < p; ++l) d[l] = x[l * stride] - mu[l * mu_stride];
}

// Quadratic form d' A d with A (p x p, column-major) used in full: both
// triangles as given, no symmetry assumed.  Summed over l (outer) and m (inner).
[[nodiscard]] inline double quadratic_form(Count p, const double *d, const double *a) noexcept {
  double q = 0.0;
  for (Count l = 0; l < p; ++l) {
    const double dl = d[l];
    for (Count m = 0; m < p; ++m) q += dl * a[l + m * p] * d[m];
  }
  return q;
}

// Outcome of the normal density of one expert at one individual.
struct Density {
  double value;  // 0 when cut
  bool cut;      // quadratic form above the cut-off
};

// Normal density e / denominator with e = exp(-Q/2); denominator is
// pow(2*pi, p/2) * sqrt(det).  With p = 0 there is no quadratic form and no cut.
[[nodiscard]] inline Density normal_density(Count p, const double *d, const double *covinv,
                                            double denominator) noexcept {
  double e = 1.0;
  if (p > 0) {
    const double q = quadratic_form(p, d, covinv);
    if (q > kQuadraticCut) return {0.0, true};
    e = std::exp(-q / 2.0);
  }
  return {e / denominator, false};
}

// Probabilities of the first and second source under a gate with linear
// predictor eta: E = exp(eta), first = 1/(1+E), second = E * first.  An
// exponential that overflows makes the second source certain, (0, 1), where
// the formula would give inf * 0 = NaN.
struct GateProbabilities {
  double first;
  double second;
};

[[nodiscard]] inline GateProbabilities gate_probabilities(double eta) noexcept {
  const double e = std::exp(eta);
  if (std::isinf(e)) return {0.0, 1.0};
  const double first = 1.0 / (1.0 + e);
  return {first, e * first};
}

// The probability of the second source in the form the score equations use,
// E / (E + 1); 1 when E overflows (inf/inf would be NaN), 0 when it underflows.
[[nodiscard]] inline double second_source_probability(double eta) noexcept {
  const double e = std::exp(eta);
  if (std::isinf(e)) return 1.0;
  return e / (e + 1.0);
}

// Linear predictor of a source gate without intercept: the codes taken as
// numbers times the first ncat coefficients, then the continuous covariates
// times the next ncont.  Codes and covariates are read with stride `stride`
// (one row of a column-major matrix), coefficients with stride `gstride`
// (one row of GATE).
template <class Code>
[[nodiscard]] inline double gate_predictor(Count ncat, const Code *codes, Count ncont,
                                           const double *x, Count stride, const double *gate,
                                           Count gstride) noexcept {
  double eta = 0.0;
  for (Count l = 0; l < ncat; ++l) eta += static_cast<double>(codes[l * stride]) * gate[l * gstride];
  for (Count m = 0; m < ncont; ++m) eta += gate[(ncat + m) * gstride] * x[m * stride];
  return eta;
}

// Gate predictor on continuous covariates only.
[[nodiscard]] inline double gate_predictor(Count ncont, const double *x, Count stride,
                                           const double *gate, Count gstride) noexcept {
  return gate_predictor<double>(0, nullptr, ncont, x, stride, gate, gstride);
}

}  // namespace korvex::models

// Independent mathematics for the E-step and check tests: the constants the
// library is documented to use, derived here from their definitions, and
// densities and gate probabilities in closed forms of their own.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace korvex::testing {

// Pre-filled into every output so an entry that is never written shows.
inline constexpr double kSentinel = -7.77e77;

// 2*pi, 1e-30 and 1e-40 rounded to single precision and widened back.
inline constexpr double kTwoPiSingle =
    static_cast<double>(static_cast<float>(2.0 * std::numbers::pi));
inline constexpr double kT30 = static_cast<double>(static_cast<float>(1e-30));
inline constexpr double kT40 = static_cast<double>(static_cast<float>(1e-40));
static_assert(kTwoPiSingle == 6.2831854820251465);
static_assert(kT30 == 1.0000000031710769e-30);
static_assert(kT40 == 9.99994610111476e-41);

// A bivariate normal given by its standard deviations and correlation.
struct Bivariate {
  double s1, s2, rho;

  [[nodiscard]] double det() const { return s1 * s1 * s2 * s2 * (1.0 - rho * rho); }
  // Inverse covariance, column-major 2 x 2.
  void inverse(double *out) const {
    const double q = 1.0 - rho * rho;
    out[0] = 1.0 / (s1 * s1 * q);
    out[1] = out[2] = -rho / (s1 * s2 * q);
    out[3] = 1.0 / (s2 * s2 * q);
  }
  // Density at (x1, x2) with mean (m1, m2), in the standardised closed form,
  // with the single-precision 2*pi the library uses.
  [[nodiscard]] double density(double x1, double x2, double m1, double m2) const {
    const double z1 = (x1 - m1) / s1, z2 = (x2 - m2) / s2;
    const double q = 1.0 - rho * rho;
    const double expo = -(z1 * z1 - 2.0 * rho * z1 * z2 + z2 * z2) / (2.0 * q);
    return std::exp(expo) / (kTwoPiSingle * s1 * s2 * std::sqrt(q));
  }
};

// Probability of the second source for linear predictor eta, in the form
// 1/(1+exp(-eta)); of the first source 1/(1+exp(eta)).
[[nodiscard]] inline double second_source(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }
[[nodiscard]] inline double first_source(double eta) { return 1.0 / (1.0 + std::exp(eta)); }

// |a - b| within rel * max(|a|, |b|), for EXPECT_PRED_FORMAT-free checks.
[[nodiscard]] inline bool close(double a, double b, double rel = 1e-12) {
  return std::fabs(a - b) <= rel * std::fmax(std::fabs(a), std::fabs(b));
}

}  // namespace korvex::testing

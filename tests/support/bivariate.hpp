// An independent description of bivariate normal experts: the density in
// closed form from standard deviations and correlation, and the inverse and
// determinant a caller hands to the library.
#pragma once

#include <array>
#include <cmath>

namespace korvex::testing {

// The library's normaliser uses 2*pi rounded to single precision; converting
// an exact density to the library's scale multiplies by (2*pi / that)^(p/2).
inline constexpr double kLibraryTwoPi = 6.2831854820251465;

struct Bivariate {
  double mu1, mu2, s1, s2, rho;

  [[nodiscard]] double det() const { return s1 * s1 * s2 * s2 * (1 - rho * rho); }

  // COVINV(.,.,k) column-major, from the 2x2 inverse formula.
  [[nodiscard]] std::array<double, 4> inverse() const {
    const double d = det(), c = rho * s1 * s2;
    return {s2 * s2 / d, -c / d, -c / d, s1 * s1 / d};
  }

  // Closed-form density with the exact 2*pi.
  [[nodiscard]] double density(double x1, double x2) const {
    const double z1 = (x1 - mu1) / s1, z2 = (x2 - mu2) / s2, r = 1 - rho * rho;
    return std::exp(-(z1 * z1 - 2 * rho * z1 * z2 + z2 * z2) / (2 * r)) /
           (2 * M_PI * s1 * s2 * std::sqrt(r));
  }

  // The same density on the library's scale.
  [[nodiscard]] double library_density(double x1, double x2) const {
    return density(x1, x2) * (2 * M_PI / kLibraryTwoPi);
  }
};

// Probability of the first source under a gate with linear predictor eta.
inline double first_source(double eta) { return 1.0 / (1.0 + std::exp(eta)); }

}  // namespace korvex::testing

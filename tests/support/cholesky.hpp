// What a caller does between an M-step and the next E-step: invert each
// covariance matrix and take its determinant, here by a small Cholesky
// factorisation A = L L^T.
#pragma once

#include <cmath>
#include <vector>

namespace korvex::testing {

struct Inverse {
  std::vector<double> inverse;  // p x p, column-major
  double determinant;
  bool positive_definite;
};

inline Inverse cholesky_inverse(const double *a, int p) {
  std::vector<double> l(static_cast<std::size_t>(p) * p, 0.0);
  double logdet = 0.0;
  for (int j = 0; j < p; ++j) {
    double d = a[j + j * p];
    for (int k = 0; k < j; ++k) d -= l[j + k * p] * l[j + k * p];
    if (!(d > 0.0)) return {{}, 0.0, false};
    const double ljj = std::sqrt(d);
    l[j + j * p] = ljj;
    logdet += 2.0 * std::log(ljj);
    for (int i = j + 1; i < p; ++i) {
      double s = a[i + j * p];
      for (int k = 0; k < j; ++k) s -= l[i + k * p] * l[j + k * p];
      l[i + j * p] = s / ljj;
    }
  }
  // Columns of the inverse: solve L y = e_c, then L^T x = y.
  std::vector<double> inv(static_cast<std::size_t>(p) * p, 0.0), y(p);
  for (int c = 0; c < p; ++c) {
    for (int i = 0; i < p; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (int k = 0; k < i; ++k) s -= l[i + k * p] * y[k];
      y[i] = s / l[i + i * p];
    }
    for (int i = p - 1; i >= 0; --i) {
      double s = y[i];
      for (int k = i + 1; k < p; ++k) s -= l[k + i * p] * inv[k + c * p];
      inv[i + c * p] = s / l[i + i * p];
    }
  }
  return {inv, std::exp(logdet), true};
}

}  // namespace korvex::testing

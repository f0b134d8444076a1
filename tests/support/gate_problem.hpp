// Weighted logistic source-gate problems written out independently of the
// library: simulated data, the score vector and its Jacobian (minus the
// weighted information matrix), a Cholesky solve and Newton steps.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace korvex::testing {

// Individuals 1..nsplit from the first source, the rest from the second; the
// second source is shifted in every covariate, so a gate without intercept
// has a finite maximum-likelihood solution.  Codes are drawn from 1..3.
struct GateProblem {
  std::int32_t nind = 0, ncont = 0, ncat = 0, nsplit = 0;
  std::vector<double> xcont;       // nind x ncont, column-major
  std::vector<std::int32_t> xcat;  // nind x ncat, column-major
  std::vector<double> w;

  [[nodiscard]] std::int32_t n() const { return ncat + ncont; }

  // Design entry l of individual i: codes first, then covariates.
  [[nodiscard]] double z(std::int32_t i, std::int32_t l) const {
    return l < ncat ? static_cast<double>(xcat[i + l * nind]) : xcont[i + (l - ncat) * nind];
  }

  [[nodiscard]] double p2(const std::vector<double> &beta, std::int32_t i) const {
    double eta = 0.0;
    for (std::int32_t l = 0; l < n(); ++l) eta += z(i, l) * beta[l];
    return 1.0 / (1.0 + std::exp(-eta));
  }

  [[nodiscard]] std::vector<double> score(const std::vector<double> &beta) const {
    std::vector<double> g(n(), 0.0);
    for (std::int32_t i = 0; i < nind; ++i) {
      const double r = w[i] * ((i >= nsplit ? 1.0 : 0.0) - p2(beta, i));
      for (std::int32_t l = 0; l < n(); ++l) g[l] += r * z(i, l);
    }
    return g;
  }

  // d score_a / d beta_b = -sum w p (1 - p) z_a z_b, column-major n x n.
  [[nodiscard]] std::vector<double> jacobian(const std::vector<double> &beta) const {
    std::vector<double> h(static_cast<std::size_t>(n() * n()), 0.0);
    for (std::int32_t i = 0; i < nind; ++i) {
      const double p = p2(beta, i);
      const double v = w[i] * p * (1.0 - p);
      for (std::int32_t b = 0; b < n(); ++b)
        for (std::int32_t a = 0; a < n(); ++a) h[a + b * n()] -= v * z(i, a) * z(i, b);
    }
    return h;
  }
};

inline GateProblem make_gate_problem(std::int32_t nind, std::int32_t ncat, std::int32_t ncont,
                                     std::uint64_t seed) {
  GateProblem g;
  g.nind = nind;
  g.ncat = ncat;
  g.ncont = ncont;
  g.nsplit = nind / 2 - 1;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.05, 1.0);
  std::uniform_int_distribution<std::int32_t> code(1, 3);
  g.xcont.resize(static_cast<std::size_t>(nind) * ncont);
  g.xcat.resize(static_cast<std::size_t>(nind) * ncat);
  g.w.resize(static_cast<std::size_t>(nind));
  for (std::int32_t m = 0; m < ncont; ++m)
    for (std::int32_t i = 0; i < nind; ++i)
      g.xcont[i + m * nind] = normal(rng) + (i >= g.nsplit ? 0.6 + 0.2 * m : -0.3);
  for (std::int32_t l = 0; l < ncat; ++l)
    for (std::int32_t i = 0; i < nind; ++i) g.xcat[i + l * nind] = code(rng);
  for (std::int32_t i = 0; i < nind; ++i) g.w[i] = unit(rng);
  return g;
}

// Solves A x = b for symmetric positive definite A (n x n, column-major) by
// Cholesky; returns false when A is not positive definite.
inline bool cholesky_solve(std::int32_t n, std::vector<double> a, std::vector<double> &b) {
  for (std::int32_t j = 0; j < n; ++j) {
    double d = a[j + j * n];
    for (std::int32_t k = 0; k < j; ++k) d -= a[j + k * n] * a[j + k * n];
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    a[j + j * n] = d;
    for (std::int32_t i = j + 1; i < n; ++i) {
      double s = a[i + j * n];
      for (std::int32_t k = 0; k < j; ++k) s -= a[i + k * n] * a[j + k * n];
      a[i + j * n] = s / d;
    }
  }
  for (std::int32_t i = 0; i < n; ++i) {
    double s = b[i];
    for (std::int32_t k = 0; k < i; ++k) s -= a[i + k * n] * b[k];
    b[i] = s / a[i + i * n];
  }
  for (std::int32_t i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (std::int32_t k = i + 1; k < n; ++k) s -= a[k + i * n] * b[k];
    b[i] = s / a[i + i * n];
  }
  return true;
}

// One Newton step beta - J^-1 score; J is negative definite, so -J is solved.
inline std::vector<double> newton_step(const GateProblem &g, const std::vector<double> &beta) {
  std::vector<double> neg = g.jacobian(beta);
  for (double &v : neg) v = -v;
  std::vector<double> d = g.score(beta);
  std::vector<double> out = beta;
  if (!cholesky_solve(g.n(), neg, d)) return {};
  for (std::int32_t l = 0; l < g.n(); ++l) out[l] += d[l];
  return out;
}

}  // namespace korvex::testing

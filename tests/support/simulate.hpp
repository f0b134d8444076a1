// Two-source data simulated from a known mixture of experts with source gates.
//
// For every individual: an expert k is drawn with probability PROP(k); its
// categorical variables are drawn independently from expert k's category
// probabilities; its continuous covariates are normal with expert k's
// covariance about a mean that may depend on the categories (the location
// family's cell means); its source is the second with probability
// 1 / (1 + exp(-eta)), eta = codes . gamma_cat + covariates . gamma_cont.  The
// individuals are then ordered so that the first-source ones come first.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "support/random.hpp"

namespace korvex::testing {

struct ExpertTruth {
  double prop;
  std::vector<double> cov;                 // p x p, column-major
  std::vector<std::vector<double>> catpr;  // catpr[l][c]: probability of category c+1 of variable l
  std::vector<double> gate;                // NCAT code coefficients, then NCONT covariate ones
};

struct Simulated {
  int nind = 0, nsplit = 0, ncont = 0, ncat = 0;
  std::vector<double> xcont;       // nind x ncont, column-major
  std::vector<std::int32_t> xcat;  // nind x ncat, codes from 1
  std::vector<int> expert;         // the expert that generated each individual

  double x(int i, int m) const { return xcont[i + static_cast<std::size_t>(m) * nind]; }
  std::int32_t code(int i, int l) const { return xcat[i + static_cast<std::size_t>(l) * nind]; }
};

// mean(k, codes) gives expert k's mean for an individual with these codes.
using MeanOf = std::function<std::vector<double>(int k, const std::vector<std::int32_t> &codes)>;

inline Simulated simulate(int nind, int ncont, int ncat, const std::vector<ExpertTruth> &experts,
                          const MeanOf &mean, std::uint64_t seed) {
  Random rng(seed);
  std::vector<double> props;
  for (const ExpertTruth &e : experts) props.push_back(e.prop);
  struct Row {
    std::vector<double> x;
    std::vector<std::int32_t> codes;
    int expert;
    bool second;
  };
  std::vector<Row> rows;
  for (int i = 0; i < nind; ++i) {
    Row r;
    r.expert = rng.categorical(props);
    const ExpertTruth &e = experts[r.expert];
    for (int l = 0; l < ncat; ++l) r.codes.push_back(rng.categorical(e.catpr[l]) + 1);
    // x = mean + L z with L the Cholesky factor of the covariance.
    std::vector<double> l(ncont * ncont, 0.0), z(ncont);
    for (int j = 0; j < ncont; ++j) {
      double d = e.cov[j + j * ncont];
      for (int k = 0; k < j; ++k) d -= l[j + k * ncont] * l[j + k * ncont];
      l[j + j * ncont] = std::sqrt(d);
      for (int a = j + 1; a < ncont; ++a) {
        double s = e.cov[a + j * ncont];
        for (int k = 0; k < j; ++k) s -= l[a + k * ncont] * l[j + k * ncont];
        l[a + j * ncont] = s / l[j + j * ncont];
      }
    }
    for (double &v : z) v = rng.normal();
    r.x = mean(r.expert, r.codes);
    for (int a = 0; a < ncont; ++a)
      for (int b = 0; b <= a; ++b) r.x[a] += l[a + b * ncont] * z[b];
    double eta = 0.0;
    for (int c = 0; c < ncat; ++c) eta += r.codes[c] * e.gate[c];
    for (int m = 0; m < ncont; ++m) eta += r.x[m] * e.gate[ncat + m];
    r.second = rng.bernoulli(1.0 / (1.0 + std::exp(-eta)));
    rows.push_back(std::move(r));
  }
  std::stable_partition(rows.begin(), rows.end(), [](const Row &r) { return !r.second; });
  Simulated s;
  s.nind = nind;
  s.ncont = ncont;
  s.ncat = ncat;
  s.nsplit = static_cast<int>(
      std::count_if(rows.begin(), rows.end(), [](const Row &r) { return !r.second; }));
  s.xcont.resize(static_cast<std::size_t>(nind) * ncont);
  s.xcat.resize(static_cast<std::size_t>(nind) * ncat);
  for (int i = 0; i < nind; ++i) {
    for (int m = 0; m < ncont; ++m) s.xcont[i + static_cast<std::size_t>(m) * nind] = rows[i].x[m];
    for (int c = 0; c < ncat; ++c)
      s.xcat[i + static_cast<std::size_t>(c) * nind] = rows[i].codes[c];
    s.expert.push_back(rows[i].expert);
  }
  return s;
}

// Log of a normal density on the library's scale (2*pi rounded to single
// precision), from the inverse covariance and its determinant.
inline double log_normal(int p, const double *x, int stride, const double *mean,
                         const double *covinv, double det) {
  double q = 0.0;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b)
      q += (x[a * stride] - mean[a]) * covinv[a + b * p] * (x[b * stride] - mean[b]);
  return -0.5 * q - 0.5 * p * std::log(6.2831854820251465) - 0.5 * std::log(det);
}

// Probability of an individual's own source under a gate.
inline double own_source(double eta, bool second) {
  const double p2 = 1.0 / (1.0 + std::exp(-eta));
  return second ? p2 : 1.0 - p2;
}

}  // namespace korvex::testing

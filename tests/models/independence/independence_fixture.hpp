// The independence mixture's test data: two experts, two covariates, two
// categorical variables, five individuals, with every expected quantity
// computed from closed forms.
#pragma once

#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/estep_fixtures.hpp"

namespace korvex::testing {

struct IndepFixture {
  int32_t nind = 5, ncont = 2, nexp = 2, maxcat = 3, ncat = 2, nsplit = 2;
  Bivariate shape[2] = {{1.0, 2.0, 0.3}, {1.5, 0.7, -0.4}};
  double mean[4] = {0.0, 1.0, 1.5, -0.5};  // (NCONT x NEXP)
  double prop[2] = {0.6, 0.4};
  // cat[k][l][c]: probability of category c+1 of variable l under expert k.
  double cat[2][2][3] = {{{0.2, 0.5, 0.3}, {0.7, 0.3, 0.0}}, {{0.6, 0.1, 0.3}, {0.25, 0.25, 0.5}}};
  // gate[k][j]: coefficient j (codes first, then covariates) of expert k.
  double gate_rows[2][4] = {{0.3, -0.2, 0.5, -0.25}, {-0.4, 0.1, -0.3, 0.6}};
  std::vector<double> xcont = {0.1, -0.8, 1.2,  2.0, 0.4,    // covariate 1
                               1.5, 0.3,  -1.0, 0.9, -0.2};  // covariate 2
  std::vector<int32_t> xcat = {1, 2, 3, 1, 2,                // variable 1
                               2, 1, 2, 3, 1};               // variable 2

  std::vector<double> covinv() const {
    std::vector<double> c(8);
    shape[0].inverse(c.data());
    shape[1].inverse(c.data() + 4);
    return c;
  }
  std::vector<double> detcov() const { return {shape[0].det(), shape[1].det()}; }
  std::vector<double> catpr() const {  // (NCAT x MAXCAT x NEXP)
    std::vector<double> c(2 * 3 * 2);
    for (int k = 0; k < 2; ++k)
      for (int l = 0; l < 2; ++l)
        for (int v = 0; v < 3; ++v) c[l + 2 * v + 6 * k] = cat[k][l][v];
    return c;
  }
  std::vector<double> gate() const {  // (NEXP x NCAT+NCONT)
    std::vector<double> g(8);
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 4; ++j) g[k + 2 * j] = gate_rows[k][j];
    return g;
  }

  double x(int i, int m) const { return xcont[i + nind * m]; }
  int code(int i, int l) const { return xcat[i + nind * l]; }
  double f(int i, int k) const {
    return shape[k].density(x(i, 0), x(i, 1), mean[2 * k], mean[2 * k + 1]);
  }
  double c(int i, int k) const { return cat[k][0][code(i, 0) - 1] * cat[k][1][code(i, 1) - 1]; }
  double eta(int i, int k) const {
    return gate_rows[k][0] * code(i, 0) + gate_rows[k][1] * code(i, 1) + gate_rows[k][2] * x(i, 0) +
           gate_rows[k][3] * x(i, 1);
  }
  double g(int i, int k, int split) const {
    return i < split ? first_source(eta(i, k)) : second_source(eta(i, k));
  }

  struct Result {
    std::vector<double> post;
    double obj;
  };
  // DENS of checkindep_ for individual `indiv` (1-based).
  std::vector<double> check(int32_t indiv) const {
    std::vector<double> dens(2, kSentinel);
    const auto ci = covinv(), dc = detcov(), cp = catpr(), ga = gate();
    checkindep_(&nind, &ncont, &nexp, &maxcat, &ncat, &indiv, xcat.data(), xcont.data(), ga.data(),
                mean, cp.data(), ci.data(), dc.data(), prop, dens.data());
    return dens;
  }
  Result run() const {
    Result r{std::vector<double>(static_cast<std::size_t>(nind > 0 ? nind : 0) * 2, kSentinel),
             kSentinel};
    const auto ci = covinv(), dc = detcov(), cp = catpr(), ga = gate();
    eindep_(&nind, &ncont, &nexp, &maxcat, &ncat, xcont.data(), xcat.data(), r.post.data(),
            ga.data(), dc.data(), ci.data(), &nsplit, mean, cp.data(), prop, &r.obj);
    return r;
  }
};

}  // namespace korvex::testing

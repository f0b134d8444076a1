// The location mixture's test data: two experts whose two covariates have a
// mean per cell of the location variable (variable 1 of two categorical
// variables, three cells), six individuals; every expected quantity comes
// from closed forms.
#pragma once

#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/estep_fixtures.hpp"

namespace korvex::testing {

// Holds one small data set in readable nested arrays, flattens it into the column-major arrays the
// routines take, and computes the same quantities directly from the nested form. Tests change
// public fields first and then call e_step or check, which rebuild the flat arrays on each call,
// so the changes reach both the routine and the closed forms. The helpers take individuals and
// experts from 0, while codes, cells and the argument of check count from 1. Several sizes are
// fixed at two experts and six individuals, so altering a count alone does not resize the data.
struct LocFixture {
  int32_t nind = 6, ncont = 2, nexp = 2, ncell = 3, ncat = 2, maxcat = 3, nsplit = 3;
  int32_t locvar = 1;
  Bivariate shape[2] = {{1.2, 0.8, 0.5}, {0.9, 1.6, -0.2}};
  // cell_mean[k][c][m]: mean of covariate m in cell c+1 under expert k.
  double cell_mean[2][3][2] = {{{0.0, 0.0}, {1.0, -1.0}, {2.0, 0.5}},
                               {{-1.0, 1.0}, {0.5, 0.5}, {1.5, -0.5}}};
  double prop[2] = {0.35, 0.65};
  // Indexed by expert, variable and category; each row of three sums to 1.
  double cat[2][2][3] = {{{0.5, 0.3, 0.2}, {0.1, 0.6, 0.3}}, {{0.2, 0.2, 0.6}, {0.4, 0.4, 0.2}}};
  // Coefficients of the two codes come first, then those of the two covariates, in the order eta
  // uses them.
  double gate_rows[2][4] = {{0.2, -0.3, 0.4, 0.1}, {-0.1, 0.25, -0.5, 0.3}};
  std::vector<double> xcont = {0.3, 1.1,  2.2, -0.4, 0.9, 1.7,    // covariate 1
                               0.2, -0.9, 0.1, 0.8,  0.4, -0.3};  // covariate 2
  std::vector<int32_t> xcat = {1, 2, 3, 1, 2, 3,                  // variable 1: the cell
                               3, 1, 2, 2, 3, 1};                 // variable 2
  // The E-step's categorical factor, here deliberately not the product of CATPR.
  std::vector<double> catfac = {0.3, 0.1, 0.7, 0.2, 0.5,  0.05,  // expert 1
                                0.6, 0.4, 0.2, 0.9, 0.05, 0.5};  // expert 2

  // Each expert's 2 x 2 inverse fills four consecutive entries.
  std::vector<double> covinv() const {
    std::vector<double> c(8);
    shape[0].inverse(c.data());
    shape[1].inverse(c.data() + 4);
    return c;
  }
  std::vector<double> detcov() const { return {shape[0].det(), shape[1].det()}; }
  std::vector<double> cmean() const {  // (NCELL x NCONT x NEXP)
    std::vector<double> c(3 * 2 * 2);
    // For example, expert 2, cell 3, covariate 1 goes to entry 2 + 0 + 6 = 8 and holds 1.5.
    for (int k = 0; k < 2; ++k)
      for (int v = 0; v < 3; ++v)
        for (int m = 0; m < 2; ++m) c[v + 3 * m + 6 * k] = cell_mean[k][v][m];
    return c;
  }
  std::vector<double> catpr() const {  // (NCAT x MAXCAT x NEXP)
    std::vector<double> c(2 * 3 * 2);
    // For example, expert 1, variable 2, category 3 goes to entry 1 + 4 + 0 = 5 and holds 0.3.
    for (int k = 0; k < 2; ++k)
      for (int l = 0; l < 2; ++l)
        for (int v = 0; v < 3; ++v) c[l + 2 * v + 6 * k] = cat[k][l][v];
    return c;
  }
  std::vector<double> gate() const {
    std::vector<double> g(8);
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 4; ++j) g[k + 2 * j] = gate_rows[k][j];
    return g;
  }
  std::vector<double> xcatr() const { return {xcat.begin(), xcat.end()}; }
  // The first NIND codes are those of variable 1, which serves as the location variable whatever
  // locvar says.
  std::vector<int32_t> cells() const { return {xcat.begin(), xcat.begin() + nind}; }

  // NIND is the column stride, so it has to match the length of the stored columns.
  double x(int i, int m) const { return xcont[i + nind * m]; }
  int code(int i, int l) const { return xcat[i + nind * l]; }
  double f(int i, int k) const {
    // The cell comes from variable 1, and its code must be 1 to 3 because it indexes the means
    // directly.
    const double *mu = cell_mean[k][code(i, 0) - 1];
    return shape[k].density(x(i, 0), x(i, 1), mu[0], mu[1]);
  }
  // Individual 1 has codes 1 and 3, so under expert 1 the product is 0.5 * 0.3 = 0.15.
  double pc(int i, int k) const { return cat[k][0][code(i, 0) - 1] * cat[k][1][code(i, 1) - 1]; }
  // For individual 1 under expert 1: 0.2 * 1 - 0.3 * 3 + 0.4 * 0.3 + 0.1 * 0.2 = -0.56.
  double eta(int i, int k) const {
    return gate_rows[k][0] * code(i, 0) + gate_rows[k][1] * code(i, 1) + gate_rows[k][2] * x(i, 0) +
           gate_rows[k][3] * x(i, 1);
  }
  double g(int i, int k, int split) const {
    // With i counted from 0, split 3 makes individuals 1 to 3 first-source.
    return i < split ? first_source(eta(i, k)) : second_source(eta(i, k));
  }

  struct Result {
    std::vector<double> post;
    double obj;
  };
  Result e_step() const {
    // Sentinels in all outputs let a test see which entries the routine left unwritten.
    Result r{std::vector<double>(12, kSentinel), kSentinel};
    const auto ci = covinv(), dc = detcov(), cm = cmean(), ga = gate(), xr = xcatr();
    const auto ce = cells();
    eloc_(&nind, &ncont, &nexp, &ncell, &ncat, nullptr, xcont.data(), xr.data(), r.post.data(),
          ga.data(), dc.data(), ci.data(), &nsplit, cm.data(), nullptr, ce.data(), prop, &r.obj,
          catfac.data());
    return r;
  }
  // Expected E-step result, skipping individuals whose sum is 0.
  Result expected_e_step() const {
    Result r{std::vector<double>(12, 0.0), 0.0};
    for (int i = 0; i < nind; ++i) {
      double s = 0.0;
      for (int k = 0; k < 2; ++k) s += prop[k] * catfac[i + 6 * k] * f(i, k) * g(i, k, nsplit);
      // Avoids 0/0; the row keeps its zeros and adds nothing to the objective.
      if (s == 0.0) continue;
      for (int k = 0; k < 2; ++k) {
        const double p = prop[k] * catfac[i + 6 * k] * f(i, k) * g(i, k, nsplit) / s;
        r.post[i + 6 * k] = p;
        // The categorical factor shapes p but is absent from the logarithm. The logarithm's
        // argument must be above 0 here, as 0 * log(0) is NaN.
        r.obj += p * std::log(prop[k] * f(i, k) * g(i, k, nsplit));
      }
    }
    return r;
  }
  std::vector<double> check(int32_t indiv) const {
    std::vector<double> dens(2, kSentinel);
    const auto ci = covinv(), dc = detcov(), cm = cmean(), cp = catpr(), ga = gate();
    checkloc_(&nind, &ncont, &nexp, &ncell, &ncat, &indiv, xcat.data(), xcont.data(), ga.data(),
              cm.data(), cp.data(), ci.data(), dc.data(), &locvar, prop, dens.data(), &maxcat);
    return dens;
  }
};

}  // namespace korvex::testing

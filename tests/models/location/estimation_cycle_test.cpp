// A complete estimation of the location mixture as a caller runs it: the
// caller forms the cells, the categorical factor and the codes as Reals for
// the E-step, and the cell sums for the M-step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/cholesky.hpp"
#include "support/simulate.hpp"

namespace {

using namespace korvex::testing;

// Simulates data from known parameters, then alternates eloc_ and mloc_ until the log-likelihood
// settles, and compares the estimates with the truth. Before each E-step the test inverts the
// covariances and multiplies out the categorical factors; after it, the posteriors are summed into
// the totals that the M-step reads. The log-likelihood is computed separately from the same
// parameters the E-step used, so it must be taken before mloc_ overwrites them. It may not fall
// from one round to the next beyond rounding.
TEST(LocationEstimation, RecoversCellMeansAndGatesWithMonotoneLikelihood) {
  const int p = 2, K = 2, L = 2, ncell = 3, maxcat = 3, locvar = 1;
  const std::vector<ExpertTruth> truth = {
      {0.4, {0.5, 0.1, 0.1, 0.4}, {{0.5, 0.3, 0.2}, {0.7, 0.3}}, {0.2, -0.3, 0.5, -0.2}},
      {0.6, {0.4, -0.1, -0.1, 0.6}, {{0.2, 0.3, 0.5}, {0.3, 0.7}}, {-0.3, 0.2, -0.4, -0.3}},
  };
  // Cell means: expert base plus a shift per cell of the location variable.
  const double base[2][2] = {{0.0, 0.0}, {4.0, -3.0}};
  const double shift[2][3][2] = {{{-1.5, 0.0}, {0.0, 0.0}, {1.5, 1.0}},
                                 {{0.0, -1.0}, {1.0, 0.0}, {2.0, 1.0}}};
  // Cells are numbered from 1, as in the data, hence the cell - 1.
  const auto cell_mean = [&](int k, int cell, int m) { return base[k][m] + shift[k][cell - 1][m]; };
  const Simulated d = simulate(
      5000, p, L, truth,
      [&](int k, const std::vector<std::int32_t> &codes) {
        return std::vector<double>{cell_mean(k, codes[0], 0), cell_mean(k, codes[0], 1)};
      },
      4242);
  const std::int32_t nind = d.nind, ncont = p, nexp = K, ncat = L, nc = ncell, nmax = maxcat,
                     lv = locvar, nsplit = d.nsplit;
  const std::int32_t ncats[2] = {3, 2};
  // Each expert has one gate coefficient per categorical code, then one per covariate, stored as
  // gate[k + j * K].
  const int ng = L + p;
  std::vector<std::int32_t> cell(nind);
  std::vector<double> xcatr(d.xcat.begin(), d.xcat.end());
  for (int i = 0; i < nind; ++i) cell[i] = d.code(i, locvar - 1);

  // Zero gate coefficients start both sources at probability 1/2 for each individual, and both
  // covariances start as the identity.
  std::vector<double> prop = {0.5, 0.5}, cov = {1, 0, 0, 1, 1, 0, 0, 1}, gate(K * ng, 0.0);
  std::vector<double> cmean(ncell * p * K);  // CMEAN(c, m, k)
  // Starting 0.4 away from the true means leaves something to estimate but keeps expert 1 near
  // truth[0], so the final comparison needs no relabelling.
  for (int k = 0; k < K; ++k)
    for (int m = 0; m < p; ++m)
      for (int c = 0; c < ncell; ++c)
        cmean[c + m * ncell + k * ncell * p] = cell_mean(k, c + 1, m) + 0.4;
  std::vector<double> catpr(L * maxcat * K, 1.0 / 3.0);
  // Variable 2 has two categories, so its first two slots start at 1/2; its third slot is not used
  // by the data.
  for (int k = 0; k < K; ++k)
    catpr[1 + 0 * L + k * L * maxcat] = catpr[1 + 1 * L + k * L * maxcat] = 0.5;
  std::vector<double> covinv(p * p * K), detcov(K), post(nind * K), catfac(nind * K), wsum(K),
      catsum(K * L * maxcat), cxsum(K * p * ncell);
  double previous = -INFINITY, obj = 0.0;
  int iterations = 0;
  for (; iterations < 300; ++iterations) {
    for (int k = 0; k < K; ++k) {
      const Inverse inv = cholesky_inverse(&cov[k * p * p], p);
      // A covariance that is no longer positive definite has no usable inverse, so the run stops
      // here.
      ASSERT_TRUE(inv.positive_definite);
      std::copy(inv.inverse.begin(), inv.inverse.end(), covinv.begin() + k * p * p);
      detcov[k] = inv.determinant;
      for (int i = 0; i < nind; ++i) {
        double c = 1.0;
        // For example, variable 2 with code 2 under expert 2 reads entry 1 + 1 * 2 + 1 * 6 = 9.
        for (int l = 0; l < L; ++l) c *= catpr[l + (d.code(i, l) - 1) * L + k * L * maxcat];
        catfac[i + k * nind] = c;
      }
    }
    eloc_(&nind, &ncont, &nexp, &nc, &ncat, nullptr, d.xcont.data(), xcatr.data(), post.data(),
          gate.data(), detcov.data(), covinv.data(), &nsplit, cmean.data(), nullptr, cell.data(),
          prop.data(), &obj, catfac.data());
    double loglik = 0.0;
    for (int i = 0; i < nind; ++i) {
      double s = 0.0, total = 0.0;
      for (int k = 0; k < K; ++k) {
        double eta = 0.0, mu[2];
        for (int l = 0; l < L; ++l) eta += d.code(i, l) * gate[k + l * K];
        for (int m = 0; m < p; ++m) {
          eta += d.x(i, m) * gate[k + (L + m) * K];
          mu[m] = cmean[(cell[i] - 1) + m * ncell + k * ncell * p];
        }
        // Here the categorical factor is included, because this is the full mixture density of the
        // individual, unlike the E-step's objective.
        s += prop[k] * catfac[i + k * nind] * own_source(eta, i >= nsplit) *
             std::exp(log_normal(p, &d.xcont[i], nind, mu, &covinv[k * p * p], detcov[k]));
        total += post[i + k * nind];
      }
      ASSERT_NEAR(total, 1.0, 1e-12);
      loglik += std::log(s);
    }
    // The first round passes because previous is minus infinity; later ones may fall by a relative
    // 1e-9 at most.
    ASSERT_GE(loglik, previous - 1e-9 * std::fabs(loglik)) << "iteration " << iterations;
    // Leaving before the M-step keeps the parameters that gave this log-likelihood.
    if (std::fabs(loglik - previous) < 1e-11 * std::fabs(loglik)) break;
    previous = loglik;

    // The sums accumulate over individuals, so last round's totals have to be cleared first.
    std::fill(wsum.begin(), wsum.end(), 0.0);
    std::fill(catsum.begin(), catsum.end(), 0.0);
    std::fill(cxsum.begin(), cxsum.end(), 0.0);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < nind; ++i) {
        const double w = post[i + k * nind];
        wsum[k] += w;
        // The expert index runs fastest here, while CATPR has it slowest; the two arrays cannot
        // share an index formula.
        for (int l = 0; l < L; ++l) catsum[k + l * K + (d.code(i, l) - 1) * K * L] += w;
        // The layout is expert, covariate, cell, the reverse of CMEAN.
        for (int m = 0; m < p; ++m) cxsum[k + m * K + (cell[i] - 1) * K * p] += w * d.x(i, m);
      }
    // Reads the three sums and the posteriors, and updates gate, covariance, cell means, category
    // probabilities and weights in place for the next round.
    mloc_(&nind, &ncont, &nexp, &nc, &ncat, &nmax, d.xcont.data(), d.xcat.data(), wsum.data(),
          catsum.data(), cxsum.data(), post.data(), gate.data(), cov.data(), cmean.data(),
          catpr.data(), &lv, ncats, &nsplit, prop.data());
  }
  // Reaching 300 means the loop ran out without meeting the stopping rule.
  EXPECT_LT(iterations, 300) << "did not settle";
  for (int k = 0; k < K; ++k) {
    EXPECT_NEAR(prop[k], truth[k].prop, 0.03) << k;
    for (int m = 0; m < p; ++m)
      for (int c = 0; c < ncell; ++c)
        EXPECT_NEAR(cmean[c + m * ncell + k * ncell * p], cell_mean(k, c + 1, m), 0.12)
            << k << m << c;
    for (int e = 0; e < p * p; ++e) EXPECT_NEAR(cov[e + k * p * p], truth[k].cov[e], 0.08) << k;
    for (int j = 0; j < ng; ++j)
      EXPECT_NEAR(gate[k + j * K], truth[k].gate[j], 0.25) << k << "," << j;
    // Stops at each variable's own category count, so the spare slot of variable 2 is not
    // compared.
    for (int l = 0; l < L; ++l)
      for (int c = 0; c < ncats[l]; ++c)
        EXPECT_NEAR(catpr[l + c * L + k * L * maxcat], truth[k].catpr[l][c], 0.04);
  }
}

}  // namespace

// A complete estimation of the independence mixture as a caller runs it, on
// data simulated from a known model with two categorical variables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/cholesky.hpp"
#include "support/simulate.hpp"

namespace {

using namespace korvex::testing;

TEST(IndependenceEstimation, RecoversTheGeneratingModelWithMonotoneLikelihood) {
  const int p = 2, K = 2, L = 2, maxcat = 3;
  // Each row holds the proportion, the covariance, the category probabilities per variable and the
  // gate coefficients, codes first and then covariates.
  const std::vector<ExpertTruth> truth = {
      {0.45, {1.0, 0.2, 0.2, 0.8}, {{0.6, 0.3, 0.1}, {0.7, 0.3}}, {0.3, -0.4, 0.6, -0.3}},
      {0.55, {0.6, -0.1, -0.1, 1.0}, {{0.1, 0.3, 0.6}, {0.2, 0.8}}, {-0.2, 0.25, -0.3, -0.4}},
  };
  const std::vector<std::vector<double>> true_mean = {{0.0, 0.0}, {3.5, -2.5}};
  const Simulated d = simulate(
      4000, p, L, truth, [&](int k, const auto &) { return true_mean[k]; }, 77);
  const std::int32_t nind = d.nind, ncont = p, nexp = K, ncat = L, nmax = maxcat, nsplit = d.nsplit;
  const std::int32_t ncats[2] = {3, 2};
  const int ng = L + p;

  // The means start 0.5 away from the truth in each coordinate, yet close enough to keep the
  // experts in order. The final comparison pairs expert k with truth k and would fail if the two
  // were exchanged.
  std::vector<double> prop = {0.5, 0.5}, mean = {0.5, 0.5, 3.0, -2.0};
  std::vector<double> cov = {1, 0, 0, 1, 1, 0, 0, 1}, gate(K * ng, 0.0);
  // CATPR(l, c, k), NCAT x MAXCAT x NEXP; the unused (2, 3, k) entries hold a
  // sentinel that the M-step must leave alone.
  std::vector<double> catpr(L * maxcat * K, 1.0 / 3.0);
  for (int k = 0; k < K; ++k) {
    catpr[1 + 0 * L + k * L * maxcat] = catpr[1 + 1 * L + k * L * maxcat] = 0.5;
    catpr[1 + 2 * L + k * L * maxcat] = -42.0;
  }
  std::vector<double> covinv(p * p * K), detcov(K), post(nind * K), wsum(K), xsum(K * p),
      catsum(K * L * maxcat);
  // Minus infinity lets the first pass through the monotonicity check and keeps it from counting
  // as converged.
  double previous = -INFINITY, obj = 0.0;
  int iterations = 0;
  for (; iterations < 300; ++iterations) {
    for (int k = 0; k < K; ++k) {
      // The M-step returns covariances but the E-step takes inverses and determinants, so both are
      // refreshed before each E-step.
      const Inverse inv = cholesky_inverse(&cov[k * p * p], p);
      ASSERT_TRUE(inv.positive_definite);
      std::copy(inv.inverse.begin(), inv.inverse.end(), covinv.begin() + k * p * p);
      detcov[k] = inv.determinant;
    }
    eindep_(&nind, &ncont, &nexp, &nmax, &ncat, d.xcont.data(), d.xcat.data(), post.data(),
            gate.data(), detcov.data(), covinv.data(), &nsplit, mean.data(), catpr.data(),
            prop.data(), &obj);
    // The observed-data log-likelihood is computed here from the parameters the E-step has just
    // used. It is the quantity EM cannot decrease; obj is a different sum, which leaves the
    // categorical product out of its logarithm.
    double loglik = 0.0;
    for (int i = 0; i < nind; ++i) {
      double s = 0.0, total = 0.0;
      for (int k = 0; k < K; ++k) {
        double c = 1.0, eta = 0.0;
        for (int l = 0; l < L; ++l) {
          c *= catpr[l + (d.code(i, l) - 1) * L + k * L * maxcat];
          eta += d.code(i, l) * gate[k + l * K];
        }
        for (int m = 0; m < p; ++m) eta += d.x(i, m) * gate[k + (L + m) * K];
        s +=
            prop[k] * c * own_source(eta, i >= nsplit) *
            std::exp(log_normal(p, &d.xcont[i], nind, &mean[k * p], &covinv[k * p * p], detcov[k]));
        total += post[i + k * nind];
      }
      ASSERT_NEAR(total, 1.0, 1e-12);
      loglik += std::log(s);
    }
    // The slack is relative: at a log-likelihood of -20000 a drop of 2e-5 still passes as
    // rounding.
    ASSERT_GE(loglik, previous - 1e-9 * std::fabs(loglik)) << "iteration " << iterations;
    // Leaving before the M-step keeps the parameters at the values whose likelihood was just
    // measured, and keeps iterations below 300 for the check after the loop.
    if (std::fabs(loglik - previous) < 1e-11 * std::fabs(loglik)) break;
    previous = loglik;

    // The sums are accumulated with +=, so without this reset the previous pass would leak into
    // the M-step.
    std::fill(wsum.begin(), wsum.end(), 0.0);
    std::fill(xsum.begin(), xsum.end(), 0.0);
    std::fill(catsum.begin(), catsum.end(), 0.0);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < nind; ++i) {
        const double w = post[i + k * nind];
        wsum[k] += w;
        for (int m = 0; m < p; ++m) xsum[k + m * K] += w * d.x(i, m);
        // The expert index runs fastest here, unlike in CATPR, where the variable does. Expert 2,
        // variable 2, code 3 lands at 1 + 1 * 2 + 2 * 4 = 11, the last of the 12 elements.
        for (int l = 0; l < L; ++l) catsum[k + l * K + (d.code(i, l) - 1) * K * L] += w;
      }
    mindep_(&nind, &ncont, &nexp, &nmax, &ncat, d.xcont.data(), d.xcat.data(), wsum.data(),
            xsum.data(), catsum.data(), post.data(), gate.data(), cov.data(), mean.data(),
            catpr.data(), ncats, &nsplit, prop.data());
  }
  EXPECT_LT(iterations, 300) << "did not settle";
  // MEAN and COV are stored expert after expert, whereas the gate has the expert index running
  // fastest, hence the two index forms.
  for (int k = 0; k < K; ++k) {
    EXPECT_NEAR(prop[k], truth[k].prop, 0.03) << k;
    for (int m = 0; m < p; ++m) EXPECT_NEAR(mean[m + k * p], true_mean[k][m], 0.1) << k;
    for (int e = 0; e < p * p; ++e) EXPECT_NEAR(cov[e + k * p * p], truth[k].cov[e], 0.12) << k;
    for (int j = 0; j < ng; ++j)
      EXPECT_NEAR(gate[k + j * K], truth[k].gate[j], 0.25) << k << "," << j;
    for (int l = 0; l < L; ++l) {
      double total = 0.0;
      for (int c = 0; c < ncats[l]; ++c) {
        EXPECT_NEAR(catpr[l + c * L + k * L * maxcat], truth[k].catpr[l][c], 0.04);
        total += catpr[l + c * L + k * L * maxcat];
      }
      EXPECT_NEAR(total, 1.0, 1e-12);
    }
    EXPECT_EQ(catpr[1 + 2 * L + k * L * maxcat], -42.0) << "category beyond NCATS written";
  }
}

}  // namespace

// A complete estimation of the continuous mixture, run as a caller runs it:
// E-step, the caller's sums, M-step (with its gate solves), the caller's
// inversion, until the log-likelihood settles.  The model that generated the
// data must come back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/cholesky.hpp"
#include "support/simulate.hpp"

namespace {

using namespace korvex::testing;

// Each pass inverts the covariances, has econt_ fill the posteriors, recomputes the log-likelihood
// from those same parameters, then forms the sums and lets mcont_ overwrite cov, mean, gate and
// prop for the next pass. The inverses must be rebuilt before econt_ because the M-step changes
// only cov.
TEST(ContinuousEstimation, RecoversTheGeneratingModelWithMonotoneLikelihood) {
  const int p = 2, K = 2;
  const std::vector<ExpertTruth> truth = {
      {0.4, {1.0, 0.3, 0.3, 0.5}, {}, {0.8, -0.5}},
      {0.6, {0.7, -0.2, -0.2, 1.2}, {}, {-0.3, 0.4}},
  };
  const std::vector<std::vector<double>> true_mean = {{0.0, 0.0}, {4.0, 3.0}};
  const Simulated d = simulate(
      4000, p, 0, truth, [&](int k, const auto &) { return true_mean[k]; }, 20261220);
  const std::int32_t nind = d.nind, ncont = p, nexp = K, nsplit = d.nsplit;
  // Individuals below nsplit come from the first source and the rest from the second. Both groups
  // must be large, or the gate coefficients would be too poorly determined for the tolerances at
  // the end.
  ASSERT_GT(nsplit, 500);
  ASSERT_LT(nsplit, nind - 500);

  // Start: shifted means, unit covariances, equal weights, flat gates.
  std::vector<double> prop = {0.5, 0.5}, mean = {0.5, 0.5, 3.5, 3.5};
  // The layouts differ: mean keeps an expert's values together, mean[m + k * p], while gate is
  // stored by coefficient, gate[k + m * K]. For expert 0 the second mean is mean[1], but the
  // second gate coefficient is gate[2].
  std::vector<double> cov = {1, 0, 0, 1, 1, 0, 0, 1}, gate(K * p, 0.0);
  std::vector<double> covinv(p * p * K), detcov(K), post(nind * K), wsum(K), xsum(K * p);
  double previous = -INFINITY, obj = 0.0;
  int iterations = 0;
  for (; iterations < 300; ++iterations) {
    for (int k = 0; k < K; ++k) {
      const Inverse inv = cholesky_inverse(&cov[k * p * p], p);
      ASSERT_TRUE(inv.positive_definite) << "iteration " << iterations;
      std::copy(inv.inverse.begin(), inv.inverse.end(), covinv.begin() + k * p * p);
      detcov[k] = inv.determinant;
    }
    econt_(&nind, &ncont, &nexp, d.xcont.data(), post.data(), gate.data(), detcov.data(),
           covinv.data(), &nsplit, mean.data(), prop.data(), &obj);
    // Observed-data log-likelihood of the current parameters.
    double loglik = 0.0;
    for (int i = 0; i < nind; ++i) {
      double s = 0.0, total = 0.0;
      for (int k = 0; k < K; ++k) {
        const double eta = gate[k] * d.x(i, 0) + gate[k + K] * d.x(i, 1);
        s += prop[k] *
             std::exp(
                 log_normal(p, &d.xcont[i], nind, &mean[k * p], &covinv[k * p * p], detcov[k])) *
             own_source(eta, i >= nsplit);
        total += post[i + k * nind];
      }
      ASSERT_NEAR(total, 1.0, 1e-12);
      loglik += std::log(s);
    }
    // On the first pass previous is minus infinity, so this holds and the stopping test below
    // cannot fire. Later the slack only absorbs rounding: at a log-likelihood of -10000 a drop of
    // 1e-5 is tolerated, and a change below 1e-7 ends the loop.
    ASSERT_GE(loglik, previous - 1e-9 * std::fabs(loglik)) << "iteration " << iterations;
    if (std::fabs(loglik - previous) < 1e-11 * std::fabs(loglik)) break;
    previous = loglik;

    // The caller's sums, then the M-step.
    for (int k = 0; k < K; ++k) {
      // The sums are built with +=, so both must be cleared on every pass or the posteriors of
      // earlier passes would be counted again.
      wsum[k] = 0.0;
      for (int m = 0; m < p; ++m) xsum[k + m * K] = 0.0;
      for (int i = 0; i < nind; ++i) {
        wsum[k] += post[i + k * nind];
        for (int m = 0; m < p; ++m) xsum[k + m * K] += post[i + k * nind] * d.x(i, m);
      }
    }
    mcont_(&nind, &ncont, &nexp, d.xcont.data(), wsum.data(), xsum.data(), gate.data(), post.data(),
           cov.data(), mean.data(), &nsplit, prop.data());
  }
  // The break leaves iterations below 300; exactly 300 means the loop ran out.
  EXPECT_LT(iterations, 300) << "did not settle";
  for (int k = 0; k < K; ++k) {
    // Experts are compared by index without matching labels, which works because each starting
    // mean lies close to its own true mean.
    EXPECT_NEAR(prop[k], truth[k].prop, 0.03) << k;
    for (int m = 0; m < p; ++m) {
      EXPECT_NEAR(mean[m + k * p], true_mean[k][m], 0.1) << k;
      EXPECT_NEAR(gate[k + m * K], truth[k].gate[m], 0.25) << k;
    }
    for (int e = 0; e < p * p; ++e) EXPECT_NEAR(cov[e + k * p * p], truth[k].cov[e], 0.12) << k;
  }
}

}  // namespace

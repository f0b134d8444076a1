// A complete estimation of the logistic-expert mixture as a caller runs it:
// each expert is a logistic regression on (1, x1) of the individual's binary
// responses (five repeated trials, so that the experts are identifiable from
// the responses and not only from the gates), whose likelihoods the caller
// evaluates and refits by weighted Newton steps; the library weighs them,
// keeps the running sums, and refits weights and gates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/random.hpp"
#include "support/simulate.hpp"

namespace {

using namespace korvex::testing;

double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }

constexpr int kTrials = 5;

// Weighted maximum-likelihood fit of P(y = 1) = sigmoid(b0 + b1 x) to y[i]
// successes out of kTrials, by Newton iterations from beta.
void newton_refit(const std::vector<double> &x, const std::vector<int> &y, const double *w,
                  double beta[2]) {
  for (int iter = 0; iter < 50; ++iter) {
    double g0 = 0, g1 = 0, h00 = 0, h01 = 0, h11 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double p = sigmoid(beta[0] + beta[1] * x[i]), r = w[i] * (y[i] - kTrials * p),
                   v = w[i] * kTrials * p * (1 - p);
      g0 += r;
      g1 += r * x[i];
      h00 += v;
      h01 += v * x[i];
      h11 += v * x[i] * x[i];
    }
    const double det = h00 * h11 - h01 * h01;
    const double d0 = (h11 * g0 - h01 * g1) / det, d1 = (h00 * g1 - h01 * g0) / det;
    beta[0] += d0;
    beta[1] += d1;
    if (std::fabs(d0) + std::fabs(d1) < 1e-13) break;
  }
}

TEST(LogisticExpertEstimation, RecoversExpertsWeightsAndGatesWithMonotoneLikelihood) {
  const int K = 2, p = 2, L = 1;
  // The covariates have the same distribution under both experts: the experts
  // differ in the response model and the gate only.
  const std::vector<ExpertTruth> truth = {
      {0.4, {1, 0, 0, 1}, {{0.5, 0.5}}, {0.4, 0.8, -0.5}},
      {0.6, {1, 0, 0, 1}, {{0.5, 0.5}}, {-0.3, -0.6, 0.7}},
  };
  const double true_beta[2][2] = {{-2.0, 3.0}, {2.0, -3.0}};
  const Simulated d = simulate(
      8000, p, L, truth,
      [](int, const auto &) {
        return std::vector<double>{0.0, 0.0};
      },
      99);
  Random rng(1234);
  std::vector<int> y(d.nind);
  std::vector<double> x1(d.nind);
  for (int i = 0; i < d.nind; ++i) {
    x1[i] = d.x(i, 0);
    const int k = d.expert[i];
    for (int t = 0; t < kTrials; ++t)
      y[i] += rng.bernoulli(sigmoid(true_beta[k][0] + true_beta[k][1] * x1[i]));
  }
  const std::int32_t nind = d.nind, ncont = p, nexp = K, ncat = L, nsplit = d.nsplit;
  const int ng = L + p;

  double beta[2][2] = {{-1.5, 2.0}, {1.5, -2.0}};
  std::vector<double> prop = {0.5, 0.5}, gate(K * ng, 0.0), post(nind * K), explik(nind * K),
                      wsum(K), xsum(K * p);
  double previous = -INFINITY, obj = 0.0;
  int iterations = 0;
  for (; iterations < 400; ++iterations) {
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < nind; ++i) {
        const double q = sigmoid(beta[k][0] + beta[k][1] * x1[i]);
        explik[i + k * nind] = std::pow(q, y[i]) * std::pow(1 - q, kTrials - y[i]);
      }
    std::fill(wsum.begin(), wsum.end(), 0.0);
    std::fill(xsum.begin(), xsum.end(), 0.0);
    elogreg_(&nind, &ncont, &nexp, &ncat, d.xcont.data(), d.xcat.data(), wsum.data(), xsum.data(),
             post.data(), gate.data(), &nsplit, prop.data(), &obj, explik.data());
    double loglik = 0.0;
    for (int i = 0; i < nind; ++i) {
      double s = 0.0, total = 0.0;
      for (int k = 0; k < K; ++k) {
        const double eta =
            d.code(i, 0) * gate[k] + d.x(i, 0) * gate[k + K] + d.x(i, 1) * gate[k + 2 * K];
        s += prop[k] * explik[i + k * nind] * own_source(eta, i >= nsplit);
        total += post[i + k * nind];
      }
      ASSERT_NEAR(total, 1.0, 1e-12);
      loglik += std::log(s);
    }
    // The running sums are the posterior totals of this call.
    for (int k = 0; k < K; ++k) {
      double w = 0.0;
      for (int i = 0; i < nind; ++i) w += post[i + k * nind];
      ASSERT_NEAR(wsum[k], w, 1e-9 * nind);
    }
    ASSERT_GE(loglik, previous - 1e-9 * std::fabs(loglik)) << "iteration " << iterations;
    if (std::fabs(loglik - previous) < 1e-11 * std::fabs(loglik)) break;
    previous = loglik;

    for (int k = 0; k < K; ++k) newton_refit(x1, y, &post[k * nind], beta[k]);
    mlogreg_(&nind, &ncont, &nexp, &ncat, d.xcont.data(), d.xcat.data(), wsum.data(), nullptr,
             post.data(), gate.data(), &nsplit, prop.data());
  }
  EXPECT_LT(iterations, 400) << "did not settle";
  for (int k = 0; k < K; ++k) {
    EXPECT_NEAR(prop[k], truth[k].prop, 0.04) << k;
    EXPECT_NEAR(beta[k][0], true_beta[k][0], 0.35) << k;
    EXPECT_NEAR(beta[k][1], true_beta[k][1], 0.5) << k;
    for (int j = 0; j < ng; ++j)
      EXPECT_NEAR(gate[k + j * K], truth[k].gate[j], 0.3) << k << "," << j;
  }
}

}  // namespace

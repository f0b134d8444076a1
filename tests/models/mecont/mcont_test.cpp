// The continuous M-step on small problems whose answers are known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/capture.hpp"

namespace {

// Fills the pure outputs before a call, so that an entry left alone can be told from a computed
// one.
constexpr double kSentinel = -999.5;

// Five individuals, two covariates, two experts with fixed posteriors.
struct Problem {
  std::int32_t nind = 5, ncont = 2, nexp = 2, nsplit = 2;
  std::vector<double> x = {0.5, 1.5, -0.3, 2.2, 0.9, 1.0, -1.0, 0.4, 0.1, 2.0};
  // Stored expert by expert, five entries each. The two entries of an individual add to 1, so the
  // weight sums are 2.3 and 2.7 and the new proportions 0.46 and 0.54.
  std::vector<double> post = {0.9, 0.2, 0.6, 0.1, 0.5, 0.1, 0.8, 0.4, 0.9, 0.5};
  std::vector<double> wsum, xsum;
  // Unlike cov, mean and prop, gate is input as well as output: the solve starts from these values
  // and replaces them.
  std::vector<double> gate = {0.1, -0.2, 0.3, 0.05};
  std::vector<double> cov = std::vector<double>(8, kSentinel),
                      mean = std::vector<double>(4, kSentinel),
                      prop = std::vector<double>(2, kSentinel);
  Problem() { sums(); }
  // Rebuilds both sums from post and x. A test that changes post must call it again before run(),
  // since mcont_ takes the sums as given. With no experts wsum becomes empty and xsum stays at
  // four zeros.
  void sums() {
    wsum.assign(nexp > 0 ? nexp : 0, 0.0);
    xsum.assign(2 * 2, 0.0);
    for (int k = 0; k < nexp; ++k)
      for (int i = 0; i < nind; ++i) {
        wsum[k] += post[i + 5 * k];
        for (int m = 0; m < 2; ++m) xsum[k + 2 * m] += post[i + 5 * k] * x[i + 5 * m];
      }
  }
  void run() {
    mcont_(&nind, &ncont, &nexp, x.data(), wsum.data(), xsum.data(), gate.data(), post.data(),
           cov.data(), mean.data(), &nsplit, prop.data());
  }
};

TEST(Mcont, WeightedMomentsAboutTheNewMean) {
  Problem pr;
  // Output is captured because the gate solver reports trouble on standard output; an ordinary
  // solve must print nothing.
  const auto lines = korvex::testing::stdout_lines_of([&] { pr.run(); });
  EXPECT_TRUE(lines.empty());
  const double total = pr.wsum[0] + pr.wsum[1];
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(pr.prop[k], pr.wsum[k] / total, 1e-15);
    double mu[2] = {0, 0};
    for (int i = 0; i < 5; ++i)
      for (int m = 0; m < 2; ++m) mu[m] += pr.post[i + 5 * k] * pr.x[i + 5 * m] / pr.wsum[k];
    for (int m = 0; m < 2; ++m) EXPECT_NEAR(pr.mean[m + 2 * k], mu[m], 1e-14);
    // Covariance as E[x x^T] - mu mu^T under the weights: a different route.
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) {
        double exx = 0;
        for (int i = 0; i < 5; ++i) exx += pr.post[i + 5 * k] * pr.x[i + 5 * a] * pr.x[i + 5 * b];
        EXPECT_NEAR(pr.cov[a + 2 * b + 4 * k], exx / pr.wsum[k] - mu[a] * mu[b], 1e-13);
      }
    // The two off-diagonal entries must be the same double, not merely close, so EXPECT_EQ is
    // used.
    EXPECT_EQ(pr.cov[1 + 4 * k], pr.cov[2 + 4 * k]) << "exactly symmetric";
  }
}

TEST(Mcont, GateSolvesTheWeightedScoreEquations) {
  Problem pr;
  pr.run();
  // At the solution every score equation of expert k's gate is zero.
  for (int k = 0; k < 2; ++k) {
    double score[2] = {0, 0};
    for (int i = 0; i < 5; ++i) {
      const double eta = pr.gate[k] * pr.x[i] + pr.gate[k + 2] * pr.x[i + 5];
      const double p = 1.0 / (1.0 + std::exp(-eta));
      const double t = i >= pr.nsplit ? 1.0 : 0.0;
      for (int m = 0; m < 2; ++m) score[m] += pr.post[i + 5 * k] * (t - p) * pr.x[i + 5 * m];
    }
    // The tolerance is wider than for the moments because the gate comes from a numerical root
    // search, not from a closed formula.
    EXPECT_NEAR(score[0], 0.0, 1e-8) << k;
    EXPECT_NEAR(score[1], 0.0, 1e-8) << k;
  }
}

TEST(Mcont, NoExpertsWritesNothing) {
  for (std::int32_t nexp : {0, -1}) {
    Problem pr;
    pr.nexp = nexp;
    // The gate holds starting values rather than sentinels, so a copy is needed to show that it
    // was not touched.
    const std::vector<double> gate0 = pr.gate;
    const auto lines = korvex::testing::stdout_lines_of([&] { pr.run(); });
    EXPECT_TRUE(lines.empty());
    for (double v : pr.cov) EXPECT_EQ(v, kSentinel);
    for (double v : pr.mean) EXPECT_EQ(v, kSentinel);
    for (double v : pr.prop) EXPECT_EQ(v, kSentinel);
    EXPECT_EQ(pr.gate, gate0);
  }
}

TEST(Mcont, NoCovariatesUpdatesWeightsOnlyAndTheSolverRejectsEachGate) {
  Problem pr;
  // The expert count stays at 2, so the proportions are still computed and the solver is still
  // entered once per expert, each time with zero equations.
  pr.ncont = 0;
  const std::vector<double> gate0 = pr.gate;
  const auto lines = korvex::testing::stdout_lines_of([&] { pr.run(); });
  EXPECT_NEAR(pr.prop[0] + pr.prop[1], 1.0, 1e-15);
  for (double v : pr.cov) EXPECT_EQ(v, kSentinel);
  for (double v : pr.mean) EXPECT_EQ(v, kSentinel);
  EXPECT_EQ(pr.gate, gate0);
  // Five lines of the simple driver per expert.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], " N           0");
  EXPECT_EQ(lines[4], " info = 0 in HBRYD1");
  EXPECT_EQ(lines[9], " info = 0 in HBRYD1");
}

TEST(Mcont, EmptyExpertGivesNotANumberNotAFloor) {
  Problem pr;
  // Expert 1 gets no posterior mass and expert 2 all of it, giving weight sums 0 and 5. The
  // proportions are then exactly 0 and 1, while the first mean is 0 / 0, a NaN that carries into
  // the covariance.
  for (int i = 0; i < 5; ++i) {
    pr.post[i] = 0.0;
    pr.post[i + 5] = 1.0;
  }
  pr.sums();
  pr.run();
  EXPECT_EQ(pr.prop[0], 0.0);
  EXPECT_EQ(pr.prop[1], 1.0);
  EXPECT_TRUE(std::isnan(pr.mean[0]));
  EXPECT_TRUE(std::isnan(pr.cov[0]));
}

TEST(Mcont, NoIndividualsDividesTheGivenSums) {
  Problem pr;
  // The constructor has already formed sums from five individuals, so they are replaced by hand
  // below.
  pr.nind = 0;
  pr.wsum = {2.0, 4.0};
  pr.xsum = {1.0, 2.0, 3.0, 8.0};
  pr.run();
  // xsum is stored by covariate and mean by expert, so the order changes: mean[1] is xsum[2] /
  // wsum[0] = 3 / 2, and mean[2] is xsum[1] / wsum[1] = 2 / 4. Without individuals the covariance
  // sums stay 0 and divide to exactly 0.
  EXPECT_EQ(pr.mean[0], 0.5);
  EXPECT_EQ(pr.mean[1], 1.5);
  EXPECT_EQ(pr.mean[2], 0.5);
  EXPECT_EQ(pr.mean[3], 2.0);
  for (double v : pr.cov) EXPECT_EQ(v, 0.0);
}

}  // namespace

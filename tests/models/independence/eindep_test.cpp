// E-step of the independence mixture against closed-form densities, hand-made
// categorical products and an independently written gate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "models/independence/independence_fixture.hpp"
#include "support/child_process.hpp"
#include "support/estep_fixtures.hpp"

namespace korvex::testing {
namespace {

TEST(Eindep, PosteriorsAndObjectiveMatchIndependentMathsOnEitherSideOfTheSplit) {
  // Rows: split inside the data, at its ends, beyond them and negative.
  for (int32_t split : {2, 3, 0, -3, 5, 9}) {
    IndepFixture fx;
    fx.nsplit = split;
    const IndepFixture::Result r = fx.run();
    double obj = 0.0;
    for (int i = 0; i < fx.nind; ++i) {
      double s = 0.0;
      for (int k = 0; k < 2; ++k) s += fx.prop[k] * fx.c(i, k) * fx.f(i, k) * fx.g(i, k, split);
      double row = 0.0;
      for (int k = 0; k < 2; ++k) {
        const double expected = fx.prop[k] * fx.c(i, k) * fx.f(i, k) * fx.g(i, k, split) / s;
        const double got = r.post[i + fx.nind * k];
        EXPECT_TRUE(close(got, expected))
            << "split " << split << " i " << i << " k " << k << ": " << got << " vs " << expected;
        row += got;
        // The categorical product stays out of the logarithm.
        obj += expected * std::log(fx.g(i, k, split) * fx.prop[k] * fx.f(i, k));
      }
      EXPECT_NEAR(row, 1.0, 1e-14) << "split " << split << " i " << i;
    }
    EXPECT_TRUE(close(r.obj, obj)) << "split " << split << ": " << r.obj << " vs " << obj;
  }
}

TEST(Eindep, ZeroCategoryProbabilityGivesPosteriorZeroWithoutHarmingTheObjective) {
  IndepFixture fx;
  // Individual 1 has code 3 on variable 2, impossible under expert 1.
  fx.cat[0][1][2] = 0.0;
  fx.xcat[fx.nind + 0] = 3;
  const IndepFixture::Result r = fx.run();
  EXPECT_EQ(r.post[0], 0.0);
  EXPECT_DOUBLE_EQ(r.post[fx.nind], 1.0);
  EXPECT_TRUE(std::isfinite(r.obj));
}

// One-covariate fixture for the exclusions: expert 1 is ordinary, expert 2 is
// the one under test.  Its weight, determinant and distance vary per row.
struct ExclusionCase {
  const char *behaviour;
  double prop2;
  double det2;
  double covinv2;
  double distance2;  // x - mean of expert 2
  bool kept;
};

const ExclusionCase kExclusionCases[] = {
    {"weight equal to the threshold is kept", kT40, 1.0, 1.0, 0.0, true},
    {"weight just below the threshold is excluded", std::nextafter(kT40, 0.0), 1.0, 1.0, 0.0,
     false},
    {"1e-40 lies above the threshold and is kept", 1e-40, 1.0, 1.0, 0.0, true},
    {"1e-30 is kept (only the checks exclude it)", 1e-30, 1.0, 1.0, 0.0, true},
    {"weight zero is excluded", 0.0, 1.0, 1.0, 0.0, false},
    {"density 1e-35 is kept (above this step's threshold)", 0.5, 1e70, 1.0, 0.0, true},
    {"density 1e-45 is excluded", 0.5, 1e90, 1.0, 0.0, false},
    {"quadratic form exactly 200 is kept", 0.5, 1e-30, 2.0, 10.0, true},
    {"quadratic form just above 200 is cut", 0.5, 1e-30, std::nextafter(2.0, 3.0), 10.0, false},
};

TEST(Eindep, ExclusionByWeightDensityAndQuadraticForm) {
  for (const ExclusionCase &c : kExclusionCases) {
    int32_t nind = 1, ncont = 1, nexp = 2, maxcat = 1, ncat = 0, nsplit = 1;
    const double x[1] = {0.5};
    const double mean[2] = {0.5, 0.5 - c.distance2};
    const double covinv[2] = {1.0, c.covinv2};
    const double detcov[2] = {1.0, c.det2};
    const double gate[2] = {0.0, 0.0};
    const double prop[2] = {0.5, c.prop2};
    double post[2] = {kSentinel, kSentinel}, obj = kSentinel;
    eindep_(&nind, &ncont, &nexp, &maxcat, &ncat, x, nullptr, post, gate, detcov, covinv, &nsplit,
            mean, nullptr, prop, &obj);
    const double f1 = 1.0 / std::sqrt(kTwoPiSingle);
    if (c.kept) {
      const double q = c.distance2 * c.covinv2 * c.distance2;
      const double f2 = std::exp(-q / 2.0) / std::sqrt(kTwoPiSingle * c.det2);
      const double u1 = 0.5 * 0.5 * f1, u2 = c.prop2 * 0.5 * f2;
      EXPECT_GT(post[1], 0.0) << c.behaviour;
      EXPECT_TRUE(close(post[1], u2 / (u1 + u2), 1e-10)) << c.behaviour;
      EXPECT_TRUE(close(obj, post[0] * std::log(u1) + post[1] * std::log(u2), 1e-12))
          << c.behaviour;
    } else {
      EXPECT_EQ(post[1], 0.0) << c.behaviour;
      EXPECT_EQ(post[0], 1.0) << c.behaviour;
      EXPECT_TRUE(close(obj, std::log(0.5 * 0.5 * f1))) << c.behaviour;
    }
  }
}

TEST(Eindep, IndividualExcludedByEveryExpertGetsZerosAndLeavesTheObjective) {
  IndepFixture fx;
  // Individual 3 lies far from both experts' means.
  fx.xcont[2] = 40.0;
  const IndepFixture::Result far = fx.run();
  for (int k = 0; k < 2; ++k) EXPECT_EQ(far.post[2 + fx.nind * k], 0.0);
  // The objective equals that of the other four individuals alone.
  IndepFixture rest;
  rest.xcont = {0.1, -0.8, 2.0, 0.4, 1.5, 0.3, 0.9, -0.2};
  rest.xcat = {1, 2, 1, 2, 2, 1, 3, 1};
  rest.nind = 4;
  EXPECT_TRUE(close(far.obj, rest.run().obj));
}

TEST(Eindep, OverflowingGateMakesTheSecondSourceCertainAndKeepsTheObjectiveFinite) {
  // One code, no covariates: expert 1's predictor 2*800 overflows exp.
  int32_t nind = 2, ncont = 0, nexp = 2, maxcat = 2, ncat = 1, nsplit = 1;
  const int32_t xcat[2] = {2, 2};
  const double gate[2] = {800.0, 0.0};
  const double detcov[2] = {1.0, 4.0};
  const double catpr[4] = {0.5, 0.5, 0.5, 0.5};
  const double prop[2] = {0.5, 0.5};
  double post[4] = {kSentinel, kSentinel, kSentinel, kSentinel}, obj = kSentinel;
  eindep_(&nind, &ncont, &nexp, &maxcat, &ncat, nullptr, xcat, post, gate, detcov, nullptr, &nsplit,
          nullptr, catpr, prop, &obj);
  // First-source individual: expert 1's gate value is 0, so expert 2 takes it.
  EXPECT_EQ(post[0], 0.0);
  EXPECT_EQ(post[2], 1.0);
  // Second-source individual: expert 1's gate value is 1, expert 2's 1/2.
  const double u1 = 0.5 * 0.5 * 1.0, u2 = 0.5 * 0.5 * 0.5 * 0.5;
  EXPECT_DOUBLE_EQ(post[1], u1 / (u1 + u2));
  const double obj_expected = std::log(0.5 * 0.5 * 0.5) + (u1 / (u1 + u2)) * std::log(1.0 * 0.5) +
                              (u2 / (u1 + u2)) * std::log(0.5 * 0.5 * 0.5);
  EXPECT_TRUE(close(obj, obj_expected)) << obj << " vs " << obj_expected;
}

TEST(Eindep, CodeOutsideTheCategoriesGivesNaNForThatIndividualOnly) {
  IndepFixture fx;
  fx.xcat[1] = 4;  // individual 2, variable 1; MAXCAT is 3
  const IndepFixture::Result r = fx.run();
  EXPECT_TRUE(std::isnan(r.post[1]));
  EXPECT_TRUE(std::isnan(r.post[1 + fx.nind]));
  EXPECT_TRUE(std::isnan(r.obj));
  for (int i : {0, 2, 3, 4}) EXPECT_NEAR(r.post[i] + r.post[i + fx.nind], 1.0, 1e-14);
}

TEST(Eindep, NegativeCountsBehaveAsZero) {
  // No experts: POST untouched, objective 0.
  IndepFixture none;
  none.nexp = -2;
  const IndepFixture::Result r = none.run();
  for (double p : r.post) EXPECT_EQ(p, kSentinel);
  EXPECT_EQ(r.obj, 0.0);
  // No individuals: objective 0.
  IndepFixture empty;
  empty.nind = -1;
  EXPECT_EQ(empty.run().obj, 0.0);

  // Negative NCONT and NCAT read neither covariates nor CATPR, and the density
  // normaliser is pow(2*pi, 0) = 1: the same as zero, bit for bit.
  auto run_counts = [](int32_t ncont, int32_t ncat) {
    int32_t nind = 2, nexp = 2, maxcat = 1, nsplit = 1;
    const double detcov[2] = {1.0, 9.0};
    const double prop[2] = {0.3, 0.7};
    std::vector<double> out(5, kSentinel);
    eindep_(&nind, &ncont, &nexp, &maxcat, &ncat, nullptr, nullptr, out.data(), nullptr, detcov,
            nullptr, &nsplit, nullptr, nullptr, prop, &out[4]);
    return out;
  };
  const std::vector<double> zero = run_counts(0, 0), negative = run_counts(-1, -4);
  EXPECT_EQ(zero, negative);
  // Without covariates and codes f = 1/sqrt(DETCOV) and g = 1/2.
  EXPECT_DOUBLE_EQ(zero[0], 0.3 / (0.3 + 0.7 / 3.0));
  EXPECT_DOUBLE_EQ(zero[1], zero[0]);
}

TEST(Eindep, FailedWorkArrayIsReportedAndLeavesPosteriorsUnwritten) {
  if (!kAllocationFailureObservable) GTEST_SKIP() << "allocation failures abort this build";
  const ChildResult r = run_capturing_child(
      [] {
        int32_t nind = 1, ncont = 0, nexp = 200'000'000, maxcat = 1, ncat = 0, nsplit = 1;
        double post = kSentinel, obj = kSentinel;
        eindep_(&nind, &ncont, &nexp, &maxcat, &ncat, nullptr, nullptr, &post, nullptr, nullptr,
                nullptr, &nsplit, nullptr, nullptr, nullptr, &obj);
        return std::vector<double>{post, obj};
      },
      {.address_headroom = 256ll << 20});
  ASSERT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_EQ(r.values[0], kSentinel);
  EXPECT_TRUE(std::isnan(r.values[1]));
  EXPECT_EQ(r.out, work_array_failure_line("eindep_"));
}

}  // namespace
}  // namespace korvex::testing

// E-step of the location mixture against closed-form densities with cell
// means and an independently written gate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "models/location/location_fixture.hpp"
#include "support/child_process.hpp"
#include "support/estep_fixtures.hpp"

namespace korvex::testing {
namespace {

// Runs the E-step eloc_, mostly through LocFixture, and compares posteriors and objective with
// values worked out from closed forms. A test changes one aspect of the fixture, calls e_step and,
// where the closed form applies, passes the result and expected_e_step to this helper. Posteriors
// are stored expert by expert, so with six individuals entry i + 6 belongs to expert 2. The
// objective weights the log of prior, density and gate by the posterior and leaves the categorical
// factor out, which several cases rely on.
void expect_matches(const LocFixture::Result &got, const LocFixture::Result &want,
                    const char *what) {
  for (std::size_t j = 0; j < want.post.size(); ++j)
    EXPECT_TRUE(close(got.post[j], want.post[j]))
        << what << " entry " << j << ": " << got.post[j] << " vs " << want.post[j];
  EXPECT_TRUE(close(got.obj, want.obj)) << what << ": " << got.obj << " vs " << want.obj;
}

TEST(Eloc, PosteriorsAndObjectiveMatchIndependentMathsOnEitherSideOfTheSplit) {
  // Splits 0 and -2 put all six individuals in the second source, 6 and 100 put them all in the
  // first, and 3 and 4 divide them.
  for (int32_t split : {3, 4, 0, -2, 6, 100}) {
    LocFixture fx;
    fx.nsplit = split;
    const LocFixture::Result got = fx.e_step();
    expect_matches(got, fx.expected_e_step(), "split");
    for (int i = 0; i < fx.nind; ++i)
      EXPECT_NEAR(got.post[i] + got.post[i + 6], 1.0, 1e-14) << "split " << split << " i " << i;
  }
}

TEST(Eloc, NothingIsExcludedHoweverSmallTheWeightOrFarTheCellMean) {
  LocFixture fx;
  // Expert 2: a weight below every threshold of the other families, and
  // individual 1 at a quadratic form near 300 from its cell mean.
  fx.prop[1] = 1e-45;
  // Moves covariate 1 of individual 1 to -1.0 + 15.5 = 14.5.
  fx.xcont[0] = fx.cell_mean[1][0][0] + 15.5;
  const LocFixture::Result got = fx.e_step();
  // The posterior may be tiny but must not be 0, as it would be if the expert were dropped.
  EXPECT_GT(got.post[6], 0.0);
  for (int i = 1; i < fx.nind; ++i) EXPECT_GT(got.post[i + 6], 0.0) << "i " << i;
  expect_matches(got, fx.expected_e_step(), "tiny weight, far individual");
}

TEST(Eloc, OnlyTheRatiosOfTheCategoricalFactorsMatter) {
  LocFixture base, scaled;
  // A common factor cancels in the posterior: 7.5 u1 / (7.5 u1 + 7.5 u2) = u1 / (u1 + u2). The
  // objective has no categorical factor in its logarithm, so it stays the same too.
  for (int k = 0; k < 2; ++k) scaled.catfac[2 + 6 * k] *= 7.5;  // individual 3
  const LocFixture::Result a = base.e_step(), b = scaled.e_step();
  for (std::size_t j = 0; j < a.post.size(); ++j) EXPECT_TRUE(close(a.post[j], b.post[j]));
  EXPECT_TRUE(close(a.obj, b.obj));

  // All factors of individual 5 zero: a row of zeros, no share of the objective.
  LocFixture zero;
  // Entries 4 and 10 are individual 5 under experts 1 and 2, so the sum that would normalise the
  // row is 0.
  zero.catfac[4] = zero.catfac[10] = 0.0;
  const LocFixture::Result z = zero.e_step();
  EXPECT_EQ(z.post[4], 0.0);
  EXPECT_EQ(z.post[10], 0.0);
  expect_matches(z, zero.expected_e_step(), "zero factors");
}

TEST(Eloc, UnderflowingGateValueContributesNothingToTheObjective) {
  LocFixture fx;
  // Expert 1's gate on individual 1 (first source): exp(800) overflows and the
  // first-source probability is 0.
  fx.gate_rows[0][0] = 800.0;
  const LocFixture::Result got = fx.e_step();
  EXPECT_EQ(got.post[0], 0.0);
  EXPECT_EQ(got.post[6], 1.0);
  // Expert 1's term would be 0 * log(0), which is NaN, so it has to be left out of the sum.
  EXPECT_TRUE(std::isfinite(got.obj));
}

TEST(Eloc, CellOutsideTheCellsGivesNaNForThatIndividual) {
  LocFixture fx;
  fx.xcat[3] = 4;  // individual 4's cell; NCELL is 3
  const LocFixture::Result got = fx.e_step();
  // Entries 3 and 9 are individual 4 under the two experts. The NaN also reaches the objective,
  // which sums over individuals, but not the other rows.
  EXPECT_TRUE(std::isnan(got.post[3]) && std::isnan(got.post[9]));
  EXPECT_TRUE(std::isnan(got.obj));
  EXPECT_NEAR(got.post[0] + got.post[6], 1.0, 1e-14);
}

TEST(Eloc, WithoutCovariatesTheCellsAreNotRead) {
  // No covariates: CELL, CMEAN and XCONT are absent; f = 1/sqrt(DETCOV) and
  // the gate uses the codes alone.
  int32_t nind = 2, ncont = 0, nexp = 2, ncell = 0, ncat = 1, nsplit = 1;
  const double xcatr[2] = {2.0, 1.0};
  const double gate[2] = {0.5, -1.0};
  const double detcov[2] = {4.0, 0.25};
  const double prop[2] = {0.5, 0.5};
  const double catfac[4] = {1.0, 3.0, 2.0, 1.0};
  double post[4] = {kSentinel, kSentinel, kSentinel, kSentinel}, obj = kSentinel;
  eloc_(&nind, &ncont, &nexp, &ncell, &ncat, nullptr, nullptr, xcatr, post, gate, detcov, nullptr,
        &nsplit, nullptr, nullptr, nullptr, prop, &obj, catfac);
  // Individual 1 is first-source with code 2, so the etas are 0.5 * 2 = 1 and -1 * 2 = -2. The
  // factors are weight, categorical factor, 1/sqrt(DETCOV) (1/2 and 2) and gate.
  const double u1 = 0.5 * 1.0 * 0.5 * first_source(1.0), u2 = 0.5 * 2.0 * 2.0 * first_source(-2.0);
  EXPECT_TRUE(close(post[0], u1 / (u1 + u2)));
  // Individual 2 lies beyond the split and has code 1, so the etas are the gate coefficients
  // themselves and the second source applies.
  const double v1 = 0.5 * 3.0 * 0.5 * second_source(0.5),
               v2 = 0.5 * 1.0 * 2.0 * second_source(-1.0);
  EXPECT_TRUE(close(post[3], v2 / (v1 + v2)));
}

TEST(Eloc, NoExpertsLeavesPosteriorsUnwrittenAndNoIndividualsGiveZero) {
  LocFixture none;
  none.nexp = -1;
  const LocFixture::Result r = none.e_step();
  // With no experts there is nothing to normalise, so no posterior is written, yet the objective
  // is set to 0.
  for (double p : r.post) EXPECT_EQ(p, kSentinel);
  EXPECT_EQ(r.obj, 0.0);
  LocFixture empty;
  empty.nind = 0;
  EXPECT_EQ(empty.e_step().obj, 0.0);
}

TEST(Eloc, FailedWorkArrayIsReportedAndLeavesPosteriorsUnwritten) {
  if (!kAllocationFailureObservable) GTEST_SKIP() << "allocation failures abort this build";
  const ChildResult r = run_capturing_child(
      [] {
        // Scratch that grows with 200,000,000 experts cannot fit in 256 MiB; the other counts stay
        // small so that the expert count alone causes the failure.
        int32_t nind = 1, ncont = 0, nexp = 200'000'000, ncell = 1, ncat = 0, nsplit = 1;
        double post = kSentinel, obj = kSentinel;
        eloc_(&nind, &ncont, &nexp, &ncell, &ncat, nullptr, nullptr, nullptr, &post, nullptr,
              nullptr, nullptr, &nsplit, nullptr, nullptr, nullptr, nullptr, &obj, nullptr);
        return std::vector<double>{post, obj};
      },
      {.address_headroom = 256ll << 20});
  ASSERT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_EQ(r.values[0], kSentinel);
  // The objective is set to NaN on failure, whereas the posterior keeps its sentinel.
  EXPECT_TRUE(std::isnan(r.values[1]));
  EXPECT_EQ(r.out, work_array_failure_line("eloc_"));
}

}  // namespace
}  // namespace korvex::testing

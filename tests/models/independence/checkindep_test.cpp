// Check routine of the independence mixture: its two densities against the
// closed-form mixture density split by an independently written gate.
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

// The product of proportion, categorical probability and normal density carries no gate; the gate
// only divides it between the two sources. The two gate values add up to one, so the densities
// must add up to the mixture at any scale.
TEST(Checkindep, DensitiesSplitTheMixtureDensityByTheGateWhateverTheGate) {
  // Rows: the fixture's gate, a zero gate, a steep gate and its mirror.
  for (double scale : {1.0, 0.0, 6.0, -6.0}) {
    // The fixture is rebuilt for each scale because the gate is multiplied in place; with a shared
    // one the zero row would wipe out the gate for the steep rows after it.
    IndepFixture fx;
    for (auto &row : fx.gate_rows)
      for (double &v : row) v *= scale;
    for (int32_t indiv = 1; indiv <= fx.nind; ++indiv) {
      const int i = indiv - 1;
      double mixture = 0.0, first = 0.0, second = 0.0;
      for (int k = 0; k < 2; ++k) {
        const double w = fx.prop[k] * fx.c(i, k) * fx.f(i, k);
        mixture += w;
        first += w * first_source(fx.eta(i, k));
        second += w * second_source(fx.eta(i, k));
      }
      const std::vector<double> dens = fx.check(indiv);
      EXPECT_TRUE(close(dens[0], first)) << "scale " << scale << " indiv " << indiv;
      EXPECT_TRUE(close(dens[1], second)) << "scale " << scale << " indiv " << indiv;
      EXPECT_TRUE(close(dens[0] + dens[1], mixture, 1e-14)) << "scale " << scale;
      // A zero gate makes the predictors 0 and both gate values one half, so the two sums must
      // agree exactly, not just closely.
      if (scale == 0.0) EXPECT_EQ(dens[0], dens[1]) << "indiv " << indiv;
    }
  }
}

// One covariate; expert 1 is ordinary, expert 2 is the one under test.
struct ExclusionCase {
  const char *behaviour;
  // det2 and covinv2 are set independently, not as inverses of each other, so a row can move the
  // density without touching the quadratic form. distance2 is x minus the mean of expert 2.
  double prop2, det2, covinv2, distance2;
  bool kept_by_check;
  bool kept_by_e_step;
};

// In the row at the limit the form is 10 * 2 * 10 = 200. Its determinant of 1e-30 lifts the
// density to about 1.5e-29, above both density thresholds; with determinant 1 it would be about
// 1.5e-44 and the row would no longer isolate the cut at 200.
const ExclusionCase kExclusionCases[] = {
    {"weight equal to the threshold is kept", kT30, 1.0, 1.0, 0.0, true, true},
    {"1e-30 lies below the threshold", 1e-30, 1.0, 1.0, 0.0, false, true},
    {"weight 1e-35 is excluded here but kept by the E-step", 1e-35, 1.0, 1.0, 0.0, false, true},
    {"density 1e-35 is excluded here but kept by the E-step", 0.5, 1e70, 1.0, 0.0, false, true},
    {"quadratic form exactly 200 is kept", 0.5, 1e-30, 2.0, 10.0, true, true},
    {"quadratic form just above 200 is cut", 0.5, 1e-30, std::nextafter(2.0, 3.0), 10.0, false,
     false},
};

TEST(Checkindep, ExclusionUsesTheLargerThresholdOfTheChecks) {
  for (const ExclusionCase &c : kExclusionCases) {
    int32_t nind = 1, ncont = 1, nexp = 2, maxcat = 1, ncat = 0, indiv = 1, nsplit = 1;
    const double x[1] = {0.5};
    const double mean[2] = {0.5, 0.5 - c.distance2};
    const double covinv[2] = {1.0, c.covinv2};
    const double detcov[2] = {1.0, c.det2};
    const double gate[2] = {0.0, 0.0};
    const double prop[2] = {0.5, c.prop2};
    double dens[2] = {kSentinel, kSentinel};
    // The codes come before the covariates here and COVINV before DETCOV, while eindep_ below
    // takes both pairs the other way round. COVINV and DETCOV are both double arrays, so the
    // compiler does not notice a swap.
    checkindep_(&nind, &ncont, &nexp, &maxcat, &ncat, &indiv, nullptr, x, gate, mean, nullptr,
                covinv, detcov, prop, dens);
    const double w1 = 0.5 / std::sqrt(kTwoPiSingle);
    const double q = c.distance2 * c.covinv2 * c.distance2;
    const double w2 = c.prop2 * std::exp(-q / 2.0) / std::sqrt(kTwoPiSingle * c.det2);
    const double expected = 0.5 * (c.kept_by_check ? w1 + w2 : w1);
    EXPECT_TRUE(close(dens[0], expected)) << c.behaviour << ": " << dens[0] << " vs " << expected;
    EXPECT_EQ(dens[0], dens[1]) << c.behaviour;

    double post[2] = {kSentinel, kSentinel}, obj = kSentinel;
    eindep_(&nind, &ncont, &nexp, &maxcat, &ncat, x, nullptr, post, gate, detcov, covinv, &nsplit,
            mean, nullptr, prop, &obj);
    // With one individual, post[1] belongs to expert 2. A posterior shows even a share near 1e-35
    // as a positive number.
    EXPECT_EQ(post[1] > 0.0, c.kept_by_e_step) << c.behaviour;
  }
}

TEST(Checkindep, NoExpertsOrEveryExpertExcludedGivesZeroDensities) {
  IndepFixture none;
  none.nexp = -1;
  EXPECT_EQ(none.check(2), (std::vector<double>{0.0, 0.0}));
  IndepFixture far;
  far.xcont[3] = 50.0;  // individual 4 is cut by both experts
  EXPECT_EQ(far.check(4), (std::vector<double>{0.0, 0.0}));
}

TEST(Checkindep, IndividualOutsideTheDataGivesNaNAndReadsNothing) {
  // With NIND = 3 the valid range is 1 to 3, so 0 and 4 are the nearest values outside it.
  for (int32_t indiv : {0, -1, 4}) {
    int32_t nind = 3, ncont = 2, nexp = 2, maxcat = 2, ncat = 2;
    double dens[2] = {kSentinel, kSentinel};
    // Every array is absent: reading any of them would crash.
    checkindep_(&nind, &ncont, &nexp, &maxcat, &ncat, &indiv, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, dens);
    EXPECT_TRUE(std::isnan(dens[0]) && std::isnan(dens[1])) << "indiv " << indiv;
  }
}

TEST(Checkindep, CodeOutsideTheCategoriesGivesNaN) {
  IndepFixture fx;
  fx.xcat[fx.nind + 2] = 0;  // individual 3, variable 2
  const std::vector<double> dens = fx.check(3);
  EXPECT_TRUE(std::isnan(dens[0]) && std::isnan(dens[1]));
  // The bad code belongs to individual 3, so a call for individual 2 must be unaffected.
  EXPECT_FALSE(std::isnan(fx.check(2)[0]));
}

TEST(Checkindep, FailedWorkArrayIsReportedAndLeavesTheDensitiesUnwritten) {
  if (!kAllocationFailureObservable) GTEST_SKIP() << "allocation failures abort this build";
  const ChildResult r = run_capturing_child(
      [] {
        // 200 million doubles need 1.6 GB, far beyond the 256 MiB of headroom given to the child.
        // NEXP = 0 leaves no expert whose absent arrays would be needed.
        int32_t nind = 1, ncont = 200'000'000, nexp = 0, maxcat = 1, ncat = 0, indiv = 1;
        double dens[2] = {kSentinel, kSentinel};
        checkindep_(&nind, &ncont, &nexp, &maxcat, &ncat, &indiv, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, dens);
        return std::vector<double>{dens[0], dens[1]};
      },
      {.address_headroom = 256ll << 20});
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.values, (std::vector<double>{kSentinel, kSentinel}));
  EXPECT_EQ(r.out, work_array_failure_line("checkindep_"));
}

}  // namespace
}  // namespace korvex::testing

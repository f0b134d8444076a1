// Check routine of the location mixture: its two densities against the
// closed-form mixture density (cell means, categorical products by hand) split
// by an independently written gate.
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

// Calls checkloc_ for one individual at a time and compares the two source densities it writes
// with sums formed term by term in the test. An expert contributes weight times categorical
// product times normal density, and its gate splits that contribution between the two outputs, so
// their sum must not depend on the gate. LocFixture supplies the data for the ordinary cases,
// while the threshold, misuse and allocation cases build their own small argument lists. Outputs
// start at a sentinel, which tells an unwritten density from a written zero or NaN.
TEST(Checkloc, DensitiesSplitTheMixtureDensityByTheGateWhateverTheGate) {
  for (double scale : {1.0, 0.0, 5.0, -5.0}) {
    LocFixture fx;
    // Scale 0 makes each eta 0 and so both source probabilities 1/2; 5 and -5 push the gates hard
    // in opposite directions.
    for (auto &row : fx.gate_rows)
      for (double &v : row) v *= scale;
    for (int32_t indiv = 1; indiv <= fx.nind; ++indiv) {
      const int i = indiv - 1;
      double mixture = 0.0, first = 0.0, second = 0.0;
      for (int k = 0; k < 2; ++k) {
        const double w = fx.prop[k] * fx.pc(i, k) * fx.f(i, k);
        mixture += w;
        first += w * first_source(fx.eta(i, k));
        second += w * second_source(fx.eta(i, k));
      }
      const std::vector<double> dens = fx.check(indiv);
      EXPECT_TRUE(close(dens[0], first)) << "scale " << scale << " indiv " << indiv;
      EXPECT_TRUE(close(dens[1], second)) << "scale " << scale << " indiv " << indiv;
      // An expert's two source probabilities add up to 1, so the gate drops out of this sum.
      EXPECT_TRUE(close(dens[0] + dens[1], mixture, 1e-14)) << "scale " << scale;
      if (scale == 0.0) EXPECT_EQ(dens[0], dens[1]);
    }
  }
}

TEST(Checkloc, TheLocationVariableChoosesTheCell) {
  // With variable 2 as the location variable, individual 1 (codes 1, 3) is
  // evaluated at the means of cell 3.
  LocFixture fx;
  // The categorical product still covers both variables, whichever of them picks the cell. The
  // density is written out below because fx.f takes its cell from variable 1.
  fx.locvar = 2;
  double mixture = 0.0;
  for (int k = 0; k < 2; ++k) {
    const double *mu = fx.cell_mean[k][2];
    mixture += fx.prop[k] * fx.pc(0, k) * fx.shape[k].density(fx.x(0, 0), fx.x(0, 1), mu[0], mu[1]);
  }
  const std::vector<double> dens = fx.check(1);
  EXPECT_TRUE(close(dens[0] + dens[1], mixture, 1e-14));
}

// One covariate and one categorical variable (the location variable, two
// cells); expert 1 is ordinary, expert 2 the one under test.
struct ExclusionCase {
  const char *behaviour;
  // Expert 2's weight, determinant, inverse variance, distance of the covariate from its cell
  // mean, and probability of the observed category.
  double prop2, det2, covinv2, distance2, pc2;
  // Whether expert 2's term enters the expected sum; a kept term can still be 0, as with pc2 = 0.
  bool kept;
};

// The quadratic-form rows use 10 * 2 * 10 = 200 and the next double above 2, which lands one
// rounding step above 200.
const ExclusionCase kExclusionCases[] = {
    {"weight equal to the threshold is kept", kT30, 1.0, 1.0, 0.0, 1.0, true},
    {"weight 1e-30 lies below the threshold", 1e-30, 1.0, 1.0, 0.0, 1.0, false},
    {"quadratic form exactly 200 is kept", 0.5, 1e-30, 2.0, 10.0, 1.0, true},
    {"quadratic form just above 200 is cut", 0.5, 1e-30, std::nextafter(2.0, 3.0), 10.0, 1.0,
     false},
    {"categorical product 0 does not exclude but adds 0", 0.5, 1.0, 1.0, 0.0, 0.0, true},
};

TEST(Checkloc, ExclusionByWeightAndQuadraticFormButNotByTheCategoricalProduct) {
  for (const ExclusionCase &c : kExclusionCases) {
    int32_t nind = 1, ncont = 1, nexp = 2, ncell = 2, ncat = 1, indiv = 1, locvar = 1, maxcat = 2;
    const int32_t xcat[1] = {2};
    // Expert 1's cell-2 mean is also 0.5, so its exponential is 1. Expert 2's mean is 0.5 -
    // distance2, for example -9.5 for distance 10.
    const double x[1] = {0.5};
    // CMEAN (NCELL x NCONT x NEXP): only cell 2 matters.
    const double cmean[4] = {99.0, 0.5, 99.0, 0.5 - c.distance2};
    const double catpr[4] = {0.5, 0.5, 0.5, c.pc2};  // (NCAT x MAXCAT x NEXP)
    const double covinv[2] = {1.0, c.covinv2};
    const double detcov[2] = {1.0, c.det2};
    const double gate[4] = {0.0, 0.0, 0.0, 0.0};  // (NEXP x NCAT+NCONT)
    const double prop[2] = {0.5, c.prop2};
    double dens[2] = {kSentinel, kSentinel};
    checkloc_(&nind, &ncont, &nexp, &ncell, &ncat, &indiv, xcat, x, gate, cmean, catpr, covinv,
              detcov, &locvar, prop, dens, &maxcat);
    const double w1 = 0.5 * 0.5 / std::sqrt(kTwoPiSingle);
    const double q = c.distance2 * c.covinv2 * c.distance2;
    const double w2 = c.prop2 * c.pc2 * std::exp(-q / 2.0) / std::sqrt(kTwoPiSingle * c.det2);
    // All gate coefficients are 0, so each source takes half of the sum.
    const double expected = 0.5 * (c.kept ? w1 + w2 : w1);
    EXPECT_TRUE(close(dens[0], expected)) << c.behaviour << ": " << dens[0] << " vs " << expected;
    EXPECT_EQ(dens[0], dens[1]) << c.behaviour;
  }
}

TEST(Checkloc, DegenerateCounts) {
  LocFixture none;
  // A negative expert count acts as no experts: the densities are written as 0, not left at the
  // sentinel.
  none.nexp = -3;
  EXPECT_EQ(none.check(2), (std::vector<double>{0.0, 0.0}));

  // Neither covariates nor codes: f = 1/sqrt(DETCOV), product 1, gate 1/2.
  int32_t nind = 1, ncont = 0, nexp = 2, ncell = 0, ncat = -1, indiv = 1, locvar = 0, maxcat = 0;
  const double detcov[2] = {4.0, 16.0};
  const double prop[2] = {0.25, 0.75};
  double dens[2] = {kSentinel, kSentinel};
  // Location variable 0 is accepted here because without covariates no cell mean is looked up;
  // with covariates the same index gives NaN.
  checkloc_(&nind, &ncont, &nexp, &ncell, &ncat, &indiv, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, detcov, &locvar, prop, dens, &maxcat);
  // (0.125 + 0.1875) / 2 = 0.15625.
  EXPECT_DOUBLE_EQ(dens[0], 0.5 * (0.25 / 2.0 + 0.75 / 4.0));
  EXPECT_EQ(dens[0], dens[1]);
}

struct MisuseCase {
  const char *behaviour;
  int32_t indiv, locvar, cell;
};

// The test below allows individuals 1 to 2, location variable 1 and cells 1 to 2; each row breaks
// one of these ranges.
const MisuseCase kMisuseCases[] = {
    {"individual 0", 0, 1, 1},        {"individual beyond NIND", 3, 1, 1},
    {"location variable 0", 1, 0, 1}, {"location variable beyond NCAT", 1, 2, 1},
    {"cell beyond NCELL", 1, 1, 3},   {"cell 0", 1, 1, 0},
};

TEST(Checkloc, IndicesOutsideTheirRangesGiveNaNAndReadNoMeans) {
  for (const MisuseCase &c : kMisuseCases) {
    int32_t nind = 2, ncont = 1, nexp = 1, ncell = 2, ncat = 1, maxcat = 3;
    // Both individuals get the code under test. Code 3 is still within MAXCAT = 3, so what it
    // exceeds is the cell count.
    const int32_t xcat[2] = {c.cell, c.cell};
    const double x[2] = {0.0, 0.0};
    double dens[2] = {kSentinel, kSentinel};
    // CMEAN, CATPR and the other parameters are absent: reading them would crash.
    checkloc_(&nind, &ncont, &nexp, &ncell, &ncat, &c.indiv, xcat, x, nullptr, nullptr, nullptr,
              nullptr, nullptr, &c.locvar, nullptr, dens, &maxcat);
    EXPECT_TRUE(std::isnan(dens[0]) && std::isnan(dens[1])) << c.behaviour;
  }
}

TEST(Checkloc, FailedWorkArrayIsReportedAndLeavesTheDensitiesUnwritten) {
  if (!kAllocationFailureObservable) GTEST_SKIP() << "allocation failures abort this build";
  const ChildResult r = run_capturing_child(
      [] {
        // At eight bytes a value, 200,000,000 entries need 1.6 GB, far more than the 256 MiB of
        // headroom. The indices are all valid, so the NaN result for misuse does not come into
        // play.
        int32_t nind = 1, ncont = 200'000'000, nexp = 0, ncell = 1, ncat = 1, indiv = 1, locvar = 1,
                maxcat = 1;
        const int32_t xcat[1] = {1};
        double dens[2] = {kSentinel, kSentinel};
        checkloc_(&nind, &ncont, &nexp, &ncell, &ncat, &indiv, xcat, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, &locvar, nullptr, dens, &maxcat);
        return std::vector<double>{dens[0], dens[1]};
      },
      {.address_headroom = 256ll << 20});
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.values, (std::vector<double>{kSentinel, kSentinel}));
  EXPECT_EQ(r.out, work_array_failure_line("checkloc_"));
}

}  // namespace
}  // namespace korvex::testing

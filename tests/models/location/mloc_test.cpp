// The location M-step: cell means, the common covariance, and what it leaves alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/capture.hpp"

namespace {

// Runs the M-step mloc_ on a data set small enough to check by hand. The fixture's constructor
// derives the category counts and covariate sums from the codes, tests then alter fields, and run
// makes the call and returns the lines printed meanwhile. Outputs begin at this sentinel, so a
// slot the routine must leave alone can be recognised afterwards.
constexpr double kSentinel = 1234.5;

// Six individuals, one covariate, one expert; variable 1 is the location
// variable with two cells, variable 2 has three categories.
struct OneExpert {
  std::int32_t nind = 6, ncont = 1, nexp = 1, ncell = 2, ncat = 2, maxcat = 3, locvar = 1,
               nsplit = 3;
  std::vector<double> x = {1.0, 3.0, 2.0, 10.0, 12.0, 14.0};
  // The first six codes are variable 1, the cell, and the last six are variable 2.
  std::vector<std::int32_t> xcat = {1, 1, 1, 2, 2, 2, 1, 2, 3, 3, 2, 1};
  std::vector<std::int32_t> ncats = {2, 3};
  std::vector<double> post = std::vector<double>(6, 1.0);
  std::vector<double> wsum = {6.0};
  std::vector<double> catsum = std::vector<double>(2 * 3, 0.0), cxsum = std::vector<double>(2, 0.0);
  std::vector<double> gate = {0.1, -0.1, 0.01};
  std::vector<double> cov = {kSentinel}, cmean = {kSentinel, kSentinel}, prop = {kSentinel};
  std::vector<double> catpr = std::vector<double>(2 * 3, kSentinel);
  OneExpert() {
    // Each posterior is 1, so the weighted sums are plain ones: three individuals per cell,
    // covariate sums 6 and 36, and two individuals in each category of variable 2.
    for (int i = 0; i < 6; ++i) {
      for (int l = 0; l < 2; ++l) catsum[l + (xcat[i + 6 * l] - 1) * 2] += 1.0;
      cxsum[xcat[i] - 1] += x[i];
    }
  }
  std::vector<std::string> run() {
    return korvex::testing::stdout_lines_of([&] {
      mloc_(&nind, &ncont, &nexp, &ncell, &ncat, &maxcat, x.data(), xcat.data(), wsum.data(),
            catsum.data(), cxsum.data(), post.data(), gate.data(), cov.data(), cmean.data(),
            catpr.data(), &locvar, ncats.data(), &nsplit, prop.data());
    });
  }
};

TEST(Mloc, CellMeansAndPooledCovarianceWithDivisorNind) {
  OneExpert e;
  EXPECT_TRUE(e.run().empty());
  EXPECT_EQ(e.prop[0], 1.0);
  // 6 / 3 = 2 for cell 1 and 36 / 3 = 12 for cell 2.
  EXPECT_EQ(e.cmean[0], 2.0);
  EXPECT_EQ(e.cmean[1], 12.0);
  // Deviations from the cell means: -1, 1, 0, -2, 0, 2.
  EXPECT_NEAR(e.cov[0], 10.0 / 6.0, 1e-15);
  EXPECT_EQ(e.catpr[0], 0.5);                // variable 1, category 1
  EXPECT_EQ(e.catpr[0 + 2 * 2], kSentinel);  // variable 1 has two categories only
  // Entry 5 is variable 2, category 3, which two of the six individuals have.
  EXPECT_NEAR(e.catpr[1 + 2 * 2], 2.0 / 6.0, 1e-15);
}

TEST(Mloc, WeightsAreTheNormalisedTotals) {
  OneExpert e;
  e.nexp = 2;
  // The total is 4, giving weights 1/4 and 3/4.
  e.wsum = {1.0, 3.0};
  e.post.resize(12, 0.5);
  e.ncont = 0;
  e.catsum.assign(2 * 2 * 3, 1.0);
  e.catpr.assign(2 * 3 * 2, kSentinel);
  e.gate.assign(2 * 2, 0.0);
  e.prop.assign(2, kSentinel);
  e.run();
  EXPECT_EQ(e.prop[0], 0.25);
  EXPECT_EQ(e.prop[1], 0.75);
  EXPECT_EQ(e.cmean[0], kSentinel) << "no covariates: no cell means";
  EXPECT_EQ(e.cov[0], kSentinel);
}

TEST(Mloc, NoExpertsAndNoCoefficients) {
  {
    OneExpert e;
    e.nexp = -1;
    EXPECT_TRUE(e.run().empty());
    EXPECT_EQ(e.prop[0], kSentinel);
    EXPECT_EQ(e.cmean[0], kSentinel);
  }
  {
    OneExpert e;
    e.ncat = 0;
    e.ncont = 0;
    const std::vector<double> g0 = e.gate;
    // With neither codes nor covariates there is no gate coefficient to estimate; the call prints
    // five lines and leaves the gate as it was.
    EXPECT_EQ(e.run().size(), 5u);
    EXPECT_EQ(e.gate, g0);
  }
}

TEST(Mloc, CellCodesOutsideTheCellsGiveNaNInsteadOfStrayReads) {
  OneExpert e;
  e.locvar = 3;  // there are two categorical variables
  e.run();
  EXPECT_TRUE(std::isnan(e.cmean[0]));
  EXPECT_TRUE(std::isnan(e.cov[0]));
  OneExpert f;
  // The sums were formed in the constructor, so they still describe the old code. The cell means
  // therefore stay valid, and the covariance, which looks up each individual's own cell, becomes
  // NaN.
  f.xcat[5] = 9;  // individual 6 in a cell that does not exist
  f.run();
  EXPECT_EQ(f.cmean[0], 2.0);
  EXPECT_TRUE(std::isnan(f.cov[0]));
}

}  // namespace

// The continuous check: two source densities of one individual.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "korvex.h"
#include "support/bivariate.hpp"
#include "support/capture.hpp"

namespace {

using korvex::testing::Bivariate;
using korvex::testing::first_source;
using korvex::testing::stdout_lines_of;

// Checks the two source densities that checkcont_ writes for one individual, along with the lines
// it prints when a density is 0. Model keeps each expert as a bivariate normal and flattens it
// once, in its constructor, into the determinant, inverse and mean arrays of the call. Tests
// adjust the data, weights or gate afterwards, and run returns the captured output while the
// densities stay in the object.
constexpr double kSentinel = -777.0;

struct Model {
  std::int32_t nind = 3, ncont = 2, nexp = 2;
  std::vector<double> x = {0.3, 1.7, -0.9, -0.2, 0.8, 0.4};
  Bivariate e[2] = {{0.0, 0.0, 1.0, 1.5, 0.3}, {2.0, 1.0, 0.8, 0.6, -0.5}};
  // Expert runs fastest: entry k + 2 * m is expert k's coefficient of covariate m.
  std::vector<double> gate = {0.4, -0.7, -0.2, 0.9};
  std::vector<double> prop = {0.35, 0.65};
  std::vector<double> detcov, covinv, mean;
  double dens[2] = {kSentinel, kSentinel};

  Model() {
    // Later changes to e do not reach these arrays, since they are filled just once.
    for (const Bivariate &b : e) {
      detcov.push_back(b.det());
      for (double v : b.inverse()) covinv.push_back(v);
      mean.push_back(b.mu1);
      mean.push_back(b.mu2);
    }
  }
  std::vector<std::string> run(std::int32_t indiv) {
    return stdout_lines_of([&] {
      checkcont_(&nind, &ncont, &nexp, &indiv, x.data(), gate.data(), mean.data(), covinv.data(),
                 detcov.data(), prop.data(), dens);
    });
  }
};

TEST(Checkcont, DensitiesSplitTheMixtureDensityByEachExpertsGate) {
  for (std::int32_t indiv = 1; indiv <= 3; ++indiv) {
    Model m;
    EXPECT_TRUE(m.run(indiv).empty());
    // The second covariate's column starts three entries on, one per individual.
    const double x1 = m.x[indiv - 1], x2 = m.x[indiv - 1 + 3];
    double d1 = 0.0, mixture = 0.0;
    for (int k = 0; k < 2; ++k) {
      const double w = m.prop[k] * m.e[k].library_density(x1, x2);
      d1 += w * first_source(m.gate[k] * x1 + m.gate[k + 2] * x2);
      mixture += w;
    }
    EXPECT_NEAR(m.dens[0], d1, 1e-15) << indiv;
    EXPECT_NEAR(m.dens[0] + m.dens[1], mixture, 1e-15) << indiv;
  }
}

TEST(Checkcont, SumOfDensitiesDoesNotDependOnTheGate) {
  Model a, b;
  b.gate = {3.0, -5.0, 0.01, 2.5};
  a.run(2);
  b.run(2);
  // The gate change must move the split between the sources, or the equal sums below would show
  // nothing.
  EXPECT_NE(a.dens[0], b.dens[0]);
  EXPECT_NEAR(a.dens[0] + a.dens[1], b.dens[0] + b.dens[1], 1e-16);
  Model zero;
  zero.gate.assign(4, 0.0);
  zero.run(2);
  EXPECT_EQ(zero.dens[0], zero.dens[1]);
}

TEST(Checkcont, ZeroDensityLinesNameTheIndividual) {
  struct Case {
    const char *behaviour;
    std::int32_t nexp;
    double gate1;  // coefficient of covariate 1 for both experts
    double x1;     // covariate 1 of individual 1
    std::vector<std::string> lines;
  };
  const std::string line = " zero mixture density for entity            1";
  // One line is printed for each density that is 0. With x1 = 0.3, a coefficient of -1e4 gives eta
  // = -3000, so the exponential underflows to 0 and the second source gets nothing; 1e4 overflows
  // and empties the first.
  const Case cases[] = {
      {"no experts: both densities zero, two lines", 0, 0.4, 0.3, {line, line}},
      {"every expert cut: two lines", 2, 0.4, 1e3, {line, line}},
      {"gate exponential 0: second source density zero, one line", 2, -1e4, 0.3, {line}},
      {"gate exponential overflows: first source density zero, one line", 2, 1e4, 0.3, {line}},
  };
  for (const Case &c : cases) {
    Model m;
    m.nexp = c.nexp;
    m.gate = {c.gate1, c.gate1, 0.0, 0.0};
    m.x[0] = c.x1;
    EXPECT_EQ(m.run(1), c.lines) << c.behaviour;
    EXPECT_FALSE(std::isnan(m.dens[0]) || std::isnan(m.dens[1])) << c.behaviour;
  }
}

TEST(Checkcont, IndividualSevenWithNoExpertsWritesTwoExactLines) {
  Model m;
  // Eight individuals with two covariates need 16 values.
  m.nind = 8;
  m.x.assign(16, 0.0);
  m.nexp = 0;
  const auto lines = m.run(7);
  ASSERT_EQ(lines.size(), 2u);
  // Twelve spaces separate the text from the one-digit number.
  EXPECT_EQ(lines[0],
            std::string(" zero mixture density for entity ") + " " + std::string(10, ' ') + "7");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(m.dens[0], 0.0);
  EXPECT_EQ(m.dens[1], 0.0);
}

TEST(Checkcont, WeightThresholdIsTheSingleRoundedOneE30) {
  // The double 1e-30 is slightly below its single-precision rounding, 1.0000000031710769e-30, so
  // the first value meets the threshold and the second misses it.
  for (auto [prop2, kept] : {std::pair{1.0000000031710769e-30, true}, std::pair{1e-30, false}}) {
    Model m;
    // Weight 0 removes expert 1, so the densities rest on expert 2 alone.
    m.prop = {0.0, prop2};
    const auto lines = m.run(1);
    EXPECT_EQ(m.dens[0] + m.dens[1] > 0.0, kept) << prop2;
    EXPECT_EQ(lines.size(), kept ? 0u : 2u) << prop2;
  }
}

TEST(Checkcont, IndividualOutsideTheDataReadsNothingAndGivesNaN) {
  // Valid individuals are 1 to 3; these values fall just outside at both ends and below zero.
  for (std::int32_t indiv : {0, 4, -1}) {
    Model m;
    // The NaN result is silent: the zero-density line is not printed for a bad index.
    EXPECT_TRUE(m.run(indiv).empty());
    EXPECT_TRUE(std::isnan(m.dens[0]) && std::isnan(m.dens[1])) << indiv;
  }
}

}  // namespace

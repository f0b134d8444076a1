// The independence M-step: degenerate sizes and the entries it must leave alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/capture.hpp"

namespace {

constexpr double kSentinel = -31.25;

// Four individuals, one covariate, two categorical variables (3 and 2
// categories, MAXCAT = 3), one expert holding every individual.
struct OneExpert {
  std::int32_t nind = 4, ncont = 1, nexp = 1, maxcat = 3, ncat = 2, nsplit = 2;
  std::vector<double> x = {1.0, 2.0, 4.0, 7.0};
  std::vector<std::int32_t> xcat = {1, 3, 3, 2, 2, 1, 2, 2};
  std::vector<std::int32_t> ncats = {3, 2};
  std::vector<double> post = std::vector<double>(4, 1.0);
  std::vector<double> wsum = {4.0}, xsum = {14.0};
  std::vector<double> catsum = std::vector<double>(2 * 3, 0.0);  // CATSUM(1, l, c)
  std::vector<double> gate = {0.1, -0.1, 0.05};
  std::vector<double> cov = {kSentinel}, mean = {kSentinel}, prop = {kSentinel};
  std::vector<double> catpr = std::vector<double>(2 * 3, kSentinel);
  OneExpert() {
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < 4; ++i) catsum[l + (xcat[i + 4 * l] - 1) * 2] += 1.0;
  }
  std::vector<std::string> run() {
    return korvex::testing::stdout_lines_of([&] {
      mindep_(&nind, &ncont, &nexp, &maxcat, &ncat, x.data(), xcat.data(), wsum.data(), xsum.data(),
              catsum.data(), post.data(), gate.data(), cov.data(), mean.data(), catpr.data(),
              ncats.data(), &nsplit, prop.data());
    });
  }
};

TEST(Mindep, OneExpertGivesSampleMomentsAndFrequencies) {
  OneExpert e;
  EXPECT_TRUE(e.run().empty());
  EXPECT_EQ(e.prop[0], 1.0);
  EXPECT_EQ(e.mean[0], 3.5);
  // Sample variance with divisor NIND: ((2.5^2 + 1.5^2 + 0.5^2 + 3.5^2) / 4.
  EXPECT_NEAR(e.cov[0], (6.25 + 2.25 + 0.25 + 12.25) / 4, 1e-15);
  const double freq[2][3] = {{0.25, 0.25, 0.5}, {0.25, 0.75, kSentinel}};
  for (int l = 0; l < 2; ++l)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(e.catpr[l + 2 * c], freq[l][c]) << l << c;
}

TEST(Mindep, DegenerateSizes) {
  {  // no covariates: MEAN and COV untouched, the gate uses the codes only
    OneExpert e;
    e.ncont = 0;
    const std::vector<double> g0 = e.gate;
    e.run();
    EXPECT_EQ(e.mean[0], kSentinel);
    EXPECT_EQ(e.cov[0], kSentinel);
    EXPECT_EQ(e.catpr[0], 0.25);
    EXPECT_NE(e.gate[0], g0[0]);
    EXPECT_EQ(e.gate[2], g0[2]) << "coefficient beyond NCAT + NCONT written";
  }
  {  // no categorical variables: CATPR untouched and NCATS never read
    OneExpert e;
    e.ncat = 0;
    e.ncats.clear();
    e.run();
    for (double v : e.catpr) EXPECT_EQ(v, kSentinel);
    EXPECT_EQ(e.mean[0], 3.5);
  }
  {  // neither: the driver rejects N = 0 with its five lines; GATE untouched
    OneExpert e;
    e.ncat = 0;
    e.ncont = 0;
    const std::vector<double> g0 = e.gate;
    const auto lines = e.run();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], " info = 0 in HBRYD1");
    EXPECT_EQ(e.gate, g0);
    EXPECT_EQ(e.prop[0], 1.0);
  }
  {  // no experts: nothing written at all
    OneExpert e;
    e.nexp = 0;
    const std::vector<double> g0 = e.gate;
    EXPECT_TRUE(e.run().empty());
    EXPECT_EQ(e.prop[0], kSentinel);
    EXPECT_EQ(e.gate, g0);
    for (double v : e.catpr) EXPECT_EQ(v, kSentinel);
  }
}

TEST(Mindep, CategoryCountBeyondMaxcatStaysWithinTheArrays) {
  OneExpert e;
  e.ncats = {5, 2};  // more categories than CATPR has room for
  e.run();
  EXPECT_EQ(e.catpr[0 + 2 * 2], 0.5);
  EXPECT_EQ(e.catpr[1 + 2 * 2], kSentinel);
}

TEST(Mindep, GateSolvesTheScoreEquationsOnCodesAndCovariates) {
  OneExpert e;
  e.run();
  double score[3] = {0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const double z[3] = {double(e.xcat[i]), double(e.xcat[i + 4]), e.x[i]};
    const double eta = z[0] * e.gate[0] + z[1] * e.gate[1] + z[2] * e.gate[2];
    const double r = (i >= e.nsplit ? 1.0 : 0.0) - 1.0 / (1.0 + std::exp(-eta));
    for (int j = 0; j < 3; ++j) score[j] += r * z[j];
  }
  for (double s : score) EXPECT_NEAR(s, 0.0, 1e-8);
}

}  // namespace

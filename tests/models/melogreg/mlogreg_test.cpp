// The logistic-expert M-step: weights, gates, and the ignored position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/capture.hpp"

namespace {

struct Problem {
  std::int32_t nind = 5, ncont = 1, nexp = 2, ncat = 1, nsplit = 2;
  std::vector<double> x = {0.5, -1.0, 1.5, 0.2, 2.0};
  std::vector<std::int32_t> xcat = {1, 2, 2, 1, 2};
  // These totals differ on purpose from the column sums of post, 1.0 and 4.0: weights of 1/4 and
  // 3/4 can come only from wsum, while post would give 0.2 and 0.8.
  std::vector<double> wsum = {1.0, 3.0};
  std::vector<double> post = {0.2, 0.1, 0.3, 0.2, 0.2, 0.8, 0.9, 0.7, 0.8, 0.8};
  // The -1.0 entries show whether a call wrote the weights at all.
  std::vector<double> gate = std::vector<double>(4, 0.0), prop = {-1.0, -1.0};
  void run(const void *position8) {
    mlogreg_(&nind, &ncont, &nexp, &ncat, x.data(), xcat.data(), wsum.data(), position8,
             post.data(), gate.data(), &nsplit, prop.data());
  }
};

TEST(Mlogreg, WeightsFromTotalsAndGatesAtTheScoreRoot) {
  Problem p;
  p.run(nullptr);
  EXPECT_EQ(p.prop[0], 0.25);
  EXPECT_EQ(p.prop[1], 0.75);
  for (int k = 0; k < 2; ++k) {
    double s[2] = {0, 0};
    for (int i = 0; i < 5; ++i) {
      const double z[2] = {double(p.xcat[i]), p.x[i]};
      // Gates are stored expert first: expert k has its category coefficient at k and its
      // covariate coefficient at k + 2.
      const double eta = z[0] * p.gate[k] + z[1] * p.gate[k + 2];
      // Individuals from index nsplit on count as response 1, here the last three; at the weighted
      // logistic fit these residuals cancel against each regressor.
      const double r = p.post[i + 5 * k] * ((i >= p.nsplit) - 1.0 / (1.0 + std::exp(-eta)));
      s[0] += r * z[0];
      s[1] += r * z[1];
    }
    EXPECT_NEAR(s[0], 0.0, 1e-8) << k;
    EXPECT_NEAR(s[1], 0.0, 1e-8) << k;
  }
}

TEST(Mlogreg, PositionEightIsNeverRead) {
  Problem a, b;
  // A NaN that entered the arithmetic would break the equalities below, since NaN equals nothing.
  const double junk[4] = {NAN, 1e300, -5, 7};
  a.run(nullptr);
  b.run(junk);
  EXPECT_EQ(a.gate, b.gate);
  EXPECT_EQ(a.prop, b.prop);
}

TEST(Mlogreg, DegenerateSizes) {
  {
    Problem p;
    p.nexp = 0;
    p.run(nullptr);
    EXPECT_EQ(p.prop[0], -1.0);
  }
  {
    Problem p;
    p.ncat = 0;
    p.ncont = 0;
    const auto lines = korvex::testing::stdout_lines_of([&] { p.run(nullptr); });
    EXPECT_EQ(lines.size(), 10u) << "five lines per expert";
    EXPECT_EQ(p.gate, std::vector<double>(4, 0.0));
    EXPECT_EQ(p.prop[1], 0.75) << "weights are still updated";
  }
}

}  // namespace

// Weighted logistic regression by Newton steps: the score vanishes at the
// fit, integer weights act as repeated rows, and zero weights change nothing.
#include <gtest/gtest.h>
#include <cstdint>

#include <cmath>
#include <vector>

#include "engine/logistic_regression.hpp"
#include "engine/rng.hpp"

namespace korvex::engine {
namespace {

// Simulates weighted binary responses from a known logistic model and checks fit_weighted_logistic
// on them through its return value and the coefficients it updates in place. The design is stored
// by column, n ones for the intercept and then n covariate values, so row i's covariate sits at n
// + i in each test.
struct Data {
  std::int32_t n;
  std::vector<double> design, y, w;
};

Data simulate(std::int32_t n, std::uint64_t seed) {
  Rng rng(seed);
  Data d{n, std::vector<double>(static_cast<std::size_t>(2 * n), 1.0), {}, {}};
  for (std::int32_t i = 0; i < n; ++i) {
    const double z = rng.normal();
    d.design[static_cast<std::size_t>(std::int64_t{n} + i)] = z;
    // True intercept 0.5 and slope -1.5: z = 1 gives a log-odds of -1 and a success probability of
    // about 0.27.
    d.y.push_back(rng.bernoulli(1.0 / (1.0 + std::exp(-(0.5 - 1.5 * z)))) ? 1.0 : 0.0);
    d.w.push_back(static_cast<double>(rng.below(4)));  // 0..3
  }
  return d;
}

TEST(LogisticRegression, ScoreVanishesAtTheFit) {
  const Data d = simulate(400, 7);
  std::vector<double> beta = {0.0, 0.0};
  EXPECT_GT(fit_weighted_logistic(d.n, 2, d.design.data(), d.y.data(), d.w.data(), beta.data()), 0);
  double score[2] = {0.0, 0.0};
  for (std::int32_t i = 0; i < d.n; ++i) {
    const double eta =
        beta[0] + beta[1] * d.design[static_cast<std::size_t>(std::int64_t{d.n} + i)];
    // One row's term of the log-likelihood gradient, weight times (y - fitted probability); its
    // sums against both design columns are zero at the maximum.
    const double r = d.w[static_cast<std::size_t>(i)] *
                     (d.y[static_cast<std::size_t>(i)] - 1.0 / (1.0 + std::exp(-eta)));
    score[0] += r;
    score[1] += r * d.design[static_cast<std::size_t>(std::int64_t{d.n} + i)];
  }
  EXPECT_NEAR(score[0], 0.0, 1e-8);
  EXPECT_NEAR(score[1], 0.0, 1e-8);
  EXPECT_NEAR(beta[1], -1.5, 0.4);  // the generating slope, within sampling error
}

TEST(LogisticRegression, IntegerWeightsActAsRepeatedRows) {
  const Data d = simulate(150, 11);
  std::vector<double> rep_design, rep_y, ones;
  std::vector<double> z;
  // A row of weight 3 is copied three times and one of weight 0 drops out, so m is the sum of the
  // weights.
  for (std::int32_t i = 0; i < d.n; ++i)
    for (int r = 0; r < static_cast<int>(d.w[static_cast<std::size_t>(i)]); ++r) {
      z.push_back(d.design[static_cast<std::size_t>(std::int64_t{d.n} + i)]);
      rep_y.push_back(d.y[static_cast<std::size_t>(i)]);
    }
  const std::int32_t m = static_cast<std::int32_t>(z.size());
  rep_design.assign(z.size(), 1.0);
  // Appending z after the ones keeps the column order, with m as the new offset.
  rep_design.insert(rep_design.end(), z.begin(), z.end());
  ones.assign(z.size(), 1.0);
  std::vector<double> a = {0.0, 0.0}, b = {0.0, 0.0};
  fit_weighted_logistic(d.n, 2, d.design.data(), d.y.data(), d.w.data(), a.data());
  fit_weighted_logistic(m, 2, rep_design.data(), rep_y.data(), ones.data(), b.data());
  EXPECT_NEAR(a[0], b[0], 1e-9);
  EXPECT_NEAR(a[1], b[1], 1e-9);
}

TEST(LogisticRegression, AllWeightsZeroLeaveTheCoefficients) {
  Data d = simulate(50, 3);
  d.w.assign(d.w.size(), 0.0);
  // Nonzero starting values, so a fit that reset the coefficients to zero would fail the exact
  // comparison.
  std::vector<double> beta = {0.25, -4.0};
  EXPECT_EQ(fit_weighted_logistic(d.n, 2, d.design.data(), d.y.data(), d.w.data(), beta.data()), 0);
  EXPECT_EQ(beta, (std::vector<double>{0.25, -4.0}));
}

}  // namespace
}  // namespace korvex::engine

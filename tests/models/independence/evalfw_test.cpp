// The shared gate residual on codes and covariates against the score of the
// weighted logistic likelihood written out independently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/capture.hpp"
#include "support/child_process.hpp"
#include "support/gate_problem.hpp"

namespace {

using korvex::testing::GateProblem;
using korvex::testing::make_gate_problem;

// Fills FVEC before a call, so an element that still equals it afterwards was not written.
constexpr double kSentinel = -12345.0;

// n is the equation count the routine is told, len the real length of both vectors. Keeping them
// apart lets a test pass a count that is too small or negative, or leave spare elements at the end
// to reveal an overrun.
std::vector<double> residual(const GateProblem &g, std::vector<double> x, std::int32_t n,
                             std::size_t len) {
  x.resize(len, 0.0);
  std::vector<double> f(len, kSentinel);
  std::int32_t iflag = 2;
  evalfw_(&n, x.data(), f.data(), &iflag, &g.nind, g.xcont.data(), g.xcat.data(), g.w.data(),
          &g.nsplit, &g.ncont, &g.ncat);
  EXPECT_EQ(iflag, 2) << "the flag is never changed";
  return f;
}

TEST(Evalfw, IsTheScoreOfTheWeightedLogisticLikelihood) {
  struct Case {
    const char *behaviour;
    std::int32_t ncat, ncont;
  };
  const Case cases[] = {
      {"codes and covariates", 2, 3}, {"covariates only", 0, 2}, {"codes only", 3, 0}};
  std::uint64_t seed = 50;
  for (const Case &c : cases) {
    const GateProblem g = make_gate_problem(30, c.ncat, c.ncont, ++seed);
    std::vector<double> beta;
    // The coefficients cycle through -0.2, -0.05 and 0.1, which keeps the predictors moderate and
    // the probabilities away from 0 and 1.
    for (std::int32_t l = 0; l < g.n(); ++l) beta.push_back(0.15 * (l % 3) - 0.2);
    const std::vector<double> f = residual(g, beta, g.n(), g.n() + 2);
    const std::vector<double> s = g.score(beta);
    for (std::int32_t l = 0; l < g.n(); ++l) EXPECT_NEAR(f[l], s[l], 1e-12) << c.behaviour;
    EXPECT_EQ(f[g.n()], kSentinel) << c.behaviour << ": nothing past NCAT + NCONT";
  }
}

TEST(Evalfw, AtZeroEveryProbabilityIsAHalf) {
  const GateProblem g = make_gate_problem(10, 1, 1, 7);
  const std::vector<double> f = residual(g, {0.0, 0.0}, 2, 2);
  double s0 = 0.0, s1 = 0.0;
  for (std::int32_t i = 0; i < g.nind; ++i) {
    // The residual is the weight times target minus probability, so it is +w/2 for the second
    // source and -w/2 for the first. The code's element comes before the covariate's.
    const double r = g.w[i] * ((i >= g.nsplit ? 1.0 : 0.0) - 0.5);
    s0 += r * g.xcat[i];
    s1 += r * g.xcont[i];
  }
  EXPECT_NEAR(f[0], s0, 1e-14);
  EXPECT_NEAR(f[1], s1, 1e-14);
}

TEST(Evalfw, CodesAreNumericRegressors) {
  // Doubling the codes of variable 1 and halving its coefficient keeps every
  // p: that variable's element doubles, the others stay.
  GateProblem g = make_gate_problem(20, 2, 1, 8);
  const std::vector<double> beta = {0.3, -0.2, 0.5};
  const std::vector<double> f = residual(g, beta, 3, 3);
  // The first NIND entries are the column of variable 1; variable 2 follows them and keeps its
  // codes.
  for (std::int32_t i = 0; i < g.nind; ++i) g.xcat[i] *= 2;
  const std::vector<double> h = residual(g, {0.15, -0.2, 0.5}, 3, 3);
  EXPECT_NEAR(h[0], 2.0 * f[0], 1e-13);
  EXPECT_NEAR(h[1], f[1], 1e-13);
  EXPECT_NEAR(h[2], f[2], 1e-13);
}

TEST(Evalfw, FewerEquationsThanCoefficientsLeaveFvecUntouched) {
  // The final progress call after a rejected N = 0, or any N below
  // NCAT + NCONT, would reach past the caller's vectors.
  const GateProblem g = make_gate_problem(6, 1, 2, 9);
  // Three coefficients need N of at least 3. The whole vector must keep the sentinel, so a partial
  // fill of the first N elements would fail too.
  for (std::int32_t n : {0, 2, -1})
    EXPECT_EQ(residual(g, {0.1, 0.2, 0.3}, n, 3), std::vector<double>(3, kSentinel)) << n;
  const std::vector<double> more = residual(g, {0.1, 0.2, 0.3}, 5, 5);
  EXPECT_NE(more[2], kSentinel);
  EXPECT_EQ(more[3], kSentinel) << "a larger N still means NCAT + NCONT equations";
}

TEST(Evalfw, OverflowingPredictorGivesCertainSources) {
  GateProblem g;
  g.nind = 2;
  g.ncat = 1;
  g.ncont = 1;
  g.nsplit = 1;
  g.xcat = {2, 3};
  g.xcont = {1.0, -1.0};
  g.w = {1.0, 0.5};
  // eta = 2e300 + 1 and 3e300 - 1: both p = 1, the second individual's target.
  const std::vector<double> f = residual(g, {1e300, 1.0}, 2, 2);
  EXPECT_EQ(f[0], -2.0);
  EXPECT_EQ(f[1], -1.0);
}

TEST(Evalfw, WorkArrayFailureLeavesFvecAndReports) {
  if (!korvex::testing::kAllocationFailureObservable) GTEST_SKIP() << "allocator aborts instead";
  korvex::testing::ChildOptions options;
  options.address_headroom = 256ll << 20;
  const auto child = korvex::testing::run_capturing_child(
      [] {
        // N equals NCAT + NCONT, so the call is not turned away for having too few equations and
        // gets as far as the allocation. With NIND = 0 there are no individuals to read, which is
        // why single variables can serve as the arrays.
        const std::int32_t n = 200'000'000, nind = 0, nsplit = 0, ncont = 200'000'000, ncat = 0;
        double x = 0.0, f = kSentinel;
        std::int32_t iflag = 1, code = 1;
        evalfw_(&n, &x, &f, &iflag, &nind, &x, &code, &x, &nsplit, &ncont, &ncat);
        return std::vector<double>{f};
      },
      options);
  ASSERT_EQ(child.exit_status, 0);
  // The size is asserted first because the next line indexes the vector.
  ASSERT_EQ(child.values.size(), 1u);
  EXPECT_EQ(child.values[0], kSentinel) << "FVEC written";
  EXPECT_EQ(child.out, korvex::testing::work_array_failure_line("evalfw_"));
}

}  // namespace

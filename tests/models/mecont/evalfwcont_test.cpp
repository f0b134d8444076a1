// The continuous gate residual against the score of the weighted logistic
// likelihood written out independently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "korvex.h"
#include "support/capture.hpp"
#include "support/child_process.hpp"
#include "support/gate_problem.hpp"

namespace {

using korvex::testing::GateProblem;
using korvex::testing::make_gate_problem;

// Marks output cells before a call, so a cell that was never written is recognised by exact
// equality.
constexpr double kSentinel = -12345.0;

// Runs evalfwcont_ and returns its output followed by extra marked cells that reveal a write past
// N. x is taken by value, so the caller's coefficients survive the call.
std::vector<double> residual(const GateProblem &g, std::vector<double> x, std::int32_t n,
                             std::size_t extra = 2) {
  // A negative n counts as zero here, so the size never wraps: n = 3 gives five cells, n = -3 just
  // the two extra ones.
  std::vector<double> f(static_cast<std::size_t>(n > 0 ? n : 0) + extra, kSentinel);
  std::int32_t iflag = 1;
  evalfwcont_(&n, x.data(), f.data(), &iflag, &g.nind, g.xcont.data(), g.w.data(), &g.nsplit,
              &g.ncont);
  EXPECT_EQ(iflag, 1) << "the flag is never changed";
  return f;
}

TEST(Evalfwcont, IsTheScoreOfTheWeightedLogisticLikelihood) {
  const GateProblem g = make_gate_problem(40, 0, 3, 1);
  const std::vector<double> beta = {0.4, -0.8, 0.25};
  const std::vector<double> f = residual(g, beta, 3);
  // The reference score comes from the fixture's own code, so agreement is asked to 1e-13 rather
  // than bit for bit.
  const std::vector<double> s = g.score(beta);
  for (int m = 0; m < 3; ++m) EXPECT_NEAR(f[m], s[m], 1e-13);
  EXPECT_EQ(f[3], kSentinel) << "nothing past N";
  EXPECT_EQ(f[4], kSentinel);
}

TEST(Evalfwcont, XAndFvecMayBeTheSameArray) {
  const GateProblem g = make_gate_problem(25, 0, 2, 2);
  std::vector<double> x = {0.3, -0.6};
  // The reference is taken first, with separate arrays, because the call below overwrites x with
  // the residual.
  const std::vector<double> expected = residual(g, x, 2);
  const std::int32_t n = 2;
  std::int32_t iflag = 1;
  evalfwcont_(&n, x.data(), x.data(), &iflag, &g.nind, g.xcont.data(), g.w.data(), &g.nsplit,
              &g.ncont);
  // Exact equality is intended: the aliased call has the same inputs, so a difference would mean a
  // coefficient was overwritten before its last use.
  EXPECT_EQ(x[0], expected[0]);
  EXPECT_EQ(x[1], expected[1]);
}

TEST(Evalfwcont, TargetsAndWeights) {
  // Three individuals with one covariate; targets follow NSPLIT.
  GateProblem g;
  g.nind = 3;
  g.ncont = 1;
  g.xcont = {1.0, 2.0, 4.0};
  g.w = {1.0, 0.5, 0.25};
  struct Case {
    const char *behaviour;
    std::int32_t nsplit;
    std::vector<double> w;
    double expected;  // at X = 0, p = 1/2 for everybody
  };
  // Each term is w * (target - 1/2) * x, and 1.0 * 1, 0.5 * 2 and 0.25 * 4 all equal 1, so
  // everybody adds -0.5 or +0.5. With the split at 2 the targets are 0, 0, 1 and the sum is -0.5.
  // All values are exact in binary, which permits EXPECT_EQ.
  const Case cases[] = {
      {"split inside: individual 2 first, 3 second", 2, {1.0, 0.5, 0.25}, -0.5 - 0.5 + 0.5},
      {"split at NIND: all targets 0", 3, {1.0, 0.5, 0.25}, -0.5 - 0.5 - 0.5},
      {"split beyond NIND: all targets 0", 9, {1.0, 0.5, 0.25}, -1.5},
      {"split at 0: all targets 1", 0, {1.0, 0.5, 0.25}, 1.5},
      {"negative split: all targets 1", -4, {1.0, 0.5, 0.25}, 1.5},
      {"zero weight contributes nothing", 2, {1.0, 0.0, 0.25}, -0.5 + 0.5},
  };
  for (const Case &c : cases) {
    g.nsplit = c.nsplit;
    g.w = c.w;
    EXPECT_EQ(residual(g, {0.0}, 1)[0], c.expected) << c.behaviour;
  }
}

TEST(Evalfwcont, ZeroEquationsWriteNothing) {
  const GateProblem g = make_gate_problem(5, 0, 2, 3);
  for (std::int32_t n : {0, -3})
    EXPECT_EQ(residual(g, {1.0}, n, 2), std::vector<double>(2, kSentinel)) << n;
}

TEST(Evalfwcont, MoreEquationsThanCovariatesStayInsideTheWorkCopy) {
  // N above NCONT is outside the contract; the coefficients' copy is sized
  // for the larger of the two, so this reads N columns and writes N values.
  GateProblem g = make_gate_problem(12, 0, 3, 4);
  const std::vector<double> beta = {0.1, 0.2, -0.3};
  // Only the count is lowered; xcont still holds three columns, so reading N = 3 of them stays
  // inside the data. The count is put back before the reference score is taken.
  g.ncont = 1;
  const std::vector<double> f = residual(g, beta, 3);
  g.ncont = 3;
  const std::vector<double> s = g.score(beta);
  for (int m = 0; m < 3; ++m) EXPECT_NEAR(f[m], s[m], 1e-13);
}

TEST(Evalfwcont, OverflowingPredictorGivesCertainSources) {
  // eta = +-4e300: exp overflows or underflows; p is 1 or 0, never NaN.
  GateProblem g;
  g.nind = 2;
  g.ncont = 1;
  g.nsplit = 1;
  g.xcont = {4.0, 2.0};
  g.w = {0.5, 0.25};
  // Both predictors are huge and positive, so p = 1 for both: 0.5 * (0 - 1) * 4 = -2 from the
  // first individual and 0.25 * (1 - 1) * 2 = 0 from the second.
  const std::vector<double> up = residual(g, {1e300}, 1);
  EXPECT_EQ(up[0], -0.5 * 4.0) << "first-source individual with p = 1; the second adds 0";
  // With p = 0 the first individual already matches its target 0, and the second gives 0.25 * (1 -
  // 0) * 2 = 0.5.
  const std::vector<double> down = residual(g, {-1e300}, 1);
  EXPECT_EQ(down[0], 0.25 * 2.0) << "second-source individual with p = 0";
}

TEST(Evalfwcont, WorkArrayFailureLeavesFvecAndReports) {
  if (!korvex::testing::kAllocationFailureObservable) GTEST_SKIP() << "allocator aborts instead";
  korvex::testing::ChildOptions options;
  options.address_headroom = 256ll << 20;
  const auto child = korvex::testing::run_capturing_child(
      [] {
        // N and NIND are zero, so there is nothing to compute, yet a coefficient copy sized by
        // NCONT needs 200,000,000 doubles, or 1.6 GB, far above the 256 MiB of headroom the child
        // is given.
        const std::int32_t n = 0, nind = 0, nsplit = 0, ncont = 200'000'000;
        double x = 0.0, f = kSentinel;
        std::int32_t iflag = 1;
        evalfwcont_(&n, &x, &f, &iflag, &nind, &x, &x, &nsplit, &ncont);
        // The child has its own memory, so f reaches the parent's checks only through this
        // returned vector.
        return std::vector<double>{f};
      },
      options);
  ASSERT_EQ(child.exit_status, 0);
  ASSERT_EQ(child.values.size(), 1u);
  EXPECT_EQ(child.values[0], kSentinel) << "FVEC written";
  EXPECT_EQ(child.out, korvex::testing::work_array_failure_line("evalfwcont_"));
}

}  // namespace

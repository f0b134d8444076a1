// The hybrid iteration driven by a recording residual through the same
// compile-time binding the families use: call counts, progress calls, every
// result code and the input checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "solver/hybrd.hpp"
#include "support/capture.hpp"
#include "support/recording_residual.hpp"

namespace {

using korvex::solver::HybrdControls;
using korvex::solver::HybrdResult;
using korvex::testing::RecordingBinding;
using korvex::testing::ResidualCall;
using korvex::testing::ResidualLog;
using korvex::testing::stdout_lines_of;

constexpr double kSentinel = -777.0;
using Function = std::function<void(std::int32_t, const double *, double *)>;

struct Outcome {
  ResidualLog log;
  std::vector<double> x, fvec, diag;
  HybrdResult result{-99, -99};
  std::vector<std::string> lines;
};

HybrdControls defaults(std::int32_t n) {
  return {.n = n,
          .tol = 1e-10,
          .maxcall = 10000,
          .nsub = n - 1,
          .nsuper = n - 1,
          .ferr = 0.0,
          .mode = 2,
          .boundf = 100.0,
          .nreport = 0,
          .ldj = n,
          .lrpack = n * (n + 1) / 2};
}

// Runs the iteration on f from x0; arrays are sized from the controls'
// extents (at least one element each) and pre-filled with a sentinel.
Outcome solve(Function f, std::vector<double> x0, HybrdControls c, std::vector<double> diag = {},
              std::size_t stop_at = static_cast<std::size_t>(-1), std::int32_t stop_value = -1) {
  Outcome r;
  r.log.f = std::move(f);
  r.log.stop_at = stop_at;
  r.log.stop_value = stop_value;
  const std::size_t n = x0.size();
  r.x = std::move(x0);
  r.fvec.assign(n, kSentinel);
  r.diag = diag.empty() ? std::vector<double>(n, 1.0) : std::move(diag);
  const std::size_t ld = c.ldj > 0 ? static_cast<std::size_t>(c.ldj) : 1;
  const std::size_t lr = c.lrpack > 0 ? static_cast<std::size_t>(c.lrpack) : 1;
  std::vector<double> jac(ld * n + 1, kSentinel), rp(lr + 1, kSentinel);
  std::vector<double> qt(n + 1, kSentinel), w1(n + 1), w2(n + 1), w3(n + 1), w4(n + 1);
  r.lines = stdout_lines_of([&] {
    r.result =
        korvex::solver::hybrd(RecordingBinding{&r.log}, c,
                              {r.x.data(), r.fvec.data(), r.diag.data(), jac.data(), rp.data(),
                               qt.data(), w1.data(), w2.data(), w3.data(), w4.data()});
  });
  return r;
}

// f1 = 10 (x2 - x1^2), f2 = 1 - x1: root (1, 1).
void rosenbrock(std::int32_t, const double *x, double *f) {
  f[0] = 10.0 * (x[1] - x[0] * x[0]);
  f[1] = 1.0 - x[0];
}

double norm(const std::vector<double> &v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

TEST(HybridIteration, SolvesAndCountsEveryResidualCall) {
  const Outcome r = solve(rosenbrock, {-1.2, 1.0}, defaults(2));
  EXPECT_EQ(r.result.info, 1);
  EXPECT_NEAR(r.x[0], 1.0, 1e-10);
  EXPECT_NEAR(r.x[1], 1.0, 1e-10);
  // The returned residuals are those of the returned point.
  std::vector<double> f(2);
  rosenbrock(2, r.x.data(), f.data());
  EXPECT_EQ(r.fvec, f);
  // NCALL = the evaluations (flag 1) plus the Jacobian's calls (flag 2).
  EXPECT_EQ(r.log.count(0), 0u);
  EXPECT_EQ(static_cast<std::size_t>(r.result.ncall), r.log.count(1) + r.log.count(2));
  EXPECT_EQ(r.log.count(2) % 2, 0u);
  EXPECT_EQ(r.log.calls.front().iflag, 1) << "the initial evaluation comes first";
  EXPECT_TRUE(r.lines.empty());
}

TEST(HybridIteration, ComputedScalingWritesItsLineAndSolves) {
  HybrdControls c = defaults(2);
  c.mode = 1;
  const Outcome r = solve(rosenbrock, {-1.2, 1.0}, c, {kSentinel, kSentinel});
  EXPECT_EQ(r.lines, std::vector<std::string>{" MODE .NE. 2"});
  EXPECT_EQ(r.result.info, 1);
  EXPECT_NEAR(r.x[0], 1.0, 1e-10);
  EXPECT_GT(r.diag[0], 0.0) << "DIAG computed from the Jacobian's column norms";
  EXPECT_GT(r.diag[1], 0.0);
}

TEST(HybridIteration, ZeroResidualAtTheStartStopsAfterOneInnerIteration) {
  const Outcome r = solve(
      [](std::int32_t n, const double *, double *f) {
        for (std::int32_t i = 0; i < n; ++i) f[i] = 0.0;
      },
      {1.0, 2.0, 3.0}, defaults(3));
  EXPECT_EQ(r.result.info, 1);
  EXPECT_EQ(r.x, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(r.result.ncall, 3 + 2);
}

TEST(HybridIteration, InputChecksRejectWithTheFamilyLine) {
  struct Case {
    const char *behaviour;
    void (*spoil)(HybrdControls &);
  };
  const Case cases[] = {
      {"N = 0", [](HybrdControls &c) { c.n = 0; }},
      {"negative TOL", [](HybrdControls &c) { c.tol = -1.0; }},
      {"MAXCALL = 0", [](HybrdControls &c) { c.maxcall = 0; }},
      {"negative NSUB", [](HybrdControls &c) { c.nsub = -1; }},
      {"negative NSUPER", [](HybrdControls &c) { c.nsuper = -1; }},
      {"BOUNDF = 0", [](HybrdControls &c) { c.boundf = 0.0; }},
      {"LDJ below N", [](HybrdControls &c) { c.ldj = 1; }},
      {"LRPACK too short", [](HybrdControls &c) { c.lrpack = 2; }},
  };
  for (const Case &cs : cases)
    for (std::int32_t nreport : {0, 2}) {
      HybrdControls c = defaults(2);
      c.nreport = nreport;
      cs.spoil(c);
      const Outcome r = solve(rosenbrock, {-1.2, 1.0}, c);
      EXPECT_EQ(r.lines, std::vector<std::string>{" INFO = 0 in TESTFAMILY"}) << cs.behaviour;
      EXPECT_EQ(r.result.info, 0) << cs.behaviour;
      EXPECT_EQ(r.result.ncall, 0) << cs.behaviour;
      EXPECT_EQ(r.x, (std::vector<double>{-1.2, 1.0})) << cs.behaviour;
      if (nreport == 0) {
        EXPECT_TRUE(r.log.calls.empty()) << cs.behaviour;
      } else if (c.n > 0) {
        // Only the final progress call, which refills FVEC at X.
        ASSERT_EQ(r.log.calls.size(), 1u) << cs.behaviour;
        EXPECT_EQ(r.log.calls[0].iflag, 0) << cs.behaviour;
        EXPECT_EQ(r.fvec, r.log.calls[0].f) << cs.behaviour;
      }
    }
}

TEST(HybridIteration, NonPositiveScalingIsReportedWithValueAndIndex) {
  const Outcome r = solve(
      [](std::int32_t n, const double *x, double *f) {
        for (std::int32_t i = 0; i < n; ++i) f[i] = x[i] - 1.0;
      },
      {0.0, 0.0, 0.0, 0.0}, defaults(4), {1.0, 2.0, 0.0, -1.0});
  EXPECT_EQ(r.lines, std::vector<std::string>{
                         " DIAG(J) .LE. ZERO, j   0.0000000000000000                3"});
  EXPECT_EQ(r.result.info, 0);
  EXPECT_TRUE(r.log.calls.empty());
  const Outcome bad = solve(rosenbrock, {0.0, 0.0}, defaults(2), {1.0, std::nan("")});
  EXPECT_EQ(bad.result.info, 0) << "a not-a-number scaling is not positive";
  ASSERT_EQ(bad.lines.size(), 1u);
}

TEST(HybridIteration, NegativeFlagEndsTheSolveWithThatCode) {
  struct Case {
    const char *behaviour;
    std::size_t stop_at;
    std::int32_t ncall;
  };
  const Case cases[] = {
      {"initial evaluation", 0, 1},
      {"first Jacobian column", 1, 1 + 2},
      {"first progress call", 3, 1 + 2},
      {"first trial evaluation", 4, 1 + 2 + 1},
  };
  for (const Case &c : cases) {
    HybrdControls ctl = defaults(2);
    ctl.nreport = 5;
    const Outcome r = solve(rosenbrock, {-1.2, 1.0}, ctl, {}, c.stop_at, -7);
    EXPECT_EQ(r.result.info, -7) << c.behaviour;
    EXPECT_EQ(r.result.ncall, c.ncall) << c.behaviour;
    EXPECT_EQ(r.log.calls.size(), c.stop_at + 2) << c.behaviour << ": nothing after but";
    EXPECT_EQ(r.log.calls.back().iflag, 0) << c.behaviour << ": the final progress call";
  }
}

TEST(HybridIteration, ProgressCallsFollowTheIterationCounter) {
  // With NREPORT = 1 every inner iteration starts with a progress call at
  // the current point, which shows when the counter advanced (the point
  // moved).  From that record, predict the calls NREPORT = 3 must make.
  HybrdControls every = defaults(2), third = defaults(2);
  every.nreport = 1;
  third.nreport = 3;
  const Outcome a = solve(rosenbrock, {-1.2, 1.0}, every);
  const Outcome b = solve(rosenbrock, {-1.2, 1.0}, third);
  EXPECT_EQ(a.result.ncall, b.result.ncall) << "progress calls are not counted";
  EXPECT_EQ(a.result.info, b.result.info);
  std::vector<std::vector<double>> progress, expected;
  for (const ResidualCall &c : a.log.calls)
    if (c.iflag == 0) progress.push_back(c.x);
  ASSERT_GE(progress.size(), 3u);
  std::int32_t iter = 1;
  for (std::size_t k = 0; k + 1 < progress.size(); ++k) {
    if (k > 0 && progress[k] != progress[k - 1]) ++iter;
    if ((iter - 1) % 3 == 0) expected.push_back(progress[k]);
  }
  expected.push_back(progress.back());  // the final call at termination
  std::vector<std::vector<double>> got;
  for (const ResidualCall &c : b.log.calls)
    if (c.iflag == 0) got.push_back(c.x);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(b.log.calls.back().iflag, 0);
}

TEST(HybridIteration, CallLimit) {
  HybrdControls c = defaults(2);
  c.maxcall = 1;
  const Outcome r = solve(rosenbrock, {-1.2, 1.0}, c);
  EXPECT_EQ(r.result.info, 2);
  EXPECT_EQ(r.result.ncall, 1 + 2 + 1) << "initial, Jacobian, first trial";
}

TEST(HybridIteration, ToleranceTooSmall) {
  // x^2 = 2 has no exact double root, so with TOL = 0 the iteration can only
  // stop when the step falls below the precision of x.
  HybrdControls c = defaults(1);
  c.tol = 0.0;
  const Outcome r =
      solve([](std::int32_t, const double *x, double *f) { f[0] = x[0] * x[0] - 2.0; }, {3.0}, c);
  EXPECT_EQ(r.result.info, 3);
  EXPECT_NEAR(r.x[0], std::sqrt(2.0), 4e-16);
}

// A one-unknown residual that scripts the iteration: each Jacobian sees a
// line through the current point whose root lies twenty step bounds away, so
// the step runs to the boundary; the first trial after a Jacobian then
// reduces the residual by 0.6 of what the model predicts (a good ratio, but
// an actual reduction between 0.001 and 0.1) and every later trial doubles
// the residual.  Each outer cycle is therefore success, failure, failure:
// the step bound and the point halve together, and only the stalled-Jacobian
// limit can end the solve.
struct ScriptedStall {
  static constexpr std::string_view kInputCheckText = "INFO = 0 in TESTFAMILY";
  struct State {
    bool started = false;
    double xc = 0.0, vc = 0.0, slope = 0.0;
    int trials_since_jacobian = 0;
    std::size_t jacobians = 0, fresh_trials = 0;
    std::vector<double> fresh_actred;
  };
  State *st;

  void operator()(std::int32_t, const double *x, double *f, std::int32_t *iflag) const {
    State &s = *st;
    if (!s.started) {
      s.started = true;
      s.xc = x[0];
      s.vc = 1.0;
      f[0] = s.vc;
      return;
    }
    if (*iflag == 2) {
      s.slope = 0.05 * s.vc / s.xc;
      ++s.jacobians;
      s.trials_since_jacobian = 0;
      f[0] = s.vc + s.slope * (x[0] - s.xc);
      return;
    }
    if (*iflag != 1) {
      f[0] = s.vc;
      return;
    }
    if (s.trials_since_jacobian++ > 0) {
      f[0] = 2.0 * s.vc;
      return;
    }
    const double m = 1.0 + s.slope * (x[0] - s.xc) / s.vc;
    const double predicted = 1.0 - m * m;
    const double actual = 0.6 * predicted;
    s.fresh_actred.push_back(actual);
    s.vc *= std::sqrt(1.0 - actual);
    s.xc = x[0];
    f[0] = s.vc;
  }
};

TEST(HybridIteration, StalledJacobians) {
  ScriptedStall::State st;
  HybrdControls c = defaults(1);
  c.tol = 0.0;
  c.boundf = 0.5;
  std::vector<double> x = {1.0}, fvec(1), diag = {1.0}, jac(1), rp(1), qt(1), w1(1), w2(1), w3(1),
                      w4(1);
  const HybrdResult r =
      korvex::solver::hybrd(ScriptedStall{&st}, c,
                            {x.data(), fvec.data(), diag.data(), jac.data(), rp.data(), qt.data(),
                             w1.data(), w2.data(), w3.data(), w4.data()});
  EXPECT_EQ(r.info, 4);
  EXPECT_EQ(st.jacobians, 100u);
  ASSERT_EQ(st.fresh_actred.size(), 100u);
  for (double a : st.fresh_actred) {
    EXPECT_GE(a, 0.001);
    EXPECT_LT(a, 0.1);
  }
  // Initial evaluation, 100 Jacobians, three trials per cycle but the last.
  EXPECT_EQ(r.ncall, 1 + 100 + 3 * 99 + 1);
  EXPECT_NEAR(x[0], std::ldexp(1.0, -100), 1e-3 * std::ldexp(1.0, -100));
}

// f = x^(-a) for small a: every step reduces the residual, but by so little
// that the actual reduction stays below 0.001.
void slow_decay(std::int32_t, const double *x, double *f) { f[0] = std::pow(x[0], -1e-5); }

TEST(HybridIteration, WeakReductionsStopAtTheTwoHundredth) {
  HybrdControls c = defaults(1);
  c.nreport = 1;
  const Outcome r = solve(slow_decay, {1.0}, c);
  EXPECT_EQ(r.result.info, 5);
  // Recompute the actual reductions from the record: each inner iteration is
  // a progress call at the current point followed by its trial evaluation.
  std::vector<double> actred;
  for (std::size_t k = 0; k + 1 < r.log.calls.size(); ++k) {
    const ResidualCall &p = r.log.calls[k];
    if (p.iflag != 0) continue;
    std::size_t t = k + 1;
    while (t < r.log.calls.size() && r.log.calls[t].iflag == 2) ++t;
    if (t == r.log.calls.size() || r.log.calls[t].iflag != 1) continue;
    const double q = norm(r.log.calls[t].f) / norm(p.f);
    actred.push_back(q < 1.0 ? 1.0 - q * q : -1.0);
  }
  ASSERT_GE(actred.size(), 200u);
  std::size_t run = 0;
  for (double a : actred) run = a >= 0.001 ? 0 : run + 1;
  EXPECT_EQ(run, 200u);

  // Reaching the call limit in the same iteration does not hide it.
  HybrdControls limited = defaults(1);
  limited.maxcall = r.result.ncall;
  const Outcome s = solve(slow_decay, {1.0}, limited);
  EXPECT_EQ(s.result.info, 5);
  EXPECT_EQ(s.result.ncall, r.result.ncall);
}

}  // namespace

// The simple driver of both families on real gate problems, its root
// confirmed by Newton steps written here, its input check and its diagnostic
// lines; and the two families giving identical results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "korvex.h"
#include "solver/hybrd1.hpp"
#include "support/capture.hpp"
#include "support/gate_problem.hpp"
#include "support/recording_residual.hpp"

namespace {

using korvex::testing::GateProblem;
using korvex::testing::make_gate_problem;
using korvex::testing::stdout_lines_of;

constexpr double kSentinel = -777.0;
constexpr double kTol = 9.999999717180685e-10;  // 1e-9 in single precision, as the M-steps pass it

// Everything one driver call returns. info starts at -99, a value that no test accepts, so a
// driver that leaves it unset is noticed.
struct Solve {
  std::vector<double> x, fvec, wa;
  std::int32_t info = -99;
  std::vector<std::string> lines;
};

// The minimum work length plus ten spare elements: n = 2 needs 2 * 19 / 2 = 19 and gets 29. One of
// n and 3n + 13 is even, so the division is exact. The arithmetic is 32-bit, which is ample for
// the sizes used here.
std::int32_t work_length(std::int32_t n) { return (n * (3 * n + 13)) / 2 + 10; }

// x0 must hold g.n() elements; the length is not checked. The work array gets at least one element
// even when lwa is zero or negative.
Solve solve_plain(const GateProblem &g, std::vector<double> x0, double tol, std::int32_t lwa) {
  Solve s{std::move(x0), std::vector<double>(g.n(), kSentinel),
          std::vector<double>(static_cast<std::size_t>(lwa > 0 ? lwa : 1), kSentinel)};
  const std::int32_t n = g.n();
  s.lines = stdout_lines_of([&] {
    hybrd1_(&n, s.x.data(), s.fvec.data(), &tol, &s.info, s.wa.data(), &lwa, &g.nind,
            g.xcont.data(), g.xcat.data(), g.w.data(), &g.nsplit, &g.ncont, &g.ncat);
  });
  return s;
}

// The number of unknowns is ncont, so this suits only problems without codes. The same value is
// passed twice, as N and as the number of covariates.
Solve solve_cont(const GateProblem &g, std::vector<double> x0, double tol, std::int32_t lwa) {
  Solve s{std::move(x0), std::vector<double>(g.ncont, kSentinel),
          std::vector<double>(static_cast<std::size_t>(lwa > 0 ? lwa : 1), kSentinel)};
  s.lines = stdout_lines_of([&] {
    hybrd1cont_(&g.ncont, s.x.data(), s.fvec.data(), &tol, &s.info, s.wa.data(), &lwa, &g.nind,
                g.xcont.data(), g.w.data(), &g.nsplit, &g.ncont);
  });
  return s;
}

// The solution is the maximum-likelihood gate: a Newton step from it moves
// it by no more than the solver's tolerance allows, and the returned
// residuals are the score there.
void expect_root(const GateProblem &g, const Solve &s, const char *what) {
  EXPECT_EQ(s.info, 1) << what;
  EXPECT_TRUE(s.lines.empty()) << what;
  std::vector<double> beta = s.x;
  // Three steps rather than one let the reference settle at the root, even where the solver
  // stopped slightly short of it.
  for (int k = 0; k < 3; ++k) beta = korvex::testing::newton_step(g, beta);
  // An assertion, not an expectation, because the loops below index s.x and s.fvec up to
  // beta.size(). It leaves only this helper; the calling test goes on.
  ASSERT_EQ(beta.size(), s.x.size()) << what << ": information matrix not positive definite";
  double scale = 0.0;
  for (double b : beta) scale = std::max(scale, std::fabs(b));
  // The allowance is relative to the largest coefficient and about a hundred times the solver's
  // own tolerance.
  for (std::size_t l = 0; l < beta.size(); ++l)
    EXPECT_NEAR(s.x[l], beta[l], 1e-7 * scale) << what << " coefficient " << l;
  const std::vector<double> score = g.score(s.x);
  for (std::size_t l = 0; l < beta.size(); ++l)
    EXPECT_NEAR(s.fvec[l], score[l], 1e-12) << what << ": FVEC is the score at X";
  const auto lwa = static_cast<std::size_t>(work_length(g.n()));
  // Requires that s was solved with work_length(g.n()). For n = 4 the driver needs 50 elements,
  // and elements 50 to 59 must hold 1.0 instead of the sentinel: the driver fills the work array
  // up to the length it is given, not just to its minimum.
  for (std::size_t i = lwa - 10; i < lwa; ++i) EXPECT_EQ(s.wa[i], 1.0) << what << ": WA tail";
}

TEST(SimpleDriver, SolvesGateScoreEquationsInBothFamilies) {
  const GateProblem plain = make_gate_problem(300, 2, 2, 31);
  expect_root(plain, solve_plain(plain, std::vector<double>(4, 0.0), kTol, work_length(4)),
              "plain, codes and covariates");
  const GateProblem cont = make_gate_problem(300, 0, 3, 32);
  // This start is away from zero with mixed signs, while the other two solves start at zero.
  expect_root(cont, solve_cont(cont, {0.5, -0.5, 0.2}, kTol, work_length(3)), "cont");
  const GateProblem one = make_gate_problem(80, 0, 1, 33);
  expect_root(one, solve_cont(one, {0.0}, kTol, work_length(1)), "cont, one covariate");
}

// The comparisons are exact and include the work array, so intermediate results must agree too.
// Reordering floating-point operations in one family alone can make this fail.
TEST(SimpleDriver, FamiliesAgreeBitForBitWithoutCodes) {
  const GateProblem g = make_gate_problem(150, 0, 3, 34);
  const Solve p = solve_plain(g, {0.1, 0.1, 0.1}, kTol, work_length(3));
  const Solve c = solve_cont(g, {0.1, 0.1, 0.1}, kTol, work_length(3));
  EXPECT_EQ(p.info, c.info);
  EXPECT_EQ(p.x, c.x);
  EXPECT_EQ(p.fvec, c.fvec);
  EXPECT_EQ(p.wa, c.wa);
}

TEST(SimpleDriver, SeparableDataDriveTheGateLargeButFinite) {
  // The first source has negative covariates, the second positive: the
  // likelihood has no maximum and the coefficient grows until the solver
  // stops; an overflowing exponential counts as certainty, never NaN.
  GateProblem g;
  g.nind = 40;
  g.ncont = 1;
  g.nsplit = 20;
  for (std::int32_t i = 0; i < g.nind; ++i) {
    // The first source runs from -1.0 down to -2.9 and the second from 3.0 up to 4.9, so any
    // threshold between -1 and 3 separates them completely.
    g.xcont.push_back(i < g.nsplit ? -1.0 - 0.1 * i : 1.0 + 0.1 * i);
    g.w.push_back(1.0);
  }
  const Solve s = solve_cont(g, {0.0}, kTol, work_length(1));
  // Any stopping reason will do, since there is no root to converge to; only rejected input (0)
  // and a negative code are excluded.
  EXPECT_GE(s.info, 1);
  EXPECT_TRUE(std::isfinite(s.x[0]));
  // Covariates are at least 1 in size, so above 10 each individual's linear score exceeds 10 in
  // size with the sign of its own source.
  EXPECT_GT(s.x[0], 10.0);
  EXPECT_TRUE(std::isfinite(s.fvec[0]));
}

TEST(SimpleDriver, BadInputWritesFiveLinesAndTouchesNothing) {
  struct Case {
    const char *behaviour;
    std::int32_t n;
    double tol;
    std::int32_t lwa;
    std::vector<std::string> lines;
  };
  // Each case breaks one condition. For N = 2 the requirement is 19, so a length of 18 fails by
  // one, while 50 is ample and leaves the negative TOL as the only reason. N = 40000 would need
  // 2400260000 elements, beyond 2147483647, so the largest 32-bit value is printed. The lines are
  // compared in full, so their leading and trailing blanks count.
  const Case cases[] = {
      {"work array one short",
       2,
       0.5,
       18,
       {" N           2", " (N*(3*N + 13))/2          19", " TOL  0.50000000000000000     ",
        " LWA          18", " info = 0 in HBRYD1"}},
      {"no unknowns",
       0,
       0.5,
       50,
       {" N           0", " (N*(3*N + 13))/2           0", " TOL  0.50000000000000000     ",
        " LWA          50", " info = 0 in HBRYD1"}},
      {"negative N truncates toward zero",
       -1,
       0.5,
       50,
       {" N          -1", " (N*(3*N + 13))/2          -5", " TOL  0.50000000000000000     ",
        " LWA          50", " info = 0 in HBRYD1"}},
      {"negative TOL",
       2,
       -1.0,
       50,
       {" N           2", " (N*(3*N + 13))/2          19", " TOL  -1.0000000000000000     ",
        " LWA          50", " info = 0 in HBRYD1"}},
      {"length beyond 32 bits is shown saturated",
       40000,
       0.5,
       50,
       {" N       40000", " (N*(3*N + 13))/2  2147483647", " TOL  0.50000000000000000     ",
        " LWA          50", " info = 0 in HBRYD1"}},
  };
  GateProblem g = make_gate_problem(10, 0, 2, 35);
  for (const Case &c : cases)
    for (bool cont : {false, true}) {
      // The arrays fit N = 2 whatever N the case passes. With N = 40000 this works only because
      // the driver rejects the input before it touches them.
      std::vector<double> x = {0.25, 0.5}, f = {kSentinel, kSentinel};
      std::vector<double> wa(60, kSentinel);
      std::int32_t info = -99;
      const auto lines = stdout_lines_of([&] {
        if (cont)
          hybrd1cont_(&c.n, x.data(), f.data(), &c.tol, &info, wa.data(), &c.lwa, &g.nind,
                      g.xcont.data(), g.w.data(), &g.nsplit, &g.ncont);
        else
          hybrd1_(&c.n, x.data(), f.data(), &c.tol, &info, wa.data(), &c.lwa, &g.nind,
                  g.xcont.data(), g.xcat.data(), g.w.data(), &g.nsplit, &g.ncont, &g.ncat);
      });
      EXPECT_EQ(lines, c.lines) << c.behaviour;
      // info is the one output that must change, from -99 to 0; the arrays below must keep their
      // values.
      EXPECT_EQ(info, 0) << c.behaviour;
      EXPECT_EQ(x, (std::vector<double>{0.25, 0.5})) << c.behaviour;
      EXPECT_EQ(f, (std::vector<double>{kSentinel, kSentinel})) << c.behaviour;
      EXPECT_EQ(wa, std::vector<double>(60, kSentinel)) << c.behaviour;
    }
}

TEST(SimpleDriver, ExactWorkLengthIsAccepted) {
  const GateProblem g = make_gate_problem(60, 0, 2, 36);
  // 19 is the bare minimum for N = 2, without the ten spare elements. Together with the rejected
  // 18 above it fixes the limit as inclusive.
  const Solve s = solve_cont(g, {0.0, 0.0}, kTol, 19);
  EXPECT_TRUE(s.lines.empty());
  EXPECT_EQ(s.info, 1);
}

TEST(SimpleDriver, WeakReductionLimitIsReportedAsNoGoodProgress) {
  // x^(-1e-5) decreases forever by tiny amounts: the iteration ends on its
  // weak-reduction limit, which the driver reports as 4.
  korvex::testing::ResidualLog log{
      [](std::int32_t, const double *x, double *f) { f[0] = std::pow(x[0], -1e-5); }, {}};
  std::vector<double> x = {1.0}, f = {kSentinel}, wa(static_cast<std::size_t>(work_length(1)));
  // The driver template is called directly with the recording binding, so the test can supply its
  // own function and inspect each call.
  const std::int32_t info =
      korvex::solver::hybrd1(korvex::testing::RecordingBinding{&log}, 1, x.data(), f.data(), kTol,
                             wa.data(), work_length(1));
  // The iteration itself ends on this function with code 5, so the driver has to translate the
  // code and not just pass it through.
  EXPECT_EQ(info, 4);
  // For N = 1 the limit is 200 * 2 = 400 calls. Staying below it shows that the weak-reduction
  // count ended the solve, not the call limit.
  EXPECT_LT(log.calls.size(), 400u) << "before the call limit of 200 (N + 1)";
  EXPECT_EQ(log.count(0), 0u) << "the driver asks for no progress calls";
}

}  // namespace

namespace {

// The exported iteration of either family, on a gate problem without codes.
struct Iteration {
  std::vector<double> x, fvec, diag;
  std::int32_t info = -99, ncall = -99;
  std::vector<std::string> lines;
};

// n is passed separately from g so that a test can ask for zero unknowns on a problem that has
// some. For the other calls it must equal the problem's number of unknowns.
Iteration iterate(bool cont, const GateProblem &g, std::int32_t n, std::int32_t mode,
                  std::int32_t nreport) {
  // With n = 0 the arrays still get one element, which gives the caller a sentinel in fvec to
  // inspect.
  const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
  Iteration it{std::vector<double>(len, 0.2), std::vector<double>(len, kSentinel),
               std::vector<double>(len, 1.0)};
  std::vector<double> jac(len * len), rp(len * len), qt(len), w1(len), w2(len), w3(len), w4(len);
  const double tol = kTol, ferr = 0.0, boundf = 100.0;
  // The band covers the full matrix, and lr is the length of a packed triangle: 6 for n = 3,
  // within the 9 elements of rp. With n = 0 the band becomes -1 and lr 0, which suits only a call
  // meant to be rejected.
  const std::int32_t maxcall = 1000, band = n - 1, ldj = n, lr = n * (n + 1) / 2;
  it.lines = stdout_lines_of([&] {
    if (cont)
      hybrdcont_(&n, it.x.data(), it.fvec.data(), &tol, &maxcall, &band, &band, &ferr,
                 it.diag.data(), &mode, &boundf, &nreport, &it.info, &it.ncall, jac.data(), &ldj,
                 rp.data(), &lr, qt.data(), w1.data(), w2.data(), w3.data(), w4.data(), &g.nind,
                 g.xcont.data(), g.w.data(), &g.nsplit, &g.ncont);
    else
      hybrd_(&n, it.x.data(), it.fvec.data(), &tol, &maxcall, &band, &band, &ferr, it.diag.data(),
             &mode, &boundf, &nreport, &it.info, &it.ncall, jac.data(), &ldj, rp.data(), &lr,
             qt.data(), w1.data(), w2.data(), w3.data(), w4.data(), &g.nind, g.xcont.data(),
             g.xcat.data(), g.w.data(), &g.nsplit, &g.ncont, &g.ncat);
  });
  return it;
}

TEST(ExportedIteration, InputCheckLineNamesTheFamily) {
  const GateProblem g = make_gate_problem(20, 0, 2, 40);
  // Progress reporting has to be on (the last argument is 1). With 0 there would be no final
  // progress call, and the FVEC checks below would prove nothing.
  const Iteration p = iterate(false, g, 0, 2, 1);
  const Iteration c = iterate(true, g, 0, 2, 1);
  EXPECT_EQ(p.lines, std::vector<std::string>{" INFO = 0 in HYBRD"});
  EXPECT_EQ(c.lines, std::vector<std::string>{" INFO = 0 in HYBRDcont"});
  // Rejected input counts no evaluations: ncall goes from -99 to 0 although a progress call is
  // made.
  EXPECT_EQ(p.info, 0);
  EXPECT_EQ(p.ncall, 0);
  // The final progress call reaches evalfw_ with N = 0 while it has two
  // equations: it must leave FVEC alone rather than write past it.
  EXPECT_EQ(p.fvec[0], kSentinel);
  EXPECT_EQ(c.fvec[0], kSentinel);
}

TEST(ExportedIteration, FamiliesAgreeWithComputedScalingAndProgressCalls) {
  const GateProblem g = make_gate_problem(120, 0, 3, 41);
  // Mode 1 replaces the initial scaling of 1.0 with values computed from the Jacobian, so
  // comparing diag below compares computed numbers. An interval of 2 mixes progress calls in
  // between the evaluations.
  const Iteration p = iterate(false, g, 3, 1, 2);
  const Iteration c = iterate(true, g, 3, 1, 2);
  EXPECT_EQ(p.lines, std::vector<std::string>{" MODE .NE. 2"});
  // Unlike the input check line, the scaling line does not name the family, so both must write the
  // same text.
  EXPECT_EQ(c.lines, p.lines);
  EXPECT_EQ(p.info, 1);
  EXPECT_EQ(p.info, c.info);
  EXPECT_EQ(p.ncall, c.ncall);
  EXPECT_EQ(p.x, c.x);
  EXPECT_EQ(p.fvec, c.fvec);
  EXPECT_EQ(p.diag, c.diag);
  // Agreement between the families alone could hide an error they share, so the residuals are also
  // checked against the score computed by the test support.
  const std::vector<double> score = g.score(p.x);
  for (int l = 0; l < 3; ++l) EXPECT_NEAR(p.fvec[l], score[l], 1e-12);
}

}  // namespace

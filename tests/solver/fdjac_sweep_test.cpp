// The Jacobian of the library's own residuals from one sweep over the data:
// on every instruction set, the same bits as the N separate residual calls
// (made here one by one through evalfw_ and evalfwcont_), one pass instead
// of N, and the separate calls wherever one sweep could not give what they
// give; whole solves the same bits as the iteration making every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvex.h"
#include "models/shared/gate_score.hpp"
#include "models/shared/simd.hpp"
#include "solver/fdjac.hpp"
#include "solver/hybrd.hpp"
#include "solver/machine.hpp"
#include "support/gate_problem.hpp"

namespace {

using korvex::models::gate_sweep_counts;
using korvex::models::GateSweepCounts;
using korvex::simd::Isa;
using korvex::testing::GateProblem;
using korvex::testing::make_gate_problem;

constexpr double kSentinel = -777.0;

struct Family {
  bool cont;
  const GateProblem *g;
  std::int32_t n;      // N handed to the solver
  std::int32_t ncont;  // NCONT handed on (cont family: at least n)

  std::vector<double> residual(std::vector<double> x) const {
    std::vector<double> f(n, kSentinel);
    std::int32_t iflag = 2;
    if (cont)
      evalfwcont_(&n, x.data(), f.data(), &iflag, &g->nind, g->xcont.data(), g->w.data(),
                  &g->nsplit, &ncont);
    else
      evalfw_(&n, x.data(), f.data(), &iflag, &g->nind, g->xcont.data(), g->xcat.data(),
              g->w.data(), &g->nsplit, &g->ncont, &g->ncat);
    return f;
  }

  void jacobian(std::vector<double> &x, const std::vector<double> &fvec, std::vector<double> &jac,
                std::int32_t ldj, std::int32_t &iflag, std::vector<double> &w1,
                std::vector<double> &w2) const {
    const std::int32_t nsub = n - 1, nsuper = n - 1;
    const double ferr = 0.0;
    if (cont)
      fdjac1cont_(&n, x.data(), fvec.data(), jac.data(), &ldj, &iflag, &nsub, &nsuper, &ferr,
                  w1.data(), w2.data(), &g->nind, g->xcont.data(), g->w.data(), &g->nsplit, &ncont);
    else
      fdjac1_(&n, x.data(), fvec.data(), jac.data(), &ldj, &iflag, &nsub, &nsuper, &ferr, w1.data(),
              w2.data(), &g->nind, g->xcont.data(), g->xcat.data(), g->w.data(), &g->nsplit,
              &g->ncont, &g->ncat);
  }
};

GateSweepCounts counts_since(const GateSweepCounts &before) {
  const GateSweepCounts now = gate_sweep_counts();
  return {now.passes - before.passes, now.points - before.points,
          now.multi_point_passes - before.multi_point_passes,
          now.multi_point_points - before.multi_point_points};
}

std::vector<double> start(std::int32_t n) {
  std::vector<double> x(n);
  for (std::int32_t l = 0; l < n; ++l) x[l] = 0.25 - 0.11 * l + 0.03 * (l % 3);
  x[n / 2] = 0.0;  // a zero component is moved by the step factor itself
  return x;
}

// Columns formed from n calls of the residual, as the solver forms them, and
// the residuals at the last point.
struct Reference {
  std::vector<double> jac, last;
};
Reference separate_calls(const Family &f, const std::vector<double> &x,
                         const std::vector<double> &fvec, std::int32_t ldj) {
  const double factor = std::sqrt(korvex::solver::kMachinePrecision);
  Reference ref{std::vector<double>(static_cast<std::size_t>(ldj) * f.n, kSentinel), {}};
  for (std::int32_t j = 0; j < f.n; ++j) {
    std::vector<double> moved = x;
    const double h = x[j] == 0.0 ? factor : factor * std::fabs(x[j]);
    moved[j] = x[j] + h;
    ref.last = f.residual(moved);
    for (std::int32_t i = 0; i < f.n; ++i) ref.jac[i + j * ldj] = (ref.last[i] - fvec[i]) / h;
  }
  return ref;
}

std::string isa_name(Isa isa) {
  return isa == Isa::kAvx512 ? "avx512" : isa == Isa::kAvx2 ? "avx2" : "baseline";
}

TEST(JacobianSweep, SameBitsAsSeparateCallsInOnePassOnEverySet) {
  // Individuals across tile and lane boundaries; coefficients leaving every
  // remainder of the blocks of points and equations; codes or not.
  struct Case {
    std::int32_t nind, ncat, ncont;
  };
  const std::vector<Case> cases = {{1, 0, 1},    {17, 2, 3},  {193, 0, 5},  {513, 1, 4},
                                   {1000, 3, 6}, {385, 0, 9}, {700, 4, 13}, {2049, 2, 15},
                                   {64, 1, 0},   {129, 0, 17}};
  const Isa saved = korvex::simd::active_isa();
  for (Isa isa : {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512}) {
    if (static_cast<int>(isa) > static_cast<int>(korvex::simd::best_isa())) continue;
    (void)korvex::simd::use_isa_for_testing(isa);
    for (const Case &c : cases) {
      const GateProblem g =
          make_gate_problem(c.nind, c.ncat, c.ncont, 7 + static_cast<std::uint64_t>(c.nind));
      for (const bool cont : {false, true}) {
        if (cont && c.ncont == 0) continue;
        const Family f{cont, &g, cont ? c.ncont : g.n(), c.ncont};
        const std::string what = isa_name(isa) + (cont ? " cont" : " plain") +
                                 " nind=" + std::to_string(c.nind) + " n=" + std::to_string(f.n);
        const std::int32_t ldj = f.n + 1;
        const std::vector<double> x0 = start(f.n), fvec = f.residual(x0);
        const Reference ref = separate_calls(f, x0, fvec, ldj);
        std::vector<double> x = x0, jac(static_cast<std::size_t>(ldj) * f.n, kSentinel),
                            w1(f.n, kSentinel), w2(f.n, kSentinel);
        std::int32_t iflag = 2;
        const GateSweepCounts before = gate_sweep_counts();
        f.jacobian(x, fvec, jac, ldj, iflag, w1, w2);
        const GateSweepCounts used = counts_since(before);
        EXPECT_EQ(used.passes, 1) << what;
        EXPECT_EQ(used.points, f.n) << what;
        for (std::size_t i = 0; i < jac.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(jac[i]), std::bit_cast<std::uint64_t>(ref.jac[i]))
              << what << " element " << i << ": " << jac[i] << " against " << ref.jac[i];
        EXPECT_EQ(w1, ref.last) << what << ": work1 ends with the last point's residuals";
        EXPECT_EQ(x, x0) << what;
        EXPECT_EQ(w2, std::vector<double>(f.n, kSentinel)) << what << ": work2 is not touched";
        EXPECT_EQ(iflag, 2) << what;
      }
    }
  }
  (void)korvex::simd::use_isa_for_testing(saved);
}

TEST(JacobianSweep, SeparateCallsWhereOneSweepCouldNotGiveTheirResult) {
  const GateProblem g = make_gate_problem(300, 0, 4, 41);
  const std::int32_t n = 3;  // fewer coefficients than the NCONT = 4 handed on
  const Family f{true, &g, n, g.ncont};

  // The cont residual's work copy holds NCONT Reals per call: those are the
  // calls made, each its own pass, with their columns.
  {
    const std::vector<double> x0 = start(n), fvec = f.residual(x0);
    const Reference ref = separate_calls(f, x0, fvec, n);
    std::vector<double> x = x0, jac(static_cast<std::size_t>(n) * n), w1(n), w2(n);
    std::int32_t iflag = 2;
    const GateSweepCounts before = gate_sweep_counts();
    f.jacobian(x, fvec, jac, n, iflag, w1, w2);
    const GateSweepCounts used = counts_since(before);
    EXPECT_EQ(used.passes, n);
    EXPECT_EQ(used.multi_point_passes, 0);
    EXPECT_EQ(jac, ref.jac);
    EXPECT_EQ(w1, ref.last);
  }
  // A negative flag stops the calls after the first, which leaves the first
  // component moved: one call is made, as without the sweep.
  {
    const Family whole{true, &g, g.ncont, g.ncont};
    const std::vector<double> x0 = start(g.ncont), fvec = whole.residual(x0);
    std::vector<double> x = x0, jac(static_cast<std::size_t>(g.ncont) * g.ncont, kSentinel),
                        w1(g.ncont), w2(g.ncont);
    std::int32_t iflag = -3;
    const GateSweepCounts before = gate_sweep_counts();
    whole.jacobian(x, fvec, jac, g.ncont, iflag, w1, w2);
    EXPECT_EQ(counts_since(before).passes, 1);
    EXPECT_NE(x[0], x0[0]);
    EXPECT_EQ(jac, std::vector<double>(jac.size(), kSentinel));
  }
}

// The plain family's residual behind a binding that can only be called:
// the iteration then makes every evaluation a call of its own.
struct CallsOnly {
  static constexpr std::string_view kInputCheckText = "calls only";
  const GateProblem *g;
  void operator()(std::int32_t n, const double *x, double *f, std::int32_t *iflag) const {
    evalfw_(&n, x, f, iflag, &g->nind, g->xcont.data(), g->xcat.data(), g->w.data(), &g->nsplit,
            &g->ncont, &g->ncat);
  }
};

TEST(JacobianSweep, SolvesGiveTheBitsOfEverySeparateCall) {
  const Isa saved = korvex::simd::active_isa();
  for (Isa isa : {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512}) {
    if (static_cast<int>(isa) > static_cast<int>(korvex::simd::best_isa())) continue;
    (void)korvex::simd::use_isa_for_testing(isa);
    // From near the solution, and from far enough that the iteration needs
    // fresh Jacobians on the way.
    struct Case {
      std::int32_t nind, ncat, ncont;
      double far;
    };
    for (const Case c : {Case{700, 2, 3, 1.0}, Case{1500, 0, 7, 1.0}, Case{900, 1, 4, 12.0}}) {
      const double far = c.far;
      const GateProblem g = make_gate_problem(c.nind, c.ncat, c.ncont, 90 + c.nind);
      const std::int32_t n = g.n(), lr = n * (n + 1) / 2;
      const std::string what = isa_name(isa) + " n=" + std::to_string(n);
      // Arrays of one solve: x, fvec, diag, jacob, rpack, qtres, work1..4.
      auto solve = [&](bool through_library, std::int32_t &info, std::int32_t &ncall) {
        std::vector<double> x0 = start(n);
        for (double &v : x0) v *= far;
        std::vector<std::vector<double>> a = {x0,
                                              std::vector<double>(n),
                                              std::vector<double>(n, 1.0),
                                              std::vector<double>(static_cast<std::size_t>(n) * n),
                                              std::vector<double>(lr),
                                              std::vector<double>(n),
                                              std::vector<double>(n),
                                              std::vector<double>(n),
                                              std::vector<double>(n),
                                              std::vector<double>(n)};
        const std::int32_t maxcall = 200 * (n + 1), nsub = n - 1, mode = 2, nreport = 0;
        const double tol = 1e-10, ferr = 0.0, boundf = 100.0;
        if (through_library) {
          hybrd_(&n, a[0].data(), a[1].data(), &tol, &maxcall, &nsub, &nsub, &ferr, a[2].data(),
                 &mode, &boundf, &nreport, &info, &ncall, a[3].data(), &n, a[4].data(), &lr,
                 a[5].data(), a[6].data(), a[7].data(), a[8].data(), a[9].data(), &g.nind,
                 g.xcont.data(), g.xcat.data(), g.w.data(), &g.nsplit, &g.ncont, &g.ncat);
        } else {
          const korvex::solver::HybrdControls c{n,    tol,    maxcall, nsub, nsub, ferr,
                                                mode, boundf, nreport, n,    lr};
          const korvex::solver::HybrdArrays arrays{
              a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(),
              a[5].data(), a[6].data(), a[7].data(), a[8].data(), a[9].data()};
          const korvex::solver::HybrdResult r = korvex::solver::hybrd(CallsOnly{&g}, c, arrays);
          info = r.info;
          ncall = r.ncall;
        }
        return a;
      };
      std::int32_t info_calls = -9, ncall_calls = -9, info = -9, ncall = -9;
      const auto calls = solve(false, info_calls, ncall_calls);
      const GateSweepCounts before = gate_sweep_counts();
      const auto swept = solve(true, info, ncall);
      const GateSweepCounts used = counts_since(before);
      EXPECT_EQ(info, info_calls) << what;
      EXPECT_EQ(ncall, ncall_calls) << what;
      for (std::size_t k = 0; k < calls.size(); ++k)
        for (std::size_t i = 0; i < calls[k].size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(swept[k][i]),
                    std::bit_cast<std::uint64_t>(calls[k][i]))
              << what << " array " << k << " element " << i;
      // The starting point rides with the first Jacobian; each later
      // Jacobian is one pass; every trial step one pass.
      EXPECT_EQ(used.points, ncall) << what;
      EXPECT_GE(used.multi_point_passes, far > 1.0 ? 2 : 1) << what;
      EXPECT_EQ(used.passes, used.points - used.multi_point_points + used.multi_point_passes)
          << what;
    }
  }
  (void)korvex::simd::use_isa_for_testing(saved);
}

}  // namespace

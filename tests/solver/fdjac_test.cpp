// The forward-difference Jacobian against the analytic Jacobian of the gate
// score equations (minus the weighted logistic information matrix), dense
// and banded, and its call pattern through a recording residual.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "korvex.h"
#include "solver/fdjac.hpp"
#include "solver/machine.hpp"
#include "support/gate_problem.hpp"
#include "support/recording_residual.hpp"

namespace {

using korvex::testing::GateProblem;
using korvex::testing::make_gate_problem;
using korvex::testing::RecordingBinding;
using korvex::testing::ResidualLog;

// Fill value for output arrays. Finding it unchanged after a call shows that an element was never
// written, which a zero fill could not tell from a computed zero.
constexpr double kSentinel = -777.0;

// Largest magnitude in v, used to scale tolerances. An empty vector gives 0, and a NaN entry is
// skipped because std::max(m, NaN) keeps m.
double max_abs(const std::vector<double> &v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(ForwardDifferenceJacobian, DenseMatchesTheWeightedLogisticHessianInBothFamilies) {
  // Plain family with codes and covariates; cont family with covariates only.
  const GateProblem plain = make_gate_problem(60, 2, 2, 101);
  const GateProblem cont = make_gate_problem(60, 0, 3, 102);
  for (const GateProblem *g : {&plain, &cont}) {
    // Two spare rows per column reveal a routine that confuses the leading dimension with n. A
    // band of n - 1 on each side covers the whole matrix, so each column is differenced on its
    // own.
    const std::int32_t n = g->n(), ldj = n + 2, nsub = n - 1, nsuper = n - 1;
    std::vector<double> beta(n);
    for (std::int32_t l = 0; l < n; ++l) beta[l] = 0.3 - 0.2 * l;
    beta[1] = 0.0;  // a zero component is perturbed by the step factor itself
    // The routine subtracts these residuals from the perturbed ones, so they must be evaluated at
    // exactly the point that is passed in x.
    const std::vector<double> fvec = g->score(beta);
    // x is a separate copy because components are perturbed in place; beta stays as the reference
    // for the exact comparison below.
    std::vector<double> x = beta, jac(static_cast<std::size_t>(ldj) * n, kSentinel);
    std::vector<double> w1(n), w2(n);
    std::int32_t iflag = 2;
    const double ferr = 0.0;
    if (g == &cont) {
      fdjac1cont_(&n, x.data(), fvec.data(), jac.data(), &ldj, &iflag, &nsub, &nsuper, &ferr,
                  w1.data(), w2.data(), &g->nind, g->xcont.data(), g->w.data(), &g->nsplit,
                  &g->ncont);
    } else {
      fdjac1_(&n, x.data(), fvec.data(), jac.data(), &ldj, &iflag, &nsub, &nsuper, &ferr, w1.data(),
              w2.data(), &g->nind, g->xcont.data(), g->xcat.data(), g->w.data(), &g->nsplit,
              &g->ncont, &g->ncat);
    }
    EXPECT_EQ(x, beta) << "the point is restored";
    EXPECT_EQ(iflag, 2) << "the flag is handed on, not changed";
    const std::vector<double> h = g->jacobian(beta);
    // The relative step is about 1.5e-8, so 1e-6 of the largest entry leaves room for truncation
    // and rounding. Scaling by the largest entry also keeps the tolerance usable for entries near
    // zero.
    const double scale = max_abs(h);
    for (std::int32_t j = 0; j < n; ++j) {
      for (std::int32_t i = 0; i < n; ++i)
        EXPECT_NEAR(jac[i + j * ldj], h[i + j * n], 1e-6 * scale) << i << "," << j;
      for (std::int32_t i = n; i < ldj; ++i) EXPECT_EQ(jac[i + j * ldj], kSentinel);
    }
  }
}

TEST(ForwardDifferenceJacobian, BandedMatchesATridiagonalHessian) {
  // Each individual has covariates only in two adjacent columns, so the
  // score equations have a tridiagonal Jacobian.
  const std::int32_t nind = 200, n = 6;
  GateProblem g;
  g.nind = nind;
  g.ncont = n;
  g.nsplit = 90;
  g.xcont.assign(static_cast<std::size_t>(nind) * n, 0.0);
  std::mt19937_64 rng(9);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::int32_t i = 0; i < nind; ++i) {
    // m runs through 0 to 4, so individual 7 has covariates in columns 2 and 3 only. Columns two
    // or more apart never share an individual, which makes their Hessian entries exactly zero.
    const std::int32_t m = i % (n - 1);
    g.xcont[i + m * nind] = normal(rng) + (i >= g.nsplit ? 0.5 : 0.0);
    g.xcont[i + (m + 1) * nind] = normal(rng);
    // The weights run from 0.2 to about 0.89 with period 7, while the column pairs have period 5,
    // so no pair is tied to a single weight.
    g.w.push_back(0.2 + 0.8 * (i % 7) / 7.0);
  }
  std::vector<double> beta = {0.2, -0.1, 0.0, 0.4, -0.3, 0.1};
  const std::vector<double> fvec = g.score(beta);
  const std::vector<double> h = g.jacobian(beta);
  std::vector<double> x = beta, jac(static_cast<std::size_t>(n) * n, kSentinel), w1(n), w2(n);
  std::int32_t iflag = 2;
  const std::int32_t one = 1;
  const double ferr = 0.0;
  // With one diagonal on each side, columns three apart share no equation and can be perturbed in
  // one call: {0, 3}, {1, 4} and {2, 5}. The leading dimension is n itself here.
  fdjac1cont_(&n, x.data(), fvec.data(), jac.data(), &n, &iflag, &one, &one, &ferr, w1.data(),
              w2.data(), &g.nind, g.xcont.data(), g.w.data(), &g.nsplit, &g.ncont);
  EXPECT_EQ(x, beta);
  const double scale = max_abs(h);
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = 0; i < n; ++i) {
      // Entries outside the band must be set to zero, not skipped: a leftover sentinel would fail
      // the exact comparison.
      if (std::abs(i - j) <= 1)
        EXPECT_NEAR(jac[i + j * n], h[i + j * n], 1e-6 * scale) << i << "," << j;
      else
        EXPECT_EQ(jac[i + j * n], 0.0) << "outside the band " << i << "," << j;
    }
}

// f_i = sum over j in the band of (i+1) sin((j+1) x_j): a nonlinear function
// whose Jacobian has exactly the given band.
auto banded_function(std::int32_t nsub, std::int32_t nsuper) {
  // The band limits are captured by value, so the function stays valid after this call returns.
  // With nsub = -2 and nsuper = 0 no pair (i, j) passes the test and each f_i is 0.
  return [nsub, nsuper](std::int32_t n, const double *x, double *f) {
    for (std::int32_t i = 0; i < n; ++i) {
      f[i] = 0.0;
      for (std::int32_t j = 0; j < n; ++j)
        if (i - j <= nsub && j - i <= nsuper) f[i] += (i + 1) * std::sin(x[j] * (j + 1));
    }
  };
}

void dense_function(std::int32_t n, const double *x, double *f) { banded_function(n, n)(n, x, f); }

// calls is the expected number of residual evaluations: nsub + nsuper + 1, but at most n and at
// least 0. For n = 5 with one subdiagonal that is 2; for n = 3 with 5 and 0 it is 3, not 6.
struct CallCase {
  const char *behaviour;
  std::int32_t n, nsub, nsuper;
  std::size_t calls;
};

TEST(ForwardDifferenceJacobian, CallsAndBandPattern) {
  const CallCase cases[] = {
      {"full band is dense", 4, 3, 3, 4},          {"wider than dense still dense", 3, 5, 0, 3},
      {"one subdiagonal: two groups", 5, 1, 0, 2}, {"tridiagonal: three groups", 7, 1, 1, 3},
      {"empty band: no call", 4, -2, 0, 0},
  };
  for (const CallCase &c : cases) {
    const auto fn = banded_function(c.nsub, c.nsuper);
    ResidualLog log{fn, {}};
    std::vector<double> x(c.n), f(c.n);
    for (std::int32_t j = 0; j < c.n; ++j) x[j] = 0.1 * j;
    // The base residuals come from fn directly, not through the log, so the count below covers
    // only the calls the Jacobian makes.
    fn(c.n, x.data(), f.data());
    std::vector<double> jac(static_cast<std::size_t>(c.n) * c.n, kSentinel), w1(c.n), w2(c.n);
    std::int32_t iflag = 2;
    korvex::solver::fdjac1(RecordingBinding{&log}, c.n, x.data(), f.data(), {jac.data(), c.n},
                           &iflag, c.nsub, c.nsuper, 0.0, w1.data(), w2.data());
    EXPECT_EQ(log.calls.size(), c.calls) << c.behaviour;
    for (const auto &call : log.calls) EXPECT_EQ(call.iflag, 2) << c.behaviour;
    // Without any column group not even the zeros outside the band are written, so the whole
    // matrix keeps its fill.
    if (c.calls == 0) {
      EXPECT_EQ(jac, std::vector<double>(jac.size(), kSentinel)) << c.behaviour;
      continue;
    }
    for (std::int32_t j = 0; j < c.n; ++j)
      for (std::int32_t i = 0; i < c.n; ++i) {
        // The function's real band decides here, even where the routine works densely. In the case
        // with 5 and 0, entries above the diagonal difference equations that do not contain x_j,
        // so they are still exactly 0.
        const bool in_band = i - j <= c.nsub && j - i <= c.nsuper;
        const double analytic = (i + 1) * (j + 1) * std::cos(x[j] * (j + 1));
        if (in_band)
          EXPECT_NEAR(jac[i + j * c.n], analytic, 1e-6 * (i + 1) * (j + 1)) << c.behaviour;
        else
          EXPECT_EQ(jac[i + j * c.n], 0.0) << c.behaviour;
      }
  }
}

TEST(ForwardDifferenceJacobian, StepFactorFollowsTheResidualError) {
  // A zero component is perturbed by the factor itself: sqrt(eps) with
  // FERR = 0, and 1e-3 with FERR = 1e-6.
  for (const double ferr : {0.0, 1e-6}) {
    ResidualLog log{dense_function, {}};
    std::vector<double> x = {0.0, 2.0}, f(2), jac(4), w1(2), w2(2);
    dense_function(2, x.data(), f.data());
    std::int32_t iflag = 2;
    korvex::solver::fdjac1(RecordingBinding{&log}, 2, x.data(), f.data(), {jac.data(), 2}, &iflag,
                           1, 1, ferr, w1.data(), w2.data());
    // The expected step is e times |x_j|, or e itself for a zero component. With ferr = 1e-6 the
    // second call therefore sees 2 + 2 * 0.001 = 2.002. The comparisons are exact, so this must
    // use the same arithmetic as the routine.
    const double e = std::sqrt(ferr == 0.0 ? korvex::solver::kMachinePrecision : ferr);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].x[0], e);
    EXPECT_EQ(log.calls[1].x[1], 2.0 + 2.0 * e);
  }
  EXPECT_NEAR(std::sqrt(1e-6), 1e-3, 1e-18);
}

TEST(ForwardDifferenceJacobian, NegativeFlagStopsAtOnceLeavingThePerturbation) {
  // nsub only selects the path: 1 gives a band of 2 and 2, which is dense for n = 3, and 0 gives a
  // diagonal band with a single group.
  for (std::int32_t nsub : {1, 0}) {  // dense and banded
    ResidualLog log{dense_function, {}};
    log.stop_at = 0;
    std::vector<double> x = {1.0, 2.0, 3.0}, f(3), w1(3), w2(3);
    std::vector<double> jac(9, kSentinel);
    dense_function(3, x.data(), f.data());
    std::int32_t iflag = 2;
    korvex::solver::fdjac1(RecordingBinding{&log}, 3, x.data(), f.data(), {jac.data(), 3}, &iflag,
                           nsub == 1 ? 2 : 0, nsub == 1 ? 2 : 0, 0.0, w1.data(), w2.data());
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(iflag, -1);
    EXPECT_EQ(jac, std::vector<double>(9, kSentinel));
    // A caller that stops the evaluation can't take x as the original point afterwards, on either
    // path.
    EXPECT_GT(x[0], 1.0) << "x(1) keeps its perturbation";
  }
}

}  // namespace

// Each path of the dogleg step against the geometry it must have: the
// Gauss-Newton point solves R x = Q^T b, boundary points have ||D x|| = Delta,
// and they lie along the scaled steepest-descent direction or on the segment
// from the Cauchy point to the Gauss-Newton point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "korvex.h"
#include "solver/machine.hpp"

namespace {

constexpr double kSentinel = -777.0;

struct Problem {
  std::int32_t n;
  std::vector<double> r;  // n x n upper triangular, column-major (for the test's own algebra)
  std::vector<double> diag, qtb;

  [[nodiscard]] std::vector<double> packed() const {
    std::vector<double> p;
    for (std::int32_t i = 0; i < n; ++i)
      for (std::int32_t j = i; j < n; ++j) p.push_back(r[i + j * n]);
    return p;
  }
  [[nodiscard]] double scaled_norm(const std::vector<double> &x) const {
    double s = 0.0;
    for (std::int32_t j = 0; j < n; ++j) s += diag[j] * x[j] * diag[j] * x[j];
    return std::sqrt(s);
  }
  // R x
  [[nodiscard]] std::vector<double> apply(const std::vector<double> &x) const {
    std::vector<double> y(n, 0.0);
    for (std::int32_t i = 0; i < n; ++i)
      for (std::int32_t j = i; j < n; ++j) y[i] += r[i + j * n] * x[j];
    return y;
  }
  // Steepest descent of 1/2 ||R x - qtb||^2 in the variables D x, mapped back:
  // D^-2 R^T qtb.
  [[nodiscard]] std::vector<double> descent() const {
    std::vector<double> d(n, 0.0);
    for (std::int32_t j = 0; j < n; ++j) {
      for (std::int32_t i = 0; i <= j; ++i) d[j] += r[i + j * n] * qtb[i];
      d[j] /= diag[j] * diag[j];
    }
    return d;
  }
};

struct Step {
  std::vector<double> x, work1;
};

Step step(const Problem &p, double delta) {
  const std::vector<double> rp = p.packed();
  const auto lr = static_cast<std::int32_t>(rp.size());
  Step s{std::vector<double>(p.n, kSentinel), std::vector<double>(p.n, kSentinel)};
  std::vector<double> w2(p.n, kSentinel);
  dogleg_(&p.n, rp.data(), &lr, p.diag.data(), p.qtb.data(), &delta, s.x.data(), s.work1.data(),
          w2.data());
  // The cont twin gives the same bits.
  std::vector<double> x2(p.n, kSentinel), a(p.n, kSentinel), b(p.n, kSentinel);
  doglegcont_(&p.n, rp.data(), &lr, p.diag.data(), p.qtb.data(), &delta, x2.data(), a.data(),
              b.data());
  EXPECT_EQ(x2, s.x);
  return s;
}

Problem random_problem(std::int32_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> scale(0.5, 2.0);
  Problem p{n, std::vector<double>(static_cast<std::size_t>(n * n), 0.0), {}, {}};
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = 0; i <= j; ++i) p.r[i + j * n] = normal(rng) + (i == j ? 2.0 : 0.0);
  for (std::int32_t j = 0; j < n; ++j) {
    p.diag.push_back(scale(rng));
    p.qtb.push_back(normal(rng));
  }
  return p;
}

std::vector<double> gauss_newton(const Problem &p) { return step(p, 1e300).x; }

TEST(Dogleg, InsideTheRegionTheGaussNewtonPointSolvesTheSystem) {
  const Problem p = random_problem(4, 1);
  const Step s = step(p, 1e6);
  const std::vector<double> rx = p.apply(s.x);
  for (std::int32_t i = 0; i < p.n; ++i) EXPECT_NEAR(rx[i], p.qtb[i], 1e-13);
  EXPECT_EQ(s.work1, std::vector<double>(p.n, 0.0));
}

TEST(Dogleg, SmallRegionStepsAlongTheScaledGradient) {
  const Problem p = random_problem(4, 2);
  const double delta = 1e-4;  // far inside the Cauchy distance
  const Step s = step(p, delta);
  const std::vector<double> d = p.descent();
  const double dn = p.scaled_norm(d);
  EXPECT_NEAR(p.scaled_norm(s.x), delta, 1e-15);
  for (std::int32_t j = 0; j < p.n; ++j) EXPECT_NEAR(s.x[j], delta * d[j] / dn, 1e-17);
}

TEST(Dogleg, MiddleRegionLandsOnTheSegmentFromCauchyToGaussNewton) {
  const Problem p = random_problem(5, 3);
  const std::vector<double> gn = gauss_newton(p);
  // Cauchy point: minimiser of the model along the descent direction.
  const std::vector<double> d = p.descent();
  const std::vector<double> rd = p.apply(d);
  double num = 0.0, den = 0.0;
  for (std::int32_t i = 0; i < p.n; ++i) {
    num += rd[i] * p.qtb[i];
    den += rd[i] * rd[i];
  }
  std::vector<double> cp(p.n);
  for (std::int32_t j = 0; j < p.n; ++j) cp[j] = d[j] * num / den;
  const double lo = p.scaled_norm(cp), hi = p.scaled_norm(gn);
  ASSERT_LT(lo, hi);
  const double delta = 0.5 * (lo + hi);
  const Step s = step(p, delta);
  EXPECT_NEAR(p.scaled_norm(s.x), delta, 1e-13 * delta);
  // x = cp + theta (gn - cp) with one theta in (0, 1) for every component.
  double theta = 0.0, best = 0.0;
  for (std::int32_t j = 0; j < p.n; ++j)
    if (std::fabs(gn[j] - cp[j]) > best) {
      best = std::fabs(gn[j] - cp[j]);
      theta = (s.x[j] - cp[j]) / (gn[j] - cp[j]);
    }
  EXPECT_GT(theta, 0.0);
  EXPECT_LT(theta, 1.0);
  for (std::int32_t j = 0; j < p.n; ++j)
    EXPECT_NEAR(s.x[j], cp[j] + theta * (gn[j] - cp[j]), 1e-12) << j;
}

TEST(Dogleg, ZeroGradientScalesTheGaussNewtonPointBack) {
  // R^T qtb = 0 with qtb != 0: R(2,2) = 0 is replaced by eps (its column is
  // zero), the Gauss-Newton point is huge, and the step is that point cut
  // back to the boundary.
  const Problem p{2, {1.0, 0.0, 0.0, 0.0}, {1.0, 2.0}, {0.0, 1.0}};
  const double delta = 0.75;
  const Step s = step(p, delta);
  EXPECT_EQ(s.x[0], 0.0);
  EXPECT_NEAR(p.scaled_norm(s.x), delta, 1e-15);
  EXPECT_GT(s.x[1], 0.0);
  EXPECT_EQ(gauss_newton(p)[1], 1.0 / korvex::solver::kMachinePrecision);
}

TEST(Dogleg, ZeroPivotIsReplacedByEpsTimesItsColumn) {
  const Problem p{2, {2.0, 0.0, -3.0, 0.0}, {1.0, 1.0}, {1.0, 1.0}};
  const std::vector<double> gn = gauss_newton(p);
  const double d = 3.0 * korvex::solver::kMachinePrecision;
  EXPECT_EQ(gn[1], 1.0 / d);
  EXPECT_NEAR(gn[0], (1.0 + 3.0 * gn[1]) / 2.0, 1e-16 * std::fabs(gn[0]));
}

TEST(Dogleg, ZeroRightHandSideGivesZeroStep) {
  Problem p = random_problem(3, 4);
  p.qtb.assign(3, 0.0);
  EXPECT_EQ(step(p, 1.0).x, std::vector<double>(3, 0.0));
}

TEST(Dogleg, OneUnknownIsCutToTheBoundaryWithItsSign) {
  struct Case {
    const char *behaviour;
    double r, diag, qtb, delta, expected;
  };
  const Case cases[] = {
      {"inside", 2.0, 1.0, -3.0, 10.0, -1.5},
      {"cut back, scaled", 2.0, 4.0, -3.0, 1.0, -0.25},
      {"cut back, positive", -0.5, 1.0, -3.0, 2.0, 2.0},
  };
  for (const Case &c : cases) {
    const Problem p{1, {c.r}, {c.diag}, {c.qtb}};
    EXPECT_NEAR(step(p, c.delta).x[0], c.expected, 1e-15) << c.behaviour;
  }
}

}  // namespace

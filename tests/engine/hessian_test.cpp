#include "engine/hessian.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using korvex::engine::richardson_hessian;

// f(x) = exp(x0 - 2 x1) + x0^2 x2 + ln(1 + x1^2 x2^2): every entry of its
// Hessian is nonzero, written out by hand below.
double f(const double *x) {
  return std::exp(x[0] - 2 * x[1]) + x[0] * x[0] * x[2] + std::log1p(x[1] * x[1] * x[2] * x[2]);
}

std::vector<double> exact_hessian(const double *x) {
  const double e = std::exp(x[0] - 2 * x[1]);
  const double a = x[1], b = x[2];
  const double u = 1 + a * a * b * b;
  // d2/da2 ln u = (2 b^2 u - (2 a b^2)^2) / u^2, and alike.
  const double laa = (2 * b * b * u - 4 * a * a * b * b * b * b) / (u * u);
  const double lbb = (2 * a * a * u - 4 * a * a * a * a * b * b) / (u * u);
  const double lab = (4 * a * b * u - (2 * a * b * b) * (2 * a * a * b)) / (u * u);
  const double h00 = e + 2 * x[2], h01 = -2 * e, h02 = 2 * x[0];
  const double h11 = 4 * e + laa, h12 = lab, h22 = lbb;
  return {h00, h01, h02, h01, h11, h12, h02, h12, h22};
}

TEST(RichardsonHessian, MatchesTheHessianWorkedOutByHand) {
  for (const std::vector<double> &x :
       {std::vector<double>{0.3, -0.2, 1.5}, {-1.0, 0.7, 0.4}, {2.0, 1.0, -0.8}}) {
    const std::vector<double> step(3, 1e-3);
    std::vector<double> h(9);
    ASSERT_TRUE(richardson_hessian(3, x.data(), step.data(), f, h.data()));
    const std::vector<double> want = exact_hessian(x.data());
    for (int e = 0; e < 9; ++e)
      EXPECT_NEAR(h[e], want[e], 1e-7 * (1 + std::fabs(want[e]))) << "entry " << e;
  }
}

TEST(RichardsonHessian, ExtrapolationBeatsTheSingleDifference) {
  // With a coarse step the plain central difference is off by c h^2; the
  // extrapolated value must be far closer.
  const double x[] = {0.3, -0.2, 1.5};
  const std::vector<double> step(3, 0.05);
  std::vector<double> h(9);
  ASSERT_TRUE(richardson_hessian(3, x, step.data(), f, h.data()));
  const std::vector<double> want = exact_hessian(x);
  double xp[3] = {x[0] + 0.05, x[1], x[2]}, xm[3] = {x[0] - 0.05, x[1], x[2]};
  const double plain = (f(xp) - 2 * f(x) + f(xm)) / (0.05 * 0.05);
  EXPECT_LT(std::fabs(h[0] - want[0]), 0.01 * std::fabs(plain - want[0]));
}

TEST(RichardsonHessian, APointWhereTheFunctionIsUndefinedFails) {
  const auto g = [](const double *x) { return x[0] > 0.5005 ? std::nan("") : x[0] * x[0]; };
  const double x[] = {0.5};
  const double step[] = {1e-3};
  double h = 0;
  EXPECT_FALSE(richardson_hessian(1, x, step, g, &h));
  const double y[] = {0.2};
  ASSERT_TRUE(richardson_hessian(1, y, step, g, &h));
  EXPECT_NEAR(h, 2.0, 1e-9);
}

}  // namespace

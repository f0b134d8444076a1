// Machine constants bit for bit, and the norm against a naive sum of squares
// where that cannot overflow and against exact values where it would.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "korvex.h"
#include "solver/enorm.hpp"
#include "solver/machine.hpp"

namespace {

// Comparing patterns is stricter than ==: it tells 0 from -0 and lets a NaN equal itself.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(MachineConstant, StoredPatternsInBothFamilies) {
  struct Case {
    const char *behaviour;
    std::int32_t which;
    std::uint64_t pattern;
  };
  // Selectors 1 and 2 have constants of their own; 3, 0 and -7 show that any other tested selector
  // falls through to the largest magnitude.
  const Case cases[] = {
      {"precision, 53 ulps below 2^-52", 1, 0x3CAFFFFFFFFFFFCBu},
      {"smallest magnitude, a subnormal", 2, 0x000FFFFFFFFFFFFDu},
      {"3 selects the largest magnitude", 3, 0x7FE000000000000Au},
      {"0 selects the largest magnitude", 0, 0x7FE000000000000Au},
      {"negative selects the largest magnitude", -7, 0x7FE000000000000Au},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(bits(dpmpar_(&c.which)), c.pattern) << c.behaviour;
    EXPECT_EQ(bits(dpmparcont_(&c.which)), c.pattern) << c.behaviour;
  }
  // The stored constants are close to the limits of double but not equal to them. The largest is
  // just above 2^1023, so its ratio to max() is 0.5 to within about 1.2e-15.
  EXPECT_LT(korvex::solver::kMachinePrecision, std::numeric_limits<double>::epsilon());
  EXPECT_LT(korvex::solver::kSmallestMagnitude, std::numeric_limits<double>::min());
  EXPECT_NEAR(korvex::solver::kLargestMagnitude / std::numeric_limits<double>::max(), 0.5, 1e-14);
}

TEST(Norm, ThresholdsAreTheNearestDoubles) {
  // Equality is exact, so a threshold off by even one unit in the last place fails.
  EXPECT_EQ(korvex::solver::kNormDwarf, std::stod("3.834e-20"));
  EXPECT_EQ(korvex::solver::kNormGiant, std::stod("1.304e19"));
}

double naive(const std::vector<double> &x) {
  // Where long double is wider than double, the sum carries extra digits and the result is rounded
  // to double at the end, which makes it a usable reference.
  long double s = 0.0L;
  for (double v : x) s += static_cast<long double>(v) * v;
  return static_cast<double>(std::sqrt(s));
}

double both_families(const std::vector<double> &x) {
  const auto n = static_cast<std::int32_t>(x.size());
  const double plain = enorm_(&n, x.data());
  // Tests that go through this helper cover both twins, which must agree bit for bit. For an empty
  // vector data() may be null, so neither may read it when n is 0.
  EXPECT_EQ(bits(plain), bits(enormcont_(&n, x.data())));
  return plain;
}

TEST(Norm, OrdinaryVectorsAgreeWithTheSumOfSquares) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int len : {1, 2, 3, 10, 257}) {
    std::vector<double> x(len);
    // At about 1e3 the components lie well between the two thresholds, even with the upper one
    // divided by 257, so this exercises the unscaled sum.
    for (double &v : x) v = normal(rng) * 1e3;
    EXPECT_NEAR(both_families(x), naive(x), 4e-16 * naive(x)) << len;
  }
}

TEST(Norm, ExtremeComponentsNeitherOverflowNorUnderflow) {
  struct Case {
    const char *behaviour;
    std::vector<double> x;
    double expected;
    // Relative tolerance; 0 demands the exact double.
    double rel;
  };
  // Plain squares fail here: 1e300 squared overflows to infinity, while 1e-300 and 1e-320 squared
  // become 0. A subnormal also has few digits: 1e-320 is about 2024 of the smallest steps, so the
  // norm of two of them, about 2862 steps, can be off by 3.5e-4 through rounding alone, hence 1e-3
  // for that case.
  const double big = 1e300, tiny = 1e-300, sub = 1e-320;
  const Case cases[] = {
      {"empty vector", {}, 0.0, 0.0},
      {"zeros", {0.0, -0.0, 0.0}, 0.0, 0.0},
      {"single huge component", {-big}, big, 0.0},
      {"single tiny component", {tiny}, tiny, 0.0},
      {"single subnormal component", {sub}, sub, 0.0},
      {"3-4-5 at 1e300", {3 * big, 0.0, -4 * big}, 5 * big, 2e-16},
      {"3-4-5 at 1e-300", {3 * tiny, 4 * tiny}, 5 * tiny, 2e-16},
      {"two equal subnormals", {sub, sub}, std::sqrt(2.0) * sub, 1e-3},
      {"huge drowns ordinary and drops tiny", {1e200, 1.0, 1e-30}, 1e200, 0.0},
      {"ordinary with tiny: tiny negligible", {3.0, 4.0, 1e-25}, 5.0, 2e-16},
      {"tiny middle sum beside tinier dwarfs",
       {1e-19, 3.834e-20},
       std::hypot(1e-19, 3.834e-20),
       2e-16},
      {"dwarfs dominate a very small middle sum",
       {1e-10 * 1e-9, 3e-20, 4e-20},
       std::sqrt(1e-38 + 9e-40 + 16e-40),
       4e-16},
  };
  for (const Case &c : cases) {
    const double got = both_families(c.x);
    EXPECT_TRUE(std::isfinite(got)) << c.behaviour;
    EXPECT_NEAR(got, c.expected, c.rel * c.expected) << c.behaviour;
  }
}

TEST(Norm, NegativeCountIsEmpty) {
  const std::int32_t n = -3;
  // The array holds a nonzero element, so a routine that read it despite the negative count would
  // return 1 instead of 0.
  const double x[1] = {1.0};
  EXPECT_EQ(enorm_(&n, x), 0.0);
}

TEST(Norm, GiantThresholdScalesWithTheCount) {
  // Ten components of 1.5e18 exceed 1.304e19 / 10 and take the scaled path;
  // the result is still exact to rounding.
  const std::vector<double> x(10, 1.5e18);
  EXPECT_NEAR(both_families(x), std::sqrt(10.0) * 1.5e18, 1e-15 * 1.5e19);
  // With a million components the threshold drops to 1.304e13, so 1e16 now counts as giant
  // although it would not among ten. The norm is sqrt(1e6) * 1e16 = 1e19, and the looser tolerance
  // leaves room for rounding over a million additions.
  const std::vector<double> y(1000000, 1e16);
  EXPECT_NEAR(both_families(y), 1e19, 1e-12 * 1e19);
}

}  // namespace

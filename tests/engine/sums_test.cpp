// The M-steps' sums, checked by identities that hold whatever the code does
// inside: totals over experts, over categories and over cells.
#include <gtest/gtest.h>
#include <cstdint>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/log_positive.hpp"
#include "engine/sums.hpp"

namespace korvex::engine {
namespace {

constexpr double kSentinel = -12345.0;

struct Fixture {
  // Five individuals, two experts, two covariates, two categorical variables
  // with 3 and 2 categories; posteriors sum to 1 over the experts.
  std::int32_t n = 5, p = 2, k = 2, ncat = 2, maxcat = 3;
  std::vector<double> x = {1, 2, 3, 4, 5, /**/ -1, 0.5, 2, 0, 7};
  std::vector<std::int32_t> cat = {1, 2, 3, 1, 3, /**/ 2, 1, 1, 2, 2};
  std::vector<double> post = {0.9, 0.2, 0.5, 1.0, 0.3, /**/ 0.1, 0.8, 0.5, 0.0, 0.7};
};

TEST(Sums, TotalsAndCovariateSumsAddUpOverExperts) {
  Fixture f;
  std::vector<double> wsum(2, kSentinel), xsum(4, kSentinel);
  posterior_totals(f.n, f.k, f.post.data(), wsum.data());
  covariate_sums(f.n, f.p, f.k, f.x.data(), f.post.data(), xsum.data());
  EXPECT_NEAR(wsum[0] + wsum[1], f.n, 1e-12);
  EXPECT_NEAR(wsum[0], 2.9, 1e-12);
  // Posteriors sum to one, so the experts' sums are the plain column sums.
  EXPECT_NEAR(xsum[0] + xsum[1], 15.0, 1e-12);
  EXPECT_NEAR(xsum[2] + xsum[3], 8.5, 1e-12);
  EXPECT_NEAR(xsum[0], 0.9 * 1 + 0.2 * 2 + 0.5 * 3 + 1.0 * 4 + 0.3 * 5, 1e-12);
}

TEST(Sums, CategorySumsCountCategoriesAndAddUpToTotals) {
  Fixture f;
  std::vector<double> catsum(static_cast<std::size_t>(f.k * f.ncat * f.maxcat), kSentinel);
  std::vector<double> wsum(2);
  category_sums(f.n, f.ncat, f.maxcat, f.k, f.cat.data(), f.post.data(), catsum.data());
  posterior_totals(f.n, f.k, f.post.data(), wsum.data());
  auto at = [&](int k, int l, int c) {
    return catsum[static_cast<std::size_t>(std::int64_t{k} + l * 2 + (c - 1) * 4)];
  };
  // Over experts: the category counts.
  EXPECT_NEAR(at(0, 0, 1) + at(1, 0, 1), 2.0, 1e-12);
  EXPECT_NEAR(at(0, 0, 3) + at(1, 0, 3), 2.0, 1e-12);
  EXPECT_NEAR(at(0, 1, 3) + at(1, 1, 3), 0.0, 1e-12);  // variable 2 has no category 3
  // Over categories: the expert's total.
  for (int k = 0; k < 2; ++k)
    for (int l = 0; l < 2; ++l)
      EXPECT_NEAR(at(k, l, 1) + at(k, l, 2) + at(k, l, 3), wsum[static_cast<std::size_t>(k)],
                  1e-12);
}

TEST(Sums, CellSumsAddUpToCovariateSums) {
  Fixture f;
  const std::int32_t ncell = 3;
  std::vector<double> cx(static_cast<std::size_t>(f.k * f.p * ncell), kSentinel);
  std::vector<double> xsum(4);
  cell_sums(f.n, f.p, ncell, f.k, f.cat.data(), f.x.data(), f.post.data(), cx.data());
  covariate_sums(f.n, f.p, f.k, f.x.data(), f.post.data(), xsum.data());
  for (int k = 0; k < 2; ++k)
    for (int m = 0; m < 2; ++m) {
      double s = 0.0;
      for (int c = 0; c < ncell; ++c)
        s += cx[static_cast<std::size_t>(std::int64_t{k} + m * 2 + c * 4)];
      EXPECT_NEAR(s, xsum[static_cast<std::size_t>(k + m * 2)], 1e-12);
    }
  // Cell 2 holds individual 2 only: 0.2 * 2 for expert 1, covariate 1.
  EXPECT_NEAR(cx[0 + 0 * 2 + 1 * 4], 0.4, 1e-12);
}

TEST(Sums, CategoricalFactorsAreProductsOfTheIndividualsCategories) {
  Fixture f;
  // CATPR(l,c,k): expert 1 uniform-ish, expert 2 putting 0 on one category.
  std::vector<double> catpr(static_cast<std::size_t>(f.ncat * f.maxcat * f.k));
  auto pr = [&](int l, int c, int k) -> double & {
    return catpr[static_cast<std::size_t>(std::int64_t{l} + (c - 1) * 2 + k * 6)];
  };
  pr(0, 1, 0) = 0.2;
  pr(0, 2, 0) = 0.3;
  pr(0, 3, 0) = 0.5;
  pr(1, 1, 0) = 0.4;
  pr(1, 2, 0) = 0.6;
  pr(0, 1, 1) = 0.0;
  pr(0, 2, 1) = 0.5;
  pr(0, 3, 1) = 0.5;
  pr(1, 1, 1) = 0.9;
  pr(1, 2, 1) = 0.1;
  std::vector<double> fac(static_cast<std::size_t>(f.n * f.k), kSentinel);
  categorical_factors(f.n, f.ncat, f.maxcat, f.k, f.cat.data(), catpr.data(), fac.data());
  EXPECT_DOUBLE_EQ(fac[0], 0.2 * 0.6);  // individual 1: codes (1, 2), expert 1
  EXPECT_DOUBLE_EQ(fac[2], 0.5 * 0.4);  // individual 3: codes (3, 1)
  EXPECT_DOUBLE_EQ(fac[5 + 0], 0.0);    // expert 2 gives category 1 of c1 nothing
  EXPECT_DOUBLE_EQ(fac[5 + 1], 0.5 * 0.9);
  // Summed over every combination of codes, the factors of one expert are 1.
  double total = 0.0;
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 2; ++b) total += pr(0, a, 0) * pr(1, b, 0);
  EXPECT_NEAR(total, 1.0, 1e-12);
}

TEST(Sums, OwnLogarithmIsWithinAFewUlpOfTheStandardOneDownToSubnormals) {
  // Powers of two and their neighbours, both ends of the mantissa interval,
  // subnormals, and a sweep through (0, 1].
  std::vector<double> xs = {1.0,
                            0.5,
                            2.0,
                            std::nextafter(1.0, 0.0),
                            std::nextafter(1.0, 2.0),
                            1.4142135623730951,
                            1.4142135623730950,
                            0.7071067811865476,
                            0x1p-1022,
                            std::nextafter(0x1p-1022, 0.0),
                            0x1p-1074,
                            3e-310,
                            1e300};
  for (int j = 1; j <= 2000; ++j) xs.push_back(j / 2000.0);
  for (double x : xs) {
    const double want = std::log(x), got = log_of_positive(x);
    EXPECT_NEAR(got, want,
                4 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(want)))
        << x;
  }
}

TEST(Sums, OwnExponentialIsWithinTwoUlpFromUnderflowToOverflow) {
  // The reduction's boundaries (multiples of ln 2 / 2), the subnormal range,
  // both ends of the range, and a sweep over [-745, 709].
  std::vector<double> xs = {0.0,
                            -0.0,
                            -0.34657359027997264,
                            -0.34657359027997270,
                            -1.0,
                            -700.,
                            -708.39641853226408,
                            -709.0,
                            -720.0,
                            -744.,
                            -745.0,
                            -1e-300,
                            1e-300,
                            0.5,
                            1.0,
                            0.34657359027997264,
                            700.0,
                            709.0,
                            709.78};
  for (int j = 0; j <= 20000; ++j) xs.push_back(-745.0 + 1454.0 * j / 20000.0);
  for (double x : xs) {
    const double want = std::exp(x), got = exp_of(x);
    const double ulp = std::nextafter(want, HUGE_VAL) - want;
    EXPECT_LE(std::fabs(got - want), 2 * std::max(ulp, 0x1p-1074)) << x;
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (double x : {-746.0, -800.0, -1e308, -kInf}) EXPECT_EQ(exp_of(x), 0.0) << x;
  for (double x : {709.8, 800.0, 1e308, kInf}) EXPECT_EQ(exp_of(x), kInf) << x;
}

TEST(Sums, PosteriorLogSumCountsZerosAndAddsPLogP) {
  // More entries than the lanes of the loop, and a tail.
  std::vector<double> post;
  double want = 0.0;
  for (int j = 0; j < 37; ++j) {
    const double q = j % 5 == 0 ? 0.0 : 1.0 / (j + 1);
    post.push_back(q);
    if (q > 0) want += q * std::log(q);
  }
  std::size_t zeros = 0;
  EXPECT_NEAR(posterior_log_sum(post.size(), post.data(), zeros), want, 1e-14);
  EXPECT_EQ(zeros, 8u);
}

}  // namespace
}  // namespace korvex::engine

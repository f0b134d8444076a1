// QR factorisation and Q formation: Q^T Q = I and Q R = A P for square, tall
// and wide matrices, with and without pivoting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "korvex.h"

namespace {

constexpr double kSentinel = -777.0;

struct Factored {
  std::int32_t m, n;
  std::vector<double> a;  // as left by the factorisation
  std::vector<std::int32_t> perm;
  std::vector<double> diagr, colnrm;
  std::vector<double> q;  // m x m
};

// Factorises the m by n matrix a (leading dimension lda >= m) and forms Q.
Factored factor(std::int32_t m, std::int32_t n, std::int32_t lda, const std::vector<double> &a,
                bool pivot, bool cont = false) {
  Factored f{m,
             n,
             a,
             std::vector<std::int32_t>(n, -1),
             std::vector<double>(n, kSentinel),
             std::vector<double>(n, kSentinel),
             {}};
  std::vector<double> work(n, kSentinel);
  const std::int32_t piv = pivot ? 1 : 0, lperm = n;
  (cont ? qrfaccont_ : qrfac_)(&m, &n, f.a.data(), &lda, &piv, f.perm.data(), &lperm,
                               f.diagr.data(), f.colnrm.data(), work.data());
  const std::int32_t k = std::min(m, n);
  f.q.assign(static_cast<std::size_t>(m) * m, kSentinel);
  for (std::int32_t j = 0; j < k; ++j)
    for (std::int32_t i = 0; i < m; ++i) f.q[i + j * m] = f.a[i + j * lda];
  std::vector<double> qwork(m, kSentinel);
  (cont ? qformcont_ : qform_)(&m, &n, f.q.data(), &m, qwork.data());
  return f;
}

std::vector<double> random_matrix(std::int32_t rows, std::int32_t cols, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> a(static_cast<std::size_t>(rows) * cols);
  for (double &v : a) v = normal(rng);
  return a;
}

void expect_orthogonal(const Factored &f, const char *what) {
  for (std::int32_t i = 0; i < f.m; ++i)
    for (std::int32_t j = 0; j < f.m; ++j) {
      double s = 0.0;
      for (std::int32_t l = 0; l < f.m; ++l) s += f.q[l + i * f.m] * f.q[l + j * f.m];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14) << what << " (" << i << "," << j << ")";
    }
}

// Q R reproduces the permuted input: column j of Q R is column perm(j) of A.
void expect_reproduces(const Factored &f, std::int32_t lda, const std::vector<double> &input,
                       bool pivot, const char *what) {
  const std::int32_t k = std::min(f.m, f.n);
  for (std::int32_t j = 0; j < f.n; ++j) {
    const std::int32_t src = pivot ? f.perm[j] - 1 : j;
    for (std::int32_t i = 0; i < f.m; ++i) {
      double s = 0.0;
      for (std::int32_t l = 0; l < f.m; ++l) {
        double r = 0.0;
        // Above the diagonal of R, or in the trailing columns of a wide R.
        if ((l < j && l < k) || j >= k)
          r = f.a[l + j * lda];
        else if (l == j)
          r = f.diagr[j];
        s += f.q[i + l * f.m] * r;
      }
      EXPECT_NEAR(s, input[i + src * lda], 1e-13) << what << " (" << i << "," << j << ")";
    }
  }
}

TEST(QrFactorisation, ReproducesSquareTallAndWideMatricesWithAndWithoutPivoting) {
  struct Case {
    const char *behaviour;
    std::int32_t m, n, lda;
  };
  const Case cases[] = {
      {"square 5x5", 5, 5, 5},    {"tall 7x3", 7, 3, 7},
      {"wide 3x6", 3, 6, 3},      {"square with a larger leading dimension", 4, 4, 6},
      {"single column", 4, 1, 4}, {"single row", 1, 4, 1},
  };
  std::uint64_t seed = 11;
  for (const Case &c : cases)
    for (bool pivot : {false, true})
      for (bool cont : {false, true}) {
        const std::vector<double> a = random_matrix(c.lda, c.n, ++seed);
        const Factored f = factor(c.m, c.n, c.lda, a, pivot, cont);
        expect_orthogonal(f, c.behaviour);
        expect_reproduces(f, c.lda, a, pivot, c.behaviour);
        for (std::int32_t j = 0; j < c.n; ++j) {
          double s = 0.0;
          for (std::int32_t i = 0; i < c.m; ++i) s += a[i + j * c.lda] * a[i + j * c.lda];
          EXPECT_NEAR(f.colnrm[j], std::sqrt(s), 1e-14) << c.behaviour << " column norm " << j;
        }
        if (!pivot) EXPECT_EQ(f.perm, std::vector<std::int32_t>(c.n, -1)) << c.behaviour;
        if (pivot) {
          // Pivoting takes columns in order of decreasing remaining norm, so
          // the diagonal of R does not grow in magnitude.
          for (std::int32_t j = 1; j < std::min(c.m, c.n); ++j)
            EXPECT_LE(std::fabs(f.diagr[j]), std::fabs(f.diagr[j - 1]) * (1 + 1e-14))
                << c.behaviour;
        }
      }
}

TEST(QrFactorisation, OneByOneNegative) {
  const Factored f = factor(1, 1, 1, {-3.0}, false);
  EXPECT_EQ(f.diagr[0], 3.0);
  EXPECT_EQ(f.a[0], 2.0);
  EXPECT_EQ(f.q[0], -1.0);
}

TEST(QrFactorisation, ZeroColumnIsNoReflection) {
  // Column 1 is zero: DIAGR(1) = -0.0, the column is untouched, and the
  // identity stands in for its reflection.
  const std::vector<double> a = {0.0, 0.0, 0.0, 1.0, 2.0, 2.0};
  const Factored f = factor(3, 2, 3, a, false);
  EXPECT_EQ(f.diagr[0], 0.0);
  EXPECT_TRUE(std::signbit(f.diagr[0]));
  EXPECT_EQ(std::vector<double>(f.a.begin(), f.a.begin() + 3), std::vector<double>(3, 0.0));
  EXPECT_EQ(f.a[3], 1.0);  // R(1,2) is A(1,2) unchanged
  expect_orthogonal(f, "zero column");
  expect_reproduces(f, 3, a, false, "zero column");
}

TEST(QrFactorisation, PivotTiesGoToTheLeftmostColumn) {
  // Columns 2 and 3 have the same, largest norm: column 2 comes first.
  const std::vector<double> a = {1.0, 0.0, 0.0, 0.0, 3.0, 4.0, 4.0, 0.0, 3.0};
  const Factored f = factor(3, 3, 3, a, true);
  EXPECT_EQ(f.perm[0], 2);
  EXPECT_EQ(std::fabs(f.diagr[0]), 5.0);
  expect_reproduces(f, 3, a, true, "tie");
  const Factored g = factor(3, 3, 3, {0.0, 3.0, 4.0, 4.0, 0.0, 3.0, 5.0, 0.0, 0.0}, true);
  EXPECT_EQ(g.perm[0], 1) << "all equal: no exchange";
}

TEST(QrFactorisation, WideWithoutPivotingKeepsInputNormsBeyondTheReflections) {
  const std::vector<double> a = random_matrix(2, 4, 3);
  const Factored f = factor(2, 4, 2, a, false);
  for (std::int32_t j = 2; j < 4; ++j) EXPECT_EQ(f.diagr[j], f.colnrm[j]);
}

TEST(QrFactorisation, LeadingDimensionBelowRowsIsRefused) {
  std::vector<double> a = {1.0, 2.0, 3.0, 4.0};
  const std::vector<double> before = a;
  const std::int32_t m = 3, n = 1, lda = 2, piv = 0, lperm = 1;
  std::int32_t perm = -1;
  double d = kSentinel, c = kSentinel, w = kSentinel;
  qrfac_(&m, &n, a.data(), &lda, &piv, &perm, &lperm, &d, &c, &w);
  EXPECT_EQ(a, before);
  EXPECT_EQ(d, kSentinel);
}

}  // namespace

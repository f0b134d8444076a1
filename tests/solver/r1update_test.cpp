// The rank-one update against the matrix it must produce, (S + u v^T) Q with
// Q the rotations the Givens application rebuilds, and against a fresh
// factorisation of R + v u^T.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "korvex.h"
#include "solver/r1update.hpp"

namespace {

constexpr double kSentinel = -777.0;

// Lower trapezoidal m x n packed by columns.
std::vector<double> pack(std::int32_t m, std::int32_t n, const std::vector<double> &s) {
  std::vector<double> p;
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = j; i < m; ++i) p.push_back(s[i + j * m]);
  return p;
}

std::vector<double> unpack(std::int32_t m, std::int32_t n, const std::vector<double> &p) {
  std::vector<double> s(static_cast<std::size_t>(m) * n, 0.0);
  std::size_t q = 0;
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = j; i < m; ++i) s[i + j * m] = p[q++];
  return s;
}

struct Update {
  std::vector<double> spack, vrot, wrot, q;  // q: n x n rotations, I * Q
  std::int32_t singul = -1;
};

Update run(std::int32_t m, std::int32_t n, const std::vector<double> &s,
           const std::vector<double> &u, const std::vector<double> &v, bool cont = false) {
  Update r{pack(m, n, s), v, std::vector<double>(m, kSentinel), {}, -1};
  const auto ls = static_cast<std::int32_t>(r.spack.size());
  (cont ? r1updtcont_ : r1updt_)(&m, &n, r.spack.data(), &ls, u.data(), r.vrot.data(),
                                 r.wrot.data(), &r.singul);
  r.q.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (std::int32_t j = 0; j < n; ++j) r.q[j + j * n] = 1.0;
  (cont ? r1mpyqcont_ : r1mpyq_)(&n, &n, r.q.data(), &n, r.vrot.data(), r.wrot.data());
  return r;
}

// (S + u v^T) Q equals the new factor, which is lower trapezoidal, and Q is
// orthogonal.
void expect_update_property(std::int32_t m, std::int32_t n, const std::vector<double> &s,
                            const std::vector<double> &u, const std::vector<double> &v,
                            const Update &r, double tol, const char *what) {
  const std::vector<double> snew = unpack(m, n, r.spack);
  for (std::int32_t i = 0; i < m; ++i)
    for (std::int32_t j = 0; j < n; ++j) {
      double x = 0.0;
      for (std::int32_t l = 0; l < n; ++l) x += (s[i + l * m] + u[i] * v[l]) * r.q[l + j * n];
      EXPECT_NEAR(x, snew[i + j * m], tol) << what << " (" << i << "," << j << ")";
    }
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = 0; j < n; ++j) {
      double x = 0.0;
      for (std::int32_t l = 0; l < n; ++l) x += r.q[l + i * n] * r.q[l + j * n];
      EXPECT_NEAR(x, i == j ? 1.0 : 0.0, 1e-14) << what;
    }
}

std::vector<double> random_lower(std::int32_t m, std::int32_t n, std::mt19937_64 &rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> s(static_cast<std::size_t>(m) * n, 0.0);
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = j; i < m; ++i) s[i + j * m] = normal(rng) + (i == j ? 3.0 : 0.0);
  return s;
}

std::vector<double> random_vector(std::int32_t n, std::mt19937_64 &rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> v(n);
  for (double &x : v) x = normal(rng);
  return v;
}

TEST(RankOneUpdate, ProducesTheRotatedUpdatedFactor) {
  struct Case {
    const char *behaviour;
    std::int32_t m, n;
  };
  const Case cases[] = {
      {"square 5", 5, 5}, {"tall 6x3", 6, 3}, {"square 2", 2, 2}, {"single column 4x1", 4, 1}};
  std::mt19937_64 rng(5);
  for (const Case &c : cases)
    for (bool cont : {false, true}) {
      const std::vector<double> s = random_lower(c.m, c.n, rng);
      const std::vector<double> u = random_vector(c.m, rng), v = random_vector(c.n, rng);
      const Update r = run(c.m, c.n, s, u, v, cont);
      expect_update_property(c.m, c.n, s, u, v, r, 1e-13, c.behaviour);
      EXPECT_EQ(r.singul, 0) << c.behaviour;
      // wrot(n..m) end as a copy of the new last column.
      for (std::int32_t i = c.n - 1; i < c.m; ++i)
        EXPECT_EQ(r.wrot[i], unpack(c.m, c.n, r.spack)[i + (c.n - 1) * c.m]) << c.behaviour;
    }
}

TEST(RankOneUpdate, AgreesWithAFreshFactorisationUpToRowSigns) {
  // S = R^T: the new S^T is an upper triangular factor of R + v u^T, which a
  // Householder factorisation determines up to the sign of each row.
  const std::int32_t n = 5;
  std::mt19937_64 rng(17);
  const std::vector<double> s = random_lower(n, n, rng);
  const std::vector<double> u = random_vector(n, rng), v = random_vector(n, rng);
  const Update r = run(n, n, s, u, v);
  const std::vector<double> snew = unpack(n, n, r.spack);

  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = 0; j < n; ++j) a[i + j * n] = s[j + i * n] + v[i] * u[j];
  std::vector<double> diagr(n), colnrm(n), work(n);
  std::int32_t perm = 0;
  const std::int32_t piv = 0, one = 1;
  qrfac_(&n, &n, a.data(), &n, &piv, &perm, &one, diagr.data(), colnrm.data(), work.data());
  for (std::int32_t i = 0; i < n; ++i) {
    const double sign = (snew[i + i * n] > 0) == (diagr[i] > 0) ? 1.0 : -1.0;
    EXPECT_NEAR(snew[i + i * n], sign * diagr[i], 1e-12) << "diagonal " << i;
    for (std::int32_t j = i + 1; j < n; ++j)
      EXPECT_NEAR(snew[j + i * n], sign * a[i + j * n], 1e-12) << "R(" << i << "," << j << ")";
  }
}

TEST(RankOneUpdate, ZeroRotationVectorMakesNoFirstSequence) {
  const std::int32_t m = 3, n = 3;
  std::mt19937_64 rng(23);
  const std::vector<double> s = random_lower(m, n, rng);
  const std::vector<double> u = random_vector(m, rng), v = {0.0, 0.0, 2.0};
  const Update r = run(m, n, s, u, v);
  EXPECT_EQ(r.vrot[0], 0.0);
  EXPECT_EQ(r.vrot[1], 0.0);
  EXPECT_EQ(r.vrot[2], 2.0);
  expect_update_property(m, n, s, u, v, r, 1e-13, "v along the last axis");
}

TEST(RankOneUpdate, NegligibleCosineIsStoredAsOne) {
  // |v(2)| / |v(1)| is so small that the cosine times the largest magnitude
  // is below 1: the descriptor is 1 and rebuilds as c = 0, s = 1.
  const std::int32_t m = 2, n = 2;
  const std::vector<double> full = {2.0, 1.0, 0.0, 3.0};
  const std::vector<double> u = {0.5, -0.25}, v = {1.0, 1e-310};
  const Update r = run(m, n, full, u, v);
  EXPECT_EQ(r.vrot[0], 1.0);
  const korvex::solver::Rotation rot = korvex::solver::rotation_from_descriptor(1.0);
  EXPECT_EQ(rot.c, 0.0);
  EXPECT_EQ(rot.s, 1.0);
  expect_update_property(m, n, full, u, v, r, 1e-14, "negligible cosine");
}

TEST(RankOneUpdate, EqualMagnitudesTakeTheTangentBranch) {
  const std::vector<double> full = {2.0, 1.0, 0.0, 3.0};
  const std::vector<double> u = {0.5, -0.25}, v = {-1.5, 1.5};
  const Update r = run(2, 2, full, u, v);
  EXPECT_NEAR(r.vrot[0], -std::sqrt(0.5), 3e-16) << "tau is the sine, t = -1";
  expect_update_property(2, 2, full, u, v, r, 1e-14, "tie");
}

TEST(RankOneUpdate, SingularResultIsFlagged) {
  // (I + u v^T) with u = (-1, 0), v = (1, 0) is singular: a zero diagonal.
  const std::vector<double> identity = {1.0, 0.0, 0.0, 1.0};
  const Update r = run(2, 2, identity, {-1.0, 0.0}, {1.0, 0.0});
  EXPECT_EQ(r.singul, 1);
  expect_update_property(2, 2, identity, {-1.0, 0.0}, {1.0, 0.0}, r, 0.0, "singular");
  const Update z = run(1, 1, {0.0}, {1.0}, {0.0});
  EXPECT_EQ(z.singul, 1) << "single column stays zero";
}

TEST(RankOneUpdate, SingleColumnOnlyAddsTheRankOneTerm) {
  const Update r = run(3, 1, {1.0, 2.0, 3.0}, {1.0, -1.0, 0.5}, {2.0});
  EXPECT_EQ(r.spack, (std::vector<double>{3.0, 0.0, 4.0}));
  EXPECT_EQ(r.singul, 0);
  EXPECT_EQ(r.q, std::vector<double>{1.0}) << "the application leaves A unchanged";
}

TEST(RankOneUpdate, ShapesWithoutAPackedFactorAreRefusedUntouched) {
  // n = 0 has nothing to update and is not singular; n > m is not lower
  // trapezoidal and is reported singular with every array untouched.
  std::vector<double> sp = {1.0, 2.0}, vr = {3.0, 4.0}, wr = {kSentinel};
  const std::vector<double> u = {1.0};
  const std::int32_t m = 1, n = 2, zero = 0, ls = 2;
  std::int32_t singul = -1;
  r1updt_(&m, &n, sp.data(), &ls, u.data(), vr.data(), wr.data(), &singul);
  EXPECT_EQ(singul, 1);
  EXPECT_EQ(sp, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(vr, (std::vector<double>{3.0, 4.0}));
  EXPECT_EQ(wr[0], kSentinel);
  r1updt_(&m, &zero, sp.data(), &ls, u.data(), vr.data(), wr.data(), &singul);
  EXPECT_EQ(singul, 0);
  EXPECT_EQ(wr[0], kSentinel);
}

}  // namespace

// Cholesky inversion and log-determinant, against Eigen's eigen-decomposition
// (an independent route to both) and by the defining identity C * C^-1 = I.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/covariance.hpp"

namespace korvex::engine {
namespace {

constexpr double kSentinel = -999.0;

Eigen::MatrixXd spd(int p, double scale) {
  Eigen::MatrixXd a(p, p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) a(i, j) = std::sin(1.0 + i * 3.1 + j * 1.7);
  Eigen::MatrixXd c = a * a.transpose() + 0.5 * Eigen::MatrixXd::Identity(p, p);
  // Covariates in very different units.
  for (int i = 0; i < p; ++i) {
    c.row(i) *= std::pow(scale, i);
    c.col(i) *= std::pow(scale, i);
  }
  return c;
}

TEST(Covariance, InverseAndLogDeterminantMatchAnEigenDecomposition) {
  struct Case {
    const char *name;
    int p;
    double scale;
  };
  for (const Case c :
       {Case{"one covariate", 1, 1.0}, Case{"four covariates", 4, 1.0},
        Case{"units from 1 to 1e9", 4, 1e3}, Case{"units from 1 to 1e-12", 5, 1e-3}}) {
    SCOPED_TRACE(c.name);
    const Eigen::MatrixXd cov = spd(c.p, c.scale);
    std::vector<double> inv(static_cast<std::size_t>(c.p * c.p), kSentinel);
    double logdet = kSentinel;
    ASSERT_TRUE(invert_covariance(c.p, cov.data(), inv.data(), logdet));
    const Eigen::Map<const Eigen::MatrixXd> ci(inv.data(), c.p, c.p);
    // C * C^-1 = I, judged on the correlation scale so that units do not matter.
    const Eigen::VectorXd d = cov.diagonal().cwiseSqrt();
    const Eigen::MatrixXd prod = d.asDiagonal().inverse() * cov * ci * d.asDiagonal();
    EXPECT_LT((prod - Eigen::MatrixXd::Identity(c.p, c.p)).cwiseAbs().maxCoeff(), 1e-10);
    // det(D C D) = det(C) det(D)^2, with the unscaled determinant from the
    // eigenvalues (the eigen-solver itself is not accurate on badly scaled
    // matrices).
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(spd(c.p, 1.0));
    double expected = eig.eigenvalues().array().log().sum();
    for (int i = 0; i < c.p; ++i) expected += 2.0 * i * std::log(c.scale);
    EXPECT_NEAR(logdet, expected, 1e-9 * (1.0 + std::fabs(logdet)));
    EXPECT_EQ((ci - ci.transpose()).cwiseAbs().maxCoeff(), 0.0);
  }
}

TEST(Covariance, RefusesWhatIsNotPositiveDefiniteAndWritesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<double> cov;  // 2 x 2
  };
  for (const Case &c :
       {Case{"singular: second covariate twice the first", {1, 2, 2, 4}},
        Case{"indefinite", {1, 2, 2, 1}}, Case{"zero variance", {0, 0, 0, 1}},
        Case{"nearly collinear (1 - r^2 = 1e-12)",
             {1, std::sqrt(1 - 1e-12), std::sqrt(1 - 1e-12), 1}},
        Case{"not a number (an expert without weight)", {nan, nan, nan, nan}},
        Case{"infinite variance", {std::numeric_limits<double>::infinity(), 0, 0, 1}}}) {
    SCOPED_TRACE(c.name);
    std::vector<double> inv(4, kSentinel);
    double logdet = kSentinel;
    EXPECT_FALSE(invert_covariance(2, c.cov.data(), inv.data(), logdet));
    EXPECT_EQ(logdet, kSentinel);
    for (double v : inv) EXPECT_EQ(v, kSentinel);
  }
}

TEST(Covariance, NoCovariatesGiveDeterminantOne) {
  double logdet = kSentinel;
  EXPECT_TRUE(invert_covariance(0, nullptr, nullptr, logdet));
  EXPECT_EQ(logdet, 0.0);
}

}  // namespace
}  // namespace korvex::engine

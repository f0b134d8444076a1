// The continuous E-step against densities and gates computed independently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "korvex.h"
#include "support/bivariate.hpp"
#include "support/capture.hpp"
#include "support/child_process.hpp"

namespace {

using korvex::testing::Bivariate;
using korvex::testing::first_source;

constexpr double kSentinel = -12345.0;  // never a posterior
constexpr double kT30 = 1.0000000031710769e-30;

// Two bivariate experts with gates on both covariates; six individuals, the
// first three from the first source.
struct TwoExperts {
  std::int32_t nind = 6, ncont = 2, nexp = 2, nsplit = 3;
  std::vector<double> x = {0.1, -1.2, 2.0,  0.7, 3.1, -0.4,  // covariate 1
                           0.5, 0.3,  -1.0, 1.9, 2.2, 0.0};  // covariate 2
  Bivariate e[2] = {{0.0, 0.0, 1.0, 1.5, 0.3}, {2.0, 1.0, 0.8, 0.6, -0.5}};
  std::vector<double> gate = {0.4, -0.7, -0.2, 0.9};  // GATE(k, m), column-major NEXP x NCONT
  std::vector<double> prop = {0.35, 0.65};
  std::vector<double> detcov, covinv, mean;
  std::vector<double> post = std::vector<double>(12, kSentinel);
  double obj = kSentinel;

  TwoExperts() {
    for (const Bivariate &b : e) {
      detcov.push_back(b.det());
      for (double v : b.inverse()) covinv.push_back(v);
      mean.push_back(b.mu1);
      mean.push_back(b.mu2);
    }
  }
  void run() {
    econt_(&nind, &ncont, &nexp, x.data(), post.data(), gate.data(), detcov.data(), covinv.data(),
           &nsplit, mean.data(), prop.data(), &obj);
  }
  [[nodiscard]] double xi(int i, int m) const { return x[i + m * nind]; }
  // The gate value of individual i under expert k: probability of its own source.
  [[nodiscard]] double own_source(int i, int k) const {
    const double eta = gate[k] * xi(i, 0) + gate[k + 2] * xi(i, 1);
    return i < nsplit ? first_source(eta) : 1.0 - first_source(eta);
  }
};

TEST(Econt, PosteriorsAndObjectiveMatchBayesRuleWithClosedFormDensities) {
  TwoExperts f;
  f.run();
  double obj = 0.0;
  for (int i = 0; i < f.nind; ++i) {
    double u[2], s = 0.0;
    for (int k = 0; k < 2; ++k) {
      u[k] = f.prop[k] * f.e[k].library_density(f.xi(i, 0), f.xi(i, 1)) * f.own_source(i, k);
      s += u[k];
    }
    double total = 0.0;
    for (int k = 0; k < 2; ++k) {
      const double post = f.post[i + k * f.nind];
      EXPECT_NEAR(post, u[k] / s, 1e-13) << "individual " << i << " expert " << k;
      total += post;
      obj += (u[k] / s) * std::log(u[k]);
    }
    EXPECT_NEAR(total, 1.0, 1e-15);
  }
  EXPECT_NEAR(f.obj, obj, 1e-12 * std::fabs(obj));
}

TEST(Econt, SplitDecidesWhichSourceProbabilityIsUsed) {
  // One individual repeated: the same covariates give different posteriors on
  // either side of the split, and NSPLIT beyond the ends makes every
  // individual first-source (NSPLIT >= NIND) or second-source (NSPLIT <= 0).
  for (std::int32_t nsplit : {-2, 0, 2, 4, 9}) {
    TwoExperts f;
    f.nind = 4;
    f.x = {0.7, 0.7, 0.7, 0.7, 1.9, 1.9, 1.9, 1.9};
    f.post.assign(8, kSentinel);
    f.nsplit = nsplit;
    f.run();
    for (int i = 0; i < 4; ++i) {
      const bool first = i < nsplit;
      double u[2];
      for (int k = 0; k < 2; ++k) {
        const double eta = f.gate[k] * 0.7 + f.gate[k + 2] * 1.9;
        const double g = first ? first_source(eta) : 1.0 - first_source(eta);
        u[k] = f.prop[k] * f.e[k].density(0.7, 1.9) * g;
      }
      EXPECT_NEAR(f.post[i], u[0] / (u[0] + u[1]), 1e-13)
          << "NSPLIT " << nsplit << " individual " << i;
    }
  }
}

TEST(Econt, ExclusionThresholdsAndQuadraticCut) {
  // One covariate; expert 2 is the probe, expert 1 a well-behaved companion.
  // NCONT = 0 variants make the density 1/sqrt(DETCOV) exactly.
  struct Case {
    const char *behaviour;
    std::int32_t ncont;
    double prop2, det2, covinv2;
    bool expert2_kept;
  };
  const Case cases[] = {
      {"weight equal to the threshold is kept", 0, kT30, 1.0, 1.0, true},
      {"weight 1e-30 lies below the threshold", 0, 1e-30, 1.0, 1.0, false},
      {"zero weight is excluded", 0, 0.0, 1.0, 1.0, false},
      {"density 1e-29 is kept", 0, 0.5, 1e58, 1.0, true},
      {"density 1e-31 is excluded", 0, 0.5, 1e62, 1.0, false},
      // d = 20 and COVINV = 0.5 give Q = 200 exactly; a tiny determinant keeps
      // the density above the threshold so only the cut can exclude.
      {"quadratic form of exactly 200 is not cut", 1, 0.5, 1e-40, 0.5, true},
      {"quadratic form just above 200 is cut", 1, 0.5, 1e-40, std::nextafter(0.5, 1.0), false},
  };
  for (const Case &c : cases) {
    const std::int32_t nind = 1, nexp = 2, nsplit = 1;
    const double x[1] = {20.0}, gate[2] = {0.0, 0.0}, mean[2] = {20.0, 0.0};
    const double det[2] = {1.0, c.det2}, covinv[2] = {1.0, c.covinv2}, prop[2] = {0.5, c.prop2};
    double post[2] = {kSentinel, kSentinel}, obj = kSentinel;
    econt_(&nind, &c.ncont, &nexp, x, post, gate, det, covinv, &nsplit, mean, prop, &obj);
    EXPECT_EQ(post[1] > 0.0, c.expert2_kept) << c.behaviour;
    EXPECT_NEAR(post[0] + post[1], 1.0, 1e-15) << c.behaviour;
    EXPECT_TRUE(std::isfinite(obj)) << c.behaviour;
  }
}

TEST(Econt, NoCovariatesWeighsExpertsByPropOverRootDeterminant) {
  const std::int32_t nind = 3, ncont = 0, nexp = 3, nsplit = 1;
  const double det[3] = {1.0, 4.0, 0.25}, prop[3] = {0.2, 0.5, 0.3};
  double post[9], obj = kSentinel;
  std::fill(post, post + 9, kSentinel);
  econt_(&nind, &ncont, &nexp, nullptr, post, nullptr, det, nullptr, &nsplit, nullptr, prop, &obj);
  const double w[3] = {0.2 / 1.0, 0.5 / 2.0, 0.3 / 0.5};
  const double s = w[0] + w[1] + w[2];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(post[i + 3 * k], w[k] / s, 1e-15);
  // Each gate value is 1/2: OBJ = sum of post * ln(PROP * 0.5 / sqrt(DET)).
  double expected = 0.0;
  for (int k = 0; k < 3; ++k) expected += 3 * (w[k] / s) * std::log(0.5 * w[k]);
  EXPECT_NEAR(obj, expected, 1e-13);
}

TEST(Econt, IndividualWithEveryExpertExcludedGetsZerosAndLeavesObjective) {
  TwoExperts f;
  f.x[2] = 1e6;  // individual 3, covariate 1: far beyond the cut for both experts
  f.run();
  EXPECT_EQ(f.post[2], 0.0);
  EXPECT_EQ(f.post[2 + 6], 0.0);
  // The objective equals that of the same data without individual 3.
  TwoExperts g;
  g.nind = 5;
  g.nsplit = 2;
  g.x = {0.1, -1.2, 0.7, 3.1, -0.4, 0.5, 0.3, 1.9, 2.2, 0.0};
  g.post.assign(10, kSentinel);
  g.run();
  EXPECT_NEAR(f.obj, g.obj, 1e-12 * std::fabs(g.obj));
}

TEST(Econt, ZeroProductTermAddsNothingToTheObjective) {
  // Expert 2 has weight 0: its posterior is 0 and the objective stays finite,
  // equal to the one-expert objective of expert 1 reweighted to PROP 0.35.
  TwoExperts f;
  f.prop = {0.35, 0.0};
  f.run();
  double expected = 0.0;
  for (int i = 0; i < f.nind; ++i) {
    EXPECT_EQ(f.post[i + f.nind], 0.0);
    EXPECT_EQ(f.post[i], 1.0);
    expected +=
        std::log(0.35 * f.e[0].library_density(f.xi(i, 0), f.xi(i, 1)) * f.own_source(i, 0));
  }
  EXPECT_NEAR(f.obj, expected, 1e-12 * std::fabs(expected));
}

TEST(Econt, OverflowingGateExponentialGivesCertainSecondSource) {
  // exp(1000) overflows: a second-source individual gets gate value 1 and a
  // first-source one gate value 0, never NaN.
  TwoExperts f;
  f.gate = {1000.0, 0.0, 0.0, 0.0};
  f.x = {1.0, 1.0, 2.0, 1.0, 1.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  f.run();
  ASSERT_TRUE(std::isfinite(f.obj));
  for (int i = 0; i < f.nind; ++i) {
    const double p1 = f.post[i];
    EXPECT_FALSE(std::isnan(p1));
    if (i < f.nsplit) EXPECT_EQ(p1, 0.0) << i;  // expert 1 says: surely the second source
  }
  // Second-source individuals: expert 1's gate value is 1.
  const double u0 = f.prop[0] * f.e[0].density(1.0, 0.0);
  const double u1 = f.prop[1] * f.e[1].density(1.0, 0.0) * f.own_source(3, 1);
  EXPECT_NEAR(f.post[3], u0 / (u0 + u1), 1e-13);
}

TEST(Econt, EmptyAndNegativeCountsWriteOnlyTheObjective) {
  for (std::int32_t n : {0, -3}) {
    TwoExperts f;
    f.nind = n;
    f.run();
    EXPECT_EQ(f.obj, 0.0);
    for (double p : f.post) EXPECT_EQ(p, kSentinel);
    TwoExperts g;
    g.nexp = n;
    g.run();
    EXPECT_EQ(g.obj, 0.0);
    for (double p : g.post) EXPECT_EQ(p, kSentinel);
  }
}

TEST(Econt, NegativeCovariateCountBehavesLikeNone) {
  // With NCONT = -2 the normaliser is pow(2*pi, 0) = 1, as for NCONT = 0.
  const std::int32_t nind = 2, nexp = 1, nsplit = 1;
  const double det[1] = {4.0}, prop[1] = {1.0};
  double obj_zero = 0, obj_negative = 0, post[2];
  for (std::int32_t ncont : {0, -2}) {
    double &obj = ncont == 0 ? obj_zero : obj_negative;
    econt_(&nind, &ncont, &nexp, nullptr, post, nullptr, det, nullptr, &nsplit, nullptr, prop,
           &obj);
  }
  EXPECT_EQ(obj_zero, 2 * std::log(0.5 / 2.0));
  EXPECT_EQ(obj_negative, obj_zero);
}

TEST(Econt, WorkArraysThatCannotBeObtainedLeaveOutputsReportAndGiveNaN) {
  if (!korvex::testing::kAllocationFailureObservable) GTEST_SKIP() << "allocator aborts instead";
  // A child whose address space may grow by 256 MiB asks for 2 x 800 MB of
  // per-expert scratch: the routine must report, write no posterior, set OBJ
  // to NaN and return.
  korvex::testing::ChildOptions options;
  options.address_headroom = 256ll << 20;
  const auto child = korvex::testing::run_capturing_child(
      [] {
        const std::int32_t nind = 1, ncont = 1, nexp = 100'000'000, nsplit = 1;
        double x = 0, post = kSentinel, obj = 0;
        econt_(&nind, &ncont, &nexp, &x, &post, &x, &x, &x, &nsplit, &x, &x, &obj);
        return std::vector<double>{post, obj};
      },
      options);
  ASSERT_EQ(child.exit_status, 0);
  ASSERT_EQ(child.values.size(), 2u);
  EXPECT_EQ(child.values[0], kSentinel);
  EXPECT_TRUE(std::isnan(child.values[1]));
  EXPECT_EQ(child.out, korvex::testing::work_array_failure_line("econt_"));
}

}  // namespace

// Check routine of the logistic-expert mixture: densities and gate
// probabilities against an independently written gate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/estep_fixtures.hpp"

namespace korvex::testing {
namespace {

// Four experts; one code and one covariate on the gate; two individuals.
struct CheckFixture {
  int32_t nind = 2, ncont = 1, nexp = 4, ncat = 1;
  int32_t xcat[2] = {2, 3};
  double xcont[2] = {0.7, -1.4};
  double gate_rows[4][2] = {{0.5, -0.2}, {-0.3, 0.8}, {0.1, 0.1}, {1.5, 2.0}};
  double prop[4] = {0.4, 0.3, 0.2, 0.1};
  double explik[4] = {0.25, 0.6, 0.05, 0.9};

  // The category code enters as a plain number with one coefficient. For i = 0, k = 0 this is 0.5
  // * 2 - 0.2 * 0.7 = 0.86.
  double eta(int i, int k) const { return gate_rows[k][0] * xcat[i] + gate_rows[k][1] * xcont[i]; }
  struct Result {
    std::vector<double> gatepr, dens;
  };
  // indiv counts from 1, as the routine expects, whereas eta() takes an index from 0; callers
  // comparing the two must subtract 1. Outputs start as sentinels, so skipped entries stay
  // visible.
  Result run(int32_t indiv) const {
    Result r{std::vector<double>(4, kSentinel), std::vector<double>(2, kSentinel)};
    double gate[8];
    // Turns the readable rows into the column order the routine takes: expert 2's covariate
    // coefficient, gate_rows[1][1], goes to gate[5].
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 2; ++j) gate[k + 4 * j] = gate_rows[k][j];
    checklogreg_(&nind, &ncont, &nexp, &ncat, &indiv, xcat, xcont, gate, prop, r.gatepr.data(),
                 r.dens.data(), explik);
    return r;
  }
};

struct WeightCase {
  const char *behaviour;
  double prop3;  // expert 3's weight
  bool kept;
};

// The comparison is inclusive: kT30 itself is kept, while the double 1e-30 falls below it and is
// dropped. The 1e-35 row shows that this routine and the E-step do not share one threshold.
const WeightCase kWeightCases[] = {
    {"weight equal to the threshold is kept", kT30, true},
    {"weight 1e-30 lies below the threshold", 1e-30, false},
    {"weight 1e-35, kept by the E-step, is excluded here", 1e-35, false},
    {"ordinary weight", 0.2, true},
};

TEST(Checklogreg, DensitiesAndGateProbabilitiesMatchTheGateAndSkipExcludedExperts) {
  for (const WeightCase &c : kWeightCases) {
    for (int32_t indiv : {1, 2}) {
      CheckFixture fx;
      fx.prop[2] = c.prop3;
      const CheckFixture::Result r = fx.run(indiv);
      double first = 0.0, second = 0.0, mixture = 0.0;
      for (int k = 0; k < 4; ++k) {
        // An excluded expert must leave its gate probability unwritten and add to neither density,
        // so it is also left out of the expected totals.
        if (k == 2 && !c.kept) {
          EXPECT_EQ(r.gatepr[k], kSentinel) << c.behaviour;
          continue;
        }
        const double w = fx.prop[k] * fx.explik[k];
        const double p = second_source(fx.eta(indiv - 1, k));
        EXPECT_TRUE(close(r.gatepr[k], p)) << c.behaviour << " expert " << k;
        first += w * first_source(fx.eta(indiv - 1, k));
        second += w * p;
        mixture += w;
      }
      EXPECT_TRUE(close(r.dens[0], first)) << c.behaviour << " indiv " << indiv;
      EXPECT_TRUE(close(r.dens[1], second)) << c.behaviour << " indiv " << indiv;
      // The two source probabilities of a gate add to 1, so the densities together must give the
      // mixture of the kept experts with the gate cancelled out.
      EXPECT_TRUE(close(r.dens[0] + r.dens[1], mixture, 1e-14)) << c.behaviour;
    }
  }
}

TEST(Checklogreg, WithoutGateCovariatesEverySourceIsEquallyLikely) {
  CheckFixture fx;
  fx.ncat = 0;
  // A negative count must act like zero. The predictor is then an empty sum, 0, and the gate gives
  // exactly 1/2.
  fx.ncont = -2;
  const CheckFixture::Result r = fx.run(1);
  for (double p : r.gatepr) EXPECT_EQ(p, 0.5);
  // The products are 0.1, 0.18, 0.01 and 0.09, so each source receives half of 0.38, which is
  // 0.19.
  const double half = 0.5 * (0.4 * 0.25 + 0.3 * 0.6 + 0.2 * 0.05 + 0.1 * 0.9);
  EXPECT_DOUBLE_EQ(r.dens[0], half);
  EXPECT_EQ(r.dens[0], r.dens[1]);
}

TEST(Checklogreg, SteepGatesPutTheWholeContributionOnOneSource) {
  CheckFixture fx;
  fx.nexp = 1;
  // Individual 1 has code 2, so the predictor is near 80 and the sources differ by a factor of
  // about e^80, yet the first density need not be zero.
  fx.gate_rows[0][0] = 40.0;  // large finite predictor
  CheckFixture::Result r = fx.run(1);
  EXPECT_GT(r.dens[1], 1e15 * r.dens[0]);
  fx.gate_rows[0][0] = 1000.0;  // exp overflows: the second source is certain
  r = fx.run(1);
  EXPECT_EQ(r.gatepr[0], 1.0);
  EXPECT_EQ(r.dens[0], 0.0);
  EXPECT_DOUBLE_EQ(r.dens[1], 0.4 * 0.25);
  // The mirror case: exp underflows to 0, so the first source takes the whole 0.4 * 0.25 = 0.1.
  fx.gate_rows[0][0] = -1000.0;
  r = fx.run(1);
  EXPECT_EQ(r.gatepr[0], 0.0);
  EXPECT_DOUBLE_EQ(r.dens[0], 0.4 * 0.25);
  EXPECT_EQ(r.dens[1], 0.0);
}

TEST(Checklogreg, NoExpertsGivesZeroDensitiesAndLeavesGateProbabilities) {
  CheckFixture fx;
  fx.nexp = 0;
  const CheckFixture::Result r = fx.run(2);
  EXPECT_EQ(r.dens, (std::vector<double>{0.0, 0.0}));
  for (double p : r.gatepr) EXPECT_EQ(p, kSentinel);
}

TEST(Checklogreg, IndividualOutsideTheDataGivesNaNAndReadsNothing) {
  // Valid positions are 1 and 2, so these lie just below, far below and just above the range.
  for (int32_t indiv : {0, -5, 3}) {
    int32_t nind = 2, ncont = 1, nexp = 2, ncat = 1;
    double gatepr[2] = {kSentinel, kSentinel}, dens[2] = {kSentinel, kSentinel};
    // All data pointers are null, so reading any of them would crash the test. Only the densities
    // turn into NaN; the gate probabilities keep their sentinels.
    checklogreg_(&nind, &ncont, &nexp, &ncat, &indiv, nullptr, nullptr, nullptr, nullptr, gatepr,
                 dens, nullptr);
    EXPECT_TRUE(std::isnan(dens[0]) && std::isnan(dens[1])) << "indiv " << indiv;
    EXPECT_EQ(gatepr[0], kSentinel);
    EXPECT_EQ(gatepr[1], kSentinel);
  }
}

}  // namespace
}  // namespace korvex::testing

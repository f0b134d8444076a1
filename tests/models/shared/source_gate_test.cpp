// The source gate's probabilities from E = exp(eta): the pair the check
// routines take, the own-source value the E-steps take, against the
// logistic function computed in long double, overflow and underflow included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "models/shared/source_gate.hpp"
#include "models/shared/vmath.hpp"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Gate, OwnSourceValueIsThePairsMemberToTheBitAndTheLogisticFunction) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char *behaviour;
    double eta;
  };
  const Row rows[] = {
      {"E underflows to 0: the first source certain", -800.0},
      {"E subnormal", -740.0},
      {"strongly the first source", -40.0},
      {"near even", -1e-3},
      {"even odds", 0.0},
      {"slightly the second source", 0.7},
      {"strongly the second source", 40.0},
      {"E just below overflow", 709.5},
      {"E overflows: the second source certain", 710.0},
      {"E infinite", inf},
  };
  for (const Row &r : rows) {
    const double e = korvex::simd::exp(r.eta);
    const korvex::models::GateProbabilities pair = korvex::models::gate_from_exp(e);
    const double first = korvex::models::own_source_from_exp(e, true, 0.0);
    const double second = korvex::models::own_source_from_exp(e, false, 1.0);
    EXPECT_TRUE(same_bits(first, pair.first)) << r.behaviour;
    EXPECT_TRUE(same_bits(second, pair.second)) << r.behaviour;
    // 1 / (1 + e^eta) and 1 / (1 + e^-eta), each formed directly in long
    // double (a complement would cancel where one of them is tiny).
    const long double eta = r.eta;
    const long double p1 = 1.0L / (1.0L + std::exp(eta));
    const long double p2 = 1.0L / (1.0L + std::exp(-eta));
    EXPECT_NEAR(first, static_cast<double>(p1), 4e-16 * static_cast<double>(p1) + 1e-300)
        << r.behaviour;
    EXPECT_NEAR(second, static_cast<double>(p2), 4e-16 * static_cast<double>(p2) + 1e-300)
        << r.behaviour;
    EXPECT_FALSE(std::isnan(first) || std::isnan(second)) << r.behaviour;
  }
}

}  // namespace

// The source gate's probabilities from E = exp(eta): the pair the check
// routines take, the own-source value the E-steps take, against the
// logistic function computed in long double, overflow and underflow included.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

#include "models/shared/simd.hpp"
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

// The probability of the second source as the score equations form it,
// E / (E + 1), on the scalar path and on each wide lane type the processor
// runs: the logistic function (long double) within an ulp or two, exactly 1
// where E overflows and 0 where it underflows, no invalid operation raised
// on the way (inf / inf would raise one), and a NaN kept (its comparisons
// raise one, so it goes apart).
template <class V>
[[gnu::always_inline]] inline void score_probabilities(const double *eta, double *p, int n) {
  constexpr int w = korvex::simd::width_of<V>;
  for (int i = 0; i < n; i += w)
    korvex::simd::store(
        p + i, korvex::models::second_source_probability(korvex::simd::load<V>(eta + i)), w);
}
KORVEX_WIDE_TARGET("avx2,fma")
void score_probabilities_avx2(const double *eta, double *p, int n) {
  score_probabilities<korvex::simd::D8x2>(eta, p, n);
}
KORVEX_WIDE_TARGET("avx512f,fma")
void score_probabilities_avx512(const double *eta, double *p, int n) {
  score_probabilities<korvex::simd::D16>(eta, p, n);
}

TEST(Gate, ScoreProbabilityIsTheLogisticFunctionWithoutInvalidOperations) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Sixteen arguments, a whole lane block of every type; the same with NaNs
  // among them after them.
  double eta[32] = {-inf,  -800.0, -740.0, -40.0, -1e-3, 0.0,  0.7,  40.0,
                    709.5, 709.8,  710.0,  1e300, inf,   -2.5, 3.25, -709.0};
  for (int i = 16; i < 32; ++i) eta[i] = i % 3 == 0 ? nan : eta[i - 16];
  using korvex::simd::Isa;
  const Isa best = korvex::simd::best_isa();
  for (Isa isa : {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512}) {
    if (static_cast<int>(isa) > static_cast<int>(best)) continue;
    auto run = [&](const double *in, double *out) {
      if (isa == Isa::kBaseline) score_probabilities<double>(in, out, 16);
      if (isa == Isa::kAvx2) score_probabilities_avx2(in, out, 16);
      if (isa == Isa::kAvx512) score_probabilities_avx512(in, out, 16);
    };
    double p[32];
    std::feclearexcept(FE_ALL_EXCEPT);
    run(eta, p);
    EXPECT_FALSE(std::fetestexcept(FE_INVALID)) << "set " << static_cast<int>(isa);
    run(eta + 16, p + 16);
    for (int i = 0; i < 32; ++i) {
      if (std::isnan(eta[i])) {
        EXPECT_TRUE(std::isnan(p[i])) << "set " << static_cast<int>(isa);
        continue;
      }
      const long double want = 1.0L / (1.0L + std::exp(-static_cast<long double>(eta[i])));
      if (eta[i] >= 710.0) EXPECT_EQ(p[i], 1.0) << "eta " << eta[i];
      if (eta[i] <= -746.0) EXPECT_EQ(p[i], 0.0) << "eta " << eta[i];
      EXPECT_NEAR(p[i], static_cast<double>(want), 5e-16 * static_cast<double>(want) + 1e-300)
          << "set " << static_cast<int>(isa) << ", eta " << eta[i];
    }
  }
}

}  // namespace

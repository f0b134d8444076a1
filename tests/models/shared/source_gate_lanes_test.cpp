// Every expert's gate predictor formed side by side must be, lane by lane,
// the sum the one-expert predictor forms for that individual: the same terms
// in the same order, so equal to the last bit (this file is compiled without
// fused multiply-adds, like the library's baseline path).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "models/shared/simd.hpp"
#include "models/shared/source_gate.hpp"
#include "support/random.hpp"

namespace {

using korvex::Count;

struct Case {
  const char *behaviour;
  Count nexp, ncat, ncont, nind;
};

// Rows reach every group size (five, four, three, two, one) and a short last
// lane.
const Case kCases[] = {
    {"one expert: a group of one", 1, 2, 3, 21},
    {"three experts: a group of three", 3, 1, 2, 16},
    {"four experts: one group of four", 4, 3, 0, 19},
    {"six experts: a group of four and one of two", 6, 2, 5, 35},
    {"five experts: one group of five", 5, 3, 8, 37},
    {"seven experts: a group of four and one of three", 7, 1, 3, 18},
    {"nine experts, no codes: groups of five and four", 9, 0, 4, 40},
    {"no coefficients at all: every predictor 0", 5, 0, 0, 9},
};

template <class V>
void check_lanes(const Case &c) {
  constexpr int w = korvex::simd::width_of<V>;
  korvex::testing::Random rng(static_cast<std::uint64_t>(c.nexp * 100 + c.ncont));
  std::vector<double> x(static_cast<std::size_t>(c.nind * c.ncont));
  std::vector<std::int32_t> codes(static_cast<std::size_t>(c.nind * c.ncat));
  std::vector<double> gate(static_cast<std::size_t>(c.nexp * (c.ncat + c.ncont)));
  for (double &v : x) v = 3.0 * rng.normal();
  for (auto &v : codes) v = 1 + static_cast<std::int32_t>(rng.uniform() * 4);
  for (double &v : gate) v = rng.normal();
  std::vector<double> eta(static_cast<std::size_t>(c.nexp * w));
  for (Count i0 = 0; i0 < c.nind; i0 += w) {
    const int n = static_cast<int>(std::min<Count>(w, c.nind - i0));
    for (double &v : eta) v = -12345.0;  // a lane never written shows
    korvex::models::gate_predictors_lanes<V>(c.nexp, c.ncat, codes.data(), c.ncont, x.data(),
                                             c.nind, i0, n, gate.data(), eta.data(), w);
    for (Count k = 0; k < c.nexp; ++k)
      for (int j = 0; j < n; ++j) {
        const Count i = i0 + j;
        const double want = korvex::models::gate_predictor(
            c.ncat, codes.data() + i, c.ncont, x.data() + i, c.nind, gate.data() + k, c.nexp);
        EXPECT_EQ(eta[static_cast<std::size_t>(k * w + j)], want)
            << c.behaviour << ": width " << w << ", expert " << k << ", individual " << i;
      }
  }
}

TEST(GatePredictors, EveryExpertSideBySideEqualsItsOwnSum) {
  for (const Case &c : kCases) {
    check_lanes<double>(c);
    check_lanes<korvex::simd::D8>(c);
    check_lanes<korvex::simd::D16>(c);
  }
}

}  // namespace

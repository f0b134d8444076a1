// The models' own exponential and logarithm against the C library's, which
// is correctly rounded or nearly so: within one unit in the last place over
// the whole range, special values exact, vector lanes equal to the scalar.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "models/shared/simd.hpp"
#include "models/shared/vmath.hpp"
#include "support/random.hpp"

namespace {

using korvex::simd::D16;
using korvex::simd::D8x2;

double ulps_apart(double got, double want) {
  if (got == want || (std::isnan(got) && std::isnan(want))) return 0.0;
  if (!std::isfinite(got) || !std::isfinite(want)) return std::numeric_limits<double>::infinity();
  const double a = std::fabs(want);
  const double ulp = std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
  return std::fabs(got - want) / ulp;
}

std::vector<double> exp_arguments() {
  korvex::testing::Random rng(11);
  std::vector<double> x;
  for (int i = 0; i < 200000; ++i) x.push_back(-760.0 + 1480.0 * rng.uniform());
  for (int i = 0; i < 20000; ++i) x.push_back(-1.0 + 2.0 * rng.uniform());  // near 1
  for (int i = 0; i < 20000; ++i) x.push_back(-745.2 + 37.0 * rng.uniform());  // subnormal results
  for (double v : {0.0, -0.0, 1.0, -1.0, 709.78, 709.7827128933840, 709.79, 710.0, -745.13,
                   -745.14, -746.0, -100.0, -1e-300, 1e-300})
    x.push_back(v);
  while (x.size() % 16 != 0) x.push_back(0.5);
  return x;
}

std::vector<double> log_arguments() {
  korvex::testing::Random rng(12);
  std::vector<double> x;
  for (int i = 0; i < 200000; ++i)
    x.push_back(std::ldexp(0.5 + rng.uniform(), static_cast<int>(rng.uniform() * 2100) - 1050));
  for (int i = 0; i < 20000; ++i) x.push_back(0.9 + 0.2 * rng.uniform());  // near 1
  for (int i = 0; i < 20000; ++i) x.push_back(1e-320 * rng.uniform());     // subnormal arguments
  for (double v : {1.0, 2.0, 0.5, 1.4142135623730951, 0.7071067811865476,
                   std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::max()})
    x.push_back(v);
  while (x.size() % 16 != 0) x.push_back(3.0);
  return x;
}

TEST(Vmath, ExponentialWithinOneUlpEverywhereIncludingOverflowAndSubnormals) {
  double worst = 0.0;
  for (double x : exp_arguments()) worst = std::max(worst, ulps_apart(korvex::simd::exp(x), std::exp(x)));
  EXPECT_LE(worst, 1.0);
}

TEST(Vmath, LogarithmWithinOneUlpEverywhereIncludingSubnormals) {
  double worst = 0.0;
  for (double x : log_arguments()) worst = std::max(worst, ulps_apart(korvex::simd::log(x), std::log(x)));
  EXPECT_LE(worst, 1.0);
}

TEST(Vmath, SpecialValues) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row { const char *behaviour; double x, exp_x, log_x; };
  const Row rows[] = {
      {"exp overflows to inf, log of inf is inf", inf, inf, inf},
      {"exp of -inf underflows to 0, log of -inf is NaN", -inf, 0.0, nan},
      {"NaN stays NaN", nan, nan, nan},
      {"exp(0) = 1 and log(0) = -inf", 0.0, 1.0, -inf},
      {"log(1) = 0 exactly, exp(1) = e", 1.0, 2.718281828459045, 0.0},
      {"far beyond overflow", 1e6, inf, std::log(1e6)},
      {"far beyond underflow, log of a negative number is NaN", -1e6, 0.0, nan},
  };
  for (const Row &r : rows) {
    const double e = korvex::simd::exp(r.x), l = korvex::simd::log(r.x);
    // Infinities, zeros and NaN exactly; other values to the last place.
    EXPECT_LE(ulps_apart(e, r.exp_x), r.exp_x == 0.0 || std::isinf(r.exp_x) ? 0.0 : 1.0)
        << r.behaviour;
    EXPECT_LE(ulps_apart(l, r.log_x), r.log_x == 0.0 || std::isinf(r.log_x) ? 0.0 : 1.0)
        << r.behaviour;
  }
}

// Vector lanes of either width, compiled as the library's wide kernels are
// (fused multiply-adds allowed), stay within an ulp of the C library's values
// and of the scalar instance's.
template <class V>
[[gnu::always_inline]] inline void lanes(const std::vector<double> &x, std::vector<double> &e,
                                     std::vector<double> &l) {
  constexpr int w = korvex::simd::width_of<V>;
  for (std::size_t i = 0; i < x.size(); i += w) {
    const V v = korvex::simd::load<V>(x.data() + i);
    korvex::simd::store(e.data() + i, korvex::simd::exp(v), w);
    korvex::simd::store(l.data() + i, korvex::simd::log(korvex::simd::select(v < 0.0, -v, v)), w);
  }
}
KORVEX_WIDE_TARGET("avx2,fma") void lanes_avx2(const std::vector<double> &x, std::vector<double> &e,
                                               std::vector<double> &l) {
  lanes<D8x2>(x, e, l);
}
KORVEX_WIDE_TARGET("avx512f,fma") void lanes_avx512(const std::vector<double> &x,
                                                    std::vector<double> &e, std::vector<double> &l) {
  lanes<D16>(x, e, l);
}

TEST(Vmath, VectorLanesStayWithinAnUlpOfTheScalarAndTheCLibrary) {
  using korvex::simd::Isa;
  std::vector<double> x = exp_arguments();
  const std::vector<double> lx = log_arguments();
  x.insert(x.end(), lx.begin(), lx.end());
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
    if (static_cast<int>(isa) > static_cast<int>(korvex::simd::best_isa())) continue;
    std::vector<double> e(x.size(), -1.0), l(x.size(), -1.0);
    if (isa == Isa::kAvx2) lanes_avx2(x, e, l);
    else lanes_avx512(x, e, l);
    int differ = 0;
    auto close = [](double got, double want) {
      if (std::isnan(want)) return std::isnan(got);
      // Zeros, infinities and NaNs exactly; everything else to an ulp.
      if (want == 0.0 || std::isinf(want)) return got == want;
      return ulps_apart(got, want) <= 1.0;
    };
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double se = korvex::simd::exp(x[i]), sl = korvex::simd::log(std::fabs(x[i]));
      differ += !close(e[i], se) + !close(e[i], std::exp(x[i]));
      differ += !close(l[i], sl) + !close(l[i], std::log(std::fabs(x[i])));
    }
    EXPECT_EQ(differ, 0) << "instruction set " << static_cast<int>(isa);
  }
}

}  // namespace

// The models' own exponential and logarithm against the C library's, which
// is correctly rounded or nearly so: within one unit in the last place over
// the whole range, special values exact, vector lanes equal to the scalar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "models/shared/simd.hpp"
#include "models/shared/vmath.hpp"
#include "models/shared/vmath_rows.hpp"
#include "support/random.hpp"

namespace {

using korvex::simd::D16;
using korvex::simd::D8x2;

// Error is counted in steps between neighbouring doubles just above |want|. For want = 1.0 a step
// is 2^-52, so got = 1 - 2^-53 scores 0.5.
double ulps_apart(double got, double want) {
  // Two NaNs count as a match whatever their bits, and 0 matches -0, since == ignores the sign of
  // zero.
  if (got == want || (std::isnan(got) && std::isnan(want))) return 0.0;
  // A NaN or infinity on one side only scores infinity, never NaN. The callers' std::max would
  // silently drop a NaN score, because comparisons with NaN are false.
  if (!std::isfinite(got) || !std::isfinite(want)) return std::numeric_limits<double>::infinity();
  const double a = std::fabs(want);
  const double ulp = std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
  return std::fabs(got - want) / ulp;
}

// The list is padded to a multiple of 16 because the vector loops load whole vectors and have no
// tail. Here 240014 values become 240016.
std::vector<double> exp_arguments() {
  korvex::testing::Random rng(11);
  std::vector<double> x;
  // The draws run from -760 to 720, past both ends of the finite range: results reach 0 below
  // about -745.13 and infinity above about 709.78.
  for (int i = 0; i < 200000; ++i) x.push_back(-760.0 + 1480.0 * rng.uniform());
  for (int i = 0; i < 20000; ++i) x.push_back(-1.0 + 2.0 * rng.uniform());     // near 1
  for (int i = 0; i < 20000; ++i) x.push_back(-745.2 + 37.0 * rng.uniform());  // subnormal results
  // These values bracket the two thresholds: exp(709.78) is finite and exp(709.79) is not, while
  // exp(-745.13) rounds to the least subnormal and exp(-745.14) to 0.
  for (double v : {0.0, -0.0, 1.0, -1.0, 709.78, 709.7827128933840, 709.79, 710.0, -745.13, -745.14,
                   -746.0, -100.0, -1e-300, 1e-300})
    x.push_back(v);
  while (x.size() % 16 != 0) x.push_back(0.5);
  return x;
}

// Padded to a multiple of 16 like the exponential's list, so the two can be joined end to end and
// still divide into whole vectors.
std::vector<double> log_arguments() {
  korvex::testing::Random rng(12);
  std::vector<double> x;
  // Drawing the exponent uniformly gives tiny and huge magnitudes equal weight. The lowest
  // exponents produce subnormals, and the highest overflow to infinity, whose logarithm must then
  // be infinity too.
  for (int i = 0; i < 200000; ++i)
    x.push_back(std::ldexp(0.5 + rng.uniform(), static_cast<int>(rng.uniform() * 2100) - 1050));
  for (int i = 0; i < 20000; ++i) x.push_back(0.9 + 0.2 * rng.uniform());  // near 1
  // 1e-320 is only about 2024 times the least subnormal, so a very small draw rounds to 0 and the
  // expected logarithm becomes -inf.
  for (int i = 0; i < 20000; ++i) x.push_back(1e-320 * rng.uniform());     // subnormal arguments
  for (double v :
       {1.0, 2.0, 0.5, 1.4142135623730951, 0.7071067811865476, std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()})
    x.push_back(v);
  while (x.size() % 16 != 0) x.push_back(3.0);
  return x;
}

TEST(Vmath, ExponentialWithinOneUlpEverywhereIncludingOverflowAndSubnormals) {
  double worst = 0.0;
  // Only the worst error is kept, so one bad argument among the 240016 is enough to fail the test.
  for (double x : exp_arguments())
    worst = std::max(worst, ulps_apart(korvex::simd::exp(x), std::exp(x)));
  EXPECT_LE(worst, 1.0);
}

TEST(Vmath, LogarithmWithinOneUlpEverywhereIncludingSubnormals) {
  double worst = 0.0;
  for (double x : log_arguments())
    worst = std::max(worst, ulps_apart(korvex::simd::log(x), std::log(x)));
  EXPECT_LE(worst, 1.0);
}

TEST(Vmath, SpecialValues) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char *behaviour;
    double x, exp_x, log_x;
  };
  // Each row feeds one x to both functions, so it carries two expected values, and a row chosen
  // for one function still pins down the other.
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
    // The limit below is 0 where the expected value is 0 or infinite, as one ulp would let the
    // least subnormal pass for 0. An expected NaN needs no special limit: anything but NaN scores
    // infinity.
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
  // x.size() must be a multiple of w, since the last load and store cover a full vector. Forced
  // inlining lets this body be compiled for the instruction set of the function that calls it.
  constexpr int w = korvex::simd::width_of<V>;
  for (std::size_t i = 0; i < x.size(); i += w) {
    const V v = korvex::simd::load<V>(x.data() + i);
    korvex::simd::store(e.data() + i, korvex::simd::exp(v), w);
    // The logarithm is taken of |v|, because the joined arguments include the exponential's
    // negative ones. -0.0 is not below 0 and goes through unchanged.
    korvex::simd::store(l.data() + i, korvex::simd::log(korvex::simd::select(v < 0.0, -v, v)), w);
  }
}
// Call this only after checking best_isa(): a processor lacking these instructions would stop the
// process.
KORVEX_WIDE_TARGET("avx2,fma")
void lanes_avx2(const std::vector<double> &x, std::vector<double> &e, std::vector<double> &l) {
  lanes<D8x2>(x, e, l);
}
KORVEX_WIDE_TARGET("avx512f,fma")
void lanes_avx512(const std::vector<double> &x, std::vector<double> &e, std::vector<double> &l) {
  lanes<D16>(x, e, l);
}

TEST(Vmath, VectorLanesStayWithinAnUlpOfTheScalarAndTheCLibrary) {
  using korvex::simd::Isa;
  // Both argument lists are joined so that each function is also tried on the values chosen for
  // the other.
  std::vector<double> x = exp_arguments();
  const std::vector<double> lx = log_arguments();
  x.insert(x.end(), lx.begin(), lx.end());
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
    // The comparison relies on the Isa enumerators rising with capability, so a set above the
    // processor's best is passed over.
    if (static_cast<int>(isa) > static_cast<int>(korvex::simd::best_isa())) continue;
    std::vector<double> e(x.size(), -1.0), l(x.size(), -1.0);
    if (isa == Isa::kAvx2)
      lanes_avx2(x, e, l);
    else
      lanes_avx512(x, e, l);
    int differ = 0;
    // Stricter than ulps_apart alone: for want = 0, a result of 4.9e-324 is one ulp away but is
    // refused here.
    auto close = [](double got, double want) {
      if (std::isnan(want)) return std::isnan(got);
      // Zeros, infinities and NaNs exactly; everything else to an ulp.
      if (want == 0.0 || std::isinf(want)) return got == want;
      return ulps_apart(got, want) <= 1.0;
    };
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double se = korvex::simd::exp(x[i]), sl = korvex::simd::log(std::fabs(x[i]));
      // Each failed comparison adds one, so an argument can add up to four. Counting gives one
      // failure message per instruction set instead of one per lane.
      differ += !close(e[i], se) + !close(e[i], std::exp(x[i]));
      differ += !close(l[i], sl) + !close(l[i], std::log(std::fabs(x[i])));
    }
    EXPECT_EQ(differ, 0) << "instruction set " << static_cast<int>(isa);
  }
}

// The AVX-512 rows are the wide kernels' exp and log with the instruction
// set's own scaling, exponent and mantissa.  GCC fuses the generic code's
// last sums in either order depending on where it is instantiated, so the
// rows are held to an ulp of the generic lanes and of the C library, and to
// the exact special values.
KORVEX_WIDE_TARGET("avx512f,fma")
void generic_rows_avx512(const std::vector<double> &x, std::vector<double> &e,
                         std::vector<double> &half, std::vector<double> &l) {
  using korvex::simd::load;
  using korvex::simd::select;
  using korvex::simd::store;
  for (std::size_t i = 0; i < x.size(); i += 16) {
    const D16 v = load<D16>(x.data() + i);
    store(e.data() + i, korvex::simd::exp(v), 16);
    store(half.data() + i, korvex::simd::exp(-v / 2.0), 16);
    // Both zeros are replaced by 1 to match log_row_avx512, which takes 0 as 1. NaN != 0 holds, so
    // a NaN is kept.
    store(l.data() + i, korvex::simd::log(select(v != 0.0, v, korvex::simd::splat<D16>(1.0))), 16);
  }
}

TEST(Vmath, AvxRowsStayWithinAnUlpOfTheWideLanesAndTheCLibrary) {
  using korvex::simd::Isa;
  if (korvex::simd::best_isa() != Isa::kAvx512) GTEST_SKIP() << "no AVX-512 on this processor";
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<double> x = exp_arguments();
  const std::vector<double> lx = log_arguments();
  x.insert(x.end(), lx.begin(), lx.end());
  // Unlike the lanes test, negative arguments reach the logarithm with their sign here and must
  // give NaN.
  for (double v : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 0.0, -0.0, -2.5, -1e-310,
                   1e-310, -std::numeric_limits<double>::max(), 1e300})
    x.push_back(v);
  while (x.size() % 16 != 0) x.push_back(-3.0);
  const std::size_t n = x.size();
  const auto count = static_cast<korvex::Count>(n);
  // Outputs start as a value neither function returns, so an entry left
  // unwritten shows.
  const double unwritten = -12345.678;
  std::vector<double> e(n, unwritten), half(n, unwritten), l(n, unwritten);
  std::vector<double> ge(n), ghalf(n), gl(n);
  // The last argument multiplies x before the exponential: 1.0 gives exp(x), and -0.5 gives exp(-x
  // / 2), which is checked against ghalf.
  korvex::simd::exp_row_avx512(x.data(), e.data(), count, 1.0);
  korvex::simd::exp_row_avx512(x.data(), half.data(), count, -0.5);
  korvex::simd::log_row_avx512(x.data(), l.data(), count);
  generic_rows_avx512(x, ge, ghalf, gl);
  auto close = [](double got, double want) {
    if (std::isnan(want)) return std::isnan(got);
    if (want == 0.0 || std::isinf(want)) return got == want;
    return ulps_apart(got, want) <= 1.0;
  };
  int differ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The C library would return -inf for 0, so the reference argument gets the same replacement
    // by 1 as the rows.
    const double t = x[i] != 0.0 ? x[i] : 1.0;
    differ += !close(e[i], ge[i]) + !close(e[i], std::exp(x[i]));
    differ += !close(half[i], ghalf[i]) + !close(half[i], std::exp(-x[i] / 2.0));
    differ += !close(l[i], gl[i]) + !close(l[i], std::log(t));
  }
  EXPECT_EQ(differ, 0);
  // In place, as the gate exponentials are taken.
  std::vector<double> y = x;
  // Overwriting the input must give the same bits as writing elsewhere, so this check allows no
  // ulp of difference; only NaNs may differ in their bits.
  korvex::simd::exp_row_avx512(y.data(), y.data(), count, 1.0);
  EXPECT_TRUE(std::equal(y.begin(), y.end(), e.begin(), [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
  }));
  struct Row {
    const char *behaviour;
    double x, log_x;
  };
  // Expected values are written out here, so an error shared by the rows and the generic lanes
  // would still show.
  const Row rows[] = {{"0 is taken as 1", 0.0, 0.0},
                      {"so is -0", -0.0, 0.0},
                      {"a negative argument gives NaN", -2.5, NAN},
                      {"inf stays inf", inf, inf},
                      {"ln 1 = 0 exactly", 1.0, 0.0},
                      {"-inf gives NaN", -inf, NAN},
                      {"a subnormal", 1e-310, std::log(1e-310)},
                      {"ln 2", 2.0, std::log(2.0)},
                      {"NaN stays NaN", NAN, NAN},
                      {"the largest Real", std::numeric_limits<double>::max(),
                       std::log(std::numeric_limits<double>::max())},
                      {"the least subnormal", std::numeric_limits<double>::denorm_min(),
                       std::log(std::numeric_limits<double>::denorm_min())},
                      {"just below 1", 0.9999999999999999, std::log(0.9999999999999999)},
                      {"just above sqrt 2", 1.4142135623730954, std::log(1.4142135623730954)},
                      {"a negative subnormal gives NaN", -1e-320, NAN},
                      {"the least normal", std::numeric_limits<double>::min(),
                       std::log(std::numeric_limits<double>::min())},
                      {"ln e^-700", std::exp(-700.0), std::log(std::exp(-700.0))}};
  constexpr int kRows = sizeof rows / sizeof rows[0];
  // Eight doubles fill one AVX-512 register. The table has 16 rows, so additions must come in
  // eights or the build stops here.
  static_assert(kRows % 8 == 0);
  double in[kRows], out[kRows];
  for (int i = 0; i < kRows; ++i) in[i] = rows[i].x;
  korvex::simd::log_row_avx512(in, out, kRows);
  // Expected zeros must be met exactly under close, which is what holds ln 1 and the two zero
  // arguments to 0.
  for (int i = 0; i < kRows; ++i) EXPECT_TRUE(close(out[i], rows[i].log_x)) << rows[i].behaviour;
}

}  // namespace

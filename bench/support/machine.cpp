/*
 * Times short kernels on the running core, turns the times into rates, and prices a Cost with
 * those rates to give a lower bound on a routine's time. measure() asks the processor what it
 * supports before it calls a kernel compiled for a wider instruction set, since the kernels do not
 * check for themselves. Each timing goes through time_per_rep, and results the kernels compute end
 * in g_sink. The exponential kernels are also compared with std::exp, and measure() throws when
 * one is too far off. machine() keeps one measurement for the process, while measure_machine() and
 * keep_best() serve callers that measure repeatedly.
 */
#include "support/machine.hpp"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "models/shared/simd.hpp"
#include "models/shared/vmath.hpp"

namespace korvex::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best of a few timings of `run(reps)`, with reps grown until one run takes
// at least 20 ms; returns seconds per rep.
template <class F>
double time_per_rep(F run) {
  // The work of run must grow in proportion to reps, or the division below gives no meaningful
  // time. If one rep takes 3 ms, the trials run 1, 2, 4 and 8 reps (3, 6, 12, 24 ms) and the
  // search stops at 8.
  long reps = 1;
  for (;;) {
    const auto t0 = Clock::now();
    run(reps);
    if (seconds_since(t0) > 0.02) break;
    reps *= 2;
  }
  // The run that ended the search is not counted; it has already warmed the caches. The minimum is
  // taken because interruptions can only lengthen a run.
  double best = INFINITY;
  for (int trial = 0; trial < 3; ++trial) {
    const auto t0 = Clock::now();
    run(reps);
    best = std::min(best, seconds_since(t0) / static_cast<double>(reps));
  }
  return best;
}

volatile double g_sink;  // keeps the measured loops from being optimised away

// ---- multiply-add throughput: twelve independent chains hide the latency ----

constexpr int kChains = 12;

__attribute__((target("avx512f"))) void fma_avx512(long reps) {
  __m512d a[kChains];
  for (int j = 0; j < kChains; ++j) a[j] = _mm512_set1_pd(1.0 + j * 1e-3);
  // The map a <- a * b + c has its fixed point at c / (1 - b) = 1, and the chains start between 1
  // and 1.011, so the values stay near 1 however long the loop runs and never reach overflow or
  // slow subnormals.
  const __m512d b = _mm512_set1_pd(0.9999999), c = _mm512_set1_pd(1e-7);
  for (long r = 0; r < reps; ++r)
    for (int j = 0; j < kChains; ++j) a[j] = _mm512_fmadd_pd(a[j], b, c);
  // Every chain goes into the sum, so none of the twelve can be dropped as unused.
  __m512d s = a[0];
  for (int j = 1; j < kChains; ++j) s = _mm512_add_pd(s, a[j]);
  double out[8];
  _mm512_storeu_pd(out, s);
  g_sink = out[0] + out[7];
}

__attribute__((target("avx2,fma"))) void fma_avx2(long reps) {
  __m256d a[kChains];
  for (int j = 0; j < kChains; ++j) a[j] = _mm256_set1_pd(1.0 + j * 1e-3);
  const __m256d b = _mm256_set1_pd(0.9999999), c = _mm256_set1_pd(1e-7);
  for (long r = 0; r < reps; ++r)
    for (int j = 0; j < kChains; ++j) a[j] = _mm256_fmadd_pd(a[j], b, c);
  __m256d s = a[0];
  for (int j = 1; j < kChains; ++j) s = _mm256_add_pd(s, a[j]);
  double out[4];
  _mm256_storeu_pd(out, s);
  g_sink = out[0] + out[1] + out[2] + out[3];
}

// ---- division throughput: the same independent chains, x <- b / x ----

__attribute__((target("avx512f"))) void div_avx512(long reps) {
  __m512d a[kChains];
  for (int j = 0; j < kChains; ++j) a[j] = _mm512_set1_pd(1.0 + j * 1e-3);
  // Dividing b by x twice gives x back up to rounding, so each chain swings between two values
  // near 1: the last one goes from 1.011 to about 0.989 and back. The operands never drift into a
  // range where division costs something else.
  const __m512d b = _mm512_set1_pd(1.0000001);
  for (long r = 0; r < reps; ++r)
    for (int j = 0; j < kChains; ++j) a[j] = _mm512_div_pd(b, a[j]);
  __m512d s = a[0];
  for (int j = 1; j < kChains; ++j) s = _mm512_add_pd(s, a[j]);
  double out[8];
  _mm512_storeu_pd(out, s);
  g_sink = out[0] + out[7];
}

__attribute__((target("avx2"))) void div_avx2(long reps) {
  __m256d a[kChains];
  for (int j = 0; j < kChains; ++j) a[j] = _mm256_set1_pd(1.0 + j * 1e-3);
  const __m256d b = _mm256_set1_pd(1.0000001);
  for (long r = 0; r < reps; ++r)
    for (int j = 0; j < kChains; ++j) a[j] = _mm256_div_pd(b, a[j]);
  __m256d s = a[0];
  for (int j = 1; j < kChains; ++j) s = _mm256_add_pd(s, a[j]);
  double out[4];
  _mm256_storeu_pd(out, s);
  g_sink = out[0] + out[1] + out[2] + out[3];
}

// Needs no target attribute, because SSE2 belongs to the x86-64 baseline. A separate multiply and
// add together count as one multiply-add in the rate.
void muladd_sse2(long reps) {
  __m128d a[kChains];
  for (int j = 0; j < kChains; ++j) a[j] = _mm_set1_pd(1.0 + j * 1e-3);
  const __m128d b = _mm_set1_pd(0.9999999), c = _mm_set1_pd(1e-7);
  for (long r = 0; r < reps; ++r)
    for (int j = 0; j < kChains; ++j) a[j] = _mm_add_pd(_mm_mul_pd(a[j], b), c);
  __m128d s = a[0];
  for (int j = 1; j < kChains; ++j) s = _mm_add_pd(s, a[j]);
  double out[2];
  _mm_storeu_pd(out, s);
  g_sink = out[0] + out[1];
}

// ---- a double exponential of about 1 ulp, vectorised ----
// exp(x) = 2^k exp(r), k = round(x / ln 2), r = x - k ln 2 with ln 2 split in
// two so that r is exact; |r| <= ln2/2 and the degree-13 Taylor polynomial
// leaves a truncation error below 1e-17 relative.

constexpr double kLog2e = 1.4426950408889634;
constexpr double kLn2Hi = 0.693147180369123816490;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr int kDegree = 13;
constexpr double kInvFactorial[kDegree + 1] = {1.0,
                                               1.0,
                                               1.0 / 2,
                                               1.0 / 6,
                                               1.0 / 24,
                                               1.0 / 120,
                                               1.0 / 720,
                                               1.0 / 5040,
                                               1.0 / 40320,
                                               1.0 / 362880,
                                               1.0 / 3628800,
                                               1.0 / 39916800,
                                               1.0 / 479001600,
                                               1.0 / 6227020800.0};

// GCC 12's AVX-512 headers build their masked intrinsics from a deliberately
// undefined vector and warn about it at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void exp_avx512(const double *x, double *y, long n) {
  const __m512d log2e = _mm512_set1_pd(kLog2e), hi = _mm512_set1_pd(kLn2Hi),
                lo = _mm512_set1_pd(kLn2Lo);
  // Only whole blocks of eight are handled, and up to seven trailing elements of y would stay
  // unwritten. n must therefore be a multiple of 8, as the 2048 in measure() is.
  for (long i = 0; i + 8 <= n; i += 8) {
    const __m512d v = _mm512_loadu_pd(x + i);
    const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(v, log2e), _MM_FROUND_TO_NEAREST_INT);
    // The high part of ln 2 is taken off first and the small low part then corrects the remainder.
    // For x = 20, x / ln 2 is about 28.85, so k = 29 and r is about -0.101.
    const __m512d r = _mm512_fnmadd_pd(k, lo, _mm512_fnmadd_pd(k, hi, v));
    // Horner's rule from the 1/13! term down to the constant 1.
    __m512d p = _mm512_set1_pd(kInvFactorial[kDegree]);
    for (int d = kDegree - 1; d >= 0; --d)
      p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(kInvFactorial[d]));
    _mm512_storeu_pd(y + i, _mm512_scalef_pd(p, k));
  }
}
#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) void exp_avx2(const double *x, double *y, long n) {
  const __m256d log2e = _mm256_set1_pd(kLog2e), hi = _mm256_set1_pd(kLn2Hi),
                lo = _mm256_set1_pd(kLn2Lo);
  const __m256i bias = _mm256_set1_epi64x(1023);
  // Whole blocks of four only; the caller chooses n so that no tail is left.
  for (long i = 0; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    const __m256d k =
        _mm256_round_pd(_mm256_mul_pd(v, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d r = _mm256_fnmadd_pd(k, lo, _mm256_fnmadd_pd(k, hi, v));
    __m256d p = _mm256_set1_pd(kInvFactorial[kDegree]);
    for (int d = kDegree - 1; d >= 0; --d)
      p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kInvFactorial[d]));
    // 2^k built in the exponent field; the inputs keep k well inside the normal range.
    const __m256i ki = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
    // For x = -100, k is -144 and the exponent field becomes -144 + 1023 = 879, which shifted by
    // 52 bits is the double 2^-144. A k outside -1022..1023 would spill out of the normal
    // exponents and give a wrong scale.
    const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(ki, bias), 52));
    _mm256_storeu_pd(y + i, _mm256_mul_pd(p, scale));
  }
}

// ---- the library's own exponential, as its gate kernels run it ----
// The bound of a routine whose results must be the library's bits prices its
// exponentials at the rate of an exponential that gives those bits with the
// same guarantees (clamps for overflow and underflow, one rounding in the
// subnormal range, NaN kept): the library's algorithm itself, in the form
// each instruction set's kernels compile it.  On AVX2 that is simd::exp on
// one register at a time; on AVX-512 the row functions' form, with
// vminpd/vmaxpd clamps and vscalefpd scaling (the same bits as simd::exp,
// which measure() checks).

KORVEX_WIDE_TARGET("avx2,fma") void library_exp_avx2(const double *x, double *y, long n) {
  for (long i = 0; i + 4 <= n; i += 4)
    simd::store(y + i, simd::exp(simd::load<simd::D4>(x + i)), 4);
}

// The reference for the bit comparison in measure(); its own speed is not timed.
KORVEX_WIDE_TARGET("avx512f,fma") void generic_exp_avx512(const double *x, double *y, long n) {
  for (long i = 0; i + 8 <= n; i += 8)
    simd::store(y + i, simd::exp(simd::load<simd::D8>(x + i)), 8);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void library_exp_avx512(const double *x, double *y, long n) {
  using namespace simd::vmath_detail;
  // kLog2e, kLn2Hi and kLn2Lo below are this file's constants, because the enclosing namespace is
  // searched before names brought in by the using directive. The limits, kShifter and kExpPoly
  // come through the directive.
  constexpr int ne = sizeof kExpPoly / sizeof kExpPoly[0];
  for (long i = 0; i + 8 <= n; i += 8) {
    // The operand order matters: vminpd and vmaxpd return their second operand when either one is
    // NaN. With x second in both, a NaN argument passes through the clamps; swapped, it would turn
    // into a limit.
    const __m512d v = _mm512_max_pd(
        _mm512_set1_pd(kExpLow), _mm512_min_pd(_mm512_set1_pd(kExpHigh), _mm512_loadu_pd(x + i)));
    // Adding the large kShifter rounds the product to a whole number, and subtracting it again
    // leaves that number as k. Reassociating the two steps would cancel the rounding.
    const __m512d k =
        _mm512_sub_pd(_mm512_fmadd_pd(v, _mm512_set1_pd(kLog2e), _mm512_set1_pd(kShifter)),
                      _mm512_set1_pd(kShifter));
    const __m512d r =
        _mm512_fnmadd_pd(k, _mm512_set1_pd(kLn2Lo), _mm512_fnmadd_pd(k, _mm512_set1_pd(kLn2Hi), v));
    __m512d p =
        _mm512_fmadd_pd(r, _mm512_set1_pd(kExpPoly[ne - 1]), _mm512_set1_pd(kExpPoly[ne - 2]));
    for (int c = ne - 3; c >= 0; --c) p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(kExpPoly[c]));
    // The coefficients start at the r^2 term. The r term is added here and the 1 only in the next
    // step, so the small terms are summed before they meet the large one.
    p = _mm512_fmadd_pd(_mm512_mul_pd(r, r), p, r);
    _mm512_storeu_pd(y + i, _mm512_scalef_pd(_mm512_add_pd(_mm512_set1_pd(1.0), p), k));
  }
}
#pragma GCC diagnostic pop

// Serves twice in measure(): it fills the reference values the vector kernels are checked against,
// and it gives the scalar rate.
void exp_scalar(const double *x, double *y, long n) {
  for (long i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

// ---- bandwidth ----

__attribute__((target("avx2"))) double read_avx2(const double *a, long n) {
  // Four separate sums keep the latency of a single chain of additions from limiting the loads.
  // The loads are aligned, so a must lie on a 32-byte boundary, and elements beyond the last full
  // 16 are not read.
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  for (long i = 0; i + 16 <= n; i += 16) {
    s0 = _mm256_add_pd(s0, _mm256_load_pd(a + i));
    s1 = _mm256_add_pd(s1, _mm256_load_pd(a + i + 4));
    s2 = _mm256_add_pd(s2, _mm256_load_pd(a + i + 8));
    s3 = _mm256_add_pd(s3, _mm256_load_pd(a + i + 12));
  }
  double out[4];
  _mm256_storeu_pd(out, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
  return out[0] + out[1] + out[2] + out[3];
}

double read_sse2(const double *a, long n) {
  __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  for (long i = 0; i + 8 <= n; i += 8) {
    s0 = _mm_add_pd(s0, _mm_load_pd(a + i));
    s1 = _mm_add_pd(s1, _mm_load_pd(a + i + 2));
    s2 = _mm_add_pd(s2, _mm_load_pd(a + i + 4));
    s3 = _mm_add_pd(s3, _mm_load_pd(a + i + 6));
  }
  double out[2];
  _mm_storeu_pd(out, _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3)));
  return out[0] + out[1];
}

// Ordinary aligned stores, not streaming ones, so the cost of fetching a line before overwriting
// it is part of the rate.
__attribute__((target("avx2"))) void write_avx2(double *a, long n, double v) {
  const __m256d x = _mm256_set1_pd(v);
  for (long i = 0; i + 4 <= n; i += 4) _mm256_store_pd(a + i, x);
}

void write_sse2(double *a, long n, double v) {
  const __m128d x = _mm_set1_pd(v);
  for (long i = 0; i + 2 <= n; i += 2) _mm_store_pd(a + i, x);
}

// bytes must be a multiple of 128: aligned_alloc wants a multiple of its 64-byte alignment, and
// the AVX2 read loop advances 16 doubles at a time, while the rate credits the whole buffer.
Bandwidth measure_bandwidth(std::size_t bytes, bool avx2) {
  const long n = static_cast<long>(bytes / sizeof(double));
  double *a = static_cast<double *>(std::aligned_alloc(64, bytes));
  if (a == nullptr) throw std::runtime_error("machine: cannot allocate bandwidth buffer");
  for (long i = 0; i < n; ++i) a[i] = 1.0;  // touch every page before timing
  Bandwidth b;
  const double tr = time_per_rep([&](long reps) {
    double s = 0.0;
    for (long r = 0; r < reps; ++r) s += avx2 ? read_avx2(a, n) : read_sse2(a, n);
    g_sink = s;
  });
  const double tw = time_per_rep([&](long reps) {
    for (long r = 0; r < reps; ++r) {
      if (avx2)
        write_avx2(a, n, static_cast<double>(r));
      else
        write_sse2(a, n, static_cast<double>(r));
    }
    // Reading an element back makes the stored data observable.
    g_sink = a[n / 2];
  });
  std::free(a);
  b.read = static_cast<double>(bytes) / tr;
  b.write = static_cast<double>(bytes) / tw;
  return b;
}

MachineRates measure() {
  MachineRates m;
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f");
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  m.isa = avx512 ? "avx512" : avx2 ? "avx2+fma" : "sse2";

  const double t_sse2 = time_per_rep([](long reps) { muladd_sse2(reps * 1000); });
  // One rep is 1000 rounds of 12 chains with 2 lanes, or 24,000 multiply-adds; at 1 microsecond
  // per rep that is 2.4e10 per second. The AVX2 and AVX-512 lines count 4 and 8 lanes in the same
  // way.
  m.fma_sse2 = 1000.0 * kChains * 2 / t_sse2;
  m.fma = m.fma_sse2;
  if (avx2) {
    m.fma_avx2 = 1000.0 * kChains * 4 / time_per_rep([](long r) { fma_avx2(r * 1000); });
    m.fma = std::max(m.fma, m.fma_avx2);
    m.div_avx2 = 1000.0 * kChains * 4 / time_per_rep([](long r) { div_avx2(r * 1000); });
    m.div = m.div_avx2;
  }
  if (avx512) {
    m.fma =
        std::max(m.fma, 1000.0 * kChains * 8 / time_per_rep([](long r) { fma_avx512(r * 1000); }));
    m.div =
        std::max(m.div, 1000.0 * kChains * 8 / time_per_rep([](long r) { div_avx512(r * 1000); }));
  }

  // Arguments over the range an E-step meets (-Q/2 and gate predictors).
  constexpr long kN = 2048;
  // 2048 is a multiple of both 4 and 8, so each kernel fills the whole of y and the comparisons
  // with ref see no stale elements.
  std::vector<double> x(kN), y(kN), ref(kN);
  for (long i = 0; i < kN; ++i) x[i] = -100.0 + 120.0 * static_cast<double>(i) / kN;
  exp_scalar(x.data(), ref.data(), kN);
  m.exp_scalar = kN / time_per_rep([&](long reps) {
                   for (long r = 0; r < reps; ++r) exp_scalar(x.data(), y.data(), kN);
                   g_sink = y[7];
                 });
  m.exp = m.exp_scalar;
  // Times a kernel, then checks the y its last pass left behind against std::exp. Besides
  // returning the rate it raises m.exp and the worst error, which is why the AVX-512 call below
  // can ignore the result.
  auto vector_rate = [&](void (*kernel)(const double *, double *, long)) {
    const double rate = kN / time_per_rep([&](long reps) {
                          for (long r = 0; r < reps; ++r) kernel(x.data(), y.data(), kN);
                          g_sink = y[7];
                        });
    double err = 0.0;
    for (long i = 0; i < kN; ++i) err = std::max(err, std::abs(y[i] - ref[i]) / ref[i]);
    m.exp_max_rel_error = std::max(m.exp_max_rel_error, err);
    m.exp = std::max(m.exp, rate);
    return rate;
  };
  if (avx2) m.exp_avx2 = vector_rate(exp_avx2);
  if (avx512) vector_rate(exp_avx512);
  // The library's exponential: its rate, and its bits.  Arguments over its
  // whole range too, where the clamps and the subnormal scaling work.
  std::vector<double> wide(kN), y2(kN);
  // The points run from -760 to about 719.3 in steps of 0.72. The exponential underflows to zero
  // below about -745.1 and overflows above about 709.8, so both ends are covered.
  for (long i = 0; i < kN; ++i) wide[i] = -760.0 + 1480.0 * static_cast<double>(i) / kN;
  // Unlike vector_rate, this leaves m.exp alone, so the library's rate never mixes with that of
  // the streamlined kernels.
  auto library_rate = [&](void (*kernel)(const double *, double *, long)) {
    const double rate = kN / time_per_rep([&](long reps) {
                          for (long r = 0; r < reps; ++r) kernel(x.data(), y.data(), kN);
                          g_sink = y[7];
                        });
    for (long i = 0; i < kN; ++i)
      m.exp_max_rel_error = std::max(m.exp_max_rel_error, std::abs(y[i] - ref[i]) / ref[i]);
    return rate;
  };
  if (avx2) m.exp_library_avx2 = m.exp_library = library_rate(library_exp_avx2);
  if (avx512) {
    m.exp_library = library_rate(library_exp_avx512);
    library_exp_avx512(wide.data(), y.data(), kN);
    generic_exp_avx512(wide.data(), y2.data(), kN);
    // A byte comparison is stricter than ==: it also tells 0.0 from -0.0.
    if (std::memcmp(y.data(), y2.data(), kN * sizeof(double)) != 0)
      throw std::runtime_error("machine: AVX-512 exp kernel is not the library's exponential");
  }
  // A fast kernel that is not an exponential would make every bound meaningless.
  if (m.exp_max_rel_error > 1e-14)
    throw std::runtime_error("machine: vectorised exp kernel is inaccurate");

  // The first two buffers are half the limits used in bandwidth_for (512 KiB and 16 MiB). All
  // three sizes meet the multiple-of-128 rule of measure_bandwidth.
  m.l2 = measure_bandwidth(std::size_t{256} << 10, avx2);
  m.l3 = measure_bandwidth(std::size_t{8} << 20, avx2);
  m.dram = measure_bandwidth(std::size_t{512} << 20, avx2);
  return m;
}

}  // namespace

MachineRates measure_machine() { return measure(); }

// An empty isa marks a best that holds no measurement yet, since measure() always sets the name.
// Afterwards each rate is maximised on its own, so the result can combine figures from different
// rounds.
void keep_best(MachineRates &best, const MachineRates &m) {
  if (best.isa.empty()) {
    best = m;
    return;
  }
  auto up = [](double &a, double b) { a = std::max(a, b); };
  up(best.fma, m.fma);
  up(best.fma_sse2, m.fma_sse2);
  up(best.exp, m.exp);
  up(best.exp_scalar, m.exp_scalar);
  up(best.fma_avx2, m.fma_avx2);
  up(best.div, m.div);
  up(best.div_avx2, m.div_avx2);
  up(best.exp_avx2, m.exp_avx2);
  up(best.exp_library, m.exp_library);
  up(best.exp_library_avx2, m.exp_library_avx2);
  // The pairs hold pointers, so the updates reach best itself; the first pair fixes the type of
  // the braced ones after it.
  for (auto [to, from] : {std::pair{&best.l2, &m.l2}, {&best.l3, &m.l3}, {&best.dram, &m.dram}}) {
    up(to->read, from->read);
    up(to->write, from->write);
  }
  // For the error the larger value is the worse one, so this keeps the worst seen rather than the
  // best.
  up(best.exp_max_rel_error, m.exp_max_rel_error);
}

// The limits are inclusive. The reference points into this object and is valid only as long as it
// lives.
const Bandwidth &MachineRates::bandwidth_for(double bytes) const {
  if (bytes <= 512.0 * 1024) return l2;
  if (bytes <= 16.0 * 1024 * 1024) return l3;
  return dram;
}

// Concurrent first callers wait for one measurement. If measure() throws, call_once leaves the
// flag unset and the next call tries again.
const MachineRates &machine() {
  static std::once_flag once;
  static MachineRates rates;
  std::call_once(once, [] { rates = measure(); });
  return rates;
}

// Bandwidths and the remaining fields are copied unchanged. The replaced rates are 0 if AVX2 was
// not measured, so the result is useful only where it was.
MachineRates avx2_rates(const MachineRates &m) {
  MachineRates r = m;
  r.isa = "avx2+fma";
  r.fma = m.fma_avx2;
  r.exp = m.exp_avx2;
  r.exp_library = m.exp_library_avx2;
  r.div = m.div_avx2;
  return r;
}

// For econt_ on the medium shape (500,000 pairs, 94 multiply-adds and 3 exponentials each), rates
// of 4.7e10 and 1.5e9 give 1 ms + 1 ms = 2 ms. The test on library_exp avoids 0 / 0 when that rate
// is 0, and divisions are left out when no division rate was measured.
double compute_seconds(const Cost &c, const MachineRates &m) {
  return c.fma / m.fma + c.transcendental / m.exp +
         (c.library_exp > 0.0 ? c.library_exp / m.exp_library : 0.0) +
         (c.division > 0.0 && m.div > 0.0 ? c.division / m.div : 0.0);
}

// Taking the larger time assumes that arithmetic and traffic overlap perfectly, which keeps this a
// lower bound. The bytes read and written together stand for the working set: econt_ on the medium
// shape reads 6.4 MB and writes 4 MB, and 10.4 MB selects the l3 rates.
double roofline_seconds(const Cost &c, const MachineRates &m) {
  const double compute = compute_seconds(c, m);
  const Bandwidth &bw = m.bandwidth_for(c.read_bytes + c.write_bytes);
  const double traffic = c.read_bytes / bw.read + c.write_bytes / bw.write;
  return std::max(compute, traffic);
}

}  // namespace korvex::bench

#include "models/shared/vmath_rows.hpp"

#include <immintrin.h>

#include "models/shared/vmath.hpp"

// GCC 12's AVX-512 headers build their masked intrinsics from a deliberately
// undefined vector and warn about it at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace korvex::simd {
namespace {

using namespace vmath_detail;

#define KORVEX_AVX512 __attribute__((target("avx512f")))

KORVEX_AVX512 inline __m512d splat8(double x) noexcept { return _mm512_set1_pd(x); }

// Each function below works on N registers at once, step by step across
// them: one register's chain of some forty dependent operations is longer
// than the processor can overlap with the next iteration's, N independent
// chains side by side are not.
#define KORVEX_EACH _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j)

// N registers of vmath.hpp's exp, every rounding in the order the AVX-512
// kernels compile the generic code to: kd = fma(x, log2e, shifter), the
// two-part reduction by fused negated multiply-adds, Horner's rule fused,
// then 1 + fma(r^2, P, r).
template <int N>
KORVEX_AVX512 inline void exp8(__m512d (&x)[N]) noexcept {
  __m512d k[N], r[N], p[N];
  // min(high, x) and max(low, x) return x for a NaN x, as the selects do.
  KORVEX_EACH x[j] = _mm512_max_pd(splat8(kExpLow), _mm512_min_pd(splat8(kExpHigh), x[j]));
  KORVEX_EACH k[j] = _mm512_fmadd_pd(x[j], splat8(kLog2e), splat8(kShifter));
  KORVEX_EACH k[j] = _mm512_sub_pd(k[j], splat8(kShifter));
  KORVEX_EACH r[j] = _mm512_fnmadd_pd(k[j], splat8(kLn2Hi), x[j]);
  KORVEX_EACH r[j] = _mm512_fnmadd_pd(k[j], splat8(kLn2Lo), r[j]);
  constexpr int ne = sizeof kExpPoly / sizeof kExpPoly[0];
  KORVEX_EACH p[j] = _mm512_fmadd_pd(r[j], splat8(kExpPoly[ne - 1]), splat8(kExpPoly[ne - 2]));
  for (int c = ne - 3; c >= 0; --c)
    KORVEX_EACH p[j] = _mm512_fmadd_pd(p[j], r[j], splat8(kExpPoly[c]));
  KORVEX_EACH p[j] = _mm512_fmadd_pd(_mm512_mul_pd(r[j], r[j]), p[j], r[j]);
  KORVEX_EACH x[j] = _mm512_scalef_pd(_mm512_add_pd(splat8(1.0), p[j]), k[j]);
}

// N registers of vmath.hpp's log, with ln 0 = 0; the last sums fused as the
// E-step kernels fuse them, s (hfsq + rz z) + e ln2lo.
template <int N>
KORVEX_AVX512 inline void log8(__m512d (&x)[N]) noexcept {
  __m512d m[N], e[N], f[N], s[N], z[N], rz[N], hfsq[N];
  // For x > 0 finite (subnormals too): x = 2^e m exactly, 1 <= m < 2.  Other
  // arguments get their results from their class at the end.
  KORVEX_EACH m[j] = _mm512_getmant_pd(x[j], _MM_MANT_NORM_1_2, _MM_MANT_SIGN_zero);
  KORVEX_EACH e[j] = _mm512_getexp_pd(x[j]);
  KORVEX_EACH {
    const __mmask8 high = _mm512_cmp_pd_mask(m[j], splat8(kSqrt2), _CMP_GT_OQ);
    m[j] = _mm512_mask_mul_pd(m[j], high, m[j], splat8(0.5));
    e[j] = _mm512_mask_add_pd(e[j], high, e[j], splat8(1.0));
  }
  KORVEX_EACH f[j] = _mm512_sub_pd(m[j], splat8(1.0));
  KORVEX_EACH s[j] = _mm512_div_pd(f[j], _mm512_add_pd(f[j], splat8(2.0)));
  KORVEX_EACH z[j] = _mm512_mul_pd(s[j], s[j]);
  constexpr int nl = sizeof kLogPoly / sizeof kLogPoly[0];
  KORVEX_EACH rz[j] = _mm512_fmadd_pd(z[j], splat8(kLogPoly[nl - 1]), splat8(kLogPoly[nl - 2]));
  for (int c = nl - 3; c >= 0; --c)
    KORVEX_EACH rz[j] = _mm512_fmadd_pd(rz[j], z[j], splat8(kLogPoly[c]));
  KORVEX_EACH hfsq[j] = _mm512_mul_pd(_mm512_mul_pd(f[j], f[j]), splat8(0.5));
  // s (hfsq + rz z) + e ln2lo, then e ln2hi + (f - (hfsq - that)).
  KORVEX_EACH rz[j] = _mm512_fmadd_pd(s[j], _mm512_fmadd_pd(rz[j], z[j], hfsq[j]),
                                      _mm512_mul_pd(e[j], splat8(kLn2Lo)));
  KORVEX_EACH rz[j] =
      _mm512_fmadd_pd(e[j], splat8(kLn2Hi), _mm512_sub_pd(f[j], _mm512_sub_pd(hfsq[j], rz[j])));
  // The special arguments by their class, in one instruction: a NaN is
  // returned as it came, 0 (either sign) gives +0, +inf gives +inf, a
  // negative number or -inf NaN; positive numbers (1 and subnormals among
  // them) keep y.  Token j of the table is the answer for class j (QNaN,
  // SNaN, 0, +1, -inf, +inf, negative, positive): 1 = the argument, 8 = +0,
  // 5 = +inf, 3 = the default NaN, 0 = y.  (A 0 goes through the steps above
  // as an infinite exponent; whatever they give is replaced here.)
  KORVEX_EACH x[j] = _mm512_fixupimm_pd(rz[j], x[j], _mm512_set1_epi64(0x03530811), 0);
}

#undef KORVEX_EACH

// Registers taken together by the rows: one is a single chain of dependent
// operations that keeps the core waiting; four fill the register file with
// their temporaries (bench/RESULTS.md).
constexpr int kChains = 2;

// out[i] = f(argument(i)) over a row, kChains registers at a time and single
// registers for the rest; f works on an array of registers in place.
template <class Argument, class F>
KORVEX_AVX512 inline void map_row(double *out, Count n, Argument argument, F f) noexcept {
  Count i = 0;
  for (; i + 8 * kChains <= n; i += 8 * kChains) {
    __m512d x[kChains];
    for (int j = 0; j < kChains; ++j) x[j] = argument(i + 8 * j);
    f(x);
    for (int j = 0; j < kChains; ++j) _mm512_storeu_pd(out + i + 8 * j, x[j]);
  }
  for (; i < n; i += 8) {
    __m512d x[1] = {argument(i)};
    f(x);
    _mm512_storeu_pd(out + i, x[0]);
  }
}

}  // namespace

KORVEX_AVX512 void exp_row_avx512(const double *in, double *out, Count n, double scale) noexcept {
  auto exp_of = [](auto &x) KORVEX_AVX512 { exp8(x); };
  // The arguments scaled first unless the scale is 1 (x * 1 is x: the
  // multiplication is left out, not changed).
  if (scale == 1.0) {
    map_row(
        out, n, [in](Count i) KORVEX_AVX512 { return _mm512_loadu_pd(in + i); }, exp_of);
  } else {
    const __m512d sc = splat8(scale);
    map_row(
        out, n,
        [in, sc](Count i) KORVEX_AVX512 { return _mm512_mul_pd(_mm512_loadu_pd(in + i), sc); },
        exp_of);
  }
}

KORVEX_AVX512 void log_row_avx512(const double *in, double *out, Count n) noexcept {
  map_row(
      out, n, [in](Count i) KORVEX_AVX512 { return _mm512_loadu_pd(in + i); },
      [](auto &x) KORVEX_AVX512 { log8(x); });
}

}  // namespace korvex::simd

#pragma GCC diagnostic pop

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

// One register of vmath.hpp's exp, every rounding in the order the AVX-512
// kernels compile the generic code to: kd = fma(x, log2e, shifter), the
// two-part reduction by fused negated multiply-adds, Horner's rule fused,
// then 1 + fma(r^2, P, r).
KORVEX_AVX512 inline __m512d exp8(__m512d x) noexcept {
  // min(high, x) and max(low, x) return x for a NaN x, as the selects do.
  x = _mm512_min_pd(splat8(kExpHigh), x);
  x = _mm512_max_pd(splat8(kExpLow), x);
  const __m512d kd = _mm512_fmadd_pd(x, splat8(kLog2e), splat8(kShifter));
  const __m512d k = _mm512_sub_pd(kd, splat8(kShifter));
  const __m512d r =
      _mm512_fnmadd_pd(k, splat8(kLn2Lo), _mm512_fnmadd_pd(k, splat8(kLn2Hi), x));
  __m512d p = _mm512_fmadd_pd(r, splat8(kExpTaylor[11]), splat8(kExpTaylor[10]));
  for (int j = 9; j >= 0; --j) p = _mm512_fmadd_pd(p, r, splat8(kExpTaylor[j]));
  const __m512d er =
      _mm512_add_pd(splat8(1.0), _mm512_fmadd_pd(_mm512_mul_pd(r, r), p, r));
  return _mm512_scalef_pd(er, k);
}

// One register of vmath.hpp's log, with 0 taken as 1; the last sums fused as
// the E-step kernels fuse them, s (hfsq + rz z) + e ln2lo.
KORVEX_AVX512 inline __m512d log8(__m512d x) noexcept {
  const __m512d zero = _mm512_setzero_pd();
  x = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, zero, _CMP_EQ_OQ), x, splat8(1.0));
  // For x > 0 finite (subnormals too): x = 2^e m exactly, 1 <= m < 2.  Other
  // arguments get their results from the selects at the end.
  __m512d m = _mm512_getmant_pd(x, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_zero);
  __m512d e = _mm512_getexp_pd(x);
  const __mmask8 high = _mm512_cmp_pd_mask(m, splat8(kSqrt2), _CMP_GT_OQ);
  m = _mm512_mask_mul_pd(m, high, m, splat8(0.5));
  e = _mm512_mask_add_pd(e, high, e, splat8(1.0));
  const __m512d f = _mm512_sub_pd(m, splat8(1.0));
  const __m512d s = _mm512_div_pd(f, _mm512_add_pd(f, splat8(2.0)));
  const __m512d z = _mm512_mul_pd(s, s);
  __m512d rz = _mm512_fmadd_pd(z, splat8(kAtanhSeries[10]), splat8(kAtanhSeries[9]));
  for (int j = 8; j >= 0; --j) rz = _mm512_fmadd_pd(rz, z, splat8(kAtanhSeries[j]));
  const __m512d hfsq = _mm512_mul_pd(_mm512_mul_pd(f, f), splat8(0.5));
  // hfsq + rz z, fused as the kernels fuse it.
  const __m512d inner = _mm512_fmadd_pd(s, _mm512_fmadd_pd(rz, z, hfsq),
                                        _mm512_mul_pd(e, splat8(kLn2Lo)));
  __m512d y = _mm512_fmadd_pd(e, splat8(kLn2Hi),
                              _mm512_sub_pd(f, _mm512_sub_pd(hfsq, inner)));
  // The special arguments by their class, in one instruction: a NaN is
  // returned as it came, +inf gives +inf, a negative number or -inf NaN;
  // positive numbers (1 and subnormals among them) keep y.  Token j of the
  // table is the answer for class j (QNaN, SNaN, 0, +1, -inf, +inf,
  // negative, positive): 1 = the argument, 5 = +inf, 3 = the default NaN,
  // 0 = y.
  const __m512i classes = _mm512_set1_epi64(0x03530011);
  return _mm512_fixupimm_pd(y, x, classes, 0);
}

}  // namespace

KORVEX_AVX512 void exp_row_avx512(const double *in, double *out, Count n, double scale) noexcept {
  const __m512d sc = splat8(scale);
  for (Count i = 0; i < n; i += 8)
    _mm512_storeu_pd(out + i, exp8(_mm512_mul_pd(_mm512_loadu_pd(in + i), sc)));
}

KORVEX_AVX512 void log_row_avx512(const double *in, double *out, Count n) noexcept {
  for (Count i = 0; i < n; i += 8) _mm512_storeu_pd(out + i, log8(_mm512_loadu_pd(in + i)));
}

}  // namespace korvex::simd

#pragma GCC diagnostic pop

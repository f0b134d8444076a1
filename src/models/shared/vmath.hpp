// The exponential and the logarithm of the models, written once for every
// lane type (see simd.hpp) with additions, multiplications, divisions and bit
// operations only, so the results do not depend on the C library.  The
// scalar instance rounds every operation as written; the wide instances fuse
// the polynomials' multiply-adds (KORVEX_WIDE_TARGET), so a vector lane
// agrees with the scalar value to about one unit in the last place rather
// than bit for bit (tests/models/shared/vmath_test.cpp bounds it).  Both
// stay within about one unit in the last place of the exact value over the
// whole range, subnormal results included.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "models/shared/simd.hpp"

namespace korvex::simd {

namespace vmath_detail {
// 1.5 * 2^52: adding it rounds a double of magnitude below 2^51 to an integer
// held in the low bits of the sum.
inline constexpr double kShifter = 6755399441055744.0;
// ln 2 split so that k * kLn2Hi is exact for |k| < 2^21.
inline constexpr double kLn2Hi = 6.93147180369123816490e-01;
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
inline constexpr double kLog2e = 1.4426950408889634074;
// The polynomials of the exponential and the logarithm, interpolating their
// series at Chebyshev nodes of the reduced range (scripts/fit-polynomials
// derives them in exact rational arithmetic): near-minimax, they need fewer
// terms than the truncated series for the same accuracy.
// e^r = 1 + r + r^2 P(r), |r| <= ln2/2: P of degree 9, weighted error
// r^2 |dP| / e^r below 1.7e-17 (the series to degree 11 would be needed).
inline constexpr double kExpPoly[10] = {
    0.5000000000000001,     0.16666666666666669,    0.041666666666623824,   0.008333333333330039,
    0.0013888888917367081,  0.00019841269863171557, 2.4801521057868204e-05, 2.7557268276905696e-06,
    2.7620201591031547e-07, 2.5100472505694996e-08};
// 2 atanh(s) = 2s + s z Q(z), z = s^2 <= 0.0295: Q of degree 6, weighted error
// z |dQ| / 2 below 4.8e-18 (the series to degree 10 would be needed).
inline constexpr double kLogPoly[7] = {0.666666666666667,   0.3999999999989827,  0.2857142862653362,
                                       0.22222211043776857, 0.18182895750119193, 0.1533150161114533,
                                       0.14619166134887973};
// sqrt(2) rounded: mantissas above it are halved.
inline constexpr double kSqrt2 = 1.4142135623730951;
// Arguments beyond which e^x is inf or 0 whatever the reduction gives.
inline constexpr double kExpHigh = 710.0, kExpLow = -746.0;

// The integer k held in a double as an exact integer of magnitude below 2^51,
// as a 64-bit integer lane, and back.
template <class V>
[[gnu::always_inline]] inline typename Lane<V>::Int to_integer(V k) noexcept {
  return to_bits(k + kShifter) - to_bits(splat<V>(kShifter));
}
template <class V>
[[gnu::always_inline]] inline V to_real(typename Lane<V>::Int k) noexcept {
  return from_bits<V>(k + to_bits(splat<V>(kShifter))) - kShifter;
}
// floor(k / 2), the scaling's first exponent, one instruction on AVX2 where
// a 64-bit arithmetic shift takes three: each 32-bit half of a lane shifted
// arithmetically gives the 64-bit arithmetic shift's result whenever |k| <
// 2^31 (every argument but a NaN, whose result is NaN whatever the scaling),
// and in any case the same low twelve bits, the only ones that reach the
// exponent fields.
template <class I>
[[gnu::always_inline]] inline I exponent_half(I k) noexcept {
  if constexpr (std::is_same_v<I, std::int64_t>) {
    return k >> 1;
  } else if constexpr (IsPair<I>::value) {
    return {exponent_half(k.lo), exponent_half(k.hi)};
  } else {
    typedef std::int32_t Halves __attribute__((vector_size(sizeof(I))));
    return std::bit_cast<I>(std::bit_cast<Halves>(k) >> 1);
  }
}
// 2^k for -1022 <= k <= 1023.
template <class V>
[[gnu::always_inline]] inline V power_of_two(typename Lane<V>::Int k) noexcept {
  return from_bits<V>((k + 1023) << 52);
}
}  // namespace vmath_detail

// e^x.  x = k ln2 + r with |r| <= ln2/2, the reduction exact; e^r = 1 + r +
// r^2 P(r) with P = kExpPoly (error below 2e-17 relative), the leading 1
// added last so that its rounding is the only large one; the scaling by 2^k
// is split in two so that results near overflow and in the subnormal range
// are rounded once.  Overflow gives +inf, underflow 0, NaN stays NaN.
template <class V>
[[gnu::always_inline]] inline V exp(V x) noexcept {
  using namespace vmath_detail;
  // Beyond these e^x is inf or 0 whatever the reduction does; the clamp keeps
  // k within the range the scaling handles.  A NaN passes both clamps.
  x = greater(splat<V>(kExpLow), lesser(splat<V>(kExpHigh), x));
  const V kd = x * kLog2e + kShifter;
  const V k = kd - kShifter;
  const V r = (x - k * kLn2Hi) - k * kLn2Lo;
  constexpr int ne = sizeof kExpPoly / sizeof kExpPoly[0];
  V p = r * kExpPoly[ne - 1] + kExpPoly[ne - 2];
#pragma GCC unroll 16
  for (int c = ne - 3; c >= 0; --c) p = p * r + kExpPoly[c];
  const V er = 1.0 + (r + (r * r) * p);
  const auto ki = to_bits(kd) - to_bits(splat<V>(kShifter));
  const auto k1 = exponent_half(ki);
  const auto k2 = ki - k1;
  return (er * power_of_two<V>(k1)) * power_of_two<V>(k2);
}

// ln x.  x = 2^e m with sqrt(1/2) <= m < sqrt(2) (subnormals scaled up
// first); with f = m - 1 (exact) and s = f / (2 + f), ln(1 + f) = f - (f^2/2 -
// s (f^2/2 + R(s^2))) where R(z) = z Q(z), Q = kLogPoly, approximates
// (2 atanh(s) - 2s) / s (error below 1e-17 relative).  ln 0 = -inf, ln of a negative
// number or NaN is NaN, ln inf = inf.
template <class V>
[[gnu::always_inline]] inline V log(V x) noexcept {
  using namespace vmath_detail;
  using Int = typename Lane<V>::Int;
  constexpr double kMinNormal = std::numeric_limits<double>::min();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto tiny = x < kMinNormal;
  const V xs = select(tiny, x * 18014398509481984.0, x);  // 2^54
  const Int bits = to_bits(xs);
  Int e = ((bits >> 52) & 0x7ff) - 1023;
  e = e - select_int<V>(tiny, splat_int<V>(54), splat_int<V>(0));
  V m = from_bits<V>((bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
  const auto high = m > kSqrt2;
  m = select(high, m * 0.5, m);
  e = e + select_int<V>(high, splat_int<V>(1), splat_int<V>(0));
  const V ed = to_real<V>(e);
  const V f = m - 1.0;
  const V s = f / (f + 2.0);
  const V z = s * s;
  constexpr int nl = sizeof kLogPoly / sizeof kLogPoly[0];
  V rz = z * kLogPoly[nl - 1] + kLogPoly[nl - 2];
#pragma GCC unroll 16
  for (int c = nl - 3; c >= 0; --c) rz = rz * z + kLogPoly[c];
  rz = rz * z;
  const V hfsq = (f * f) * 0.5;
  V y = ed * kLn2Hi + (f - (hfsq - (s * (hfsq + rz) + ed * kLn2Lo)));
  y = select(x == kInf, splat<V>(kInf), y);
  y = select(x == 0.0, splat<V>(-kInf), y);
  y = select(x < 0.0, splat<V>(std::numeric_limits<double>::quiet_NaN()), y);
  return select(x != x, x, y);
}

}  // namespace korvex::simd

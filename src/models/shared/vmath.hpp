// The exponential and the logarithm of the models, written once for every
// lane type (see simd.hpp) with additions, multiplications, divisions and bit
// operations only.  A vector lane therefore gives exactly the scalar value,
// whatever the target, and the results do not depend on the C library.  Both
// stay within about one unit in the last place of the exact value over the
// whole range, subnormal results included.
#pragma once

#include <cstdint>
#include <limits>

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
// The exponential's polynomial: 1/j! for j = 2 .. 13.
inline constexpr double kExpTaylor[12] = {
    1.0 / 2,      1.0 / 6,        1.0 / 24,        1.0 / 120,        1.0 / 720,      1.0 / 5040,
    1.0 / 40320,  1.0 / 362880,   1.0 / 3628800,   1.0 / 39916800,   1.0 / 479001600, 1.0 / 6227020800.0};
// The logarithm's series: 2 / (2j + 1) for j = 1 .. 11.
inline constexpr double kAtanhSeries[11] = {2.0 / 3,  2.0 / 5,  2.0 / 7,  2.0 / 9,  2.0 / 11, 2.0 / 13,
                                            2.0 / 15, 2.0 / 17, 2.0 / 19, 2.0 / 21, 2.0 / 23};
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
// 2^k for -1022 <= k <= 1023.
template <class V>
[[gnu::always_inline]] inline V power_of_two(typename Lane<V>::Int k) noexcept {
  return from_bits<V>((k + 1023) << 52);
}
}  // namespace vmath_detail

// e^x.  x = k ln2 + r with |r| <= ln2/2, the reduction exact; e^r = 1 + r +
// r^2 P(r) with P the Taylor polynomial of degree 11 (truncation below 1e-17
// relative), the leading 1 added last so that its rounding is the only large
// one; the scaling by 2^k is split in two so that results near overflow and in
// the subnormal range are rounded once.  Overflow gives +inf, underflow 0,
// NaN stays NaN.
template <class V>
[[gnu::always_inline]] inline V exp(V x) noexcept {
  using namespace vmath_detail;
  // Beyond these e^x is inf or 0 whatever the reduction does; the clamp keeps
  // k within the range the scaling handles.  A NaN passes both comparisons.
  x = select(x > kExpHigh, splat<V>(kExpHigh), x);
  x = select(x < kExpLow, splat<V>(kExpLow), x);
  const V kd = x * kLog2e + kShifter;
  const V k = kd - kShifter;
  const V r = (x - k * kLn2Hi) - k * kLn2Lo;
  constexpr double c2 = kExpTaylor[0], c3 = kExpTaylor[1], c4 = kExpTaylor[2],
                   c5 = kExpTaylor[3], c6 = kExpTaylor[4], c7 = kExpTaylor[5], c8 = kExpTaylor[6],
                   c9 = kExpTaylor[7], c10 = kExpTaylor[8], c11 = kExpTaylor[9],
                   c12 = kExpTaylor[10], c13 = kExpTaylor[11];
  V p = r * c13 + c12;
  p = p * r + c11;
  p = p * r + c10;
  p = p * r + c9;
  p = p * r + c8;
  p = p * r + c7;
  p = p * r + c6;
  p = p * r + c5;
  p = p * r + c4;
  p = p * r + c3;
  p = p * r + c2;
  const V er = 1.0 + (r + (r * r) * p);
  const auto ki = to_bits(kd) - to_bits(splat<V>(kShifter));
  const auto k1 = ki >> 1;
  const auto k2 = ki - k1;
  return (er * power_of_two<V>(k1)) * power_of_two<V>(k2);
}

// ln x.  x = 2^e m with sqrt(1/2) <= m < sqrt(2) (subnormals scaled up
// first); with f = m - 1 (exact) and s = f / (2 + f), ln(1 + f) = f - (f^2/2 -
// s (f^2/2 + R(s^2))) where R is the Taylor series of 2 atanh(s) - 2s over s,
// to s^22 (truncation below 1e-18 relative).  ln 0 = -inf, ln of a negative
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
  constexpr double r1 = kAtanhSeries[0], r2 = kAtanhSeries[1], r3 = kAtanhSeries[2],
                   r4 = kAtanhSeries[3], r5 = kAtanhSeries[4], r6 = kAtanhSeries[5],
                   r7 = kAtanhSeries[6], r8 = kAtanhSeries[7], r9 = kAtanhSeries[8],
                   r10 = kAtanhSeries[9], r11 = kAtanhSeries[10];
  V rz = z * r11 + r10;
  rz = rz * z + r9;
  rz = rz * z + r8;
  rz = rz * z + r7;
  rz = rz * z + r6;
  rz = rz * z + r5;
  rz = rz * z + r4;
  rz = rz * z + r3;
  rz = rz * z + r2;
  rz = rz * z + r1;
  rz = rz * z;
  const V hfsq = (f * f) * 0.5;
  V y = ed * kLn2Hi + (f - (hfsq - (s * (hfsq + rz) + ed * kLn2Lo)));
  y = select(x == kInf, splat<V>(kInf), y);
  y = select(x == 0.0, splat<V>(-kInf), y);
  y = select(x < 0.0, splat<V>(std::numeric_limits<double>::quiet_NaN()), y);
  return select(x != x, x, y);
}

}  // namespace korvex::simd

// The engine's own logarithm and exponential as inline functions: built from
// additions, multiplications, one division and bit operations, so that a
// loop over them vectorises and gives the same bits on every instruction set
// (in code compiled without contraction into fused multiply-adds).
#pragma once

#include <bit>
#include <cstdint>

namespace korvex::engine {

// ln x for a positive normal finite x, inlined into the loops that take
// many (log_of_positive in sums.hpp describes the method).
[[gnu::always_inline]] inline double log_positive(double x) noexcept {
  constexpr double kLn2High = 0x1.62e42feep-1;  // trailing zeros: e * kLn2High is exact
  constexpr double kLn2Low = 0x1.a39ef35793c76p-33;
  constexpr std::uint64_t kHalfRoot = 0x3fe6a09e667f3bcdULL;  // sqrt(1/2)
  constexpr std::uint64_t kOne = 0x3ff0000000000000ULL;
  // Integer operations only, so that a loop over it vectorises: the
  // exponent field of x / sqrt(1/2), biased to stay positive, is e + 1023
  // with x = 2^e m, m in [sqrt(1/2), sqrt(2)).  Subnormal x go through the
  // same steps wrongly; posterior_log_sum keeps them out.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t field = (bits - kHalfRoot + kOne) >> 52;
  const double m = std::bit_cast<double>(bits - (field << 52) + kOne);
  // The field as a double without an integer conversion: placed in the
  // mantissa of 2^52.
  const double e = std::bit_cast<double>(field | 0x4330000000000000ULL) - 0x1p52 - 1023.0;
  const double s = (m - 1.0) / (m + 1.0), s2 = s * s;
  const double p =
      1.0 +
      s2 * (1.0 / 3 +
            s2 * (1.0 / 5 +
                  s2 * (1.0 / 7 +
                        s2 * (1.0 / 9 +
                              s2 * (1.0 / 11 +
                                    s2 * (1.0 / 13 +
                                          s2 * (1.0 / 15 +
                                                s2 * (1.0 / 17 +
                                                      s2 * (1.0 / 19 +
                                                            s2 * (1.0 / 21 + s2 / 23))))))))));
  return e * kLn2High + (2.0 * s * p + e * kLn2Low);
}

// ln(1 + x) for x in [0, 1]: with u = 1 + x rounded, ln(u) x / (u - 1) (u - 1
// is exact), accurate to a few units in the last place where 1 + x alone
// would lose x's low digits; x itself once u rounds to 1.
[[gnu::always_inline]] inline double log1p_of_fraction(double x) noexcept {
  const double u = 1.0 + x, d = u - 1.0;
  return d == 0.0 ? x : log_positive(u) * (x / d);
}

// e^x for x not NaN: 0 or the smallest subnormals below about -745, +inf
// above about 709.78.  x = k ln 2 + r with |r| <= ln(2)/2: k by rounding
// x / ln 2 through the shifter 1.5 * 2^52, the reduction exact with ln 2 in
// two parts (k kLn2High is exact for |k| < 2^21); e^r by its Taylor
// polynomial to r^13 (the first term left out is below 4e-18), and 2^k built
// in the exponent field in two halves, so that a subnormal result is rounded
// once and an overflow gives +inf.  Within two units in the last place.
[[gnu::always_inline]] inline double exp_of(double x) noexcept {
  constexpr double kShifter = 0x1.8p52;
  constexpr double kLog2e = 0x1.71547652b82fep0;
  constexpr double kLn2High = 0x1.62e42feep-1, kLn2Low = 0x1.a39ef35793c76p-33;
  const double y = x < -746.0 ? -746.0 : (x > 710.0 ? 710.0 : x);
  const double kd = y * kLog2e + kShifter;
  const double k = kd - kShifter;
  const double r = (y - k * kLn2High) - k * kLn2Low;
  double p = 1.0 / 6227020800.0;  // 1/13!
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  // 1 added last: its rounding is the only large one.
  const double er = 1.0 + (r + (r * r) * p);
  const std::int64_t ki = std::bit_cast<std::int64_t>(kd) - std::bit_cast<std::int64_t>(kShifter);
  const std::int64_t k1 = ki >> 1, k2 = ki - k1;
  const double s1 = std::bit_cast<double>(static_cast<std::uint64_t>(k1 + 1023) << 52);
  const double s2 = std::bit_cast<double>(static_cast<std::uint64_t>(k2 + 1023) << 52);
  return (er * s1) * s2;
}

}  // namespace korvex::engine

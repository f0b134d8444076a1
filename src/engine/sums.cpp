#include "engine/sums.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace korvex::engine {
namespace {
using Size = std::ptrdiff_t;

// The body of log_of_positive, inlined into the loop of posterior_log_sum.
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

}  // namespace

void posterior_totals(std::int32_t nind, std::int32_t nexp, const double *post, double *wsum) {
  for (Size k = 0; k < nexp; ++k) {
    double s = 0.0;
    for (Size i = 0; i < nind; ++i) s += post[i + k * nind];
    wsum[k] = s;
  }
}

void covariate_sums(std::int32_t nind, std::int32_t ncont, std::int32_t nexp, const double *xcont,
                    const double *post, double *xsum) {
  for (Size m = 0; m < ncont; ++m)
    for (Size k = 0; k < nexp; ++k) {
      double s = 0.0;
      for (Size i = 0; i < nind; ++i) s += post[i + k * nind] * xcont[i + m * nind];
      xsum[k + m * nexp] = s;
    }
}

void totals_and_covariate_sums(std::int32_t nind, std::int32_t ncont, std::int32_t nexp,
                               const double *xcont, const double *post, double *out) {
  posterior_totals(nind, nexp, post, out);
  covariate_sums(nind, ncont, nexp, xcont, post, out + nexp);
}

void category_sums(std::int32_t nind, std::int32_t ncat, std::int32_t maxcat, std::int32_t nexp,
                   const std::int32_t *xcat, const double *post, double *catsum) {
  const Size total = static_cast<Size>(nexp) * ncat * maxcat;
  for (Size j = 0; j < total; ++j) catsum[j] = 0.0;
  for (Size l = 0; l < ncat; ++l)
    for (Size i = 0; i < nind; ++i) {
      const Size c = xcat[i + l * nind] - 1;
      for (Size k = 0; k < nexp; ++k) catsum[k + l * nexp + c * nexp * ncat] += post[i + k * nind];
    }
}

void cell_sums(std::int32_t nind, std::int32_t ncont, std::int32_t ncell, std::int32_t nexp,
               const std::int32_t *cell, const double *xcont, const double *post, double *cxsum) {
  const Size total = static_cast<Size>(nexp) * ncont * ncell;
  for (Size j = 0; j < total; ++j) cxsum[j] = 0.0;
  for (Size m = 0; m < ncont; ++m)
    for (Size i = 0; i < nind; ++i) {
      const Size c = cell[i] - 1;
      const double x = xcont[i + m * nind];
      for (Size k = 0; k < nexp; ++k)
        cxsum[k + m * nexp + c * nexp * ncont] += post[i + k * nind] * x;
    }
}

void categorical_factors(std::int32_t nind, std::int32_t ncat, std::int32_t maxcat,
                         std::int32_t nexp, const std::int32_t *xcat, const double *catpr,
                         double *catfac) {
  for (Size k = 0; k < nexp; ++k)
    for (Size i = 0; i < nind; ++i) {
      double p = 1.0;
      for (Size l = 0; l < ncat; ++l)
        p *= catpr[l + (xcat[i + l * nind] - 1) * ncat + k * ncat * maxcat];
      catfac[i + k * nind] = p;
    }
}

double category_log_sum(std::int32_t ncat, std::int32_t maxcat, std::int32_t nexp,
                        const double *catsum, const double *catpr) {
  double total = 0.0;
  for (Size c = 0; c < maxcat; ++c)
    for (Size l = 0; l < ncat; ++l)
      for (Size k = 0; k < nexp; ++k) {
        const double w = catsum[k + l * nexp + c * nexp * ncat];
        if (w != 0.0) total += w * std::log(catpr[l + c * ncat + k * ncat * maxcat]);
      }
  return total;
}

double log_of_positive(double x) noexcept {
  return x < 0x1p-1022 ? log_positive(x * 0x1p54) - 54 * 0x1.62e42fefa39efp-1 : log_positive(x);
}

// One instance per instruction set, chosen when the program loads; the
// terms and the order of the sum are the same in each (8 fixed lanes, no
// contraction), so the results are too.  Under ThreadSanitizer there is one
// instance only: the loader runs the clones' resolver before the
// sanitizer's runtime is ready, and the instrumented resolver crashes.
#if defined(__SANITIZE_THREAD__)
#define KORVEX_ENGINE_CLONES
#else
#define KORVEX_ENGINE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
KORVEX_ENGINE_CLONES double posterior_log_sum(std::size_t count, const double *post,
                                              std::size_t &zeros) {
  constexpr std::size_t kLanes = 8;
  double sum[kLanes] = {};
  std::size_t j = 0;
  // A posterior below the smallest normal number is taken at that number:
  // its term changes by less than 2e-322, and 0 gives 0 * ln(2^-1022) = 0.
  auto term = [](double q) { return q * log_positive(std::max(q, 0x1p-1022)); };
  for (; j + kLanes <= count; j += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) sum[l] += term(post[j + l]);
  double total = 0.0;
  for (std::size_t l = 0; l < kLanes; ++l) total += sum[l];
  for (; j < count; ++j) total += term(post[j]);
  std::size_t z = 0;
  for (std::size_t i = 0; i < count; ++i) z += post[i] == 0.0 ? 1 : 0;
  zeros = z;
  return total;
}

}  // namespace korvex::engine

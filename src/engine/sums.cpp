#include "engine/sums.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/log_positive.hpp"

namespace korvex::engine {
namespace {
using Size = std::ptrdiff_t;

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

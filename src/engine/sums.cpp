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

namespace {

// sum of N values in eight interleaved sums added pairwise, then the rest:
// one order on every instruction set.
[[gnu::always_inline]] inline double lane_total(std::size_t n, const double *v) {
  constexpr std::size_t kLanes = 8;
  double s[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) s[l] += v[i + l];
  double t = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) t += v[i];
  return t;
}

}  // namespace

KORVEX_ENGINE_CLONES void add_normal_quadratic_terms(std::size_t nb, std::int32_t p,
                                                     const double *x, const double *mean,
                                                     const double *covinv, double *work,
                                                     double *out) {
  const std::size_t pp = static_cast<std::size_t>(p);
  // Runs of kRun rows, so that the centred columns and q stay in the
  // first-level cache; q = sum_l d_l (C_ll d_l + 2 sum_(m<l) C_lm d_m) from
  // the lower triangle of the symmetric C.
  constexpr std::size_t kRun = kQuadraticRun;
  double *q = work + pp * kRun;
  for (std::size_t i0 = 0; i0 < nb; i0 += kRun) {
    const std::size_t nr = std::min(kRun, nb - i0);
    for (std::size_t m = 0; m < pp; ++m)
      for (std::size_t i = 0; i < nr; ++i) work[i + m * kRun] = x[i0 + i + m * nb] - mean[m];
    for (std::size_t i = 0; i < nr; ++i) q[i] = 0.0;
    for (std::size_t l = 0; l < pp; ++l) {
      const double *dl = work + l * kRun;
      double *row = q + kRun;  // C_ll d_l + 2 sum_(m<l) C_lm d_m
      const double cll = covinv[l + l * pp];
      for (std::size_t i = 0; i < nr; ++i) row[i] = cll * dl[i];
      for (std::size_t m = 0; m < l; ++m) {
        const double c = 2.0 * covinv[l + m * pp], *dm = work + m * kRun;
        for (std::size_t i = 0; i < nr; ++i) row[i] += c * dm[i];
      }
      for (std::size_t i = 0; i < nr; ++i) q[i] += dl[i] * row[i];
    }
    for (std::size_t i = 0; i < nr; ++i) out[i0 + i] += -0.5 * q[i];
  }
}

KORVEX_ENGINE_CLONES void add_linear_predictor(std::size_t nb, std::size_t g, const double *z,
                                               std::size_t ldz, const double *coef,
                                               std::size_t stride, double *eta) {
  for (std::size_t j = 0; j < g; ++j) {
    const double c = coef[j * stride], *zj = z + j * ldz;
    for (std::size_t i = 0; i < nb; ++i) eta[i] += c * zj[i];
  }
}

KORVEX_ENGINE_CLONES void add_log_own_gate(std::size_t nb, std::size_t nsplit, const double *eta,
                                           double *out) {
  // softplus(t) = max(t, 0) + ln(1 + e^-|t|): one exponential, no overflow.
  for (std::size_t i = 0; i < nb; ++i) {
    const double t = eta[i];
    const double soft = (t > 0.0 ? t : 0.0) + log1p_of_fraction(exp_of(-std::fabs(t)));
    out[i] += i >= nsplit ? t - soft : -soft;
  }
}

KORVEX_ENGINE_CLONES double excluded_share_sum(std::size_t nb, std::int32_t nexp,
                                               const double *post, std::size_t ld,
                                               const double *terms, double *work,
                                               std::size_t &empty) {
  const std::size_t k = static_cast<std::size_t>(nexp);
  double *best = work, *log_kept = work + nb, *share = work + 2 * nb;
  for (std::size_t i = 0; i < nb; ++i) {
    best[i] = 0.0;
    log_kept[i] = 0.0;
    share[i] = 0.0;
  }
  // The first expert of largest posterior.
  for (std::size_t e = 0; e < k; ++e) {
    const double *q = post + e * ld, *t = terms + e * nb;
    for (std::size_t i = 0; i < nb; ++i) {
      const bool take = q[i] > best[i];
      best[i] = take ? q[i] : best[i];
      log_kept[i] = take ? t[i] : log_kept[i];
    }
  }
  for (std::size_t i = 0; i < nb; ++i) log_kept[i] -= log_positive(best[i] > 0.0 ? best[i] : 1.0);
  for (std::size_t e = 0; e < k; ++e) {
    const double *q = post + e * ld, *t = terms + e * nb;
    for (std::size_t i = 0; i < nb; ++i) {
      const double u = exp_of(t[i] - log_kept[i]);
      share[i] += q[i] == 0.0 ? u : 0.0;
    }
  }
  // ln(1 + s) = ln(u) s / (u - 1) with u = 1 + s rounded (s once u rounds to
  // 1): the individuals without a posterior 0 add ln 1 = 0.  A share too
  // large for that form, and an individual without any expert, are taken
  // one by one below; their lanes add 0 here.
  constexpr double kLargeShare = 0x1p1000;
  std::size_t odd = 0;
  for (std::size_t i = 0; i < nb; ++i) {
    const double s = share[i], u = 1.0 + s, d = u - 1.0;
    const bool large = !(s <= kLargeShare), one_by_one = large || best[i] == 0.0;
    odd += one_by_one ? 1 : 0;
    const double lp = d == 0.0 ? s : log_positive(u) * (s / d);
    share[i] = one_by_one ? 0.0 : lp;
    // Marks the large shares (best is not read again).
    best[i] = large && best[i] > 0.0 ? -1.0 : best[i];
  }
  double total = lane_total(nb, share);
  std::size_t none = 0;
  for (std::size_t i = 0; i < nb && odd > 0; ++i) {
    double s = 0.0, top = -HUGE_VAL;
    if (best[i] == 0.0) {
      // ln sum_k e^t_ik, every expert's term.
      for (std::size_t e = 0; e < k; ++e) top = std::max(top, terms[i + e * nb]);
      if (std::isfinite(top))
        for (std::size_t e = 0; e < k; ++e) s += std::exp(terms[i + e * nb] - top);
      total += std::isfinite(top) ? top + std::log(s) : top;
      ++none;
      --odd;
      continue;
    }
    if (best[i] > 0.0) continue;
    for (std::size_t e = 0; e < k; ++e)
      if (post[i + e * ld] == 0.0) s += std::exp(terms[i + e * nb] - log_kept[i]);
    total += std::log1p(s);
    --odd;
  }
  empty = none;
  return total;
}

}  // namespace korvex::engine

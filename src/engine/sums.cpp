#include "engine/sums.hpp"

#include <cstddef>

namespace korvex::engine {
namespace {
using Size = std::ptrdiff_t;
}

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

}  // namespace korvex::engine

// The posterior-weighted sums the M-steps take, formed from POST (nind x
// nexp, column-major) as the library's argument layouts want them.
#pragma once

#include <cstdint>

namespace korvex::engine {

// WSUM(k) = sum over i of POST(i,k).
void posterior_totals(std::int32_t nind, std::int32_t nexp, const double *post, double *wsum);

// XSUM(k,m) = sum over i of POST(i,k) * XCONT(i,m); XSUM is nexp x ncont.
void covariate_sums(std::int32_t nind, std::int32_t ncont, std::int32_t nexp, const double *xcont,
                    const double *post, double *xsum);

// WSUM (nexp) followed by XSUM (nexp x ncont) in OUT: what the continuous
// and logistic M-steps take, and the first part of the independence one's.
void totals_and_covariate_sums(std::int32_t nind, std::int32_t ncont, std::int32_t nexp,
                               const double *xcont, const double *post, double *out);

// CATSUM(k,l,c) = sum of POST(i,k) over the i with XCAT(i,l) = c; CATSUM is
// nexp x ncat x maxcat, codes in 1..maxcat.
void category_sums(std::int32_t nind, std::int32_t ncat, std::int32_t maxcat, std::int32_t nexp,
                   const std::int32_t *xcat, const double *post, double *catsum);

// CXSUM(k,m,c) = sum of POST(i,k) * XCONT(i,m) over the i in cell c; CXSUM is
// nexp x ncont x ncell, cells in 1..ncell.
void cell_sums(std::int32_t nind, std::int32_t ncont, std::int32_t ncell, std::int32_t nexp,
               const std::int32_t *cell, const double *xcont, const double *post, double *cxsum);

// CATFAC(i,k) = product over l of CATPR(l, XCAT(i,l), k); CATPR is
// ncat x maxcat x nexp, CATFAC nind x nexp.
void categorical_factors(std::int32_t nind, std::int32_t ncat, std::int32_t maxcat,
                         std::int32_t nexp, const std::int32_t *xcat, const double *catpr,
                         double *catfac);

}  // namespace korvex::engine

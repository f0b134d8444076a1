// The posterior-weighted sums the M-steps take, formed from POST (nind x
// nexp, column-major) as the library's argument layouts want them.
#pragma once

#include <cstddef>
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

// Sum over k, l, c of CATSUM(k,l,c) * ln CATPR(l,c,k), the terms with
// CATSUM 0 left out (a category of probability 0 has no posterior weight):
// sum_ik POST(i,k) ln CATFAC(i,k) from the category sums.
[[nodiscard]] double category_log_sum(std::int32_t ncat, std::int32_t maxcat, std::int32_t nexp,
                                      const double *catsum, const double *catpr);

// Sum over the COUNT entries of POST of p ln p (0 for p = 0), and in
// `zeros` how many entries are 0.  The logarithm is this file's own
// (log_of_positive), accurate to a few units in the last place, in a loop
// the compiler vectorises; the sum is taken in a fixed order of lanes.
[[nodiscard]] double posterior_log_sum(std::size_t count, const double *post, std::size_t &zeros);

// The logarithms of the experts' contributions, a block of NB individuals
// at a time (columns with leading dimension NB), in loops the compiler
// vectorises:
// OUT(i) += -q_i / 2 with q_i = (x_i - MEAN)' COVINV (x_i - MEAN), X nb x P,
// COVINV p x p and symmetric (its lower triangle is read): a normal
// log-density less its constant.  WORK holds kQuadraticRun (p + 2) values;
inline constexpr std::size_t kQuadraticRun = 256;
void add_normal_quadratic_terms(std::size_t nb, std::int32_t p, const double *x, const double *mean,
                                const double *covinv, double *work, double *out);
// ETA(i) += sum_j COEF[j STRIDE] Z(i, j) over the G columns of Z (leading
// dimension LDZ), j in order.
void add_linear_predictor(std::size_t nb, std::size_t g, const double *z, std::size_t ldz,
                          const double *coef, std::size_t stride, double *eta);
// OUT(i) += ln P(own source of i | ETA(i)) for a logistic gate, the first
// NSPLIT individuals of the first source: -softplus(eta) or eta -
// softplus(eta).
void add_log_own_gate(std::size_t nb, std::size_t nsplit, const double *eta, double *out);

// What the experts whose posteriors are 0 add to the log-likelihood of NB
// individuals, given their posteriors POST (nb x nexp, leading dimension
// LD) and TERMS (nb x nexp, leading dimension NB), the logarithms
// t_ik = ln u_ik of every expert's contribution (mixing weight, density and
// gate): with S_i the sum of u_ik over the experts of positive posterior,
// ln S_i = t_ij - ln POST(i,j) for the expert j of largest posterior (at
// least 1/nexp, so exact to rounding) and the individual's term
// ln(1 + sum over the experts of posterior 0 of e^(t_ik - ln S_i)); an
// individual every expert excluded adds ln sum_k u_ik instead and is
// counted in EMPTY.  WORK holds 3 NB values.  The sum over the individuals
// runs in a fixed order of lanes.
[[nodiscard]] double excluded_share_sum(std::size_t nb, std::int32_t nexp, const double *post,
                                        std::size_t ld, const double *terms, double *work,
                                        std::size_t &empty);

// ln x for a positive finite x (subnormal ones included): x = 2^e m with m
// in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) = 2 (s + s^3/3 + ... + s^23/23)
// with s = (m - 1)/(m + 1), |s| <= 0.1716, and e ln 2 in two parts.
[[nodiscard]] double log_of_positive(double x) noexcept;

}  // namespace korvex::engine

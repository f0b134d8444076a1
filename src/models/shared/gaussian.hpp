// Numerics shared by every model family: constants, the normal density and
// the source gate.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "frame/extent.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/vmath.hpp"

namespace korvex::models {

// 2*pi rounded to single precision and widened; the densities use this value,
// not the double nearest to 2*pi.
inline constexpr double kTwoPi = 6.2831854820251465;
// 1e-30 and 1e-40 rounded to single precision and widened: the exclusion
// thresholds of the check routines (and of the continuous E-step) and of the
// other E-steps.  They are not the doubles nearest to those decimals.
inline constexpr double kThreshold30 = 1.0000000031710769e-30;
inline constexpr double kThreshold40 = 9.99994610111476e-41;
// An expert whose quadratic form exceeds this is excluded without evaluating
// the exponential.
inline constexpr double kQuadraticCut = 200.0;

// pow(2*pi, p/2) with p/2 the real half of the clamped covariate count.
[[nodiscard]] inline double normal_normaliser(Count ncont) noexcept {
  return std::pow(kTwoPi, static_cast<double>(ncont) * 0.5);
}

// Denominator of a normal density: the normaliser times the square root of
// the covariance determinant.  A non-positive determinant is not guarded: its
// NaN or zero propagates into the density.
[[nodiscard]] inline double normal_denominator(double normaliser, double det) noexcept {
  return normaliser * std::sqrt(det);
}

// The density denominators of all experts, formed once per call.
inline void normal_denominators(Count nexp, Count ncont, const double *detcov,
                                double *denominator) noexcept {
  const double normaliser = normal_normaliser(ncont);
  for (Count k = 0; k < nexp; ++k) denominator[k] = normal_denominator(normaliser, detcov[k]);
}

// Fills d[l] = x[l*stride] - mu[l*mu_stride] for l < p.
inline void centre(Count p, const double *x, Count stride, const double *mu, Count mu_stride,
                   double *d) noexcept {
  for (Count l = 0; l < p; ++l) d[l] = x[l * stride] - mu[l * mu_stride];
}

// Quadratic form d' A d with A (p x p, column-major) used in full: both
// triangles as given, no symmetry assumed.  Summed over l (outer) of d_l times
// the inner sum over m of A_lm d_m, each sum in index order: p^2 + p
// multiplications.  Four inner sums are formed side by side, sharing the
// loads of d and keeping the adder busy; the outer sum still takes them one
// by one.  d holds p lane values one after the other (element l of lane j at
// d[l * width + j]); for one individual it is the centred row itself.
template <class V = double>
[[nodiscard, gnu::always_inline]] inline V quadratic_form(Count p, const double *d,
                                                          const double *a) noexcept {
  constexpr int w = simd::width_of<V>;
  const V zero = simd::splat<V>(0.0);
  V q = zero;
  Count l = 0;
  for (; l + 4 <= p; l += 4) {
    const double *row = a + l;
    V s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (Count m = 0; m < p; ++m) {
      const V dm = simd::load<V>(d + m * w);
      const double *col = row + m * p;
      s0 = s0 + col[0] * dm;
      s1 = s1 + col[1] * dm;
      s2 = s2 + col[2] * dm;
      s3 = s3 + col[3] * dm;
    }
    q = q + simd::load<V>(d + l * w) * s0;
    q = q + simd::load<V>(d + (l + 1) * w) * s1;
    q = q + simd::load<V>(d + (l + 2) * w) * s2;
    q = q + simd::load<V>(d + (l + 3) * w) * s3;
  }
  for (; l < p; ++l) {
    const double *row = a + l;
    V inner = zero;
    for (Count m = 0; m < p; ++m) inner = inner + row[m * p] * simd::load<V>(d + m * w);
    q = q + simd::load<V>(d + l * w) * inner;
  }
  return q;
}

// Outcome of the normal density of one expert at the individuals of a lane.
template <class V>
struct LaneDensity {
  V value;                  // 0 when cut
  decltype(V{} > V{}) cut;  // quadratic form above the cut-off
};
using Density = LaneDensity<double>;

// Normal density e / denominator with e = exp(-Q/2); denominator is
// pow(2*pi, p/2) * sqrt(det).  With p = 0 there is no quadratic form and no cut.
// The exponential of a cut lane is computed with the others and discarded.
// density_from_exp takes Q and its exponential formed apart (the E-steps
// take the exponentials of a whole tile at once).
template <class V>
[[nodiscard, gnu::always_inline]] inline LaneDensity<V> density_from_exp(
    Count p, V q, V e, double denominator) noexcept {
  if (p == 0) return {simd::splat<V>(1.0) / denominator, simd::splat<V>(0.0) > 1.0};
  const auto cut = q > kQuadraticCut;
  return {simd::select(cut, simd::splat<V>(0.0), e / denominator), cut};
}

// The exponential the density takes of a quadratic form.
template <class V>
[[nodiscard, gnu::always_inline]] inline V density_exp(V q) noexcept {
  return simd::exp(-q / 2.0);
}

template <class V = double>
[[nodiscard, gnu::always_inline]] inline LaneDensity<V> normal_density(
    Count p, const double *d, const double *covinv, double denominator) noexcept {
  if (p == 0) return density_from_exp<V>(p, simd::splat<V>(0.0), simd::splat<V>(1.0), denominator);
  const V q = quadratic_form<V>(p, d, covinv);
  return density_from_exp<V>(p, q, density_exp(q), denominator);
}

// Probabilities of the first and second source under a gate with linear
// predictor eta: E = exp(eta), first = 1/(1+E), second = E * first.  An
// exponential that overflows makes the second source certain, (0, 1), where
// the formula would give inf * 0 = NaN.
template <class V>
struct LaneGate {
  V first;
  V second;
};
using GateProbabilities = LaneGate<double>;

// From E = exp(eta) formed apart.
template <class V>
[[nodiscard, gnu::always_inline]] inline LaneGate<V> gate_from_exp(V e0) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // An overflowing lane computes with E = 0 and is then replaced, so that no
  // lane raises an invalid-operation exception (inf * 0).
  const auto overflow = e0 == kInf;
  const V e = simd::select(overflow, simd::splat<V>(0.0), e0);
  const V first = 1.0 / (1.0 + e);
  return {simd::select(overflow, simd::splat<V>(0.0), first),
          simd::select(overflow, simd::splat<V>(1.0), e * first)};
}

// The probability of each lane's own source from E = exp(eta) formed apart:
// gate_from_exp's first for the lanes of the first source, its second for
// the others, to the bit (1 * first is first), with one multiplication and
// one choice fewer.  if_overflow: each lane's value when E overflows (0 for
// the first source, 1 for the second).
template <class V, class Mask>
[[nodiscard, gnu::always_inline]] inline V own_source_from_exp(V e0, Mask first_source,
                                                               V if_overflow) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto overflow = e0 == kInf;
  const V e = simd::select(overflow, simd::splat<V>(0.0), e0);
  const V first = 1.0 / (1.0 + e);
  return simd::select(overflow, if_overflow,
                      simd::select(first_source, simd::splat<V>(1.0), e) * first);
}

template <class V>
[[nodiscard, gnu::always_inline]] inline LaneGate<V> gate_probabilities(V eta) noexcept {
  return gate_from_exp(simd::exp(eta));
}

// The probability of the second source in the form the score equations use,
// E / (E + 1); 1 when E overflows (inf/inf would be NaN), 0 when it underflows.
template <class V>
[[nodiscard, gnu::always_inline]] inline V second_source_probability(V eta) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const V e0 = simd::exp(eta);
  const auto overflow = e0 == kInf;
  const V e = simd::select(overflow, simd::splat<V>(0.0), e0);  // no inf / inf
  return simd::select(overflow, simd::splat<V>(1.0), e / (e + 1.0));
}

// Linear predictor of a source gate without intercept: the codes taken as
// numbers times the first ncat coefficients, then the continuous covariates
// times the next ncont.  Codes and covariates are read with stride `stride`
// (one row of a column-major matrix), coefficients with stride `gstride`
// (one row of GATE).
template <class Code>
[[nodiscard]] inline double gate_predictor(Count ncat, const Code *codes, Count ncont,
                                           const double *x, Count stride, const double *gate,
                                           Count gstride) noexcept {
  double eta = 0.0;
  for (Count l = 0; l < ncat; ++l)
    eta += static_cast<double>(codes[l * stride]) * gate[l * gstride];
  for (Count m = 0; m < ncont; ++m) eta += gate[(ncat + m) * gstride] * x[m * stride];
  return eta;
}

// Gate predictor on continuous covariates only.
[[nodiscard]] inline double gate_predictor(Count ncont, const double *x, Count stride,
                                           const double *gate, Count gstride) noexcept {
  return gate_predictor<double>(0, nullptr, ncont, x, stride, gate, gstride);
}

// Codes of n consecutive individuals as numbers (lanes past n are 0).
template <class V, class Code>
[[nodiscard, gnu::always_inline]] inline V load_codes(const Code *codes, int n) noexcept {
  constexpr int w = simd::width_of<V>;
  if constexpr (w == 1) {
    (void)n;
    return static_cast<double>(*codes);
  } else if constexpr (std::is_same_v<Code, double>) {
    return simd::load<V>(codes, n);
  } else if constexpr (simd::IsPair<V>::value) {
    using H = decltype(V{}.lo);
    constexpr int h = V::half;
    if (n == w) return {load_codes<H>(codes, h), load_codes<H>(codes + h, h)};
    return {load_codes<H>(codes, n < h ? n : h), n > h ? load_codes<H>(codes + h, n - h) : H{}};
  } else {
    if (n == w) {
      // Whole registers of integers converted at once.
      typedef std::int32_t Int32 __attribute__((vector_size(4 * w)));
      Int32 c;
      std::memcpy(&c, codes, sizeof c);
      return __builtin_convertvector(c, V);
    }
    V v;
    for (int j = 0; j < w; ++j) v[j] = j < n ? static_cast<double>(codes[j]) : 0.0;
    return v;
  }
}

// The same linear predictor for the n individuals of a lane starting at
// individual i0 (n = the lane width except in the last block): the same sums
// in the same order as gate_predictor.  Codes and covariates are column-major
// with leading dimension ld.
template <class V, class Code>
[[nodiscard, gnu::always_inline]] inline V gate_predictor_lanes(Count ncat, const Code *codes,
                                                                Count ncont, const double *x,
                                                                Count ld, Count i0, int n,
                                                                const double *gate,
                                                                Count gstride) noexcept {
  V eta = simd::splat<V>(0.0);
  for (Count l = 0; l < ncat; ++l)
    eta = eta + load_codes<V>(codes + l * ld + i0, n) * gate[l * gstride];
  for (Count m = 0; m < ncont; ++m)
    eta = eta + gate[(ncat + m) * gstride] * simd::load<V>(x + m * ld + i0, n);
  return eta;
}

// The linear predictors of G experts' gates, k .. k+G-1, side by side: each
// term is loaded once for all of them and G independent chains hide the
// adder's latency.  Each expert's sum is formed term by term in the order of
// gate_predictor_lanes.
template <int G, class V, class Term>
[[gnu::always_inline]] inline void gate_predictor_group(Count ncoef, Term term, const double *gate,
                                                        Count nexp, Count k, double *eta,
                                                        Count stride) noexcept {
  V e[G];
  for (int g = 0; g < G; ++g) e[g] = simd::splat<V>(0.0);
  for (Count l = 0; l < ncoef; ++l) {
    const V z = term(l);
    const double *c = gate + l * nexp + k;
    for (int g = 0; g < G; ++g) e[g] = e[g] + z * c[g];
  }
  for (int g = 0; g < G; ++g) simd::store(eta + (k + g) * stride, e[g], simd::width_of<V>);
}

// The linear predictors of every expert's gate for the n individuals of a
// lane: eta[k*stride + j] for k < nexp, expert k's coefficients at
// gate[k + l*nexp] (the rows of GATE).  Each expert's sum is the one
// gate_predictor_lanes forms, term by term in the same order.  Experts go in
// groups of four (five when four would leave one alone, which would load
// every term again for a single chain), the rest in one group of three, two
// or one.
template <class V, class Code>
[[gnu::always_inline]] inline void gate_predictors_lanes(Count nexp, Count ncat, const Code *codes,
                                                         Count ncont, const double *x, Count ld,
                                                         Count i0, int n, const double *gate,
                                                         double *eta, Count stride) noexcept {
  const Count ncoef = ncat + ncont;
  auto term = [&](Count l) {
    return l < ncat ? load_codes<V>(codes + l * ld + i0, n)
                    : simd::load<V>(x + (l - ncat) * ld + i0, n);
  };
  Count k = 0;
  if (nexp >= 5 && nexp % 4 == 1) {
    gate_predictor_group<5, V>(ncoef, term, gate, nexp, k, eta, stride);
    k = 5;
  }
  for (; k + 4 <= nexp; k += 4) gate_predictor_group<4, V>(ncoef, term, gate, nexp, k, eta, stride);
  switch (nexp - k) {
    case 3: gate_predictor_group<3, V>(ncoef, term, gate, nexp, k, eta, stride); break;
    case 2: gate_predictor_group<2, V>(ncoef, term, gate, nexp, k, eta, stride); break;
    case 1: gate_predictor_group<1, V>(ncoef, term, gate, nexp, k, eta, stride); break;
    default: break;
  }
}

}  // namespace korvex::models

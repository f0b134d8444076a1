// The source gate of an expert: a logistic regression without intercept of
// the probability of the second source, eta = codes' GATE(k, 1..NCAT) +
// covariates' GATE(k, NCAT+1..), for one individual or a lane of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "frame/extent.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/vmath.hpp"

namespace korvex::models {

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
// E / (E + 1) from E = exp(eta) formed apart; 1 when E overflows, 0 when it
// underflows.  An overflowing E is taken as the largest finite double M,
// whose M / (M + 1) = M / M is exactly 1, so no lane forms inf / inf (NaN,
// and an invalid-operation exception); a NaN E stays NaN.
template <class V>
[[nodiscard, gnu::always_inline]] inline V second_source_from_exp(V e0) noexcept {
  const V e = simd::lesser(simd::splat<V>(std::numeric_limits<double>::max()), e0);
  return e / (e + 1.0);
}

template <class V>
[[nodiscard, gnu::always_inline]] inline V second_source_probability(V eta) noexcept {
  return second_source_from_exp(simd::exp(eta));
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
  if constexpr (simd::IsPair<V>::value) {
    // The halves of the pairs as registers of their own, the same
    // operations on each: an array of pairs is kept on the stack, each step
    // of a chain a store and a load.
    using H = typename simd::RegisterOf<V>::type;
    constexpr int h = simd::width_of<H>;
    H lo[G], hi[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) lo[g] = hi[g] = simd::splat<H>(0.0);
    for (Count l = 0; l < ncoef; ++l) {
      const V z = term(l);
      const double *c = gate + l * nexp + k;
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        lo[g] = lo[g] + z.lo * c[g];
        hi[g] = hi[g] + z.hi * c[g];
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      simd::store(eta + (k + g) * stride, lo[g], h);
      simd::store(eta + (k + g) * stride + h, hi[g], h);
    }
  } else {
    V e[G];
    for (int g = 0; g < G; ++g) e[g] = simd::splat<V>(0.0);
    for (Count l = 0; l < ncoef; ++l) {
      const V z = term(l);
      const double *c = gate + l * nexp + k;
      for (int g = 0; g < G; ++g) e[g] = e[g] + z * c[g];
    }
    for (int g = 0; g < G; ++g) simd::store(eta + (k + g) * stride, e[g], simd::width_of<V>);
  }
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

// The normal density of an expert's covariates, for one individual or a lane
// of them: f = exp(-Q/2) / (pow(2*pi, p/2) sqrt(det)), Q the quadratic form
// of the centred covariates in the inverse covariance, cut above
// kQuadraticCut.
#pragma once

#include <cmath>

#include "frame/extent.hpp"
#include "korvex.h"
#include "models/shared/simd.hpp"
#include "models/shared/vmath.hpp"

namespace korvex::models {

// 2*pi rounded to single precision and widened (not the double nearest to
// 2*pi), and the cut above which an expert's quadratic form excludes it
// without an exponential; both as include/korvex.h states them.
inline constexpr double kTwoPi = KORVEX_TWO_PI_SINGLE;
inline constexpr double kQuadraticCut = KORVEX_QUADRATIC_CUT;
static_assert(kTwoPi == static_cast<double>(6.2831853071795864769f));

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

}  // namespace korvex::models

// Per-lane pieces of the E-steps: which individuals a lane holds and their
// centred covariates.
#pragma once

#include "frame/extent.hpp"
#include "models/shared/simd.hpp"

namespace korvex::models {

// The 0-based indices i0, i0+1, ... of a lane's individuals, as exact reals.
template <class V>
[[nodiscard, gnu::always_inline]] inline V individual_index(Count i0) noexcept {
  if constexpr (simd::width_of<V> == 1) {
    return static_cast<double>(i0);
  } else {
    double iota[simd::width_of<V>];
    for (int j = 0; j < simd::width_of<V>; ++j) iota[j] = j;
    return simd::splat<V>(static_cast<double>(i0)) + simd::load<V>(iota);
  }
}

// d[l*width + j] = x(i0+j, l) - mu[l*mu_stride] for l < p, x column-major with
// leading dimension ld; lanes past n read covariates of 0.
template <class V>
[[gnu::always_inline]] inline void centre_lanes(Count p, const double *x, Count ld, Count i0, int n,
                                                const double *mu, Count mu_stride,
                                                double *d) noexcept {
  constexpr int w = simd::width_of<V>;
  for (Count l = 0; l < p; ++l)
    simd::store(d + l * w, simd::load<V>(x + l * ld + i0, n) - mu[l * mu_stride], w);
}

}  // namespace korvex::models

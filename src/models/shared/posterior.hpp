// The last step of an E-step for the individuals of a lane: posteriors from
// the experts' contributions, and the individuals' terms of the objective.
#pragma once

#include <limits>

#include "frame/extent.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/vmath.hpp"

namespace korvex::models {

// contribution + k*width holds expert k's terms of the sums s (0 for an
// excluded expert), log_argument + k*width the products whose logarithms the
// objective weighs with the posteriors (it may be the same array).  Writes
// post[k*ld + j] for k < nexp and the n valid lanes j, and adds each
// individual's objective terms, summed over the experts in order, to obj,
// individual by individual.  With s = 0 the row is 0 and obj is unchanged.
//
// A log argument of 0 (an excluded expert, or a weight, density or gate value
// that underflows) belongs to a posterior of 0 and contributes 0: 0 * ln(0)
// would make the whole objective NaN.
template <class V>
[[gnu::always_inline]] inline void finish_posterior_lanes(Count nexp, const double *contribution,
                                                          const double *log_argument, V s,
                                                          double *post, Count ld, int n,
                                                          double &obj) noexcept {
  constexpr int w = simd::width_of<V>;
  const V zero = simd::splat<V>(0.0);
  const auto none = s == 0.0;
  // Lanes with S = 0 (among them those past the data) divide by 1 instead and
  // are then cleared: no 0/0 is evaluated, so clean data raise no exception.
  // One division per individual instead of one per expert: u * (1/s) is
  // within an ulp of u / s.  An expert that makes up the whole sum (u == s,
  // the others 0 or below its last place) still gets exactly 1, as u / s
  // would give; an infinite sum keeps what u / s gives (0, or NaN for an
  // infinite u), so the test is made against NaN there.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const V reciprocal = 1.0 / simd::select(none, simd::splat<V>(1.0), s);
  const V one = simd::splat<V>(1.0);
  const V not_a_sum = simd::splat<V>(std::numeric_limits<double>::quiet_NaN());
  // (Equality tests only: they raise nothing on the NaN lanes past the data.)
  const V whole = simd::select(s == kInf, not_a_sum, simd::select(s == -kInf, not_a_sum, s));
  V terms = zero;
  for (Count k = 0; k < nexp; ++k) {
    const V u = simd::load<V>(contribution + k * w);
    const V la = simd::load<V>(log_argument + k * w);
    const V p = simd::select(none, zero, simd::select(u == whole, one, u * reciprocal));
    simd::store(post + k * ld, p, n);
    // The logarithm is taken of 1 where the argument is 0: no 0 * -inf.
    const auto nonzero = la != 0.0;
    const V term = p * simd::log(simd::select(nonzero, la, simd::splat<V>(1.0)));
    terms = terms + simd::select(nonzero, term, zero);
  }
  terms = simd::select(none, zero, terms);
  for (int j = 0; j < n; ++j) obj += simd::lane(terms, j);
}

}  // namespace korvex::models

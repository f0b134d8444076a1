/*
 * Forms a weighted covariance matrix in one pass over the individuals, a lane at a time. Each
 * block is centred on one shared mean or on the mean of each individual's cell, then its weighted
 * products join a packed lower triangle kept in the caller's scratch, p + p(p+1)/2 lanes in all.
 * Only at the end are the lanes summed, scaled by wsum and mirrored.
 */
#include "models/shared/moments.hpp"

#include <algorithm>
#include <limits>

#include "models/shared/lanes.hpp"

namespace korvex::models {
namespace {

template <class V>
[[gnu::always_inline]] inline void covariance_kernel(const CovarianceLanes &a) noexcept {
  constexpr int w = simd::width_of<V>;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Count p = a.p;
  double *const d = a.scratch;            // p lanes: the centred covariates
  double *const acc = a.scratch + p * w;  // lower triangle by rows, one lane each
  // Element (l, m) with m <= l sits at t = l(l+1)/2 + m: for p = 3 there are 6, and (2, 1) is at
  // 4.
  const Count ntri = p * (p + 1) / 2;
  for (Count t = 0; t < ntri; ++t) simd::store(acc + t * w, simd::splat<V>(0.0), w);
  for (Count i0 = 0; i0 < a.nind; i0 += w) {
    const int n = static_cast<int>(std::min<Count>(w, a.nind - i0));
    if (a.mean != nullptr) {
      centre_lanes<V>(p, a.x, a.nind, i0, n, a.mean, 1, d);
    } else {
      for (Count l = 0; l < p; ++l) {
        double mu[w];
        for (int j = 0; j < w; ++j) {
          const Count c = j < n && a.cells != nullptr ? Count{a.cells[i0 + j]} : 0;
          // An individual without a valid cell turns the whole matrix NaN, even at weight 0.
          mu[j] = c >= 1 && c <= a.ncell ? a.cmean[(c - 1) + l * a.ncell] : kNaN;
        }
        simd::store(d + l * w, simd::load<V>(a.x + l * a.nind + i0, n) - simd::load<V>(mu), w);
      }
    }
    // A lane past the data has weight 0 (and a centred covariate that may be
    // NaN): it is kept out of the sums.
    const V wi = simd::load<V>(a.w + i0, n);
    const auto past = individual_index<V>(i0) >= static_cast<double>(a.nind);
    Count t = 0;
    for (Count l = 0; l < p; ++l) {
      const V wl = wi * simd::load<V>(d + l * w);
      for (Count m = 0; m <= l; ++m, ++t) {
        double *s = acc + t * w;
        // The term itself is replaced because 0 * NaN is still NaN.
        const V term = simd::select(past, simd::splat<V>(0.0), wl * simd::load<V>(d + m * w));
        simd::store(s, simd::load<V>(s) + term, w);
      }
    }
  }
  const Matrix<double> c{a.cov, p};
  Count t = 0;
  for (Count l = 0; l < p; ++l)
    for (Count m = 0; m <= l; ++m, ++t) c(l, m) = simd::sum_lanes(simd::load<V>(acc + t * w));
  for (Count l = 0; l < p; ++l) {
    for (Count m = 0; m <= l; ++m) {
      // Dividing before the copy keeps both triangles identical to the bit.
      c(l, m) = c(l, m) / a.wsum;
      c(m, l) = c(l, m);
    }
  }
}

KORVEX_DISPATCHED_KERNEL(run_covariance, covariance_kernel, CovarianceLanes)

}  // namespace

void weighted_covariance(const CovarianceLanes &a) noexcept { run_covariance(a); }

}  // namespace korvex::models

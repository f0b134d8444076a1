// Posterior-weighted moments of the continuous covariates, shared by the
// M-steps.
#pragma once

#include <cstdint>

#include "frame/extent.hpp"
#include "models/shared/simd.hpp"

namespace korvex::models {

// Covariance of the NCONT covariates of one expert about its centres (the
// expert's mean, or for each individual its cell's mean), weighted by that
// expert's posteriors w: the lower triangle sum over the individuals of
// (w_i d_il) d_im, d the centred covariates, divided by the weight total wsum
// (not wsum - 1) and mirrored, so the result is exactly symmetric.  The
// individuals are taken in blocks of one lane each; every lane sums its own
// individuals in order and the lanes' sums are added in lane order.
struct CovarianceLanes {
  Count nind, p;
  const double *x;  // nind x p, column-major
  const double *w;
  double wsum;
  // Centres: mean[l] for every individual, or, when mean is null, the mean of
  // covariate l in cell c, cmean[(c - 1) + l * ncell], with c = cells[i]; a
  // cell outside 1..ncell, or no cells at all, gives a NaN centre.
  const double *mean;
  const double *cmean;
  Count ncell;
  const std::int32_t *cells;
  double *cov;      // p x p, column-major
  double *scratch;  // covariance_scratch(p) Reals
};

[[nodiscard]] inline Count covariance_scratch(Count p) noexcept {
  return count_product(count_sum(p, count_product(p, count_sum(p, 1)) / 2), simd::kMaxWidth);
}

void weighted_covariance(const CovarianceLanes &a) noexcept;

// Means MEAN(l, k) = XSUM(k, l) / WSUM(k) and the covariance matrices about
// them, for every expert; nothing is written when there are no covariates.
inline void means_and_covariances(Count nind, Count ncont, Count nexp, const double *xcont,
                                  const double *wsum, const double *xsum, const double *post,
                                  double *mean_out, double *cov_out, double *scratch) noexcept {
  if (ncont == 0) return;
  const Matrix<const double> xs{xsum, nexp};
  const Matrix<const double> p{post, nind};
  const Count ncont2 = count_product(ncont, ncont);
  for (Count k = 0; k < nexp; ++k) {
    double *mean = mean_out + k * ncont;
    for (Count l = 0; l < ncont; ++l) mean[l] = xs(k, l) / wsum[k];
    weighted_covariance({nind, ncont, xcont, p.column(k), wsum[k], mean, nullptr, 0, nullptr,
                         cov_out + k * ncont2, scratch});
  }
}

// Mixing weights PROP(k) = WSUM(k) / sum of WSUM, the sum taken in order.
inline void mixing_weights(Count nexp, const double *wsum, double *prop) noexcept {
  double total = 0.0;
  for (Count k = 0; k < nexp; ++k) total += wsum[k];
  for (Count k = 0; k < nexp; ++k) prop[k] = wsum[k] / total;
}

// Category probabilities CATPR(l, c, k) = CATSUM(k, l, c) / WSUM(k) for the
// categories c = 1..NCATS(l) of each variable.  A variable whose NCATS exceeds
// MAXCAT gets its first MAXCAT categories only: CATPR and CATSUM have no room
// for more.  Entries beyond NCATS(l) keep what the caller left there.
inline void category_probabilities(Count nexp, Count ncat, Count maxcat, const double *wsum,
                                   const double *catsum, const std::int32_t *ncats,
                                   double *catpr) noexcept {
  const Array3<const double> sum{catsum, nexp, ncat};
  const Array3<double> pr{catpr, ncat, maxcat};
  for (Count k = 0; k < nexp; ++k) {
    for (Count l = 0; l < ncat; ++l) {
      Count n = clamp_count(ncats[l]);
      if (n > maxcat) n = maxcat;
      for (Count c = 0; c < n; ++c) pr(l, c, k) = sum(k, l, c) / wsum[k];
    }
  }
}

}  // namespace korvex::models

// Posterior-weighted moments of the continuous covariates, shared by the
// M-steps.
#pragma once

#include "frame/extent.hpp"

namespace korvex::models {

// Covariance of the NCONT covariates of one expert about the centres that
// centre(i, l) gives (the expert's mean, or its cell mean for individual i),
// weighted by that expert's posteriors w: the lower triangle is summed over the
// individuals in order, divided by the weight total wsum (not wsum - 1) and
// mirrored, so the result is exactly symmetric.  cov is p x p, column-major.
template <class Centre>
void weighted_covariance(Count nind, Count p, const double *x, const double *w, double wsum,
                         Centre centre, double *cov) noexcept {
  const Matrix<const double> xm{x, nind};
  const Matrix<double> c{cov, p};
  for (Count l = 0; l < p; ++l) {
    for (Count m = 0; m <= l; ++m) {
      double s = 0.0;
      for (Count i = 0; i < nind; ++i) s += w[i] * (xm(i, l) - centre(i, l)) * (xm(i, m) - centre(i, m));
      c(l, m) = s;
    }
  }
  for (Count l = 0; l < p; ++l) {
    for (Count m = 0; m <= l; ++m) {
      c(l, m) = c(l, m) / wsum;
      c(m, l) = c(l, m);
    }
  }
}

// Means MEAN(l, k) = XSUM(k, l) / WSUM(k) and the covariance matrices about
// them, for every expert; nothing is written when there are no covariates.
inline void means_and_covariances(Count nind, Count ncont, Count nexp, const double *xcont,
                                  const double *wsum, const double *xsum, const double *post,
                                  double *mean_out, double *cov_out) noexcept {
  if (ncont == 0) return;
  const Matrix<const double> xs{xsum, nexp};
  const Matrix<const double> p{post, nind};
  const Count ncont2 = count_product(ncont, ncont);
  for (Count k = 0; k < nexp; ++k) {
    double *mean = mean_out + k * ncont;
    for (Count l = 0; l < ncont; ++l) mean[l] = xs(k, l) / wsum[k];
    weighted_covariance(
        nind, ncont, xcont, p.column(k), wsum[k], [mean](Count, Count l) { return mean[l]; },
        cov_out + k * ncont2);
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

// Per-call scratch of the Gaussian E-steps: everything their kernels keep
// for one lane of individuals, and the experts' density denominators.
#pragma once

#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "models/shared/gaussian.hpp"
#include "models/shared/simd.hpp"

namespace korvex::models {

// Sized for the widest lane any target uses:
//   denominator   nexp            pow(2*pi, p/2) sqrt(DETCOV(k)), formed here
//   centred       ncont x lanes   the lane's covariates minus a mean
//   contribution  nexp x lanes    each expert's term of the sum S
//   log_argument  nexp x lanes    the products the objective takes logarithms of
//   eta           nexp x lanes    every expert's gate predictor
class GaussianEStepScratch {
 public:
  GaussianEStepScratch(Count nexp, Count ncont, const double *detcov) noexcept
      : denominator(nexp),
        centred(count_product(ncont, simd::kMaxWidth)),
        contribution(count_product(nexp, simd::kMaxWidth)),
        log_argument(count_product(nexp, simd::kMaxWidth)),
        eta(count_product(nexp, simd::kMaxWidth)) {
    if (obtained()) normal_denominators(nexp, ncont, detcov, denominator.data());
  }
  [[nodiscard]] bool obtained() const noexcept {
    return all_obtained(denominator, centred, contribution, log_argument, eta);
  }

  WorkArray denominator, centred, contribution, log_argument, eta;
};

}  // namespace korvex::models

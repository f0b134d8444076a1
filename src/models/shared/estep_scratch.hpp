// Per-call scratch of the Gaussian E-steps: the experts' density
// denominators, one lane's centred covariates, and the arrays of one tile.
#pragma once

#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "models/shared/gaussian.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/tile.hpp"

namespace korvex::models {

//   denominator   nexp                  pow(2*pi, p/2) sqrt(DETCOV(k)), formed here
//   centred       ncont x widest lane   the lane's covariates minus a mean
//   quadratic     nexp x tile           quadratic forms Q
//   density_exp   nexp x tile           exp(-Q/2)
//   gate_exp      nexp x tile           gate predictors, then their exponentials
//   tile                                contributions, log arguments, posteriors, logarithms, sums
class GaussianEStepScratch {
 public:
  GaussianEStepScratch(Count nexp, Count ncont, const double *detcov) noexcept
      : denominator(nexp),
        centred(count_product(ncont, simd::kMaxWidth)),
        quadratic(count_product(nexp, kEStepTile)),
        density_exp(count_product(nexp, kEStepTile)),
        gate_exp(count_product(nexp, kEStepTile)),
        tile(nexp) {
    if (obtained()) normal_denominators(nexp, ncont, detcov, denominator.data());
  }
  [[nodiscard]] bool obtained() const noexcept {
    return all_obtained(denominator, centred, quadratic, density_exp, gate_exp) && tile.obtained();
  }

  WorkArray denominator, centred, quadratic, density_exp, gate_exp;
  TileArrays tile;
};

// The kernels' view of it.
struct GaussianEStepView {
  double *denominator = nullptr, *centred = nullptr, *quadratic = nullptr, *density_exp = nullptr,
         *gate_exp = nullptr;
  TileView tile;
  GaussianEStepView() noexcept = default;
  explicit GaussianEStepView(const GaussianEStepScratch &s) noexcept
      : denominator(s.denominator.data()),
        centred(s.centred.data()),
        quadratic(s.quadratic.data()),
        density_exp(s.density_exp.data()),
        gate_exp(s.gate_exp.data()),
        tile(s.tile) {}
};

}  // namespace korvex::models

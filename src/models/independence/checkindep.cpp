// Check routine of the independence mixture: the joint densities of one
// individual's covariates and codes with either source.
#include <cmath>
#include <limits>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/categorical.hpp"
#include "models/shared/gaussian.hpp"

namespace korvex::independence {
namespace {

using models::kThreshold30;

struct CheckArgs {
  Count nind, ncont, nexp, maxcat, ncat;
  std::int32_t indiv;
  const std::int32_t *xcat;
  const double *xcont, *gate, *mean, *catpr, *covinv, *detcov, *prop;
  double *dens;
};

void check(const CheckArgs &a) {
  // INDIV outside 1..NIND would read outside XCAT and XCONT: nothing is read
  // and both densities are NaN, so the misuse cannot pass for a density.
  if (a.indiv < 1 || a.indiv > a.nind) {
    a.dens[0] = a.dens[1] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  WorkArray centred(a.ncont);
  if (!centred.ok()) {
    report_work_array_failure("checkindep_");
    return;
  }
  const Count i = a.indiv - 1;
  const double *x = Matrix<const double>{a.xcont, a.nind}.row(i);
  const std::int32_t *codes = Matrix<const std::int32_t>{a.xcat, a.nind}.row(i);
  const double normaliser = models::normal_normaliser(a.ncont);
  const Count ncont2 = count_product(a.ncont, a.ncont);
  const Count catpr_slice = count_product(a.ncat, a.maxcat);
  const Matrix<const double> gate{a.gate, a.nexp};
  // Both sources exclude the same experts: the two sums are accumulated in one
  // pass over the experts, each in expert order.
  double dens1 = 0.0, dens2 = 0.0;
  for (Count k = 0; k < a.nexp; ++k) {
    models::centre(a.ncont, x, a.nind, a.mean + k * a.ncont, 1, centred.data());
    const models::Density f =
        models::normal_density(a.ncont, centred.data(), a.covinv + k * ncont2,
                               models::normal_denominator(normaliser, a.detcov[k]));
    if (f.cut) continue;
    const double prop = a.prop[k];
    if (prop < kThreshold30 || f.value < kThreshold30) continue;
    const double c =
        models::categorical_product(a.ncat, codes, a.nind, 0, a.catpr + k * catpr_slice, a.maxcat);
    const models::GateProbabilities g = models::gate_probabilities(
        models::gate_predictor(a.ncat, codes, a.ncont, x, a.nind, gate.row(k), a.nexp));
    const double weight = f.value * prop * c;
    dens1 += g.first * weight;
    dens2 += g.second * weight;
  }
  a.dens[0] = dens1;
  a.dens[1] = dens2;
}

}  // namespace
}  // namespace korvex::independence

extern "C" void checkindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                            const int32_t *MAXCAT, const int32_t *NCAT, const int32_t *INDIV,
                            const int32_t *XCAT, const double *XCONT, const double *GATE,
                            const double *MEAN, const double *CATPR, const double *COVINV,
                            const double *DETCOV, const double *PROP, double *DENS) {
  using korvex::clamp_count;
  korvex::independence::check({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                               clamp_count(MAXCAT), clamp_count(NCAT), *INDIV, XCAT, XCONT, GATE,
                               MEAN, CATPR, COVINV, DETCOV, PROP, DENS});
}

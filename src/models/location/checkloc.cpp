// Check routine of the location mixture: the joint densities of one
// individual's covariates and codes with either source.  The categorical part
// is formed here from CATPR and the cell from the individual's code on the
// location variable.
#include <cmath>
#include <limits>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/categorical.hpp"
#include "models/shared/gaussian.hpp"

namespace korvex::location {
namespace {

using models::kThreshold30;

struct CheckArgs {
  Count nind, ncont, nexp, ncell, ncat;
  std::int32_t indiv;
  const std::int32_t *xcat;
  const double *xcont, *gate, *cmean, *catpr, *covinv, *detcov;
  std::int32_t locvar;
  const double *prop;
  double *dens;
  Count maxcat;
};

void check(const CheckArgs &a) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // INDIV outside 1..NIND would read outside XCAT and XCONT: nothing is read
  // and both densities are NaN, so the misuse cannot pass for a density.
  if (a.indiv < 1 || a.indiv > a.nind) {
    a.dens[0] = a.dens[1] = kNaN;
    return;
  }
  const Count i = a.indiv - 1;
  const double *x = Matrix<const double>{a.xcont, a.nind}.row(i);
  const std::int32_t *codes = Matrix<const std::int32_t>{a.xcat, a.nind}.row(i);
  // The cell is needed only for the covariates' means.  A location variable
  // outside 1..NCAT, or a cell outside 1..NCELL, has no mean to read: both
  // densities are NaN, as for an unknown individual.
  Count cell = 0;
  if (a.ncont > 0) {
    if (a.locvar < 1 || a.locvar > a.ncat) {
      a.dens[0] = a.dens[1] = kNaN;
      return;
    }
    const std::int32_t code = codes[(a.locvar - 1) * a.nind];
    if (code < 1 || code > a.ncell) {
      a.dens[0] = a.dens[1] = kNaN;
      return;
    }
    cell = code - 1;
  }
  WorkArray centred(a.ncont);
  if (!centred.ok()) {
    report_work_array_failure("checkloc_");
    return;
  }
  const Array3<const double> cmean{a.cmean, a.ncell, a.ncont};
  const double normaliser = models::normal_normaliser(a.ncont);
  const Count ncont2 = count_product(a.ncont, a.ncont);
  const Count catpr_slice = count_product(a.ncat, a.maxcat);
  const Matrix<const double> gate{a.gate, a.nexp};
  // Both sources exclude the same experts: the two sums are accumulated in one
  // pass over the experts, each in expert order.
  double dens1 = 0.0, dens2 = 0.0;
  for (Count k = 0; k < a.nexp; ++k) {
    if (a.ncont > 0)
      models::centre(a.ncont, x, a.nind, &cmean(cell, 0, k), a.ncell, centred.data());
    const models::Density f =
        models::normal_density(a.ncont, centred.data(), a.covinv + k * ncont2,
                               models::normal_denominator(normaliser, a.detcov[k]));
    if (f.cut) continue;
    const double prop = a.prop[k];
    // The categorical product takes no part in the exclusion.
    if (prop < kThreshold30 || f.value < kThreshold30) continue;
    const double pc =
        models::categorical_product(a.ncat, codes, a.nind, 0, a.catpr + k * catpr_slice, a.maxcat);
    const models::GateProbabilities g = models::gate_probabilities(
        models::gate_predictor(a.ncat, codes, a.ncont, x, a.nind, gate.row(k), a.nexp));
    const double weight = prop * pc * f.value;
    dens1 += weight * g.first;
    dens2 += weight * g.second;
  }
  a.dens[0] = dens1;
  a.dens[1] = dens2;
}

}  // namespace
}  // namespace korvex::location

extern "C" void checkloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                          const int32_t *NCELL, const int32_t *NCAT, const int32_t *INDIV,
                          const int32_t *XCAT, const double *XCONT, const double *GATE,
                          const double *CMEAN, const double *CATPR, const double *COVINV,
                          const double *DETCOV, const int32_t *LOCVAR, const double *PROP,
                          double *DENS, const int32_t *MAXCAT) {
  using korvex::clamp_count;
  korvex::location::check({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                           clamp_count(NCELL), clamp_count(NCAT), *INDIV, XCAT, XCONT, GATE, CMEAN,
                           CATPR, COVINV, DETCOV, *LOCVAR, PROP, DENS, clamp_count(MAXCAT)});
}

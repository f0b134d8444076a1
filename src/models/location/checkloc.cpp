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
#include "models/shared/check.hpp"
#include "models/shared/normal_density.hpp"
#include "models/shared/source_gate.hpp"

namespace korvex::location {
namespace {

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
  if (!models::known_individual(a.indiv, a.nind, a.dens)) return;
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
  const Array3<const double> cmean{a.cmean, a.ncell, a.ncont};
  models::sum_gaussian_check(
      "checkloc_", a.nexp, a.ncont, a.covinv, a.detcov, a.prop,
      [&](Count k, double *d) {
        if (a.ncont > 0) models::centre(a.ncont, x, a.nind, &cmean(cell, 0, k), a.ncell, d);
      },
      [&](Count k, double prop, double f) {
        const auto [pc, g] = models::categorical_and_gate(k, a.nind, a.ncat, a.maxcat, codes,
                                                          a.catpr, a.ncont, x, a.gate, a.nexp);
        // The products in this family's own order (a change would move last bits).
        const double weight = prop * pc * f;
        return models::GateProbabilities{weight * g.first, weight * g.second};
      },
      a.dens);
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

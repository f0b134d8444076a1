// E-step of the location mixture: within the cell given by the location
// variable the covariates are normal with that cell's mean and a covariance
// common to the expert's cells.  Nothing is excluded here: every expert
// contributes however small its weight, density or gate value.
#include <cmath>
#include <limits>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gaussian.hpp"
#include "models/shared/posterior.hpp"

namespace korvex::location {
namespace {

struct ElocArgs {
  Count nind, ncont, nexp, ncell, ncat;
  const double *xcont, *xcatr, *gate, *detcov, *covinv;
  std::int32_t nsplit;
  const double *cmean;
  const std::int32_t *cell;
  const double *prop, *catfac;
  double *post, *obj;
};

void e_step(const ElocArgs &a) {
  // Per expert: the density's denominator, and for the current individual the
  // contribution PROP*CATFAC*f*g and the objective's log argument PROP*f*g;
  // one centred covariate row.
  WorkArray denominator(a.nexp), contribution(a.nexp), log_argument(a.nexp), centred(a.ncont);
  if (!all_obtained(denominator, contribution, log_argument, centred)) {
    report_work_array_failure("eloc_");
    *a.obj = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const double normaliser = models::normal_normaliser(a.ncont);
  for (Count k = 0; k < a.nexp; ++k) denominator[k] = std::sqrt(a.detcov[k]) * normaliser;

  const Matrix<const double> catfac{a.catfac, a.nind};
  const Array3<const double> cmean{a.cmean, a.ncell, a.ncont};
  const Count ncont2 = count_product(a.ncont, a.ncont);

  const Matrix<const double> gate{a.gate, a.nexp};
  double obj = 0.0;
  for (Count i = 0; i < a.nind; ++i) {
    if (a.nexp == 0) break;
    const bool first_source = i < a.nsplit;
    const double *x = Matrix<const double>{a.xcont, a.nind}.row(i);
    const double *codes = Matrix<const double>{a.xcatr, a.nind}.row(i);
    // A cell outside 1..NCELL has no mean in CMEAN: the individual's densities
    // are NaN rather than read from outside the array.  Without covariates the
    // cell is never needed.
    const std::int32_t cell = a.ncont > 0 ? a.cell[i] : 1;
    const bool cell_known = cell >= 1 && cell <= a.ncell;
    double s = 0.0;
    for (Count k = 0; k < a.nexp; ++k) {
      double e = 1.0;
      if (a.ncont > 0) {
        if (cell_known) {
          models::centre(a.ncont, x, a.nind, &cmean(cell - 1, 0, k), a.ncell,
                         centred.data());
          e = std::exp(-models::quadratic_form(a.ncont, centred.data(), a.covinv + k * ncont2) /
                       2.0);
        } else {
          e = std::numeric_limits<double>::quiet_NaN();
        }
      }
      const double f = e / denominator[k];
      const models::GateProbabilities gp = models::gate_probabilities(models::gate_predictor(
          a.ncat, codes, a.ncont, x, a.nind, gate.row(k), a.nexp));
      const double g = first_source ? gp.first : gp.second;
      const double prop = a.prop[k];
      contribution[k] = prop * catfac(i, k) * f * g;
      log_argument[k] = prop * f * g;
      s += contribution[k];
    }
    models::finish_posterior_row(a.nexp, contribution.data(), log_argument.data(), s,
                                 Matrix<double>{a.post, a.nind}.row(i), a.nind, obj);
  }
  *a.obj = obj;
}

}  // namespace
}  // namespace korvex::location

// Positions 6 and 15 are accepted for the caller's sake and never read.
extern "C" void eloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                      const int32_t *NCELL, const int32_t *NCAT, const void * /*UNUSED6*/,
                      const double *XCONT, const double *XCATR, double *POST,
                      const double *GATE, const double *DETCOV, const double *COVINV,
                      const int32_t *NSPLIT, const double *CMEAN, const void * /*UNUSED15*/,
                      const int32_t *CELL, const double *PROP, double *OBJ,
                      const double *CATFAC) {
  using korvex::clamp_count;
  korvex::location::e_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                            clamp_count(NCELL), clamp_count(NCAT), XCONT, XCATR, GATE, DETCOV,
                            COVINV, *NSPLIT, CMEAN, CELL, PROP, CATFAC, POST, OBJ});
}

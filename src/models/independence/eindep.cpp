// E-step of the independence mixture: Gaussian experts on the continuous
// covariates with locally independent categorical variables.
#include <cmath>
#include <limits>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/categorical.hpp"
#include "models/shared/gaussian.hpp"
#include "models/shared/posterior.hpp"

namespace korvex::independence {
namespace {

using models::kThreshold40;

struct EindepArgs {
  Count nind, ncont, nexp, maxcat, ncat;
  const double *xcont;
  const std::int32_t *xcat;
  const double *gate, *detcov, *covinv;
  std::int32_t nsplit;
  const double *mean, *catpr, *prop;
  double *post, *obj;
};

void e_step(const EindepArgs &a) {
  // Per expert: the density's denominator, and for the current individual the
  // contribution PROP*c*f*g and the objective's log argument g*PROP*f (both 0
  // for an excluded expert); one centred covariate row.
  WorkArray denominator(a.nexp), contribution(a.nexp), log_argument(a.nexp), centred(a.ncont);
  if (!all_obtained(denominator, contribution, log_argument, centred)) {
    report_work_array_failure("eindep_");
    *a.obj = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const double normaliser = models::normal_normaliser(a.ncont);
  for (Count k = 0; k < a.nexp; ++k) denominator[k] = normaliser * std::sqrt(a.detcov[k]);

  const Count ncont2 = count_product(a.ncont, a.ncont);
  const Count catpr_slice = count_product(a.ncat, a.maxcat);

  const Matrix<const double> gate{a.gate, a.nexp};
  double obj = 0.0;
  for (Count i = 0; i < a.nind; ++i) {
    const bool first_source = i < a.nsplit;
    const double *x = Matrix<const double>{a.xcont, a.nind}.row(i);
    const std::int32_t *codes = Matrix<const std::int32_t>{a.xcat, a.nind}.row(i);
    double s = 0.0;
    for (Count k = 0; k < a.nexp; ++k) {
      contribution[k] = 0.0;
      log_argument[k] = 0.0;
      models::centre(a.ncont, x, a.nind, a.mean + k * a.ncont, 1, centred.data());
      const models::Density f =
          models::normal_density(a.ncont, centred.data(), a.covinv + k * ncont2, denominator[k]);
      if (f.cut) continue;
      const double prop = a.prop[k];
      // The categorical product takes no part in the exclusion.
      if (prop < kThreshold40 || f.value < kThreshold40) continue;
      const models::GateProbabilities gp = models::gate_probabilities(models::gate_predictor(
          a.ncat, codes, a.ncont, x, a.nind, gate.row(k), a.nexp));
      const double g = first_source ? gp.first : gp.second;
      const double c =
          models::categorical_product(a.ncat, codes, a.nind, a.catpr + k * catpr_slice, a.maxcat);
      contribution[k] = prop * c * f.value * g;
      log_argument[k] = g * prop * f.value;
      s += contribution[k];
    }
    models::finish_posterior_row(a.nexp, contribution.data(), log_argument.data(), s,
                                 Matrix<double>{a.post, a.nind}.row(i), a.nind, obj);
  }
  *a.obj = obj;
}

}  // namespace
}  // namespace korvex::independence

extern "C" void eindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                        const int32_t *MAXCAT, const int32_t *NCAT, const double *XCONT,
                        const int32_t *XCAT, double *POST, const double *GATE,
                        const double *DETCOV, const double *COVINV, const int32_t *NSPLIT,
                        const double *MEAN, const double *CATPR, const double *PROP,
                        double *OBJ) {
  using korvex::clamp_count;
  korvex::independence::e_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                                clamp_count(MAXCAT), clamp_count(NCAT), XCONT, XCAT, GATE, DETCOV,
                                COVINV, *NSPLIT, MEAN, CATPR, PROP, POST, OBJ});
}

// E-step of the continuous mixture.
#include <cmath>
#include <limits>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gaussian.hpp"

namespace korvex::mecont {
namespace {

using models::kThreshold30;

struct EcontArgs {
  Count nind, ncont, nexp;
  const double *xcont, *gate, *detcov, *covinv, *mean, *prop;
  std::int32_t nsplit;
  double *post, *obj;
};

void e_step(const EcontArgs &a) {
  // Per expert: the density's denominator and the current individual's
  // contribution PROP*f*g (0 for an excluded expert); one centred covariate row.
  WorkArray denominator(a.nexp), contribution(a.nexp), centred(a.ncont);
  if (!all_obtained(denominator, contribution, centred)) {
    report_work_array_failure("econt_");
    *a.obj = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const double normaliser = models::normal_normaliser(a.ncont);
  for (Count k = 0; k < a.nexp; ++k) denominator[k] = normaliser * std::sqrt(a.detcov[k]);

  const Matrix<const double> x{a.xcont, a.nind};
  const Matrix<double> post{a.post, a.nind};
  const Count ncont2 = count_product(a.ncont, a.ncont);

  double obj = 0.0;
  for (Count i = 0; i < a.nind; ++i) {
    if (a.nexp == 0) break;
    const bool first_source = i < a.nsplit;
    double s = 0.0;
    for (Count k = 0; k < a.nexp; ++k) {
      contribution[k] = 0.0;
      models::centre(a.ncont, x.row(i), a.nind, a.mean + k * a.ncont, 1, centred.data());
      const models::Density f =
          models::normal_density(a.ncont, centred.data(), a.covinv + k * ncont2, denominator[k]);
      if (f.cut) continue;
      const double prop = a.prop[k];
      if (prop < kThreshold30 || f.value < kThreshold30) continue;
      double g = 0.5;
      if (a.ncont > 0) {
        const models::GateProbabilities gp =
            models::gate_probabilities(models::gate_predictor(a.ncont, x.row(i), a.nind, a.gate + k, a.nexp));
        g = first_source ? gp.first : gp.second;
      }
      // One product serves the sum and the posterior, so a lone contributing
      // expert gets posterior exactly 1.
      const double u = g * prop * f.value;
      contribution[k] = u;
      s += u;
    }
    if (s == 0.0) {
      for (Count k = 0; k < a.nexp; ++k) post(i, k) = 0.0;
      continue;
    }
    for (Count k = 0; k < a.nexp; ++k) {
      const double u = contribution[k];
      const double p = u / s;
      post(i, k) = p;
      // An expert whose product is 0 has posterior 0 and adds nothing; the
      // logarithm of 0 would turn the objective into NaN or -inf.
      if (u != 0.0) obj += p * std::log(u);
    }
  }
  *a.obj = obj;
}

}  // namespace
}  // namespace korvex::mecont

extern "C" void econt_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                       const double *XCONT, double *POST, const double *GATE,
                       const double *DETCOV, const double *COVINV, const int32_t *NSPLIT,
                       const double *MEAN, const double *PROP, double *OBJ) {
  using korvex::clamp_count;
  korvex::mecont::e_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP), XCONT, GATE,
                          DETCOV, COVINV, MEAN, PROP, *NSPLIT, POST, OBJ});
}

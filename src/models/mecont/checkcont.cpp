// Check routine of the continuous mixture: the joint densities of one
// individual's covariates with either source.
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

struct CheckArgs {
  Count nind, ncont, nexp;
  std::int32_t indiv;
  const double *xcont, *gate, *mean, *covinv, *detcov, *prop;
  double *dens;
};

void report_zero_density(std::int32_t indiv) {
  DiagLine line;
  line.text("zero mixture density for entity ").integer(indiv);
  write_stdout_line(line);
}

void check(const CheckArgs &a) {
  // INDIV outside 1..NIND would read outside XCONT: nothing is read and both
  // densities are NaN, so the misuse cannot pass for a real density.
  if (a.indiv < 1 || a.indiv > a.nind) {
    a.dens[0] = a.dens[1] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  WorkArray centred(a.ncont);
  if (!centred.ok()) {
    report_work_array_failure("checkcont_");
    return;
  }
  const Count i = a.indiv - 1;
  const Matrix<const double> x{a.xcont, a.nind};
  const double normaliser = models::normal_normaliser(a.ncont);
  const Count ncont2 = count_product(a.ncont, a.ncont);
  // Pass t = 0 weighs each expert with its gate's first-source probability,
  // pass t = 1 with the second; both passes exclude the same experts.
  for (int t = 0; t < 2; ++t) {
    double dens = 0.0;
    for (Count k = 0; k < a.nexp; ++k) {
      models::centre(a.ncont, x.row(i), a.nind, a.mean + k * a.ncont, 1, centred.data());
      const models::Density f =
          models::normal_density(a.ncont, centred.data(), a.covinv + k * ncont2,
                                 models::normal_denominator(normaliser, a.detcov[k]));
      if (f.cut) continue;
      const double prop = a.prop[k];
      if (prop < kThreshold30 || f.value < kThreshold30) continue;
      models::GateProbabilities g{0.5, 0.5};
      if (a.ncont > 0)
        g = models::gate_probabilities(
            models::gate_predictor(a.ncont, x.row(i), a.nind, a.gate + k, a.nexp));
      dens += (t == 0 ? g.first : g.second) * prop * f.value;
    }
    a.dens[t] = dens;
    if (dens == 0.0) report_zero_density(a.indiv);
  }
}

}  // namespace
}  // namespace korvex::mecont

extern "C" void checkcont_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                           const int32_t *INDIV, const double *XCONT, const double *GATE,
                           const double *MEAN, const double *COVINV, const double *DETCOV,
                           const double *PROP, double *DENS) {
  using korvex::clamp_count;
  korvex::mecont::check({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP), *INDIV, XCONT,
                         GATE, MEAN, COVINV, DETCOV, PROP, DENS});
}

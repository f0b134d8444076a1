// Check routine of the continuous mixture: the joint densities of one
// individual's covariates with either source.
#include <cmath>
#include <limits>

#include "frame/channels.hpp"
#include "frame/diag_text.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/check.hpp"
#include "models/shared/normal_density.hpp"
#include "models/shared/source_gate.hpp"

namespace korvex::mecont {
namespace {

// Evaluates the mixture's density at one individual for both sources and prints a line for each
// density that is exactly zero. check validates the individual, then gives sum_gaussian_check two
// callbacks: one centres the covariates on an expert's mean, the other turns that expert's density
// into its pair of terms. The sums arrive in DENS, first source first.
struct CheckArgs {
  Count nind, ncont, nexp;
  std::int32_t indiv;
  const double *xcont, *gate, *mean, *covinv, *detcov, *prop;
  double *dens;
};

// The line carries the individual's number but not the source, so two zero densities print the
// same line twice.
void report_zero_density(std::int32_t indiv) {
  DiagLine line;
  line.text(diag_text::kZeroDensity).integer(indiv);
  write_stdout_line(line);
}

void check(const CheckArgs &a) {
  if (!models::known_individual(a.indiv, a.nind, a.dens)) return;
  // INDIV counts from 1; known_individual has to pass before it serves as a row index.
  const Count i = a.indiv - 1;
  const Matrix<const double> x{a.xcont, a.nind};
  const bool done = models::sum_gaussian_check(
      "checkcont_", a.nexp, a.ncont, a.covinv, a.detcov, a.prop,
      [&](Count k, double *d) {
        // An individual's covariates lie NIND apart, an expert's means side by side, hence the
        // strides NIND and 1.
        models::centre(a.ncont, x.row(i), a.nind, a.mean + k * a.ncont, 1, d);
      },
      [&](Count k, double prop, double f) {
        models::GateProbabilities g{0.5, 0.5};
        if (a.ncont > 0)
          g = models::gate_probabilities(
              models::gate_predictor(a.ncont, x.row(i), a.nind, a.gate + k, a.nexp));
        // With gate values 0.25 and 0.75, weight 0.4 and density 0.5 the terms are 0.05 and 0.15.
        return models::GateProbabilities{g.first * prop * f, g.second * prop * f};
      },
      a.dens);
  if (!done) return;
  // A NaN density compares unequal to 0 and prints nothing.
  if (a.dens[0] == 0.0) report_zero_density(a.indiv);
  if (a.dens[1] == 0.0) report_zero_density(a.indiv);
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

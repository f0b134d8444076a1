// Check routine of the independence mixture: the joint densities of one
// individual's covariates and codes with either source.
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

namespace korvex::independence {
namespace {

// Filled by position in checkindep_, so the order of the fields must match the list there. The
// pointers are the caller's arrays; nothing is owned.
struct CheckArgs {
  Count nind, ncont, nexp, maxcat, ncat;
  std::int32_t indiv;
  const std::int32_t *xcat;
  const double *xcont, *gate, *mean, *catpr, *covinv, *detcov, *prop;
  double *dens;
};

void check(const CheckArgs &a) {
  // Must come first: indiv is the caller's raw value, and the row addresses below are offset by
  // it.
  if (!models::known_individual(a.indiv, a.nind, a.dens)) return;
  const Count i = a.indiv - 1;
  // A row is read with stride nind: for indiv 3 of 10, x starts at xcont[2] and the next covariate
  // is xcont[12].
  const double *x = Matrix<const double>{a.xcont, a.nind}.row(i);
  const std::int32_t *codes = Matrix<const std::int32_t>{a.xcat, a.nind}.row(i);
  // The first callback pairs x, at stride nind, with expert k's own run of ncont means, at stride
  // 1; the second turns density f into one term per source.
  models::sum_gaussian_check(
      "checkindep_", a.nexp, a.ncont, a.covinv, a.detcov, a.prop,
      [&](Count k, double *d) { models::centre(a.ncont, x, a.nind, a.mean + k * a.ncont, 1, d); },
      [&](Count k, double prop, double f) {
        const auto [c, g] = models::categorical_and_gate(k, a.nind, a.ncat, a.maxcat, codes,
                                                         a.catpr, a.ncont, x, a.gate, a.nexp);
        // The products in this family's own order (a change would move last bits).
        const double weight = f * prop * c;
        // Both sources share the weight; only the gate probability tells them apart.
        return models::GateProbabilities{g.first * weight, g.second * weight};
      },
      a.dens);
}

}  // namespace
}  // namespace korvex::independence

extern "C" void checkindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                            const int32_t *MAXCAT, const int32_t *NCAT, const int32_t *INDIV,
                            const int32_t *XCAT, const double *XCONT, const double *GATE,
                            const double *MEAN, const double *CATPR, const double *COVINV,
                            const double *DETCOV, const double *PROP, double *DENS) {
  using korvex::clamp_count;
  // Counts are clamped, so a negative one acts as 0, but INDIV is passed unclamped for
  // known_individual to judge.
  korvex::independence::check({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                               clamp_count(MAXCAT), clamp_count(NCAT), *INDIV, XCAT, XCONT, GATE,
                               MEAN, CATPR, COVINV, DETCOV, PROP, DENS});
}

// Check routine of the logistic-expert mixture: the joint densities of one
// individual with either source, from the likelihoods the caller supplies,
// and each expert's gate probability of the second source.
#include <limits>

#include "frame/extent.hpp"
#include "korvex.h"
#include "models/shared/check.hpp"
#include "models/shared/exclusion.hpp"
#include "models/shared/source_gate.hpp"

namespace korvex::melogreg {
namespace {

using models::kExclusionThreshold;

struct CheckArgs {
  Count nind, ncont, nexp, ncat;
  std::int32_t indiv;
  const std::int32_t *xcat;
  const double *xcont, *gate, *prop;
  double *gatepr, *dens;
  const double *explik;
};

// Needs no scratch storage: every expert's values are used as soon as formed.
void check(const CheckArgs &a) {
  // GATEPR keeps what the caller passed for an unknown individual.
  if (!models::known_individual(a.indiv, a.nind, a.dens)) return;
  const Count i = a.indiv - 1;
  const double *x = Matrix<const double>{a.xcont, a.nind}.row(i);
  const std::int32_t *codes = Matrix<const std::int32_t>{a.xcat, a.nind}.row(i);
  const Matrix<const double> gate{a.gate, a.nexp};
  // Both sources exclude the same experts: the two sums are accumulated in one
  // pass over the experts, each in expert order.
  double dens1 = 0.0, dens2 = 0.0;
  for (Count k = 0; k < a.nexp; ++k) {
    const double prop = a.prop[k];
    // Only the weight excludes; an excluded expert's GATEPR entry is kept.
    if (prop < kExclusionThreshold) continue;
    const models::GateProbabilities g = models::gate_probabilities(
        models::gate_predictor(a.ncat, codes, a.ncont, x, a.nind, gate.row(k), a.nexp));
    a.gatepr[k] = g.second;
    const double weight = prop * a.explik[k];
    dens1 += g.first * weight;
    dens2 += g.second * weight;
  }
  a.dens[0] = dens1;
  a.dens[1] = dens2;
}

}  // namespace
}  // namespace korvex::melogreg

extern "C" void checklogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                             const int32_t *NCAT, const int32_t *INDIV, const int32_t *XCAT,
                             const double *XCONT, const double *GATE, const double *PROP,
                             double *GATEPR, double *DENS, const double *EXPLIK) {
  using korvex::clamp_count;
  korvex::melogreg::check({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                           clamp_count(NCAT), *INDIV, XCAT, XCONT, GATE, PROP, GATEPR, DENS,
                           EXPLIK});
}

// The check routines: the guard on INDIV, which all four share, and the sum
// of the Gaussian families (continuous, independence, location) for the two
// joint densities of one individual,
//   DENS(1) = sum_k PROP(k) f_k(x) c_k P_k(first source),
//   DENS(2) = sum_k PROP(k) f_k(x) c_k P_k(second source),
// over the experts in order, f_k the expert's normal density at the
// individual's covariates and c_k its categorical factor (1 in the continuous
// mixture).  An expert is excluded when its quadratic form is cut or PROP(k)
// or f_k is below kExclusionThreshold.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "models/shared/categorical.hpp"
#include "models/shared/exclusion.hpp"
#include "models/shared/normal_density.hpp"
#include "models/shared/source_gate.hpp"

namespace korvex::models {

// A check routine's INDIV outside 1..NIND would read outside the data:
// nothing is read and both densities are NaN, so the misuse cannot pass for
// a density.  Returns whether INDIV names an individual.
[[nodiscard]] inline bool known_individual(std::int32_t indiv, Count nind, double *dens) noexcept {
  if (indiv >= 1 && indiv <= nind) return true;
  dens[0] = dens[1] = std::numeric_limits<double>::quiet_NaN();
  return false;
}

// Expert k's categorical factor and gate probabilities at one individual
// whose codes and covariates are read with stride nind (a row of XCAT and of
// XCONT); CATPR slices of ncat x maxcat per expert, GATE rows of
// ncat + ncont coefficients.
struct CategoricalGate {
  double factor;
  GateProbabilities gate;
};
[[nodiscard]] inline CategoricalGate categorical_and_gate(Count k, Count nind, Count ncat,
                                                          Count maxcat, const std::int32_t *codes,
                                                          const double *catpr, Count ncont,
                                                          const double *x, const double *gate,
                                                          Count nexp) noexcept {
  return {
      categorical_product(ncat, codes, nind, 0, catpr + k * count_product(ncat, maxcat), maxcat),
      gate_probabilities(gate_predictor(ncat, codes, ncont, x, nind, gate + k, nexp))};
}

// centre(k, d) writes the individual's covariates less expert k's mean into
// d[0 .. ncont-1]; terms(k, prop, f) gives the expert's two terms, each
// family forming its products in its own order.  Both sums are accumulated in
// one pass over the experts, each in expert order.  Returns false, having
// written nothing, when the routine's work array cannot be obtained (which
// is reported under its name).
template <class Centre, class Terms>
inline bool sum_gaussian_check(std::string_view routine, Count nexp, Count ncont,
                               const double *covinv, const double *detcov, const double *prop,
                               Centre centre, Terms terms, double *dens) noexcept {
  WorkArray work(ncont);
  if (!obtained_or_reported(routine, work)) return false;
  double *centred = work.data();
  const double normaliser = normal_normaliser(ncont);
  const Count ncont2 = count_product(ncont, ncont);
  double dens1 = 0.0, dens2 = 0.0;
  for (Count k = 0; k < nexp; ++k) {
    centre(k, centred);
    const Density f = normal_density(ncont, centred, covinv + k * ncont2,
                                     normal_denominator(normaliser, detcov[k]));
    if (f.cut) continue;
    const double p = prop[k];
    // The categorical factor takes no part in the exclusion.
    if (p < kExclusionThreshold || f.value < kExclusionThreshold) continue;
    const GateProbabilities t = terms(k, p, f.value);
    dens1 += t.first;
    dens2 += t.second;
  }
  dens[0] = dens1;
  dens[1] = dens2;
  return true;
}

}  // namespace korvex::models

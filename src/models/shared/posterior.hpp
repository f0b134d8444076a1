// The last step of an E-step for one individual: posteriors from the experts'
// contributions, and the individual's terms of the objective.
#pragma once

#include <cmath>

#include "frame/extent.hpp"

namespace korvex::models {

// contribution[k] is expert k's term of the sum s (0 for an excluded expert),
// log_argument[k] the product whose logarithm the objective weighs with the
// posterior.  Writes post[k*ld] for k < nexp and adds the individual's terms
// to obj, expert by expert.  With s = 0 the row is 0 and obj is unchanged.
//
// A log argument of 0 (an excluded expert, or a weight, density or gate value
// that underflows) belongs to a posterior of 0 and contributes 0: 0 * ln(0)
// would make the whole objective NaN.
inline void finish_posterior_row(Count nexp, const double *contribution,
                                 const double *log_argument, double s, double *post, Count ld,
                                 double &obj) noexcept {
  if (s == 0.0) {
    for (Count k = 0; k < nexp; ++k) post[k * ld] = 0.0;
    return;
  }
  for (Count k = 0; k < nexp; ++k) {
    const double p = contribution[k] / s;
    post[k * ld] = p;
    if (log_argument[k] != 0.0) obj += p * std::log(log_argument[k]);
  }
}

}  // namespace korvex::models

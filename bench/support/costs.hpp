// The least arithmetic and traffic of one call of each E-step and gate
// residual, counted per individual and expert from the formulas they
// evaluate.  Counted per pair (i, k):
//   centring            p subtractions
//   quadratic form      p^2 + p multiply-adds (the inverse is used in full)
//   gate predictor      q + p multiply-adds
//   categorical product q multiplications (independence E-step)
//   gate value, the contribution, its share of the sum, the posterior and
//   its objective term: about 6 more operations
//   exponentials        exp(-Q/2), exp(eta); logarithm of the objective term
// The gate residuals (evalfwcont_, evalfw_) per individual: the predictor
// and the gradient update (NCAT + NCONT multiply-adds each), E + 1, the
// overflow guard, t - p and the weight's product, one exponential and one
// division.  Their exponential must give the library's bits, so it is priced
// at the rate of the library's own exponential (clamps, subnormal scaling
// and all), not of a streamlined one.  The forward-difference Jacobians
// (fdjac1_, fdjac1cont_): the N points' residuals from one stream of the data.
// Traffic is the data each call must stream once: covariates, codes and the
// other per-individual inputs read, the posteriors written.
#pragma once

#include <optional>
#include <string_view>

#include "support/machine.hpp"
#include "support/workload.hpp"

namespace korvex::bench {

// Empty for a routine without a roofline (M-steps, solver, checks).
[[nodiscard]] std::optional<Cost> roofline_cost(std::string_view routine, const Workload &w);

}  // namespace korvex::bench

// The logistic-expert family's own expert models: logistic regressions of a
// binary response, refitted between the library's E- and M-steps.
#pragma once

#include <cstdint>

namespace korvex::engine {

// Weighted log-likelihood sum over i of w[i] * (y[i] * eta_i - ln(1 + e^eta_i)),
// eta = design * beta; design is n x q column-major.
[[nodiscard]] double weighted_logistic_loglik(std::int32_t n, std::int32_t q, const double *design,
                                              const double *y, const double *w, const double *beta);

// Maximises the weighted log-likelihood over beta (q values, the start on
// entry) by Newton steps, each halved until the log-likelihood does not
// decrease, so every accepted step is an ascent.  Stops when a step changes
// the log-likelihood by less than a relative 1e-12, after `max_steps` steps,
// or when the Hessian is not negative definite (all weights zero, or
// separated data pushing the fitted probabilities to 0 and 1); beta then
// keeps the best value found.  Returns the number of accepted steps.
int fit_weighted_logistic(std::int32_t n, std::int32_t q, const double *design, const double *y,
                          const double *w, double *beta, int max_steps = 50);

}  // namespace korvex::engine

// The logistic-expert family's own expert models: logistic regressions of a
// binary response, refitted between the library's E- and M-steps.
#pragma once

#include <cstdint>
#include <vector>

namespace korvex::engine {

// The rule of the engine's Newton ascents on a log-likelihood (the logistic
// experts' regressions, and the source gates when they are refitted from
// sums over partitions): from the best point b, the step d = I^-1 g (g the
// gradient, I the information, positive definite) is tried at b + t d, t
// halved up to 30 times until the log-likelihood does not fall; the ascent
// stops after a gain below 1e-12 max(1, |ll|), after `max_steps` accepted
// steps, when no halving gives an ascent, or when I is not positive
// definite.  The caller evaluates the points it is given, so that one
// evaluation may be a pass over data held elsewhere.
class NewtonAscent {
 public:
  static constexpr int kHalvings = 30;
  static constexpr double kRelativeGain = 1e-12;

  // The ascent of Q coefficients from START (its log-likelihood LL).  With
  // PREDICTED_GAIN > 0 it also ends, without a trial, when the step's
  // predicted gain g'd / 2 is at most PREDICTED_GAIN max(1, |ll|): a trial
  // would then differ from the best point by little more than rounding, and
  // an ascent whose every evaluation is a pass over data should not spend
  // its halvings on it.
  // With STEP_LIMIT > 0 that end also needs every coefficient's step to be
  // at most STEP_LIMIT max(1, largest |coefficient|): on a likelihood
  // without maximum (separated data) a Newton step of little predicted gain
  // may still carry the coefficients far.
  NewtonAscent(std::int32_t q, const double *start, double ll, int max_steps = 50,
               double predicted_gain = 0.0, double step_limit = 0.0);

  // The gradient GRAD (q) and information INFO (q x q, column-major, lower
  // triangle read) at the best point: forms the step and the first trial.
  // Returns false, ending the ascent, when INFO is not positive definite or
  // the step is not finite.
  bool step_from(const double *grad, const double *info);
  // The point to evaluate next (q values).
  [[nodiscard]] const double *trial() const { return trial_.data(); }
  // The log-likelihood at trial(): true when the trial is accepted as the new
  // best point (then, unless done(), step_from at it); false when the step
  // was halved (evaluate trial() again) or the ascent ended.
  bool judge(double ll);

  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] const double *best() const { return best_.data(); }
  [[nodiscard]] double best_loglik() const { return ll_; }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  std::int32_t q_;
  int max_steps_, accepted_ = 0, halvings_ = 0;
  double ll_, t_ = 1.0;
  double predicted_gain_, step_limit_;
  bool done_ = false;
  std::vector<double> best_, step_, trial_;
};

// The closing steps of an ascent on a concave log-likelihood: near the
// maximum a step gains less than the rounding of the log-likelihood, and
// whether a trial counts as an ascent is chance, so up to kPolishSteps full
// Newton steps follow without trials while the step's predicted gain g'd / 2
// lies below kPolishGain * SCALE (SCALE = max(1, |ll|)).  One such step from
// the gradient GRAD and information INFO (q x q) at BETA, taken in place;
// returns whether to go on (false: INFO not positive definite, a step not
// finite or gaining too much, and so not taken; or a step of no gain).
inline constexpr int kPolishSteps = 3;
inline constexpr double kPolishGain = 1e-10;
bool polish_step(std::int32_t q, const double *grad, const double *info, double scale,
                 double *beta);

// Whether each of the Q entries of STEP is at most LIMIT max(1, largest
// |AT(j)|).
[[nodiscard]] bool step_within(std::int32_t q, const double *step, const double *at, double limit);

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
// keeps the best value found.  Then, where the next step's predicted gain
// g'd / 2 is below 1e-10 max(1, |ll|), up to 3 full Newton steps without
// trials (the log-likelihood is concave) bring the gradient to rounding
// level, so that the result does not hang on trials decided by rounding.
// Returns the number of accepted steps.
int fit_weighted_logistic(std::int32_t n, std::int32_t q, const double *design, const double *y,
                          const double *w, double *beta, int max_steps = 50);

}  // namespace korvex::engine

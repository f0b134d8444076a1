// The EM alternation driven by sums over partitions: the M-step from the
// added sums of an E-step pass, the gates' Newton ascents as further passes,
// and the stopping rule of em.hpp.  The caller runs each request over every
// partition, adds the sums in partition order and hands back the total, so
// the fit depends on the partition order only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/logistic_regression.hpp"
#include "engine/model.hpp"
#include "engine/partition.hpp"
#include "engine/results.hpp"
#include "engine/warnings.hpp"

namespace korvex::engine {

class SumsEm {
 public:
  // One start of NEXP experts from the caller's starting posteriors (the
  // first request is a start pass); tolerance and max_iterations as in
  // EmSettings.  Throws InputError when the data are too few for NEXP.
  SumsEm(PartitionCoding coding, std::int32_t nexp, double tolerance, int max_iterations);
  // One start at the parameters START (in the coding's scaled units; see
  // start_parameters): the first request is an E-step at them.  Throws
  // FitError when a covariance is not positive definite, UsageError when
  // START has other extents than the coding's NEXP experts.
  SumsEm(PartitionCoding coding, std::int32_t nexp, double tolerance, int max_iterations,
         const Params &start);

  // Before the first advance: the start pass's sums are to be taken about
  // the means of AT (ncont x nexp; the location family: its cell means) and
  // the gates' ascents start from its
  // gates (nexp x G) instead of the overall means and 0, and the start's
  // M-step is labelled ITERATION in errors and in the E-step requested after
  // it (ITERATION + 1).  A fit that takes one M-step at a time from its own
  // E-steps starts each from its current parameters so.
  void start_at(const Params &at, int iteration);

  // The pass needed next; meaningless once done().
  [[nodiscard]] const PassRequest &request() const { return request_; }
  // The total of the current request's sums over every partition.  Throws
  // FitError when the M-step fails (an expert without individuals, a
  // covariance that is not positive definite) or the log-likelihood is not
  // finite; UsageError for sums of another request.
  void advance(const PassSums &total);
  [[nodiscard]] bool done() const { return done_; }
  // During a gate pass: whether expert E's ascent has ended, so that its
  // gate sums are not read (a pass may leave them at 0).
  [[nodiscard]] bool gate_settled(std::int32_t e) const {
    return request_.kind == PassKind::gate && ascents_[static_cast<std::size_t>(e)].done();
  }

  // Results, parameters in the scaled units (see results_in_data_units).
  [[nodiscard]] const Params &params() const { return current_; }
  [[nodiscard]] const std::vector<double> &trace() const { return trace_; }  // data units
  [[nodiscard]] double loglik() const { return trace_.empty() ? 0.0 : trace_.back(); }
  [[nodiscard]] double scaled_loglik() const { return scaled_; }
  [[nodiscard]] double last_change() const { return change_; }
  [[nodiscard]] int iterations() const { return static_cast<int>(trace_.size()) - 1; }
  [[nodiscard]] bool converged() const { return converged_; }
  [[nodiscard]] double excluded() const { return excluded_; }
  [[nodiscard]] double posterior_log_sum() const { return plogp_; }
  [[nodiscard]] std::int64_t free_parameters() const;
  [[nodiscard]] const PartitionCoding &coding() const { return coding_; }
  [[nodiscard]] std::int32_t nexp() const { return nexp_; }
  // The warnings' terms of every individual at the end (the finish pass);
  // meaningful once done().
  [[nodiscard]] const WarningTerms &warning_terms() const { return terms_; }

  // The fitted model (parameters of the last E-step) and everything a fit's
  // accessors give of it, as korvex_estimate's results are laid out: its
  // parameters and texts, the scalars, the trace, one start's arrays and the
  // warnings, worded by fit_warnings.  Nothing per individual.  Once done().
  [[nodiscard]] FittedModel fitted_model() const;
  [[nodiscard]] Results results() const;

  // The parameters in the data's own units: weights, means (P x K),
  // covariances (P x P x K) and gates (K x G); the category probabilities
  // need no change of units (params().catpr).
  void results_in_data_units(std::vector<double> &weights, std::vector<double> &means,
                             std::vector<double> &covariances, std::vector<double> &gates) const;

 private:
  void m_step(const PassSums &total, int label);
  void gate_round(const PassSums &total);
  void request_e_step();
  void request_gates();
  void request_finish();

  PartitionCoding coding_;
  std::int32_t nexp_, p_, g_, ncat_ = 0, maxcat_ = 0;
  std::int32_t cells_ = 1, locvar1_ = 0;  // the location variable's cells (1 without one)
  std::int32_t q_ = 0;                    // logistic experts' coefficients (0: none)
  double tolerance_;
  int max_iterations_;
  PassRequest request_;
  Params current_, next_;  // parameters of the last E-step; of the M-step under way
  std::vector<NewtonAscent> ascents_, beta_ascents_;
  // Each gate's end: its ascent's best point and one full Newton step from
  // the derivatives taken there, when its ascent ended with them in hand
  // (else empty: the best point).
  std::vector<std::vector<double>> closed_;
  void close_gate(std::size_t e, const double *grad, const double *info);
  // The last M-step's change of the gates (nexp x G, empty before one), and
  // the gates at which the next E-step takes the gate sums (empty: at its
  // parameters' gates), made by lead_gates from next_ and current_.
  std::vector<double> gate_change_, lead_;
  void lead_gates();
  // A logistic expert's closing full Newton steps (polish_step) once its
  // ascent has ended: at the point `at`, `left` more, waiting for the
  // derivatives there from the next pass unless `finished`.
  struct Polish {
    std::vector<double> at;
    int left = 0;
    double scale = 1.0;
    bool started = false, finished = false;
  };
  std::vector<Polish> polish_;
  void start_polish(std::size_t e, const double *grad, const double *info);
  void polish_with(std::size_t e, const double *grad, const double *info);
  int m_step_label_ = 0;
  std::vector<double> trace_;
  double scaled_ = 0.0, change_ = 0.0, excluded_ = 0.0, plogp_ = 0.0;
  bool converged_ = false, done_ = false;
  WarningTerms terms_;
};

// The parameters of FIT (a fit of another data set of the coding's columns,
// for instance of a sample of its rows, with its own scale) in the coding's
// scaled units: means times the fit's scale over the coding's, and so on.
// Throws UsageError when FIT is not of the coding's family, columns, labels
// and source.
[[nodiscard]] Params start_parameters(const FittedModel &fit, const PartitionCoding &coding);

}  // namespace korvex::engine

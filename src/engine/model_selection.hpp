// Model selection over the number of experts: one fit per K with the same
// settings, the information criteria of each, and the K a criterion keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/em.hpp"
#include "engine/fit_data.hpp"

namespace korvex::engine {

// The numbers of experts a text names: "3", a range "1:6" (both ends
// included, ascending) or a list "2,4,5" (each K once, kept in the order
// given).  Every K lies in 1..max_experts.  Throws UsageError naming what is
// wrong.
[[nodiscard]] std::vector<std::int32_t> parse_expert_counts(std::string_view text,
                                                            std::int32_t max_experts);

enum class Criterion { bic, icl };
[[nodiscard]] std::optional<Criterion> parse_criterion(std::string_view name) noexcept;

// Bayesian information criterion, -2 L + df ln N (smaller is better); N
// the individuals, or the sum of their case weights.
[[nodiscard]] double bic(double loglik, std::int64_t free_parameters, double individuals);

// Entropy of the posteriors, EN = -sum_i w_i sum_k tau_ik ln tau_ik (0 ln 0
// = 0, w_i the case weights, 1 without); the integrated completed
// likelihood criterion is ICL = BIC + 2 EN.
[[nodiscard]] double posterior_entropy(const FitData &data, std::int32_t nexp,
                                       const std::vector<double> &post);

// Starts of a fit whose log-likelihood lies within kSameOptimumRelative of the
// best, relative to its size.
inline constexpr double kSameOptimumRelative = 1e-6;
[[nodiscard]] int starts_at_best(const FitResult &r);

// One K of a model selection.  Without `fit` every start failed (`error`).
struct Candidate {
  std::int32_t nexp = 0;
  std::optional<FitResult> fit;
  std::string error;
  double loglik = 0.0;  // NaN when failed, as the criteria below
  std::int64_t free_parameters = 0;
  double bic = 0.0;  // -2 L + df ln N
  double icl = 0.0;  // BIC + 2 EN
  int starts_at_best = 0;
  bool converged = false;
};

// Information criteria of a fitted model of DATA (N its individuals, or
// the sum of their case weights).
void score(Candidate &c, const FitData &data);

// Fits every K of `counts` with `settings` (its nexp ignored), in that order;
// `progress(K)` is the sink of K's starts (may return nullptr).  A K whose
// starts all fail, or with no more individuals than free parameters, is kept
// with its error; when every K fails, throws the first one's FitError.
[[nodiscard]] std::vector<Candidate> fit_each(
    const FitData &data, EmSettings settings, const std::vector<std::int32_t> &counts,
    const std::function<ProgressSink *(std::int32_t)> &progress);

// Index of the candidate with the smallest criterion among those fitted
// (loglik not NaN; the first on ties).  Throws FitError when none was fitted.
[[nodiscard]] std::size_t select(const std::vector<Candidate> &candidates, Criterion criterion);

}  // namespace korvex::engine

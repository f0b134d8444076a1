#include "engine/em.hpp"

#include <cmath>
#include <optional>

#include "engine/error.hpp"
#include "engine/rng.hpp"
#include "engine/start_values.hpp"

namespace korvex::engine {
namespace {

double relative_change(double previous, double current) {
  const double scale = std::fabs(previous);
  return scale > 0.0 ? (current - previous) / scale : current - previous;
}

FitResult run_start(const FitData &data, const EmSettings &settings, int start, std::uint64_t seed,
                    ProgressSink *progress) {
  Rng rng(seed);
  FitResult r;
  r.model = make_model(data, settings.nexp);
  r.post = settings.start_posteriors.empty() ? starting_posteriors(data, settings.nexp, rng)
                                             : settings.start_posteriors;
  Model &model = *r.model;
  model.m_step(r.post, 0);
  const double jacobian = model.log_jacobian();
  double previous = 0.0;  // scaled log-likelihood of the previous E-step
  for (int it = 0;; ++it) {
    r.objective = model.e_step(r.post);
    const double scaled = model.log_likelihood();
    if (!std::isfinite(scaled))
      throw FitError("the log-likelihood is not finite at iteration " + std::to_string(it) +
                     "; try fewer experts");
    const double ll = scaled + jacobian;
    const double change = it == 0 ? 0.0 : relative_change(previous, scaled);
    const bool done = it > 0 && converged(previous, scaled, settings.tolerance);
    previous = scaled;
    r.trace.push_back(ll);
    r.loglik = ll;
    r.scaled_loglik = scaled;
    r.last_change = change;
    r.iterations = it;
    if (progress != nullptr) progress->iteration(start, settings.starts, it, ll, change);
    if (done) {
      r.converged = true;
      break;
    }
    if (it == settings.max_iterations) break;
    model.m_step(r.post, it + 1);
  }
  return r;
}

}  // namespace

bool converged(double previous, double current, double tol) noexcept {
  return std::fabs(current - previous) <= tol * std::fabs(previous);
}

FitResult fit(const FitData &data, const EmSettings &settings, ProgressSink *progress) {
  std::optional<FitResult> best;
  std::vector<StartSummary> summaries;
  std::string first_error;
  for (int s = 0; s < settings.starts; ++s) {
    StartSummary summary;
    summary.seed = start_seed(settings.seed, static_cast<std::uint64_t>(s));
    try {
      FitResult r = run_start(data, settings, s, summary.seed, progress);
      summary.ok = true;
      summary.loglik = r.loglik;
      summary.iterations = r.iterations;
      summary.converged = r.converged;
      if (!best || r.scaled_loglik > best->scaled_loglik) {
        r.best_start = s;
        best = std::move(r);
      }
      if (progress != nullptr) progress->start_done(s, settings.starts, "");
    } catch (const FitError &e) {
      summary.error = e.what();
      if (first_error.empty()) first_error = e.what();
      if (progress != nullptr) progress->start_done(s, settings.starts, e.what());
    }
    summaries.push_back(std::move(summary));
  }
  if (!best) throw FitError(first_error);
  best->starts = std::move(summaries);
  return std::move(*best);
}

}  // namespace korvex::engine

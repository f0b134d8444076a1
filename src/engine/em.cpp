#include "engine/em.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/error.hpp"
#include "engine/rng.hpp"
#include "engine/start_values.hpp"
#include "engine/thread_pool.hpp"

namespace korvex::engine {
namespace {

double relative_change(double previous, double current) {
  const double scale = std::fabs(previous);
  return scale > 0.0 ? (current - previous) / scale : current - previous;
}

// Reports of starts running on other threads, held until the thread that
// called fit passes them on.
class ProgressRelay final : public ProgressSink {
 public:
  explicit ProgressRelay(ProgressSink *sink) : sink_(sink), caller_(std::this_thread::get_id()) {}

  void iteration(int start, int starts, int iteration, double loglik, double change) override {
    post([=, this] { sink_->iteration(start, starts, iteration, loglik, change); });
  }
  void start_done(int start, int starts, const std::string &error) override {
    post([=, this] { sink_->start_done(start, starts, error); });
  }
  // Passes on what is held; on the calling thread only.
  void flush() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return;
        next = std::move(held_.front());
        held_.pop_front();
      }
      next();
    }
  }

 private:
  void post(std::function<void()> report) {
    if (std::this_thread::get_id() == caller_) {
      flush();
      report();
    } else {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(report));
    }
  }

  ProgressSink *sink_;
  std::thread::id caller_;
  std::mutex mutex_;
  std::deque<std::function<void()>> held_;
};

// Thrown in a start when another start has stopped the fit.
struct Stopped {};

FitResult run_start(const FitData &data, const EmSettings &settings, int start, std::uint64_t seed,
                    ProgressSink *progress, ThreadPool &pool, const std::atomic<bool> &stop) {
  Rng rng(seed);
  FitResult r;
  r.model = make_model(data, settings.nexp);
  r.model->set_pool(&pool);
  r.post = settings.start_posteriors.empty() ? starting_posteriors(data, settings.nexp, rng)
                                             : settings.start_posteriors;
  Model &model = *r.model;
  model.m_step(r.post, 0);
  const double jacobian = model.log_jacobian();
  double previous = 0.0;  // scaled log-likelihood of the previous E-step
  for (int it = 0;; ++it) {
    if (stop.load(std::memory_order_relaxed)) throw Stopped{};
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
  ThreadPool pool(settings.threads > 0 ? settings.threads : available_cores());
  std::optional<ProgressRelay> relay;
  if (progress != nullptr) relay.emplace(progress);
  ProgressSink *sink = relay ? &*relay : nullptr;

  // The best start so far by (scaled log-likelihood, earliest start): a
  // total order, so the choice does not depend on which start ends first,
  // and only the starts running and the best one hold their posteriors.
  const std::size_t nstart = static_cast<std::size_t>(std::max(settings.starts, 0));
  std::vector<StartSummary> summaries(nstart);
  std::vector<std::exception_ptr> stopped_by(nstart);
  std::atomic<bool> stop{false};
  std::mutex best_mutex;
  std::optional<FitResult> best;
  pool.for_each(settings.starts, [&](std::int64_t index, int) {
    const int s = static_cast<int>(index);
    StartSummary &summary = summaries[static_cast<std::size_t>(index)];
    summary.seed = start_seed(settings.seed, static_cast<std::uint64_t>(s));
    try {
      FitResult r = run_start(data, settings, s, summary.seed, sink, pool, stop);
      summary.ok = true;
      summary.loglik = r.loglik;
      summary.iterations = r.iterations;
      summary.converged = r.converged;
      {
        std::lock_guard lock(best_mutex);
        if (!best || r.scaled_loglik > best->scaled_loglik ||
            (r.scaled_loglik == best->scaled_loglik && s < best->best_start)) {
          r.best_start = s;
          best = std::move(r);
        }
      }
      if (sink != nullptr) sink->start_done(s, settings.starts, "");
    } catch (const FitError &e) {
      summary.error = e.what();
      if (sink != nullptr) sink->start_done(s, settings.starts, e.what());
    } catch (const Stopped &) {
    } catch (...) {
      stopped_by[static_cast<std::size_t>(index)] = std::current_exception();
      stop = true;
    }
  });
  if (relay) relay->flush();
  for (const std::exception_ptr &e : stopped_by)
    if (e) std::rethrow_exception(e);

  std::string first_error;
  for (const StartSummary &summary : summaries)
    if (!summary.ok && first_error.empty()) first_error = summary.error;
  if (!best) throw FitError(first_error);
  // The pool ends here; the model the caller keeps runs on its own thread.
  best->model->set_pool(nullptr);
  best->starts = std::move(summaries);
  return std::move(*best);
}

}  // namespace korvex::engine

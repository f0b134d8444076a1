#include "engine/em.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/error.hpp"
#include "engine/rng.hpp"
#include "engine/start_values.hpp"
#include "engine/thread_pool.hpp"
#include "engine/warnings.hpp"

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
  void phase(Phase phase, int round, std::int64_t total) override {
    post([=, this] { sink_->phase(phase, round, total); });
  }
  void work_done(std::int64_t units) override {
    post([=, this] { sink_->work_done(units); });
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

// A start's model after the M-step from starting posteriors POST; its
// E-steps and M-steps run on POOL.
FitResult begin_from(const FitData &data, const EmSettings &settings, std::vector<double> post,
                     ThreadPool &pool) {
  FitResult r;
  r.model = make_model(data, settings.nexp);
  r.model->set_pool(&pool);
  r.model->set_m_step_path(m_step_path_for(data, settings.mstep));
  r.post = std::move(post);
  r.model->m_step(r.post, 0);
  return r;
}

FitResult begin_start(const FitData &data, const EmSettings &settings, std::uint64_t seed,
                      ThreadPool &pool) {
  Rng rng(seed);
  return begin_from(data, settings,
                    settings.start_posteriors.empty()
                        ? starting_posteriors(data, settings.nexp, settings.init, rng, &pool)
                        : settings.start_posteriors,
                    pool);
}

// Continues a start: E-steps, each but a start's first after an M-step, until
// convergence or until E-step `last` (from 0) is done.  Throws Stopped when
// STOP (may be null) is set.
void advance(FitResult &r, const EmSettings &settings, int start, int last, ProgressSink *progress,
             const std::atomic<bool> *stop) {
  Model &model = *r.model;
  const double jacobian = model.log_jacobian();
  double previous = r.scaled_loglik;  // scaled log-likelihood of the previous E-step
  for (int it = static_cast<int>(r.trace.size());; ++it) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped{};
    if (it > 0) model.m_step(r.post, it);
    r.objective = model.e_step(r.post);
    const double scaled = model.log_likelihood_after_e_step(r.objective, r.post);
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
    if (it >= last) break;
  }
  r.degenerate = is_degenerate(model.data(), model, r.post);
}

void record(StartSummary &summary, const FitResult &r) {
  summary.ok = true;
  summary.error.clear();
  summary.loglik = r.loglik;
  summary.iterations = r.iterations;
  summary.converged = r.converged;
  summary.degenerate = r.degenerate;
}

void record_failure(StartSummary &summary, const FitError &e, std::string &first_error) {
  summary.ok = false;
  summary.error = e.what();
  if (first_error.empty()) first_error = e.what();
}

// Whether a later start's log-likelihood beats the one kept.  Starts that
// reach one optimum differ in the last digits their convergence leaves
// open, and usually in the order of their experts: the earlier start is kept
// unless the later one is better by more than kSameOptimum times the
// tolerance, so that the start kept does not hang on those digits (nor, say,
// on the units of the data).
// A fit without a degenerate expert beats every fit with one.
constexpr double kSameOptimum = 10.0;
bool beats(const FitResult &later, const FitResult &kept, double tolerance) {
  if (later.degenerate != kept.degenerate) return kept.degenerate;
  return later.scaled_loglik - kept.scaled_loglik >
         kSameOptimum * tolerance * std::fabs(kept.scaled_loglik);
}

// The order in which starts are kept while they run side by side: without a
// degenerate expert first, then by scaled log-likelihood, then the earlier
// start; a total order, so that what is kept does not depend on which start
// ends first.
bool ranks_before(const FitResult &a, const FitResult &b) {
  if (a.degenerate != b.degenerate) return b.degenerate;
  if (a.scaled_loglik != b.scaled_loglik) return a.scaled_loglik > b.scaled_loglik;
  return a.best_start < b.best_start;
}

// The limit of a run's log-likelihood as EM's linear convergence predicts
// it from its last three E-steps: with increments d0 then d1 shrinking by
// the ratio q = d1 / d0, the steps to come add d1 q / (1 - q).  A run whose
// steps do not shrink (q >= 1: leaving a saddle) is predicted to climb
// without bound; one converged or no longer climbing, to stay where it is.
double predicted_limit(const FitResult &r) {
  const std::size_t n = r.trace.size();
  const double now = r.scaled_loglik;
  if (n < 3 || r.converged) return now;
  const double d1 = r.trace[n - 1] - r.trace[n - 2], d0 = r.trace[n - 2] - r.trace[n - 3];
  if (!(d1 > 0.0) || !(d0 > 0.0)) return now;
  const double q = d1 / d0;
  if (q >= 1.0) return std::numeric_limits<double>::infinity();
  return now + d1 * q / (1.0 - q);
}

// Of the single-draw strategies this many of the best starts are kept, so
// that the earliest of those at one optimum can be chosen among them.
constexpr std::size_t kBestKept = 5;

// The fit's posteriors POST (nind x k) mixed with uniform ones, weight
// kStartSmoothing: a restart that lets a gate which separates the sources on
// a small expert move its boundary, which EM from the fit itself never does
// (its posteriors beyond the boundary are 0).
std::vector<double> mixed_posteriors(std::vector<double> post, std::int32_t k) {
  for (double &v : post) v = (1.0 - kStartSmoothing) * v + kStartSmoothing / k;
  return post;
}

// Runs starts FIRST .. FIRST + COUNT - 1 side by side on POOL: run(index,
// start, summary, stop) makes, advances and records start FIRST + INDEX.  A
// start that ends in a FitError keeps the message in its summary and in the
// progress report; one stopped by another's fault ends quietly; any other
// exception stops every start and is rethrown, the lowest index's, once all
// have returned.
template <class Run>
void run_side_by_side(ThreadPool &pool, std::size_t first, std::int64_t count,
                      const EmSettings &settings, std::vector<StartSummary> &summaries,
                      ProgressRelay *relay, Run &&run) {
  std::vector<std::exception_ptr> stopped_by(
      static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  std::atomic<bool> stop{false};
  pool.for_each(count, [&](std::int64_t index, int) {
    const int start = static_cast<int>(first + static_cast<std::size_t>(index));
    StartSummary &summary = summaries[static_cast<std::size_t>(start)];
    summary.seed = start_seed(settings.seed, static_cast<std::uint64_t>(start));
    try {
      run(index, start, summary, &stop);
      if (relay != nullptr) relay->start_done(start, settings.starts, "");
    } catch (const FitError &e) {
      summary.ok = false;
      summary.error = e.what();
      if (relay != nullptr) relay->start_done(start, settings.starts, e.what());
    } catch (const Stopped &) {
    } catch (...) {
      stopped_by[static_cast<std::size_t>(index)] = std::current_exception();
      stop = true;
    }
  });
  if (relay != nullptr) relay->flush();
  for (const std::exception_ptr &e : stopped_by)
    if (e) std::rethrow_exception(e);
}

// A split-and-merge move on a fit.  a >= 0: experts a and b merge and
// expert c splits (c == a: the merged one); a == -1: a transfer of the side
// "away" of a split of c to b; a == -2: the fit's own posteriors mixed with
// uniform ones.
struct Move {
  std::int32_t a, b, c;
  Split split;
};

// Every merge of two experts a, b with a split of a third expert c (or of
// the merged one, c == a), and every transfer of the side "away" of a split
// of c to another expert, in each of the ways move_splits lists, then the
// mixed restart.
std::vector<Move> all_moves(const FitData &data, std::int32_t k) {
  std::vector<Move> moves;
  for (const Split &split : move_splits(data)) {
    for (std::int32_t a = 0; a < k; ++a)
      for (std::int32_t b = a + 1; b < k; ++b)
        for (std::int32_t c = 0; c < k; ++c)
          if (c != b) moves.push_back({a, b, c, split});
    for (std::int32_t c = 0; c < k; ++c)
      for (std::int32_t b = 0; b < k; ++b)
        if (b != c) moves.push_back({-1, b, c, split});
  }
  moves.push_back({-2, 0, 0, Split{}});
  return moves;
}

// A move's model after the M-step from its posteriors, made from the fit's
// POST; a random split draws from SEED.
FitResult begin_move(const FitData &data, const EmSettings &settings, const Move &m,
                     const std::vector<double> &post, std::uint64_t seed, ThreadPool &pool) {
  Rng rng(seed);
  const std::int32_t k = settings.nexp;
  return begin_from(data, settings,
                    m.a == -2 ? mixed_posteriors(post, k)
                    : m.a < 0 ? transfer_posteriors(data, post, m.c, m.b, m.split, rng)
                              : split_merge_posteriors(data, post, m.a, m.b, m.c, m.split, rng),
                    pool);
}

// Moves run to this tolerance (or the fit's, when looser), and only the one
// kept continues to the fit's: the moves that do not improve, nearly all of
// them, are told apart well before their last digits settle.
constexpr double kMoveTolerance = 1e-6;

// Of the moves of a round, the best that beats the fit BEST (CHOSEN, empty
// when none does) continues to the fit's own tolerance and replaces it.
// Whether it did.
bool accept_move(std::optional<FitResult> &chosen, FitResult &best, const EmSettings &settings,
                 std::vector<StartSummary> &summaries, std::string &first_error,
                 ProgressRelay *relay) {
  if (!chosen) return false;
  StartSummary &summary = summaries[static_cast<std::size_t>(chosen->best_start)];
  try {
    if (kMoveTolerance > settings.tolerance && chosen->iterations < settings.max_iterations) {
      chosen->converged = false;
      advance(*chosen, settings, chosen->best_start, settings.max_iterations, relay, nullptr);
      record(summary, *chosen);
    }
  } catch (const FitError &e) {
    record_failure(summary, e, first_error);
    return false;
  }
  if (relay != nullptr) relay->flush();
  best = std::move(*chosen);
  return true;
}

// Runs MOVES from the fit BEST side by side on POOL, each recorded as one
// more start, to E-step LAST (or convergence) at LOOSE's tolerance; each
// run that ends without a FitError goes to keep(index, run), on any thread.
template <class Keep>
void run_moves(const FitData &data, const EmSettings &settings, const EmSettings &loose,
               const std::vector<Move> &moves, const FitResult &best, int last,
               std::vector<StartSummary> &summaries, std::string &first_error, ProgressRelay *relay,
               ThreadPool &pool, Keep &&keep) {
  const std::size_t first = summaries.size();
  summaries.resize(first + moves.size());
  run_side_by_side(
      pool, first, static_cast<std::int64_t>(moves.size()), settings, summaries, relay,
      [&](std::int64_t index, int start, StartSummary &summary, const std::atomic<bool> *stop) {
        const std::size_t j = static_cast<std::size_t>(index);
        FitResult r = begin_move(data, settings, moves[j], best.post, summary.seed, pool);
        r.best_start = start;
        advance(r, loose, start, last, relay, stop);
        record(summary, r);
        keep(j, std::move(r));
      });
  for (std::size_t s = first; s < summaries.size(); ++s)
    if (!summaries[s].ok && first_error.empty()) first_error = summaries[s].error;
}

// The thorough search's moves.  A round runs every move (all_moves) from
// the fit's posteriors for kMoveProbeIterations E-steps, side by side; then,
// stage by stage, the better half of those still running (ranked by the
// limit their last steps predict, predicted_limit) runs for twice as many
// E-steps, until kMovesContinued remain, which run to convergence.  The best
// of those that beats the fit replaces it and the moves start over, until
// none does or `rounds` moves have been accepted.  Most moves converge back
// to the fit within the first stage; the stages spare the long runs of the
// poor moves that have not.  Ranking every move, rather than taking the
// first that improves, makes the path independent of the order of the
// experts.  Each run is recorded as one more start; a move's random split
// draws from the seed of its start index, so that the result does not
// depend on which thread runs which move.
// The moves' first stage: on the panel the move that leads to the best
// optimum ranks first after 80 E-steps in every round traced, while after
// 10 to 40 it can rank below half of them (a move that lingers near a saddle
// before it climbs: warpbreaks with three experts lost its optimum from
// every seed with 40).
constexpr int kMoveProbeIterations = 80;
constexpr int kMovesContinued = 4;
void split_merge(const FitData &data, const EmSettings &settings, int rounds, FitResult &best,
                 std::vector<StartSummary> &summaries, std::string &first_error,
                 ProgressRelay *relay, ThreadPool &pool) {
  const std::vector<Move> moves = all_moves(data, settings.nexp);
  const std::int64_t count = static_cast<std::int64_t>(moves.size());
  // keep[j]: how many moves run on after stage j (the first: every move to
  // kMoveProbeIterations E-steps); the last stage's run to convergence.
  std::vector<std::size_t> keep;
  for (std::size_t n = moves.size(); n > kMovesContinued;) {
    n = std::max<std::size_t>(kMovesContinued, (n + 1) / 2);
    keep.push_back(n);
  }
  if (keep.empty()) keep.push_back(moves.size());
  std::int64_t units = count;  // progress: every run of every stage
  for (std::size_t n : keep) units += static_cast<std::int64_t>(n);
  const int probe = std::min(kMoveProbeIterations, settings.max_iterations);
  EmSettings loose = settings;
  loose.tolerance = std::max(settings.tolerance, kMoveTolerance);
  // The order in which the moves run on: without a degenerate expert first,
  // then by predicted limit, then the earlier move; a total order, so that
  // which continue does not depend on which ends first.
  auto ahead = [](const FitResult &x, const FitResult &y) {
    if (x.degenerate != y.degenerate) return y.degenerate;
    const double px = predicted_limit(x), py = predicted_limit(y);
    if (px != py) return px > py;
    return x.best_start < y.best_start;
  };
  for (int round = 0; round < rounds; ++round) {
    std::mutex mutex;
    std::vector<FitResult> running;  // the keep[0] first in `ahead` order
    if (relay != nullptr) relay->phase(Phase::moves, round + 1, units);
    run_moves(data, settings, loose, moves, best, probe, summaries, first_error, relay, pool,
              [&](std::size_t, FitResult r) {
                std::lock_guard lock(mutex);
                auto at = std::find_if(running.begin(), running.end(),
                                       [&](const FitResult &p) { return ahead(r, p); });
                if (static_cast<std::size_t>(at - running.begin()) < keep[0]) {
                  running.insert(at, std::move(r));
                  if (running.size() > keep[0]) running.pop_back();
                }
              });
    // The later stages, each side by side with its E-steps on the same pool;
    // a move that fails drops out.
    int last = probe;
    for (std::size_t stage = 0;; ++stage) {
      const bool final = stage + 1 == keep.size();
      last = final ? settings.max_iterations
                   : static_cast<int>(std::min<std::int64_t>(2 * static_cast<std::int64_t>(last),
                                                             settings.max_iterations));
      std::vector<std::string> failed(running.size());
      pool.for_each(static_cast<std::int64_t>(running.size()), [&](std::int64_t index, int) {
        FitResult &r = running[static_cast<std::size_t>(index)];
        std::string &error = failed[static_cast<std::size_t>(index)];
        try {
          if (!r.converged && r.iterations < last)
            advance(r, loose, r.best_start, last, relay, nullptr);
        } catch (const FitError &e) {
          error = e.what();
        }
        if (relay != nullptr) relay->start_done(r.best_start, settings.starts, error);
      });
      if (relay != nullptr) {
        relay->flush();
        if (running.size() < keep[stage])
          relay->work_done(static_cast<std::int64_t>(keep[stage] - running.size()));
      }
      std::vector<FitResult> next;
      for (std::size_t j = 0; j < running.size(); ++j) {
        StartSummary &summary = summaries[static_cast<std::size_t>(running[j].best_start)];
        if (failed[j].empty()) {
          record(summary, running[j]);
          next.push_back(std::move(running[j]));
        } else {
          summary.ok = false;
          summary.error = failed[j];
          if (first_error.empty()) first_error = failed[j];
        }
      }
      std::sort(next.begin(), next.end(), ahead);
      if (!final && next.size() > keep[stage + 1]) next.resize(keep[stage + 1]);
      running = std::move(next);
      if (final) break;
    }
    std::optional<FitResult> chosen;
    for (FitResult &r : running)
      if (beats(r, best, settings.tolerance) && (!chosen || ranks_before(r, *chosen)))
        chosen = std::move(r);
    if (!accept_move(chosen, best, settings, summaries, first_error, relay)) return;
  }
}

}  // namespace

MoveScores move_scores(const FitData &data, std::int32_t nexp, const std::vector<double> &post) {
  const std::size_t n = static_cast<std::size_t>(data.nind);
  const std::size_t k = static_cast<std::size_t>(nexp);
  MoveScores scores;
  std::vector<double> &overlap = scores.overlap, &weight = scores.weight;
  overlap.assign(k * k, 0.0);
  weight.assign(k, 0.0);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = a; b < k; ++b) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += post[i + n * a] * post[i + n * b];
      overlap[a + k * b] = overlap[b + k * a] = s;
    }
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b)
      if (a != b) {
        const double norm = std::sqrt(overlap[a + k * a] * overlap[b + k * b]);
        overlap[a + k * b] = norm > 0.0 ? overlap[a + k * b] / norm : 0.0;
      }
  for (std::size_t a = 0; a < k; ++a) overlap[a + k * a] = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    double w = 0.0;
    for (std::size_t i = 0; i < n; ++i) w += data.row_weight(i) * post[i + n * c];
    weight[c] = w;
  }
  return scores;
}

namespace {

// Rank of each of VALUES, the largest 0 (ties by index).
std::vector<int> ranks_of(const std::vector<double> &values) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return values[x] > values[y]; });
  std::vector<int> rank(values.size());
  for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<int>(r);
  return rank;
}

// The quick and standard searches' moves.  A round ranks the moves by
// move_scores without running any: a merge of a and b with a split of c by
// the rank of a and b's overlap among the pairs plus the rank of c's weight
// among the experts, a transfer from c to b by c's weight rank plus the rank
// of the pair's overlap (ties in the order of all_moves); the mixed restart
// and the PER_ROUND first of that order run side by side to convergence (to
// kMoveTolerance).  The best that beats the fit replaces it, until none does
// or `rounds` moves have been accepted.  On the panel (bench/RESULTS.md)
// ranking the moves by their first E-steps instead, or splitting the expert
// whose density covers its own individuals worst first, reached no more
// references.
void ranked_moves(const FitData &data, const EmSettings &settings, int rounds, int per_round,
                  FitResult &best, std::vector<StartSummary> &summaries, std::string &first_error,
                  ProgressRelay *relay, ThreadPool &pool) {
  const std::size_t k = static_cast<std::size_t>(settings.nexp);
  const std::vector<Move> every = all_moves(data, settings.nexp);
  EmSettings loose = settings;
  loose.tolerance = std::max(settings.tolerance, kMoveTolerance);
  for (int round = 0; round < rounds; ++round) {
    const MoveScores scores = move_scores(data, settings.nexp, best.post);
    const std::vector<double> &overlap = scores.overlap;
    const std::vector<int> split_rank = ranks_of(scores.weight);
    std::vector<double> pairs;  // a < b, in the order (0,1), (0,2), ..., (1,2), ...
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = a + 1; b < k; ++b) pairs.push_back(overlap[a + k * b]);
    const std::vector<int> pair_rank = ranks_of(pairs);
    auto rank_of_pair = [&](std::int32_t x, std::int32_t y) {
      const std::size_t a = static_cast<std::size_t>(std::min(x, y));
      const std::size_t b = static_cast<std::size_t>(std::max(x, y));
      return pair_rank[a * k - a * (a + 1) / 2 + (b - a - 1)];
    };
    std::vector<std::pair<int, std::size_t>> order;  // (key, index in every)
    for (std::size_t j = 0; j + 1 < every.size(); ++j) {
      const Move &m = every[j];
      order.emplace_back(m.a >= 0
                             ? rank_of_pair(m.a, m.b) + split_rank[static_cast<std::size_t>(m.c)]
                             : split_rank[static_cast<std::size_t>(m.c)] + rank_of_pair(m.c, m.b),
                         j);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<Move> moves{every.back()};
    for (std::size_t j = 0; j < order.size() && moves.size() <= static_cast<std::size_t>(per_round);
         ++j)
      moves.push_back(every[order[j].second]);

    std::vector<std::optional<FitResult>> ran(moves.size());
    if (relay != nullptr)
      relay->phase(Phase::moves, round + 1, static_cast<std::int64_t>(moves.size()));
    run_moves(data, settings, loose, moves, best, settings.max_iterations, summaries, first_error,
              relay, pool, [&](std::size_t index, FitResult r) { ran[index] = std::move(r); });
    std::optional<FitResult> chosen;
    for (std::optional<FitResult> &r : ran)
      if (r && beats(*r, best, settings.tolerance) && (!chosen || ranks_before(*r, *chosen)))
        chosen = std::move(*r);
    if (!accept_move(chosen, best, settings, summaries, first_error, relay)) return;
  }
}

}  // namespace

std::optional<MStepChoice> parse_m_step_choice(std::string_view name) noexcept {
  if (name == "auto") return MStepChoice::automatic;
  if (name == "library") return MStepChoice::library;
  if (name == "sums") return MStepChoice::sums;
  return std::nullopt;
}

std::string_view m_step_path_name(MStepPath path) noexcept {
  return path == MStepPath::sums ? "sums" : "library";
}

MStepPath m_step_path_for(const FitData &data, MStepChoice choice) noexcept {
  switch (choice) {
    case MStepChoice::library: return MStepPath::library;
    case MStepChoice::sums: return MStepPath::sums;
    case MStepChoice::automatic: break;
  }
  const bool large = static_cast<std::int64_t>(data.nind) * gate_width(data) >= kSumsMStepFrom;
  return large && m_step_path_available(data.family, MStepPath::sums) ? MStepPath::sums
                                                                      : MStepPath::library;
}

bool converged(double previous, double current, double tol) noexcept {
  return std::fabs(current - previous) <= tol * std::fabs(previous);
}

int short_runs_continued(int starts) noexcept {
  return std::min(starts, std::max(kShortRunKept, (starts + 9) / 10));
}

namespace {
constexpr std::array<std::pair<Search, std::string_view>, 3> kSearchNames{
    {{Search::quick, "quick"}, {Search::standard, "standard"}, {Search::thorough, "thorough"}}};
}  // namespace

std::optional<Search> parse_search(std::string_view name) noexcept {
  for (const auto &[search, spelled] : kSearchNames)
    if (spelled == name) return search;
  return std::nullopt;
}

std::string_view search_name(Search search) noexcept {
  for (const auto &[level, spelled] : kSearchNames)
    if (level == search) return spelled;
  return "thorough";
}

int default_starts(StartStrategy init, Search search) noexcept {
  return init == StartStrategy::split_merge && search != Search::thorough ? kRankedSearchStarts
                                                                          : kDefaultStarts;
}

namespace {

// How the split-merge strategy moves from its starts: from the best `from`
// distinct optima, at most `rounds` accepted moves each, every move in
// stages (per_round 0: split_merge) or the per_round first by their scores
// (ranked_moves).  On the panel (bench/RESULTS.md) the path to the best
// optimum sometimes starts from a poor optimum (airquality with three
// experts needs about 16 for the thorough search).
struct MoveSearch {
  int from, rounds, per_round;
};
MoveSearch move_search(Search search) {
  switch (search) {
    case Search::quick: return {1, 20, 4};
    case Search::thorough: return {16, 20, 0};
    case Search::standard: break;
  }
  return {2, 20, 8};
}

FitResult fit_all_rows(const FitData &data, const EmSettings &settings, ProgressSink *progress,
                       MoveSearch search) {
  ThreadPool pool(settings.threads > 0 ? settings.threads : available_cores());
  std::optional<ProgressRelay> relay;
  if (progress != nullptr) relay.emplace(progress);
  ProgressSink *sink = relay ? &*relay : nullptr;

  // Given starting posteriors are one start with no strategy.
  const StartStrategy init =
      settings.start_posteriors.empty() ? settings.init : StartStrategy::kmeans;
  const bool short_first = init == StartStrategy::short_runs;
  const bool refine = init == StartStrategy::split_merge;
  const int first_last = short_first ? std::min(kShortRunIterations, settings.max_iterations)
                                     : settings.max_iterations;
  // Split-merge chooses the optima it moves from by the starts' summaries
  // and runs those starts again, so that no start need hold its posteriors.
  const std::size_t keep = short_first
                               ? static_cast<std::size_t>(short_runs_continued(settings.starts))
                               : (refine ? 0 : kBestKept);

  // The starts side by side; only those running and those kept hold their
  // posteriors.
  const std::size_t nstart = static_cast<std::size_t>(std::max(settings.starts, 0));
  std::vector<StartSummary> summaries(nstart);
  std::mutex kept_mutex;
  std::vector<FitResult> kept;
  if (sink != nullptr) sink->phase(Phase::starts, 0, settings.starts);
  run_side_by_side(pool, 0, settings.starts, settings, summaries, relay ? &*relay : nullptr,
                   [&](std::int64_t, int s, StartSummary &summary, const std::atomic<bool> *stop) {
                     FitResult r = begin_start(data, settings, summary.seed, pool);
                     r.best_start = s;
                     advance(r, settings, s, first_last, sink, stop);
                     record(summary, r);
                     std::lock_guard lock(kept_mutex);
                     auto at = std::find_if(kept.begin(), kept.end(),
                                            [&](const FitResult &k) { return ranks_before(r, k); });
                     if (static_cast<std::size_t>(at - kept.begin()) < keep) {
                       kept.insert(at, std::move(r));
                       if (kept.size() > keep) kept.pop_back();
                     }
                   });
  std::string first_error;
  for (const StartSummary &summary : summaries)
    if (!summary.ok && first_error.empty()) first_error = summary.error;

  // On the calling thread, in the order of the starts: the short runs kept
  // continue to convergence, the distinct optima are told apart, and
  // split-merge moves from the best of them.
  std::sort(kept.begin(), kept.end(),
            [](const FitResult &a, const FitResult &b) { return a.best_start < b.best_start; });
  std::vector<FitResult> finished;
  if (sink != nullptr && short_first)
    sink->phase(Phase::refinement, 0, static_cast<std::int64_t>(kept.size()));
  for (FitResult &r : kept) {
    StartSummary &summary = summaries[static_cast<std::size_t>(r.best_start)];
    try {
      if (!r.converged && r.iterations < settings.max_iterations) {
        advance(r, settings, r.best_start, settings.max_iterations, sink, nullptr);
        record(summary, r);
      }
      if (sink != nullptr && short_first) sink->start_done(r.best_start, settings.starts, "");
      finished.push_back(std::move(r));
    } catch (const FitError &e) {
      record_failure(summary, e, first_error);
      if (sink != nullptr && short_first) sink->start_done(r.best_start, settings.starts, e.what());
    }
  }
  if (refine) {
    // The best start of each of the search.from best distinct optima
    // (log-likelihoods within kSameOptimum times the tolerance are one),
    // without a degenerate expert first; ties by start index.
    std::vector<std::size_t> order;
    for (std::size_t s = 0; s < nstart; ++s)
      if (summaries[s].ok) order.push_back(s);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const StartSummary &x = summaries[a], &y = summaries[b];
      if (x.degenerate != y.degenerate) return y.degenerate;
      if (x.loglik != y.loglik) return x.loglik > y.loglik;
      return a < b;
    });
    std::vector<std::size_t> chosen;
    for (std::size_t s : order) {
      if (chosen.size() >= static_cast<std::size_t>(search.from)) break;
      const StartSummary &x = summaries[s];
      const bool seen = std::any_of(chosen.begin(), chosen.end(), [&](std::size_t t) {
        const StartSummary &y = summaries[t];
        return x.degenerate == y.degenerate &&
               std::fabs(x.loglik - y.loglik) <=
                   kSameOptimum * settings.tolerance * std::fabs(y.loglik);
      });
      if (!seen) chosen.push_back(s);
    }
    // The optima are run again side by side without reports of their own,
    // the caller's thread being one of those running them.
    if (sink != nullptr)
      sink->phase(Phase::refinement, 0, static_cast<std::int64_t>(chosen.size()));
    std::vector<std::optional<FitResult>> again(chosen.size());
    pool.for_each(static_cast<std::int64_t>(chosen.size()), [&](std::int64_t index, int) {
      const std::size_t s = chosen[static_cast<std::size_t>(index)];
      FitResult r = begin_start(data, settings, summaries[s].seed, pool);
      r.best_start = static_cast<int>(s);
      advance(r, settings, r.best_start, settings.max_iterations, nullptr, nullptr);
      again[static_cast<std::size_t>(index)] = std::move(r);
    });
    if (sink != nullptr) sink->work_done(static_cast<std::int64_t>(chosen.size()));
    for (std::optional<FitResult> &r : again) {
      if (search.per_round > 0)
        ranked_moves(data, settings, search.rounds, search.per_round, *r, summaries, first_error,
                     relay ? &*relay : nullptr, pool);
      else
        split_merge(data, settings, search.rounds, *r, summaries, first_error,
                    relay ? &*relay : nullptr, pool);
      finished.push_back(std::move(*r));
    }
  }
  std::optional<FitResult> best;
  for (FitResult &r : finished)
    if (!best || beats(r, *best, settings.tolerance)) best = std::move(r);
  if (!best) throw FitError(first_error);
  // The pool ends here; the model the caller keeps runs on its own thread.
  best->model->set_pool(nullptr);
  best->starts = std::move(summaries);
  return std::move(*best);
}

// kSearchRows of the rows of DATA drawn without replacement, each source in
// proportion to its rows (at least one of each), in their order; *NSPLIT
// receives how many are of the first source.
std::vector<std::size_t> search_rows(const FitData &data, std::uint64_t seed,
                                     std::int32_t *nsplit) {
  const std::int64_t n = data.nind, first = data.nsplit, take = kSearchRows;
  std::int64_t take_first =
      std::llround(static_cast<double>(take) * static_cast<double>(first) / static_cast<double>(n));
  take_first = std::clamp<std::int64_t>(take_first, first > 0 ? 1 : 0,
                                        std::min<std::int64_t>(first, take - (n > first ? 1 : 0)));
  const std::int64_t take_second = std::min(take - take_first, n - first);
  Rng rng(seed ^ 0x73616d706c65ULL);
  std::vector<std::size_t> rows;
  rows.reserve(static_cast<std::size_t>(take_first + take_second));
  // Partial Fisher-Yates over each source's indices.
  auto draw = [&](std::int64_t from, std::int64_t count, std::int64_t size) {
    std::vector<std::size_t> index(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i)
      index[static_cast<std::size_t>(i)] = static_cast<std::size_t>(from + i);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t j =
          i + static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(size - i)));
      std::swap(index[static_cast<std::size_t>(i)], index[static_cast<std::size_t>(j)]);
    }
    index.resize(static_cast<std::size_t>(count));
    std::sort(index.begin(), index.end());
    rows.insert(rows.end(), index.begin(), index.end());
  };
  draw(0, take_first, first);
  draw(first, take_second, n - first);
  *nsplit = static_cast<std::int32_t>(take_first);
  return rows;
}

}  // namespace

FitResult fit(const FitData &data, const EmSettings &settings, ProgressSink *progress) {
  if (!m_step_path_available(data.family, m_step_path_for(data, settings.mstep)))
    throw UsageError("option \"mstep\": the " + std::string(family_name(data.family)) +
                     " family takes the library's M-step only");
  const bool sample = settings.start_posteriors.empty() &&
                      settings.init == StartStrategy::split_merge && data.nind > kSearchFrom;
  if (!sample) return fit_all_rows(data, settings, progress, move_search(settings.search));
  // The search on a sample of the rows, to a loose tolerance.
  std::int32_t nsplit = 0;
  const FitData part = take_fit_rows(data, search_rows(data, settings.seed, &nsplit), nsplit);
  EmSettings loose = settings;
  loose.tolerance = std::max(settings.tolerance, kMoveTolerance);
  FitResult found = fit_all_rows(
      part, loose, progress,
      MoveSearch{kSearchMoveFrom, kSearchRounds, move_search(settings.search).per_round});
  ThreadPool pool(settings.threads > 0 ? settings.threads : available_cores());
  // The sample fit's posteriors of every row, mixed with uniform ones: a gate
  // that separates the sources on a small expert of the sample (its
  // coefficients growing without bound) would hold EM on all rows far from
  // any optimum, and the mixture lets the M-step on all rows refit it.
  std::vector<double> post(static_cast<std::size_t>(data.nind) *
                           static_cast<std::size_t>(settings.nexp));
  {
    const std::unique_ptr<Model> sampled = make_model(data, settings.nexp);
    sampled->set_pool(&pool);
    sampled->set_params(found.model->params());
    (void)sampled->e_step(post);
  }
  // Candidates on all rows, one after another (each E-step on the pool):
  // the sample's best, then kSearchCheckStarts k-means starts, in case the
  // sample's best lies in a basin that the sample alone favours.
  std::vector<StartSummary> summaries = std::move(found.starts);
  const int first = static_cast<int>(summaries.size());
  const int count = 1 + kSearchCheckStarts;
  if (progress != nullptr) progress->phase(Phase::refinement, 0, count);
  std::optional<FitResult> best;
  std::string first_error;
  for (int j = 0; j < count; ++j) {
    StartSummary summary;
    summary.seed = start_seed(settings.seed,
                              static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(j));
    try {
      FitResult r;
      if (j == 0) {
        r = begin_from(data, settings, mixed_posteriors(std::exchange(post, {}), settings.nexp),
                       pool);
      } else {
        Rng rng(summary.seed);
        r = begin_from(data, settings,
                       starting_posteriors(data, settings.nexp, StartStrategy::kmeans, rng, &pool),
                       pool);
      }
      r.best_start = first + j;
      advance(r, settings, r.best_start, settings.max_iterations, progress, nullptr);
      record(summary, r);
      if (!best || beats(r, *best, settings.tolerance)) best = std::move(r);
      if (progress != nullptr) progress->start_done(first + j, settings.starts, "");
    } catch (const FitError &e) {
      record_failure(summary, e, first_error);
      if (progress != nullptr) progress->start_done(first + j, settings.starts, e.what());
    }
    summaries.push_back(summary);
  }
  if (!best) throw FitError(first_error);
  best->model->set_pool(nullptr);
  best->starts = std::move(summaries);
  return std::move(*best);
}

}  // namespace korvex::engine

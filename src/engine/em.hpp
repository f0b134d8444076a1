// The EM alternation over a model family, with independent starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fit_data.hpp"
#include "engine/model.hpp"
#include "engine/start_values.hpp"

namespace korvex::engine {

// Which M-step a fit takes (fit.h option "mstep"): the library's, the
// engine's from sums (MStepPath), or by the size of the problem.
enum class MStepChoice : std::uint8_t { automatic, library, sums };
[[nodiscard]] std::optional<MStepChoice> parse_m_step_choice(std::string_view name) noexcept;
[[nodiscard]] std::string_view m_step_path_name(MStepPath path) noexcept;

// The automatic choice takes the M-step from sums for the families that
// have it once nind x gate_width reaches kSumsMStepFrom: below that the
// library's gate solve over every individual (about sixteen residual
// evaluations, each a pass over the gate columns) costs less than the
// Newton passes' information matrices (G (G + 1) / 2 products per
// individual and expert), and above it the passes run on every thread while
// a library call runs on one (bench/RESULTS.md, "M-step paths").
inline constexpr std::int64_t kSumsMStepFrom = 200000;
[[nodiscard]] MStepPath m_step_path_for(const FitData &data, MStepChoice choice) noexcept;

// How widely the split-merge strategy searches (fit.h option "search",
// spelled "quick", "standard" and "thorough"; thorough by default, the only
// one of the three that reaches every reference optimum of bench/panel):
//   thorough  kDefaultStarts random starts, then from each of the 16 best
//             distinct optima rounds of every split-and-merge move, each
//             round in stages (80 E-steps for all, then the better half for
//             twice as many, ... until 4 run to convergence);
//   standard  kRankedSearchStarts random starts, then from each of the 2
//             best distinct optima rounds of the 8 moves that rank first by
//             scores read off the fit (move_scores: the overlap of two
//             experts' posteriors for a merge, the experts' weights for a
//             split), each run to convergence;
//   quick     the same from the best optimum only, 4 moves a round.
// Each round keeps the best move that improves the fit, until none does.
enum class Search : std::uint8_t { quick, standard, thorough };
[[nodiscard]] std::optional<Search> parse_search(std::string_view name) noexcept;
[[nodiscard]] std::string_view search_name(Search search) noexcept;
// The starts a fit runs when none are asked for: kRankedSearchStarts for
// the split-merge strategy's quick and standard searches, else
// kDefaultStarts.
inline constexpr int kRankedSearchStarts = 20;
[[nodiscard]] int default_starts(StartStrategy init, Search search) noexcept;

struct EmSettings {
  std::int32_t nexp = 2;
  int max_iterations = 500;
  // Convergence: |L_t - L_{t-1}| <= tolerance * |L_{t-1}|, L the
  // log-likelihood in the fit's scaled units, so that the iterations do not
  // depend on the units of the data.
  double tolerance = 1e-8;
  int starts = kDefaultStarts;
  std::uint64_t seed = 1;
  // Starting posteriors (nind x nexp, in the fit's order of individuals)
  // for a single start instead of the start strategy's; empty for none.
  std::vector<double> start_posteriors;
  StartStrategy init = kDefaultStartStrategy;
  Search search = Search::thorough;
  MStepChoice mstep = MStepChoice::automatic;
  // Threads in all, the calling thread included; 0: every core available.
  // The results are the same bits for any number.
  int threads = 0;
};

// The short-runs strategy: every start runs at most kShortRunIterations
// E-steps, then the kShortRunKept best of them (at least one in ten) are
// continued to convergence.
inline constexpr int kShortRunIterations = 20;
inline constexpr int kShortRunKept = 5;
[[nodiscard]] int short_runs_continued(int starts) noexcept;

// The phases of a fit and of what follows it, as korvex_phase numbers them.
enum class Phase { starts = 0, moves = 1, refinement = 2, standard_errors = 3, bootstrap = 4 };

// Receives the progress of the iteration, always on the thread that called
// fit: reports of starts that run on other threads wait until that thread
// takes them (in order per start, interleaved between starts).  Every unit
// of a phase's work ends with one start_done or within one work_done, so
// that a sink counts them.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // A phase of TOTAL units begins (ROUND: the round of moves from 1, else 0).
  virtual void phase(Phase phase, int round, std::int64_t total) = 0;
  // UNITS more units of the phase are done (standard errors, bootstrap).
  virtual void work_done(std::int64_t units) = 0;
  // After every E-step: the log-likelihood in the data's units and the
  // relative change of the scaled one (0 at iteration 0).  May throw
  // Cancelled to stop the fit.
  virtual void iteration(int start, int starts, int iteration, double loglik, double change) = 0;
  // A start has ended: normally, or with `error` non-empty.
  virtual void start_done(int start, int starts, const std::string &error) = 0;
};

struct StartSummary {
  std::uint64_t seed = 0;
  bool ok = false;
  std::string error;
  double loglik = 0.0;
  int iterations = 0;
  bool converged = false;
  bool degenerate = false;  // an expert is degenerate (warnings.hpp)
};

struct FitResult {
  std::unique_ptr<Model> model;  // parameters of the last E-step of the best start
  std::vector<double> post;      // its posteriors (nind x nexp)
  double objective = 0.0;        // the library's objective of that E-step
  double loglik = 0.0;           // in the data's own units
  double scaled_loglik = 0.0;    // in the fit's scaled units, which rank the starts
  double last_change = 0.0;      // relative change of the scaled log-likelihood
  int iterations = 0;            // M-steps after the starting one
  bool converged = false;
  bool degenerate = false;    // an expert is degenerate (warnings.hpp)
  std::vector<double> trace;  // log-likelihood (data units) after every E-step
  int best_start = 0;         // from 0
  std::vector<StartSummary> starts;
};

// With the split-merge strategy on more than kSearchFrom individuals the
// search runs on a sample of kSearchRows of them (each source in
// proportion, drawn from the seed) to a tolerance of 1e-6 (the fit's when
// looser): the starts, then moves from the best kSearchMoveFrom distinct
// optima for at most kSearchRounds rounds.  Then, on every individual and to
// the fit's tolerance, run the sample's best (from its posteriors of every
// individual mixed 0.8/0.2 with uniform ones) and kSearchCheckStarts k-means
// starts; the best of those is the fit.  At such sizes the moves gain little
// (bench/RESULTS.md) and on the sample the search costs the same whatever
// the size; the k-means starts guard against an optimum that only the
// sample favours (a gate separating the sources on a small expert of it).
inline constexpr std::int32_t kSearchFrom = 20000;
inline constexpr std::int32_t kSearchRows = 1000;
inline constexpr int kSearchMoveFrom = 1;
inline constexpr int kSearchRounds = 1;
inline constexpr int kSearchCheckStarts = 3;

// Runs `settings.starts` starts, start s from the seed start_seed(seed, s)
// with the strategy `settings.init`, side by side on `settings.threads`
// threads, and keeps the one with the highest log-likelihood among those
// without a degenerate expert (among all when every start has one); of the
// best starts within 10 tolerances (relative) of each other the earliest.
// With start_posteriors, one start from them.  Cancelled (or any exception
// but FitError) thrown by the progress sink stops every start and ends the
// fit with no result.
// A start that fails is recorded and skipped; when every start fails, throws
// the first start's FitError.  On a sample (kSearchFrom) the starts recorded
// are the sample's (their log-likelihoods the sample's), then the runs on
// every individual.
[[nodiscard]] FitResult fit(const FitData &data, const EmSettings &settings,
                            ProgressSink *progress);

// The scores that rank the moves of the quick and standard searches, read
// off a fit's posteriors POST (nind x nexp) without running a
// move:
//   overlap[a + nexp b]  (nexp x nexp; 0 on the diagonal) the normalised
//                        inner product of the posterior columns of a and b,
//                        sum_i p_ia p_ib / (|p_a| |p_b|): near 1 for two
//                        experts that share their individuals, whose merge
//                        costs little;
//   weight[c]            (nexp) the expert's posterior weight sum_i w_i p_ic
//                        (w the case weights): the experts holding most
//                        individuals are split first.
// One pass over the posteriors, on the calling thread.
struct MoveScores {
  std::vector<double> overlap, weight;
};
[[nodiscard]] MoveScores move_scores(const FitData &data, std::int32_t nexp,
                                     const std::vector<double> &post);

// Whether the relative change from `previous` to `current` is within `tol`.
[[nodiscard]] bool converged(double previous, double current, double tol) noexcept;

}  // namespace korvex::engine

// Start strategies: the posteriors one EM start begins from.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/fit_data.hpp"
#include "engine/rng.hpp"
#include "engine/thread_pool.hpp"

namespace korvex::engine {

// Weight an individual's own cluster keeps above the others in starting
// posteriors made from a partition: hard 0/1 posteriors would fix category
// probabilities and cell weights at exactly 0 for ever, since EM never
// revives a zero.
inline constexpr double kStartSmoothing = 0.2;

// How a start's posteriors are drawn.  The first four are one draw per start;
// short_runs draws each start from one of them, chosen at random, runs every
// start for a few iterations and continues only the best (em.hpp).
enum class StartStrategy {
  kmeans,             // k-means++ seeding and Lloyd's iterations on the standardised columns
  random_posteriors,  // every row uniform on the simplex
  random_partition,   // every row in an expert drawn uniformly
  hierarchical,       // Ward's agglomeration of a random sample, the rest to the nearest centre
  short_runs,
  split_merge,  // random draws, then split-and-merge moves from the best optima (em.hpp)
};

// The strategy a fit uses unless told otherwise, and the number of starts it
// runs by default: chosen on the panel of bench/panel (bench/RESULTS.md).
inline constexpr StartStrategy kDefaultStartStrategy = StartStrategy::split_merge;
inline constexpr int kDefaultStarts = 100;

// Names as options spell them: "kmeans", "random-posteriors",
// "random-partition", "hierarchical", "short-runs", "split-merge".
[[nodiscard]] std::string_view start_strategy_name(StartStrategy s) noexcept;
[[nodiscard]] std::optional<StartStrategy> parse_start_strategy(std::string_view name) noexcept;
// The names, separated by ", ", for messages.
[[nodiscard]] std::string_view start_strategy_names() noexcept;

// Cluster labels (0..nexp-1) of k-means on the rows of x (n x p,
// column-major): k-means++ seeding, then Lloyd's iterations until no label
// changes (at most 100).  A cluster that empties keeps its centre.  The
// sweeps run by row blocks on POOL (null: the calling thread alone), with the
// same labels for any number of threads.
[[nodiscard]] std::vector<std::int32_t> kmeans(std::int32_t n, std::int32_t p, const double *x,
                                               std::int32_t nexp, Rng &rng,
                                               ThreadPool *pool = nullptr);

// Cluster labels (0..nexp-1) of Ward's agglomeration of a random sample of
// half the rows of x (at most kWardSample, at least nexp), every row then
// labelled by the nearest of the nexp cluster means.  The sample is what
// varies from start to start.
inline constexpr std::int32_t kWardSample = 200;
[[nodiscard]] std::vector<std::int32_t> ward_clusters(std::int32_t n, std::int32_t p,
                                                      const double *x, std::int32_t nexp, Rng &rng);

// Posteriors (nind x nexp) to start EM from.  The clustering strategies work
// on the continuous columns centred (the fit's columns are already divided by
// their standard deviation), each individual's cluster getting
// 1 - kStartSmoothing + kStartSmoothing/nexp and the others
// kStartSmoothing/nexp; without continuous columns they fall back to random
// posteriors.  For short_runs the draw is one of the four others, chosen
// uniformly.  k-means runs its sweeps on POOL (null: the calling thread).
[[nodiscard]] std::vector<double> starting_posteriors(const FitData &data, std::int32_t nexp,
                                                      StartStrategy strategy, Rng &rng,
                                                      ThreadPool *pool = nullptr);

// How a split-and-merge move divides expert c's individuals in two (the
// side "away" goes to the new expert b):
//   principal_axis  weighted 2-means on the centred continuous columns,
//                   started from the two sides of c's principal axis
//   random          each individual to either side with probability 1/2
//   outer           away: the individuals farthest from c's weighted mean in
//                   c's Mahalanobis distance, a quarter of c's weight (a tight
//                   core and the rest; an expert of outlying points)
//   source          away: the second source's individuals (level 0) or the
//                   first source's (level 1)
//   category        away: the individuals whose categorical variable
//                   `variable` (from 0) takes code `level` (from 1)
// The kinds that use the continuous columns fall back to random without
// any (or when c holds no weight).
enum class SplitKind { principal_axis, random, outer, source, category };
struct Split {
  SplitKind kind = SplitKind::principal_axis;
  std::int32_t variable = 0;
  std::int32_t level = 0;
};

// The splits a fit's moves try, in this order: principal_axis, outer and
// random when there are continuous columns, source (both levels), then category for every
// categorical variable and each of its codes.
[[nodiscard]] std::vector<Split> move_splits(const FitData &data);

// Posteriors for a split-and-merge move from the posteriors POST (nind x
// nexp) of a fit: experts a and b (a != b) merge into expert a (their
// posteriors added), and expert c (c != b; c == a splits the merged one)
// splits into c and b as SPLIT says; each side keeps 1 - kStartSmoothing/2
// of its posterior for c or b, the other kStartSmoothing/2.  RNG is used by
// random splits only.
[[nodiscard]] std::vector<double> split_merge_posteriors(const FitData &data,
                                                         const std::vector<double> &post,
                                                         std::int32_t a, std::int32_t b,
                                                         std::int32_t c, const Split &split,
                                                         Rng &rng);

// Posteriors for a transfer move: expert c (!= d) is split as SPLIT says
// and its side "away" goes to expert d; the weights as for a split.  An
// expert with a few individuals that belong elsewhere (say those of the
// source its gate nearly separates) loses them in one move, which a merge
// with a split undoes in none.
[[nodiscard]] std::vector<double> transfer_posteriors(const FitData &data,
                                                      const std::vector<double> &post,
                                                      std::int32_t c, std::int32_t d,
                                                      const Split &split, Rng &rng);

}  // namespace korvex::engine

// Starting posteriors for one EM start.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/fit_data.hpp"
#include "engine/rng.hpp"

namespace korvex::engine {

// Weight an individual's own k-means cluster keeps above the others in the
// starting posteriors: hard 0/1 posteriors would fix category probabilities
// and cell weights at exactly 0 for ever, since EM never revives a zero.
inline constexpr double kStartSmoothing = 0.2;

// Cluster labels (0..nexp-1) of k-means on the rows of x (n x p,
// column-major): k-means++ seeding, then Lloyd's iterations until no label
// changes (at most 100).  A cluster that empties keeps its centre.
[[nodiscard]] std::vector<std::int32_t> kmeans(std::int32_t n, std::int32_t p, const double *x,
                                               std::int32_t nexp, Rng &rng);

// Posteriors (nind x nexp) to start EM from: with continuous covariates,
// k-means on them standardised, each individual's cluster getting
// 1 - kStartSmoothing + kStartSmoothing/nexp and the others
// kStartSmoothing/nexp; without, rows drawn uniformly from the simplex.
[[nodiscard]] std::vector<double> starting_posteriors(const FitData &data, std::int32_t nexp,
                                                      Rng &rng);

}  // namespace korvex::engine

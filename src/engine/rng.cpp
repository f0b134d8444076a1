/*
 * Turns raw 64-bit engine output into bounded integers, normals and weighted indices, and derives
 * seeds for separate starts. The draws share one engine, so the order of calls fixes the results.
 */
#include "engine/rng.hpp"

#include <cmath>
#include <limits>

namespace korvex::engine {

std::uint64_t Rng::below(std::uint64_t n) {
  // Reject the top partial block of the 64-bit range.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  std::uint64_t v;
  // For n = 10 the limit is 2^64 - 6, a multiple of 10, so only the top six values are redrawn.
  do v = engine_();
  while (v >= limit);
  return v % n;
}

double Rng::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u, v, s;
  do {
    u = 2.0 * uniform() - 1.0;
    v = 2.0 * uniform() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v * f;
  has_spare_ = true;
  return u * f;
}

std::size_t Rng::discrete(const double *w, std::size_t n) {
  double total = 0.0;
  for (std::size_t j = 0; j < n; ++j) total += w[j];
  const double target = uniform() * total;
  double run = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    run += w[j];
    // Strict, so a zero weight is passed over: weights {1, 0, 3} with target 1 give index 2.
    if (target < run) return j;
  }
  // Rounding can leave target at the total: the last index with weight.
  for (std::size_t j = n; j-- > 0;)
    if (w[j] > 0.0) return j;
  return 0;
}

std::uint64_t start_seed(std::uint64_t seed, std::uint64_t s) noexcept {
  std::uint64_t z = seed + (s + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace korvex::engine

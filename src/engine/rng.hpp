// Pseudo-random numbers that are the same on every platform: the engine is
// std::mt19937_64, whose output sequence the standard fixes, and every
// distribution is written here (the standard library's distributions are
// allowed to differ between implementations).
#pragma once

#include <cstdint>
#include <random>

namespace korvex::engine {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}

  // Uniform on [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

  // Uniform on (0, 1): safe to take the logarithm of.
  double open_uniform() {
    double u;
    do u = uniform();
    while (u == 0.0);
    return u;
  }

  // Uniform integer in [0, n) without modulo bias; n > 0.
  std::uint64_t below(std::uint64_t n);

  // Standard normal, by the Marsaglia polar method; the second value of each
  // pair is kept for the next call.
  double normal();

  // Bernoulli with success probability p.
  bool bernoulli(double p) { return uniform() < p; }

  // Index drawn with probability proportional to w[0..n); the weights are
  // non-negative with a positive total.
  std::size_t discrete(const double *w, std::size_t n);

 private:
  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// Seed of start s of a run with seed `seed`: a SplitMix64 mix, so that
// neighbouring starts get unrelated streams and start s is reproducible on
// its own.
[[nodiscard]] std::uint64_t start_seed(std::uint64_t seed, std::uint64_t s) noexcept;

}  // namespace korvex::engine

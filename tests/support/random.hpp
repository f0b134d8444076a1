// Reproducible random numbers for simulated data: a fixed engine and
// distributions written out here, since the standard library's distributions
// differ between implementations.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace korvex::testing {

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // Uniform on (0, 1): 53 random bits, never exactly 0.
  double uniform() { return (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53; }

  // Standard normal by the Box-Muller transform.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double r = std::sqrt(-2.0 * std::log(uniform())), t = 2.0 * M_PI * uniform();
    spare_ = r * std::sin(t);
    has_spare_ = true;
    return r * std::cos(t);
  }

  // Index 0..p.size()-1 drawn with probabilities p.
  int categorical(const std::vector<double> &p) {
    double u = uniform(), acc = 0.0;
    for (std::size_t c = 0; c + 1 < p.size(); ++c) {
      acc += p[c];
      if (u < acc) return static_cast<int>(c);
    }
    return static_cast<int>(p.size()) - 1;
  }

  bool bernoulli(double p) { return uniform() < p; }

 private:
  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

}  // namespace korvex::testing

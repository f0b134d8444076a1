/*
 * Checks the posteriors a benchmark leaves behind, and copies one expert's posteriors or gate
 * coefficients into a contiguous vector. Posteriors are stored with individuals running fastest,
 * gates with experts running fastest.
 */
#include <cmath>
#include <cstddef>

#include "korvex_bench/routines.hpp"

namespace korvex::bench {

void require_posteriors(benchmark::State &state, const std::vector<double> &post,
                        const Workload &w) {
  const std::size_t n = static_cast<std::size_t>(w.nind);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (int k = 0; k < w.nexp; ++k) {
      const double v = post[i + k * n];
      // Negated so that NaN is rejected as well.
      if (!(v >= 0.0 && v <= 1.0)) {
        state.SkipWithError("posterior outside [0, 1] or never written");
        return;
      }
      s += v;
    }
    // A row of zeros is accepted; any other must sum to 1 within 1e-12.
    if (s != 0.0 && std::abs(s - 1.0) > 1e-12) {
      state.SkipWithError("posteriors of an individual do not sum to 1");
      return;
    }
  }
}

std::vector<double> post_column(const Workload &w, int k) {
  const std::size_t n = static_cast<std::size_t>(w.nind);
  return {w.post.begin() + static_cast<std::ptrdiff_t>(k * n),
          w.post.begin() + static_cast<std::ptrdiff_t>((k + 1) * n)};
}

std::vector<double> gate_row(const std::vector<double> &gate, int nexp, int ncoef, int k) {
  std::vector<double> row(ncoef);
  // For nexp = 2 and k = 1 this reads gate[1], gate[3], gate[5].
  for (int j = 0; j < ncoef; ++j) row[j] = gate[k + static_cast<std::size_t>(j) * nexp];
  return row;
}

}  // namespace korvex::bench

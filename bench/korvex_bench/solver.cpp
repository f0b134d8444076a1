// One gate solve of expert 1, as an M-step makes it: start at the current
// gate row, weights from the expert's posterior column.
#include <cmath>

#include "korvex.h"
#include "korvex_bench/routines.hpp"

namespace korvex::bench {
namespace {

// A named object because the solvers take the tolerance by address.
constexpr double kTol = 9.999999717180685e-10;

// Publishes info as a counter, without judging it, and checks the coefficients of the last solve.
// A counter of -99 means the solver never wrote info.
void report_solve(benchmark::State &s, std::int32_t info, const std::vector<double> &x) {
  s.counters["info"] = info;
  for (double v : x)
    if (!std::isfinite(v)) s.SkipWithError("gate solve returned non-finite coefficients");
}

void run_hybrd1cont(benchmark::State &s, const Workload &w) {
  // Index 0 is expert 1. The row and its weights are extracted once, outside the timed loop.
  const std::vector<double> start = gate_row(w.gate_cont, w.nexp, w.ncont, 0);
  const std::vector<double> weights = post_column(w, 0);
  // Workspace length: n = 10 gives 10 * 43 / 2 + 10 = 225. The halving is exact, since n or 3n +
  // 13 is always even.
  const std::int32_t n = w.ncont, lwa = n * (3 * n + 13) / 2 + 10;
  std::vector<double> x, fvec(n), wa(lwa);
  std::int32_t info = -99;
  for (auto _ : s) {
    // x is both starting point and solution, so it is reset each time; otherwise later iterations
    // would start from an already solved system.
    x = start;
    hybrd1cont_(&n, x.data(), fvec.data(), &kTol, &info, wa.data(), &lwa, &w.nind, w.xcont.data(),
                weights.data(), &w.nsplit, &w.ncont);
    benchmark::ClobberMemory();
  }
  report_solve(s, info, x);
}

// As run_hybrd1cont, but with ngate unknowns, so the workspace grows with the square of ngate, and
// the categorical data are passed too.
void run_hybrd1(benchmark::State &s, const Workload &w) {
  const std::vector<double> start = gate_row(w.gate, w.nexp, w.ngate, 0);
  const std::vector<double> weights = post_column(w, 0);
  const std::int32_t n = w.ngate, lwa = n * (3 * n + 13) / 2 + 10;
  std::vector<double> x, fvec(n), wa(lwa);
  std::int32_t info = -99;
  for (auto _ : s) {
    x = start;
    hybrd1_(&n, x.data(), fvec.data(), &kTol, &info, wa.data(), &lwa, &w.nind, w.xcont.data(),
            w.xcat.data(), weights.data(), &w.nsplit, &w.ncont, &w.ncat);
    benchmark::ClobberMemory();
  }
  report_solve(s, info, x);
}

}  // namespace

std::vector<Routine> solver_routines() {
  return {{"hybrd1cont_", Kind::Solve, run_hybrd1cont}, {"hybrd1_", Kind::Solve, run_hybrd1}};
}

}  // namespace korvex::bench

#include "models/shared/gate_score.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "frame/channels.hpp"
#include "frame/work_array.hpp"

namespace korvex::models {
namespace {
KORVEX_DISPATCHED_KERNEL(run_gate_score, gate_score_kernel, GateScoreLanes)

// Per thread, so that concurrent solves count apart and the count costs no
// synchronisation.
thread_local GateSweepCounts sweep_counts;

// [a, a + na) and [b, b + nb) share no byte (std::less orders any pointers).
bool apart(const void *a, Count na, const void *b, Count nb) noexcept {
  const auto *ca = static_cast<const char *>(a), *cb = static_cast<const char *>(b);
  if (na <= 0 || nb <= 0 || a == nullptr || b == nullptr) return true;
  return !std::less<>{}(ca, cb + nb) || !std::less<>{}(cb, ca + na);
}
}  // namespace

GateSweepCounts gate_sweep_counts() noexcept { return sweep_counts; }

void gate_score(const GateScoreLanes &a) noexcept {
  ++sweep_counts.passes;
  sweep_counts.points += a.npoints;
  if (a.npoints > 1) ++sweep_counts.multi_point_passes;
  run_gate_score(a);
}

bool gate_scores(const GateData &d, const double *x, const double *moved, double *values, Count ldv,
                 Count extent, std::string_view routine) noexcept {
  const Count neq = count_sum(d.ncat, d.ncont);
  const Count npoints = moved == nullptr ? 1 : neq;
  WorkArray coef(count_product(std::max(neq, extent), npoints)), acc(gate_sums_size(neq, npoints)),
      r(gate_residuals_size(npoints));
  if (!all_obtained(coef, acc, r)) {
    if (!routine.empty()) report_work_array_failure(routine);
    return false;
  }
  // Point k's coefficient l at coef[l * npoints + k].
  for (Count l = 0; l < neq; ++l)
    for (Count k = 0; k < npoints; ++k) coef[l * npoints + k] = x[l];
  if (moved != nullptr)
    for (Count k = 0; k < npoints; ++k) coef[k * npoints + k] = moved[k];
  if (neq == 0) return true;
  gate_score({d.nind, d.ncat, d.ncont, d.xcat, d.xcont, d.w, d.nsplit, npoints, coef.data(), values,
              ldv, acc.data(), r.data()});
  return true;
}

bool gate_scores_along_axes(const GateData &d, std::int32_t n, const double *x, const double *moved,
                            double *values, Count ldv) noexcept {
  const Count neq = count_sum(d.ncat, d.ncont);
  if (clamp_count(n) != neq || neq == 0) return false;
  // Values written over the data would change the later points' residuals
  // in n separate calls; such a call is left to them.
  const Count bytes = count_product(count_sum(count_product(neq - 1, ldv), neq), sizeof(double));
  const Count real = sizeof(double), code = sizeof(std::int32_t);
  const bool outside =
      apart(values, bytes, d.xcont, count_product(d.nind, d.ncont, real)) &&
      apart(values, bytes, d.w, count_product(d.nind, real)) &&
      (d.ncat == 0 || apart(values, bytes, d.xcat, count_product(d.nind, d.ncat, code)));
  return outside && gate_scores(d, x, moved, values, ldv, 0, {});
}

}  // namespace korvex::models

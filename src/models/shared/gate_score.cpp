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
  if (a.npoints > 1) {
    ++sweep_counts.multi_point_passes;
    sweep_counts.multi_point_points += a.npoints;
  }
  run_gate_score(a);
}

// npoints points: x with coefficient k replaced by moved[k] for k < nmoved,
// then x itself if npoints > nmoved; results as GateScoreLanes places them.
bool sweep(const GateData &d, const double *x, const double *moved, Count nmoved, Count npoints,
           double *values, Count ldv, double *tail, Count extent,
           std::string_view routine) noexcept {
  const Count neq = count_sum(d.ncat, d.ncont);
  WorkArray coef(count_product(std::max(neq, extent), npoints)), acc(gate_sums_size(neq, npoints)),
      r(gate_residuals_size(npoints));
  if (!all_obtained(coef, acc, r)) {
    if (!routine.empty()) report_work_array_failure(routine);
    return false;
  }
  // Point k's coefficient l at coef[l * npoints + k].
  for (Count l = 0; l < neq; ++l)
    for (Count k = 0; k < npoints; ++k) coef[l * npoints + k] = x[l];
  for (Count k = 0; k < nmoved; ++k) coef[k * npoints + k] = moved[k];
  if (neq == 0) return true;
  gate_score({d.nind, d.ncat, d.ncont, d.xcat, d.xcont, d.w, d.nsplit, npoints, coef.data(), values,
              ldv, tail, acc.data(), r.data()});
  return true;
}

bool gate_scores(const GateData &d, const double *x, double *values, Count extent,
                 std::string_view routine) noexcept {
  return sweep(d, x, nullptr, 0, 1, values, 0, nullptr, extent, routine);
}

bool gate_scores_along_axes(const GateData &d, std::int32_t n, const double *x, const double *moved,
                            double *values, Count ldv, double *at_x) noexcept {
  const Count neq = count_sum(d.ncat, d.ncont);
  if (clamp_count(n) != neq || neq == 0) return false;
  // Results written over the data would change the later points' residuals
  // in separate calls; such a call is left to them.
  const Count real = sizeof(double), code = sizeof(std::int32_t);
  auto outside = [&](const double *out, Count bytes) {
    return apart(out, bytes, d.xcont, count_product(d.nind, d.ncont, real)) &&
           apart(out, bytes, d.w, count_product(d.nind, real)) &&
           (d.ncat == 0 || apart(out, bytes, d.xcat, count_product(d.nind, d.ncat, code)));
  };
  if (!outside(values, count_product(count_sum(count_product(neq - 1, ldv), neq), real)) ||
      (at_x != nullptr && !outside(at_x, count_product(neq, real))))
    return false;
  return sweep(d, x, moved, neq, at_x != nullptr ? neq + 1 : neq, values, ldv, at_x, 0, {});
}

}  // namespace korvex::models

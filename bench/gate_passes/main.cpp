// Residual evaluations and passes over the data per gate solve, counted
// inside the library (models::gate_sweep_counts, which the static archive
// reaches and the shared library does not export), for the four M-steps on
// the benchmark workloads, with the time of each M-step.
//
//   korvex_gate_passes [--workloads=small,medium,large] [--check]
//
// A pass evaluating one point is one residual call; a forward-difference
// Jacobian of N points evaluated in one sweep is one pass of N points.  With
// --check the exit status is 1 unless every Jacobian of every solve went
// through the data in one pass (at least one such pass per solve, and no
// evaluations left outside them but the single ones of the iteration).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "models/shared/gate_score.hpp"
#include "support/workload.hpp"

namespace {

using korvex::bench::Workload;
using korvex::models::gate_sweep_counts;
using korvex::models::GateSweepCounts;

struct Run {
  const char *routine;
  int ncoef;  // gate coefficients per solve
  GateSweepCounts counts;
  double seconds;
};

template <class F>
Run measure(const char *routine, int ncoef, F call) {
  double best = 1e300;
  GateSweepCounts counts;
  for (int rep = 0; rep < 3; ++rep) {
    const GateSweepCounts before = gate_sweep_counts();
    const auto t0 = std::chrono::steady_clock::now();
    call();
    const auto t1 = std::chrono::steady_clock::now();
    const GateSweepCounts after = gate_sweep_counts();
    counts = {after.passes - before.passes, after.points - before.points,
              after.multi_point_passes - before.multi_point_passes};
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return {routine, ncoef, counts, best};
}

std::vector<Run> msteps(const Workload &w) {
  std::vector<Run> runs;
  std::vector<double> cov(w.cov.size()), mean(w.mean.size()), cmean(w.cmean.size()),
      catpr(w.catpr.size()), prop(w.nexp), gate;
  runs.push_back(measure("mcont_", w.ncont, [&] {
    gate = w.gate_cont;
    mcont_(&w.nind, &w.ncont, &w.nexp, w.xcont.data(), w.wsum.data(), w.xsum.data(), gate.data(),
           w.post.data(), cov.data(), mean.data(), &w.nsplit, prop.data());
  }));
  runs.push_back(measure("mindep_", w.ngate, [&] {
    gate = w.gate;
    mindep_(&w.nind, &w.ncont, &w.nexp, &w.maxcat, &w.ncat, w.xcont.data(), w.xcat.data(),
            w.wsum.data(), w.xsum.data(), w.catsum.data(), w.post.data(), gate.data(), cov.data(),
            mean.data(), catpr.data(), w.ncats.data(), &w.nsplit, prop.data());
  }));
  runs.push_back(measure("mloc_", w.ngate, [&] {
    gate = w.gate;
    mloc_(&w.nind, &w.ncont, &w.nexp, &w.ncell, &w.ncat, &w.maxcat, w.xcont.data(), w.xcat.data(),
          w.wsum.data(), w.catsum.data(), w.cxsum.data(), w.post.data(), gate.data(), cov.data(),
          cmean.data(), catpr.data(), &w.locvar, w.ncats.data(), &w.nsplit, prop.data());
  }));
  runs.push_back(measure("mlogreg_", w.ngate, [&] {
    gate = w.gate;
    mlogreg_(&w.nind, &w.ncont, &w.nexp, &w.ncat, w.xcont.data(), w.xcat.data(), w.wsum.data(),
             nullptr, w.post.data(), gate.data(), &w.nsplit, prop.data());
  }));
  return runs;
}

double load_average() {
  double load = -1.0;
  if (std::FILE *f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> names = {"small", "medium", "large"};
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--workloads=", 12) == 0) {
      names.clear();
      std::string list = argv[i] + 12;
      for (std::size_t s = 0; s <= list.size();) {
        const std::size_t c = std::min(list.find(',', s), list.size());
        if (c > s) names.push_back(list.substr(s, c - s));
        s = c + 1;
      }
    } else if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else {
      std::fprintf(stderr, "korvex_gate_passes: unknown argument '%s'\n", argv[i]);
      return 2;
    }
  }
  const char *isa = std::getenv("KORVEX_ISA");
  std::printf("one thread; %u cores, load average %.2f; KORVEX_ISA=%s\n",
              std::thread::hardware_concurrency(), load_average(), isa != nullptr ? isa : "");
  std::printf("%-8s %-9s %3s %6s %13s %13s %13s %11s\n", "workload", "M-step", "N", "solves",
              "evals/solve", "passes/solve", "jacobians", "ms/M-step");
  bool ok = true;
  for (const std::string &name : names) {
    const korvex::bench::Shape *shape = korvex::bench::find_shape(name);
    if (shape == nullptr) {
      std::fprintf(stderr, "korvex_gate_passes: unknown workload '%s'\n", name.c_str());
      return 2;
    }
    const Workload &w = korvex::bench::workload(*shape);
    for (const Run &r : msteps(w)) {
      const double solves = w.nexp;
      const GateSweepCounts &c = r.counts;
      std::printf("%-8s %-9s %3d %6d %13.1f %13.1f %13.1f %11.3f\n", name.c_str(), r.routine,
                  r.ncoef, w.nexp, static_cast<double>(c.points) / solves,
                  static_cast<double>(c.passes) / solves,
                  static_cast<double>(c.multi_point_passes) / solves, 1e3 * r.seconds);
      // Every Jacobian one pass of N points, every other evaluation one pass.
      const bool fused = c.multi_point_passes >= w.nexp &&
                         c.passes == c.points - (r.ncoef - 1) * c.multi_point_passes;
      if (!fused) {
        std::fprintf(stderr, "korvex_gate_passes: %s on %s: Jacobian points not in one pass\n",
                     r.routine, name.c_str());
        ok = false;
      }
    }
  }
  return check && !ok ? 1 : 0;
}

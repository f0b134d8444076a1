// M-steps, each with one gate solve per expert.  GATE is both the starting
// point and the result, so every call starts again from the same gates.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "korvex.h"
#include "korvex_bench/routines.hpp"

namespace korvex::bench {
namespace {

// Runs once after the timing loop, so it judges what the last call left behind. An unwritten prop
// still holds kSentinel: with 4 experts the total is -28, nowhere near 1, and the run is marked as
// an error instead of being reported as fast.
void require_weights(benchmark::State &s, const std::vector<double> &prop,
                     const std::vector<double> &gate) {
  const double total = std::accumulate(prop.begin(), prop.end(), 0.0);
  // The tolerance leaves room for rounding in the sum. Gates are looked at only once the weights
  // pass, so at most one of the two messages is set.
  if (std::abs(total - 1.0) > 1e-12)
    s.SkipWithError("mixing weights not written");
  else if (!std::all_of(gate.begin(), gate.end(), [](double g) { return std::isfinite(g); }))
    s.SkipWithError("gate coefficients not finite");
}

// The output vectors are sized and filled before the loop, so their allocation is not timed.
void run_mcont(benchmark::State &s, const Workload &w) {
  std::vector<double> gate, cov(w.cov.size(), kSentinel), mean(w.mean.size(), kSentinel);
  std::vector<double> prop(w.nexp, kSentinel);
  for (auto _ : s) {
    // The solve overwrites gate, so without this copy each iteration would start from the previous
    // result and time a different problem. The copy is part of the measured time; after the first
    // pass it reuses the vector's storage.
    gate = w.gate_cont;
    mcont_(&w.nind, &w.ncont, &w.nexp, w.xcont.data(), w.wsum.data(), w.xsum.data(), gate.data(),
           w.post.data(), cov.data(), mean.data(), &w.nsplit, prop.data());
    // Makes the compiler treat the results as observed, so writes to them cannot be dropped.
    benchmark::ClobberMemory();
  }
  require_weights(s, prop, gate);
}

// Same scheme as run_mcont, with categorical data and catpr as a further output; the starting
// point is w.gate, not w.gate_cont.
void run_mindep(benchmark::State &s, const Workload &w) {
  std::vector<double> gate, cov(w.cov.size(), kSentinel), mean(w.mean.size(), kSentinel);
  std::vector<double> catpr(w.catpr.size(), kSentinel), prop(w.nexp, kSentinel);
  for (auto _ : s) {
    gate = w.gate;
    mindep_(&w.nind, &w.ncont, &w.nexp, &w.maxcat, &w.ncat, w.xcont.data(), w.xcat.data(),
            w.wsum.data(), w.xsum.data(), w.catsum.data(), w.post.data(), gate.data(), cov.data(),
            mean.data(), catpr.data(), w.ncats.data(), &w.nsplit, prop.data());
    benchmark::ClobberMemory();
  }
  require_weights(s, prop, gate);
}

// Here the means are cmean, sized from w.cmean, and cxsum is passed where run_mindep passes xsum.
void run_mloc(benchmark::State &s, const Workload &w) {
  std::vector<double> gate, cov(w.cov.size(), kSentinel), cmean(w.cmean.size(), kSentinel);
  std::vector<double> catpr(w.catpr.size(), kSentinel), prop(w.nexp, kSentinel);
  for (auto _ : s) {
    gate = w.gate;
    mloc_(&w.nind, &w.ncont, &w.nexp, &w.ncell, &w.ncat, &w.maxcat, w.xcont.data(), w.xcat.data(),
          w.wsum.data(), w.catsum.data(), w.cxsum.data(), w.post.data(), gate.data(), cov.data(),
          cmean.data(), catpr.data(), &w.locvar, w.ncats.data(), &w.nsplit, prop.data());
    benchmark::ClobberMemory();
  }
  require_weights(s, prop, gate);
}

// Only gate and prop are outputs here, so the final check covers both.
void run_mlogreg(benchmark::State &s, const Workload &w) {
  std::vector<double> gate, prop(w.nexp, kSentinel);
  for (auto _ : s) {
    gate = w.gate;
    mlogreg_(&w.nind, &w.ncont, &w.nexp, &w.ncat, w.xcont.data(), w.xcat.data(), w.wsum.data(),
             nullptr, w.post.data(), gate.data(), &w.nsplit, prop.data());
    benchmark::ClobberMemory();
  }
  require_weights(s, prop, gate);
}

}  // namespace

// Each name is the symbol its runner calls, so a new entry needs its own runner with the signature
// of Routine::run.
std::vector<Routine> mstep_routines() {
  return {{"mcont_", Kind::MStep, run_mcont},
          {"mindep_", Kind::MStep, run_mindep},
          {"mloc_", Kind::MStep, run_mloc},
          {"mlogreg_", Kind::MStep, run_mlogreg}};
}

}  // namespace korvex::bench

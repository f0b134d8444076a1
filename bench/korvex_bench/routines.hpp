// One entry per benchmarked routine: how to call it on a workload and how
// much work one call represents.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/workload.hpp"

namespace korvex::bench {

enum class Kind {
  EStep,     // one call covers every individual and expert
  MStep,     // likewise, gate refits included
  Residual,  // one expert's gate residual over every individual
  Solve,     // one expert's gate solve over every individual
  Check,     // one individual, every expert
};

struct Routine {
  std::string name;
  Kind kind;
  void (*run)(benchmark::State &, const Workload &);
};

std::vector<Routine> estep_routines();
std::vector<Routine> mstep_routines();
std::vector<Routine> solver_routines();
std::vector<Routine> check_routines();

// A posterior matrix written by an E-step: every entry in [0, 1] and every
// row summing to 1 (or all 0).  Reports an error on the state otherwise, so a
// routine that silently does nothing is never timed as fast.
void require_posteriors(benchmark::State &state, const std::vector<double> &post,
                        const Workload &w);

// Column k of POST and row k of a gate matrix as contiguous vectors.
std::vector<double> post_column(const Workload &w, int k);
std::vector<double> gate_row(const std::vector<double> &gate, int nexp, int ncoef, int k);

// An impossible value for every output, so that an entry never written shows.
inline constexpr double kSentinel = -7.0;

}  // namespace korvex::bench

// Check routines: one individual per call, cycling through all of them.
#include <cmath>

#include "korvex.h"
#include "korvex_bench/routines.hpp"

namespace korvex::bench {
namespace {

// The test is written as a negation so that NaN fails it too. An infinite density passes the
// comparisons with 0 but makes the sum infinite. The callers run it after the loop, so it judges
// the last call only.
void require_densities(benchmark::State &s, const double *dens) {
  if (!(dens[0] >= 0.0 && dens[1] >= 0.0 && std::isfinite(dens[0] + dens[1])))
    s.SkipWithError("densities not written or not finite");
}

void run_checkcont(benchmark::State &s, const Workload &w) {
  double dens[2] = {kSentinel, kSentinel};
  std::int32_t indiv = 0;
  for (auto _ : s) {
    // Individuals are numbered from 1: starting at 0 with nind = 3, the calls see 1, 2, 3, 1 and
    // so on.
    indiv = indiv % w.nind + 1;
    checkcont_(&w.nind, &w.ncont, &w.nexp, &indiv, w.xcont.data(), w.gate_cont.data(),
               w.mean.data(), w.covinv.data(), w.detcov.data(), w.prop.data(), dens);
    // Makes the compiler treat memory as read here, so the results of each call must really be
    // stored.
    benchmark::ClobberMemory();
  }
  require_densities(s, dens);
}

void run_checkindep(benchmark::State &s, const Workload &w) {
  double dens[2] = {kSentinel, kSentinel};
  std::int32_t indiv = 0;
  for (auto _ : s) {
    indiv = indiv % w.nind + 1;
    checkindep_(&w.nind, &w.ncont, &w.nexp, &w.maxcat, &w.ncat, &indiv, w.xcat.data(),
                w.xcont.data(), w.gate.data(), w.mean.data(), w.catpr.data(), w.covinv.data(),
                w.detcov.data(), w.prop.data(), dens);
    benchmark::ClobberMemory();
  }
  require_densities(s, dens);
}

void run_checkloc(benchmark::State &s, const Workload &w) {
  double dens[2] = {kSentinel, kSentinel};
  std::int32_t indiv = 0;
  for (auto _ : s) {
    indiv = indiv % w.nind + 1;
    // Takes the means per cell, cmean, and has maxcat as its last argument, where checkindep_ has
    // it fourth.
    checkloc_(&w.nind, &w.ncont, &w.nexp, &w.ncell, &w.ncat, &indiv, w.xcat.data(), w.xcont.data(),
              w.gate.data(), w.cmean.data(), w.catpr.data(), w.covinv.data(), w.detcov.data(),
              &w.locvar, w.prop.data(), dens, &w.maxcat);
    benchmark::ClobberMemory();
  }
  require_densities(s, dens);
}

void run_checklogreg(benchmark::State &s, const Workload &w) {
  // The routine takes one individual's likelihoods as a contiguous vector.
  const std::size_t n = static_cast<std::size_t>(w.nind);
  // The workload stores explik with individuals running fastest, so it is transposed once, before
  // the timed loop. With nind = 1000 and nexp = 2, individual 4 under the second expert moves from
  // explik[1003] to rows[7].
  std::vector<double> rows(w.explik.size());
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < w.nexp; ++k) rows[i * w.nexp + k] = w.explik[i + k * n];
  std::vector<double> gatepr(w.nexp, kSentinel);
  double dens[2] = {kSentinel, kSentinel};
  std::int32_t indiv = 0;
  for (auto _ : s) {
    indiv = indiv % w.nind + 1;
    // The last argument points at the individual's own row: for indiv = 4 and nexp = 2 it starts
    // at rows[6].
    checklogreg_(&w.nind, &w.ncont, &w.nexp, &w.ncat, &indiv, w.xcat.data(), w.xcont.data(),
                 w.gate.data(), w.prop.data(), gatepr.data(), dens,
                 rows.data() + static_cast<std::size_t>(indiv - 1) * w.nexp);
    benchmark::ClobberMemory();
  }
  require_densities(s, dens);
}

}  // namespace

std::vector<Routine> check_routines() {
  return {{"checkcont_", Kind::Check, run_checkcont},
          {"checkindep_", Kind::Check, run_checkindep},
          {"checkloc_", Kind::Check, run_checkloc},
          {"checklogreg_", Kind::Check, run_checklogreg}};
}

}  // namespace korvex::bench

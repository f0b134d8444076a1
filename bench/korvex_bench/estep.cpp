// E-steps and the two gate residuals.
#include <cmath>

#include "korvex.h"
#include "korvex_bench/routines.hpp"

namespace korvex::bench {
namespace {

// The output buffers are made once, outside the timed loop, and each call overwrites them. The
// posteriors start at kSentinel so that the check afterwards can tell entries that were never
// written; it sees the state after the last iteration.
void run_econt(benchmark::State &s, const Workload &w) {
  std::vector<double> post(w.post.size(), kSentinel);
  double obj = kSentinel;
  for (auto _ : s) {
    econt_(&w.nind, &w.ncont, &w.nexp, w.xcont.data(), post.data(), w.gate_cont.data(),
           w.detcov.data(), w.covinv.data(), &w.nsplit, w.mean.data(), w.prop.data(), &obj);
    benchmark::ClobberMemory();
  }
  require_posteriors(s, post, w);
}

void run_eindep(benchmark::State &s, const Workload &w) {
  std::vector<double> post(w.post.size(), kSentinel);
  double obj = kSentinel;
  for (auto _ : s) {
    eindep_(&w.nind, &w.ncont, &w.nexp, &w.maxcat, &w.ncat, w.xcont.data(), w.xcat.data(),
            post.data(), w.gate.data(), w.detcov.data(), w.covinv.data(), &w.nsplit, w.mean.data(),
            w.catpr.data(), w.prop.data(), &obj);
    benchmark::ClobberMemory();
  }
  require_posteriors(s, post, w);
}

void run_eloc(benchmark::State &s, const Workload &w) {
  std::vector<double> post(w.post.size(), kSentinel);
  double obj = kSentinel;
  for (auto _ : s) {
    // Two arguments are null, so this call holds only as long as eloc_ does not read them. The
    // categorical data go in through xcatr, cell and catfac instead.
    eloc_(&w.nind, &w.ncont, &w.nexp, &w.ncell, &w.ncat, nullptr, w.xcont.data(), w.xcatr.data(),
          post.data(), w.gate.data(), w.detcov.data(), w.covinv.data(), &w.nsplit, w.cmean.data(),
          nullptr, w.cell.data(), w.prop.data(), &obj, w.catfac.data());
    benchmark::ClobberMemory();
  }
  require_posteriors(s, post, w);
}

// Writes one line per individual to fort.30 in the working directory.
void run_elogreg(benchmark::State &s, const Workload &w) {
  std::vector<double> post(w.post.size(), kSentinel);
  // w.xsum gives only the size here: the sums go to local buffers, as the workload is const and
  // shared with other benchmarks.
  std::vector<double> wsum(w.nexp, 0.0), xsum(w.xsum.size(), 0.0);
  double obj = kSentinel;
  for (auto _ : s) {
    elogreg_(&w.nind, &w.ncont, &w.nexp, &w.ncat, w.xcont.data(), w.xcat.data(), wsum.data(),
             xsum.data(), post.data(), w.gate.data(), &w.nsplit, w.prop.data(), &obj,
             w.explik.data());
    benchmark::ClobberMemory();
  }
  require_posteriors(s, post, w);
}

// The exact comparison is sound because an element nobody wrote still holds the very value it was
// filled with. One bad element is enough to mark the run as failed.
void require_finite(benchmark::State &s, const std::vector<double> &fvec) {
  for (double v : fvec)
    if (!std::isfinite(v) || v == kSentinel) {
      s.SkipWithError("residual not written or not finite");
      return;
    }
}

// Evaluates the residual for expert 0 only, at the workload's gate coefficients and with that
// expert's posteriors as weights. Both are copied out before the loop: the gate row is strided in
// its matrix, and the copying must not be timed.
void run_evalfwcont(benchmark::State &s, const Workload &w) {
  const std::vector<double> x = gate_row(w.gate_cont, w.nexp, w.ncont, 0);
  const std::vector<double> weights = post_column(w, 0);
  std::vector<double> fvec(w.ncont, kSentinel);
  std::int32_t iflag = 1;
  for (auto _ : s) {
    // ncont is passed twice, first as the number of unknowns and last as the number of covariates;
    // they are equal because this gate has one coefficient per continuous variable.
    evalfwcont_(&w.ncont, x.data(), fvec.data(), &iflag, &w.nind, w.xcont.data(), weights.data(),
                &w.nsplit, &w.ncont);
    benchmark::ClobberMemory();
  }
  require_finite(s, fvec);
}

// The same measurement for the gate with categorical variables: it has ngate unknowns, so that
// count sizes fvec and leads the call, while ncont and ncat follow at the end.
void run_evalfw(benchmark::State &s, const Workload &w) {
  const std::vector<double> x = gate_row(w.gate, w.nexp, w.ngate, 0);
  const std::vector<double> weights = post_column(w, 0);
  std::vector<double> fvec(w.ngate, kSentinel);
  std::int32_t iflag = 1;
  for (auto _ : s) {
    evalfw_(&w.ngate, x.data(), fvec.data(), &iflag, &w.nind, w.xcont.data(), w.xcat.data(),
            weights.data(), &w.nsplit, &w.ncont, &w.ncat);
    benchmark::ClobberMemory();
  }
  require_finite(s, fvec);
}

}  // namespace

// The kind decides how throughput is counted: E-steps by individuals times experts, residuals by
// individuals, since one call serves a single expert.
std::vector<Routine> estep_routines() {
  return {{"econt_", Kind::EStep, run_econt},
          {"eindep_", Kind::EStep, run_eindep},
          {"eloc_", Kind::EStep, run_eloc},
          {"elogreg_", Kind::EStep, run_elogreg},
          {"evalfwcont_", Kind::Residual, run_evalfwcont},
          {"evalfw_", Kind::Residual, run_evalfw}};
}

}  // namespace korvex::bench

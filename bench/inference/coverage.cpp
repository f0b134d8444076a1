// Standard errors checked by simulation: REPS data sets of N individuals
// drawn from a known two-expert continuous mixture with source gates, each
// fitted through the engine's C API with standard errors; the rate at which
// the 95 % Wald intervals of the gate coefficients and the means cover the
// truth, and, on the first BOOT of them, the ratio of the observed-
// information standard errors to those of a nonparametric bootstrap with B
// refits.
//
//   inference_coverage [REPS [N [BOOT [B]]]]     (defaults 500 2000 20 200)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvex/fit.h"

namespace {

// One expert's true parameters. The gate holds two slopes and no intercept: gate[0] * x1 + gate[1]
// * x2 is the log odds of source B against A.
struct Expert {
  double weight, mean[2], sd[2], corr, gate[2];
};

const Expert kTruth[2] = {{0.6, {0.0, 0.0}, {1.0, 1.0}, 0.3, {1.0, -0.5}},
                          {0.4, {3.5, 3.0}, {0.8, 1.0}, -0.2, {-0.6, 0.5}}};

// Ends the process on failure, so callers use their results without a test of their own.
void check(korvex_status s) {
  if (s == KORVEX_OK) return;
  std::fprintf(stderr, "inference_coverage: %s\n", korvex_last_error());
  std::exit(1);
}

// Draws the expert, then the covariates, then the source, because the source depends on the
// covariates just drawn. The seed fixes the whole sequence, so one seed gives the same data again
// in the same build.
korvex_problem *simulate(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<double> x1(static_cast<std::size_t>(n)), x2(x1.size());
  std::vector<const char *> src(x1.size());
  for (std::size_t i = 0; i < x1.size(); ++i) {
    // A draw of 0.59 picks expert 0, one of 0.6 or more expert 1.
    const Expert &e = kTruth[uniform(rng) < kTruth[0].weight ? 0 : 1];
    const double z1 = normal(rng), z2 = normal(rng);
    x1[i] = e.mean[0] + e.sd[0] * z1;
    // Sharing z1 gives the correlation and the square root keeps the variance: for corr = 0.3 the
    // factors are 0.3 and about 0.954, whose squares sum to 1.
    x2[i] = e.mean[1] + e.sd[1] * (e.corr * z1 + std::sqrt(1 - e.corr * e.corr) * z2);
    // For expert 0 at x1 = 1, x2 = 0 the log odds are 1, so B is drawn with probability of about
    // 0.73.
    src[i] =
        uniform(rng) < 1 / (1 + std::exp(-(e.gate[0] * x1[i] + e.gate[1] * x2[i]))) ? "B" : "A";
  }
  korvex_problem *p = nullptr;
  check(korvex_problem_create("continuous", &p));
  check(korvex_problem_add_numeric(p, "x1", n, x1.data()));
  check(korvex_problem_add_numeric(p, "x2", n, x2.data()));
  check(korvex_problem_add_labels(p, "src", n, src.data()));
  check(korvex_problem_set_role(p, "x1", KORVEX_ROLE_CONTINUOUS));
  check(korvex_problem_set_role(p, "x2", KORVEX_ROLE_CONTINUOUS));
  check(korvex_problem_set_source(p, "src", "A"));
  return p;
}

// Gives the bare data pointer and drops the rest of the descriptor, so the caller must know the
// layout. main reads these arrays only before it destroys the fit.
const double *array(const korvex_fit *f, const char *name) {
  korvex_array a{};
  check(korvex_fit_array(f, name, &a));
  return a.data;
}

}  // namespace

int main(int argc, char **argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 500;
  const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int boot = argc > 3 ? std::atoi(argv[3]) : 20;
  const int b = argc > 4 ? std::atoi(argv[4]) : 200;
  std::printf("standard errors by simulation: %d replications of n = %d, %u cores\n", reps, n,
              std::thread::hardware_concurrency());
  // covered[0]: gate coefficients, [1]: means; ratio sums per parameter kind.
  long covered[2] = {0, 0}, intervals[2] = {0, 0};
  std::vector<double> ratios[2];
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    // The seed depends on r alone: replication r sees the same data whatever REPS is, and a longer
    // run extends a shorter one.
    korvex_problem *p = simulate(n, 1000 + static_cast<std::uint64_t>(r));
    korvex_options *o = nullptr;
    check(korvex_options_create(&o));
    check(korvex_options_set_int(o, "starts", 3));
    check(korvex_options_set_int(o, "standard_errors", 1));
    // Only the first BOOT replications pay for the refits, and the block that reads the bootstrap
    // arrays has the same condition.
    if (r < boot) check(korvex_options_set_int(o, "bootstrap", b));
    korvex_fit *f = nullptr;
    check(korvex_estimate(p, o, nullptr, nullptr, &f));
    const double *mean = array(f, "means"), *gate = array(f, "gates");
    const double *se_mean = array(f, "se:means"), *se_gate = array(f, "se:gates");
    // The fit may number the experts either way round. mean[0] and mean[2] are the fitted experts'
    // means of x1, whose true values are 0.0 and 3.5, so the smaller one is matched to kTruth[0].
    const int first = mean[0] < mean[2] ? 0 : 1;
    for (int k = 0; k < 2; ++k) {
      // With mean[0] = 3.4 and mean[2] = 0.1, first is 1: truth 0 is compared with fitted expert
      // 1, and truth 1 with fitted expert 0.
      const int fk = k == 0 ? first : 1 - first;
      for (int m = 0; m < 2; ++m) {
        // In the gates the expert index runs fastest, in the means the variable index: for fk = 1
        // and m = 0 these are gate[1] and mean[2]. A NaN estimate or standard error makes the
        // comparison false, so it counts as a miss.
        covered[0] += std::fabs(gate[fk + 2 * m] - kTruth[k].gate[m]) <= 1.96 * se_gate[fk + 2 * m];
        covered[1] += std::fabs(mean[m + 2 * fk] - kTruth[k].mean[m]) <= 1.96 * se_mean[m + 2 * fk];
        // Four intervals of each kind per replication, 2000 of each for the default 500.
        intervals[0] += 1;
        intervals[1] += 1;
      }
    }
    if (r < boot) {
      const double *bg = array(f, "bootstrap_se:gates"), *bm = array(f, "bootstrap_se:means");
      // Both errors are taken at the same index of one fit, so no matching with the truth is
      // needed.
      for (int j = 0; j < 4; ++j) {
        ratios[0].push_back(se_gate[j] / bg[j]);
        ratios[1].push_back(se_mean[j] / bm[j]);
      }
    }
    korvex_fit_destroy(f);
    korvex_options_destroy(o);
    korvex_problem_destroy(p);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const char *kind[2] = {"gate coefficients", "means"};
  for (int j = 0; j < 2; ++j) {
    std::printf("  %-18s coverage of 95 %% intervals %.3f (%ld of %ld)", kind[j],
                static_cast<double>(covered[j]) / static_cast<double>(intervals[j]), covered[j],
                intervals[j]);
    // With BOOT = 0 there are no ratios, and the mean would divide by zero.
    if (!ratios[j].empty()) {
      double s = 0, lo = 1e300, hi = 0;
      for (double x : ratios[j]) {
        s += x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
      std::printf("; information / bootstrap (B = %d, %d fits): mean %.3f, range %.3f..%.3f", b,
                  boot, s / static_cast<double>(ratios[j].size()), lo, hi);
    }
    std::printf("\n");
  }
  std::printf("  %.1f s in all\n", secs);
  return 0;
}

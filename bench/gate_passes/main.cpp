// Residual evaluations and passes over the data per gate solve, counted
// inside the library (models::gate_sweep_counts, which the static archive
// reaches and the shared library does not export), for the four M-steps on
// the benchmark workloads, with the time of each M-step.
//
//   korvex_gate_passes [--workloads=small,medium,large] [--check] [--roofline]
//
// A pass evaluating one point is one residual call; a forward-difference
// Jacobian evaluated in one sweep is one pass of N points, N + 1 for a
// solve's first, which takes the starting point with it.  Before the sweeps
// every evaluation was a pass of its own.  With --check the exit status is 1
// unless every Jacobian of every solve went through the data in one pass (at
// least one such pass per solve, each of at least N points, and no
// evaluations left outside them but the single ones of the iteration).
//
// --roofline adds the two residuals and the two dense Jacobians (one sweep
// of N points) against the least time this core needs for them
// (support/costs.hpp) at the rates of the instruction set KORVEX_ISA pins:
// best time of rounds, each round after a fresh measurement of the rates.
#include <immintrin.h>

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
#include "models/shared/simd.hpp"
#include "support/costs.hpp"
#include "support/machine.hpp"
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
              after.multi_point_passes - before.multi_point_passes,
              after.multi_point_points - before.multi_point_points};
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

// Best time of one call over enough repetitions for about 0.2 s.
template <class F>
double best_call(F call) {
  call();
  double best = 1e300, spent = 0.0;
  for (int rep = 0; rep < 1000 && (rep < 5 || spent < 0.2); ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, t);
    spent += t;
  }
  return best;
}

struct Timed {
  const char *routine;
  double seconds;
};

// A read of the very arrays a residual call reads, in its order: per block
// of eight individuals every continuous column, the weights and every code
// column, summed into independent accumulators so that nothing but the
// loads bounds it.  Its best time is this core's bandwidth for that call's
// bytes and streams (the same columns side by side, from the same level of
// the memory), which one long array does not show.
__attribute__((target("avx2"))) double read_columns(std::int32_t nind, std::int32_t ncont,
                                                    const double *xcont, const double *w,
                                                    std::int32_t ncat, const std::int32_t *xcat) {
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0;
  __m256i c0 = _mm256_setzero_si256();
  const auto n = static_cast<std::size_t>(nind);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    for (std::int32_t m = 0; m < ncont; ++m) {
      const double *col = xcont + static_cast<std::size_t>(m) * n + i;
      s0 = _mm256_add_pd(s0, _mm256_loadu_pd(col));
      s1 = _mm256_add_pd(s1, _mm256_loadu_pd(col + 4));
    }
    s2 = _mm256_add_pd(s2, _mm256_add_pd(_mm256_loadu_pd(w + i), _mm256_loadu_pd(w + i + 4)));
    for (std::int32_t l = 0; l < ncat; ++l)
      c0 = _mm256_add_epi32(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(
                                    xcat + static_cast<std::size_t>(l) * n + i)));
  }
  double out[4];
  _mm256_storeu_pd(out, _mm256_add_pd(_mm256_add_pd(s0, s1), s2));
  std::int32_t ci[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(ci), c0);
  return out[0] + out[1] + out[2] + out[3] + ci[0];
}

volatile double g_read_sink = 0.0;

std::vector<Timed> residual_times(const Workload &w) {
  std::vector<Timed> out;
  std::vector<double> post0(w.post.begin(), w.post.begin() + w.nind);
  std::int32_t iflag = 1;
  const double ferr = 0.0;
  {
    const std::int32_t n = w.ncont, nsub = n - 1;
    std::vector<double> x(w.gate_cont.begin(), w.gate_cont.begin() + n), f(n), jac(n * n), w1(n),
        w2(n);
    for (std::int32_t m = 0; m < n; ++m) x[m] = w.gate_cont[m * w.nexp];
    out.push_back({"evalfwcont_", best_call([&] {
                     evalfwcont_(&n, x.data(), f.data(), &iflag, &w.nind, w.xcont.data(),
                                 post0.data(), &w.nsplit, &w.ncont);
                   })});
    out.push_back({"read of evalfwcont_'s arrays", best_call([&] {
                     g_read_sink =
                         read_columns(w.nind, w.ncont, w.xcont.data(), post0.data(), 0, nullptr);
                   })});
    out.push_back({"fdjac1cont_", best_call([&] {
                     fdjac1cont_(&n, x.data(), f.data(), jac.data(), &n, &iflag, &nsub, &nsub,
                                 &ferr, w1.data(), w2.data(), &w.nind, w.xcont.data(), post0.data(),
                                 &w.nsplit, &w.ncont);
                   })});
  }
  {
    const std::int32_t n = w.ngate, nsub = n - 1;
    std::vector<double> x(n), f(n), jac(n * n), w1(n), w2(n);
    for (std::int32_t m = 0; m < n; ++m) x[m] = w.gate[m * w.nexp];
    out.push_back({"evalfw_", best_call([&] {
                     evalfw_(&n, x.data(), f.data(), &iflag, &w.nind, w.xcont.data(), w.xcat.data(),
                             post0.data(), &w.nsplit, &w.ncont, &w.ncat);
                   })});
    out.push_back({"read of evalfw_'s arrays", best_call([&] {
                     g_read_sink = read_columns(w.nind, w.ncont, w.xcont.data(), post0.data(),
                                                w.ncat, w.xcat.data());
                   })});
    out.push_back({"fdjac1_", best_call([&] {
                     fdjac1_(&n, x.data(), f.data(), jac.data(), &n, &iflag, &nsub, &nsub, &ferr,
                             w1.data(), w2.data(), &w.nind, w.xcont.data(), w.xcat.data(),
                             post0.data(), &w.nsplit, &w.ncont, &w.ncat);
                   })});
  }
  return out;
}

void roofline(const Workload &w, const char *name) {
  using korvex::bench::MachineRates;
  MachineRates rates;
  std::vector<Timed> best;
  for (int round = 0; round < 3; ++round) {
    korvex::bench::keep_best(rates, korvex::bench::measure_machine());
    const std::vector<Timed> t = residual_times(w);
    if (best.empty()) best = t;
    for (std::size_t i = 0; i < t.size(); ++i)
      best[i].seconds = std::min(best[i].seconds, t[i].seconds);
  }
  const bool avx512 = korvex::simd::active_isa() == korvex::simd::Isa::kAvx512;
  const MachineRates r = avx512 ? rates : korvex::bench::avx2_rates(rates);
  // Each call against the read of its own arrays (the entry after its
  // residual), as well as against the bound of the cost model.
  double read_seconds = 0.0;
  for (std::size_t i = 0; i < best.size(); ++i) {
    const Timed &t = best[i];
    if (i + 1 < best.size() && std::strncmp(best[i + 1].routine, "read of ", 8) == 0)
      read_seconds = best[i + 1].seconds;
    if (std::strncmp(t.routine, "read of ", 8) == 0) {
      std::printf(
          "%-8s %-12s %10.3f ms  (%.1f GB/s)\n", name, t.routine, 1e3 * t.seconds,
          1e-9 * static_cast<double>(w.nind) *
              (8.0 * (w.ncont + 1) + (std::strstr(t.routine, "evalfw_") ? 4.0 * w.ncat : 0.0)) /
              t.seconds);
      continue;
    }
    const auto cost = korvex::bench::roofline_cost(t.routine, w);
    const double bound = korvex::bench::roofline_seconds(*cost, r);
    const double compute = korvex::bench::compute_seconds(*cost, r);
    const double floor = std::max(compute, read_seconds);
    std::printf(
        "%-8s %-12s %10.3f ms  bound %8.3f ms (%s-bound, %s)  %.2fx the bound; "
        "%.2fx max(compute %.3f ms, its arrays' read %.3f ms)\n",
        name, t.routine, 1e3 * t.seconds, 1e3 * bound, compute >= bound ? "compute" : "memory",
        r.isa.c_str(), t.seconds / bound, t.seconds / floor, 1e3 * compute, 1e3 * read_seconds);
  }
  std::printf(
      "rates (%s): %.3g multiply-adds/s, %.3g exp/s of the library's exponential (%.3g of a "
      "streamlined one), %.3g divisions/s, memory read %.1f GB/s\n",
      r.isa.c_str(), r.fma, r.exp_library, r.exp, r.div, 1e-9 * r.dram.read);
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
  bool check = false, with_roofline = false;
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
    } else if (std::strcmp(argv[i], "--roofline") == 0) {
      with_roofline = true;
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
      // Every Jacobian one pass of N points (N + 1 with the starting point),
      // every other evaluation one pass.
      const bool fused = c.multi_point_passes >= w.nexp &&
                         c.multi_point_points >= r.ncoef * c.multi_point_passes &&
                         c.passes == c.points - c.multi_point_points + c.multi_point_passes;
      if (!fused) {
        std::fprintf(stderr, "korvex_gate_passes: %s on %s: Jacobian points not in one pass\n",
                     r.routine, name.c_str());
        ok = false;
      }
    }
  }
  if (with_roofline) {
    if (korvex::simd::active_isa() == korvex::simd::Isa::kBaseline) {
      std::printf("roofline: only for KORVEX_ISA=avx2 or avx512\n");
    } else {
      for (const std::string &name : names)
        roofline(korvex::bench::workload(*korvex::bench::find_shape(name)), name.c_str());
    }
  }
  return check && !ok ? 1 : 0;
}

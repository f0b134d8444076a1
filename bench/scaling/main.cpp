// korvex_scaling: how a fit through the engine's C API scales with threads.
//
//   korvex_scaling [--rows N] [--threads 1,2,4,8,0] [--iterations M]
//                  [--starts 1,16] [--init NAME] [--mstep auto|library|sums]
//                  [--columns P] [--experts K]
//
// Data: N individuals, P (10) continuous columns drawn from K (8) normal
// clusters, and a source drawn from a gate on the first columns.  For each
// number of starts and each thread count (0: every core available) it fits K for M
// iterations after the first E-step (the tolerance too small to stop
// earlier) and prints seconds per iteration, speed-up and parallel
// efficiency against one thread, and checks that every thread count reached
// the same log-likelihood to the bit.  One start is timed between its first
// and last progress reports (the iterations alone); several starts by the
// wall time of the whole fit over the iterations of all starts.  Last, the
// peak resident size of the process beside the data's own size.
#include <sched.h>
#include <sys/resource.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvex/fit.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::int64_t rows = 1000000;
  std::vector<int> threads = {1, 2, 4, 8, 0};
  std::vector<int> starts = {1, 16};
  int iterations = 5;
  std::string init = "kmeans";
  std::string mstep = "auto";
  int columns = 10, experts = 8;
};

std::vector<int> parse_list(const char *s) {
  std::vector<int> out;
  for (const char *p = s; *p != '\0';) {
    char *end = nullptr;
    out.push_back(static_cast<int>(std::strtol(p, &end, 10)));
    if (end == p) throw std::runtime_error(std::string("not a list of numbers: ") + s);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

Args parse(int argc, char **argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + k);
    const char *v = argv[++i];
    if (k == "--rows")
      a.rows = std::atoll(v);
    else if (k == "--threads")
      a.threads = parse_list(v);
    else if (k == "--starts")
      a.starts = parse_list(v);
    else if (k == "--iterations")
      a.iterations = std::atoi(v);
    else if (k == "--init")
      a.init = v;
    else if (k == "--mstep")
      a.mstep = v;
    else if (k == "--columns")
      a.columns = std::atoi(v);
    else if (k == "--experts")
      a.experts = std::atoi(v);
    else
      throw std::runtime_error("unknown option " + k);
  }
  return a;
}

void check(korvex_status s, const char *what) {
  if (s != KORVEX_OK) throw std::runtime_error(std::string(what) + ": " + korvex_last_error());
}

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The problem: K clusters whose means differ in a few columns each, unit
// noise, and a source gate on the first two columns that differs by cluster.
korvex_problem *make_problem(std::int64_t n, int columns, int experts) {
  std::mt19937_64 gen(20260101);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<std::vector<double>> x(columns, std::vector<double>(static_cast<std::size_t>(n)));
  std::vector<double> source(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const int k = static_cast<int>(gen() % experts);
    double eta = 0.0;
    for (int m = 0; m < columns; ++m) {
      const double mu = 3.0 * ((k >> (m % 3)) & 1) + (m == k ? 4.0 : 0.0);
      const double v = mu + normal(gen);
      x[static_cast<std::size_t>(m)][static_cast<std::size_t>(i)] = v;
      if (m < 2) eta += (k % 2 == 0 ? 0.3 : -0.3) * v;
    }
    source[static_cast<std::size_t>(i)] = uniform(gen) < 1.0 / (1.0 + std::exp(-eta)) ? 2.0 : 1.0;
  }
  korvex_problem *p = nullptr;
  check(korvex_problem_create("continuous", &p), "problem");
  for (int m = 0; m < columns; ++m) {
    const std::string name = "x" + std::to_string(m + 1);
    check(korvex_problem_add_numeric(p, name.c_str(), n, x[static_cast<std::size_t>(m)].data()),
          "column");
    check(korvex_problem_set_role(p, name.c_str(), KORVEX_ROLE_CONTINUOUS), "role");
  }
  check(korvex_problem_add_numeric(p, "source", n, source.data()), "source column");
  check(korvex_problem_set_source(p, "source", "1"), "source");
  check(korvex_problem_check(p), "check");
  return p;
}

struct Timing {
  int first_iteration = -1, last_iteration = -1;
  Clock::time_point first, last;
};

int on_progress(const korvex_progress *p, void *user) {
  auto *t = static_cast<Timing *>(user);
  if (p->iteration < 0 || p->start != 0) return 0;
  const Clock::time_point now = Clock::now();
  if (t->first_iteration < 0) {
    t->first_iteration = p->iteration;
    t->first = now;
  }
  t->last_iteration = p->iteration;
  t->last = now;
  return 0;
}

struct Run {
  double seconds_per_iteration = 0.0, wall = 0.0, loglik = 0.0;
  int effective_threads = 0;
};

Run fit_once(korvex_problem *problem, const Args &a, int starts, int threads) {
  korvex_options *o = nullptr;
  check(korvex_options_create(&o), "options");
  check(korvex_options_set_int(o, "experts", a.experts), "experts");
  check(korvex_options_set_int(o, "starts", starts), "starts");
  check(korvex_options_set_int(o, "threads", threads), "threads");
  check(korvex_options_set_int(o, "max_iterations", a.iterations), "max_iterations");
  check(korvex_options_set_real(o, "tolerance", 1e-300), "tolerance");
  check(korvex_options_set_text(o, "init", a.init.c_str()), "init");
  check(korvex_options_set_text(o, "mstep", a.mstep.c_str()), "mstep");
  Timing timing;
  korvex_fit *fit = nullptr;
  const Clock::time_point t0 = Clock::now();
  const korvex_status s = korvex_estimate(problem, o, on_progress, &timing, &fit);
  const Clock::time_point t1 = Clock::now();
  korvex_options_destroy(o);
  check(s, "estimate");
  Run r;
  r.wall = std::chrono::duration<double>(t1 - t0).count();
  check(korvex_fit_scalar(fit, "loglik", &r.loglik), "loglik");
  korvex_array its{};
  check(korvex_fit_array(fit, "start_iterations", &its), "start_iterations");
  double total_iterations = 0.0;
  for (std::int64_t j = 0; j < its.dim[0]; ++j) total_iterations += its.data[j] + 1.0;
  if (starts == 1 && timing.last_iteration > timing.first_iteration)
    r.seconds_per_iteration = std::chrono::duration<double>(timing.last - timing.first).count() /
                              (timing.last_iteration - timing.first_iteration);
  else
    r.seconds_per_iteration = r.wall / total_iterations;
  korvex_fit_destroy(fit);
  return r;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char **argv) try {
  const Args a = parse(argc, argv);
  const int cores = affinity_cpus();
  std::printf(
      "korvex_scaling: %lld individuals x %d continuous columns, K = %d, %d iterations, "
      "init %s, mstep %s; %d cores available (hardware threads %u)\n",
      static_cast<long long>(a.rows), a.columns, a.experts, a.iterations, a.init.c_str(),
      a.mstep.c_str(), cores, std::thread::hardware_concurrency());
  korvex_problem *problem = make_problem(a.rows, a.columns, a.experts);
  const double data_mib = static_cast<double>(a.rows) * a.columns * 8.0 / (1024.0 * 1024.0);
  std::printf("data: %.1f MiB of doubles; peak resident size after making the problem: %.1f MiB\n",
              data_mib, peak_rss_mib());
  for (int starts : a.starts) {
    std::printf("\n%d start%s\n%8s %10s %14s %9s %11s %9s\n", starts, starts == 1 ? "" : "s",
                "threads", "wall s", "s/iteration", "speed-up", "efficiency", "same bits");
    double base = 0.0, base_ll = 0.0;
    for (std::size_t j = 0; j < a.threads.size(); ++j) {
      const int t = a.threads[j] == 0 ? cores : a.threads[j];
      const Run r = fit_once(problem, a, starts, a.threads[j]);
      if (j == 0) {
        base = r.seconds_per_iteration;
        base_ll = r.loglik;
      }
      const double speedup = base / r.seconds_per_iteration;
      std::printf("%8d %10.2f %14.4f %9.2f %11.2f %9s\n", t, r.wall, r.seconds_per_iteration,
                  speedup, speedup / t * a.threads.front(),
                  std::bit_cast<std::uint64_t>(r.loglik) == std::bit_cast<std::uint64_t>(base_ll)
                      ? "yes"
                      : "NO");
      std::fflush(stdout);
    }
    std::printf("peak resident size so far: %.1f MiB (data %.1f MiB)\n", peak_rss_mib(), data_mib);
  }
  korvex_problem_destroy(problem);
  return 0;
} catch (const std::exception &e) {
  std::fprintf(stderr, "korvex_scaling: %s\n", e.what());
  return 1;
}

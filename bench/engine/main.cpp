// The engine's EM iteration and the share of it that the log-likelihood
// takes, per family, on synthetic workloads.
//
//   korvex_engine_bench [--workloads=small,large] [--once] [benchmark flags]
//
// One benchmark iteration is one EM iteration of one start (the library's
// E-step, the log-likelihood from its objective and the posteriors, the
// M-step with the sums it takes), timed beside the same iteration without
// the log-likelihood.  Counters: loglik_share (the time of the
// log-likelihood's call over the iteration's; for the families with
// categorical variables it includes the category sums that the M-step then
// reuses), loglik_net_share (the iteration's extra time over the one without
// the log-likelihood, over the iteration's), estep_share, and ixe/s
// (individuals x experts per second; the reported time covers both runs).  Single-threaded.  The
// logistic family's E-step writes fort.30 into the working directory: run from a scratch directory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/dataset.hpp"
#include "engine/fit_data.hpp"
#include "engine/model.hpp"
#include "engine/problem.hpp"
#include "engine/rng.hpp"
#include "engine/start_values.hpp"
#include "support/bench_main.hpp"

namespace {

using namespace korvex::engine;
using korvex::bench::apply_once;
using korvex::bench::BenchCommandLine;
using korvex::bench::known_workloads;
using korvex::bench::parse_bench_command_line;
using korvex::bench::run_registered_benchmarks;
using Clock = std::chrono::steady_clock;

struct Shape {
  const char *name;
  std::int32_t nind, ncont, nexp;
};
constexpr Shape kShapes[] = {{"small", 20000, 3, 2}, {"large", 1000000, 6, 4}};

// Experts whose means lie 3 standard deviations apart along each axis in
// turn, two categorical variables whose probabilities differ by expert, a
// location variable of three cells, logistic experts of alternating slope,
// and sources drawn from gates on the first covariate.
Problem workload(Family family, const Shape &s) {
  Rng rng(12345);
  Problem p(family);
  const std::size_t n = static_cast<std::size_t>(s.nind);
  std::vector<std::vector<double>> x(static_cast<std::size_t>(s.ncont), std::vector<double>(n));
  std::vector<const char *> c1(n), c2(n), src(n);
  std::vector<double> z(n), y(n);
  static const char *const kLabels[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t k = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(s.nexp)));
    for (std::int32_t m = 0; m < s.ncont; ++m)
      x[static_cast<std::size_t>(m)][i] = (m % s.nexp == k ? 3.0 : 0.0) + rng.normal();
    const double w1[3] = {0.2 + 0.2 * (k % 2), 0.3, 0.5 - 0.2 * (k % 2)};
    c1[i] = kLabels[rng.discrete(w1, 3)];
    const double w2[3] = {0.5 - 0.1 * (k % 3), 0.3, 0.2 + 0.1 * (k % 3)};
    c2[i] = kLabels[rng.discrete(w2, 3)];
    z[i] = rng.normal();
    const double eta = (k % 2 == 0 ? 1.0 : -1.0) * (0.5 + 2.0 * z[i]);
    y[i] = rng.uniform() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    const double gate = (k % 2 == 0 ? 0.8 : -0.8) * x[0][i];
    src[i] = rng.uniform() < 1.0 / (1.0 + std::exp(-gate)) ? "B" : "A";
  }
  const std::int64_t n64 = s.nind;
  const std::int32_t ncont = family == Family::logistic ? 2 : s.ncont;
  for (std::int32_t m = 0; m < ncont; ++m) {
    std::string name = "x";
    name += std::to_string(m + 1);
    p.add_numeric(name, n64, x[static_cast<std::size_t>(m)].data());
    p.set_role(name, Role::continuous);
  }
  p.add_labels("c1", n64, c1.data());
  p.add_labels("c2", n64, c2.data());
  p.add_labels("src", n64, src.data());
  p.set_source("src", "A");
  if (family == Family::independence) {
    p.set_role("c1", Role::categorical);
    p.set_role("c2", Role::categorical);
  } else if (family == Family::location) {
    p.set_role("c1", Role::location);
    p.set_role("c2", Role::categorical);
  } else if (family == Family::logistic) {
    p.add_numeric("z", n64, z.data());
    p.add_numeric("y", n64, y.data());
    p.set_role("y", Role::response);
    p.set_role("z", Role::expert_covariate);
    p.set_role("c2", Role::categorical);
  }
  return p;
}

// Two EM runs from the same start in alternation, iteration by iteration:
// one takes the log-likelihood after each E-step, the other does not.  The
// first run's extra time over the second's, per iteration, is what the
// log-likelihood costs (the category sums it forms are the next M-step's,
// which then skips them).
void iteration(benchmark::State &state, Family family, const Shape &shape) {
  Problem problem = workload(family, shape);
  const FitData data = make_fit_data(family, problem.dataset());
  Rng rng(7);
  const std::vector<double> start =
      starting_posteriors(data, shape.nexp, StartStrategy::kmeans, rng);
  std::unique_ptr<Model> with = make_model(data, shape.nexp),
                         without = make_model(data, shape.nexp);
  std::vector<double> post_with = start, post_without = start;
  with->m_step(post_with, 0);
  without->m_step(post_without, 0);
  double t_with = 0.0, t_without = 0.0, t_estep = 0.0, t_call = 0.0, ll = 0.0;
  int it = 1;
  auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const double obj = with->e_step(post_with);
    const Clock::time_point t1 = Clock::now();
    ll = with->log_likelihood_after_e_step(obj, post_with);
    const Clock::time_point t1b = Clock::now();
    with->m_step(post_with, it);
    const Clock::time_point t2 = Clock::now();
    benchmark::DoNotOptimize(without->e_step(post_without));
    without->m_step(post_without, it);
    const Clock::time_point t3 = Clock::now();
    ++it;
    t_estep += seconds(t0, t1);
    t_call += seconds(t1, t1b);
    t_with += seconds(t0, t2);
    t_without += seconds(t2, t3);
    benchmark::DoNotOptimize(ll);
  }
  if (!std::isfinite(ll)) {
    state.SkipWithError("the log-likelihood is not finite");
    return;
  }
  state.counters["loglik_share"] = t_call / t_with;
  state.counters["loglik_net_share"] = (t_with - t_without) / t_with;
  state.counters["estep_share"] = t_estep / t_with;
  state.counters["ixe/s"] = benchmark::Counter(static_cast<double>(shape.nind) * shape.nexp,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char **argv) {
  BenchCommandLine command = parse_bench_command_line(argc, argv, {"small", "large"});
  std::vector<std::string> known;
  for (const Shape &shape : kShapes) known.emplace_back(shape.name);
  if (!known_workloads(command, known, "korvex_engine_bench")) return 2;
  for (const Shape &shape : kShapes) {
    bool wanted = false;
    for (const std::string &n : command.workloads) wanted = wanted || n == shape.name;
    if (!wanted) continue;
    for (Family f :
         {Family::continuous, Family::independence, Family::location, Family::logistic}) {
      const std::string name = std::string("EmIteration/") + std::string(family_name(f)) + "/" +
                               shape.name + "/n=" + std::to_string(shape.nind) +
                               "/p=" + std::to_string(shape.ncont) +
                               "/k=" + std::to_string(shape.nexp);
      auto *b = benchmark::RegisterBenchmark(
          name.c_str(), [f, shape](benchmark::State &s) { iteration(s, f, shape); });
      b->Unit(benchmark::kMillisecond);
      apply_once(command, b);
    }
  }
  std::printf("cores: %u (single-threaded benchmark)\n", std::thread::hardware_concurrency());
  return run_registered_benchmarks(command);
}

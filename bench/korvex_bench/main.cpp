// Benchmarks of the library's routines on the three synthetic workloads.
//
//   korvex_bench [--workloads=small,medium,large] [--once] [benchmark flags]
//
// --workloads registers only the named workloads (default: all three);
// --once runs every benchmark for exactly one iteration (a smoke run).
// Routines the loaded library does not export are listed and skipped.
// Counters: ixe/s (individuals x experts per second; individuals per second
// for one expert's residual or solve), and for the E-steps and residuals the
// roofline of this machine, roof_us (least time of one call) and x_roof
// (measured time over that bound: a ratio, though the console shows it with
// the unit of an inverted rate).
// elogreg_ writes fort.30 into the working directory: run from a scratch
// directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvex_bench/routines.hpp"
#include "support/bench_main.hpp"
#include "support/costs.hpp"
#include "support/machine.hpp"

namespace {

using namespace korvex::bench;

double items_per_call(Kind kind, const Workload &w) {
  switch (kind) {
    case Kind::EStep:
    case Kind::MStep: return static_cast<double>(w.nind) * w.nexp;
    case Kind::Residual:
    case Kind::Solve: return w.nind;
    case Kind::Check: return w.nexp;
  }
  return 0.0;
}

void run(benchmark::State &state, const Routine &r, const Shape &shape) {
  const Workload &w = workload(shape);
  const std::optional<Cost> cost = roofline_cost(r.name, w);
  const double roof = cost ? roofline_seconds(*cost, machine()) : 0.0;
  r.run(state, w);
  if (state.error_occurred()) return;
  state.counters["ixe/s"] =
      benchmark::Counter(items_per_call(r.kind, w), benchmark::Counter::kIsIterationInvariantRate);
  if (cost) {
    state.counters["roof_us"] = roof * 1e6;
    // kInvert of a rate: (time / iterations) / roof.
    state.counters["x_roof"] = benchmark::Counter(
        roof, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
}

}  // namespace

int main(int argc, char **argv) {
  BenchCommandLine command = parse_bench_command_line(argc, argv, {"small", "medium", "large"});
  std::vector<std::string> known;
  for (const Shape &s : shapes()) known.push_back(s.name);
  if (!known_workloads(command, known, "korvex_bench")) return 2;
  std::vector<const Shape *> selected;
  for (const std::string &n : command.workloads) selected.push_back(find_shape(n));

  std::vector<Routine> routines;
  for (auto group : {estep_routines, mstep_routines, solver_routines, check_routines})
    for (Routine &r : group()) routines.push_back(std::move(r));

  for (const Routine &r : routines) {
    for (const Shape *s : selected) {
      auto *b = benchmark::RegisterBenchmark((r.name + "/" + s->name).c_str(),
                                             [r, s](benchmark::State &st) { run(st, r, *s); });
      b->UseRealTime()->Unit(r.kind == Kind::Check ? benchmark::kNanosecond
                                                   : benchmark::kMicrosecond);
      apply_once(command, b);
    }
  }

  const MachineRates &m = machine();
  auto fmt = [](double v, const char *unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3g %s", v, unit);
    return std::string(buf);
  };
  benchmark::AddCustomContext("roofline unit", m.isa);
  benchmark::AddCustomContext("multiply-adds",
                              fmt(m.fma, "/s") + " (sse2 " + fmt(m.fma_sse2, "/s)"));
  benchmark::AddCustomContext(
      "exp", fmt(m.exp, "/s vectorised") + ", " + fmt(m.exp_scalar, "/s std::exp"));
  benchmark::AddCustomContext(
      "read bandwidth",
      fmt(m.l2.read, "B/s L2, ") + fmt(m.l3.read, "B/s L3, ") + fmt(m.dram.read, "B/s memory"));
  benchmark::AddCustomContext(
      "write bandwidth",
      fmt(m.l2.write, "B/s L2, ") + fmt(m.l3.write, "B/s L3, ") + fmt(m.dram.write, "B/s memory"));

  return run_registered_benchmarks(command);
}

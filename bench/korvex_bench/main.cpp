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
#include <cstring>
#include <string>
#include <vector>

#include "korvex_bench/routines.hpp"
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

std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::size_t end = comma == std::string::npos ? list.size() : comma;
    if (end > start) out.push_back(list.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> names{"small", "medium", "large"};
  bool once = false;
  std::vector<char *> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--workloads=", 12) == 0)
      names = split(argv[i] + 12);
    else if (std::strcmp(argv[i], "--once") == 0)
      once = true;
    else
      rest.push_back(argv[i]);
  }
  std::vector<const Shape *> selected;
  for (const std::string &n : names) {
    const Shape *s = find_shape(n);
    if (s == nullptr) {
      std::fprintf(stderr, "korvex_bench: unknown workload '%s' (small, medium, large)\n",
                   n.c_str());
      return 2;
    }
    selected.push_back(s);
  }

  std::vector<Routine> routines;
  for (auto group : {estep_routines, mstep_routines, solver_routines, check_routines})
    for (Routine &r : group()) routines.push_back(std::move(r));

  for (const Routine &r : routines) {
    for (const Shape *s : selected) {
      auto *b = benchmark::RegisterBenchmark((r.name + "/" + s->name).c_str(),
                                             [r, s](benchmark::State &st) { run(st, r, *s); });
      b->UseRealTime()->Unit(r.kind == Kind::Check ? benchmark::kNanosecond
                                                   : benchmark::kMicrosecond);
      if (once) b->Iterations(1);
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

  int bargc = static_cast<int>(rest.size());
  benchmark::Initialize(&bargc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(bargc, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

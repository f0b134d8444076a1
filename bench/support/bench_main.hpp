// The command line the benchmark programs share:
//
//   PROGRAM [--workloads=a,b,...] [--once] [benchmark flags]
//
// --workloads names the workloads to register (default: the program's own
// list), --once runs every benchmark for exactly one iteration (a smoke run);
// everything else goes to Google Benchmark, which refuses what it does not
// know.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace korvex::bench {

struct BenchCommandLine {
  std::vector<std::string> workloads;
  bool once = false;
  std::vector<char *> rest;  // the program's name, then Google Benchmark's flags
};

// The names of a comma-separated list, empty names dropped.
inline std::vector<std::string> split_names(const std::string &list) {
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

inline BenchCommandLine parse_bench_command_line(int argc, char **argv,
                                                 std::vector<std::string> default_workloads) {
  BenchCommandLine c;
  c.workloads = std::move(default_workloads);
  c.rest.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--workloads=", 12) == 0)
      c.workloads = split_names(argv[i] + 12);
    else if (std::strcmp(argv[i], "--once") == 0)
      c.once = true;
    else
      c.rest.push_back(argv[i]);
  }
  return c;
}

// Whether every workload named is one of KNOWN; names the first that is not
// on standard error, as "PROGRAM: unknown workload 'NAME' (KNOWN, ...)".
inline bool known_workloads(const BenchCommandLine &c, const std::vector<std::string> &known,
                            const char *program) {
  for (const std::string &name : c.workloads) {
    bool found = false;
    for (const std::string &k : known) found = found || k == name;
    if (found) continue;
    std::string list;
    for (const std::string &k : known) list += (list.empty() ? "" : ", ") + k;
    std::fprintf(stderr, "%s: unknown workload '%s' (%s)\n", program, name.c_str(), list.c_str());
    return false;
  }
  return true;
}

// Applies --once to a registered benchmark.
inline void apply_once(const BenchCommandLine &c, benchmark::internal::Benchmark *b) {
  if (c.once) b->Iterations(1);
}

// Hands the remaining flags to Google Benchmark and runs what is registered:
// the program's exit status (2 for a flag it does not know).
inline int run_registered_benchmarks(BenchCommandLine &c) {
  int argc = static_cast<int>(c.rest.size());
  benchmark::Initialize(&argc, c.rest.data());
  if (benchmark::ReportUnrecognizedArguments(argc, c.rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace korvex::bench

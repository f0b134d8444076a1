// What one core of this machine can do at best, measured at run time: the
// multiply-add and exponential throughput of its widest vector unit and the
// memory bandwidth at the cache level a working set fits in.  These are the
// ceilings of the roofline estimates; the library itself is built for the
// portable x86-64 baseline, so the SSE2 figures are reported beside them.
#pragma once

#include <string>

namespace korvex::bench {

struct Bandwidth {
  double read = 0.0;   // bytes per second, streaming loads
  double write = 0.0;  // bytes per second, ordinary stores (line fill included)
};

struct MachineRates {
  std::string isa;          // widest unit used: "avx512", "avx2+fma" or "sse2"
  double fma = 0.0;         // double multiply-adds per second, widest unit
  double fma_sse2 = 0.0;    // the same with SSE2 multiply and add (no FMA)
  double exp = 0.0;         // double exponentials per second, vectorised, widest unit
  double exp_scalar = 0.0;  // std::exp, one at a time
  double fma_avx2 = 0.0;    // multiply-adds per second on AVX2 + FMA (0 without)
  double exp_avx2 = 0.0;    // vectorised exponentials per second on AVX2 (0 without)
  // The library's own exponential (the bits its kernels must give), as its
  // gate kernels run it on the widest unit and on AVX2 (0 without).
  double exp_library = 0.0;
  double exp_library_avx2 = 0.0;
  double div = 0.0;                // double divisions per second, widest unit (0 below AVX2)
  double div_avx2 = 0.0;           // the same on AVX2
  Bandwidth l2, l3, dram;          // measured on 256 KiB, 8 MiB and 512 MiB buffers
  double exp_max_rel_error = 0.0;  // of the vectorised kernel against std::exp

  // Bandwidth of the level a working set of `bytes` fits in: up to 512 KiB
  // the private cache, up to 16 MiB the shared cache, above that memory.
  [[nodiscard]] const Bandwidth &bandwidth_for(double bytes) const;
};

// Measured once per process (about a second), on first use.
const MachineRates &machine();

// A fresh measurement, and the better of two: on a machine shared with other
// work a single measurement can catch the core at a bad moment, so callers
// that time the library in rounds measure the rates in every round too and
// keep the best of each, as they keep the library's best time.
[[nodiscard]] MachineRates measure_machine();
void keep_best(MachineRates &best, const MachineRates &m);

// Floating-point work and traffic of one call: the least a routine must do.
struct Cost {
  double fma = 0.0;             // multiply-adds (a lone add or multiply counts as one)
  double transcendental = 0.0;  // exponentials and logarithms, each priced as one exp
  double library_exp = 0.0;     // exponentials that must be the library's bits, at its rate
  double division = 0.0;        // divisions the formula cannot do without (counted where named)
  double read_bytes = 0.0;
  double write_bytes = 0.0;
};

// The rates a kernel pinned to AVX2 can reach: fma and exp of that unit.
[[nodiscard]] MachineRates avx2_rates(const MachineRates &m);

// The arithmetic time of one call on the rates' unit: every kind of work
// priced at its own rate, the kinds added (they share the vector pipes).
[[nodiscard]] double compute_seconds(const Cost &c, const MachineRates &m);

// The lower bound on the time of one call: the larger of its arithmetic time
// on the widest unit and its traffic time at the level its data fit in.
[[nodiscard]] double roofline_seconds(const Cost &c, const MachineRates &m);

}  // namespace korvex::bench

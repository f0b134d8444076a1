/*
 * Settles which kernel instance runs: the processor's widest set is detected and capped by the
 * environment once, after which a process-wide atomic override, when set, wins at each query.
 */
#include "models/shared/simd.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvex::simd {
namespace {

Isa detect() noexcept {
  __builtin_cpu_init();
  // The wide instances use fused multiply-adds as well.
  const bool fma = __builtin_cpu_supports("fma");
  // Widest first, as AVX-512 processors report AVX2 too; without FMA both tests fail and the
  // baseline is left.
  if (fma && __builtin_cpu_supports("avx512f")) return Isa::kAvx512;
  if (fma && __builtin_cpu_supports("avx2")) return Isa::kAvx2;
  return Isa::kBaseline;
}

// -1: no test has narrowed the choice.
std::atomic<int> g_narrowed{-1};

}  // namespace

Isa pinned_isa(const char *value, Isa processor) noexcept {
  if (value == nullptr) return processor;
  Isa wanted;
  if (std::strcmp(value, "baseline") == 0)
    wanted = Isa::kBaseline;
  else if (std::strcmp(value, "avx2") == 0)
    wanted = Isa::kAvx2;
  else if (std::strcmp(value, "avx512") == 0)
    wanted = Isa::kAvx512;
  else
    return processor;
  // Relies on the enumerators rising with width: "avx512" (2) on an AVX2 processor (1) stays AVX2,
  // while "baseline" (0) narrows it.
  return static_cast<int>(wanted) < static_cast<int>(processor) ? wanted : processor;
}

Isa best_isa() noexcept {
  // The library's one reading of its environment.
  static const Isa isa = pinned_isa(std::getenv("KORVEX_ISA"), detect());
  return isa;
}

Isa active_isa() noexcept {
  // Relaxed order suffices because the integer publishes no other data.
  const int n = g_narrowed.load(std::memory_order_relaxed);
  return n < 0 ? best_isa() : static_cast<Isa>(n);
}

Isa use_isa_for_testing(Isa isa) noexcept {
  const Isa before = active_isa();
  const int v = static_cast<int>(isa) > static_cast<int>(best_isa()) ? static_cast<int>(best_isa())
                                                                     : static_cast<int>(isa);
  // Never returns to -1: passing the returned set back restores the earlier choice as an explicit
  // value.
  g_narrowed.store(v, std::memory_order_relaxed);
  return before;
}

}  // namespace korvex::simd

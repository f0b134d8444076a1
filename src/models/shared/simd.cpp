#include "models/shared/simd.hpp"

#include <atomic>

namespace korvex::simd {
namespace {

Isa detect() noexcept {
  __builtin_cpu_init();
  // The wide instances use fused multiply-adds as well.
  const bool fma = __builtin_cpu_supports("fma");
  if (fma && __builtin_cpu_supports("avx512f")) return Isa::kAvx512;
  if (fma && __builtin_cpu_supports("avx2")) return Isa::kAvx2;
  return Isa::kBaseline;
}

// -1: no test has narrowed the choice.
std::atomic<int> g_narrowed{-1};

}  // namespace

Isa best_isa() noexcept {
  static const Isa isa = detect();
  return isa;
}

Isa active_isa() noexcept {
  const int n = g_narrowed.load(std::memory_order_relaxed);
  return n < 0 ? best_isa() : static_cast<Isa>(n);
}

Isa use_isa_for_testing(Isa isa) noexcept {
  const Isa before = active_isa();
  const int v = static_cast<int>(isa) > static_cast<int>(best_isa()) ? static_cast<int>(best_isa())
                                                                     : static_cast<int>(isa);
  g_narrowed.store(v, std::memory_order_relaxed);
  return before;
}

}  // namespace korvex::simd

// hybrd1.hpp, the simple driver (a template, not a binding; the families'
// bindings are hybrid1.cpp and hybrid3.cpp): solves n equations in n
// unknowns with the hybrid iteration under default controls, carving all its
// arrays out of one work array of the caller.
#pragma once

#include <cstdint>
#include <limits>

#include "frame/channels.hpp"
#include "frame/diag_line.hpp"
#include "frame/diag_text.hpp"
#include "frame/extent.hpp"
#include "korvex.h"
#include "solver/hybrd.hpp"
#include "solver/residual.hpp"

namespace korvex::solver {

// Length of the work array the driver needs for n unknowns, (n (3n + 13)) / 2
// with the division truncating toward zero, in 64 bits.  The product itself
// can exceed 64 bits for n near either end of the Integer range (about
// 1.4e19), but it is always even (n odd makes 3n + 13 even) and its half
// fits, so the halving is done on the even factor first: exact, no overflow.
[[nodiscard]] constexpr std::int64_t hybrd1_work_length(std::int32_t n) noexcept {
  const std::int64_t v = n;
  const std::int64_t w = 3 * v + 13;
  return v % 2 == 0 ? (v / 2) * w : v * (w / 2);
}

// Factor of the initial step bound.
inline constexpr double kHybrd1BoundFactor = 100.0;

namespace hybrd1_detail {

// An Integer field cannot show a length beyond 32 bits; such a length is
// shown saturated (no LWA can reach it, so the input check fails anyway).
[[nodiscard]] constexpr std::int32_t saturate(std::int64_t v) noexcept {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

inline void report_bad_input(std::int32_t n, double tol, std::int32_t lwa) noexcept {
  DiagLine l1, l2, l3, l4, l5;
  l1.text(diag_text::kHybrd1N).integer(n);
  write_stdout_line(l1);
  l2.text(diag_text::kHybrd1WorkLength).integer(saturate(hybrd1_work_length(n)));
  write_stdout_line(l2);
  l3.text(diag_text::kHybrd1Tol).real(tol);
  write_stdout_line(l3);
  l4.text(diag_text::kHybrd1Lwa).integer(lwa);
  write_stdout_line(l4);
  l5.text(diag_text::kHybrd1Input);
  write_stdout_line(l5);
}

}  // namespace hybrd1_detail

// Returns INFO (enum korvex_hybrd1_info in korvex.h; negative when the
// residual asked to stop).  wa[0..lwa) are all 1 on entry to the iteration; the first n
// are the scaling factors.
template <ResidualBinding R>
std::int32_t hybrd1(const R &residual, std::int32_t n, double *x, double *fvec, double tol,
                    double *wa, std::int32_t lwa) noexcept {
  if (n <= 0 || tol < 0.0 || std::int64_t{lwa} < hybrd1_work_length(n)) {
    hybrd1_detail::report_bad_input(n, tol, lwa);
    return KORVEX_HYBRD1_BAD_INPUT;
  }
  for (std::int32_t i = 0; i < lwa; ++i) wa[i] = 1.0;

  // The checks above bound n by about 37837, so these sizes fit in 32 bits.
  const Count nn = n;
  const Count lr = (nn * (nn + 1)) / 2;
  const HybrdControls controls{
      .n = n,
      .tol = tol,
      .maxcall = static_cast<std::int32_t>(200 * (nn + 1)),
      .nsub = n - 1,
      .nsuper = n - 1,
      .ferr = 0.0,
      .mode = 2,
      .boundf = kHybrd1BoundFactor,
      .nreport = 0,
      .ldj = n,
      .lrpack = static_cast<std::int32_t>(lr),
  };
  const HybrdArrays arrays{
      .x = x,
      .fvec = fvec,
      .diag = wa,
      .jacob = wa + 6 * nn + lr,
      .rpack = wa + 6 * nn,
      .qtres = wa + nn,
      .work1 = wa + 2 * nn,
      .work2 = wa + 3 * nn,
      .work3 = wa + 4 * nn,
      .work4 = wa + 5 * nn,
  };
  const std::int32_t info = hybrd(residual, controls, arrays).info;
  return info == KORVEX_HYBRD_WEAK_REDUCTION ? KORVEX_HYBRD1_NO_PROGRESS : info;
}

}  // namespace korvex::solver

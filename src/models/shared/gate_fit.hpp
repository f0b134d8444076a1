// The gate refit every M-step ends with: for each expert, solve the weighted
// score equations of its source gate, started from its current coefficients,
// with one of the solver's simple drivers.
#pragma once

#include <cstdint>

#include "frame/extent.hpp"
#include "frame/work_array.hpp"

namespace korvex::models {

// 1e-9 rounded to single precision and widened: the relative tolerance every
// gate solve uses.
inline constexpr double kGateTolerance = 9.999999717180685e-10;

// Length of the solver work area for n coefficients: the driver's minimum
// n*(3n+13)/2 plus 10.
[[nodiscard]] inline Count gate_work_length(Count n) noexcept {
  return count_sum(count_product(n, count_sum(count_product(3, n), 13)) / 2, 10);
}

// Scratch of the gate refits, taken at routine entry: the coefficients and
// residual of one solve (n each), one expert's weights (nind) and the solver's
// work area.
struct GateScratch {
  GateScratch(Count nind, Count n) noexcept
      : coefficients(n), residual(n), weights(nind), work(gate_work_length(n)) {}
  [[nodiscard]] bool ok() const noexcept {
    return all_obtained(coefficients, residual, weights, work);
  }
  WorkArray coefficients, residual, weights, work;
};

// Gates on the continuous covariates (GATE is NEXP x NCONT), solved with the
// cont family.
void refit_gates_cont(Count nind, Count ncont, Count nexp, const double *xcont, const double *post,
                      std::int32_t nsplit, double *gate, GateScratch &scratch) noexcept;

// Gates on the codes and the continuous covariates (GATE is NEXP x
// (NCAT + NCONT)), solved with the plain family.
void refit_gates_plain(Count nind, Count ncont, Count ncat, Count nexp, const double *xcont,
                       const std::int32_t *xcat, const double *post, std::int32_t nsplit,
                       double *gate, GateScratch &scratch) noexcept;

}  // namespace korvex::models

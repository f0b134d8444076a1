#include "models/shared/gate_fit.hpp"

#include <limits>

#include "korvex.h"

namespace korvex::models {
namespace {

// Counts go to the solver as Integers; every count here came from one.
std::int32_t as_integer(Count c) noexcept {
  return c > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                      : static_cast<std::int32_t>(c);
}

// Copies row k of GATE into x, the expert's column of POST into w, runs the
// solve, and copies the solution back whatever the solver reports.
template <class Solve>
void refit_each(Count nind, Count n, Count nexp, const double *post, double *gate, GateScratch &s,
                Solve solve) noexcept {
  const Matrix<double> g{gate, nexp};
  const Matrix<const double> p{post, nind};
  for (Count k = 0; k < nexp; ++k) {
    for (Count j = 0; j < n; ++j) s.coefficients[j] = g(k, j);
    for (Count i = 0; i < nind; ++i) s.weights[i] = p(i, k);
    solve();
    for (Count j = 0; j < n; ++j) g(k, j) = s.coefficients[j];
  }
}

}  // namespace

void refit_gates_cont(Count nind, Count ncont, Count nexp, const double *xcont, const double *post,
                      std::int32_t nsplit, double *gate, GateScratch &s) noexcept {
  // One Integer serves as the solver's N and as the residual's NCONT.
  const std::int32_t n = as_integer(ncont), nind32 = as_integer(nind);
  const std::int32_t lwa = as_integer(gate_work_length(ncont));
  const double tol = kGateTolerance;
  std::int32_t info = 0;  // the solver's verdict is not examined
  refit_each(nind, ncont, nexp, post, gate, s, [&] {
    hybrd1cont_(&n, s.coefficients.data(), s.residual.data(), &tol, &info, s.work.data(), &lwa,
                &nind32, xcont, s.weights.data(), &nsplit, &n);
  });
}

void refit_gates_plain(Count nind, Count ncont, Count ncat, Count nexp, const double *xcont,
                       const std::int32_t *xcat, const double *post, std::int32_t nsplit,
                       double *gate, GateScratch &s) noexcept {
  const Count total = count_sum(ncat, ncont);
  const std::int32_t n = as_integer(total), nind32 = as_integer(nind);
  const std::int32_t ncont32 = as_integer(ncont), ncat32 = as_integer(ncat);
  const std::int32_t lwa = as_integer(gate_work_length(total));
  const double tol = kGateTolerance;
  std::int32_t info = 0;
  refit_each(nind, total, nexp, post, gate, s, [&] {
    hybrd1_(&n, s.coefficients.data(), s.residual.data(), &tol, &info, s.work.data(), &lwa, &nind32,
            xcont, xcat, s.weights.data(), &nsplit, &ncont32, &ncat32);
  });
}

}  // namespace korvex::models

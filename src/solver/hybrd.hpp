// Powell's hybrid method for n nonlinear equations in n unknowns: a trust
// region iteration on dogleg steps, with a forward-difference Jacobian at the
// start of every outer cycle and Broyden rank-one updates of its QR factors in
// between.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "frame/channels.hpp"
#include "frame/diag_line.hpp"
#include "frame/diag_text.hpp"
#include "frame/extent.hpp"
#include "korvex.h"
#include "solver/dogleg.hpp"
#include "solver/enorm.hpp"
#include "solver/fdjac.hpp"
#include "solver/machine.hpp"
#include "solver/qr.hpp"
#include "solver/r1update.hpp"
#include "solver/residual.hpp"

namespace korvex::solver {

// Every control of the iteration, as the caller gave it (not yet clamped:
// the input check looks at the values themselves).
struct HybrdControls {
  std::int32_t n;
  double tol;
  std::int32_t maxcall;
  std::int32_t nsub, nsuper;
  double ferr;
  std::int32_t mode;
  double boundf;
  std::int32_t nreport;
  std::int32_t ldj;
  std::int32_t lrpack;
};

// The caller's arrays.  jacob ends as the orthogonal factor, rpack as the
// triangular factor packed by rows, qtres as Q^T fvec.
struct HybrdArrays {
  double *x, *fvec, *diag, *jacob, *rpack, *qtres;
  double *work1, *work2, *work3, *work4;
};

struct HybrdResult {
  std::int32_t info;
  std::int32_t ncall;
};

namespace hybrd_detail {

// Reduction thresholds of the trust-region logic.
inline constexpr double kPoorRatio = 0.1;       // shrink the region below this ratio
inline constexpr double kGoodRatio = 0.5;       // grow it from this ratio on
inline constexpr double kAcceptRatio = 0.0001;  // accept the step from this ratio on
inline constexpr double kWeakReduction = 0.001;
inline constexpr double kJacobianReduction = 0.1;
// Runs after which the iteration is judged not to progress.
inline constexpr std::int32_t kStalledJacobianLimit = 100;
inline constexpr std::int32_t kWeakReductionLimit = 200;

[[nodiscard]] inline Count packed_size(Count n) noexcept { return (n * (n + 1)) / 2; }

inline void write_text_line(std::string_view text) noexcept {
  DiagLine line;
  line.text(text);
  write_stdout_line(line);
}

}  // namespace hybrd_detail

template <ResidualBinding R>
HybrdResult hybrd(const R &residual, const HybrdControls &c, const HybrdArrays &a) noexcept {
  using namespace hybrd_detail;
  std::int32_t info = KORVEX_HYBRD_BAD_INPUT;
  std::int32_t iflag = 0;
  std::int32_t ncall = 0;
  const Count n = clamp_count(c.n);
  double *const x = a.x;
  double *const fvec = a.fvec;
  double *const diag = a.diag;
  double *const qtres = a.qtres;
  double *const rpack = a.rpack;
  double *const w1 = a.work1;
  double *const w2 = a.work2;
  double *const w3 = a.work3;
  double *const w4 = a.work4;
  const Matrix<double> jacob{a.jacob, clamp_count(c.ldj)};

  // Every exit goes through here: a negative flag from the residual becomes
  // the result code, and a final progress call shows the caller where the
  // solve ended.
  auto terminate = [&]() noexcept -> HybrdResult {
    if (iflag < 0) info = iflag;
    iflag = 0;
    if (c.nreport > 0) residual(c.n, x, fvec, &iflag);
    return {info, ncall};
  };

  if (c.n <= 0 || c.tol < 0.0 || c.maxcall <= 0 || c.nsub < 0 || c.nsuper < 0 || c.boundf <= 0.0 ||
      c.ldj < c.n || Count{c.lrpack} < packed_size(n)) {
    write_text_line(R::kInputCheckText);
    return terminate();
  }
  if (c.mode != 2) {
    write_text_line(diag_text::kModeNot2);
  } else {
    for (Count j = 0; j < n; ++j) {
      // A scaling that is not positive (not-a-number included) is refused.
      if (!(diag[j] > 0.0)) {
        DiagLine line;
        line.text(diag_text::kDiagNotPositive)
            .real(diag[j])
            .integer(static_cast<std::int32_t>(j + 1));
        write_stdout_line(line);
        return terminate();
      }
    }
  }

  const double eps = kMachinePrecision;
  iflag = 1;
  // The first Jacobian's points are known with x: a binding that can sweep
  // them gives the residuals at x and the first Jacobian in one pass over its
  // data (the same bits as the calls, which are counted as made).
  bool jacobian_ready = false;
  if constexpr (AxisSweepBinding<R>) {
    jacobian_ready = Count{c.nsub} + c.nsuper + 1 >= n &&
                     fdjac_detail::sweep_columns(residual, c.n, n, x, fvec, fvec, jacob, iflag,
                                                 difference_factor(c.ferr), w1);
  }
  if (!jacobian_ready) residual(c.n, x, fvec, &iflag);
  ncall = 1;
  if (iflag < 0) return terminate();
  double fnorm = enorm(n, fvec);
  // Residual calls per Jacobian; the counts are small after the input check,
  // so the sum cannot overflow.
  const std::int32_t jac_calls =
      static_cast<std::int32_t>(std::min<Count>(Count{c.nsub} + c.nsuper + 1, n));

  std::int32_t iter = 1;
  std::int32_t success_run = 0, failure_run = 0, weak_run = 0, stalled_run = 0;
  double delta = 0.0, xnorm = 0.0;
  std::int32_t unused_perm[1] = {0};

  for (;;) {
    // Outer cycle: a fresh Jacobian and its factorisation.
    bool fresh = true;
    iflag = 2;
    if (!jacobian_ready)
      fdjac1(residual, c.n, x, fvec, jacob, &iflag, c.nsub, c.nsuper, c.ferr, w1, w2);
    jacobian_ready = false;
    ncall += jac_calls;
    if (iflag < 0) return terminate();

    qrfac(n, n, jacob, false, unused_perm, w1, w2, w3);

    if (iter == 1) {
      // Scaling and initial region come from the first Jacobian that is
      // factored before any step has been accepted.
      if (c.mode != 2)
        for (Count j = 0; j < n; ++j) diag[j] = w2[j] == 0.0 ? 1.0 : w2[j];
      for (Count j = 0; j < n; ++j) w3[j] = diag[j] * x[j];
      xnorm = enorm(n, w3);
      delta = c.boundf * xnorm;
      if (delta == 0.0) delta = c.boundf;
    }

    // Q^T fvec from the reflections stored in jacob.
    for (Count j = 0; j < n; ++j) qtres[j] = fvec[j];
    for (Count j = 0; j < n; ++j) {
      const double *col = jacob.column(j);
      if (col[j] == 0.0) continue;
      double sum = 0.0;
      for (Count i = j; i < n; ++i) sum += col[i] * qtres[i];
      const double t = -sum / col[j];
      for (Count i = j; i < n; ++i) qtres[i] += col[i] * t;
    }

    // R packed by rows: above the diagonal from jacob, the diagonal from w1.
    for (Count j = 0; j < n; ++j) {
      Count l = j;
      for (Count i = 0; i < j; ++i) {
        rpack[l] = jacob(i, j);
        l += n - i - 1;
      }
      rpack[l] = w1[j];
    }

    qform(n, n, jacob, w1);

    if (c.mode != 2)
      for (Count j = 0; j < n; ++j) diag[j] = std::max(diag[j], w2[j]);

    for (;;) {
      // Inner iteration.
      if (c.nreport > 0) {
        iflag = 0;
        if ((iter - 1) % c.nreport == 0) residual(c.n, x, fvec, &iflag);
        if (iflag < 0) return terminate();
      }

      dogleg(n, rpack, diag, qtres, delta, w1, w2, w3);
      for (Count j = 0; j < n; ++j) {
        w1[j] = -w1[j];
        w2[j] = x[j] + w1[j];
        w3[j] = diag[j] * w1[j];
      }
      const double pnorm = enorm(n, w3);
      if (iter == 1) delta = std::min(delta, pnorm);

      iflag = 1;
      residual(c.n, w2, w4, &iflag);
      ++ncall;
      if (iflag < 0) return terminate();
      const double fnorm1 = enorm(n, w4);

      double actred = -1.0;
      if (fnorm1 < fnorm) {
        const double r = fnorm1 / fnorm;
        actred = 1.0 - r * r;
      }

      // Predicted residual of the linear model, Q^T fvec + R p.
      for (Count i = 0, l = 0; i < n; ++i) {
        double sum = 0.0;
        for (Count j = i; j < n; ++j, ++l) sum += rpack[l] * w1[j];
        w3[i] = qtres[i] + sum;
      }
      const double tnorm = enorm(n, w3);
      double prered = 0.0;
      if (tnorm < fnorm) {
        const double r = tnorm / fnorm;
        prered = 1.0 - r * r;
      }
      const double ratio = prered > 0.0 ? actred / prered : 0.0;

      if (ratio < kPoorRatio) {
        success_run = 0;
        ++failure_run;
        delta = 0.5 * delta;
      } else {
        failure_run = 0;
        ++success_run;
        if (ratio >= kGoodRatio || success_run > 1) delta = std::max(delta, pnorm + pnorm);
        if (std::fabs(ratio - 1.0) <= kPoorRatio) delta = pnorm + pnorm;
      }

      if (ratio >= kAcceptRatio) {
        for (Count j = 0; j < n; ++j) {
          x[j] = w2[j];
          w2[j] = diag[j] * x[j];
          fvec[j] = w4[j];
        }
        xnorm = enorm(n, w2);
        fnorm = fnorm1;
        ++iter;
      }

      ++weak_run;
      if (actred >= kWeakReduction) weak_run = 0;
      if (fresh) ++stalled_run;
      if (actred >= kJacobianReduction) stalled_run = 0;

      if (delta <= c.tol * xnorm || fnorm == 0.0) {
        info = KORVEX_HYBRD_CONVERGED;
        return terminate();
      }
      // Later tests override earlier ones.
      if (ncall >= c.maxcall) info = KORVEX_HYBRD_CALL_LIMIT;
      if (0.1 * std::max(0.1 * delta, pnorm) <= eps * xnorm) info = KORVEX_HYBRD_TOL_TOO_SMALL;
      if (stalled_run == kStalledJacobianLimit) info = KORVEX_HYBRD_STALLED_JACOBIAN;
      if (weak_run == kWeakReductionLimit) info = KORVEX_HYBRD_WEAK_REDUCTION;
      if (info != 0) return terminate();

      if (failure_run == 2) break;

      // Broyden update of the factors: the secant condition fixes the change
      // of the Jacobian along the (scaled) step.
      for (Count j = 0; j < n; ++j) {
        const double *col = jacob.column(j);
        double sum = 0.0;
        for (Count i = 0; i < n; ++i) sum += col[i] * w4[i];
        w2[j] = (sum - w3[j]) / pnorm;
        w1[j] = diag[j] * ((diag[j] * w1[j]) / pnorm);
        if (ratio >= kAcceptRatio) qtres[j] = sum;
      }
      (void)r1updt(n, n, rpack, w1, w2, w3);
      r1mpyq(n, n, jacob, w2, w3);
      r1mpyq(1, n, Matrix<double>{qtres, 1}, w2, w3);

      fresh = false;
    }
  }
}

}  // namespace korvex::solver

// hybrid1.cpp, the cont family's binding (not the simple driver, which is
// hybrd1.hpp): the exported solver entries whose names end in cont_
// (qrfaccont_ .. hybrd1cont_), each the one implementation bound to the
// continuous source-gate residual evalfwcont_, which receives the five
// pass-through arguments D1..D5 unchanged.
#include <cstdint>
#include <string_view>

#include "frame/diag_text.hpp"
#include "frame/extent.hpp"
#include "korvex.h"
#include "models/gate_residuals.hpp"
#include "solver/entry.hpp"

namespace korvex::solver {
namespace {

// Gives callers that pass arguments by address a set of plain C symbols, each forwarding to the
// shared entry layer with no logic of its own. The routines that evaluate residuals first pack
// D1..D5 into a ContFamily on the stack, so the solver templates see a function of x alone; the
// pure linear algebra routines need no such object. The struct borrows the caller's pointers and
// keeps no state between calls, so the data behind them must stay alive and unchanged until the
// routine returns. The solver reaches the model through operator() for one point, or through
// along_axes for many points in one pass.
struct ContFamily {
  static constexpr std::string_view kInputCheckText = korvex::diag_text::kHybrdInputCont;

  // Filled by position in the braces below, so this order must match D1..D5; swapping d2 with d3,
  // or d4 with d5, would still compile because their types agree.
  const std::int32_t *d1;
  const double *d2;
  const double *d3;
  const std::int32_t *d4;
  const std::int32_t *d5;

  void operator()(std::int32_t n, const double *x, double *fvec,
                  std::int32_t *iflag) const noexcept {
    evalfwcont_(&n, x, fvec, iflag, d1, d2, d3, d4, d5);
  }

  // evalfwcont_ is this library's: its points can go through one sweep, when
  // the covariates in use are all NCONT of them (its work copy then holds N
  // Reals, as mcont_ calls it).
  bool along_axes(std::int32_t n, const double *x, const double *moved, double *values, Count ldv,
                  double *at_x) const noexcept {
    // The count is compared first, so gate_data is not built when it differs from n. False means
    // no sweep was made, and the points then have to be evaluated through operator().
    return *d5 == n && models::gate_scores_along_axes(mecont::gate_data(&n, d1, d2, d3, d4), n, x,
                                                      moved, values, ldv, at_x);
  }
};

}  // namespace
}  // namespace korvex::solver

using korvex::solver::ContFamily;
namespace entry = korvex::solver::entry;

extern "C" double dpmparcont_(const int32_t *WHICH) { return entry::dpmpar(WHICH); }

extern "C" double enormcont_(const int32_t *N, const double *X) { return entry::enorm(N, X); }

extern "C" void qrfaccont_(const int32_t *M, const int32_t *N, double *A, const int32_t *LDA,
                           const int32_t *PIVOT, int32_t *PERM, const int32_t *LPERM, double *DIAGR,
                           double *COLNRM, double *WORK) {
  entry::qrfac(M, N, A, LDA, PIVOT, PERM, LPERM, DIAGR, COLNRM, WORK);
}

// The upper triangle left by qrfac is overwritten with zeros here, so R has to be copied out
// first, as hybrd does when it fills rpack.
extern "C" void qformcont_(const int32_t *M, const int32_t *N, double *Q, const int32_t *LDQ,
                           double *WORK) {
  entry::qform(M, N, Q, LDQ, WORK);
}

extern "C" void r1updtcont_(const int32_t *M, const int32_t *N, double *SPACK,
                            const int32_t *LSPACK, const double *UVEC, double *VROT, double *WROT,
                            int32_t *SINGUL) {
  entry::r1updt(M, N, SPACK, LSPACK, UVEC, VROT, WROT, SINGUL);
}

extern "C" void r1mpyqcont_(const int32_t *M, const int32_t *N, double *A, const int32_t *LDA,
                            const double *VROT, const double *WROT) {
  entry::r1mpyq(M, N, A, LDA, VROT, WROT);
}

// RPACK holds the triangle row by row: for N = 3 the order is r11 r12 r13 r22 r23 r33, six values.
// hybrd negates the returned STEP before adding it to x.
extern "C" void doglegcont_(const int32_t *N, const double *RPACK, const int32_t *LRPACK,
                            const double *DIAG, const double *QTRES, const double *BOUND,
                            double *STEP, double *WORK1, double *WORK2) {
  entry::dogleg(N, RPACK, LRPACK, DIAG, QTRES, BOUND, STEP, WORK1, WORK2);
}

extern "C" void fdjac1cont_(const int32_t *N, double *X, const double *FVEC, double *JACOB,
                            const int32_t *LDJ, int32_t *IFLAG, const int32_t *NSUB,
                            const int32_t *NSUPER, const double *FERR, double *WORK1, double *WORK2,
                            const int32_t *D1, const double *D2, const double *D3,
                            const int32_t *D4, const int32_t *D5) {
  entry::fdjac1(ContFamily{D1, D2, D3, D4, D5}, N, X, FVEC, JACOB, LDJ, IFLAG, NSUB, NSUPER, FERR,
                WORK1, WORK2);
}

// The call limit is tested after a step, so NCALL can end above MAXCALL: with N = 10, a full
// Jacobian and MAXCALL = 5, the first test sees 1 + 10 + 1 = 12.
extern "C" void hybrdcont_(const int32_t *N, double *X, double *FVEC, const double *TOL,
                           const int32_t *MAXCALL, const int32_t *NSUB, const int32_t *NSUPER,
                           const double *FERR, double *DIAG, const int32_t *MODE,
                           const double *BOUNDF, const int32_t *NREPORT, int32_t *INFO,
                           int32_t *NCALL, double *JACOB, const int32_t *LDJ, double *RPACK,
                           const int32_t *LRPACK, double *QTRES, double *WORK1, double *WORK2,
                           double *WORK3, double *WORK4, const int32_t *D1, const double *D2,
                           const double *D3, const int32_t *D4, const int32_t *D5) {
  entry::hybrd(ContFamily{D1, D2, D3, D4, D5}, N, X, FVEC, TOL, MAXCALL, NSUB, NSUPER, FERR, DIAG,
               MODE, BOUNDF, NREPORT, INFO, NCALL, JACOB, LDJ, RPACK, LRPACK, QTRES, WORK1, WORK2,
               WORK3, WORK4);
}

extern "C" void hybrd1cont_(const int32_t *N, double *X, double *FVEC, const double *TOL,
                            int32_t *INFO, double *WA, const int32_t *LWA, const int32_t *D1,
                            const double *D2, const double *D3, const int32_t *D4,
                            const int32_t *D5) {
  entry::hybrd1(ContFamily{D1, D2, D3, D4, D5}, N, X, FVEC, TOL, INFO, WA, LWA);
}

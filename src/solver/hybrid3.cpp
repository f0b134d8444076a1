// hybrid3.cpp, the plain family's binding (not the simple driver, which is
// hybrd1.hpp): the exported solver entries qrfac_ .. hybrd1_, each the one
// implementation bound to the shared source-gate residual evalfw_, which
// receives the seven pass-through arguments D1..D7 unchanged.
#include <cstdint>
#include <string_view>

#include "frame/diag_text.hpp"
#include "frame/extent.hpp"
#include "korvex.h"
#include "models/gate_residuals.hpp"
#include "solver/entry.hpp"

namespace korvex::solver {
namespace {

// Ties the solver templates to a residual with seven data arguments and publishes the result as C
// symbols. A call to fdjac1_, hybrd_ or hybrd1_ builds a temporary PlainFamily from D1..D7 and
// hands it down by reference or value with the numeric arguments; the templates call back into it
// whenever they need residuals. Nothing outlives the call, so separate solves share no state
// through this struct. The factorisation and update routines work on the caller's arrays alone and
// can be used without model data.
struct PlainFamily {
  // Read from the type, not from an object: hybrd prints it when a control fails its input check,
  // for instance when LDJ is below N.
  static constexpr std::string_view kInputCheckText = korvex::diag_text::kHybrdInputPlain;

  const std::int32_t *d1;
  const double *d2;
  const std::int32_t *d3;
  const double *d4;
  const std::int32_t *d5;
  const std::int32_t *d6;
  const std::int32_t *d7;

  // n arrives by value, and its local address is passed on for the length of the call. iflag goes
  // through untouched because hybrd ends the solve on a negative value and returns that value as
  // its info.
  void operator()(std::int32_t n, const double *x, double *fvec,
                  std::int32_t *iflag) const noexcept {
    evalfw_(&n, x, fvec, iflag, d1, d2, d3, d4, d5, d6, d7);
  }

  // evalfw_ is this library's: its points can go through one sweep.
  bool along_axes(std::int32_t n, const double *x, const double *moved, double *values, Count ldv,
                  double *at_x) const noexcept {
    // No count test is needed before the sweep, since gate_data takes its sizes from the
    // pass-through arguments. Values must equal those of operator() bit for bit, because hybrd
    // uses either route for the first Jacobian.
    return models::gate_scores_along_axes(independence::gate_data(d1, d2, d3, d4, d5, d6, d7), n, x,
                                          moved, values, ldv, at_x);
  }
};

}  // namespace
}  // namespace korvex::solver

using korvex::solver::PlainFamily;
namespace entry = korvex::solver::entry;

extern "C" double dpmpar_(const int32_t *WHICH) { return entry::dpmpar(WHICH); }

extern "C" double enorm_(const int32_t *N, const double *X) { return entry::enorm(N, X); }

extern "C" void qrfac_(const int32_t *M, const int32_t *N, double *A, const int32_t *LDA,
                       const int32_t *PIVOT, int32_t *PERM, const int32_t *LPERM, double *DIAGR,
                       double *COLNRM, double *WORK) {
  entry::qrfac(M, N, A, LDA, PIVOT, PERM, LPERM, DIAGR, COLNRM, WORK);
}

extern "C" void qform_(const int32_t *M, const int32_t *N, double *Q, const int32_t *LDQ,
                       double *WORK) {
  entry::qform(M, N, Q, LDQ, WORK);
}

// VROT and WROT come out as the rotations that restore the triangle; hybrd then applies the same
// pair with r1mpyq to Q and to qtres, keeping all three factors consistent.
extern "C" void r1updt_(const int32_t *M, const int32_t *N, double *SPACK, const int32_t *LSPACK,
                        const double *UVEC, double *VROT, double *WROT, int32_t *SINGUL) {
  entry::r1updt(M, N, SPACK, LSPACK, UVEC, VROT, WROT, SINGUL);
}

extern "C" void r1mpyq_(const int32_t *M, const int32_t *N, double *A, const int32_t *LDA,
                        const double *VROT, const double *WROT) {
  entry::r1mpyq(M, N, A, LDA, VROT, WROT);
}

extern "C" void dogleg_(const int32_t *N, const double *RPACK, const int32_t *LRPACK,
                        const double *DIAG, const double *QTRES, const double *BOUND, double *STEP,
                        double *WORK1, double *WORK2) {
  entry::dogleg(N, RPACK, LRPACK, DIAG, QTRES, BOUND, STEP, WORK1, WORK2);
}

// FVEC must already hold the residuals at X, being the base of the forward differences. A band
// saves calls: N = 10, NSUB = 2 and NSUPER = 1 cost min(2 + 1 + 1, 10) = 4 evaluations.
extern "C" void fdjac1_(const int32_t *N, double *X, const double *FVEC, double *JACOB,
                        const int32_t *LDJ, int32_t *IFLAG, const int32_t *NSUB,
                        const int32_t *NSUPER, const double *FERR, double *WORK1, double *WORK2,
                        const int32_t *D1, const double *D2, const int32_t *D3, const double *D4,
                        const int32_t *D5, const int32_t *D6, const int32_t *D7) {
  entry::fdjac1(PlainFamily{D1, D2, D3, D4, D5, D6, D7}, N, X, FVEC, JACOB, LDJ, IFLAG, NSUB,
                NSUPER, FERR, WORK1, WORK2);
}

// With MODE = 2 DIAG is input and must be positive; otherwise it is overwritten with column norms.
// A positive NREPORT adds residual calls with iflag 0, which NCALL does not count.
extern "C" void hybrd_(const int32_t *N, double *X, double *FVEC, const double *TOL,
                       const int32_t *MAXCALL, const int32_t *NSUB, const int32_t *NSUPER,
                       const double *FERR, double *DIAG, const int32_t *MODE, const double *BOUNDF,
                       const int32_t *NREPORT, int32_t *INFO, int32_t *NCALL, double *JACOB,
                       const int32_t *LDJ, double *RPACK, const int32_t *LRPACK, double *QTRES,
                       double *WORK1, double *WORK2, double *WORK3, double *WORK4,
                       const int32_t *D1, const double *D2, const int32_t *D3, const double *D4,
                       const int32_t *D5, const int32_t *D6, const int32_t *D7) {
  entry::hybrd(PlainFamily{D1, D2, D3, D4, D5, D6, D7}, N, X, FVEC, TOL, MAXCALL, NSUB, NSUPER,
               FERR, DIAG, MODE, BOUNDF, NREPORT, INFO, NCALL, JACOB, LDJ, RPACK, LRPACK, QTRES,
               WORK1, WORK2, WORK3, WORK4);
}

// WA is split into six vectors of N, the packed triangle and the square Jacobian: for N = 4 that
// is 24 + 10 + 16 = 50, the least LWA accepted. All LWA elements are set to 1 first, so earlier
// contents are lost.
extern "C" void hybrd1_(const int32_t *N, double *X, double *FVEC, const double *TOL, int32_t *INFO,
                        double *WA, const int32_t *LWA, const int32_t *D1, const double *D2,
                        const int32_t *D3, const double *D4, const int32_t *D5, const int32_t *D6,
                        const int32_t *D7) {
  entry::hybrd1(PlainFamily{D1, D2, D3, D4, D5, D6, D7}, N, X, FVEC, TOL, INFO, WA, LWA);
}

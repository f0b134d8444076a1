// The bodies of the exported solver routines, shared by both families: each
// turns the addresses it is given into counts and views, clamping counts once,
// and calls the one implementation.  A family's exported routines are one-line
// calls of these, the last three with the family's residual binding.
#pragma once

#include <cstdint>

#include "frame/extent.hpp"
#include "solver/dogleg.hpp"
#include "solver/enorm.hpp"
#include "solver/fdjac.hpp"
#include "solver/hybrd.hpp"
#include "solver/hybrd1.hpp"
#include "solver/machine.hpp"
#include "solver/qr.hpp"
#include "solver/r1update.hpp"
#include "solver/residual.hpp"

namespace korvex::solver::entry {

// A selector of zero or below is not an error: it falls through to the largest magnitude, as 3
// does.
inline double dpmpar(const std::int32_t *which) noexcept { return machine_constant(*which); }

inline double enorm(const std::int32_t *n, const double *x) noexcept {
  return solver::enorm(clamp_count(n), x);
}

// LPERM is accepted and never read.
inline void qrfac(const std::int32_t *m, const std::int32_t *n, double *a, const std::int32_t *lda,
                  const std::int32_t *pivot, std::int32_t *perm, const std::int32_t * /*lperm*/,
                  double *diagr, double *colnrm, double *work) noexcept {
  // Any nonzero pivot turns on column exchanges. At zero perm is left unwritten, so a dummy of one
  // entry will do, as in hybrd.
  solver::qrfac(clamp_count(m), clamp_count(n), {a, clamp_count(lda)}, *pivot != 0, perm, diagr,
                colnrm, work);
}

inline void qform(const std::int32_t *m, const std::int32_t *n, double *q, const std::int32_t *ldq,
                  double *work) noexcept {
  // q comes in with the reflections qrfac left at and below its diagonal and goes out as an m by m
  // factor, so it needs room for m columns even where n is smaller.
  solver::qform(clamp_count(m), clamp_count(n), {q, clamp_count(ldq)}, work);
}

// LSPACK is accepted and never read.
inline void r1updt(const std::int32_t *m, const std::int32_t *n, double *spack,
                   const std::int32_t * /*lspack*/, const double *uvec, double *vrot, double *wrot,
                   std::int32_t *singul) noexcept {
  *singul = solver::r1updt(clamp_count(m), clamp_count(n), spack, uvec, vrot, wrot) ? 1 : 0;
}

// Applies the rotations r1updt left in vrot and wrot, so it has to run before either array is
// reused. hybrd does this twice per update, on Q and then on Q^T fvec taken as a one-row matrix.
inline void r1mpyq(const std::int32_t *m, const std::int32_t *n, double *a, const std::int32_t *lda,
                   const double *vrot, const double *wrot) noexcept {
  solver::r1mpyq(clamp_count(m), clamp_count(n), {a, clamp_count(lda)}, vrot, wrot);
}

// LRPACK is accepted and never read.
inline void dogleg(const std::int32_t *n, const double *rpack, const std::int32_t * /*lrpack*/,
                   const double *diag, const double *qtres, const double *bound, double *step,
                   double *work1, double *work2) noexcept {
  // The length of rpack is not checked: the solver walks n (n + 1) / 2 entries, so n = 4 needs 10.
  solver::dogleg(clamp_count(n), rpack, diag, qtres, *bound, step, work1, work2);
}

// n goes through raw because the residual is handed the caller's own value; solver::fdjac1 clamps
// a copy for its loops. iflag stays an address, so a negative value set by the residual reaches
// the caller.
template <ResidualBinding R>
void fdjac1(const R &residual, const std::int32_t *n, double *x, const double *fvec, double *jacob,
            const std::int32_t *ldj, std::int32_t *iflag, const std::int32_t *nsub,
            const std::int32_t *nsuper, const double *ferr, double *work1, double *work2) noexcept {
  solver::fdjac1(residual, *n, x, fvec, {jacob, clamp_count(ldj)}, iflag, *nsub, *nsuper, *ferr,
                 work1, work2);
}

template <ResidualBinding R>
void hybrd(const R &residual, const std::int32_t *n, double *x, double *fvec, const double *tol,
           const std::int32_t *maxcall, const std::int32_t *nsub, const std::int32_t *nsuper,
           const double *ferr, double *diag, const std::int32_t *mode, const double *boundf,
           const std::int32_t *nreport, std::int32_t *info, std::int32_t *ncall, double *jacob,
           const std::int32_t *ldj, double *rpack, const std::int32_t *lrpack, double *qtres,
           double *work1, double *work2, double *work3, double *work4) noexcept {
  // Filled by position, so the order must follow the fields of HybrdControls; many neighbours
  // share one type, and a swapped pair would still compile.
  const HybrdControls controls{*n,    *tol,    *maxcall, *nsub, *nsuper, *ferr,
                               *mode, *boundf, *nreport, *ldj,  *lrpack};
  const HybrdArrays arrays{x, fvec, diag, jacob, rpack, qtres, work1, work2, work3, work4};
  // info and ncall are written after the solve has ended, so a residual that reads them meanwhile
  // sees the old values.
  const HybrdResult r = solver::hybrd(residual, controls, arrays);
  *info = r.info;
  *ncall = r.ncall;
}

template <ResidualBinding R>
void hybrd1(const R &residual, const std::int32_t *n, double *x, double *fvec, const double *tol,
            std::int32_t *info, double *wa, const std::int32_t *lwa) noexcept {
  *info = solver::hybrd1(residual, *n, x, fvec, *tol, wa, *lwa);
}

}  // namespace korvex::solver::entry

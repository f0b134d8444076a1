/*
 * korvex: numerical routines for mixture-of-experts models with source gates,
 * fitted by EM to individuals from two data sources.
 *
 * Calling convention, common to every routine:
 *   - every argument is passed by address: Integers as int32_t, Reals as
 *     64-bit IEEE doubles; arrays as the address of their first element;
 *   - arrays are column-major with indices from 1 in the descriptions below;
 *     an extent written as a count, for example XCONT[NIND x NCONT], is
 *     max(count, 0) of that count's value at entry;
 *   - individuals 1..NSPLIT come from the first source, NSPLIT+1..NIND from
 *     the second;
 *   - the library keeps no state between calls and creates no threads; every
 *     routine is re-entrant on disjoint arrays.
 *
 * Const pointers are inputs; non-const pointers are outputs or in/out.
 *
 * Instruction sets: the model kernels run on the widest set the processor
 * offers (baseline x86-64, AVX2 with FMA, AVX-512F with FMA); the wide sets
 * agree with the baseline to a few units in the last place.  The environment
 * variable KORVEX_ISA=baseline|avx2|avx512, read once at the first call,
 * pins the set (narrowed to what the processor runs; other values are
 * ignored), so that results agree bit for bit across machines running that
 * set.  It is the library's only reading of its environment.
 */
#ifndef KORVEX_H
#define KORVEX_H

#include <stdint.h>

#if defined(KORVEX_BUILDING_LIBRARY)
#define KORVEX_API __attribute__((visibility("default")))
#else
#define KORVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Powell hybrid solver, plain family (residual routine: evalfw_).          */
/* ------------------------------------------------------------------------ */

/* Machine constant: WHICH 1 = relative precision, 2 = smallest magnitude,
 * anything else = largest magnitude. */
KORVEX_API double dpmpar_(const int32_t *WHICH);

/* Euclidean norm of X[N], free of overflow and underflow. */
KORVEX_API double enorm_(const int32_t *N, const double *X);

/* Householder QR factorisation A*P = Q*R with optional column pivoting.
 * A[LDA x N], PERM[N] (written only when PIVOT), DIAGR[N], COLNRM[N], WORK[N]. */
KORVEX_API void qrfac_(const int32_t *M, const int32_t *N, double *A, const int32_t *LDA,
                       const int32_t *PIVOT, int32_t *PERM, const int32_t *LPERM, double *DIAGR,
                       double *COLNRM, double *WORK);

/* Forms the explicit M by M orthogonal Q from the factored form left by qrfac_.
 * Q[LDQ x M], WORK[M]. */
KORVEX_API void qform_(const int32_t *M, const int32_t *N, double *Q, const int32_t *LDQ,
                       double *WORK);

/* Rank-one update of a packed lower trapezoidal S: (S + u*v^T)*Q lower trapezoidal.
 * SPACK[N*(2M-N+1)/2], UVEC[M], VROT[N], WROT[M]. */
KORVEX_API void r1updt_(const int32_t *M, const int32_t *N, double *SPACK, const int32_t *LSPACK,
                        const double *UVEC, double *VROT, double *WROT, int32_t *SINGUL);

/* Multiplies A[LDA x N] from the right by the rotations described by VROT[N], WROT[N]. */
KORVEX_API void r1mpyq_(const int32_t *M, const int32_t *N, double *A, const int32_t *LDA,
                        const double *VROT, const double *WROT);

/* Dogleg step for the packed factor RPACK[N*(N+1)/2], scaling DIAG[N], QTRES[N]
 * and bound BOUND; STEP[N], WORK1[N], WORK2[N]. */
KORVEX_API void dogleg_(const int32_t *N, const double *RPACK, const int32_t *LRPACK,
                        const double *DIAG, const double *QTRES, const double *BOUND, double *STEP,
                        double *WORK1, double *WORK2);

/* Forward-difference Jacobian JACOB[LDJ x N] of evalfw_ at X[N], FVEC[N];
 * WORK1[N], WORK2[N]; D1..D7 are passed to evalfw_ unchanged. */
KORVEX_API void fdjac1_(const int32_t *N, double *X, const double *FVEC, double *JACOB,
                        const int32_t *LDJ, int32_t *IFLAG, const int32_t *NSUB,
                        const int32_t *NSUPER, const double *FERR, double *WORK1, double *WORK2,
                        const int32_t *D1, const double *D2, const int32_t *D3, const double *D4,
                        const int32_t *D5, const int32_t *D6, const int32_t *D7);

/* Powell hybrid iteration with every control exposed, solving evalfw_ = 0.
 * X[N], FVEC[N], DIAG[N], JACOB[LDJ x N], RPACK[LRPACK], QTRES[N], WORK1..4[N]. */
KORVEX_API void hybrd_(const int32_t *N, double *X, double *FVEC, const double *TOL,
                       const int32_t *MAXCALL, const int32_t *NSUB, const int32_t *NSUPER,
                       const double *FERR, double *DIAG, const int32_t *MODE, const double *BOUNDF,
                       const int32_t *NREPORT, int32_t *INFO, int32_t *NCALL, double *JACOB,
                       const int32_t *LDJ, double *RPACK, const int32_t *LRPACK, double *QTRES,
                       double *WORK1, double *WORK2, double *WORK3, double *WORK4,
                       const int32_t *D1, const double *D2, const int32_t *D3, const double *D4,
                       const int32_t *D5, const int32_t *D6, const int32_t *D7);

/* Simple driver: solves evalfw_ = 0 with default controls. X[N], FVEC[N],
 * WA[LWA] with LWA >= N*(3N+13)/2. */
KORVEX_API void hybrd1_(const int32_t *N, double *X, double *FVEC, const double *TOL, int32_t *INFO,
                        double *WA, const int32_t *LWA, const int32_t *D1, const double *D2,
                        const int32_t *D3, const double *D4, const int32_t *D5, const int32_t *D6,
                        const int32_t *D7);

/* ------------------------------------------------------------------------ */
/* Powell hybrid solver, cont family (residual routine: evalfwcont_).       */
/* Same algorithms as the plain family; D1..D5 are passed to evalfwcont_.   */
/* ------------------------------------------------------------------------ */

/* Machine constant, as dpmpar_. */
KORVEX_API double dpmparcont_(const int32_t *WHICH);

/* Euclidean norm, as enorm_. */
KORVEX_API double enormcont_(const int32_t *N, const double *X);

/* QR factorisation, as qrfac_. */
KORVEX_API void qrfaccont_(const int32_t *M, const int32_t *N, double *A, const int32_t *LDA,
                           const int32_t *PIVOT, int32_t *PERM, const int32_t *LPERM, double *DIAGR,
                           double *COLNRM, double *WORK);

/* Q formation, as qform_. */
KORVEX_API void qformcont_(const int32_t *M, const int32_t *N, double *Q, const int32_t *LDQ,
                           double *WORK);

/* Rank-one update, as r1updt_. */
KORVEX_API void r1updtcont_(const int32_t *M, const int32_t *N, double *SPACK,
                            const int32_t *LSPACK, const double *UVEC, double *VROT, double *WROT,
                            int32_t *SINGUL);

/* Givens application, as r1mpyq_. */
KORVEX_API void r1mpyqcont_(const int32_t *M, const int32_t *N, double *A, const int32_t *LDA,
                            const double *VROT, const double *WROT);

/* Dogleg step, as dogleg_. */
KORVEX_API void doglegcont_(const int32_t *N, const double *RPACK, const int32_t *LRPACK,
                            const double *DIAG, const double *QTRES, const double *BOUND,
                            double *STEP, double *WORK1, double *WORK2);

/* Forward-difference Jacobian of evalfwcont_, as fdjac1_. */
KORVEX_API void fdjac1cont_(const int32_t *N, double *X, const double *FVEC, double *JACOB,
                            const int32_t *LDJ, int32_t *IFLAG, const int32_t *NSUB,
                            const int32_t *NSUPER, const double *FERR, double *WORK1, double *WORK2,
                            const int32_t *D1, const double *D2, const double *D3,
                            const int32_t *D4, const int32_t *D5);

/* Hybrid iteration solving evalfwcont_ = 0, as hybrd_. */
KORVEX_API void hybrdcont_(const int32_t *N, double *X, double *FVEC, const double *TOL,
                           const int32_t *MAXCALL, const int32_t *NSUB, const int32_t *NSUPER,
                           const double *FERR, double *DIAG, const int32_t *MODE,
                           const double *BOUNDF, const int32_t *NREPORT, int32_t *INFO,
                           int32_t *NCALL, double *JACOB, const int32_t *LDJ, double *RPACK,
                           const int32_t *LRPACK, double *QTRES, double *WORK1, double *WORK2,
                           double *WORK3, double *WORK4, const int32_t *D1, const double *D2,
                           const double *D3, const int32_t *D4, const int32_t *D5);

/* Simple driver solving evalfwcont_ = 0, as hybrd1_. */
KORVEX_API void hybrd1cont_(const int32_t *N, double *X, double *FVEC, const double *TOL,
                            int32_t *INFO, double *WA, const int32_t *LWA, const int32_t *D1,
                            const double *D2, const double *D3, const int32_t *D4,
                            const int32_t *D5);

/* ------------------------------------------------------------------------ */
/* Continuous mixture.                                                      */
/* ------------------------------------------------------------------------ */

/* E-step: posteriors POST[NIND x NEXP] and objective OBJ.
 * XCONT[NIND x NCONT], GATE[NEXP x NCONT], DETCOV[NEXP], COVINV[NCONT x NCONT x NEXP],
 * MEAN[NCONT x NEXP], PROP[NEXP]. */
KORVEX_API void econt_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                       const double *XCONT, double *POST, const double *GATE, const double *DETCOV,
                       const double *COVINV, const int32_t *NSPLIT, const double *MEAN,
                       const double *PROP, double *OBJ);

/* Score equations of a continuous source gate: FVEC[N] at X[N], with
 * XCONT[NIND x N], W[NIND]; NCONT >= N. */
KORVEX_API void evalfwcont_(const int32_t *N, const double *X, double *FVEC, int32_t *IFLAG,
                            const int32_t *NIND, const double *XCONT, const double *W,
                            const int32_t *NSPLIT, const int32_t *NCONT);

/* M-step: PROP[NEXP], MEAN[NCONT x NEXP], COV[NCONT x NCONT x NEXP] and refitted
 * GATE[NEXP x NCONT], from POST[NIND x NEXP], WSUM[NEXP], XSUM[NEXP x NCONT]. */
KORVEX_API void mcont_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                       const double *XCONT, const double *WSUM, const double *XSUM, double *GATE,
                       const double *POST, double *COV, double *MEAN, const int32_t *NSPLIT,
                       double *PROP);

/* Check: joint densities DENS[2] of individual INDIV with the first and the
 * second source. */
KORVEX_API void checkcont_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                           const int32_t *INDIV, const double *XCONT, const double *GATE,
                           const double *MEAN, const double *COVINV, const double *DETCOV,
                           const double *PROP, double *DENS);

/* ------------------------------------------------------------------------ */
/* Independence mixture.                                                    */
/* ------------------------------------------------------------------------ */

/* E-step: POST[NIND x NEXP] and OBJ. XCAT[NIND x NCAT] codes 1..MAXCAT,
 * GATE[NEXP x (NCAT+NCONT)], CATPR[NCAT x MAXCAT x NEXP]; others as econt_. */
KORVEX_API void eindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                        const int32_t *MAXCAT, const int32_t *NCAT, const double *XCONT,
                        const int32_t *XCAT, double *POST, const double *GATE, const double *DETCOV,
                        const double *COVINV, const int32_t *NSPLIT, const double *MEAN,
                        const double *CATPR, const double *PROP, double *OBJ);

/* Score equations of a source gate on codes and covariates: FVEC[NCAT+NCONT]
 * at X[NCAT+NCONT]; XCONT[NIND x NCONT], XCAT[NIND x NCAT], W[NIND]. */
KORVEX_API void evalfw_(const int32_t *N, const double *X, double *FVEC, int32_t *IFLAG,
                        const int32_t *NIND, const double *XCONT, const int32_t *XCAT,
                        const double *W, const int32_t *NSPLIT, const int32_t *NCONT,
                        const int32_t *NCAT);

/* M-step: PROP, MEAN, COV, CATPR (categories 1..NCATS(l)) and refitted GATE.
 * WSUM[NEXP], XSUM[NEXP x NCONT], CATSUM[NEXP x NCAT x MAXCAT], NCATS[NCAT]. */
KORVEX_API void mindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                        const int32_t *MAXCAT, const int32_t *NCAT, const double *XCONT,
                        const int32_t *XCAT, const double *WSUM, const double *XSUM,
                        const double *CATSUM, const double *POST, double *GATE, double *COV,
                        double *MEAN, double *CATPR, const int32_t *NCATS, const int32_t *NSPLIT,
                        double *PROP);

/* Check: joint densities DENS[2] of individual INDIV with either source. */
KORVEX_API void checkindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                            const int32_t *MAXCAT, const int32_t *NCAT, const int32_t *INDIV,
                            const int32_t *XCAT, const double *XCONT, const double *GATE,
                            const double *MEAN, const double *CATPR, const double *COVINV,
                            const double *DETCOV, const double *PROP, double *DENS);

/* ------------------------------------------------------------------------ */
/* Location mixture.                                                        */
/* ------------------------------------------------------------------------ */

/* E-step: POST[NIND x NEXP] and OBJ. XCATR[NIND x NCAT] codes as Reals,
 * CMEAN[NCELL x NCONT x NEXP], CELL[NIND] in 1..NCELL, CATFAC[NIND x NEXP].
 * UNUSED6 and UNUSED15 are never read. */
KORVEX_API void eloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                      const int32_t *NCELL, const int32_t *NCAT, const void *UNUSED6,
                      const double *XCONT, const double *XCATR, double *POST, const double *GATE,
                      const double *DETCOV, const double *COVINV, const int32_t *NSPLIT,
                      const double *CMEAN, const void *UNUSED15, const int32_t *CELL,
                      const double *PROP, double *OBJ, const double *CATFAC);

/* M-step: PROP, CATPR, cell means CMEAN, common COV and refitted GATE.
 * CATSUM[NEXP x NCAT x max(MAXCAT, NCELL)], CXSUM[NEXP x NCONT x NCELL]. */
KORVEX_API void mloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                      const int32_t *NCELL, const int32_t *NCAT, const int32_t *MAXCAT,
                      const double *XCONT, const int32_t *XCAT, const double *WSUM,
                      const double *CATSUM, const double *CXSUM, const double *POST, double *GATE,
                      double *COV, double *CMEAN, double *CATPR, const int32_t *LOCVAR,
                      const int32_t *NCATS, const int32_t *NSPLIT, double *PROP);

/* Check: joint densities DENS[2] of individual INDIV with either source. */
KORVEX_API void checkloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                          const int32_t *NCELL, const int32_t *NCAT, const int32_t *INDIV,
                          const int32_t *XCAT, const double *XCONT, const double *GATE,
                          const double *CMEAN, const double *CATPR, const double *COVINV,
                          const double *DETCOV, const int32_t *LOCVAR, const double *PROP,
                          double *DENS, const int32_t *MAXCAT);

/* ------------------------------------------------------------------------ */
/* Logistic-expert mixture.                                                 */
/* ------------------------------------------------------------------------ */

/* E-step: POST[NIND x NEXP] and OBJ from the experts' likelihoods
 * EXPLIK[NIND x NEXP]; adds into WSUM[NEXP] and XSUM[NEXP x NCONT]; writes one
 * "indiv" line per individual to the file fort.30 in the working directory. */
KORVEX_API void elogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                         const int32_t *NCAT, const double *XCONT, const int32_t *XCAT,
                         double *WSUM, double *XSUM, double *POST, const double *GATE,
                         const int32_t *NSPLIT, const double *PROP, double *OBJ,
                         const double *EXPLIK);

/* M-step: PROP[NEXP] and refitted GATE[NEXP x (NCAT+NCONT)]. UNUSED8 is never read. */
KORVEX_API void mlogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                         const int32_t *NCAT, const double *XCONT, const int32_t *XCAT,
                         const double *WSUM, const void *UNUSED8, const double *POST, double *GATE,
                         const int32_t *NSPLIT, double *PROP);

/* Check: DENS[2] of individual INDIV and each expert's second-source gate
 * probability GATEPR[NEXP]; EXPLIK[NEXP] are its likelihoods. */
KORVEX_API void checklogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                             const int32_t *NCAT, const int32_t *INDIV, const int32_t *XCAT,
                             const double *XCONT, const double *GATE, const double *PROP,
                             double *GATEPR, double *DENS, const double *EXPLIK);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_H */

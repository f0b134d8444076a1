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

/*
 * The model.  Individual i has continuous covariates x_i = XCONT(i, 1..NCONT)
 * and categorical codes XCAT(i, 1..NCAT) in 1..NCATS(l), and comes from source
 * s_i: the first for i <= NSPLIT, the second otherwise.  A mixture of NEXP
 * experts gives it the density
 *
 *   p(x_i, s_i) = sum_k PROP(k) * f_k(x_i) * c_k(i) * g_k(i),
 *
 * with PROP the mixing weights, f_k the expert's density of the covariates,
 * c_k(i) its categorical factor and g_k(i) its source gate's probability of
 * the individual's own source.  Expert densities by family:
 *
 *   continuous    f_k = N(x_i; MEAN(., k), COV(., ., k)),  c_k = 1
 *   independence  f_k as above,  c_k = prod_l CATPR(l, XCAT(i, l), k)
 *   location      f_k = N(x_i; CMEAN(CELL(i), ., k), COV(., ., k)),  c_k = CATFAC(i, k)
 *   logistic      f_k * c_k = EXPLIK(i, k), the caller's own likelihood
 *
 * The normal density is written with Q = (x - mu)' COVINV (x - mu), summed
 * over l (outer) and m (inner) with COVINV used in full, as
 *
 *   f = exp(-Q/2) / (KORVEX_TWO_PI_SINGLE^(NCONT/2) * sqrt(DETCOV(k))),
 *
 * and f = 1 / sqrt(DETCOV(k)) without covariates (NCONT = 0: no Q, no cut).
 * The source gate of expert k is a logistic regression without intercept:
 *
 *   eta = sum_l XCAT(i, l) GATE(k, l) + sum_m GATE(k, NCAT + m) XCONT(i, m),
 *   E = exp(eta),  P(first) = 1 / (1 + E),  P(second) = E * (1 / (1 + E)),
 *
 * (the codes taken as numbers; in the continuous mixture GATE has the NCONT
 * covariate columns only), with P(second) = 1 when E overflows.
 *
 * The E-steps give POST(i, k) = u(i, k) / S(i), S(i) = sum_k u(i, k), with
 * u(i, k) the expert's term of the mixture density above, and an objective
 * OBJ = sum_i sum_k POST(i, k) ln a(i, k) whose argument a differs by family
 * (see each E-step).  An individual with S(i) = 0 gets a row of zeros and adds
 * nothing to OBJ; a term with a(i, k) = 0 adds 0.
 */

/* Constants: single-precision numbers widened to double, as the routines
 * use them (they are not the doubles nearest to the decimals). */
/* 2 pi in single precision, the normal density's constant. */
#define KORVEX_TWO_PI_SINGLE 6.2831854820251465
/* 1e-30: an expert with PROP(k) or f_k below it (strictly) is excluded
 * for the individual in econt_ and in the four check routines. */
#define KORVEX_EXCLUSION_THRESHOLD 1.0000000031710769e-30
/* 1e-40 (subnormal in single precision): the same exclusion in eindep_
 * (PROP(k) or f_k) and elogreg_ (PROP(k) only). */
#define KORVEX_SUBNORMAL_EXCLUSION_THRESHOLD 9.99994610111476e-41
/* The cut of the quadratic form: an expert with Q > 200 (strictly) has
 * density 0 and is excluded without an exponential, in econt_, eindep_
 * and the Gaussian check routines (eloc_ cuts nothing). */
#define KORVEX_QUADRATIC_CUT 200.0

/* INFO of hybrd_ and hybrdcont_ (a negative INFO is the IFLAG the residual
 * routine set; the library's own residuals never set one). */
enum korvex_hybrd_info {
  /* The input check failed, or MODE = 2 and some DIAG(j) <= 0. */
  KORVEX_HYBRD_BAD_INPUT = 0,
  /* The step bound fell to TOL times the scaled norm of X, or FVEC = 0. */
  KORVEX_HYBRD_CONVERGED = 1,
  /* The counted residual calls reached MAXCALL. */
  KORVEX_HYBRD_CALL_LIMIT = 2,
  /* No further improvement of X is possible at this TOL. */
  KORVEX_HYBRD_TOL_TOO_SMALL = 3,
  /* 100 iterations in a row on fresh Jacobians cut the sum of squares of
   * FVEC by less than 10 %. */
  KORVEX_HYBRD_STALLED_JACOBIAN = 4,
  /* 200 iterations in a row cut it by less than 0.1 %. */
  KORVEX_HYBRD_WEAK_REDUCTION = 5
};
/* INFO of hybrd1_ and hybrd1cont_: the same codes 0 to 3, and 4 for either
 * of the iteration's 4 and 5. */
enum korvex_hybrd1_info {
  KORVEX_HYBRD1_BAD_INPUT = 0,  /* N <= 0, TOL < 0 or LWA < (N*(3N+13))/2 */
  KORVEX_HYBRD1_CONVERGED = 1,  /* as KORVEX_HYBRD_CONVERGED */
  KORVEX_HYBRD1_CALL_LIMIT = 2, /* 200*(N+1) counted residual calls */
  KORVEX_HYBRD1_TOL_TOO_SMALL = 3,
  KORVEX_HYBRD1_NO_PROGRESS = 4
};

/*
 * Diagnostic lines: one blank, then the items; an Integer in 11 characters,
 * a Real in 25 (17 significant digits), no blank between two texts.  The
 * complete list ("..." a text as written, I an Integer, R a Real):
 *
 *   standard output
 *     "zero mixture density for entity " I        checkcont_, a density of 0, INDIV
 *     "INFO = 0 in HYBRD" / "INFO = 0 in HYBRDcont"  hybrd_ / hybrdcont_, bad input
 *     "MODE .NE. 2"                                hybrd_, hybrdcont_, MODE != 2
 *     "DIAG(J) .LE. ZERO, j" R I                   hybrd_, hybrdcont_, DIAG(j) <= 0
 *     "N" I, "(N*(3*N + 13))/2" I, "TOL" R, "LWA" I, "info = 0 in HBRYD1"
 *                                                  hybrd1_, hybrd1cont_, bad input
 *     "work array could not be obtained in " name  any model routine or residual
 *                                                  (its outputs are then not written;
 *                                                  an E-step's OBJ is NaN)
 *   file "fort.30" in the working directory (created or emptied by the
 *   process's first line to it)
 *     "indiv" I                                    elogreg_, one per individual
 */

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

/* Powell hybrid iteration with every control exposed, solving evalfw_ = 0:
 * trust-region dogleg steps on a forward-difference Jacobian (band NSUB,
 * NSUPER; step FERR) updated by Broyden rank-one updates.  MODE 2 takes the
 * scaling DIAG[N] as given, otherwise it is formed from the Jacobian; the
 * first bound is BOUNDF times the scaled norm of X; NREPORT > 0 makes a
 * progress call with IFLAG = 0 every NREPORT iterations and at the end.
 * INFO: enum korvex_hybrd_info; NCALL: residual calls made.
 * X[N], FVEC[N], DIAG[N], JACOB[LDJ x N], RPACK[LRPACK >= N*(N+1)/2],
 * QTRES[N], WORK1..4[N]; D1..D7 are passed to evalfw_ unchanged. */
KORVEX_API void hybrd_(const int32_t *N, double *X, double *FVEC, const double *TOL,
                       const int32_t *MAXCALL, const int32_t *NSUB, const int32_t *NSUPER,
                       const double *FERR, double *DIAG, const int32_t *MODE, const double *BOUNDF,
                       const int32_t *NREPORT, int32_t *INFO, int32_t *NCALL, double *JACOB,
                       const int32_t *LDJ, double *RPACK, const int32_t *LRPACK, double *QTRES,
                       double *WORK1, double *WORK2, double *WORK3, double *WORK4,
                       const int32_t *D1, const double *D2, const int32_t *D3, const double *D4,
                       const int32_t *D5, const int32_t *D6, const int32_t *D7);

/* Simple driver: solves evalfw_ = 0 by hybrd_ with MAXCALL = 200*(N+1),
 * a dense Jacobian, MODE 2 with DIAG = 1, BOUNDF = 100.  INFO: enum
 * korvex_hybrd1_info.  X[N], FVEC[N], WA[LWA] with LWA >= N*(3N+13)/2 (all
 * of WA is set to 1 first; past that length it stays 1). */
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

/* E-step: u(i,k) = PROP(k) f_k(x_i) g_k(i), POST(i,k) = u(i,k) / S(i),
 *   OBJ = sum_i sum_k POST(i,k) ln(PROP(k) f_k(x_i) g_k(i)),
 * expert k excluded (u = 0) when Q > KORVEX_QUADRATIC_CUT or PROP(k) or f_k <
 * KORVEX_EXCLUSION_THRESHOLD.  Without covariates g = 1/2.
 * XCONT[NIND x NCONT], POST[NIND x NEXP], GATE[NEXP x NCONT], DETCOV[NEXP],
 * COVINV[NCONT x NCONT x NEXP], MEAN[NCONT x NEXP], PROP[NEXP]. */
KORVEX_API void econt_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                       const double *XCONT, double *POST, const double *GATE, const double *DETCOV,
                       const double *COVINV, const int32_t *NSPLIT, const double *MEAN,
                       const double *PROP, double *OBJ);

/* Score equations of a continuous source gate with coefficients X[N]:
 *   FVEC(m) = sum_i W(i) (t_i - p_i) XCONT(i, m),  m = 1..N,
 * t_i = 1 for i > NSPLIT (else 0), p_i = E/(E+1), E = exp(sum_m X(m) XCONT(i,m)).
 * XCONT[NIND x N] (leading dimension NIND), W[NIND]; NCONT >= N.  IFLAG is
 * never changed.  X and FVEC may be one array. */
KORVEX_API void evalfwcont_(const int32_t *N, const double *X, double *FVEC, int32_t *IFLAG,
                            const int32_t *NIND, const double *XCONT, const double *W,
                            const int32_t *NSPLIT, const int32_t *NCONT);

/* M-step, T = sum_k WSUM(k):
 *   PROP(k) = WSUM(k) / T,  MEAN(l,k) = XSUM(k,l) / WSUM(k),
 *   COV(l,m,k) = sum_i POST(i,k) (x_il - MEAN(l,k)) (x_im - MEAN(m,k)) / WSUM(k)
 * (lower triangle formed, upper mirrored), then for each expert the gate
 * GATE(k,.) solving evalfwcont_ = 0 with W = POST(.,k), by hybrd1cont_ from
 * the current row (TOL 1e-9 in single precision; INFO is not examined).
 * XCONT[NIND x NCONT], WSUM[NEXP], XSUM[NEXP x NCONT], GATE[NEXP x NCONT],
 * POST[NIND x NEXP], COV[NCONT x NCONT x NEXP], MEAN[NCONT x NEXP], PROP[NEXP]. */
KORVEX_API void mcont_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                       const double *XCONT, const double *WSUM, const double *XSUM, double *GATE,
                       const double *POST, double *COV, double *MEAN, const int32_t *NSPLIT,
                       double *PROP);

/* Check: the joint densities of individual INDIV with either source,
 *   DENS(1) = sum_k PROP(k) f_k(x) P_k(first),  DENS(2) = ... P_k(second),
 * over the experts econt_ does not exclude (the same cut and threshold).
 * A density of exactly 0 writes "zero mixture density for entity " INDIV.
 * INDIV outside 1..NIND: DENS = NaN and nothing is read.  Arrays as econt_. */
KORVEX_API void checkcont_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                           const int32_t *INDIV, const double *XCONT, const double *GATE,
                           const double *MEAN, const double *COVINV, const double *DETCOV,
                           const double *PROP, double *DENS);

/* ------------------------------------------------------------------------ */
/* Independence mixture.                                                    */
/* ------------------------------------------------------------------------ */

/* E-step: u(i,k) = PROP(k) c_k(i) f_k(x_i) g_k(i), POST(i,k) = u(i,k) / S(i),
 *   OBJ = sum_i sum_k POST(i,k) ln(g_k(i) PROP(k) f_k(x_i))  (without c_k),
 * expert k excluded when Q > KORVEX_QUADRATIC_CUT or PROP(k) or f_k <
 * KORVEX_SUBNORMAL_EXCLUSION_THRESHOLD (c_k takes no part).
 * XCAT[NIND x NCAT] codes 1..MAXCAT, GATE[NEXP x (NCAT+NCONT)],
 * CATPR[NCAT x MAXCAT x NEXP]; others as econt_. */
KORVEX_API void eindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                        const int32_t *MAXCAT, const int32_t *NCAT, const double *XCONT,
                        const int32_t *XCAT, double *POST, const double *GATE, const double *DETCOV,
                        const double *COVINV, const int32_t *NSPLIT, const double *MEAN,
                        const double *CATPR, const double *PROP, double *OBJ);

/* Score equations of a source gate on codes and covariates, z_i =
 * (XCAT(i,.), XCONT(i,.)), coefficients X[NCAT+NCONT]:
 *   FVEC = sum_i W(i) (t_i - p_i) z_i,  p_i = E/(E+1), E = exp(X' z_i),
 * t_i as in evalfwcont_.  XCONT[NIND x NCONT], XCAT[NIND x NCAT], W[NIND];
 * N = NCAT + NCONT.  The residual of hybrd_/hybrd1_, called by mindep_, mloc_
 * and mlogreg_. */
KORVEX_API void evalfw_(const int32_t *N, const double *X, double *FVEC, int32_t *IFLAG,
                        const int32_t *NIND, const double *XCONT, const int32_t *XCAT,
                        const double *W, const int32_t *NSPLIT, const int32_t *NCONT,
                        const int32_t *NCAT);

/* M-step: PROP, MEAN, COV as mcont_; CATPR(l,c,k) = CATSUM(k,l,c) / WSUM(k)
 * for c = 1..NCATS(l) (others untouched); then each GATE row solving
 * evalfw_ = 0 with W = POST(.,k), by hybrd1_.
 * WSUM[NEXP], XSUM[NEXP x NCONT], CATSUM[NEXP x NCAT x MAXCAT], NCATS[NCAT],
 * GATE[NEXP x (NCAT+NCONT)]; others as mcont_ and eindep_. */
KORVEX_API void mindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                        const int32_t *MAXCAT, const int32_t *NCAT, const double *XCONT,
                        const int32_t *XCAT, const double *WSUM, const double *XSUM,
                        const double *CATSUM, const double *POST, double *GATE, double *COV,
                        double *MEAN, double *CATPR, const int32_t *NCATS, const int32_t *NSPLIT,
                        double *PROP);

/* Check: DENS(1), DENS(2) as checkcont_ with each term times c_k, the
 * exclusions of checkcont_ (c_k takes no part).  Arrays as eindep_. */
KORVEX_API void checkindep_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                            const int32_t *MAXCAT, const int32_t *NCAT, const int32_t *INDIV,
                            const int32_t *XCAT, const double *XCONT, const double *GATE,
                            const double *MEAN, const double *CATPR, const double *COVINV,
                            const double *DETCOV, const double *PROP, double *DENS);

/* ------------------------------------------------------------------------ */
/* Location mixture.                                                        */
/* ------------------------------------------------------------------------ */

/* E-step, nothing excluded and no cut: f_k centred on CMEAN(CELL(i), ., k),
 *   u(i,k) = PROP(k) CATFAC(i,k) f_k g_k(i),  POST(i,k) = u(i,k) / S(i),
 *   OBJ = sum_i sum_k POST(i,k) ln(PROP(k) f_k g_k(i))  (without CATFAC).
 * A CELL(i) outside 1..NCELL makes that individual's densities NaN.
 * XCATR[NIND x NCAT] codes as Reals, CMEAN[NCELL x NCONT x NEXP],
 * CELL[NIND], CATFAC[NIND x NEXP]; UNUSED6 and UNUSED15 are never read. */
KORVEX_API void eloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                      const int32_t *NCELL, const int32_t *NCAT, const void *UNUSED6,
                      const double *XCONT, const double *XCATR, double *POST, const double *GATE,
                      const double *DETCOV, const double *COVINV, const int32_t *NSPLIT,
                      const double *CMEAN, const void *UNUSED15, const int32_t *CELL,
                      const double *PROP, double *OBJ, const double *CATFAC);

/* M-step: PROP and CATPR as mindep_, cell means
 *   CMEAN(c,m,k) = CXSUM(k,m,c) / CATSUM(k,LOCVAR,c),
 * COV(.,.,k) about each individual's cell mean (cell = XCAT(i,LOCVAR)),
 * divided by WSUM(k), and refitted GATE as mindep_.
 * CATSUM[NEXP x NCAT x max(MAXCAT, NCELL)], CXSUM[NEXP x NCONT x NCELL]. */
KORVEX_API void mloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                      const int32_t *NCELL, const int32_t *NCAT, const int32_t *MAXCAT,
                      const double *XCONT, const int32_t *XCAT, const double *WSUM,
                      const double *CATSUM, const double *CXSUM, const double *POST, double *GATE,
                      double *COV, double *CMEAN, double *CATPR, const int32_t *LOCVAR,
                      const int32_t *NCATS, const int32_t *NSPLIT, double *PROP);

/* Check: DENS(1), DENS(2) as checkindep_ with the means of the individual's
 * cell XCAT(INDIV, LOCVAR); a LOCVAR or cell out of range gives NaN. */
KORVEX_API void checkloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                          const int32_t *NCELL, const int32_t *NCAT, const int32_t *INDIV,
                          const int32_t *XCAT, const double *XCONT, const double *GATE,
                          const double *CMEAN, const double *CATPR, const double *COVINV,
                          const double *DETCOV, const int32_t *LOCVAR, const double *PROP,
                          double *DENS, const int32_t *MAXCAT);

/* ------------------------------------------------------------------------ */
/* Logistic-expert mixture.                                                 */
/* ------------------------------------------------------------------------ */

/* E-step from the experts' likelihoods EXPLIK[NIND x NEXP]:
 *   u(i,k) = EXPLIK(i,k) PROP(k) g_k(i),  POST(i,k) = u(i,k) / S(i),
 *   OBJ = sum_i sum_k POST(i,k) ln(EXPLIK(i,k) g_k(i))  (without PROP),
 * expert k excluded when PROP(k) < KORVEX_SUBNORMAL_EXCLUSION_THRESHOLD.
 * Adds POST(i,k) into WSUM[NEXP] and XCONT(i,m) POST(i,k) into
 * XSUM[NEXP x NCONT]; writes one line "indiv" i per individual to fort.30. */
KORVEX_API void elogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                         const int32_t *NCAT, const double *XCONT, const int32_t *XCAT,
                         double *WSUM, double *XSUM, double *POST, const double *GATE,
                         const int32_t *NSPLIT, const double *PROP, double *OBJ,
                         const double *EXPLIK);

/* M-step: PROP(k) = WSUM(k) / sum WSUM and each GATE row [NEXP x
 * (NCAT+NCONT)] refitted as mindep_.  UNUSED8 is never read. */
KORVEX_API void mlogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                         const int32_t *NCAT, const double *XCONT, const int32_t *XCAT,
                         const double *WSUM, const void *UNUSED8, const double *POST, double *GATE,
                         const int32_t *NSPLIT, double *PROP);

/* Check from the likelihoods EXPLIK[NEXP] of individual INDIV:
 *   DENS(1) = sum_k P_k(first) PROP(k) EXPLIK(k),  DENS(2) = ... P_k(second),
 * expert k excluded when PROP(k) < KORVEX_EXCLUSION_THRESHOLD;
 * GATEPR(k) = P_k(second) for the others (excluded ones keep theirs). */
KORVEX_API void checklogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                             const int32_t *NCAT, const int32_t *INDIV, const int32_t *XCAT,
                             const double *XCONT, const double *GATE, const double *PROP,
                             double *GATEPR, double *DENS, const double *EXPLIK);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_H */

/*
 * korvex/fit.h: the estimation engine of korvex, as a small C API.
 *
 * The engine fits two-source mixtures of experts by EM with the routines of
 * libkorvex (korvex.h), which it calls exactly as any other caller would.  It
 * holds the estimation logic the routines leave to their caller: coding and
 * checking the data, scaling, starting values, the EM alternation, the sums
 * between the steps, covariance inversion, the log-likelihood, warnings and
 * results in the data's own units.  korvex-fit, the Python estimator and the R
 * package are front ends over this API and hold no estimation logic.
 *
 * The model.  Individual i carries data x_i and a source s_i in {1, 2}; with K
 * experts of weights pi_k (sum 1), expert densities f_k and source gates
 *
 *     g_k(s = 2 | x) = 1 / (1 + exp(-eta_k(x))),   eta_k(x) = sum_j gamma_kj x_j
 *
 * (a logistic regression without intercept on the gate columns: the codes of
 * the categorical variables taken as numbers, then the continuous columns),
 * the observed-data log-likelihood is
 *
 *     L = sum_i ln sum_k pi_k f_k(x_i) g_k(s_i | x_i).
 *
 * Families: "continuous" (f_k multivariate normal on the continuous columns),
 * "independence" (normal times independent categorical variables),
 * "location" (normal whose mean depends on the cell of a location variable,
 * times independent categorical variables), "logistic" (f_k a logistic
 * regression of a binary response on the expert covariates; the gates use the
 * continuous and categorical columns).
 *
 * The engine's rules, the same for every front end.
 *   - Scaling: each continuous column (expert data and gate columns) is
 *     divided by its standard deviation over all individuals, not centred
 *     (a gate has no intercept), before the library is called; expert
 *     covariates of the logistic family are not scaled.  Results are in the
 *     data's units: means and cell means times the scale, covariances times
 *     both scales, gate coefficients of a continuous column divided by it,
 *     the log-likelihood minus N sum_j ln(scale_j) (not in the logistic
 *     family, which models no continuous column).  So the library's fixed
 *     exclusion thresholds do not depend on the units, and the same data in
 *     other units give the same iterations and the same parameters up to the
 *     units (bit for bit when the units differ by a power of two).
 *   - Convergence: a start has converged when |L_t - L_{t-1}| <= tolerance
 *     |L_{t-1}|, L the log-likelihood in the scaled units after E-step t; it
 *     stops unconverged after "max_iterations" M-steps beyond the first.
 *     Of the starts, the one with the highest log-likelihood is kept (the
 *     earliest of equal ones).
 *   - What stops a start: an expert whose posteriors sum to 0 ("expert k has
 *     no individuals left at iteration t; try fewer experts"), in the
 *     location family a cell without weight under an expert, a covariance
 *     matrix not positive definite (a Cholesky pivot of its correlation
 *     matrix below 1e-10: "the covariance matrix of expert k is not positive
 *     definite at iteration t; try fewer experts"), a log-likelihood that is
 *     not finite.  The start is recorded ("start_error") and the others go
 *     on; when every start stops, korvex_estimate gives KORVEX_FIT_FAILED
 *     with the first start's message.
 *   - Excluded individuals: the library's E-steps give an individual
 *     posterior 0 under an expert whose density falls below the family's
 *     thresholds; an individual with posterior 0 under every expert is
 *     excluded: it takes no part in the M-step, is counted in "excluded",
 *     and has "expert" 0 and "own_source_prob" NaN.  Its term of the
 *     log-likelihood, like an excluded expert's term, is still counted in
 *     full (in log space).
 *   - The engine's own Newton steps (the logistic experts' weighted
 *     regressions): each step is halved, up to 30 times, until the weighted
 *     log-likelihood does not fall; a regression stops after a gain below
 *     1e-12 relative, 50 steps, or a Hessian that is not negative definite,
 *     keeping the best coefficients found.
 *
 * Conventions.
 *   - Every function returns a korvex_status; on anything but KORVEX_OK the
 *     text of the failure is korvex_last_error() on the calling thread, one
 *     line without a trailing newline, valid until the next call into the
 *     engine from that thread.  Out-pointers are left untouched on failure.
 *   - Arrays are column-major (the first index varies fastest).  Per-row
 *     results follow the caller's row order, whatever order the engine uses
 *     internally.
 *   - Every object is opaque; each *_create or producing call has a matching
 *     *_destroy, which accepts NULL.  Objects are not shared between threads
 *     while one of them changes it; reading a finished fit from several
 *     threads is safe.
 *   - Nothing is printed by the engine.  The library's own diagnostic lines
 *     (standard output; the logistic family's file "fort.30" in the working
 *     directory) remain the library's.  Every call that runs the logistic
 *     family's E-step (korvex_estimate, and korvex_evaluate of a logistic
 *     model) writes to "fort.30" in the process's working directory, which
 *     the process's first such line creates or empties.  The engine does not
 *     change the working directory (it is the whole process's, and other
 *     threads use it); a caller that must leave that file alone runs these
 *     calls from a private directory, as korvex-fit does.
 *   - The engine never calls exit or abort and lets no C++ exception cross
 *     this boundary.
 */
#ifndef KORVEX_FIT_H
#define KORVEX_FIT_H

#include <stddef.h>
#include <stdint.h>

#if defined(KORVEX_BUILDING_ENGINE)
#define KORVEX_FIT_API __attribute__((visibility("default")))
#else
#define KORVEX_FIT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this API: major changes break callers, minor ones add to it. */
#define KORVEX_FIT_VERSION_MAJOR 1
#define KORVEX_FIT_VERSION_MINOR 2

/* korvex's release as "major.minor.patch"; the major number is this API's
 * generation, the number of libkorvex-fit.so's SONAME. */
KORVEX_FIT_API const char *korvex_fit_version(void);

/* ------------------------------------------------------------------------ */
/* Status codes and messages                                                 */
/* ------------------------------------------------------------------------ */

typedef enum korvex_status {
  KORVEX_OK = 0,
  KORVEX_INPUT_ERROR = 1, /* the data or the roles: the message names row and column */
  KORVEX_USAGE_ERROR = 2, /* a bad argument: unknown option, value out of range, NULL */
  KORVEX_FIT_FAILED = 3,  /* every start failed; the message is the first start's */
  KORVEX_IO_ERROR = 4,    /* a model file could not be read or written */
  KORVEX_CANCELLED = 5,   /* the progress callback asked to stop */
  KORVEX_NO_MEMORY = 6,
  KORVEX_NOT_AVAILABLE = 7, /* a result this object does not hold (unknown name) */
  KORVEX_INTERNAL_ERROR = 8 /* a fault of the engine itself */
} korvex_status;

/* The message of the last failed call on this thread ("" when none). */
KORVEX_FIT_API const char *korvex_last_error(void);

/* ------------------------------------------------------------------------ */
/* The problem: data, roles, source                                          */
/* ------------------------------------------------------------------------ */

typedef struct korvex_problem korvex_problem;

/* Roles a column can take.  A column may hold several roles where the model
 * can hold them (in the logistic family a column may be both an expert
 * covariate and a continuous gate column); others are refused with a reason
 * when the problem is checked. */
typedef enum korvex_role {
  KORVEX_ROLE_CONTINUOUS = 1,      /* continuous column: expert data, and gate column */
  KORVEX_ROLE_CATEGORICAL = 2,     /* categorical variable; its codes are gate columns */
  KORVEX_ROLE_LOCATION = 3,        /* the location family's cell variable (categorical) */
  KORVEX_ROLE_RESPONSE = 4,        /* the logistic family's binary response */
  KORVEX_ROLE_EXPERT_COVARIATE = 5 /* the logistic family's expert covariates */
} korvex_role;

/* A new problem of a family: "continuous", "independence", "location" or
 * "logistic". */
KORVEX_FIT_API korvex_status korvex_problem_create(const char *family, korvex_problem **out);
KORVEX_FIT_API void korvex_problem_destroy(korvex_problem *problem);

/* Adds a column of NROW numbers VALUES[NROW] (copied).  NaN marks a missing
 * value; missing and infinite values are refused when the problem is checked,
 * naming row and column.  Every column of a problem has the same NROW. */
KORVEX_FIT_API korvex_status korvex_problem_add_numeric(korvex_problem *problem, const char *name,
                                                        int64_t nrow, const double *values);

/* Adds a column of NROW labels LABELS[NROW] (UTF-8 or any bytes, copied); a
 * NULL entry marks a missing value.  Label columns can only take the
 * categorical roles, the response and the source. */
KORVEX_FIT_API korvex_status korvex_problem_add_labels(korvex_problem *problem, const char *name,
                                                       int64_t nrow, const char *const *labels);

/* Adds a column of NROW logical values VALUES[NROW] (copied): 0 false, 1
 * true, any other value missing (R's NA among them).  The engine labels
 * them "FALSE" and "TRUE", in that order, whichever front end passes them;
 * a logical label written another way ("False", "false", "True", "true",
 * as text in a file or in a model saved by an older front end) matches
 * them, as the first source, a level or a model's label.  A logical
 * column takes the roles of a label column.  (Since 1.1.) */
KORVEX_FIT_API korvex_status korvex_problem_add_logical(korvex_problem *problem, const char *name,
                                                        int64_t nrow, const int32_t *values);

/* Gives column NAME a role; the order of the calls is the order of the
 * columns within a role.  Once any role is given, columns without one are
 * left out of the model.  When none is given, roles follow the columns'
 * types, in the order the columns were added (the source column aside):
 * numeric columns are continuous, label columns and numeric columns given
 * an order of levels (korvex_problem_set_levels) categorical (in the
 * location family the first of them is the location variable; the
 * continuous family refuses them), and the fit's text "notes"
 * says what was taken; the logistic family needs its response named.  A
 * label column holding a different label in every row (an identifier, 3
 * rows or more) is refused as a categorical variable, naming it. */
KORVEX_FIT_API korvex_status korvex_problem_set_role(korvex_problem *problem, const char *name,
                                                     korvex_role role);

/* Labels and their order.  A numeric column in a categorical role, the
 * response or the source is labelled by the shortest decimal digits that
 * read back as the same double, written plainly when the decimal exponent
 * lies in -4..15 and in exponent form otherwise: "100000", "0.5", "0.0001",
 * "1e+16", "1.5e-05"; -0 is "0".  These are the labels of the fit's texts
 * and of saved models.  Codes follow an order of the labels: the one given
 * by korvex_problem_set_levels (levels no row holds are dropped, the others
 * keep their order), else numeric order when every label is a number, else
 * byte order.  A number is matched with a label by its value ("1e+05",
 * "100000" and "1e5" are one label for a numeric column), so models whose
 * labels were written in another form still evaluate. */

/* Names the source column and the label of its value that marks the first
 * source; FIRST_LABEL NULL: the first label in the column's order (the first
 * level given, else the smaller number, else the first in byte order).  The
 * column must hold exactly two values besides missing ones; a missing
 * source is refused by a fit and means "unknown" in an evaluation. */
KORVEX_FIT_API korvex_status korvex_problem_set_source(korvex_problem *problem, const char *name,
                                                       const char *first_label);

/* Gives the order of the COUNT labels LABELS[COUNT] of column NAME (a
 * categorical variable, the location variable, the response or the source;
 * code = position among the levels some row holds, from 1).  For a numeric
 * column each label is read as a number; korvex_problem_set_number_levels
 * gives them as numbers.  A level given twice, a level of a numeric column
 * that is not a number, or a row whose label is not among the levels is
 * KORVEX_INPUT_ERROR when the problem is checked, naming row and column.  A
 * later call for the same column replaces the order.  (Since 1.1.) */
KORVEX_FIT_API korvex_status korvex_problem_set_levels(korvex_problem *problem, const char *name,
                                                       int64_t count, const char *const *labels);
KORVEX_FIT_API korvex_status korvex_problem_set_number_levels(korvex_problem *problem,
                                                              const char *name, int64_t count,
                                                              const double *values);

/* Names the numeric column of case (frequency) weights w_i, NAME NULL for
 * none (every w_i = 1).  Individual i counts as w_i individuals: with
 * integer weights a fit is that of the data with each row repeated w_i
 * times (a row of weight 0 left out), from the same starting posteriors.
 * The rule, in every step: the M-step takes w_i p_ik wherever it takes the
 * posteriors p_ik (the weights pi_k, the sums of the means, covariances,
 * category probabilities and cell means, the gates' and the logistic
 * experts' regressions); L = sum_i w_i ln sum_k u_ik, the convergence rule
 * and the standard errors (observed information of this L) follow from it;
 * N in BIC is sum_i w_i, and ICL's entropy is weighted alike; the scaling
 * divides by the weighted standard deviation.  The starting posteriors of
 * the start strategies do not see the weights (give "posteriors" for
 * starts of your own), and option "bootstrap" is refused with weights.  A
 * missing, negative or infinite weight, or every weight 0, is
 * KORVEX_INPUT_ERROR naming the row.  (Since 1.1.) */
KORVEX_FIT_API korvex_status korvex_problem_set_weights(korvex_problem *problem, const char *name);

/* How messages name a row: "<origin> <noun> <number>, column "x": ..." with
 * NUMBERS[NROW] the caller's numbers of the rows (for instance lines of a
 * file: origin "\"data.csv\"", noun "line").  Without this call a message
 * says "row R" with R the row's position from 1. */
KORVEX_FIT_API korvex_status korvex_problem_set_row_names(korvex_problem *problem,
                                                          const char *origin, const char *noun,
                                                          int64_t nrow, const int64_t *numbers);

/* A new problem holding the built-in demo data of a family: individuals
 * drawn with a fixed seed from a two-expert model of that family, in columns
 * "source" (labels "A" and "B", "A" the first source), "x1", "x2" (normal
 * covariates), "c1", "c2" (categorical, independence family), "site" (the
 * location variable), "y" (binary response) and "z1" (expert covariate), with
 * their roles set; the fit's text "origin" describes it. */
KORVEX_FIT_API korvex_status korvex_problem_create_demo(const char *family, korvex_problem **out);

/* Checks and codes the problem now (a fit does it too): KORVEX_INPUT_ERROR
 * with the first problem found, row and column named: a missing or
 * non-finite value, a constant or duplicate column, a source with other than
 * two values or without the first label, a response that is not binary, roles
 * the family cannot hold, too few individuals for the parameters. */
KORVEX_FIT_API korvex_status korvex_problem_check(korvex_problem *problem);

/* ------------------------------------------------------------------------ */
/* Options                                                                   */
/* ------------------------------------------------------------------------ */

typedef struct korvex_options korvex_options;

/* Options with their defaults.  Keys (a key the engine does not know, or a
 * value out of range, is KORVEX_USAGE_ERROR):
 *   "experts"         int   number of experts K (2); text "1:6" or "2,4,5" for
 *                           model selection over several K
 *   "starts"          int   independent starts per K (20 for "split-merge"
 *                           with search "quick" or "standard", else 100)
 *   "seed"            int   seed of the starting values, 0 .. 2^63-1 (1)
 *   "tolerance"       real  convergence when |L_t - L_{t-1}| <= tol |L_{t-1}|,
 *                           L the log-likelihood in the scaled units (1e-8)
 *   "max_iterations"  int   M-steps per start after the first (500)
 *   "init"            text  start strategy ("split-merge"): how each start's
 *                           posteriors are drawn: "kmeans" (k-means++ and
 *                           Lloyd's iterations on the standardised continuous
 *                           columns), "random-posteriors" (uniform on the
 *                           simplex), "random-partition" (each row in a
 *                           uniformly drawn expert), "hierarchical" (Ward's
 *                           agglomeration of a random half of the rows, at
 *                           most 200), "short-runs" (draws of the four, 20
 *                           E-steps each, the best tenth continued),
 *                           "split-merge" (random posteriors or partitions to
 *                           convergence, then rounds of split-and-merge
 *                           moves as "search" says: merges of two experts
 *                           with a split of a third or of the merged one,
 *                           transfers of part of one expert to another, the
 *                           part chosen by the principal axis, the quarter
 *                           of its individuals farthest from its mean, at
 *                           random, by source, or by a categorical
 *                           variable's code, and a restart from the fit's
 *                           posteriors mixed with uniform ones; each round
 *                           keeps the best move that improves, until none
 *                           does).  A
 *                           start whose fit has a degenerate expert (fewer
 *                           individuals than its parameters, or a singular
 *                           covariance) ranks below every start without one.
 *   "search"          text  how widely "split-merge" searches ("thorough"):
 *                           "thorough": from each of the 16 best distinct
 *                           optima every move, each for 80 E-steps, then
 *                           the better half of those running, by the limit
 *                           their last steps predict, for twice as many,
 *                           until 4 remain, which run to convergence;
 *                           "standard": from each of the 2 best distinct
 *                           optima of the starts, per round the 8 moves
 *                           that rank first by scores of the fit (for a
 *                           merge of a and b the rank of
 *                           sum_i p_ia p_ib / (|p_a| |p_b|) among the pairs;
 *                           for a split of c the rank of c's weight
 *                           sum_i w_i p_ic, largest first; the two ranks
 *                           added), and the mixed restart, each run to
 *                           convergence; "quick": the same from the best
 *                           optimum, 4 moves a round.  Other strategies
 *                           ignore it.  The fit's text "search" says which
 *                           was asked for
 *   "mstep"           text  how each M-step is taken: "library"
 *                           (one library M-step call per expert, mcont_,
 *                           mindep_, ..., its gate solved by the library's
 *                           Powell hybrid), "sums" (the engine's M-step from
 *                           sums over row blocks on every thread: weights,
 *                           means, covariances and category probabilities
 *                           from one pass, then each gate's damped Newton
 *                           ascent, a pass per step; the continuous and
 *                           independence families only, otherwise
 *                           KORVEX_USAGE_ERROR), or "auto" (default): "sums"
 *                           for those families once N x G >= 200,000 (N
 *                           individuals, G gate columns), else "library".
 *                           Both reach the same optimum; each gives the same
 *                           bits for any thread count.  The fit's text
 *                           "mstep" says which was taken
 *   "criterion"       text  "bic" (default) or "icl": which K model selection
 *                           keeps, the smallest
 *   "threads"         int   worker threads; 0 = every core available (0).
 *                           Threads the system cannot start give
 *                           KORVEX_INTERNAL_ERROR ("cannot start N threads")
 *   "standard_errors" int   1: standard errors from the observed information
 *                           (the fit's arrays "se:*", "z:*", "p:*"); 0 (0)
 *   "bootstrap"       int   B > 0: also B nonparametric bootstrap refits,
 *                           each started from the fit's posteriors of its
 *                           resampled individuals (arrays "bootstrap_se:*");
 *                           implies "standard_errors" = 1; 0
 * Later minor versions add keys; existing keys keep their meaning. */
KORVEX_FIT_API korvex_status korvex_options_create(korvex_options **out);
KORVEX_FIT_API void korvex_options_destroy(korvex_options *options);
KORVEX_FIT_API korvex_status korvex_options_set_int(korvex_options *options, const char *key,
                                                    int64_t value);
KORVEX_FIT_API korvex_status korvex_options_set_real(korvex_options *options, const char *key,
                                                     double value);
KORVEX_FIT_API korvex_status korvex_options_set_text(korvex_options *options, const char *key,
                                                     const char *value);
/* Array-valued options, copied; extents NROW x NCOL, column-major:
 *   "posteriors"      N x K  starting posteriors (rows in the problem's order,
 *                            each summing to 1): the one start is the M-step
 *                            from them, with no start strategy */
KORVEX_FIT_API korvex_status korvex_options_set_array(korvex_options *options, const char *key,
                                                      int64_t nrow, int64_t ncol,
                                                      const double *values);

/* ------------------------------------------------------------------------ */
/* Progress and cancellation                                                 */
/* ------------------------------------------------------------------------ */

/* What the engine reports after every E-step, at the end of every start and
 * at every unit of work of a phase.  Fields are only ever added at the end. */
typedef struct korvex_progress {
  int32_t experts;   /* K of the model being fitted */
  int32_t start;     /* from 0 */
  int32_t starts;    /* starts for this K */
  int32_t iteration; /* from 0; -1 when a start (a unit of work) has ended,
                        -2 when a phase begins */
  double loglik;     /* log-likelihood after this E-step (data units) */
  double change;     /* relative change from the previous one, taken on the
                        scaled log-likelihood (0 at iteration 0) */
  const char *error; /* when a start has ended: NULL, or why it was abandoned */
  /* Where the fit is: the phase, its round, and the units of its work done
   * out of its total, 0 <= done <= total.  A phase begins with a report of
   * done = 0 (iteration -2); reports of E-steps carry the counts as they
   * stand.  Units: starts (phase starts), stages of the moves run from the
   * fit (moves: every move's first stage, then each later stage it runs on
   * in), fits continued or run again to convergence (refinement),
   * evaluations of the log-likelihood (standard errors), refits
   * (bootstrap).  With several K the phases repeat for every K (field
   * experts). */
  int32_t phase; /* korvex_phase */
  int32_t round; /* KORVEX_PHASE_MOVES: the round of moves, from 1; else 0 */
  int64_t done;
  int64_t total;
} korvex_progress;

typedef enum korvex_phase {
  KORVEX_PHASE_STARTS = 0,          /* the independent starts */
  KORVEX_PHASE_MOVES = 1,           /* split-and-merge moves from a fit */
  KORVEX_PHASE_REFINEMENT = 2,      /* the best candidates run to convergence */
  KORVEX_PHASE_STANDARD_ERRORS = 3, /* option "standard_errors" */
  KORVEX_PHASE_BOOTSTRAP = 4        /* option "bootstrap" */
} korvex_phase;

/* Called on the thread that called korvex_estimate.  Returning nonzero
 * cancels the fit, standard errors and bootstrap included: korvex_estimate
 * returns KORVEX_CANCELLED and no result. */
typedef int (*korvex_progress_fn)(const korvex_progress *progress, void *user);

/* ------------------------------------------------------------------------ */
/* Fitting                                                                   */
/* ------------------------------------------------------------------------ */

typedef struct korvex_fit korvex_fit;

/* Fits the problem (checking it first) with the options (NULL: defaults).
 * PROGRESS may be NULL.  On success *OUT is a new fit: the kept model (the
 * best start; with several K, the one the criterion selects). */
KORVEX_FIT_API korvex_status korvex_estimate(korvex_problem *problem, const korvex_options *options,
                                             korvex_progress_fn progress, void *user,
                                             korvex_fit **out);
KORVEX_FIT_API void korvex_fit_destroy(korvex_fit *fit);

/* A read-only view of an array the fit owns, valid while the fit lives.
 * Column-major with extents DIM[0..RANK-1] (unused extents are 1). */
typedef struct korvex_array {
  const double *data;
  int64_t dim[3];
  int32_t rank;
} korvex_array;

/* Arrays of a fit, in the data's own units (N individuals, K experts, P
 * continuous columns, C categorical variables, M the largest number of
 * categories, L cells, Q expert coefficients, G = C + P gate columns, G = P in
 * the continuous family):
 *   "weights"            K        mixing weights pi_k
 *   "means"              P x K    expert means (continuous, independence)
 *   "covariances"        P x P x K
 *   "category_probs"     C x M x K  P(variable c takes category m | expert k);
 *                                   0 past a variable's own categories
 *   "cell_means"         L x P x K  location family
 *   "expert_coefs"       Q x K    logistic family: intercept, then covariates
 *   "gates"              K x G    gate coefficients gamma_kj
 *   "posteriors"         N x K    posterior probabilities, caller's row order
 *   "expert"             N        most probable expert from 1; 0 when the
 *                                 library excluded the individual
 *   "own_source_prob"    N        fitted probability of the row's own source;
 *                                 NaN when excluded
 *   "excluded"           N        1 for an individual every expert excluded
 *   "source"             N        1 first source, 2 second
 *   "trace"              T        log-likelihood after every E-step
 *   "start_loglik"       S        per start; NaN for an abandoned start
 *   "start_iterations"   S
 *   "start_converged"    S        1 or 0
 *   "start_degenerate"   S        1 when the start ended with a degenerate expert
 * Scalars (korvex_fit_scalar): "loglik", "free_parameters" (df), "bic"
 * (= -2L + df ln N), "aic" (= -2L + 2 df), "icl" (= BIC - 2 sum_ik p_ik ln
 * p_ik, p the posteriors), "individuals", "first_source_individuals",
 * "experts", "iterations", "converged", "best_start" (from 0), "excluded",
 * "objective" (the library's E-step objective at the end), "relative_change"
 * (the last one, as in korvex_progress), "starts" (the starts asked for; S
 * also counts the runs of the split-merge strategy's moves). */
KORVEX_FIT_API korvex_status korvex_fit_array(const korvex_fit *fit, const char *name,
                                              korvex_array *out);
KORVEX_FIT_API korvex_status korvex_fit_scalar(const korvex_fit *fit, const char *name,
                                               double *out);

/* Texts of a fit, each a list of COUNT entries (korvex_fit_text_count):
 *   "family"             1
 *   "origin"             1     the problem's origin ("" when not given)
 *   "notes"              0 or 1  what the engine chose for the caller: the
 *                              roles it took by type ("roles by type (none
 *                              was named): continuous "x"; categorical "c"")
 *   "continuous"         P     names of the continuous columns
 *   "categorical"        C     names of the categorical variables
 *   "labels:<column>"    labels of a categorical column, response or source,
 *                        in code order (code = position from 1; the response's
 *                        first label is y = 0)
 *   "gate_columns"       G     names of the gate columns, in GATE's order
 *   "expert_covariates"  Q - 1
 *   "location"           0 or 1  the location variable (one of "categorical")
 *   "response"           0 or 1  the response column
 *   "source"             3     source column, first label, second label
 *   "start_error"        S     why each start was abandoned ("" when not)
 *   "start_seed"         S     each start's seed of its starting values, in
 *                              decimal
 *   "init"               1     the start strategy
 *   "search"             1     the search asked for: "quick", "standard" or
 *                              "thorough"
 *   "mstep"              1     the M-step taken: "library" or "sums"
 *   "fit_options"        9, 8 or 0  "key=value" of the options the model was
 *                              fitted with, kept in its saved document
 *                              ("experts=2" or "experts=1,2,3", "starts=",
 *                              "seed=", "tolerance=", "max_iterations=",
 *                              "init=", "search=", "criterion=",
 *                              "standard_errors=0|1"); 8 without "search="
 *                              for a model saved before it was kept, none
 *                              for one saved before they were kept
 *   "warnings"           W     warnings of the fit, one line each: a gate that
 *                              separates the sources within an expert (its
 *                              coefficients have no finite estimate), a
 *                              degenerate expert, individuals outside every
 *                              expert, a best start that did not converge */
KORVEX_FIT_API korvex_status korvex_fit_text_count(const korvex_fit *fit, const char *name,
                                                   int64_t *count);
KORVEX_FIT_API korvex_status korvex_fit_text(const korvex_fit *fit, const char *name, int64_t index,
                                             const char **out);

/* Model selection: a fit over several K holds one candidate per K, in the
 * order K was given; the fit itself is the selected candidate.  COUNT is 1
 * for a fit of one K.  A candidate is owned by its fit (do not destroy it);
 * a candidate whose every start failed has "loglik" NaN and its start errors.
 * Arrays of the table, one entry per candidate: "selection_experts",
 * "selection_loglik", "selection_free_parameters", "selection_bic",
 * "selection_icl", "selection_converged", "selection_starts_at_best" (starts
 * within 1e-6 relative of the candidate's log-likelihood); scalar "selected"
 * (index from 0: the smallest criterion among the candidates fitted).  These
 * arrays are on the fit itself, not on its candidates. */
KORVEX_FIT_API korvex_status korvex_fit_candidate_count(const korvex_fit *fit, int64_t *count);
KORVEX_FIT_API korvex_status korvex_fit_candidate(const korvex_fit *fit, int64_t index,
                                                  const korvex_fit **out);

/* Standard errors (option "standard_errors"), laid out as the parameter
 * arrays they belong to, NaN where a parameter has none:
 *   "se:weights", "se:means", "se:covariances", "se:category_probs",
 *   "se:cell_means", "se:expert_coefs", "se:gates"
 * and for the coefficients, Wald z = estimate / se and two-sided p-values
 * p = erfc(|z| / sqrt 2): "z:gates", "p:gates", "z:expert_coefs",
 * "p:expert_coefs".  They come from the observed information -H, H the
 * Hessian of the observed-data log-likelihood L in the free parameters (the
 * last weight and each variable's last category probability are one minus
 * the others and get theirs by the delta method), taken by central second
 * differences of L at two step sizes combined by Richardson extrapolation.
 * Where the information is singular (a separating gate, a parameter the data
 * do not inform) or a parameter lies on the boundary of its range, that
 * parameter has none and text "se_notes" says why; the others come from the
 * information with it held fixed.  Array "se_covariance" (m x m) is the
 * covariance matrix I^-1 of the m free parameters in the data's own units,
 * named in order by text "se_parameters" (NaN in the rows and columns of a
 * parameter left without one); free parameter j is element
 * "se_parameter_offsets"[j] (0-based, column-major) of the parameter array
 * named by text "se_parameter_arrays"[j] ("weights", "means", ...).  Every
 * other element is a function of them: the upper covariance triangle
 * mirrors the lower, and the last weight and last category probability of
 * a simplex are one minus the others.  With option "bootstrap" = B, the arrays
 * "bootstrap_se:*" hold the standard deviations of the B refits' estimates
 * and scalar "bootstrap_replicates" the number of refits that converged. */

/* ------------------------------------------------------------------------ */
/* Saved models                                                              */
/* ------------------------------------------------------------------------ */

/* A fitted model as a JSON document (format "korvex-model", version 1; see
 * README): family, roles, codings, scaling, parameters and the software
 * version, enough to evaluate it again with the same results to the bit.
 * korvex_fit_save writes it to PATH (a symbolic link is followed and stays,
 * its target replaced; a regular file or a new name is replaced by the rename
 * of a synced temporary beside it, keeping its permissions; a device or FIFO
 * is written directly; KORVEX_IO_ERROR with the system's reason, naming PATH
 * as given); korvex_fit_to_json gives it as
 * a NUL-terminated text to be released with korvex_free. */
KORVEX_FIT_API korvex_status korvex_fit_save(const korvex_fit *fit, const char *path);
KORVEX_FIT_API korvex_status korvex_fit_to_json(const korvex_fit *fit, char **text);
KORVEX_FIT_API void korvex_free(void *text);

/* A fit from a saved model: its parameter arrays and texts, scalar
 * "experts", and korvex_evaluate; nothing that belongs to the fitted data
 * (posteriors, trace, log-likelihood).  A file of a later format version, a
 * file that is not a korvex model, or a damaged one is KORVEX_INPUT_ERROR
 * (KORVEX_IO_ERROR when it cannot be read), never half read. */
KORVEX_FIT_API korvex_status korvex_fit_load(const char *path, korvex_fit **out);
KORVEX_FIT_API korvex_status korvex_fit_from_json(const char *text, korvex_fit **out);

/* ------------------------------------------------------------------------ */
/* Evaluation of a fitted model on new data                                  */
/* ------------------------------------------------------------------------ */

typedef struct korvex_evaluation korvex_evaluation;

/* Evaluates the fitted model on NEWDATA, a problem holding the fitted model's
 * columns by name (roles are taken from the model; other columns are
 * ignored).  Categorical labels are coded with the model's coding (an unseen
 * label is KORVEX_INPUT_ERROR naming row and column).  The source column may
 * be absent or hold missing values: those rows' source is unknown.  Arrays
 * (N rows of NEWDATA, in its order):
 *   "posteriors"     N x K  posterior probabilities given data and source
 *                           (given the data alone when the source is unknown)
 *   "expert"         N      most probable expert from 1 (0: excluded)
 *   "log_density"    N      ln of the joint density of data and own source
 *                           (of the data alone when the source is unknown)
 *   "source_probs"   N x 2  probability of the first and second source given
 *                           the data */
KORVEX_FIT_API korvex_status korvex_evaluate(const korvex_fit *fit, korvex_problem *newdata,
                                             korvex_evaluation **out);
KORVEX_FIT_API void korvex_evaluation_destroy(korvex_evaluation *evaluation);
KORVEX_FIT_API korvex_status korvex_evaluation_array(const korvex_evaluation *evaluation,
                                                     const char *name, korvex_array *out);

/* ------------------------------------------------------------------------ */
/* Fits over partitions (since 1.1)                                          */
/* ------------------------------------------------------------------------ */

/* For data held in partitions (on the workers of a cluster): each partition
 * is a problem of its own rows with the same family and roles.  The steps:
 *   1. korvex_summary_create on every partition (where its rows are);
 *   2. korvex_coding_create from all summaries, in partition order: the
 *      labels, the scales and the checks of whole columns a fit makes
 *      (constant, identical, collinear columns, the source's two values);
 *   3. korvex_partition_create on every partition with the coding;
 *   4. korvex_em_create, then until korvex_em_request gives KORVEX_PASS_NONE:
 *      run the request on every partition (korvex_partition_pass), add the
 *      sums in partition order (korvex_sums_add) and give the total to
 *      korvex_em_advance.
 * Summaries, codings, requests and sums travel as bytes (a header "KVX",
 * the object's kind, a format version; numbers in the machine's byte order,
 * checked when read).  Adding is entry by entry, so the result depends on
 * the partition order only, never on the order in which sums arrive.
 *
 * The alternation is the engine's, on the same scaled data: the first pass
 * gives the sums of the M-step from the caller's starting posteriors; every
 * E-step pass gives the log-likelihood (in the scaled units, as the engine
 * sums it) and the M-step's sums
 *   W_k = sum_i p_ik,  D_k = sum_i p_ik (x_i - c_k),
 *   DD_k = sum_i p_ik (x_i - c_k)(x_i - c_k)'
 * about the current means c_k, whence pi_k = W_k / sum W, mu_k = c_k + D_k /
 * W_k and Sigma_k = DD_k / W_k - (D_k / W_k)(D_k / W_k)'.  Each gate is then
 * refitted by Newton ascent on its weighted log-likelihood
 *   l_k(gamma) = sum_i p_ik ln g_k(s_i | x_i; gamma),
 * one pass per round giving l_k, its gradient sum_i p_ik (t_i - q_ik) z_i
 * and information sum_i p_ik q_ik (1 - q_ik) z_i z_i' at the trial gates
 * (t_i = 1 for the second source, q_ik the gate's probability of it), with
 * the engine's rule for its Newton steps (halvings, 1e-12 relative gain, 50
 * steps).  A step d = I^-1 g that promises l_k at most 1e-10 relative
 * (g'd / 2 <= 1e-10 max(1, |l_k|)) and moves no coefficient by more than
 * 1e-5 of the largest (or of 1) is taken whole, without a trial pass: the
 * ascent ends there, as it ends, one such step further, from the
 * derivatives of its last round.  An E-step pass takes the gates' terms at
 * a lead: each gate plus its last change times the ratio of its last two
 * changes (in [0, 1]), while EM moves it by at most 1e-3 of its largest
 * coefficient an iteration, so that late in a fit an iteration is often
 * the E-step pass alone.  It reaches the root of the score equations that
 * the library's M-step solves, so fits agree with korvex_estimate from the
 * same starting posteriors to the solvers' accuracy.  The convergence
 * rule, max_iterations and the stops are korvex_estimate's.  In the independence family the
 * sums also hold CS(k,l,c) = sum of p_ik over the i whose variable l takes
 * category c, whence P(c | k) = CS(k,l,c) / W_k, and the gates' columns are
 * the categorical codes, then the continuous columns.  In the location
 * family (since 1.2) the location variable is one of the categorical
 * variables (the categorical role's, then it), D is kept per cell,
 * D_kc = sum over the i of cell c of p_ik (x_i - c_kc) about the current
 * cell means c_kc, and DD about each row's own cell mean, whence the cell
 * means c_kc + D_kc / W_kc (W_kc = CS(k, location, c)) and the covariance
 * common to the cells (DD_k - sum_c W_kc d_kc d_kc') / W_k, d_kc = D_kc /
 * W_kc; a cell without weight under an expert stops the fit as in
 * korvex_estimate.  In the logistic family (since 1.2) the sums hold no
 * moments of the columns (only W), no Jacobian enters L, and each expert's
 * regression is refitted beside its gate, the same passes giving its
 *   b_k(beta) = sum_i p_ik [y_i eta - ln(1 + e^eta)],  eta = beta' (1, z_i),
 * gradient and information at trial coefficients, with the same rule for
 * the Newton steps, from the expert's current coefficients (0 at the
 * start); a column may be both continuous and an expert covariate, as in
 * korvex_estimate, and the covariates are checked as it checks them.  Its
 * E-step is the library's, which writes to "fort.30" in the working
 * directory of the process running korvex_partition_pass.  Every family
 * can be fitted over partitions; a level order given for a partition's
 * column is KORVEX_USAGE_ERROR.
 *
 * Since 1.2: once the stopping rule ends the fit, one finish pass at the
 * parameters of the last E-step gives, per expert k, the posterior weight
 * sum_i p_ik, the gate log-likelihood at the gates and at twice them, the
 * largest |eta_k(x_i)| over the individuals whose most probable expert is k
 * (a maximum over the partitions, not a sum) and the individuals every
 * expert excluded: what korvex_estimate's warnings read of the rows.
 * korvex_em_result then gives the fit as a korvex_fit; korvex_em_create_at
 * starts at the parameters of a fit (for instance of a sample of the rows,
 * by korvex_estimate) instead of from posteriors, and with several K runs
 * each K in turn and selects one as korvex_estimate does. */

typedef struct korvex_summary korvex_summary;
typedef struct korvex_coding korvex_coding;
typedef struct korvex_partition korvex_partition;
typedef struct korvex_sums korvex_sums;
typedef struct korvex_em korvex_em;

/* Which pass korvex_em_request asks for. */
typedef enum korvex_pass {
  KORVEX_PASS_NONE = 0,  /* the fit has ended */
  KORVEX_PASS_START = 1, /* sums from the caller's starting posteriors */
  KORVEX_PASS_ESTEP = 2, /* an E-step at the request's parameters */
  KORVEX_PASS_GATE = 3,  /* the gates' terms at trial coefficients */
  KORVEX_PASS_FINISH = 4 /* after the last E-step: what the warnings read (since 1.2) */
} korvex_pass;

/* The summary of the rows of ROWS (a problem whose roles and source are set;
 * its row names name rows in messages): rows, the source's labels and
 * counts, each continuous column's moments and extremes, which columns agree
 * on every row, and a checksum of the values.  Every value is checked as
 * korvex_problem_check checks it (KORVEX_INPUT_ERROR naming row and column).
 * Rows with case weights (korvex_problem_set_weights) are summed as
 * korvex_estimate's weighted fit sums them: every partition of a coding
 * weighted (else KORVEX_USAGE_ERROR from korvex_coding_create or
 * korvex_partition_create), the sums of w_i p_ik, the log-likelihood
 * sum_i w_i ln S_i, the scales the weighted standard deviations, W = sum
 * w_i for BIC and the Jacobian; the checks of the rows are unweighted, as
 * korvex_problem_check's.  (Earlier releases refused weighted rows with
 * KORVEX_USAGE_ERROR, and before 1.2 ignored their weights.)
 * korvex_summary_rows gives its number of rows and checksum (either pointer
 * may be NULL). */
KORVEX_FIT_API korvex_status korvex_summary_create(korvex_problem *rows, korvex_summary **out);
KORVEX_FIT_API void korvex_summary_destroy(korvex_summary *summary);
KORVEX_FIT_API korvex_status korvex_summary_rows(const korvex_summary *summary, int64_t *rows,
                                                 uint64_t *checksum);

/* The coding from the COUNT summaries SUMMARIES[COUNT] of every partition,
 * in partition order: KORVEX_INPUT_ERROR with the first problem of the data
 * as a whole (as korvex_problem_check words it). */
KORVEX_FIT_API korvex_status korvex_coding_create(const korvex_summary *const *summaries,
                                                  int64_t count, korvex_coding **out);
KORVEX_FIT_API void korvex_coding_destroy(korvex_coding *coding);

/* A partition: the rows of ROWS coded and scaled by CODING.  With EXPECTED
 * (may be NULL: the summary these rows gave before), rows whose number or
 * checksum differ are KORVEX_INPUT_ERROR naming the problem's origin ("...
 * has changed since the fit began"): rows read again after a loss must be
 * the rows the coding was built from. */
KORVEX_FIT_API korvex_status korvex_partition_create(korvex_problem *rows,
                                                     const korvex_coding *coding,
                                                     const korvex_summary *expected,
                                                     korvex_partition **out);
KORVEX_FIT_API void korvex_partition_destroy(korvex_partition *partition);

/* Runs the request REQUEST[SIZE] (bytes of korvex_em_request) over the
 * partition on the calling thread.  POST (NROW x NCOL, column-major, the
 * partition's rows in ROWS' order, K columns) are the starting posteriors:
 * needed by a start pass and by the gate passes that follow it when the
 * partition was made anew since; NULL otherwise.  The partition keeps the
 * posteriors of its last E-step for the gate passes of that iteration (and
 * makes them again from the request when it lost them). */
KORVEX_FIT_API korvex_status korvex_partition_pass(korvex_partition *partition, const void *request,
                                                   int64_t size, const double *post, int64_t nrow,
                                                   int64_t ncol, korvex_sums **out);
/* TOTAL += NEXT entry by entry (NEXT the sums of the next partition);
 * KORVEX_USAGE_ERROR for sums of different requests. */
KORVEX_FIT_API korvex_status korvex_sums_add(korvex_sums *total, const korvex_sums *next);
KORVEX_FIT_API void korvex_sums_destroy(korvex_sums *sums);

/* An EM fit over partitions: option "experts" (one K), "tolerance",
 * "max_iterations" (others are ignored, but for "standard_errors" and
 * "bootstrap": since 1.2 KORVEX_USAGE_ERROR "standard errors are not
 * available for a fit over partitions", as the sums carry no second
 * derivatives of L); KORVEX_INPUT_ERROR when the data are too few for K
 * experts.  Its first request is a start pass. */
KORVEX_FIT_API korvex_status korvex_em_create(const korvex_coding *coding,
                                              const korvex_options *options, korvex_em **out);
/* An EM fit over partitions that starts at the parameters of START, a fit
 * of the same family, columns, labels and source as the coding (for
 * instance korvex_estimate's fit of a sample of the rows; its scale may
 * differ: the parameters are carried over in the data's units):
 * KORVEX_USAGE_ERROR naming what differs, such as a categorical label the
 * sample lacks.  The first request is an E-step at those parameters (trace
 * entry 0), so no starting posteriors are needed; "iterations" counts the
 * M-steps after it, at most "max_iterations".  Options as korvex_em_create,
 * and "experts" may name several K ("1:4", "2,3,5") with "criterion": each
 * K is run in turn, in the order given, from START's candidate of that K
 * (START itself when it is a fit of one K; KORVEX_USAGE_ERROR when it holds
 * none of K), and the requests simply follow one another (each carries its
 * K).  With several K a K that cannot be fitted (its start failed on the
 * sample, a covariance not positive definite, too few individuals) is kept
 * with its error as korvex_estimate keeps it, and korvex_em_advance gives
 * KORVEX_FIT_FAILED only when every K has failed ("with K experts: ..."
 * for the first).  With one K a start covariance that is not positive
 * definite is KORVEX_FIT_FAILED here.  (Since 1.2.) */
KORVEX_FIT_API korvex_status korvex_em_create_at(const korvex_coding *coding,
                                                 const korvex_options *options,
                                                 const korvex_fit *start, korvex_em **out);
KORVEX_FIT_API void korvex_em_destroy(korvex_em *em);
/* The pass needed next in *KIND; with it (not KORVEX_PASS_NONE) *BYTES, a
 * request of *SIZE bytes to be released with korvex_free. */
KORVEX_FIT_API korvex_status korvex_em_request(const korvex_em *em, korvex_pass *kind, void **bytes,
                                               int64_t *size);
/* TOTAL, the current request's sums over every partition added in partition
 * order.  KORVEX_FIT_FAILED when the M-step stops the fit (an expert without
 * individuals, a covariance not positive definite, a log-likelihood not
 * finite; the message as korvex_estimate's start_error). */
KORVEX_FIT_API korvex_status korvex_em_advance(korvex_em *em, const korvex_sums *total);
/* The ended fit (korvex_em_request gave KORVEX_PASS_NONE; else
 * KORVEX_USAGE_ERROR) as a fit of korvex_estimate's kind, to be released with
 * korvex_fit_destroy: every accessor, korvex_fit_save, korvex_fit_to_json
 * and korvex_evaluate work on it, and with several K its candidates and
 * selection table (the selected K the smallest criterion, as korvex_estimate
 * selects).  It holds the parameter arrays, texts and "trace"; the scalars
 * "loglik", "free_parameters", "bic", "aic", "icl", "individuals",
 * "first_source_individuals", "experts", "iterations", "converged",
 * "excluded", "relative_change", "best_start" (0), "starts" (1); the one
 * start's arrays "start_loglik", "start_iterations", "start_converged",
 * "start_degenerate" and text "start_error"; and text "warnings", worded as
 * korvex_estimate words them from the finish pass (a separating gate, a
 * degenerate expert, individuals outside every expert, no convergence).
 * Nothing per individual (no "posteriors", "expert", ...: korvex_evaluate of
 * the fit on each partition's rows gives them), no "objective", no standard
 * errors.  (Since 1.2.) */
KORVEX_FIT_API korvex_status korvex_em_result(const korvex_em *em, korvex_fit **out);
/* Results, in the data's own units: arrays "weights" (K), "means" (P x K;
 * not in the location family, whose cell means korvex_em_result gives),
 * "covariances" (P x P x K), "gates" (K x G), "category_probs" (C x M x K,
 * independence and location families), "trace" (T, log-likelihood
 * after every E-step); scalars "loglik", "iterations" (M-steps after the
 * first), "converged", "excluded", "relative_change", "free_parameters",
 * "individuals", "bic" (= -2L + df ln N), "icl" (= BIC - 2 sum p ln p).
 * With several K they describe the K under way, and once the fit has ended
 * the selected one. */
KORVEX_FIT_API korvex_status korvex_em_array(const korvex_em *em, const char *name,
                                             korvex_array *out);
KORVEX_FIT_API korvex_status korvex_em_scalar(const korvex_em *em, const char *name, double *out);

/* Bytes of summaries, codings and sums (released with korvex_free), and
 * the objects again from them (KORVEX_INPUT_ERROR for bytes that are not
 * one, of a later version, or damaged). */
KORVEX_FIT_API korvex_status korvex_summary_to_bytes(const korvex_summary *summary, void **bytes,
                                                     int64_t *size);
KORVEX_FIT_API korvex_status korvex_summary_from_bytes(const void *bytes, int64_t size,
                                                       korvex_summary **out);
KORVEX_FIT_API korvex_status korvex_coding_to_bytes(const korvex_coding *coding, void **bytes,
                                                    int64_t *size);
KORVEX_FIT_API korvex_status korvex_coding_from_bytes(const void *bytes, int64_t size,
                                                      korvex_coding **out);
KORVEX_FIT_API korvex_status korvex_sums_to_bytes(const korvex_sums *sums, void **bytes,
                                                  int64_t *size);
KORVEX_FIT_API korvex_status korvex_sums_from_bytes(const void *bytes, int64_t size,
                                                    korvex_sums **out);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_FIT_H */

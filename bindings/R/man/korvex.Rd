\name{korvex}
\alias{korvex}
\title{Fit a two-source mixture of experts}
\description{
  Fits a mixture of \eqn{K} experts to individuals that come from two data
  sources.  Expert \eqn{k} has a mixing weight \eqn{\pi_k}, a density
  \eqn{f_k} of the individual's data and a source gate
  \eqn{g_k(s = 2 \mid x) = 1 / (1 + \exp(-\sum_j \gamma_{kj} x_j))}, a logistic
  regression without intercept on the gate columns.  The fit maximises
  \deqn{L = \sum_i \log \sum_k \pi_k f_k(x_i) g_k(s_i \mid x_i)}{L = sum_i log sum_k pi_k f_k(x_i) g_k(s_i | x_i)}
  by EM from several starts.  The estimation runs in the korvex engine; this
  function names the columns and their roles.
}
\usage{
korvex(formula, data, family = NULL, source, first = NULL, k = 2,
       subset, na.action = stats::na.fail,
       continuous = NULL, categorical = NULL, location = NULL,
       response = NULL, covariates = NULL, gates = NULL,
       starts = NULL, seed = NULL, tol = 1e-8, max_iter = 500, init = NULL,
       search = NULL, mstep = NULL, criterion = c("bic", "icl"), threads = 0, z = NULL, se = FALSE,
       bootstrap = 0, lines = NULL, progress = interactive(), model = TRUE,
       weights = NULL)
}
\arguments{
  \item{formula}{a formula.  One-sided (\code{~ conc + uptake + Type}) for
    the continuous, independence and location families: numeric terms are
    the continuous columns, factor, character and logical terms the
    categorical variables.  With a response (\code{y ~ x1 + x2}) it is the
    logistic family: the experts are logistic regressions of the binary
    response on the (numeric) terms.  \code{.} stands for every column of
    \code{data} but the source and the location variable.  Instead of a
    formula the columns may be named by role (\code{continuous},
    \code{categorical}, ...), as \command{korvex-fit} names them.}
  \item{data}{a data frame (or an object \code{as.data.frame} turns into
    one) holding the columns; variables not found there are taken from the
    formula's environment.}
  \item{family}{\code{"continuous"} (multivariate normal experts),
    \code{"independence"} (normal times independent categorical
    variables), \code{"location"} (normal whose mean depends on the cell of
    the location variable, times independent categorical variables) or
    \code{"logistic"}.  By default: logistic when there is a response,
    location when \code{location} is given, independence when there are
    categorical columns, otherwise continuous.}
  \item{source}{the column telling the two sources apart: its name, or a
    one-sided formula of one term (\code{~ Treatment == "chilled"}).  It must
    hold exactly two values.}
  \item{first}{the value of \code{source} that marks the first source; by
    default the engine's, the same in every front end: the first level of a
    factor, otherwise the smaller number, otherwise the first in byte order.
    Factors are coded in the order of their levels.}
  \item{k}{the number of experts; several values (\code{k = 1:6}) fit each
    and keep the one \code{criterion} prefers (see \code{selection} in
    Value).}
  \item{subset}{an expression saying which rows of \code{data} to use,
    evaluated in \code{data}.}
  \item{na.action}{what to do with rows holding missing values.  The
    default \code{na.fail} stops, naming the first such row (its number in
    \code{data}) and column; \code{na.omit} and \code{na.exclude} drop the
    rows (\code{na.exclude} pads \code{fitted} with \code{NA} for them).}
  \item{continuous, categorical}{column names (or one-sided formulas) of
    the continuous columns and the categorical variables, in addition to
    the formula's terms.  In the logistic family these are the gate
    columns.  A numeric column named in \code{categorical} is a categorical
    variable whose labels are its numbers.}
  \item{location}{the location family's cell variable: a column name or a
    one-sided formula.  When the location family has one categorical term
    and no \code{location}, that term is the cell variable.}
  \item{response, covariates}{the logistic family's binary response and
    expert covariates, when not given by the formula.}
  \item{gates}{the logistic family's gate columns (names or a one-sided
    formula; numeric ones continuous, others categorical); by default the
    expert covariates.}
  \item{starts}{independent starts per \code{k}; the best is kept.  By
    default the engine's number.}
  \item{seed}{the seed of the starting values, a whole number from 0 to
    \eqn{2^{53}}.  The engine has its own generator: a given seed leaves
    \code{.Random.seed} untouched, and the same seed gives the same fit in
    R, in Python and in \command{korvex-fit}.  Without a seed one is drawn
    from R's generator, so that \code{set.seed} makes the fit
    reproducible.}
  \item{tol}{convergence when the relative change of the log-likelihood is
    at most \code{tol}.}
  \item{max_iter}{EM iterations per start after the first; 0 keeps the
    starting values' first M-step.}
  \item{init}{the engine's start strategy, by name (\code{"split-merge"},
    random starts then split-and-merge moves, is the engine's default;
    \code{"kmeans"}: k-means on the scaled continuous columns);
    \code{NULL} for the default.}
  \item{search}{how widely the split-merge strategy searches:
    \code{"thorough"} (100 starts, every move from the 16 best optima, in
    stages), \code{"standard"} (20 starts, then from the 2 best optima the
    8 moves that rank first by the fit's posterior overlaps and expert
    weights, each to convergence, round after round while one improves) or
    \code{"quick"} (from the best optimum, 4 moves a round); \code{NULL}
    for the engine's default, \code{"thorough"}.}
  \item{mstep}{how each M-step is taken: \code{"library"} (the library's
    M-step, one call per expert), \code{"sums"} (the engine's M-step from
    sums over row blocks on every thread; continuous and independence
    families), or \code{"auto"}: sums once the rows times the gate's
    columns reach 200,000; \code{NULL} for the engine's default,
    \code{"auto"}.  Both reach the same optimum.}
  \item{criterion}{with several \code{k}, which criterion picks the fit:
    \code{"bic"} or \code{"icl"}.}
  \item{threads}{worker threads of the engine; 0 uses every core.  Results
    do not depend on it.}
  \item{z}{starting posteriors, one row per individual fitted (after
    \code{subset} and \code{na.action}) and one column per expert, rows
    summing to 1: the one start is the M-step from them.}
  \item{se}{compute standard errors from the observed information (the
    negated Hessian of the log-likelihood, by the engine), with Wald
    z-values and p-values for the gate and expert coefficients; see
    \code{se} in Value and the coefficient tables of \code{summary}.}
  \item{bootstrap}{a number \eqn{B > 0} of nonparametric bootstrap refits
    whose standard deviations the engine reports beside the standard
    errors (implies \code{se = TRUE}).}
  \item{lines}{the logistic family only: a file to receive the library's
    per-individual lines (one per individual and E-step), replaced.  By
    default they are discarded; they never go to the working directory.}
  \item{progress}{\code{TRUE} shows a text progress bar for each phase of
    the fit (starts, moves of each round, refinement, standard errors,
    bootstrap), each up to its own total, once a fit has run for half a
    second; \code{FALSE} shows nothing; a function is called after every EM
    iteration, at the end of every start and at every step of a phase with
    a list (\code{experts}, \code{start}, \code{starts}, \code{iteration}
    (-1 at the end of a start, -2 as a phase begins), \code{loglik},
    \code{change}, \code{error}, \code{phase}, \code{round}, \code{done},
    \code{total}; \code{done} never passes \code{total}) and stops the fit
    by returning \code{FALSE}.  R's interrupt (Ctrl-C) stops a fit in every
    case, standard errors and bootstrap included, after the step it is in.}
  \item{model}{keep the model frame in the result (\code{predict} without
    \code{newdata} and \code{plot} need it).}
  \item{weights}{case (frequency) weights, one per row of \code{data}, or
    the name of a column of it: a row of weight \eqn{w} counts as \eqn{w}
    rows (integer weights fit as the rows repeated, 0 leaves a row out);
    negative, missing and all-zero weights are refused, naming the row.
    The starting values do not see them; \code{bootstrap} refuses them.}
}
\details{
  Factor, character and logical columns are passed to the engine as labels
  and coded there as \command{korvex-fit} codes them (numeric order when
  every label is a number, otherwise alphabetical); the labels are kept in
  the result.  The source gates take the codes of the categorical
  variables as numbers.  The engine checks the data: a missing or infinite
  value, a constant or duplicated column, a source without two values, too
  few individuals for the parameters (\code{k} larger than the data allow)
  stop with a message naming row and column.  Errors are conditions of
  class \code{"korvex_error"} and, by kind, \code{"korvex_input_error"},
  \code{"korvex_usage_error"}, \code{"korvex_fit_failed"} or
  \code{"korvex_cancelled"}; an interrupted fit also signals an
  \code{"interrupt"} condition.  The engine's warnings (a start that did not
  converge, individuals every expert excluded) become R warnings.
}
\value{
  An object of class \code{"korvex"}, a list with
  \item{call}{the call.}
  \item{family, k}{the family and the number of experts kept.}
  \item{parameters}{a list of \code{weights} (\eqn{K}), and as the family
    has them \code{means} (\eqn{P \times K}{P x K}), \code{covariances}
    (\eqn{P \times P \times K}{P x P x K}), \code{category_probs}
    (\eqn{C \times M \times K}{C x M x K}: probability of category \eqn{m}
    of variable \eqn{c}, 0 past a variable's own categories; the labels are
    in \code{labels}), \code{cell_means} (\eqn{L \times P \times K}{L x P x
    K}), \code{expert_coefs} (\eqn{Q \times K}{Q x K}: intercept, then the
    covariates) and \code{gates} (\eqn{K \times G}{K x G}), all in the
    data's units and with dimnames.  These are the engine's orientations:
    the expert index last, as in mclust.  The Python package holds the
    same numbers with the expert index first, as scikit-learn does
    (\code{means[, k]} here is \code{means_[k]} there); gates and
    posteriors have the same shape in both.}
  \item{z}{the posterior probabilities, one row per individual.}
  \item{classification}{the most probable expert of each individual
    (\code{NA} for one every expert excluded).}
  \item{loglik, df, bic, aic, icl}{log-likelihood, number of free
    parameters and the criteria (\eqn{BIC = -2L + df \log n}).}
  \item{n, n_first}{individuals fitted, and those from the first source.}
  \item{trace, iterations, converged}{the log-likelihood after every
    E-step of the kept start, its iterations and whether it converged.}
  \item{starts, best_start}{a data frame of the starts (log-likelihood,
    iterations, converged, why a start failed) and the kept one.}
  \item{selection}{with several \code{k}: a data frame of \code{k},
    \code{loglik}, \code{df}, \code{bic}, \code{icl}, \code{converged},
    \code{starts_at_best}, its attribute \code{"selected"} the row kept;
    \code{NULL} otherwise.}
  \item{own_source_prob, excluded}{each individual's fitted probability of
    its own source, and whether every expert excluded it.}
  \item{source, roles, labels}{the source column and its two labels, the
    columns of each role, the labels of every categorical column in code
    order.}
  \item{warnings}{the engine's warnings.}
  \item{se}{with \code{se = TRUE}: the standard errors laid out as
    \code{parameters} (\code{NaN} where a parameter has none, for instance
    a gate that separates the sources; \code{notes} says why), Wald
    \code{z_gates}, \code{p_gates}, \code{z_expert_coefs},
    \code{p_expert_coefs}, the covariance matrix of the free parameters
    (\code{covariance}, what \code{vcov} returns), and with
    \code{bootstrap} the bootstrap's
    standard deviations (\code{bootstrap}) and its number of converged
    refits; \code{NULL} otherwise.}
  \item{seed, control}{the seed used and the options.}
  \item{model, na.action}{the model frame and the rows \code{na.action}
    removed.}
  The engine's fit, which \code{predict} evaluates, is held in
  \code{engine} together with its model document; a fit saved with
  \code{saveRDS} and read back is made again from the document when first
  used, with the same results to the bit.  \code{\link{korvex_write_model}}
  writes the document for \command{korvex-fit} and Python.
}
\seealso{
  \code{\link{summary.korvex}}, \code{\link{predict.korvex}},
  \code{\link{plot.korvex}}, \code{\link{korvex-methods}},
  \code{\link{korvex_read_model}}, \code{\link{korvex-package}}.
}
\examples{
fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment", k = 2,
              seed = 1, progress = FALSE)
fit
BIC(fit)
head(predict(fit, newdata = CO2))

## A categorical variable with its labels, and na.omit.
co2 <- CO2
co2$uptake[5] <- NA
ind <- korvex(~ uptake + Type, data = co2, source = "Treatment",
              family = "independence", na.action = na.omit, seed = 1,
              progress = FALSE)
summary(ind)
}
\keyword{models}
\keyword{cluster}

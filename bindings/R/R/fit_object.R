## The object of class "korvex": the engine's results with R's names on them.
## Arrays keep the engine's orientation (experts last, except the gates,
## which are experts x gate columns), as the Python package does.

.kx_fit_arrays <- c("weights", "means", "covariances", "category_probs", "cell_means",
                    "expert_coefs", "gates", "posteriors", "expert", "own_source_prob", "excluded",
                    "trace", "start_loglik", "start_iterations", "start_converged",
                    "selection_experts", "selection_loglik", "selection_free_parameters",
                    "selection_bic", "selection_icl", "selection_converged",
                    "selection_starts_at_best")
.kx_fit_scalars <- c("loglik", "free_parameters", "bic", "aic", "icl", "individuals",
                     "first_source_individuals", "experts", "iterations", "converged",
                     "best_start", "excluded", "selected")
.kx_fit_texts <- c("family", "continuous", "categorical", "gate_columns", "expert_covariates",
                   "source", "start_error", "warnings")

.kx_expert_names <- function(k) paste0("expert", seq_len(k))

.kx_with_dimnames <- function(a, ...) {
  if (is.null(a)) return(NULL)
  dn <- list(...)
  if (is.null(dim(a))) {
    names(a) <- dn[[1L]]
  } else {
    dimnames(a) <- dn
  }
  a
}

.kx_fit_object <- function(handle, mf, roles) {
  got <- .kx_get(handle, .kx_fit_arrays, .kx_fit_scalars, .kx_fit_texts)
  a <- got$arrays
  s <- got$scalars
  tx <- got$texts
  label_columns <- unique(c(tx$categorical, roles$location, roles$response, tx$source[1L]))
  labels <- if (length(label_columns))
    .kx_get(handle, texts = paste0("labels:", label_columns))$texts else list()
  names(labels) <- sub("^labels:", "", names(labels))
  labels <- labels[!vapply(labels, is.null, TRUE)]

  K <- as.integer(s[["experts"]])
  experts <- .kx_expert_names(K)
  cont <- tx$continuous
  cats <- tx$categorical
  location <- if (length(roles$location)) roles$location else NULL
  p <- list(weights = .kx_with_dimnames(a$weights, experts))
  if (!is.null(a$means)) p$means <- .kx_with_dimnames(a$means, cont, experts)
  if (!is.null(a$covariances)) p$covariances <- .kx_with_dimnames(a$covariances, cont, cont, experts)
  if (!is.null(a$category_probs) && length(cats))
    p$category_probs <- .kx_with_dimnames(a$category_probs, cats,
                                          as.character(seq_len(dim(a$category_probs)[2L])), experts)
  if (!is.null(a$cell_means))
    p$cell_means <- .kx_with_dimnames(a$cell_means, labels[[location]], cont, experts)
  if (!is.null(a$expert_coefs))
    p$expert_coefs <- .kx_with_dimnames(a$expert_coefs, c("(Intercept)", tx$expert_covariates), experts)
  p$gates <- .kx_with_dimnames(a$gates, experts, tx$gate_columns)

  rn <- rownames(mf)
  classification <- as.integer(a$expert)
  classification[classification == 0L] <- NA_integer_
  names(classification) <- rn
  nstart <- length(a$start_loglik)
  start_error <- if (length(tx$start_error)) tx$start_error else rep("", nstart)
  starts <- data.frame(loglik = a$start_loglik, iterations = as.integer(a$start_iterations),
                       converged = a$start_converged == 1, error = start_error,
                       stringsAsFactors = FALSE)
  selection <- NULL
  if (length(a$selection_experts) > 1L) {
    selection <- data.frame(k = as.integer(a$selection_experts), loglik = a$selection_loglik,
                            df = a$selection_free_parameters, bic = a$selection_bic,
                            icl = a$selection_icl, converged = a$selection_converged == 1,
                            starts_at_best = as.integer(a$selection_starts_at_best))
    attr(selection, "selected") <- as.integer(s[["selected"]]) + 1L
  }

  structure(list(
    call = NULL,
    family = tx$family,
    k = K,
    parameters = p,
    z = .kx_with_dimnames(a$posteriors, rn, experts),
    classification = classification,
    loglik = s[["loglik"]],
    df = s[["free_parameters"]],
    bic = s[["bic"]],
    aic = s[["aic"]],
    icl = s[["icl"]],
    n = as.integer(s[["individuals"]]),
    n_first = as.integer(s[["first_source_individuals"]]),
    trace = a$trace,
    iterations = as.integer(s[["iterations"]]),
    converged = s[["converged"]] == 1,
    starts = starts,
    best_start = as.integer(s[["best_start"]]) + 1L,
    selection = selection,
    warnings = tx$warnings,
    own_source_prob = .kx_with_dimnames(a$own_source_prob, rn),
    excluded = .kx_with_dimnames(a$excluded == 1, rn),
    source = list(column = tx$source[1L], first = tx$source[2L], second = tx$source[3L]),
    roles = c(roles, list(gate_columns = tx$gate_columns)),
    labels = labels,
    handle = handle),
    class = "korvex")
}

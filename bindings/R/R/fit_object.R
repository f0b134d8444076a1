## The object of class "korvex": the engine's results with R's names on them.
## Arrays keep the engine's orientation: experts last, except the gates,
## which are experts x gate columns.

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
                   "source", "start_error", "warnings", "location", "response", "se_notes",
                   "se_parameters", "se_parameter_arrays")
.kx_se_arrays <- c(paste0("se:", c("weights", "means", "covariances", "category_probs", "cell_means",
                                   "expert_coefs", "gates")),
                   "z:gates", "p:gates", "z:expert_coefs", "p:expert_coefs", "se_covariance",
                   "se_parameter_offsets")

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

## The parameter arrays of A (and, with PREFIX "se:", their standard
## errors) with dimnames from the texts TX and the LABELS.
.kx_parameters <- function(a, tx, labels, K, prefix = "") {
  experts <- .kx_expert_names(K)
  get <- function(n) a[[paste0(prefix, n)]]
  cont <- tx$continuous
  cats <- tx$categorical
  p <- list()
  if (!is.null(get("weights"))) p$weights <- .kx_with_dimnames(get("weights"), experts)
  if (!is.null(get("means"))) p$means <- .kx_with_dimnames(get("means"), cont, experts)
  if (!is.null(get("covariances"))) p$covariances <- .kx_with_dimnames(get("covariances"), cont, cont, experts)
  if (!is.null(get("category_probs")) && length(cats))
    p$category_probs <- .kx_with_dimnames(get("category_probs"), cats,
                                          as.character(seq_len(dim(get("category_probs"))[2L])), experts)
  if (!is.null(get("cell_means")))
    p$cell_means <- .kx_with_dimnames(get("cell_means"), labels[[tx$location]], cont, experts)
  if (!is.null(get("expert_coefs")))
    p$expert_coefs <- .kx_with_dimnames(get("expert_coefs"), c("(Intercept)", tx$expert_covariates), experts)
  if (!is.null(get("gates"))) p$gates <- .kx_with_dimnames(get("gates"), experts, tx$gate_columns)
  p
}

## The labels of every label column of a fit, by column.
.kx_labels <- function(handle, tx) {
  label_columns <- unique(c(tx$categorical, tx$location, tx$response, tx$source[1L]))
  labels <- if (length(label_columns))
    .kx_get(handle, texts = paste0("labels:", label_columns))$texts else list()
  names(labels) <- sub("^labels:", "", names(labels))
  labels[!vapply(labels, is.null, TRUE)]
}

## The engine's fit of an object, kept in an environment with the fit's
## model document: R saves neither an external pointer's target nor
## anything it cannot serialise, so a fit read back by readRDS() is made
## again from the document (the same numbers, to the bit) when first used.
.kx_engine <- function(handle) {
  engine <- new.env(parent = emptyenv())
  engine$handle <- handle
  engine$model <- .kx_value(.Call(C_kx_fit_to_json, handle), "json")
  engine
}

.kx_handle <- function(object) {
  engine <- object$engine
  if (!isTRUE(.Call(C_kx_handle_alive, engine$handle)))
    engine$handle <- .kx_value(.Call(C_kx_fit_from_json, engine$model, TRUE), "handle")
  engine$handle
}

.kx_fit_object <- function(handle, mf, roles, se = FALSE, bootstrap = FALSE) {
  boot_arrays <- if (bootstrap) sub("^se:", "bootstrap_se:", .kx_se_arrays[1:7])
  got <- .kx_get(handle, c(.kx_fit_arrays, if (se) .kx_se_arrays, boot_arrays),
                 c(.kx_fit_scalars, if (bootstrap) "bootstrap_replicates"), .kx_fit_texts)
  a <- got$arrays
  s <- got$scalars
  tx <- got$texts
  ## Roles the engine took by type are the fit's.
  if (is.null(roles))
    roles <- list(continuous = tx$continuous, categorical = setdiff(tx$categorical, tx$location),
                  location = as.character(tx$location), response = as.character(tx$response),
                  covariates = tx$expert_covariates)
  if (is.null(tx$location) && length(roles$location)) tx$location <- roles$location
  if (is.null(tx$response) && length(roles$response)) tx$response <- roles$response
  labels <- .kx_labels(handle, tx)

  K <- as.integer(s[["experts"]])
  experts <- .kx_expert_names(K)
  p <- .kx_parameters(a, tx, labels, K)
  inference <- NULL
  if (se) {
    inference <- .kx_parameters(a, tx, labels, K, "se:")
    for (w in c("z:gates", "p:gates", "z:expert_coefs", "p:expert_coefs"))
      if (!is.null(a[[w]])) inference[[sub(":", "_", w)]] <- array(a[[w]], dim(a[[w]]),
                                                                 dimnames(p[[sub("^.:", "", w)]]))
    inference$notes <- tx$se_notes
    if (!is.null(a$se_covariance)) {
      inference$covariance <- matrix(a$se_covariance, nrow(a$se_covariance),
                                     dimnames = list(tx$se_parameters, tx$se_parameters))
      ## Where each free parameter sits among the parameter arrays.
      inference$places <- data.frame(array = as.character(tx$se_parameter_arrays),
                                     offset = as.vector(a$se_parameter_offsets),
                                     stringsAsFactors = FALSE)
    }
  }
  if (bootstrap) {
    inference$bootstrap <- .kx_parameters(a, tx, labels, K, "bootstrap_se:")
    inference$bootstrap_replicates <- as.integer(s[["bootstrap_replicates"]])
  }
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
    se = inference,
    engine = .kx_engine(handle)),
    class = "korvex")
}

## Saved models: the engine's model document ("korvex-model"), which
## korvex-fit and the Python package read and write too.

korvex_write_model <- function(object, path) {
  if (!inherits(object, c("korvex", "korvex_model")))
    stop("korvex: object must be a fit from korvex() or a model from korvex_read_model()", call. = FALSE)
  .kx_value(.Call(C_kx_fit_save, .kx_handle(object), path.expand(path)), "path")
  invisible(path)
}

korvex_read_model <- function(path) {
  handle <- .kx_value(.Call(C_kx_fit_from_json, path.expand(path), FALSE), "handle")
  got <- .kx_get(handle, .kx_fit_arrays, "experts", .kx_fit_texts)
  tx <- got$texts
  labels <- .kx_labels(handle, tx)
  K <- as.integer(got$scalars[["experts"]])
  roles <- list(continuous = tx$continuous, categorical = setdiff(tx$categorical, tx$location),
                location = as.character(tx$location), response = as.character(tx$response),
                covariates = tx$expert_covariates, gate_columns = tx$gate_columns)
  columns <- unique(c(roles$continuous, roles$categorical, roles$location, roles$response,
                      roles$covariates, tx$source[1L]))
  structure(list(
    family = tx$family, k = K, parameters = .kx_parameters(got$arrays, tx, labels, K),
    source = list(column = tx$source[1L], first = tx$source[2L], second = tx$source[3L]),
    roles = roles, labels = labels, path = path,
    variables = stats::setNames(lapply(columns, as.name), columns), env = baseenv(),
    engine = .kx_engine(handle)),
    class = "korvex_model")
}

print.korvex_model <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("korvex model: %s family, %d expert%s, read from %s\n", x$family, x$k,
              if (x$k == 1L) "" else "s", x$path))
  cat(sprintf("columns: %s; source %s (%s first)\n", paste(setdiff(names(x$variables), x$source$column),
                                                          collapse = ", "),
              x$source$column, dQuote(x$source$first, FALSE)))
  cat("\nMixing weights:\n")
  print(x$parameters$weights, digits = digits)
  invisible(x)
}

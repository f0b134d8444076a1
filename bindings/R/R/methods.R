## S3 methods of "korvex" fits.

print.korvex <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("korvex fit: %s family, %d expert%s, %d individuals (%d from source %s)\n",
              x$family, x$k, if (x$k == 1L) "" else "s", x$n, x$n_first, dQuote(x$source$first, FALSE)))
  cat(sprintf("log-likelihood %s, %s free parameters, BIC %s (%s after %d iterations)\n",
              format(x$loglik, digits = digits + 3L), format(x$df),
              format(x$bic, digits = digits + 3L),
              if (x$converged) "converged" else "not converged", x$iterations))
  cat("\nMixing weights:\n")
  print(x$parameters$weights, digits = digits)
  cat(sprintf("\nGates (log-odds of source %s, no intercept):\n", dQuote(x$source$second, FALSE)))
  print(x$parameters$gates, digits = digits)
  if (length(x$warnings)) cat("\nWarnings:\n", paste0("  ", x$warnings, "\n"), sep = "")
  invisible(x)
}

summary.korvex <- function(object, ...) {
  p <- object$parameters
  experts <- names(p$weights)
  sizes <- table(factor(object$classification, levels = seq_len(object$k), labels = experts),
                 useNA = "no")
  categories <- NULL
  if (!is.null(p$category_probs)) {
    categories <- lapply(dimnames(p$category_probs)[[1L]], function(v) {
      lab <- object$labels[[v]]
      m <- p$category_probs[v, seq_along(lab), , drop = TRUE]
      m <- matrix(m, nrow = length(lab), dimnames = list(lab, experts))
      m
    })
    names(categories) <- dimnames(p$category_probs)[[1L]]
  }
  ## Coefficient tables of the gates (and the logistic experts) when the fit
  ## has standard errors.
  tables <- NULL
  if (!is.null(object$se$gates)) {
    table_of <- function(est, se, z, pv, names)
      matrix(c(est, se, z, pv), ncol = 4L,
             dimnames = list(names, c("Estimate", "Std. Error", "z value", "Pr(>|z|)")))
    se <- object$se
    tables$gates <- lapply(stats::setNames(experts, experts), function(k)
      table_of(p$gates[k, ], se$gates[k, ], se$z_gates[k, ], se$p_gates[k, ], colnames(p$gates)))
    if (!is.null(p$expert_coefs))
      tables$experts <- lapply(stats::setNames(experts, experts), function(k)
        table_of(p$expert_coefs[, k], se$expert_coefs[, k], se$z_expert_coefs[, k],
                 se$p_expert_coefs[, k], rownames(p$expert_coefs)))
  }
  structure(list(
    call = object$call, family = object$family, k = object$k, n = object$n,
    coefficients = tables, se_notes = object$se$notes,
    n_first = object$n_first, source = object$source, loglik = object$loglik, df = object$df,
    aic = object$aic, bic = object$bic, icl = object$icl, converged = object$converged,
    iterations = object$iterations, starts = nrow(object$starts), best_start = object$best_start,
    failed_starts = sum(nzchar(object$starts$error)), excluded = sum(object$excluded),
    sizes = sizes, weights = p$weights, means = p$means,
    sd = if (!is.null(p$covariances))
      apply(p$covariances, 3L, function(s) sqrt(diag(s))) else NULL,
    cell_means = p$cell_means, categories = categories, expert_coefs = p$expert_coefs,
    gates = p$gates, warnings = object$warnings, selection = object$selection),
    class = "summary.korvex")
}

print.summary.korvex <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!is.null(x$call)) cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Two-source mixture of experts, %s family, %d expert%s\n", x$family, x$k,
              if (x$k == 1L) "" else "s"))
  cat(sprintf("%d individuals: %d from source %s, %d from source %s\n", x$n, x$n_first,
              dQuote(x$source$first, FALSE), x$n - x$n_first, dQuote(x$source$second, FALSE)))
  if (x$excluded > 0L) cat(sprintf("%d individuals excluded by every expert\n", x$excluded))
  info <- c("log-likelihood" = x$loglik, df = x$df, AIC = x$aic, BIC = x$bic, ICL = x$icl)
  print(info, digits = digits + 3L)
  cat(sprintf("%s after %d iterations; best of %d start%s%s\n",
              if (x$converged) "Converged" else "Not converged", x$iterations, x$starts,
              if (x$starts == 1L) "" else "s",
              if (x$failed_starts > 0L) sprintf(" (%d failed)", x$failed_starts) else ""))
  cat("\nExperts:\n")
  print(data.frame(weight = x$weights, individuals = as.vector(x$sizes), row.names = names(x$weights)),
        digits = digits)
  if (!is.null(x$means)) {
    cat("\nMeans:\n")
    print(x$means, digits = digits)
    cat("\nStandard deviations:\n")
    print(matrix(x$sd, nrow = nrow(x$means), dimnames = dimnames(x$means)), digits = digits)
  }
  if (!is.null(x$cell_means)) {
    cat("\nCell means:\n")
    for (k in dimnames(x$cell_means)[[3L]]) {
      cat(k, ":\n", sep = "")
      print(x$cell_means[, , k, drop = TRUE], digits = digits)
    }
  }
  for (v in names(x$categories)) {
    cat(sprintf("\nCategory probabilities of %s:\n", v))
    print(x$categories[[v]], digits = digits)
  }
  if (!is.null(x$expert_coefs)) {
    cat("\nExpert coefficients (log-odds of the response):\n")
    print(x$expert_coefs, digits = digits)
  }
  cat(sprintf("\nGates (log-odds of source %s, no intercept):\n", dQuote(x$source$second, FALSE)))
  print(x$gates, digits = digits)
  for (what in names(x$coefficients)) {
    for (k in names(x$coefficients[[what]])) {
      cat(sprintf("\n%s of %s, with standard errors from the observed information:\n",
                  if (what == "gates") "Gate coefficients" else "Expert coefficients", k))
      stats::printCoefmat(x$coefficients[[what]][[k]], digits = digits, na.print = "none")
    }
  }
  if (length(x$se_notes)) cat("\nStandard errors:\n", paste0("  ", x$se_notes, "\n"), sep = "")
  if (!is.null(x$selection)) {
    cat("\nModel selection over K:\n")
    sel <- x$selection
    mark <- ifelse(seq_len(nrow(sel)) == attr(sel, "selected"), "*", "")
    print(cbind(sel, selected = mark), digits = digits + 3L, row.names = FALSE)
  }
  if (length(x$warnings)) cat("\nWarnings:\n", paste0("  ", x$warnings, "\n"), sep = "")
  invisible(x)
}

logLik.korvex <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$n, class = "logLik")
}

nobs.korvex <- function(object, ...) object$n

## The covariance matrix of the free parameters, the inverse of the observed
## information, as the engine computed it (fit with se = TRUE).
vcov.korvex <- function(object, ...) {
  if (is.null(object$se$covariance))
    stop("korvex: the fit has no standard errors; fit with se = TRUE", call. = FALSE)
  object$se$covariance
}

## Every parameter as one named vector: "weights[expert1]",
## "means[conc,expert2]", "gates[expert1,uptake]", ...; category
## probabilities only for the categories each variable has.
coef.korvex <- function(object, ...) {
  flat <- function(a, what) {
    dn <- if (is.null(dim(a))) list(names(a)) else dimnames(a)
    grid <- expand.grid(dn, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
    stats::setNames(as.vector(a), paste0(what, "[", do.call(paste, c(grid, sep = ",")), "]"))
  }
  p <- object$parameters
  if (!is.null(p$category_probs)) {
    a <- p$category_probs
    dimnames(a)[[2L]] <- rep("", dim(a)[2L])
    v <- flat(a, "category_probs")
    grid <- expand.grid(var = dimnames(a)[[1L]], m = seq_len(dim(a)[2L]), k = dimnames(a)[[3L]],
                        KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
    have <- grid$m <= vapply(grid$var, function(g) length(object$labels[[g]]), 1L)
    lab <- mapply(function(g, m) object$labels[[g]][m], grid$var[have], grid$m[have])
    v <- stats::setNames(v[have], sprintf("category_probs[%s=%s,%s]", grid$var[have], lab, grid$k[have]))
    p$category_probs <- NULL
  } else {
    v <- NULL
  }
  out <- unlist(lapply(names(p), function(n) flat(p[[n]], n)))
  c(out, v)
}

fitted.korvex <- function(object, ...) stats::naresid(object$na.action, object$z)

formula.korvex <- function(x, ...) {
  if (is.null(x$formula)) stop("korvex: this fit was given column roles, not a formula", call. = FALSE)
  x$formula
}

update.korvex <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) stop("korvex: the fit keeps no call to update", call. = FALSE)
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.)) call$formula <- stats::update.formula(stats::formula(object), formula.)
  for (nm in names(extras)) call[[nm]] <- extras[[nm]]
  if (evaluate) eval(call, parent.frame()) else call
}

## The columns of NEWDATA the model needs, evaluated as the fit evaluated its
## terms; the source is optional (unknown when absent or NA).
.kx_new_columns <- function(object, newdata) {
  src <- object$source$column
  if (is.null(newdata)) {
    if (is.null(object$model))
      stop("korvex: the fit kept no model frame (model = FALSE, or a model read from a file); give newdata",
           call. = FALSE)
    return(object$model)
  }
  newdata <- as.data.frame(newdata)
  cols <- lapply(names(object$variables), function(nm) {
    e <- object$variables[[nm]]
    v <- tryCatch(eval(e, newdata, object$env), error = function(err) err)
    if (inherits(v, "error") || is.function(v) || is.null(v)) {
      if (nm == src) return(NULL)
      stop(sprintf("korvex: newdata has no column %s the model needs (%s)", nm,
                   if (inherits(v, "error")) conditionMessage(v) else "not found"), call. = FALSE)
    }
    if (length(v) == 1L && nrow(newdata) != 1L) v <- rep(v, nrow(newdata))
    if (NROW(v) != nrow(newdata))
      stop(sprintf("korvex: column %s of newdata has %d values for %d rows", nm, NROW(v), nrow(newdata)),
           call. = FALSE)
    v
  })
  names(cols) <- names(object$variables)
  cols <- cols[!vapply(cols, is.null, TRUE)]
  out <- as.data.frame(cols, optional = TRUE, stringsAsFactors = FALSE)
  names(out) <- names(cols)
  rownames(out) <- rownames(newdata)
  out
}

predict.korvex <- function(object, newdata = NULL,
                           type = c("posterior", "class", "source", "density"), log = FALSE, ...) {
  type <- match.arg(type)
  frame <- .kx_new_columns(object, newdata)
  rn <- rownames(frame)
  src <- object$source$column
  needed <- setdiff(names(frame), src)
  ok <- stats::complete.cases(frame[needed])
  experts <- names(object$parameters$weights)
  n <- nrow(frame)
  if (type == "posterior" || type == "source") {
    out <- matrix(NA_real_, n, if (type == "posterior") object$k else 2L,
                  dimnames = list(rn, if (type == "posterior") experts
                                      else c(object$source$first, object$source$second)))
  } else {
    out <- stats::setNames(if (type == "class") rep(NA_integer_, n) else rep(NA_real_, n), rn)
  }
  if (!any(ok)) return(out)
  keep <- frame[ok, , drop = FALSE]
  columns <- lapply(names(keep), function(nm) {
    x <- keep[[nm]]
    if (nm %in% object$roles$covariates && is.logical(x)) x <- as.double(x)
    .kx_engine_column(x, nm)
  })
  names(columns) <- names(keep)
  problem <- .kx_problem(object$family, columns, rows = which(ok), origin = "newdata")
  if (object$family == "logistic") {
    .kx_lines_begin(NULL)
    on.exit(.kx_lines_end(), add = TRUE)
  }
  got <- .kx_evaluate(.kx_handle(object), problem,
                      c("posteriors", "expert", "log_density", "source_probs"))
  if (type == "posterior") {
    out[ok, ] <- got$posteriors
  } else if (type == "source") {
    out[ok, ] <- got$source_probs
  } else if (type == "class") {
    cls <- as.integer(got$expert)
    cls[cls == 0L] <- NA_integer_
    out[ok] <- cls
  } else {
    out[ok] <- if (isTRUE(log)) got$log_density else exp(got$log_density)
  }
  out
}

predict.korvex_model <- predict.korvex

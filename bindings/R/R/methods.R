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

## Every parameter, one row each, in the order of the parameter arrays (each
## flattened column-major): its name ("weights[expert1]",
## "means[conc,expert2]", "category_probs[Type=Quebec,expert1]", ...), value,
## array and 0-based offset in it; `free_offset` is the offset of the free
## parameter that stands for it (the lower covariance triangle for the
## upper), `group` the simplex it belongs to (weights; one variable's
## category probabilities in one expert) and `last` whether it is that
## simplex's last member, one minus the others.  Category probabilities are
## listed only for the categories each variable has.
.kx_coef_table <- function(object) {
  p <- object$parameters
  parts <- lapply(names(p), function(n) {
    a <- p[[n]]
    d <- if (is.null(dim(a))) length(a) else dim(a)
    dn <- if (is.null(dim(a))) list(names(a)) else dimnames(a)
    at <- arrayInd(seq_along(a), d)
    offset <- seq_along(a) - 1
    free_offset <- offset
    keep <- rep(TRUE, length(a))
    group <- rep(NA_character_, length(a))
    last <- rep(FALSE, length(a))
    labs <- lapply(seq_along(d), function(j) dn[[j]][at[, j]])
    if (n == "weights" && length(a) > 1L) {
      group[] <- "weights"
      last <- at[, 1L] == length(a)
    } else if (n == "covariances") {
      upper <- at[, 1L] < at[, 2L]
      free_offset[upper] <- (at[upper, 2L] - 1) + (at[upper, 1L] - 1) * d[1L] +
        (at[upper, 3L] - 1) * d[1L] * d[2L]
    } else if (n == "category_probs") {
      ncat <- vapply(dn[[1L]], function(v) length(object$labels[[v]]), 1L)
      keep <- at[, 2L] <= ncat[at[, 1L]]
      lab <- rep("", length(a))
      lab[keep] <- mapply(function(v, m) object$labels[[v]][m], dn[[1L]][at[keep, 1L]], at[keep, 2L])
      labs <- list(paste0(labs[[1L]], "=", lab), labs[[3L]])
      group <- paste("category_probs", at[, 1L], at[, 3L])
      last <- at[, 2L] == ncat[at[, 1L]]
    }
    data.frame(name = paste0(n, "[", do.call(paste, c(labs, sep = ",")), "]"),
               value = as.vector(a), array = n, offset = offset, free_offset = free_offset,
               group = group, last = last, stringsAsFactors = FALSE)[keep, , drop = FALSE]
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

## Every parameter as one named vector, named as .kx_coef_table says.
coef.korvex <- function(object, ...) {
  tab <- .kx_coef_table(object)
  stats::setNames(tab$value, tab$name)
}

## The covariance matrix of coef(), rows and columns named alike: the
## inverse of the observed information in the free parameters as the engine
## computed it (fit with se = TRUE), carried to every parameter through the
## Jacobian J of coef() in them (1 for a free parameter and its mirror, -1
## for the last member of a simplex in each of the others), V = J I^-1 J'.
## NA for a parameter without a standard error (on the boundary of its
## range, not identified, or a function of one that is).
vcov.korvex <- function(object, ...) {
  if (is.null(object$se$covariance) || is.null(object$se$places))
    stop("korvex: the fit has no standard errors; fit with se = TRUE", call. = FALSE)
  V <- object$se$covariance
  places <- object$se$places
  tab <- .kx_coef_table(object)
  j <- match(paste(tab$array, tab$free_offset), paste(places$array, places$offset))
  J <- matrix(0, nrow(tab), nrow(places))
  none <- is.na(j)
  J[cbind(which(!none), j[!none])] <- 1
  for (i in which(tab$last & none)) {
    members <- j[which(tab$group == tab$group[i] & !tab$last)]
    members <- members[!is.na(members)]
    if (length(members)) {
      J[i, members] <- -1
      none[i] <- FALSE
    }
  }
  singular <- is.na(diag(V))
  V[singular, ] <- 0
  V[, singular] <- 0
  out <- J %*% V %*% t(J)
  missing <- none | rowSums(J[, singular, drop = FALSE] != 0) > 0
  out[missing, ] <- NA_real_
  out[, missing] <- NA_real_
  dimnames(out) <- list(tab$name, tab$name)
  out
}

## Wald intervals coef +- z sqrt(diag(vcov)), z the normal quantile of the
## level, as confint.default() gives them.
confint.korvex <- function(object, parm, level = 0.95, ...) {
  if (is.null(object$se$covariance))
    stop("korvex: confint() needs standard errors: fit with se = TRUE (Wald intervals) or bootstrap = B",
         call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("korvex: level must be one number between 0 and 1", call. = FALSE)
  cf <- coef(object)
  se <- sqrt(diag(vcov(object)))
  if (missing(parm)) {
    parm <- names(cf)
  } else if (is.numeric(parm)) {
    parm <- names(cf)[parm]
  }
  unknown <- setdiff(parm, names(cf))
  if (length(unknown) || anyNA(parm))
    stop(sprintf("korvex: parm names no parameter of the fit: %s", paste(unknown, collapse = ", ")),
         call. = FALSE)
  a <- (1 - level) / 2
  z <- stats::qnorm(c(a, 1 - a))
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  matrix(c(cf[parm] + z[1L] * se[parm], cf[parm] + z[2L] * se[parm]), ncol = 2L,
         dimnames = list(parm, pct))
}

fitted.korvex <- function(object, ...) stats::naresid(object$na.action, object$z)

## Response residuals of the fitted individuals: the data minus what the
## model expects of them given their posteriors p_ik,
##   logistic family: y_i - sum_k p_ik plogis(b_k' (1, covariates_i)),
##   the others: x_i - sum_k p_ik mu_k (mu_k the cell mean of i's cell in
##   the location family), one column per continuous column;
## NA for an individual the library excluded, and for rows na.exclude
## removed.
residuals.korvex <- function(object, ...) {
  frame <- object$model
  if (is.null(frame))
    stop("korvex: the fit kept no model frame (model = FALSE); refit with model = TRUE", call. = FALSE)
  z <- object$z
  p <- object$parameters
  excluded <- rowSums(z) == 0
  if (object$family == "logistic") {
    resp <- object$roles$response
    y <- frame[[resp]]
    second <- object$labels[[resp]][2L]
    y1 <- as.double(if (is.numeric(y)) y == as.double(second) else as.character(y) == second)
    design <- cbind(1, vapply(object$roles$covariates, function(v) as.double(frame[[v]]),
                              numeric(nrow(frame))))
    out <- stats::setNames(y1 - rowSums(z * stats::plogis(design %*% p$expert_coefs)), rownames(frame))
    out[excluded] <- NA_real_
  } else {
    cont <- object$roles$continuous
    x <- as.matrix(frame[cont])
    expected <- matrix(0, nrow(x), ncol(x))
    cell <- if (object$family == "location")
      match(as.character(frame[[object$roles$location]]), object$labels[[object$roles$location]])
    for (k in seq_len(object$k)) {
      mu <- if (is.null(cell)) matrix(p$means[, k], nrow(x), ncol(x), byrow = TRUE) else
        matrix(p$cell_means[cell, , k], nrow(x), ncol(x))
      expected <- expected + z[, k] * mu
    }
    out <- x - expected
    dimnames(out) <- list(rownames(frame), cont)
    out[excluded, ] <- NA_real_
  }
  stats::naresid(object$na.action, out)
}

formula.korvex <- function(x, ...) {
  if (is.null(x$formula)) stop("korvex: this fit was given column roles, not a formula", call. = FALSE)
  x$formula
}

update.korvex <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) stop("korvex: the fit keeps no call to update", call. = FALSE)
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.)) {
    old <- stats::formula(object)
    new <- stats::update.formula(old, formula.)
    ## A template written for two-sided formulas (. ~ . - x) keeps a one-sided
    ## formula one-sided: update.formula() would make "." its response.
    if (length(old) == 2L && length(new) == 3L && identical(new[[2L]], quote(.)))
      new <- stats::as.formula(call("~", new[[3L]]), env = environment(new))
    call$formula <- new
  }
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
  ## Without newdata, the fitted individuals, padded to the rows of data as
  ## na.exclude asks (napredict(), as predict.lm does).
  padded <- function(out) if (is.null(newdata)) stats::napredict(object$na.action, out) else out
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
  if (!any(ok)) return(padded(out))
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
  padded(out)
}

predict.korvex_model <- predict.korvex

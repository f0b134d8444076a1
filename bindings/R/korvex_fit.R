## korvex_fit(): EM for the four families (sourced by korvex.R).
##
## family: "continuous", "independence", "location" or "logistic".
## x: numeric matrix (n x d); source: 0 first source, 1 second; x_cat: integer
## codes from 1 (independence, location; optional gate covariates for
## logistic); y: 0/1 response of the logistic experts (logistic regressions of
## y on an intercept and x).  Rows are reordered internally so that the first
## source comes first; posteriors are returned in the caller's order.

.kx_xlogx <- function(p) { p <- p[p > 0]; sum(p * log(p)) }
.kx_wlog <- function(post, f) { m <- post > 0; sum(post[m] * log(f[m])) }

.kx_invert <- function(cov, reg) {
  d <- dim(cov)[1]; K <- dim(cov)[3]
  covinv <- array(0, dim(cov)); detcov <- numeric(K)
  for (k in seq_len(K)) {
    s <- cov[, , k] + diag(reg, d)
    cov[, , k] <- s
    R <- tryCatch(chol(s), error = function(e) NULL)
    if (is.null(R)) stop(sprintf("covariance of expert %d is not positive definite", k), call. = FALSE)
    covinv[, , k] <- chol2inv(R)
    detcov[k] <- prod(diag(R))^2
  }
  list(cov = cov, covinv = covinv, detcov = detcov)
}

.kx_catsum <- function(post, xcat, extent) {
  K <- ncol(post); out <- array(0, c(K, ncol(xcat), extent))
  for (l in seq_len(ncol(xcat))) for (c in seq_len(extent))
    out[, l, c] <- colSums(post[xcat[, l] == c, , drop = FALSE])
  out
}

.kx_catfac <- function(xcat, catpr, K) {
  f <- matrix(1, nrow(xcat), K)
  for (l in seq_len(ncol(xcat))) f <- f * matrix(catpr[l, xcat[, l], ], nrow(xcat), K)
  f
}

.kx_sigmoid <- function(z) 1 / (1 + exp(-z))

.kx_explik <- function(design, y, coef) {
  p <- .kx_sigmoid(design %*% t(coef))
  lik <- 1 - p                      # (n x K); ifelse() would take the shape of y
  lik[y == 1, ] <- p[y == 1, ]
  lik
}

.kx_fit_experts <- function(design, y, post, coef, ridge = 1e-8) {
  for (k in seq_len(nrow(coef))) {
    b <- coef[k, ]; w <- post[, k]
    for (step in 1:25) {
      p <- as.vector(.kx_sigmoid(design %*% b))
      g <- crossprod(design, w * (y - p)) - ridge * b
      H <- crossprod(design * (w * p * (1 - p)), design) + diag(ridge, length(b))
      delta <- as.vector(solve(H, g)); b <- b + delta
      if (max(abs(delta)) < 1e-10) break
    }
    coef[k, ] <- b
  }
  coef
}

korvex_fit <- function(family = c("continuous", "independence", "location", "logistic"), x, source,
                       x_cat = NULL, y = NULL, n_experts = 2L, n_init = 1L, tol = 1e-8, max_iter = 200L,
                       reg_covar = 1e-6, seed = NULL, location_variable = 1L) {
  family <- match.arg(family)
  x <- .kx_matrix(x, "x"); storage.mode(x) <- "double"
  n <- nrow(x); d <- ncol(x); K <- .kx_int(n_experts, "n_experts", 1L)
  if (length(source) != n || any(!(source %in% c(0, 1))))
    stop("source: expected one 0 (first source) or 1 (second source) per row of x", call. = FALSE)
  if (family %in% c("independence", "location") && is.null(x_cat))
    stop("x_cat: the ", family, " family needs categorical codes", call. = FALSE)
  if (family == "continuous" && !is.null(x_cat)) stop("x_cat: the continuous family takes no codes", call. = FALSE)
  if (family == "logistic" && (is.null(y) || length(y) != n || any(!(y %in% c(0, 1)))))
    stop("y: the logistic family needs one 0/1 response per row of x", call. = FALSE)
  xcat <- if (is.null(x_cat)) matrix(0L, n, 0L) else .kx_matrix(as.matrix(x_cat), "x_cat")
  if (nrow(xcat) != n) stop("x_cat: expected one row per row of x", call. = FALSE)
  if (length(xcat) && (anyNA(xcat) || min(xcat) < 1 || any(xcat != round(xcat))))
    stop("x_cat: codes must be whole numbers from 1", call. = FALSE)
  storage.mode(xcat) <- "integer"
  order <- order(source, seq_len(n))            # first source first, stable
  nsplit <- sum(source == 0)
  X <- x[order, , drop = FALSE]; C <- xcat[order, , drop = FALSE]
  ncats <- if (ncol(C)) apply(C, 2, max) else integer()
  maxcat <- max(c(ncats, 0L)); lv <- location_variable
  if (family == "location") lv <- .kx_int(location_variable, "location_variable", 1L, ncol(C))
  design <- cbind(1, X); Y <- if (family == "logistic") y[order] else NULL
  gate_cols <- if (family == "continuous") d else ncol(C) + d

  m_step <- function(post, p) {
    wsum <- if (family == "logistic") p$wsum else colSums(post)
    if (any(!is.finite(wsum)) || any(wsum <= 1e-10 * n)) stop("an expert lost every individual", call. = FALSE)
    xsum <- crossprod(post, X)
    if (family == "continuous") {
      r <- mcont(X, wsum, xsum, p$gate, post, nsplit)
      p[c("prop", "mean", "gate")] <- r[c("prop", "mean", "gate")]; p$cov <- r$cov
    } else if (family == "independence") {
      r <- mindep(X, C, wsum, xsum, .kx_catsum(post, C, maxcat), post, p$gate, ncats, nsplit,
                  catpr = array(0, c(ncol(C), maxcat, K)))
      p[c("prop", "mean", "gate", "catpr", "cov")] <- r[c("prop", "mean", "gate", "catpr", "cov")]
    } else if (family == "location") {
      ncell <- ncats[lv]
      cxsum <- array(0, c(K, d, ncell))
      for (c in seq_len(ncell)) cxsum[, , c] <- crossprod(post[C[, lv] == c, , drop = FALSE], X[C[, lv] == c, , drop = FALSE])
      catsum <- .kx_catsum(post, C, max(maxcat, ncell))
      # A cell without weight under an expert has no mean of its own: its 0/0
      # would enter the covariance sum as 0 * NaN.  Hand the library a unit
      # count at the expert's overall mean instead (no individual of the cell
      # has weight, so the covariance is unchanged) and restore the cell's
      # zero probability afterwards.
      empty <- which(catsum[, lv, seq_len(ncell), drop = FALSE] == 0, arr.ind = TRUE)
      for (e in seq_len(nrow(empty))) {
        k <- empty[e, 1]; c <- empty[e, 3]
        catsum[k, lv, c] <- 1; cxsum[k, , c] <- xsum[k, ] / wsum[k]
      }
      r <- mloc(X, C, wsum, catsum, cxsum, post, p$gate, lv, ncats, nsplit,
                maxcat = maxcat, catpr = array(0, c(ncol(C), maxcat, K)))
      for (e in seq_len(nrow(empty))) r$catpr[lv, empty[e, 3], empty[e, 1]] <- 0
      p[c("prop", "gate", "catpr", "cov", "cmean")] <- r[c("prop", "gate", "catpr", "cov", "cmean")]
    } else {
      r <- mlogreg(X, C, wsum, post, p$gate, nsplit)
      p$prop <- r$prop; p$gate <- r$gate
      p$coef <- .kx_fit_experts(design, Y, post, p$coef)
    }
    if (family != "logistic") p[c("cov", "covinv", "detcov")] <- .kx_invert(p$cov, reg_covar)
    if (any(!is.finite(unlist(p)))) stop("the M-step gave non-finite parameters", call. = FALSE)
    p
  }

  e_step <- function(p) {
    if (family == "continuous") {
      r <- econt(X, p$gate, p$detcov, p$covinv, nsplit, p$mean, p$prop); f <- NULL
    } else if (family == "independence") {
      r <- eindep(X, C, p$gate, p$detcov, p$covinv, nsplit, p$mean, p$catpr, p$prop)
      f <- .kx_catfac(C, p$catpr, K)
    } else if (family == "location") {
      f <- .kx_catfac(C, p$catpr, K)
      r <- eloc(X, C + 0, p$gate, p$detcov, p$covinv, nsplit, p$cmean, C[, lv], p$prop, f)
    } else {
      r <- elogreg(X, C, p$gate, nsplit, p$prop, .kx_explik(design, Y, p$coef))
      f <- matrix(p$prop, n, K, byrow = TRUE)
    }
    # The objective leaves one factor out of its logarithm; with post = u*f/S
    # the log-likelihood sum(ln S) is recovered from it exactly.
    ll <- r$obj - .kx_xlogx(r$post) + if (is.null(f)) 0 else .kx_wlog(r$post, f)
    list(post = r$post, obj = r$obj, loglik = ll, wsum = r$wsum)
  }

  run <- function(post) {
    p <- list(gate = matrix(0, K, gate_cols))
    if (family == "logistic") { p$coef <- matrix(0, K, d + 1); p$wsum <- colSums(post) }
    trace <- numeric(); converged <- FALSE
    for (it in seq_len(max_iter)) {
      p <- m_step(post, p); e <- e_step(p); post <- e$post
      if (family == "logistic") p$wsum <- e$wsum
      if (!is.finite(e$loglik)) stop("non-finite log-likelihood", call. = FALSE)
      trace <- c(trace, e$loglik)
      if (it > 1 && abs(trace[it] - trace[it - 1]) <= tol * max(1, abs(trace[it]))) { converged <- TRUE; break }
    }
    list(params = p, post = post, trace = trace, loglik = trace[length(trace)], objective = e$obj,
         converged = converged, n_iter = it)
  }

  if (!is.null(seed)) set.seed(seed)
  Z <- scale(X); Z[!is.finite(Z)] <- 0
  best <- NULL; failures <- character()
  for (start in seq_len(.kx_int(n_init, "n_init", 1L))) {
    labels <- if (K == 1L) rep(1L, n) else stats::kmeans(Z, centers = K, nstart = 1, iter.max = 20)$cluster
    post <- matrix(0, n, K); post[cbind(seq_len(n), labels)] <- 1
    r <- tryCatch(run(post), error = function(e) e)
    if (inherits(r, "error")) { failures <- c(failures, conditionMessage(r)); next }
    if (is.null(best) || r$loglik > best$loglik) best <- r
  }
  if (is.null(best)) stop("korvex_fit: every start degenerated: ", paste(failures, collapse = "; "), call. = FALSE)
  inverse <- order(order)
  p <- best$params
  structure(list(family = family, n_experts = K, weights = p$prop, gates = p$gate,
                 means = if (!is.null(p$mean)) t(p$mean), covariances = p$cov, cell_means = p$cmean,
                 category_probs = p$catpr, expert_coef = p$coef, params = p,
                 posteriors = best$post[inverse, , drop = FALSE], loglik = best$loglik, trace = best$trace,
                 objective = best$objective, converged = best$converged, n_iter = best$n_iter,
                 nsplit = nsplit, n = n, failed_starts = length(failures)),
            class = "korvex_fit")
}

print.korvex_fit <- function(x, digits = 4, ...) {
  cat(sprintf("korvex %s mixture: %d experts, %d individuals (%d from the first source)\n",
              x$family, x$n_experts, x$n, x$nsplit))
  cat(sprintf("log-likelihood %s after %d iterations (%s)\n", format(x$loglik, digits = digits + 4),
              x$n_iter, if (x$converged) "converged" else "not converged"))
  cat("mixing weights:", format(x$weights, digits = digits), "\n")
  if (!is.null(x$means)) { cat("means (one row per expert):\n"); print(x$means, digits = digits) }
  cat("source gates (one row per expert):\n"); print(x$gates, digits = digits)
  if (!is.null(x$expert_coef)) { cat("expert coefficients (intercept, x):\n"); print(x$expert_coef, digits = digits) }
  invisible(x)
}

## Shared pieces of the tests: densities computed here, independently of the
## engine and the library, and a scratch folder for the logistic family's
## fort.30.

dmvnorm_rows <- function(x, m, S) {
  d <- length(m)
  z <- sweep(as.matrix(x), 2, m)
  exp(-rowSums((z %*% solve(S)) * z) / 2) / sqrt((2 * pi)^d * det(S))
}

## Runs CODE with the working directory in a fresh temporary folder.
in_scratch <- function(code) {
  dir <- tempfile("korvex-")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({ setwd(old); unlink(dir, recursive = TRUE) }, add = TRUE)
  force(code)
}


## The gate columns of a fit as numbers: a categorical variable's codes (its
## position among the fit's labels), a continuous column's values.
gate_design <- function(fit, frame = fit$model) {
  cols <- colnames(fit$parameters$gates)
  sapply(cols, function(g) {
    v <- frame[[g]]
    if (is.numeric(v)) as.double(v) else match(as.character(v), fit$labels[[g]])
  })
}

## Each individual's pi_k f_k(x_i) under the fitted parameters, computed
## here from the model's definition, family by family.
expert_terms <- function(fit, frame = fit$model) {
  p <- fit$parameters
  K <- fit$k
  n <- nrow(frame)
  cont <- fit$roles$continuous
  f <- matrix(1, n, K)
  if (fit$family %in% c("continuous", "independence") && length(cont))
    for (k in seq_len(K))
      f[, k] <- dmvnorm_rows(frame[cont], p$means[, k], as.matrix(p$covariances[, , k]))
  if (fit$family == "location") {
    cell <- match(as.character(frame[[fit$roles$location]]), fit$labels[[fit$roles$location]])
    for (k in seq_len(K)) {
      x <- as.matrix(frame[cont]) - matrix(p$cell_means[cell, , k], ncol = length(cont))
      S <- as.matrix(p$covariances[, , k])
      f[, k] <- exp(-rowSums((x %*% solve(S)) * x) / 2) / sqrt((2 * pi)^length(cont) * det(S))
    }
  }
  if (!is.null(p$category_probs))
    for (v in dimnames(p$category_probs)[[1L]]) {
      code <- match(as.character(frame[[v]]), fit$labels[[v]])
      for (k in seq_len(K)) f[, k] <- f[, k] * p$category_probs[v, code, k]
    }
  if (fit$family == "logistic") {
    y <- frame[[fit$roles$response]]
    second_label <- fit$labels[[fit$roles$response]][2L]
    y1 <- if (is.numeric(y)) y == as.double(second_label) else as.character(y) == second_label
    design <- cbind(1, as.matrix(frame[fit$roles$covariates]))
    q <- stats::plogis(design %*% p$expert_coefs)
    f <- q
    f[!y1, ] <- 1 - q[!y1, ]
  }
  sweep(f, 2, p$weights, "*")
}

## The probability of the second source under each expert's gate.
second_source_prob <- function(fit, frame = fit$model) {
  stats::plogis(gate_design(fit, frame) %*% t(fit$parameters$gates))
}

## sum_i ln sum_k pi_k f_k(x_i) g_k(s_i | x_i), and the posteriors.
independent_loglik <- function(fit, frame = fit$model) {
  u <- expert_terms(fit, frame)
  p2 <- second_source_prob(fit, frame)
  second <- as.character(frame[[fit$source$column]]) != fit$source$first
  gate <- p2                     # ifelse() would take the shape of `second`
  gate[!second, ] <- 1 - p2[!second, ]
  u <- u * gate
  list(loglik = sum(log(rowSums(u))), z = u / rowSums(u))
}

## Base-graphics plots of a fit: the experts in the data, the source gates,
## the log-likelihood trace and, after a selection over K, the criterion
## against K.

plot.korvex <- function(x, which = c("experts", "gates", "trace", "selection"),
                        columns = NULL, gate = NULL, ask = NULL, ...) {
  if (missing(which)) {
    which <- c("experts", "gates", "trace", if (!is.null(x$selection)) "selection")
  } else {
    which <- match.arg(which, several.ok = TRUE)
  }
  if (is.null(ask)) ask <- length(which) > 1L && grDevices::dev.interactive()
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  for (w in which) switch(w,
    experts = .kx_plot_experts(x, columns, ...),
    gates = .kx_plot_gates(x, gate, ...),
    trace = .kx_plot_trace(x, ...),
    selection = .kx_plot_selection(x, ...))
  invisible(x)
}

.kx_palette <- function(k) grDevices::hcl.colors(max(k, 2L), "Dark 3")[seq_len(k)]

.kx_need_model <- function(x, what) {
  if (is.null(x$model)) stop(sprintf("korvex: the %s plot needs the model frame (fit with model = TRUE)", what),
                             call. = FALSE)
  x$model
}

## Points of an ellipse { m + L u : |u| = r } with L L' = S (2 x 2).
.kx_ellipse <- function(m, S, r) {
  a <- seq(0, 2 * pi, length.out = 101L)
  L <- t(chol(S))
  t(m + L %*% rbind(r * cos(a), r * sin(a)))
}

.kx_plot_experts <- function(x, columns = NULL, ...) {
  mf <- .kx_need_model(x, "experts")
  col <- .kx_palette(x$k)
  cls <- x$classification
  pcol <- ifelse(is.na(cls), "grey60", col[cls])
  if (x$family == "logistic") {
    cov <- if (is.null(columns)) x$roles$covariates[1L] else columns[1L]
    y <- mf[[x$roles$response]]
    yn <- match(as.character(y), x$labels[[x$roles$response]]) - 1L
    if (anyNA(yn)) yn <- as.numeric(y)
    xv <- as.double(mf[[cov]])
    graphics::plot(xv, jitter(yn, 0.2), col = pcol, xlab = cov, ylab = x$roles$response,
                   main = "Experts: probability of the response", ...)
    grid <- seq(min(xv), max(xv), length.out = 200L)
    b <- x$parameters$expert_coefs
    others <- setdiff(rownames(b)[-1L], cov)
    for (k in seq_len(x$k)) {
      eta <- b[1L, k] + b[cov, k] * grid
      for (o in others) eta <- eta + b[o, k] * mean(as.double(mf[[o]]))
      graphics::lines(grid, stats::plogis(eta), col = col[k], lwd = 2)
    }
    graphics::legend("topleft", legend = colnames(b), col = col, lwd = 2, bty = "n")
    return(invisible())
  }
  cont <- x$roles$continuous
  if (is.null(columns)) columns <- utils::head(cont, 2L)
  if (!all(columns %in% cont))
    stop(sprintf("korvex: columns must be continuous columns of the fit (%s)", paste(cont, collapse = ", ")),
         call. = FALSE)
  if (length(columns) == 1L) {
    v <- mf[[columns]]
    graphics::plot(seq_along(v), v, col = pcol, xlab = "row", ylab = columns, main = "Experts", ...)
    if (!is.null(x$parameters$means))
      graphics::abline(h = x$parameters$means[columns, ], col = col, lwd = 2)
    return(invisible())
  }
  graphics::plot(mf[[columns[1L]]], mf[[columns[2L]]], col = pcol, xlab = columns[1L],
                 ylab = columns[2L], main = "Experts", ...)
  p <- x$parameters
  r <- sqrt(stats::qchisq(0.95, 2))
  for (k in seq_len(x$k)) {
    S <- p$covariances[columns, columns, k]
    centres <- if (!is.null(p$means)) matrix(p$means[columns, k], 1L) else
      matrix(p$cell_means[, columns, k], ncol = 2L)
    for (j in seq_len(nrow(centres))) {
      graphics::points(centres[j, 1L], centres[j, 2L], pch = 3, cex = 1.5, lwd = 2, col = col[k])
      graphics::lines(.kx_ellipse(centres[j, ], S, r), col = col[k], lwd = 2)
    }
  }
  graphics::legend("topleft", legend = names(p$weights), col = col, lwd = 2, bty = "n",
                   title = "95 % ellipses")
  invisible()
}

## Each expert's gate, the probability of the second source, along one gate
## column with the other gate columns at that expert's own mean in the data
## (weighted by its posteriors), so that an expert far from the others shows
## its own gate; a categorical column as one point per level.
.kx_plot_gates <- function(x, gate = NULL, ...) {
  mf <- .kx_need_model(x, "gates")
  g <- x$parameters$gates
  gcols <- colnames(g)
  if (is.null(gate)) gate <- gcols[length(gcols)]
  if (!gate %in% gcols) stop(sprintf("korvex: gate must be a gate column of the fit (%s)",
                                     paste(gcols, collapse = ", ")), call. = FALSE)
  as_number <- function(nm) {
    v <- mf[[nm]]
    if (.kx_is_numeric(v)) as.double(v) else match(as.character(v), x$labels[[nm]])
  }
  v <- as_number(gate)
  levels <- if (.kx_is_numeric(mf[[gate]])) NULL else x$labels[[gate]]
  grid <- if (is.null(levels)) seq(min(v), max(v), length.out = 200L) else seq_along(levels)
  others <- setdiff(gcols, gate)
  design <- vapply(others, as_number, numeric(nrow(mf)))
  design <- matrix(design, nrow = nrow(mf), dimnames = list(NULL, others))
  z <- x$z
  z[is.na(z)] <- 0
  col <- .kx_palette(x$k)
  graphics::plot(if (is.null(levels)) range(grid) else c(0.5, length(levels) + 0.5), c(0, 1),
                 type = "n", xlab = gate, xaxt = if (is.null(levels)) "s" else "n",
                 ylab = sprintf("P(source %s)", dQuote(x$source$second, FALSE)), main = "Source gates", ...)
  if (!is.null(levels)) graphics::axis(1L, at = grid, labels = levels)
  for (k in seq_len(x$k)) {
    w <- z[, k]
    base <- if (sum(w) > 0) colSums(design * w) / sum(w) else colMeans(design)
    eta <- g[k, gate] * grid + sum(g[k, others] * base)
    if (is.null(levels)) {
      graphics::lines(grid, stats::plogis(eta), col = col[k], lwd = 2)
    } else {
      graphics::points(grid, stats::plogis(eta), col = col[k], pch = 19, cex = 1.4)
    }
  }
  if (is.null(levels)) graphics::rug(v)
  graphics::legend("topleft", legend = rownames(g), col = col, lwd = if (is.null(levels)) 2 else NA,
                   pch = if (is.null(levels)) NA else 19, bty = "n",
                   title = "other gate columns at each expert's mean")
  invisible(list(grid = grid, levels = levels))
}

.kx_plot_trace <- function(x, ...) {
  graphics::plot(seq_along(x$trace), x$trace, type = "b", pch = 20, xlab = "iteration",
                 ylab = "log-likelihood", main = sprintf("EM trace (start %d)", x$best_start), ...)
  invisible()
}

.kx_plot_selection <- function(x, ...) {
  sel <- x$selection
  if (is.null(sel)) stop("korvex: the fit has one K; fit with k = a range of values to compare them",
                         call. = FALSE)
  graphics::plot(sel$k, sel$bic, type = "b", pch = 19, xlab = "experts (K)", ylab = "BIC",
                 main = "BIC against K (lower is better)", ...)
  s <- attr(sel, "selected")
  graphics::points(sel$k[s], sel$bic[s], pch = 1, cex = 2.5, lwd = 2)
  invisible()
}

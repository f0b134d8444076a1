## S3 methods: criteria, coefficients, summary, update, plots.

fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment", k = 2, seed = 1)

test_that("logLik carries df and nobs, so AIC and BIC are the engine's", {
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), fit$df)
  expect_identical(nobs(fit), 84L)
  expect_equal(BIC(fit), fit$bic, tolerance = 1e-12)
  expect_equal(AIC(fit), fit$aic, tolerance = 1e-12)
  # Two experts on two columns: 1 weight, 2 x 2 means, 2 x 3 covariances, 2 x 2 gates.
  expect_identical(fit$df, 1 + 4 + 6 + 4)
  expect_equal(fit$bic, -2 * fit$loglik + fit$df * log(84), tolerance = 1e-12)
})

test_that("coef names every parameter", {
  cf <- coef(fit)
  expect_identical(cf[["means[uptake,expert2]"]], fit$parameters$means["uptake", "expert2"])
  expect_identical(cf[["gates[expert1,conc]"]], fit$parameters$gates["expert1", "conc"])
  expect_length(cf, length(unlist(fit$parameters)))
  ind <- korvex(~ uptake + Type, data = CO2, source = "Treatment", family = "independence", seed = 1)
  cp <- coef(ind)
  expect_identical(cp[["category_probs[Type=Quebec,expert1]"]],
                   ind$parameters$category_probs["Type", match("Quebec", ind$labels$Type), "expert1"])
})

test_that("print and summary show the fit with its labels", {
  expect_output(print(fit), "continuous family, 2 experts, 84 individuals")
  s <- summary(fit)
  expect_s3_class(s, "summary.korvex")
  expect_identical(as.vector(s$sizes), as.vector(table(factor(fit$classification, 1:2))))
  expect_output(print(s), "Standard deviations")
  ind <- korvex(~ uptake + Type, data = CO2, source = "Treatment", family = "independence", seed = 1)
  out <- capture.output(print(summary(ind)))
  expect_true(any(grepl("Category probabilities of Type", out)))
  expect_true(any(grepl("Mississippi", out)))
})

test_that("coef, vcov and confint share names; confint gives Wald intervals", {
  fits <- list(korvex(~ conc + uptake, data = CO2, source = "Treatment", k = 2, seed = 1, se = TRUE),
               korvex(~ uptake + Type, data = CO2, source = "Treatment", family = "independence",
                      seed = 1, se = TRUE))
  for (f in fits) {
    cf <- coef(f)
    V <- vcov(f)
    expect_identical(dimnames(V), list(names(cf), names(cf)))
    # The variances carried to every parameter (the upper covariance
    # triangle, the last weight and category by the delta method) are the
    # squares of the engine's standard errors of each array.
    se <- lapply(f$se[names(f$parameters)], as.vector)
    if (!is.null(se$category_probs)) se$category_probs <- se$category_probs[!is.na(f$parameters$category_probs)]
    se <- unlist(se, use.names = FALSE)
    have <- is.finite(se) & se > 0
    expect_equal(sqrt(diag(V))[have], stats::setNames(se[have], names(cf)[have]), tolerance = 1e-10)
    expect_equal(V, t(V))
    ci <- confint(f)
    expect_identical(dimnames(ci), list(names(cf), c("2.5 %", "97.5 %")))
    expect_equal(ci[, 2L] - cf, stats::qnorm(0.975) * sqrt(diag(V)))
    expect_equal(cf - ci[, 1L], stats::qnorm(0.975) * sqrt(diag(V)))
  }
  ci <- confint(fits[[1L]], c("gates[expert1,conc]", "weights[expert2]"), level = 0.9)
  expect_identical(dimnames(ci), list(c("gates[expert1,conc]", "weights[expert2]"), c("5 %", "95 %")))
  expect_identical(confint(fits[[1L]], 2:3), confint(fits[[1L]])[2:3, ])
  expect_error(confint(fits[[1L]], "gates[nobody]"), "parm names no parameter")
  expect_error(confint(fit), "se = TRUE")
  expect_error(vcov(fit), "se = TRUE")
})

test_that("update refits the call with changes", {
  # Three experts separate the sources on these data: the engine warns.
  fit3 <- suppressWarnings(update(fit, k = 3))
  expect_identical(fit3$k, 3L)
  expect_identical(fit3$loglik, suppressWarnings(korvex(~ conc + uptake, data = CO2, source = "Treatment",
                                                         k = 3, seed = 1))$loglik)
  for (template in list(~ . - conc, . ~ . - conc)) {
    one <- update(fit, template)
    expect_identical(rownames(one$parameters$means), "uptake")
    expect_identical(deparse(formula(one)), "~uptake")
    expect_identical(one$loglik, korvex(~ uptake, data = CO2, source = "Treatment", k = 2, seed = 1)$loglik)
  }
})

test_that("every plot draws for every family", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  ind <- korvex(~ uptake + Type, data = CO2, source = "Treatment", family = "independence", seed = 1)
  loc <- korvex(~ uptake + conc, data = CO2, source = "Treatment", location = "Type", seed = 1)
  lg <- suppressWarnings(in_scratch(korvex(vs ~ mpg, data = mtcars, source = "am", gates = ~ qsec, seed = 1)))
  for (f in list(fit, ind, loc, lg)) {
    for (w in c("experts", "gates", "trace")) {
      grDevices::dev.control("enable")
      plot(f, which = w)
      expect_gt(length(grDevices::recordPlot()[[1L]]), 0L)
    }
  }
  expect_error(plot(fit, which = "selection"), "one K")
  expect_error(plot(fit, which = "experts", columns = c("conc", "Treatment")), "continuous columns")
})

test_that("several K: the selection table, the K kept and BIC against K", {
  fit <- tryCatch(suppressWarnings(korvex(~ conc + uptake, data = CO2, source = "Treatment", k = 1:3,
                                          seed = 1)),
                  korvex_usage_error = function(e) e)
  skip_if(inherits(fit, "korvex_usage_error"), "this engine fits one K at a time")
  sel <- fit$selection
  expect_identical(sel$k, 1:3)
  expect_equal(sel$bic, -2 * sel$loglik + sel$df * log(84), tolerance = 1e-12)
  expect_identical(attr(sel, "selected"), which.min(sel$bic))
  expect_identical(fit$k, sel$k[attr(sel, "selected")])
  expect_identical(fit$loglik, sel$loglik[attr(sel, "selected")])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  grDevices::dev.control("enable")
  plot(fit, which = "selection")
  expect_gt(length(grDevices::recordPlot()[[1L]]), 0L)
  expect_output(print(summary(fit)), "Model selection over K")
})

test_that("standard errors are those of the observed information of the likelihood", {
  fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment", k = 2, seed = 1, se = TRUE)
  p <- fit$parameters
  # The log-likelihood, computed here, in 15 free parameters: the first
  # weight, the means, each covariance's three entries, the gates.
  unpack <- function(theta) {
    q <- p
    q$weights[] <- c(theta[1], 1 - theta[1])
    q$means[] <- theta[2:5]
    for (k in 1:2) {
      v <- theta[5 + 3 * (k - 1) + 1:3]
      q$covariances[, , k] <- matrix(c(v[1], v[2], v[2], v[3]), 2)
    }
    q$gates[] <- theta[12:15]
    q
  }
  theta <- c(p$weights[1], p$means, sapply(1:2, function(k) p$covariances[, , k][c(1, 2, 4)]), p$gates)
  loglik <- function(theta) {
    f <- fit
    f$parameters <- unpack(theta)
    independent_loglik(f)$loglik
  }
  info <- -stats::optimHess(theta, loglik, control = list(ndeps = 1e-4 * pmax(abs(theta), 1e-3)))
  se <- unpack(sqrt(diag(solve(info))))
  expect_equal(fit$se$gates, se$gates, tolerance = 1e-3)
  # vcov over coef()'s names: the free parameters' block is the inverse
  # information computed here.
  free <- c("weights[expert1]", paste0("means[", c("conc", "uptake"), ",expert", rep(1:2, each = 2), "]"),
            sprintf("covariances[%s,expert%d]", c("conc,conc", "uptake,conc", "uptake,uptake"), rep(1:2, each = 3)),
            paste0("gates[expert", 1:2, ",", rep(c("conc", "uptake"), each = 2), "]"))
  expect_equal(unname(vcov(fit)[free, free]), unname(solve(info)), tolerance = 2e-3)
  expect_equal(fit$se$means, se$means, tolerance = 1e-3)
  expect_equal(fit$se$z_gates, p$gates / fit$se$gates)
  expect_equal(fit$se$p_gates, 2 * stats::pnorm(-abs(p$gates / fit$se$gates)))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Gate coefficients of expert2, with standard errors", out)))
})

## The calls of graphics functions NAMES while CODE runs: list(what, frame),
## the frame of each call (its arguments).
graphics_calls <- function(names, code) {
  rec <- new.env()
  rec$calls <- list()
  for (nm in names) {
    tracer <- bquote(assign("calls", c(get("calls", .(rec)), list(list(what = .(nm), frame = environment()))),
                            envir = .(rec)))
    suppressMessages(trace(nm, tracer = tracer, where = asNamespace("graphics"), print = FALSE))
  }
  on.exit(for (nm in names) suppressMessages(untrace(nm, where = asNamespace("graphics"))))
  force(code)
  rec$calls
}

test_that("gate plots: each expert's own mean, one point per level; 95 % ellipses", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # Each expert's gate along conc at its own posterior-weighted mean of uptake.
  drawn <- graphics_calls(c("lines", "points"), plot(fit, which = "gates", gate = "conc"))
  curves <- Filter(function(d) d$what == "lines", drawn)
  expect_length(curves, 2L)
  g <- fit$parameters$gates
  xy <- function(d) evalq(list(x, ...)[1:2], d$frame)
  for (k in 1:2) {
    own <- stats::weighted.mean(CO2$uptake, fit$z[, k])
    at <- xy(curves[[k]])
    expect_equal(at[[2L]], stats::plogis(g[k, "conc"] * at[[1L]] + g[k, "uptake"] * own), tolerance = 1e-12)
  }
  # A categorical gate column: one point per level, no curve.
  ind <- korvex(~ uptake + Type, data = CO2, source = "Treatment", family = "independence", seed = 1)
  drawn <- graphics_calls(c("lines", "points"), plot(ind, which = "gates", gate = "Type"))
  expect_false(any(vapply(drawn, function(d) d$what == "lines", TRUE)))
  dots <- Filter(function(d) d$what == "points", drawn)[1:2]   # then the legend's own
  for (d in dots) expect_identical(xy(d)[[1L]], seq_along(ind$labels$Type))
  drawn <- graphics_calls("legend", plot(fit, which = "experts"))
  expect_identical(unlist(lapply(drawn, function(d) d$frame$title)), "95 % ellipses")
})

## With one expert the posteriors are all 1: the continuous family's mean is
## the sample mean, the location family's cell means are the cells' means,
## and the logistic expert is glm's regression, so residuals() must be lm's
## and glm's response residuals.
test_that("residuals() are the data minus what the model expects, as lm and glm give them", {
  x <- as.matrix(CO2[c("conc", "uptake")])
  f <- korvex(~ conc + uptake, data = CO2, source = "Treatment", k = 1, seed = 1, progress = FALSE)
  expect_equal(unname(residuals(f)), unname(sweep(x, 2, colMeans(x))), tolerance = 1e-10)
  expect_identical(colnames(residuals(f)), c("conc", "uptake"))
  tg <- korvex(~ len, data = ToothGrowth, location = "dose", source = "supp", k = 1, seed = 1,
               progress = FALSE)
  expect_equal(as.vector(residuals(tg)), ToothGrowth$len - ave(ToothGrowth$len, ToothGrowth$dose),
               tolerance = 1e-10)
  inf <- infert
  inf$schooling <- ifelse(inf$education == "12+ yrs", "long", "short")
  lg <- suppressWarnings(korvex(case ~ spontaneous + induced, data = inf, source = "schooling", k = 1,
                                seed = 1, progress = FALSE))
  g <- stats::glm(case ~ spontaneous + induced, family = stats::binomial, data = inf)
  expect_equal(unname(residuals(lg)), unname(residuals(g, type = "response")), tolerance = 1e-7)
  # Rows that na.exclude removed come back as NA, as lm's do.
  d <- CO2
  d$uptake[5] <- NA
  fe <- korvex(~ conc + uptake, data = d, source = "Treatment", k = 1, seed = 1, progress = FALSE,
               na.action = stats::na.exclude)
  r <- residuals(fe)
  expect_identical(nrow(r), nrow(d))
  expect_true(all(is.na(r[5, ])) && !anyNA(r[-5, ]))
  expect_equal(unname(r[-5, ]), unname(sweep(x[-5, ], 2, colMeans(x[-5, ]))), tolerance = 1e-10)
  expect_error(residuals(update(f, model = FALSE)), "model frame")
})

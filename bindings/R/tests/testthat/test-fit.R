## korvex() on data frames: every family against its likelihood computed here.

families <- list(
  continuous = function() korvex(~ conc + uptake, data = CO2, source = "Treatment", k = 2, seed = 1),
  independence = function() korvex(~ uptake + Type, data = CO2, source = "Treatment",
                                      family = "independence", k = 2, seed = 1),
  location = function() korvex(~ uptake + conc, data = CO2, source = "Treatment", location = "Type",
                                  k = 2, seed = 1),
  logistic = function() in_scratch(korvex(vs ~ mpg, data = mtcars, source = "am", gates = ~ qsec,
                                             k = 2, seed = 1)))

for (family in names(families)) {
  test_that(sprintf("the %s family's fit is the maximum of its own likelihood", family), {
    fit <- families[[family]]()
    expect_s3_class(fit, "korvex")
    expect_identical(fit$family, family)
    expect_identical(sum(fit$excluded), 0L)
    ref <- independent_loglik(fit)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-9)
    expect_equal(unname(fit$z), unname(ref$z), tolerance = 1e-8)
    expect_equal(unname(fit$classification), max.col(fit$z, ties.method = "first"))
    expect_equal(sum(fit$parameters$weights), 1, tolerance = 1e-12)
    expect_identical(rownames(fit$z), rownames(fit$model))
    # EM never lowers the likelihood.
    expect_true(all(diff(fit$trace) >= -1e-9 * abs(fit$trace[-1])))
    expect_identical(fit$loglik, fit$trace[length(fit$trace)])
  })
}

test_that("the M-step from sums reaches the library's optimum", {
  for (family in c("continuous", "independence")) {
    formula <- if (family == "continuous") ~ conc + uptake else ~ uptake + Type
    fit <- function(mstep) korvex(formula, data = CO2, source = "Treatment", family = family,
                                  k = 2, seed = 1, mstep = mstep)
    sums <- fit("sums")
    library <- fit("library")
    expect_equal(sums$loglik, library$loglik, tolerance = 1e-9)
    expect_equal(sums$loglik, independent_loglik(sums)$loglik, tolerance = 1e-9)
  }
  expect_error(fit("newton"), "unknown M-step", fixed = TRUE)
  expect_error(korvex(~ conc + uptake, data = CO2, source = "Treatment", search = "fast"),
               "unknown search", fixed = TRUE)
})

test_that("parameters carry dimnames in the engine's orientation", {
  fit <- families$independence()
  p <- fit$parameters
  expect_identical(dimnames(p$means), list("uptake", c("expert1", "expert2")))
  expect_identical(dim(p$covariances), c(1L, 1L, 2L))
  expect_identical(dimnames(p$category_probs)[c(1L, 3L)], list("Type", c("expert1", "expert2")))
  expect_identical(dimnames(p$gates), list(c("expert1", "expert2"), c("Type", "uptake")))
  # The factor's labels reach the engine and come back in its coding.
  expect_setequal(fit$labels$Type, levels(CO2$Type))
  expect_equal(unname(colSums(p$category_probs[1, , ])), c(1, 1), tolerance = 1e-12)
  cell <- families$location()$parameters$cell_means
  expect_identical(dimnames(cell)[2:3], list(c("uptake", "conc"), c("expert1", "expert2")))
  expect_setequal(dimnames(cell)[[1L]], levels(CO2$Type))
  lg <- families$logistic()
  expect_identical(rownames(lg$parameters$expert_coefs), c("(Intercept)", "mpg"))
})

test_that("column roles give the fit the formula gives", {
  by_formula <- korvex(~ uptake + Type, data = CO2, source = "Treatment", family = "independence",
                          seed = 3)
  by_roles <- korvex(data = CO2, continuous = "uptake", categorical = "Type", source = "Treatment",
                        family = "independence", seed = 3)
  expect_identical(by_roles$loglik, by_formula$loglik)
  expect_identical(by_roles$z, by_formula$z)
})

test_that("the family follows from the columns when not given", {
  cases <- list(
    list(quote(korvex(~ conc + uptake, data = CO2, source = "Treatment", seed = 1)), "continuous"),
    list(quote(korvex(~ uptake + Type, data = CO2, source = "Treatment", seed = 1)), "independence"),
    list(quote(korvex(~ uptake, data = CO2, source = "Treatment", location = "Type", seed = 1)), "location"),
    list(quote(in_scratch(korvex(vs ~ mpg, data = mtcars, source = "am", gates = ~ qsec, seed = 1))),
         "logistic"))
  for (cs in cases) expect_identical(eval(cs[[1]])$family, cs[[2]], info = deparse(cs[[1]])[1])
})

test_that("missing values: na.fail names the row, na.omit and na.exclude drop it", {
  co2 <- CO2
  co2$uptake[5] <- NA
  expect_error(korvex(~ conc + uptake, data = co2, source = "Treatment", seed = 1),
               class = "korvex_input_error", regexp = "co2 row 5.*uptake")
  omitted <- korvex(~ conc + uptake, data = co2, source = "Treatment", seed = 1, na.action = na.omit)
  expect_identical(omitted$n, 83L)
  expect_false("5" %in% rownames(omitted$z))
  direct <- korvex(~ conc + uptake, data = CO2[-5, ], source = "Treatment", seed = 1)
  expect_identical(omitted$loglik, direct$loglik)
  excluded <- korvex(~ conc + uptake, data = co2, source = "Treatment", seed = 1,
                        na.action = na.exclude)
  padded <- fitted(excluded)
  expect_identical(nrow(padded), 84L)
  expect_true(all(is.na(padded[5, ])))
  expect_equal(padded[-5, ], excluded$z)
  # predict() without newdata as lm's: padded under na.exclude, as fitted
  # under na.omit.
  expect_identical(predict(excluded), padded)
  expect_identical(rownames(padded), rownames(co2))
  cls <- predict(excluded, type = "class")
  expect_identical(names(cls), rownames(co2))
  expect_true(is.na(cls[5]) && !anyNA(cls[-5]))
  expect_identical(predict(omitted), fitted(omitted))
  expect_identical(nrow(fitted(omitted)), 83L)
  # A missing label in a factor column is named just the same.
  co2 <- CO2
  co2$Type[7] <- NA
  expect_error(korvex(~ uptake + Type, data = co2, source = "Treatment", family = "independence"),
               class = "korvex_input_error", regexp = "row 7.*Type")
})

test_that("subset selects rows of data", {
  fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment", subset = Type == "Quebec", seed = 1)
  direct <- korvex(~ conc + uptake, data = CO2[CO2$Type == "Quebec", ], source = "Treatment", seed = 1)
  expect_identical(fit$n, 42L)
  expect_identical(fit$loglik, direct$loglik)
})

test_that("bad arguments and impossible problems are refused with a reason", {
  small <- CO2[c(1:3, 22:24), ]
  cases <- list(
    list(quote(korvex(~ conc + uptake, data = small, source = "Treatment", k = 10)),
         "korvex_input_error", "too few"),
    list(quote(korvex(~ conc + uptake, data = CO2, source = "Treatment", tol = -1)),
         "error", "tol must be one positive number"),
    list(quote(korvex(~ conc + uptake, data = CO2, source = "Treatment", k = 0)),
         "error", "k must be"),
    list(quote(korvex(~ conc + uptake, data = CO2, source = "Treatment", seed = -1)),
         "error", "seed must be"),
    list(quote(korvex(~ conc + uptake, data = CO2, source = "Treatment", max_iter = 1.5)),
         "error", "max_iter must be"),
    list(quote(korvex(~ conc + uptake, data = CO2, source = "Type", first = "Nowhere")),
         "korvex_input_error", "Nowhere"),
    list(quote(korvex(~ conc + uptake, data = CO2, source = "Plant")),
         "korvex_input_error", "Plant"),
    list(quote(korvex(~ conc * uptake, data = CO2, source = "Treatment")),
         "error", "interactions"),
    list(quote(korvex(~ conc + uptake, data = CO2)), "error", "source"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), class = cs[[2]], regexp = cs[[3]], info = deparse(cs[[1]])[1])
})

test_that("max_iter = 0 keeps the start's first M-step", {
  expect_warning(fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment", max_iter = 0, seed = 1),
                 "did not converge")
  expect_s3_class(fit, "korvex")
  expect_lte(fit$iterations, 1L)
  expect_equal(fit$loglik, independent_loglik(fit)$loglik, tolerance = 1e-9)
})

test_that("a seed gives the same fit and leaves R's generator alone", {
  set.seed(42)
  before <- .Random.seed
  a <- korvex(~ conc + uptake, data = CO2, source = "Treatment", seed = 5, starts = 3)
  expect_identical(.Random.seed, before)
  b <- korvex(~ conc + uptake, data = CO2, source = "Treatment", seed = 5, starts = 3)
  expect_identical(a$loglik, b$loglik)
  expect_identical(a$z, b$z)
  expect_identical(.Random.seed, before)
  # Without a seed, set.seed() makes the fit reproducible.
  set.seed(9)
  c1 <- korvex(~ conc + uptake, data = CO2, source = "Treatment", starts = 2)
  set.seed(9)
  c2 <- korvex(~ conc + uptake, data = CO2, source = "Treatment", starts = 2)
  expect_identical(c1$seed, c2$seed)
  expect_identical(c1$loglik, c2$loglik)
})

test_that("functions in the global environment do not reach into the fit", {
  reference <- korvex(~ conc + uptake, data = CO2, source = "Treatment", seed = 2)
  masks <- c("t", "dim", "exp", "sum", "names", "rownames", "matrix", "array", "structure")
  for (m in masks) assign(m, function(...) "oops", envir = globalenv())
  on.exit(rm(list = masks, envir = globalenv()), add = TRUE)
  fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment", seed = 2)
  expect_identical(fit$parameters, reference$parameters)
  expect_identical(predict(fit, CO2), predict(reference, CO2))
  expect_output(print(summary(fit)), "Means")
})

test_that("starting posteriors give one start, from them", {
  fit <- korvex(~ conc + uptake, data = CO2, source = "Treatment", seed = 1)
  again <- korvex(~ conc + uptake, data = CO2, source = "Treatment", z = fit$z)
  expect_identical(nrow(again$starts), 1L)
  expect_equal(again$loglik, fit$loglik, tolerance = 1e-7)
  expect_error(korvex(~ conc + uptake, data = CO2, source = "Treatment", z = fit$z[-1, ]), "one row per")
})

test_that("the logistic family's lines go to lines =, or nowhere, never to the working directory", {
  in_scratch({
    quiet <- korvex(vs ~ mpg, data = mtcars, source = "am", gates = ~ qsec, seed = 1)
    expect_false(file.exists("fort.30"))
    kept <- korvex(vs ~ mpg, data = mtcars, source = "am", gates = ~ qsec, seed = 1, lines = "lines.txt")
    expect_identical(kept$loglik, quiet$loglik)
    text <- readLines("lines.txt")
    expect_true(all(grepl("^ *indiv +[0-9]+", text)))
    expect_identical(length(text) %% 32L, 0L)
    expect_gte(length(text), 32L * length(kept$trace))
    invisible(predict(kept, mtcars))              # evaluations write nowhere
    expect_identical(length(readLines("lines.txt")), length(text))
    expect_false(file.exists("fort.30"))
  })
})

test_that("the library's lines become one warning per kind, past no capture", {
  d <- iris
  d$src <- d$Species == "virginica"
  fit_iris <- quote(korvex(~ Sepal.Length + Sepal.Width + Petal.Length + Petal.Width, data = d,
                           source = "src", k = 3, seed = 1, progress = FALSE))
  caught <- list()
  printed <- capture.output(fit <- withCallingHandlers(eval(fit_iris), warning = function(w) {
    caught[[length(caught) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }))
  expect_identical(printed, character())
  lib <- Filter(function(w) inherits(w, "korvex_library_output"), caught)
  expect_length(lib, 1L)
  w <- lib[[1L]]
  expect_identical(w$kind, "zero mixture density for entity N")
  expect_gt(w$count, 1L)
  expect_match(conditionMessage(w), sprintf("%d times \\(first \"%s\", last \"%s\"\\)", w$count,
                                            w$first, w$last))
  expect_identical(fit$library_output$count, w$count)
  # The individuals named are distinct rows of the data, the first before the last.
  at <- as.integer(sub(".* ", "", c(w$first, w$last)))
  expect_true(at[1L] < at[2L] && at[2L] <= nrow(d))
  # Nothing reaches the process's own standard output either.
  script <- tempfile(fileext = ".R")
  writeLines(c("library(korvex)", "d <- iris", "d$src <- d$Species == 'virginica'",
               sprintf("f <- suppressWarnings(%s)", paste(deparse(fit_iris), collapse = " ")),
               "cat('fitted', f$k, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                 stderr = FALSE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(out, "fitted 3 ")
})

test_that("case weights fit as the rows repeated, and bad ones name their row", {
  w <- rep(c(2, 0, 1, 3), length.out = nrow(CO2))
  start <- seq(0.15, 0.85, length.out = nrow(CO2))
  z <- cbind(start, 1 - start)
  rows <- rep(seq_len(nrow(CO2)), w)
  a <- korvex(~ conc + uptake + Type, data = CO2, source = "Treatment", k = 2, z = z,
              weights = w, tol = 1e-12, se = TRUE)
  b <- korvex(~ conc + uptake + Type, data = CO2[rows, ], source = "Treatment", k = 2,
              z = z[rows, ], tol = 1e-12, se = TRUE)
  expect_equal(a$loglik, b$loglik, tolerance = 1e-9)
  expect_equal(a$bic, b$bic, tolerance = 1e-9)
  expect_equal(a$parameters$gates, b$parameters$gates, tolerance = 1e-9)
  expect_equal(a$parameters$means, b$parameters$means, tolerance = 1e-9)
  expect_equal(sqrt(diag(vcov(a))), sqrt(diag(vcov(b))), tolerance = 1e-5)
  # A column of data names them as well.
  d <- CO2
  d$w <- w
  expect_identical(korvex(~ conc + uptake + Type, data = d, source = "Treatment", k = 2, z = z,
                          weights = "w", tol = 1e-12)$loglik,
                   korvex(~ conc + uptake + Type, data = CO2, source = "Treatment", k = 2, z = z,
                          weights = w, tol = 1e-12)$loglik)
  bad <- w
  bad[5] <- -1
  expect_error(korvex(~ conc + uptake, data = CO2, source = "Treatment", weights = bad),
               "row 5, column \".weights\": weight -1 is not a finite number of 0 or more", fixed = TRUE)
  expect_error(korvex(~ conc + uptake, data = CO2, source = "Treatment", weights = 1:3),
               "weights must be 84 numbers")
})

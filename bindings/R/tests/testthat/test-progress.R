## Progress reports, and stopping a fit: R's interrupt and the progress function.

fit_with <- function(progress, ...)
  korvex::korvex(~ conc + uptake, data = CO2, source = "Treatment", seed = 4, starts = 2,
                 progress = progress, ...)

test_that("the progress function sees every E-step of every start", {
  seen <- list()
  # One draw per start: split-merge would add its moves as further runs.
  fit <- fit_with(function(p) { seen[[length(seen) + 1L]] <<- p; TRUE }, init = "kmeans")
  starts <- vapply(seen, `[[`, 1L, "start")
  iters <- vapply(seen, `[[`, 1L, "iteration")
  expect_setequal(unique(starts), 0:1)
  best <- fit$best_start - 1L
  ll <- vapply(seen, `[[`, 1, "loglik")[starts == best & iters >= 0L]
  expect_identical(ll, fit$trace)
  expect_true(any(iters == -1L))
})

test_that("R's interrupt stops a fit, which leaves R usable", {
  skip_on_os("windows")
  calls <- 0L
  interrupter <- function(p) {
    calls <<- calls + 1L
    if (calls == 3L) tools::pskill(Sys.getpid(), tools::SIGINT)
    TRUE
  }
  got <- tryCatch(fit_with(interrupter, max_iter = 1000, tol = 1e-300), interrupt = function(e) "interrupted")
  expect_identical(got, "interrupted")
  expect_lte(calls, 4L)
  expect_s3_class(fit_with(FALSE), "korvex")
})

test_that("a progress function stops a fit by returning FALSE, or by failing", {
  expect_error(fit_with(function(p) p$iteration < 2L), class = "korvex_cancelled")
  expect_error(fit_with(function(p) stop("no more")), "no more")
})

test_that("every phase counts up to its total, and a stop ends the standard errors", {
  seen <- list()
  fit <- fit_with(function(p) { seen[[length(seen) + 1L]] <<- p; TRUE }, se = TRUE, bootstrap = 3)
  phase <- vapply(seen, `[[`, "", "phase")
  done <- vapply(seen, `[[`, 1, "done")
  total <- vapply(seen, `[[`, 1, "total")
  expect_true(all(done >= 0 & done <= total))
  expect_identical(unique(phase)[1], "starts")
  expect_true(all(c("moves", "standard errors", "bootstrap") %in% phase))
  expect_identical(total[phase == "bootstrap"][1], 3)
  expect_identical(max(done[phase == "standard errors"]), max(total[phase == "standard errors"]))
  stopped <- function(p) !(p$phase == "standard errors" && p$done > 0)
  expect_error(fit_with(stopped, se = TRUE), class = "korvex_cancelled")
})

## The .C wrappers of the library's routines, against mathematics done here.

econt <- korvex:::econt
set.seed(7)
n <- 30
X <- matrix(rnorm(n * 2), n, 2)
nsplit <- 12
means <- cbind(c(-1, 0), c(1, 0.5))
S1 <- matrix(c(1, .3, .3, .8), 2)
S2 <- matrix(c(.6, -.2, -.2, 1.2), 2)
covinv <- array(c(solve(S1), solve(S2)), c(2, 2, 2))
detcov <- c(det(S1), det(S2))
gate <- rbind(c(0.5, -0.3), c(-0.4, 0.2))
prop <- c(0.4, 0.6)

test_that("every routine of the library is registered for .C with its header arity", {
  skip_if(is.null(signatures), "KORVEX_ROUTINES (the build's korvex_routines.json) is not set")
  expect_length(signatures, 34)
  # A routine with a value is registered as its wrapper, which takes one
  # more argument to hand the value back.
  wanted <- vapply(signatures, function(s) length(s$arguments) + (s$returns == "double"), 0L)
  names(wanted) <- ifelse(vapply(signatures, `[[`, "", "returns") == "double",
                          paste0("korvex_r_", sub("_$", "", names(signatures))), names(signatures))
  registered <- getDLLRegisteredRoutines("korvex")$.C
  got <- vapply(registered, `[[`, 0L, "numParameters")
  names(got) <- vapply(registered, `[[`, "", "name")
  expect_equal(got[order(names(got))], wanted[order(names(wanted))])
  for (r in names(signatures))
    expect_true(exists(sub("_$", "", r), envir = asNamespace("korvex"), inherits = FALSE), info = r)
})

## Every .kx_call in the package's code: the routines it reaches (a literal
## name, or paste0(stem, .kx_sfx(cont), ...) for both families) and the names
## of the arguments written out in it (those of a do.call's list; the
## pass-through D1..Dm follow).
kx_calls <- function() {
  ns <- asNamespace("korvex")
  found <- list()
  walk <- function(e) {
    if (!is.call(e)) return(invisible())
    args <- NULL
    if (identical(e[[1]], as.name(".kx_call"))) {
      args <- as.list(e)[-1]
    } else if (identical(e[[1]], as.name("do.call")) && identical(e[[2]], as.name(".kx_call"))) {
      inner <- e[[3]]                                   # c(list(name, ...), d)
      if (identical(inner[[1]], as.name("c"))) inner <- inner[[2]]
      args <- as.list(inner)[-1]
    }
    if (!is.null(args)) {
      name <- args[[1]]
      routines <- if (is.character(name)) name else {
        stem <- name[[2]]; end <- if (length(name) > 3) name[[4]] else ""
        c(paste0(stem, end), paste0(stem, "cont", end))
      }
      for (r in routines)
        found[[length(found) + 1]] <<- list(routine = sub("^korvex_r_(.*)$", "\\1_", r),
                                            names = names(args)[-1], direct = is.character(name))
    }
    parts <- as.list(e)[-1]
    for (i in seq_along(parts))
      if (!identical(parts[[i]], quote(expr = ))) walk(parts[[i]])  # x[, 1] has an empty one
  }
  for (n in ls(ns, all.names = TRUE)) {
    f <- get(n, ns)
    if (is.function(f) && !is.primitive(f)) walk(body(f))
  }
  found
}

test_that("every wrapper hands its routine the header's arguments by name, in order", {
  skip_if(is.null(signatures), "KORVEX_ROUTINES (the build's korvex_routines.json) is not set")
  calls <- kx_calls()
  expect_setequal(unique(vapply(calls, `[[`, "", "routine")), names(signatures))
  for (call in calls) {
    declared <- vapply(signatures[[call$routine]]$arguments, `[[`, "", "name")
    written <- call$names[nzchar(call$names) & call$names != "value"]
    if (!length(written)) next                          # the value wrappers pass by position
    expect_identical(written, declared[seq_along(written)], info = call$routine)
  }
})

test_that("the continuous E-step and check agree with the normal density", {
  e <- econt(X, gate, detcov, covinv, nsplit, means, prop)
  f <- cbind(dmvnorm_rows(X, means[, 1], S1), dmvnorm_rows(X, means[, 2], S2))
  p2 <- stats::plogis(X %*% t(gate))
  g <- ifelse(row(p2) <= nsplit, 1 - p2, p2)
  u <- sweep(f * g, 2, prop, "*")
  expect_equal(e$post, u / rowSums(u), tolerance = 1e-6)
  expect_equal(e$obj, sum(e$post * log(u)), tolerance = 1e-6)
  d <- korvex:::checkcont(3, X, gate, means, covinv, detcov, prop)
  expect_equal(sum(d), sum(prop * f[3, ]), tolerance = 1e-6)
})

test_that("the solver's leaves", {
  expect_lte(korvex:::dpmpar(1), .Machine$double.eps)
  expect_gt(korvex:::dpmpar(1), 0.999 * .Machine$double.eps)
  expect_equal(korvex:::dpmparcont(0), korvex:::dpmpar(3))
  expect_equal(korvex:::enorm(c(3, 4)), 5, tolerance = 1e-15)
  expect_equal(korvex:::enormcont(c(1e300, 1e300)), sqrt(2) * 1e300, tolerance = 1e-14)
  a0 <- matrix(rnorm(12), 4, 3)
  qr <- korvex:::qrfac(a0)
  q <- matrix(0, 4, 4)
  q[, 1:3] <- qr$a
  Q <- korvex:::qform(q, 3)
  R <- qr$a[1:3, ]
  R[lower.tri(R, diag = TRUE)] <- 0
  diag(R) <- qr$diagr
  expect_equal(crossprod(Q), diag(4), tolerance = 1e-12)
  expect_equal(Q[, 1:3] %*% R, a0, tolerance = 1e-12)
  # Packed lengths whose product n * (...) is odd before halving.
  R2 <- matrix(c(2, 0, 1, 4), 2)                      # packed by rows: 2, 1, 4
  expect_equal(korvex:::dogleg(c(2, 1, 4), c(1, 1), c(3, 8), 100)$step, solve(R2, c(3, 8)),
               tolerance = 1e-14)
})

test_that("the gate solves find roots of the weighted logistic score", {
  w <- runif(n)
  r <- korvex:::hybrd1cont(c(0, 0), 1e-10, X, w, nsplit)
  expect_equal(r$info, 1L)
  t <- as.numeric(seq_len(n) > nsplit)
  score <- crossprod(X, w * (t - stats::plogis(X %*% r$x)))[, 1]
  expect_equal(korvex:::evalfwcont(r$x, X, w, nsplit), score, tolerance = 1e-10)
  expect_lt(max(abs(score)), 1e-6)
  xcat <- matrix(rep(1:2, length.out = n), n, 1)
  rp <- korvex:::hybrd1(c(0, 0, 0), 1e-10, X, xcat, w, nsplit)
  expect_equal(rp$info, 1L)
  expect_lt(max(abs(korvex:::evalfw(rp$x, X, xcat, w, nsplit))), 1e-6)
})

test_that("wrong arguments are refused naming the argument", {
  ns <- asNamespace("korvex")
  cases <- list(
    list(quote(econt(X, gate[1, , drop = FALSE], detcov, covinv, nsplit, means, prop)), "gate"),
    list(quote(econt(X, gate, detcov[1], covinv, nsplit, means, prop)), "detcov"),
    list(quote(econt(X, gate, detcov, covinv[, , 1], nsplit, means, prop)), "covinv"),
    list(quote(econt(as.vector(X), gate, detcov, covinv, nsplit, means, prop)), "xcont"),
    list(quote(econt(X, gate, detcov, covinv, 1.5, means, prop)), "nsplit"),
    list(quote(checkcont(n + 1, X, gate, means, covinv, detcov, prop)), "indiv"),
    list(quote(mcont(X, c(1, 1), matrix(0, 2, 3), gate, matrix(.5, n, 2), nsplit)), "xsum"),
    list(quote(eindep(X, matrix(4L, n, 1), cbind(0, gate), detcov, covinv, nsplit, means,
                      array(1 / 3, c(1, 3, 2)), prop)), "xcat"),
    list(quote(eloc(X, matrix(1, n, 1), cbind(0, gate), detcov, covinv, nsplit, array(0, c(2, 2, 2)),
                    rep(3L, n), prop, matrix(1, n, 2))), "cell"),
    list(quote(hybrd1(c(0, 0), 1e-9, X, matrix(1L, n, 1), rep(1, n), nsplit)), "ncat + ncont"),
    list(quote(hybrd1cont(c(0, 0), 1e-9, X, rep(1, n - 1), nsplit)), "w"),
    list(quote(dogleg(1:5, c(1, 1, 1), c(0, 0, 0), 1)), "rpack"))
  env <- environment()
  for (cs in cases) {
    call <- cs[[1]]
    call[[1]] <- get(as.character(call[[1]]), envir = ns)
    expect_error(eval(call, env), cs[[2]], fixed = TRUE, info = deparse(cs[[1]])[1])
  }
})

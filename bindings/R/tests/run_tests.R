## Tests of the R callers; run with Rscript from a scratch working directory
## (the logistic-expert E-step writes fort.30 there).
src <- Sys.getenv("KORVEX_R_SOURCE", "bindings/R/korvex.R")
source(src)
korvex_load()

failures <- 0L; checks <- 0L
check <- function(ok, what) {
  checks <<- checks + 1L
  if (!isTRUE(ok)) { failures <<- failures + 1L; cat("FAIL:", what, "\n") }
}
near <- function(a, b, tol = 1e-8) isTRUE(all(abs(a - b) <= tol * pmax(1, abs(b))))
errors_with <- function(expr, text) {
  msg <- tryCatch({ force(expr); "" }, error = function(e) conditionMessage(e))
  grepl(text, msg, fixed = TRUE)
}
section <- function(name, code) {
  r <- tryCatch({ code; NULL }, error = function(e) conditionMessage(e))
  if (!is.null(r)) { failures <<- failures + 1L; cat("FAIL:", name, "stopped:", r, "\n") }
}

## Every routine of the header has a wrapper.
section("wrappers", {
  hdr <- readLines(file.path(dirname(src), "..", "..", "include", "korvex.h"))
  names <- regmatches(hdr, regexpr("[a-z0-9]+_(?=\\()", hdr, perl = TRUE))
  check(length(names) == 34L, "34 routines in the header")
  for (nm in names) check(exists(sub("_$", "", nm), mode = "function"), paste("wrapper for", nm))
})

dmvn <- function(x, m, S) {
  d <- length(m); z <- sweep(x, 2, m)
  exp(-rowSums((z %*% solve(S)) * z) / 2) / sqrt((2 * pi)^d * det(S))
}
sig <- function(z) 1 / (1 + exp(-z))

set.seed(7)
n <- 30; X <- matrix(rnorm(n * 2), n, 2); nsplit <- 12
means <- cbind(c(-1, 0), c(1, 0.5)); S1 <- matrix(c(1, .3, .3, .8), 2); S2 <- matrix(c(.6, -.2, -.2, 1.2), 2)
covinv <- array(c(solve(S1), solve(S2)), c(2, 2, 2)); detcov <- c(det(S1), det(S2))
gate <- rbind(c(0.5, -0.3), c(-0.4, 0.2)); prop <- c(0.4, 0.6)

section("continuous E-step and check", {
  e <- econt(X, gate, detcov, covinv, nsplit, means, prop)
  f <- cbind(dmvn(X, means[, 1], S1), dmvn(X, means[, 2], S2))
  p2 <- sig(X %*% t(gate)); g <- ifelse(row(p2) <= nsplit, 1 - p2, p2)
  u <- sweep(f * g, 2, prop, "*")
  check(near(e$post, u / rowSums(u), 1e-6), "econt posteriors")
  check(near(e$obj, sum(e$post * log(u)), 1e-6), "econt objective")
  d <- checkcont(3, X, gate, means, covinv, detcov, prop)
  check(near(sum(d), sum(prop * f[3, ]), 1e-6), "checkcont densities sum to the mixture density")
})

section("solver leaves", {
  check(dpmpar(1) > 0.999 * .Machine$double.eps && dpmpar(1) <= .Machine$double.eps, "dpmpar(1)")
  check(dpmparcont(0) == dpmpar(3), "dpmparcont(0) equals dpmpar(3)")
  check(near(enorm(c(3, 4)), 5, 1e-15) && near(enormcont(c(1e300, 1e300)), sqrt(2) * 1e300, 1e-14), "enorm")
  a0 <- matrix(rnorm(12), 4, 3); qr <- qrfac(a0)
  q <- matrix(0, 4, 4); q[, 1:3] <- qr$a; Q <- qform(q, 3)
  R <- qr$a[1:3, ]; R[lower.tri(R, diag = TRUE)] <- 0; diag(R) <- qr$diagr
  check(near(crossprod(Q), diag(4), 1e-12) && near(Q[, 1:3] %*% R, a0, 1e-12), "qrfac/qform reproduce A")
  # Packed lengths whose product n * (...) is odd before halving: the
  # wrappers must halve the product, not one factor.
  R2 <- matrix(c(2, 0, 1, 4), 2)                      # packed by rows: 2, 1, 4
  check(near(dogleg(c(2, 1, 4), c(1, 1), c(3, 8), 100)$step, solve(R2, c(3, 8)), 1e-14),
        "dogleg of order 2 takes the Gauss-Newton point inside the region")
  unpack <- function(sp, m, n) {                      # lower trapezoidal, packed by columns
    S <- matrix(0, m, n); at <- 0
    for (j in seq_len(n)) { S[j:m, j] <- sp[at + seq_len(m - j + 1)]; at <- at + m - j + 1 }
    S
  }
  for (mn in list(c(2, 2), c(3, 2))) {
    m <- mn[1]; k <- mn[2]; S0 <- matrix(rnorm(m * k), m, k); S0[upper.tri(S0)] <- 0
    sp <- unlist(lapply(seq_len(k), function(j) S0[j:m, j])); u <- rnorm(m); v <- rnorm(k)
    up <- r1updt(sp, u, v); S1 <- unpack(up$spack, m, k)
    # (S + u v') Q = S1 with Q orthogonal, so both have the same Gram matrix.
    check(near(tcrossprod(S1), tcrossprod(S0 + u %o% v), 1e-12),
          sprintf("r1updt with m = %d, n = %d keeps (S + uv')(S + uv')'", m, k))
  }
})

section("wrong arguments name the argument", {
  cases <- list(
    list(quote(econt(X, gate[1, , drop = FALSE], detcov, covinv, nsplit, means, prop)), "gate"),
    list(quote(econt(X, gate, detcov[1], covinv, nsplit, means, prop)), "detcov"),
    list(quote(econt(X, gate, detcov, covinv[, , 1], nsplit, means, prop)), "covinv"),
    list(quote(econt(as.vector(X), gate, detcov, covinv, nsplit, means, prop)), "xcont"),
    list(quote(econt(X, gate, detcov, covinv, 1.5, means, prop)), "nsplit"),
    list(quote(checkcont(0, X, gate, means, covinv, detcov, prop)), "indiv"),
    list(quote(checkcont(n + 1, X, gate, means, covinv, detcov, prop)), "indiv"),
    list(quote(mcont(X, c(1, 1), matrix(0, 2, 3), gate, matrix(.5, n, 2), nsplit)), "xsum"),
    list(quote(eindep(X, matrix(4L, n, 1), cbind(0, gate), detcov, covinv, nsplit, means,
                      array(1 / 3, c(1, 3, 2)), prop)), "xcat"),
    list(quote(eloc(X, matrix(1, n, 1), cbind(0, gate), detcov, covinv, nsplit, array(0, c(2, 2, 2)),
                    rep(3L, n), prop, matrix(1, n, 2))), "cell"),
    list(quote(hybrd1(c(0, 0), 1e-9, X, matrix(1L, n, 1), rep(1, n), nsplit)), "ncat + ncont"),
    list(quote(hybrd1cont(c(0, 0), 1e-9, X, rep(1, n - 1), nsplit)), "w"),
    list(quote(dogleg(1:5, c(1, 1, 1), c(0, 0, 0), 1)), "rpack"),
    list(quote(mloc(X, matrix(1L, n, 1), c(1, 1), array(1, c(2, 1, 1)), array(0, c(2, 2, 1)),
                    matrix(.5, n, 2), cbind(0, gate), 2, 1L, nsplit)), "locvar"))
  for (cs in cases) check(errors_with(eval(cs[[1]]), cs[[2]]), paste("refused:", deparse(cs[[1]])[1]))
})

## Everything below needs the M-steps.
section("gate solve", {
  w <- runif(n); r <- hybrd1cont(c(0, 0), 1e-10, X, w, nsplit)
  check(r$info == 1L, "hybrd1cont converges")
  rp <- hybrd1(c(0, 0, 0), 1e-10, X, matrix(rep(1:2, length.out = n), n, 1), w, nsplit)
  check(rp$info == 1L && max(abs(evalfw(rp$x, X, matrix(rep(1:2, length.out = n), n, 1), w, nsplit))) < 1e-6,
        "hybrd1 with its default work space solves the plain gate score")
  check(max(abs(evalfwcont(r$x, X, w, nsplit))) < 1e-6, "the solution is a root of the score")
  t <- as.numeric(seq_len(n) > nsplit)
  check(near(evalfwcont(r$x, X, w, nsplit), crossprod(X, w * (t - sig(X %*% r$x)))[, 1], 1e-10),
        "evalfwcont is the weighted logistic score")
})

section("korvex_fit on faithful", {
  data(faithful)
  set.seed(11)
  src <- as.integer(runif(nrow(faithful)) < 0.5)
  fit <- korvex_fit("continuous", as.matrix(faithful), src, n_experts = 2, n_init = 3, seed = 1)
  print(fit)
  check(inherits(fit, "korvex_fit") && fit$converged, "faithful fit converges")
  short <- which.min(fit$means[, 1])
  check(abs(fit$means[short, 1] - 2.04) < 0.15 && abs(fit$means[-short, 1] - 4.29) < 0.15,
        "eruption means of the short and the long cluster")
  check(abs(fit$weights[short] - 0.356) < 0.05, "weight of the short-eruption cluster")
  check(all(diff(fit$trace) >= -1e-6 * abs(fit$trace[-1])), "log-likelihood does not fall")
  out <- capture.output(print(fit))
  check(any(grepl("continuous mixture: 2 experts, 272 individuals", out, fixed = TRUE)), "print method")
})

section("korvex_fit on iris, every family", {
  data(iris)
  x <- as.matrix(iris[, 1:2]); species <- as.integer(iris$Species)
  set.seed(3)
  src <- as.integer(runif(150) < 0.5)
  petal <- as.integer(cut(iris$Petal.Width, c(-Inf, 0.8, 1.7, Inf)))
  ind <- korvex_fit("independence", x, src, x_cat = petal, n_experts = 3, n_init = 3, seed = 2)
  lab <- max.col(ind$posteriors)
  purity <- sum(apply(table(lab, species), 1, max)) / 150
  check(purity > 0.85, sprintf("independence experts match the species (purity %.2f)", purity))
  loc <- korvex_fit("location", x, src, x_cat = petal, n_experts = 2, n_init = 2, seed = 2)
  check(all(diff(loc$trace) >= -1e-6 * abs(loc$trace[-1])), "location log-likelihood does not fall")
  yb <- as.integer(iris$Species == "virginica")
  lg <- korvex_fit("logistic", x, src, y = yb, n_experts = 2, n_init = 2, seed = 2)
  check(all(is.finite(lg$expert_coef)) && near(sum(lg$weights), 1, 1e-12), "logistic-expert fit")
  check(file.exists("fort.30"), "the logistic-expert E-step wrote fort.30 in the working directory")
})

cat(sprintf("%d checks, %d failures\n", checks, failures))
if (failures > 0L || checks < 20L) quit(status = 1L)

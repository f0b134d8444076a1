## The library's routines, called one by one with .C (korvex:::econt, ...).
##
## Every exported routine of libkorvex has a wrapper of the same name without
## the trailing underscore (econt, mcont, hybrd1, ...): it coerces with
## as.integer/as.double, checks every length against the counts (taken from
## the matrices) and stops naming the argument, then calls the routine.
## Reals may carry NA/NaN/Inf (NAOK = TRUE: the library propagates IEEE
## values); Integers may not.  Categorical codes, cells and individuals are
## 1-based, as in the library.  These are for people who run their own
## alternation; korvex() fits through the engine.

.kx_call <- function(name, ...) {
  args <- list(...)            # every argument is checked before the library is touched
  do.call(.C, c(list(get(paste0("C_", name))), args, list(NAOK = TRUE)))
}

## ------------------------------------------------------------ checks

.kx_int <- function(x, name, low = -.Machine$integer.max, high = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x))
    stop(sprintf("%s: expected one whole number", name), call. = FALSE)
  if (x < low || x > high)
    stop(sprintf("%s: must lie in %s..%s, got %s", name, format(low), format(high), format(x)), call. = FALSE)
  as.integer(x)
}

.kx_real1 <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L)
    stop(sprintf("%s: expected one number", name), call. = FALSE)
  as.double(x)
}

.kx_dims <- function(x, name, dims) {
  d <- dim(x)
  if (is.null(d)) d <- length(x)
  if (length(dims) > 1L && length(d) != length(dims) && !(length(d) == 1L && d == prod(dims)))
    stop(sprintf("%s: expected dimensions %s, got %s", name, paste(dims, collapse = " x "),
                 paste(d, collapse = " x ")), call. = FALSE)
  if (length(d) == length(dims) && any(d != dims))
    stop(sprintf("%s: expected dimensions %s, got %s", name, paste(dims, collapse = " x "),
                 paste(d, collapse = " x ")), call. = FALSE)
  if (length(x) != prod(dims))
    stop(sprintf("%s: expected length %d from the counts, got %d", name, as.integer(prod(dims)),
                 length(x)), call. = FALSE)
}

.kx_real <- function(x, name, dims) {
  if (!is.numeric(x) && !is.logical(x)) stop(sprintf("%s: expected numbers", name), call. = FALSE)
  .kx_dims(x, name, dims)
  as.double(x)
}

.kx_ints <- function(x, name, dims, low = NULL, high = NULL) {
  if (!is.numeric(x)) stop(sprintf("%s: expected whole numbers", name), call. = FALSE)
  .kx_dims(x, name, dims)
  if (anyNA(x) || any(x != round(x))) stop(sprintf("%s: expected whole numbers without NA", name), call. = FALSE)
  if (length(x) && !is.null(low) && (min(x) < low || max(x) > high))
    stop(sprintf("%s: every entry must lie in %d..%d", name, as.integer(low), as.integer(high)), call. = FALSE)
  as.integer(x)
}

.kx_matrix <- function(x, name) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.matrix(x)) stop(sprintf("%s: expected a matrix", name), call. = FALSE)
  x
}

.kx_indiv <- function(indiv, nind) {
  if (nind < 1L) stop("indiv: there is no individual to check", call. = FALSE)
  .kx_int(indiv, "indiv", 1L, nind)
}

.kx_out <- function(n) rep(NaN, n)   # an entry the routine leaves unwritten stays NaN

## ------------------------------------------------------------ solver

.kx_plain_data <- function(n, xcont, xcat, w, nsplit) {
  xcont <- .kx_matrix(xcont, "xcont"); xcat <- .kx_matrix(xcat, "xcat")
  nind <- nrow(xcont); ncont <- ncol(xcont); ncat <- ncol(xcat)
  if (n != ncat + ncont)
    stop(sprintf("x: has %d coefficients, but the gate residual has ncat + ncont = %d equations",
                 n, ncat + ncont), call. = FALSE)
  list(D1 = nind, D2 = .kx_real(xcont, "xcont", c(nind, ncont)),
       D3 = .kx_ints(xcat, "xcat", c(nind, ncat)), D4 = .kx_real(w, "w", nind),
       D5 = .kx_int(nsplit, "nsplit"), D6 = ncont, D7 = ncat)
}

.kx_cont_data <- function(n, xcont, w, nsplit) {
  xcont <- .kx_matrix(xcont, "xcont"); nind <- nrow(xcont); ncont <- ncol(xcont)
  if (n > ncont) stop(sprintf("x: has %d coefficients, more than the %d columns of xcont", n, ncont), call. = FALSE)
  list(D1 = nind, D2 = .kx_real(xcont, "xcont", c(nind, ncont)), D3 = .kx_real(w, "w", nind),
       D4 = .kx_int(nsplit, "nsplit"), D5 = ncont)
}

.kx_sfx <- function(cont) if (cont) "cont" else ""

.kx_dpmpar <- function(which, cont) .kx_call(paste0("korvex_r_dpmpar", .kx_sfx(cont)),
                                             .kx_int(which, "which"), value = NaN)$value
dpmpar <- function(which) .kx_dpmpar(which, FALSE)
dpmparcont <- function(which) .kx_dpmpar(which, TRUE)

.kx_enorm <- function(x, cont) {
  x <- .kx_real(x, "x", length(x))
  .kx_call(paste0("korvex_r_enorm", .kx_sfx(cont)), length(x), x, value = NaN)$value
}
enorm <- function(x) .kx_enorm(x, FALSE)
enormcont <- function(x) .kx_enorm(x, TRUE)

.kx_qrfac <- function(a, pivot, cont) {
  a <- .kx_matrix(a, "a"); m <- nrow(a); n <- ncol(a)
  r <- .kx_call(paste0("qrfac", .kx_sfx(cont), "_"), M = m, N = n, A = .kx_real(a, "a", c(m, n)),
                LDA = m, PIVOT = as.integer(isTRUE(pivot)), PERM = integer(max(n, 1L)),
                LPERM = max(n, 1L), DIAGR = .kx_out(n), COLNRM = .kx_out(n), WORK = .kx_out(n))
  list(a = matrix(r$A, m, n), perm = if (isTRUE(pivot)) r$PERM[seq_len(n)] else NULL,
       diagr = r$DIAGR, colnrm = r$COLNRM)
}
qrfac <- function(a, pivot = FALSE) .kx_qrfac(a, pivot, FALSE)
qrfaccont <- function(a, pivot = FALSE) .kx_qrfac(a, pivot, TRUE)

.kx_qform <- function(q, n, cont) {
  q <- .kx_matrix(q, "q"); m <- nrow(q)
  r <- .kx_call(paste0("qform", .kx_sfx(cont), "_"), M = m, N = .kx_int(n, "n", 0L),
                Q = .kx_real(q, "q", c(m, m)), LDQ = m, WORK = .kx_out(m))
  matrix(r$Q, m, m)
}
qform <- function(q, n) .kx_qform(q, n, FALSE)
qformcont <- function(q, n) .kx_qform(q, n, TRUE)

.kx_r1updt <- function(spack, uvec, vrot, cont) {
  m <- length(uvec); n <- length(vrot)
  if (n < 1L || n > m) stop(sprintf("vrot: needs 1 <= n <= m elements (m = %d from uvec), got %d", m, n), call. = FALSE)
  len <- (n * (2 * m - n + 1)) %/% 2   # %/% binds tighter than *
  r <- .kx_call(paste0("r1updt", .kx_sfx(cont), "_"), M = m, N = n,
                SPACK = .kx_real(spack, "spack", len), LSPACK = as.integer(len),
                UVEC = .kx_real(uvec, "uvec", m), VROT = .kx_real(vrot, "vrot", n),
                WROT = .kx_out(m), SINGUL = -1L)
  list(spack = r$SPACK, vrot = r$VROT, wrot = r$WROT, singular = r$SINGUL != 0L)
}
r1updt <- function(spack, uvec, vrot) .kx_r1updt(spack, uvec, vrot, FALSE)
r1updtcont <- function(spack, uvec, vrot) .kx_r1updt(spack, uvec, vrot, TRUE)

.kx_r1mpyq <- function(a, vrot, wrot, cont) {
  a <- .kx_matrix(a, "a"); m <- nrow(a); n <- ncol(a)
  r <- .kx_call(paste0("r1mpyq", .kx_sfx(cont), "_"), M = m, N = n, A = .kx_real(a, "a", c(m, n)),
                LDA = m, VROT = .kx_real(vrot, "vrot", n), WROT = .kx_real(wrot, "wrot", n))
  matrix(r$A, m, n)
}
r1mpyq <- function(a, vrot, wrot) .kx_r1mpyq(a, vrot, wrot, FALSE)
r1mpyqcont <- function(a, vrot, wrot) .kx_r1mpyq(a, vrot, wrot, TRUE)

.kx_dogleg <- function(rpack, diag, qtres, bound, cont) {
  n <- length(diag); len <- (n * (n + 1)) %/% 2
  r <- .kx_call(paste0("dogleg", .kx_sfx(cont), "_"), N = n, RPACK = .kx_real(rpack, "rpack", len),
                LRPACK = as.integer(len), DIAG = .kx_real(diag, "diag", n),
                QTRES = .kx_real(qtres, "qtres", n), BOUND = .kx_real1(bound, "bound"),
                STEP = .kx_out(n), WORK1 = .kx_out(n), WORK2 = .kx_out(n))
  list(step = r$STEP, gradient = r$WORK1)
}
dogleg <- function(rpack, diag, qtres, bound) .kx_dogleg(rpack, diag, qtres, bound, FALSE)
doglegcont <- function(rpack, diag, qtres, bound) .kx_dogleg(rpack, diag, qtres, bound, TRUE)

.kx_fdjac1 <- function(x, fvec, nsub, nsuper, ferr, data, ldj, iflag, cont) {
  n <- length(x); if (is.null(ldj)) ldj <- n
  ldj <- .kx_int(ldj, "ldj", 0L)
  if (ldj < n) stop(sprintf("ldj: must be at least n = %d, got %d", n, ldj), call. = FALSE)
  d <- do.call(if (cont) .kx_cont_data else .kx_plain_data, c(list(n), data))
  r <- do.call(.kx_call, c(list(paste0("fdjac1", .kx_sfx(cont), "_"), N = n, X = .kx_real(x, "x", n),
                                FVEC = .kx_real(fvec, "fvec", n), JACOB = .kx_out(ldj * n), LDJ = ldj,
                                IFLAG = .kx_int(iflag, "iflag"), NSUB = .kx_int(nsub, "nsub"),
                                NSUPER = .kx_int(nsuper, "nsuper"), FERR = .kx_real1(ferr, "ferr"),
                                WORK1 = .kx_out(n), WORK2 = .kx_out(n)), d))
  list(jacob = matrix(r$JACOB, ldj, n), iflag = r$IFLAG)
}
fdjac1 <- function(x, fvec, nsub, nsuper, ferr, xcont, xcat, w, nsplit, ldj = NULL, iflag = 1L)
  .kx_fdjac1(x, fvec, nsub, nsuper, ferr, list(xcont, xcat, w, nsplit), ldj, iflag, FALSE)
fdjac1cont <- function(x, fvec, nsub, nsuper, ferr, xcont, w, nsplit, ldj = NULL, iflag = 1L)
  .kx_fdjac1(x, fvec, nsub, nsuper, ferr, list(xcont, w, nsplit), ldj, iflag, TRUE)

.kx_hybrd <- function(x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport, data,
                      ldj, lrpack, cont) {
  n <- length(x)
  if (is.null(ldj)) ldj <- n
  if (is.null(lrpack)) lrpack <- (n * (n + 1)) %/% 2
  ldj <- .kx_int(ldj, "ldj", 0L); lrpack <- .kx_int(lrpack, "lrpack", 0L)
  d <- do.call(if (cont) .kx_cont_data else .kx_plain_data, c(list(n), data))
  r <- do.call(.kx_call, c(list(paste0("hybrd", .kx_sfx(cont), "_"), N = n, X = .kx_real(x, "x", n),
                                FVEC = .kx_out(n), TOL = .kx_real1(tol, "tol"),
                                MAXCALL = .kx_int(maxcall, "maxcall"), NSUB = .kx_int(nsub, "nsub"),
                                NSUPER = .kx_int(nsuper, "nsuper"), FERR = .kx_real1(ferr, "ferr"),
                                DIAG = .kx_real(diag, "diag", n), MODE = .kx_int(mode, "mode"),
                                BOUNDF = .kx_real1(boundf, "boundf"), NREPORT = .kx_int(nreport, "nreport"),
                                INFO = -999L, NCALL = -999L, JACOB = .kx_out(ldj * n), LDJ = ldj,
                                RPACK = .kx_out(lrpack), LRPACK = lrpack, QTRES = .kx_out(n),
                                WORK1 = .kx_out(n), WORK2 = .kx_out(n), WORK3 = .kx_out(n),
                                WORK4 = .kx_out(n)), d))
  list(x = r$X, fvec = r$FVEC, info = r$INFO, ncall = r$NCALL, jacob = matrix(r$JACOB, ldj, n),
       rpack = r$RPACK, qtres = r$QTRES, diag = r$DIAG)
}
hybrd <- function(x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport,
                  xcont, xcat, w, nsplit, ldj = NULL, lrpack = NULL)
  .kx_hybrd(x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport,
            list(xcont, xcat, w, nsplit), ldj, lrpack, FALSE)
hybrdcont <- function(x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport,
                      xcont, w, nsplit, ldj = NULL, lrpack = NULL)
  .kx_hybrd(x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport,
            list(xcont, w, nsplit), ldj, lrpack, TRUE)

.kx_hybrd1 <- function(x, tol, data, lwa, cont) {
  n <- length(x); if (is.null(lwa)) lwa <- (n * (3 * n + 13)) %/% 2
  lwa <- .kx_int(lwa, "lwa", 0L)
  d <- do.call(if (cont) .kx_cont_data else .kx_plain_data, c(list(n), data))
  r <- do.call(.kx_call, c(list(paste0("hybrd1", .kx_sfx(cont), "_"), N = n, X = .kx_real(x, "x", n),
                                FVEC = .kx_out(n), TOL = .kx_real1(tol, "tol"), INFO = -999L,
                                WA = .kx_out(max(lwa, 1L)), LWA = lwa), d))
  list(x = r$X, fvec = r$FVEC, info = r$INFO)
}
hybrd1 <- function(x, tol, xcont, xcat, w, nsplit, lwa = NULL)
  .kx_hybrd1(x, tol, list(xcont, xcat, w, nsplit), lwa, FALSE)
hybrd1cont <- function(x, tol, xcont, w, nsplit, lwa = NULL)
  .kx_hybrd1(x, tol, list(xcont, w, nsplit), lwa, TRUE)

.kx_cat <- function(xcat, nind, name = "xcat") {
  if (is.null(xcat)) return(matrix(integer(), nind, 0L))
  xcat <- .kx_matrix(xcat, name)
  if (nrow(xcat) != nind) stop(sprintf("%s: expected %d rows to match xcont, got %d", name, nind, nrow(xcat)), call. = FALSE)
  xcat
}

.kx_covars <- function(xcont) {
  xcont <- .kx_matrix(xcont, "xcont")
  list(x = .kx_real(xcont, "xcont", dim(xcont)), nind = nrow(xcont), ncont = ncol(xcont))
}

econt <- function(xcont, gate, detcov, covinv, nsplit, mean, prop) {
  v <- .kx_covars(xcont); nexp <- length(prop); p <- v$ncont
  r <- .kx_call("econt_", NIND = v$nind, NCONT = p, NEXP = nexp, XCONT = v$x, POST = .kx_out(v$nind * nexp),
                GATE = .kx_real(gate, "gate", c(nexp, p)), DETCOV = .kx_real(detcov, "detcov", nexp),
                COVINV = .kx_real(covinv, "covinv", c(p, p, nexp)), NSPLIT = .kx_int(nsplit, "nsplit"),
                MEAN = .kx_real(mean, "mean", c(p, nexp)), PROP = .kx_real(prop, "prop", nexp), OBJ = NaN)
  list(post = matrix(r$POST, v$nind, nexp), obj = r$OBJ)
}

evalfwcont <- function(x, xcont, w, nsplit) {
  n <- length(x); d <- .kx_cont_data(n, xcont, w, nsplit)
  r <- .kx_call("evalfwcont_", N = n, X = .kx_real(x, "x", n), FVEC = .kx_out(n), IFLAG = 1L,
                NIND = d$D1, XCONT = d$D2, W = d$D3, NSPLIT = d$D4, NCONT = d$D5)
  r$FVEC
}

mcont <- function(xcont, wsum, xsum, gate, post, nsplit) {
  v <- .kx_covars(xcont); nexp <- length(wsum); p <- v$ncont
  r <- .kx_call("mcont_", NIND = v$nind, NCONT = p, NEXP = nexp, XCONT = v$x, WSUM = .kx_real(wsum, "wsum", nexp),
                XSUM = .kx_real(xsum, "xsum", c(nexp, p)), GATE = .kx_real(gate, "gate", c(nexp, p)),
                POST = .kx_real(post, "post", c(v$nind, nexp)), COV = .kx_out(p * p * nexp),
                MEAN = .kx_out(p * nexp), NSPLIT = .kx_int(nsplit, "nsplit"), PROP = .kx_out(nexp))
  list(prop = r$PROP, mean = matrix(r$MEAN, p, nexp), cov = array(r$COV, c(p, p, nexp)),
       gate = matrix(r$GATE, nexp, p))
}

checkcont <- function(indiv, xcont, gate, mean, covinv, detcov, prop) {
  v <- .kx_covars(xcont); nexp <- length(prop); p <- v$ncont
  .kx_call("checkcont_", NIND = v$nind, NCONT = p, NEXP = nexp, INDIV = .kx_indiv(indiv, v$nind), XCONT = v$x,
           GATE = .kx_real(gate, "gate", c(nexp, p)), MEAN = .kx_real(mean, "mean", c(p, nexp)),
           COVINV = .kx_real(covinv, "covinv", c(p, p, nexp)), DETCOV = .kx_real(detcov, "detcov", nexp),
           PROP = .kx_real(prop, "prop", nexp), DENS = .kx_out(2))$DENS
}

.kx_maxcat <- function(catpr) {
  d <- dim(catpr)
  if (length(d) != 3L) stop("catpr: expected a 3-dimensional array (ncat x maxcat x nexp)", call. = FALSE)
  d[2]
}

eindep <- function(xcont, xcat, gate, detcov, covinv, nsplit, mean, catpr, prop) {
  v <- .kx_covars(xcont); xcat <- .kx_cat(xcat, v$nind); ncat <- ncol(xcat)
  nexp <- length(prop); p <- v$ncont; maxcat <- .kx_maxcat(catpr)
  r <- .kx_call("eindep_", NIND = v$nind, NCONT = p, NEXP = nexp, MAXCAT = maxcat, NCAT = ncat, XCONT = v$x,
                XCAT = .kx_ints(xcat, "xcat", c(v$nind, ncat), 1L, maxcat), POST = .kx_out(v$nind * nexp),
                GATE = .kx_real(gate, "gate", c(nexp, ncat + p)), DETCOV = .kx_real(detcov, "detcov", nexp),
                COVINV = .kx_real(covinv, "covinv", c(p, p, nexp)), NSPLIT = .kx_int(nsplit, "nsplit"),
                MEAN = .kx_real(mean, "mean", c(p, nexp)), CATPR = .kx_real(catpr, "catpr", c(ncat, maxcat, nexp)),
                PROP = .kx_real(prop, "prop", nexp), OBJ = NaN)
  list(post = matrix(r$POST, v$nind, nexp), obj = r$OBJ)
}

evalfw <- function(x, xcont, xcat, w, nsplit) {
  n <- length(x); d <- .kx_plain_data(n, xcont, xcat, w, nsplit)
  r <- .kx_call("evalfw_", N = n, X = .kx_real(x, "x", n), FVEC = .kx_out(n), IFLAG = 1L, NIND = d$D1,
                XCONT = d$D2, XCAT = d$D3, W = d$D4, NSPLIT = d$D5, NCONT = d$D6, NCAT = d$D7)
  r$FVEC
}

mindep <- function(xcont, xcat, wsum, xsum, catsum, post, gate, ncats, nsplit, catpr = NULL) {
  v <- .kx_covars(xcont); xcat <- .kx_cat(xcat, v$nind); ncat <- ncol(xcat)
  nexp <- length(wsum); p <- v$ncont
  if (length(dim(catsum)) != 3L) stop("catsum: expected a 3-dimensional array (nexp x ncat x maxcat)", call. = FALSE)
  maxcat <- dim(catsum)[3]
  catpr <- if (is.null(catpr)) .kx_out(ncat * maxcat * nexp) else .kx_real(catpr, "catpr", c(ncat, maxcat, nexp))
  r <- .kx_call("mindep_", NIND = v$nind, NCONT = p, NEXP = nexp, MAXCAT = maxcat, NCAT = ncat, XCONT = v$x,
                XCAT = .kx_ints(xcat, "xcat", c(v$nind, ncat)), WSUM = .kx_real(wsum, "wsum", nexp),
                XSUM = .kx_real(xsum, "xsum", c(nexp, p)), CATSUM = .kx_real(catsum, "catsum", c(nexp, ncat, maxcat)),
                POST = .kx_real(post, "post", c(v$nind, nexp)), GATE = .kx_real(gate, "gate", c(nexp, ncat + p)),
                COV = .kx_out(p * p * nexp), MEAN = .kx_out(p * nexp), CATPR = catpr,
                NCATS = .kx_ints(ncats, "ncats", ncat, 0L, maxcat), NSPLIT = .kx_int(nsplit, "nsplit"),
                PROP = .kx_out(nexp))
  list(prop = r$PROP, mean = matrix(r$MEAN, p, nexp), cov = array(r$COV, c(p, p, nexp)),
       catpr = array(r$CATPR, c(ncat, maxcat, nexp)), gate = matrix(r$GATE, nexp, ncat + p))
}

checkindep <- function(indiv, xcat, xcont, gate, mean, catpr, covinv, detcov, prop) {
  v <- .kx_covars(xcont); xcat <- .kx_cat(xcat, v$nind); ncat <- ncol(xcat)
  nexp <- length(prop); p <- v$ncont; maxcat <- .kx_maxcat(catpr); i <- .kx_indiv(indiv, v$nind)
  .kx_ints(xcat[i, ], "xcat", ncat, 1L, maxcat)
  .kx_call("checkindep_", NIND = v$nind, NCONT = p, NEXP = nexp, MAXCAT = maxcat, NCAT = ncat, INDIV = i,
           XCAT = .kx_ints(xcat, "xcat", c(v$nind, ncat)), XCONT = v$x,
           GATE = .kx_real(gate, "gate", c(nexp, ncat + p)), MEAN = .kx_real(mean, "mean", c(p, nexp)),
           CATPR = .kx_real(catpr, "catpr", c(ncat, maxcat, nexp)), COVINV = .kx_real(covinv, "covinv", c(p, p, nexp)),
           DETCOV = .kx_real(detcov, "detcov", nexp), PROP = .kx_real(prop, "prop", nexp), DENS = .kx_out(2))$DENS
}

eloc <- function(xcont, xcatr, gate, detcov, covinv, nsplit, cmean, cell, prop, catfac) {
  v <- .kx_covars(xcont); xcatr <- .kx_cat(xcatr, v$nind, "xcatr"); ncat <- ncol(xcatr)
  nexp <- length(prop); p <- v$ncont
  if (length(dim(cmean)) != 3L) stop("cmean: expected a 3-dimensional array (ncell x ncont x nexp)", call. = FALSE)
  ncell <- dim(cmean)[1]
  r <- .kx_call("eloc_", NIND = v$nind, NCONT = p, NEXP = nexp, NCELL = ncell, NCAT = ncat, UNUSED6 = 0,
                XCONT = v$x, XCATR = .kx_real(xcatr, "xcatr", c(v$nind, ncat)), POST = .kx_out(v$nind * nexp),
                GATE = .kx_real(gate, "gate", c(nexp, ncat + p)), DETCOV = .kx_real(detcov, "detcov", nexp),
                COVINV = .kx_real(covinv, "covinv", c(p, p, nexp)), NSPLIT = .kx_int(nsplit, "nsplit"),
                CMEAN = .kx_real(cmean, "cmean", c(ncell, p, nexp)), UNUSED15 = 0,
                CELL = .kx_ints(cell, "cell", v$nind, 1L, ncell), PROP = .kx_real(prop, "prop", nexp), OBJ = NaN,
                CATFAC = .kx_real(catfac, "catfac", c(v$nind, nexp)))
  list(post = matrix(r$POST, v$nind, nexp), obj = r$OBJ)
}

mloc <- function(xcont, xcat, wsum, catsum, cxsum, post, gate, locvar, ncats, nsplit,
                 maxcat = NULL, catpr = NULL) {
  v <- .kx_covars(xcont); xcat <- .kx_cat(xcat, v$nind); ncat <- ncol(xcat)
  nexp <- length(wsum); p <- v$ncont
  if (ncat < 1L) stop("locvar: the location variable needs at least one column in xcat", call. = FALSE)
  lv <- .kx_int(locvar, "locvar", 1L, ncat)
  if (length(dim(catsum)) != 3L) stop("catsum: expected a 3-dimensional array", call. = FALSE)
  if (length(dim(cxsum)) != 3L) stop("cxsum: expected a 3-dimensional array (nexp x ncont x ncell)", call. = FALSE)
  lcat <- dim(catsum)[3]; ncell <- dim(cxsum)[3]
  ncats <- .kx_ints(ncats, "ncats", ncat)
  if (is.null(maxcat)) maxcat <- max(c(ncats, 0L))
  maxcat <- .kx_int(maxcat, "maxcat", 0L)
  .kx_ints(ncats, "ncats", ncat, 0L, maxcat)
  if (lcat < max(maxcat, ncell))
    stop(sprintf("catsum: third extent must be at least max(maxcat, ncell) = %d, got %d", max(maxcat, ncell), lcat), call. = FALSE)
  .kx_ints(xcat[, lv], "xcat", v$nind, 1L, ncell)
  catpr <- if (is.null(catpr)) .kx_out(ncat * maxcat * nexp) else .kx_real(catpr, "catpr", c(ncat, maxcat, nexp))
  r <- .kx_call("mloc_", NIND = v$nind, NCONT = p, NEXP = nexp, NCELL = ncell, NCAT = ncat, MAXCAT = maxcat,
                XCONT = v$x, XCAT = .kx_ints(xcat, "xcat", c(v$nind, ncat)), WSUM = .kx_real(wsum, "wsum", nexp),
                CATSUM = .kx_real(catsum, "catsum", c(nexp, ncat, lcat)),
                CXSUM = .kx_real(cxsum, "cxsum", c(nexp, p, ncell)), POST = .kx_real(post, "post", c(v$nind, nexp)),
                GATE = .kx_real(gate, "gate", c(nexp, ncat + p)), COV = .kx_out(p * p * nexp),
                CMEAN = .kx_out(ncell * p * nexp), CATPR = catpr, LOCVAR = lv, NCATS = ncats,
                NSPLIT = .kx_int(nsplit, "nsplit"), PROP = .kx_out(nexp))
  list(prop = r$PROP, cov = array(r$COV, c(p, p, nexp)), cmean = array(r$CMEAN, c(ncell, p, nexp)),
       catpr = array(r$CATPR, c(ncat, maxcat, nexp)), gate = matrix(r$GATE, nexp, ncat + p))
}

checkloc <- function(indiv, xcat, xcont, gate, cmean, catpr, covinv, detcov, locvar, prop) {
  v <- .kx_covars(xcont); xcat <- .kx_cat(xcat, v$nind); ncat <- ncol(xcat)
  nexp <- length(prop); p <- v$ncont; maxcat <- .kx_maxcat(catpr); i <- .kx_indiv(indiv, v$nind)
  if (ncat < 1L) stop("locvar: the location variable needs at least one column in xcat", call. = FALSE)
  lv <- .kx_int(locvar, "locvar", 1L, ncat)
  if (length(dim(cmean)) != 3L) stop("cmean: expected a 3-dimensional array (ncell x ncont x nexp)", call. = FALSE)
  ncell <- dim(cmean)[1]
  .kx_ints(xcat[i, ], "xcat", ncat, 1L, maxcat)
  .kx_ints(xcat[i, lv], "xcat", 1L, 1L, ncell)
  .kx_call("checkloc_", NIND = v$nind, NCONT = p, NEXP = nexp, NCELL = ncell, NCAT = ncat, INDIV = i,
           XCAT = .kx_ints(xcat, "xcat", c(v$nind, ncat)), XCONT = v$x, GATE = .kx_real(gate, "gate", c(nexp, ncat + p)),
           CMEAN = .kx_real(cmean, "cmean", c(ncell, p, nexp)), CATPR = .kx_real(catpr, "catpr", c(ncat, maxcat, nexp)),
           COVINV = .kx_real(covinv, "covinv", c(p, p, nexp)), DETCOV = .kx_real(detcov, "detcov", nexp),
           LOCVAR = lv, PROP = .kx_real(prop, "prop", nexp), DENS = .kx_out(2), MAXCAT = maxcat)$DENS
}

elogreg <- function(xcont, xcat, gate, nsplit, prop, explik, wsum = NULL, xsum = NULL) {
  v <- .kx_covars(xcont); xcat <- .kx_cat(xcat, v$nind); ncat <- ncol(xcat)
  nexp <- length(prop); p <- v$ncont
  if (is.null(wsum)) wsum <- numeric(nexp)
  if (is.null(xsum)) xsum <- matrix(0, nexp, p)
  r <- .kx_call("elogreg_", NIND = v$nind, NCONT = p, NEXP = nexp, NCAT = ncat, XCONT = v$x,
                XCAT = .kx_ints(xcat, "xcat", c(v$nind, ncat)), WSUM = .kx_real(wsum, "wsum", nexp),
                XSUM = .kx_real(xsum, "xsum", c(nexp, p)), POST = .kx_out(v$nind * nexp),
                GATE = .kx_real(gate, "gate", c(nexp, ncat + p)), NSPLIT = .kx_int(nsplit, "nsplit"),
                PROP = .kx_real(prop, "prop", nexp), OBJ = NaN, EXPLIK = .kx_real(explik, "explik", c(v$nind, nexp)))
  list(post = matrix(r$POST, v$nind, nexp), obj = r$OBJ, wsum = r$WSUM, xsum = matrix(r$XSUM, nexp, p))
}

mlogreg <- function(xcont, xcat, wsum, post, gate, nsplit) {
  v <- .kx_covars(xcont); xcat <- .kx_cat(xcat, v$nind); ncat <- ncol(xcat)
  nexp <- length(wsum); p <- v$ncont
  r <- .kx_call("mlogreg_", NIND = v$nind, NCONT = p, NEXP = nexp, NCAT = ncat, XCONT = v$x,
                XCAT = .kx_ints(xcat, "xcat", c(v$nind, ncat)), WSUM = .kx_real(wsum, "wsum", nexp), UNUSED8 = 0,
                POST = .kx_real(post, "post", c(v$nind, nexp)), GATE = .kx_real(gate, "gate", c(nexp, ncat + p)),
                NSPLIT = .kx_int(nsplit, "nsplit"), PROP = .kx_out(nexp))
  list(prop = r$PROP, gate = matrix(r$GATE, nexp, ncat + p))
}

checklogreg <- function(indiv, xcat, xcont, gate, prop, explik, gatepr = NULL) {
  v <- .kx_covars(xcont); xcat <- .kx_cat(xcat, v$nind); ncat <- ncol(xcat)
  nexp <- length(prop); p <- v$ncont
  if (is.null(gatepr)) gatepr <- .kx_out(nexp)
  r <- .kx_call("checklogreg_", NIND = v$nind, NCONT = p, NEXP = nexp, NCAT = ncat, INDIV = .kx_indiv(indiv, v$nind),
                XCAT = .kx_ints(xcat, "xcat", c(v$nind, ncat)), XCONT = v$x, GATE = .kx_real(gate, "gate", c(nexp, ncat + p)),
                PROP = .kx_real(prop, "prop", nexp), GATEPR = .kx_real(gatepr, "gatepr", nexp), DENS = .kx_out(2),
                EXPLIK = .kx_real(explik, "explik", nexp))
  list(dens = r$DENS, gatepr = r$GATEPR)
}

## korvex: R callers of libkorvex.
##
##   source("bindings/R/korvex.R"); korvex_load()
##
## korvex_load() finds the library (argument, $KORVEX_LIBRARY, the build tree
## below the working directory, then the system's library path) and says which
## file it loaded.  Every exported routine has a wrapper of the same name
## without the trailing underscore (econt, mcont, hybrd1, ...): it coerces with
## as.integer/as.double, checks every length against the counts (taken from
## the matrices) and stops naming the argument, then calls the routine with
## .C.  Reals may carry NA/NaN/Inf (NAOK = TRUE: the library propagates IEEE
## values); Integers may not.  Categorical codes, cells and individuals are
## 1-based, as in the library.  korvex_fit() runs EM for any family.

.korvex <- new.env(parent = emptyenv())

korvex_load <- function(path = NULL, shim = NULL) {
  candidates <- if (!is.null(path)) path else {
    env <- Sys.getenv("KORVEX_LIBRARY")
    if (nzchar(env)) env else c(file.path(getwd(), "build", "release", "src", "libkorvex.so"),
                               "libkorvex.so")
  }
  why <- character()
  for (cand in candidates) {
    if (grepl("/", cand, fixed = TRUE) && !file.exists(cand)) {
      why <- c(why, sprintf("  %s: no such file", cand)); next
    }
    info <- tryCatch(dyn.load(cand), error = function(e) e)
    if (inherits(info, "error")) {
      why <- c(why, sprintf("  %s: %s", cand, conditionMessage(info))); next
    }
    if (!is.loaded("econt_", PACKAGE = info[["name"]])) {
      why <- c(why, sprintf("  %s: loads, but exports no econt_", cand)); next
    }
    .korvex$dll <- info[["name"]]
    .korvex$path <- normalizePath(info[["path"]], mustWork = FALSE)
    break
  }
  if (is.null(.korvex$dll))
    stop("korvex: could not load libkorvex.so; set KORVEX_LIBRARY to its path. Tried:\n",
         paste(why, collapse = "\n"), call. = FALSE)
  shim <- if (!is.null(shim)) shim else Sys.getenv("KORVEX_R_SHIM")
  if (nzchar(shim)) {
    s <- tryCatch(dyn.load(shim), error = function(e) {
      warning("korvex: shim not loaded (dpmpar/enorm unavailable): ", conditionMessage(e), call. = FALSE)
      NULL
    })
    if (!is.null(s)) .korvex$shim <- s[["name"]]
  }
  message("korvex: loaded ", .korvex$path)
  invisible(.korvex$path)
}

korvex_library_path <- function() .korvex$path

.kx_call <- function(name, ...) {
  args <- list(...)            # every argument is checked before the library is touched
  if (is.null(.korvex$dll)) korvex_load()
  if (!is.loaded(name, PACKAGE = .korvex$dll))
    stop(sprintf("korvex: %s does not export %s", .korvex$path, name), call. = FALSE)
  do.call(.C, c(list(name), args, list(NAOK = TRUE, PACKAGE = .korvex$dll)))
}

.kx_shim <- function(name, ...) {
  args <- list(...)
  if (is.null(.korvex$dll)) korvex_load()
  if (is.null(.korvex$shim))
    stop("korvex: ", name, " returns its value, which .C cannot receive; ",
         "load the shim (korvex_load(shim = ...) or KORVEX_R_SHIM)", call. = FALSE)
  do.call(.C, c(list(name), args, list(NAOK = TRUE, PACKAGE = .korvex$shim)))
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

.kx_dpmpar <- function(which, cont) .kx_shim(paste0("korvex_r_dpmpar", .kx_sfx(cont)),
                                             .kx_int(which, "which"), value = NaN)$value
dpmpar <- function(which) .kx_dpmpar(which, FALSE)
dpmparcont <- function(which) .kx_dpmpar(which, TRUE)

.kx_enorm <- function(x, cont) {
  x <- .kx_real(x, "x", length(x))
  .kx_shim(paste0("korvex_r_enorm", .kx_sfx(cont)), length(x), x, value = NaN)$value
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

## The model wrappers and the EM driver live beside this file.
.kx_here <- tryCatch(dirname(sys.frame(1)$ofile), error = function(e) "")
if (!nzchar(.kx_here)) .kx_here <- dirname(Sys.getenv("KORVEX_R_SOURCE", "bindings/R/korvex.R"))
for (.kx_f in c("korvex_models.R", "korvex_fit.R")) sys.source(file.path(.kx_here, .kx_f), envir = environment())
rm(.kx_f)

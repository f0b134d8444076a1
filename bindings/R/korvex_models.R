## Wrappers of the four model families (sourced by korvex.R).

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

"""E-steps, M-steps, gate residuals and checks of the four model families.

Same conventions as korvex.solver: float64/int32 column-major arrays with the
extents the counts give them, counts read off the arrays, in/out arguments
updated in place and returned, fresh outputs pre-filled with NaN.

``nsplit`` is the number of first-source individuals (rows 1..nsplit), and
``indiv`` of a check routine is 1-based, as the library counts.  Categorical
codes are numbered from 1; every code, cell and location index is checked
against its table before the call, because the library indexes with them.
"""
from __future__ import annotations

import ctypes
from typing import NamedTuple

import numpy as np

from . import _args as A

__all__ = ["econt", "evalfwcont", "mcont", "checkcont",
           "eindep", "evalfw", "mindep", "checkindep",
           "eloc", "mloc", "checkloc",
           "elogreg", "mlogreg", "checklogreg",
           "EStep", "MStep"]

F64, I32 = np.float64, np.int32


class EStep(NamedTuple):
    post: np.ndarray
    obj: float


class MStep(NamedTuple):
    prop: np.ndarray
    gate: np.ndarray
    mean: np.ndarray | None = None
    cov: np.ndarray | None = None
    catpr: np.ndarray | None = None
    cmean: np.ndarray | None = None


def _data(xcont, xcat=None):
    """(nind, ncont[, ncat]) from the covariates, with xcat checked against them."""
    nind, ncont = A.array("xcont", xcont, F64, 2)
    A.dim("xcont", nind)
    if xcat is None:
        return nind, ncont
    ncat = A.array("xcat", xcat, I32, 2)[1]
    A.integer("xcat", xcat, (nind, ncat))
    return nind, ncont, ncat


def _nexp(prop, name="prop"):
    return A.array(name, prop, F64, 1)[0]


def _indiv(indiv, nind):
    if nind < 1:
        raise ValueError("indiv: there is no individual to check (xcont has no rows)")
    return A.int_scalar("indiv", indiv, 1, nind)


def _catpr_codes(xcat, catpr, rows=slice(None)):
    maxcat = A.array("catpr", catpr, F64, 3)[1]
    A.codes("xcat", xcat[rows], 1, maxcat, "code")
    return maxcat


def _ncats(ncats, ncat, maxcat):
    A.integer("ncats", ncats, (ncat,))
    # A count above MAXCAT would make the M-step write past CATPR's second extent.
    A.codes("ncats", ncats, 0, maxcat, "category count (at most maxcat)")


def _inout_catpr(catpr, shape):
    if catpr is None:
        return A.out_real(shape)
    return A.real("catpr", catpr, shape, writable=True)


# --------------------------------------------------------------------------
# Continuous mixture.
# --------------------------------------------------------------------------

def econt(xcont, gate, detcov, covinv, nsplit, mean, prop) -> EStep:
    """Continuous E-step: posteriors post (nind x nexp) and the objective."""
    nind, ncont = _data(xcont)
    nexp = _nexp(prop)
    A.real("gate", gate, (nexp, ncont))
    A.real("detcov", detcov, (nexp,))
    A.real("covinv", covinv, (ncont, ncont, nexp))
    A.real("mean", mean, (ncont, nexp))
    post, obj = A.out_real((nind, nexp)), ctypes.c_double(np.nan)
    A.call("econt_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), xcont, post, gate, detcov,
           covinv, A.int_scalar("nsplit", nsplit), mean, prop, obj)
    return EStep(post, obj.value)


def evalfwcont(x, xcont, w, nsplit) -> np.ndarray:
    """Score of a continuous source gate at coefficients x (first len(x) columns of xcont)."""
    (n,) = A.array("x", x, F64, 1)
    nind, ncont = _data(xcont)
    if n > ncont:
        raise ValueError(f"x: has {n} coefficients, more than the {ncont} columns of xcont")
    A.real("w", w, (nind,))
    fvec, iflag = A.out_real(n), A.c_int(1)
    A.call("evalfwcont_", A.c_int(n), x, fvec, iflag, A.c_int(nind), xcont, w,
           A.int_scalar("nsplit", nsplit), A.c_int(ncont))
    return fvec


def mcont(xcont, wsum, xsum, gate, post, nsplit) -> MStep:
    """Continuous M-step: prop, mean, cov; gate (nexp x ncont) refitted in place."""
    nind, ncont = _data(xcont)
    nexp = _nexp(wsum, "wsum")
    A.real("xsum", xsum, (nexp, ncont))
    A.real("gate", gate, (nexp, ncont), writable=True)
    A.real("post", post, (nind, nexp))
    cov, mean, prop = A.out_real((ncont, ncont, nexp)), A.out_real((ncont, nexp)), A.out_real(nexp)
    A.call("mcont_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), xcont, wsum, xsum, gate, post,
           cov, mean, A.int_scalar("nsplit", nsplit), prop)
    return MStep(prop=prop, gate=gate, mean=mean, cov=cov)


def checkcont(indiv, xcont, gate, mean, covinv, detcov, prop) -> np.ndarray:
    """Joint densities (with the first, with the second source) of individual indiv (1-based)."""
    nind, ncont = _data(xcont)
    nexp = _nexp(prop)
    A.real("gate", gate, (nexp, ncont))
    A.real("mean", mean, (ncont, nexp))
    A.real("covinv", covinv, (ncont, ncont, nexp))
    A.real("detcov", detcov, (nexp,))
    dens = A.out_real(2)
    A.call("checkcont_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), _indiv(indiv, nind), xcont,
           gate, mean, covinv, detcov, prop, dens)
    return dens


# --------------------------------------------------------------------------
# Independence mixture.
# --------------------------------------------------------------------------

def eindep(xcont, xcat, gate, detcov, covinv, nsplit, mean, catpr, prop) -> EStep:
    """Independence E-step; catpr is (ncat x maxcat x nexp)."""
    nind, ncont, ncat = _data(xcont, xcat)
    nexp = _nexp(prop)
    maxcat = _catpr_codes(xcat, catpr)
    A.real("catpr", catpr, (ncat, maxcat, nexp))
    A.real("gate", gate, (nexp, ncat + ncont))
    A.real("detcov", detcov, (nexp,))
    A.real("covinv", covinv, (ncont, ncont, nexp))
    A.real("mean", mean, (ncont, nexp))
    post, obj = A.out_real((nind, nexp)), ctypes.c_double(np.nan)
    A.call("eindep_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), A.c_int(maxcat),
           A.c_int(ncat), xcont, xcat, post, gate, detcov, covinv,
           A.int_scalar("nsplit", nsplit), mean, catpr, prop, obj)
    return EStep(post, obj.value)


def evalfw(x, xcont, xcat, w, nsplit) -> np.ndarray:
    """Score of a source gate on codes and covariates at x (ncat + ncont coefficients)."""
    (n,) = A.array("x", x, F64, 1)
    nind, ncont, ncat = _data(xcont, xcat)
    if n != ncat + ncont:
        raise ValueError(f"x: must have ncat + ncont = {ncat + ncont} coefficients, got {n}")
    A.real("w", w, (nind,))
    fvec, iflag = A.out_real(n), A.c_int(1)
    A.call("evalfw_", A.c_int(n), x, fvec, iflag, A.c_int(nind), xcont, xcat, w,
           A.int_scalar("nsplit", nsplit), A.c_int(ncont), A.c_int(ncat))
    return fvec


def mindep(xcont, xcat, wsum, xsum, catsum, post, gate, ncats, nsplit, *, catpr=None) -> MStep:
    """Independence M-step; catsum is (nexp x ncat x maxcat); gate refitted in place.

    CATPR entries past a variable's category count are not written: they stay
    NaN, or keep the values of ``catpr`` when it is passed (in/out).
    """
    nind, ncont, ncat = _data(xcont, xcat)
    nexp = _nexp(wsum, "wsum")
    maxcat = A.array("catsum", catsum, F64, 3)[2]
    A.real("catsum", catsum, (nexp, ncat, maxcat))
    A.real("xsum", xsum, (nexp, ncont))
    A.real("post", post, (nind, nexp))
    A.real("gate", gate, (nexp, ncat + ncont), writable=True)
    _ncats(ncats, ncat, maxcat)
    catpr = _inout_catpr(catpr, (ncat, maxcat, nexp))
    cov, mean, prop = A.out_real((ncont, ncont, nexp)), A.out_real((ncont, nexp)), A.out_real(nexp)
    A.call("mindep_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), A.c_int(maxcat), A.c_int(ncat),
           xcont, xcat, wsum, xsum, catsum, post, gate, cov, mean, catpr, ncats,
           A.int_scalar("nsplit", nsplit), prop)
    return MStep(prop=prop, gate=gate, mean=mean, cov=cov, catpr=catpr)


def checkindep(indiv, xcat, xcont, gate, mean, catpr, covinv, detcov, prop) -> np.ndarray:
    """Joint densities with either source of individual indiv (1-based)."""
    nind, ncont, ncat = _data(xcont, xcat)
    nexp = _nexp(prop)
    iv = _indiv(indiv, nind)
    maxcat = _catpr_codes(xcat, catpr, iv.value - 1)
    A.real("catpr", catpr, (ncat, maxcat, nexp))
    A.real("gate", gate, (nexp, ncat + ncont))
    A.real("mean", mean, (ncont, nexp))
    A.real("covinv", covinv, (ncont, ncont, nexp))
    A.real("detcov", detcov, (nexp,))
    dens = A.out_real(2)
    A.call("checkindep_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), A.c_int(maxcat),
           A.c_int(ncat), iv, xcat, xcont, gate, mean, catpr, covinv, detcov, prop, dens)
    return dens


# --------------------------------------------------------------------------
# Location mixture.
# --------------------------------------------------------------------------

def eloc(xcont, xcatr, gate, detcov, covinv, nsplit, cmean, cell, prop, catfac) -> EStep:
    """Location E-step; cmean is (ncell x ncont x nexp), cell (nind) in 1..ncell,
    xcatr the codes as float64, catfac (nind x nexp) the categorical factors."""
    nind, ncont = _data(xcont)
    ncat = A.array("xcatr", xcatr, F64, 2)[1]
    A.real("xcatr", xcatr, (nind, ncat))
    nexp = _nexp(prop)
    ncell = A.array("cmean", cmean, F64, 3)[0]
    A.real("cmean", cmean, (ncell, ncont, nexp))
    A.integer("cell", cell, (nind,))
    A.codes("cell", cell, 1, ncell, "cell")
    A.real("gate", gate, (nexp, ncat + ncont))
    A.real("detcov", detcov, (nexp,))
    A.real("covinv", covinv, (ncont, ncont, nexp))
    A.real("catfac", catfac, (nind, nexp))
    post, obj = A.out_real((nind, nexp)), ctypes.c_double(np.nan)
    A.call("eloc_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), A.c_int(ncell), A.c_int(ncat),
           A.unused(), xcont, xcatr, post, gate, detcov, covinv, A.int_scalar("nsplit", nsplit),
           cmean, A.unused(), cell, prop, obj, catfac)
    return EStep(post, obj.value)


def mloc(xcont, xcat, wsum, catsum, cxsum, post, gate, locvar, ncats, nsplit, *,
         maxcat=None, catpr=None) -> MStep:
    """Location M-step; cxsum is (nexp x ncont x ncell), catsum (nexp x ncat x L) with
    L >= max(maxcat, ncell); locvar is 1-based; gate refitted in place.

    maxcat (second extent of CATPR) defaults to the largest category count.
    """
    nind, ncont, ncat = _data(xcont, xcat)
    nexp = _nexp(wsum, "wsum")
    lcat = A.array("catsum", catsum, F64, 3)[2]
    A.real("catsum", catsum, (nexp, ncat, lcat))
    ncell = A.array("cxsum", cxsum, F64, 3)[2]
    A.real("cxsum", cxsum, (nexp, ncont, ncell))
    A.real("post", post, (nind, nexp))
    A.real("gate", gate, (nexp, ncat + ncont), writable=True)
    lv = A.int_scalar("locvar", locvar, 1, max(ncat, 1))
    if ncat < 1:
        raise ValueError("locvar: the location variable needs at least one column in xcat")
    A.integer("ncats", ncats, (ncat,))
    if maxcat is None:
        maxcat = int(ncats.max(initial=0))
    mc = A.int_scalar("maxcat", maxcat, 0)
    _ncats(ncats, ncat, maxcat)
    if lcat < max(maxcat, ncell):
        raise ValueError(f"catsum: third extent must be at least max(maxcat, ncell) = "
                         f"{max(maxcat, ncell)}, got {lcat}")
    A.codes("xcat", xcat[:, lv.value - 1], 1, ncell, "cell (code of the location variable)")
    catpr = _inout_catpr(catpr, (ncat, maxcat, nexp))
    cov, cmean, prop = A.out_real((ncont, ncont, nexp)), A.out_real((ncell, ncont, nexp)), A.out_real(nexp)
    A.call("mloc_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), A.c_int(ncell), A.c_int(ncat), mc,
           xcont, xcat, wsum, catsum, cxsum, post, gate, cov, cmean, catpr, lv, ncats,
           A.int_scalar("nsplit", nsplit), prop)
    return MStep(prop=prop, gate=gate, cov=cov, cmean=cmean, catpr=catpr)


def checkloc(indiv, xcat, xcont, gate, cmean, catpr, covinv, detcov, locvar, prop) -> np.ndarray:
    """Joint densities with either source of individual indiv (1-based); locvar 1-based."""
    nind, ncont, ncat = _data(xcont, xcat)
    nexp = _nexp(prop)
    iv = _indiv(indiv, nind)
    if ncat < 1:
        raise ValueError("locvar: the location variable needs at least one column in xcat")
    lv = A.int_scalar("locvar", locvar, 1, ncat)
    maxcat = _catpr_codes(xcat, catpr, iv.value - 1)
    A.real("catpr", catpr, (ncat, maxcat, nexp))
    ncell = A.array("cmean", cmean, F64, 3)[0]
    A.real("cmean", cmean, (ncell, ncont, nexp))
    A.codes("xcat", xcat[iv.value - 1, lv.value - 1], 1, ncell, "cell (code of the location variable)")
    A.real("gate", gate, (nexp, ncat + ncont))
    A.real("covinv", covinv, (ncont, ncont, nexp))
    A.real("detcov", detcov, (nexp,))
    dens = A.out_real(2)
    A.call("checkloc_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), A.c_int(ncell), A.c_int(ncat),
           iv, xcat, xcont, gate, cmean, catpr, covinv, detcov, lv, prop, dens, A.c_int(maxcat))
    return dens


# --------------------------------------------------------------------------
# Logistic-expert mixture.
# --------------------------------------------------------------------------

class LogregEStep(NamedTuple):
    post: np.ndarray
    obj: float
    wsum: np.ndarray
    xsum: np.ndarray


def elogreg(xcont, xcat, gate, nsplit, prop, explik, *, wsum=None, xsum=None) -> LogregEStep:
    """Logistic-expert E-step on the experts' likelihoods explik (nind x nexp).

    The posterior totals are added into wsum (nexp) and xsum (nexp x ncont),
    in place when given, else into fresh zeros.  The library writes one line
    per individual to its file "fort.30" (in the working directory, unless a
    GatedMixture of the logistic family has taken that file over in this
    process: then the lines go to /dev/null outside its fits).
    """
    nind, ncont, ncat = _data(xcont, xcat)
    nexp = _nexp(prop)
    A.real("gate", gate, (nexp, ncat + ncont))
    A.real("explik", explik, (nind, nexp))
    wsum = np.zeros(nexp, order="F") if wsum is None else A.real("wsum", wsum, (nexp,), writable=True)
    xsum = (np.zeros((nexp, ncont), order="F") if xsum is None
            else A.real("xsum", xsum, (nexp, ncont), writable=True))
    post, obj = A.out_real((nind, nexp)), ctypes.c_double(np.nan)
    A.call("elogreg_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), A.c_int(ncat), xcont, xcat,
           wsum, xsum, post, gate, A.int_scalar("nsplit", nsplit), prop, obj, explik)
    return LogregEStep(post, obj.value, wsum, xsum)


def mlogreg(xcont, xcat, wsum, post, gate, nsplit) -> MStep:
    """Logistic-expert M-step: prop; gate refitted in place."""
    nind, ncont, ncat = _data(xcont, xcat)
    nexp = _nexp(wsum, "wsum")
    A.real("post", post, (nind, nexp))
    A.real("gate", gate, (nexp, ncat + ncont), writable=True)
    prop = A.out_real(nexp)
    A.call("mlogreg_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), A.c_int(ncat), xcont, xcat,
           wsum, A.unused(), post, gate, A.int_scalar("nsplit", nsplit), prop)
    return MStep(prop=prop, gate=gate)


class LogregCheck(NamedTuple):
    dens: np.ndarray
    gatepr: np.ndarray


def checklogreg(indiv, xcat, xcont, gate, prop, explik, *, gatepr=None) -> LogregCheck:
    """Densities with either source of individual indiv (1-based) and each expert's
    second-source gate probability; explik (nexp) are its likelihoods.  An
    excluded expert's gatepr keeps its entry value (NaN unless gatepr is passed)."""
    nind, ncont, ncat = _data(xcont, xcat)
    nexp = _nexp(prop)
    iv = _indiv(indiv, nind)
    A.real("gate", gate, (nexp, ncat + ncont))
    A.real("explik", explik, (nexp,))
    gatepr = A.out_real(nexp) if gatepr is None else A.real("gatepr", gatepr, (nexp,), writable=True)
    dens = A.out_real(2)
    A.call("checklogreg_", A.c_int(nind), A.c_int(ncont), A.c_int(nexp), A.c_int(ncat), iv, xcat,
           xcont, gate, prop, gatepr, dens, explik)
    return LogregCheck(dens, gatepr)

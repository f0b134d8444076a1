"""The Powell hybrid solver, both families.

Every routine exists twice: the plain family (``hybrd1``, ``fdjac1``, ...),
whose residual is the gate score of ``evalfw_`` with pass-through data
(xcont, xcat, w, nsplit), and the cont family (``hybrd1cont``, ...), whose
residual is ``evalfwcont_`` with pass-through data (xcont, w, nsplit).

Conventions of every wrapper in this package: arrays are numpy arrays of
float64 (Reals) or int32 (Integers) in column-major order with exactly the
extents the counts give them; counts are taken from the arrays; arguments the
routine updates (in/out) are updated in place and also returned; fresh output
arrays start as NaN, so an entry the routine leaves unwritten shows as NaN.
"""
from __future__ import annotations

from typing import NamedTuple

import numpy as np

from . import _args as A

__all__ = []  # filled below


def _export(fn):
    __all__.append(fn.__name__)
    return fn


# --------------------------------------------------------------------------
# Pass-through data of the two residual routines.
# --------------------------------------------------------------------------

def _plain_data(n: int, xcont, xcat, w, nsplit) -> list:
    """D1..D7 of the plain family: NIND, XCONT, XCAT, W, NSPLIT, NCONT, NCAT.

    evalfw_ fills NCAT+NCONT residuals whatever N says, so N must equal it.
    """
    nind, ncont = A.array("xcont", xcont, np.float64, 2)
    A.integer("xcat", xcat, (nind, A.array("xcat", xcat, np.int32, 2)[1]))
    ncat = xcat.shape[1]
    A.real("w", w, (nind,))
    if n != ncat + ncont:
        raise ValueError(f"x: has {n} coefficients, but the gate residual has "
                         f"ncat + ncont = {ncat} + {ncont} = {ncat + ncont} equations")
    return [A.c_int(A.dim("xcont", nind)), xcont, xcat, w, A.int_scalar("nsplit", nsplit),
            A.c_int(ncont), A.c_int(ncat)]


def _cont_data(n: int, xcont, w, nsplit) -> list:
    """D1..D5 of the cont family: NIND, XCONT, W, NSPLIT, NCONT (NCONT >= N)."""
    nind, ncont = A.array("xcont", xcont, np.float64, 2)
    A.real("w", w, (nind,))
    if n > ncont:
        raise ValueError(f"x: has {n} coefficients, more than the {ncont} columns of xcont")
    return [A.c_int(A.dim("xcont", nind)), xcont, w, A.int_scalar("nsplit", nsplit),
            A.c_int(ncont)]


def _suffix(family: str) -> str:
    return "cont" if family == "cont" else ""


# --------------------------------------------------------------------------
# Machine constants and norm.
# --------------------------------------------------------------------------

def _dpmpar(family, which):
    return A.call(f"dpmpar{_suffix(family)}_", A.int_scalar("which", which))


def _enorm(family, x):
    (n,) = A.array("x", x, np.float64, 1)
    return A.call(f"enorm{_suffix(family)}_", A.c_int(A.dim("x", n)), x)


# --------------------------------------------------------------------------
# QR factorisation and Q formation.
# --------------------------------------------------------------------------

class QR(NamedTuple):
    a: np.ndarray       # R above the diagonal, Householder vectors on and below it
    perm: np.ndarray | None  # 1-based column permutation (pivoting only)
    diagr: np.ndarray   # diagonal of R in its first min(m, n) entries
    colnrm: np.ndarray  # norms of the input columns


def _qrfac(family, a, pivot=False):
    m, n = A.array("a", a, np.float64, 2)
    A.real("a", a, (m, n), writable=True)
    if not isinstance(pivot, (bool, np.bool_, int, np.integer)):
        raise TypeError(f"pivot: expected a bool, got {type(pivot).__name__}")
    perm = np.zeros(max(n, 1), dtype=np.int32)
    diagr, colnrm, work = A.out_real(n), A.out_real(n), A.out_real(n)
    mc, nc = A.c_int(A.dim("a", m)), A.c_int(A.dim("a", n))
    A.call(f"qrfac{_suffix(family)}_", mc, nc, a, mc, A.c_int(1 if pivot else 0), perm,
           A.c_int(perm.size), diagr, colnrm, work)
    return QR(a, perm[:n] if pivot else None, diagr, colnrm)


def _qform(family, q, n):
    m, cols = A.array("q", q, np.float64, 2)
    A.real("q", q, (m, m), writable=True)
    nn = A.int_scalar("n", n, 0)
    A.call(f"qform{_suffix(family)}_", A.c_int(A.dim("q", m)), nn, q, A.c_int(m), A.out_real(m))
    return q


# --------------------------------------------------------------------------
# Rank-one update and Givens application.
# --------------------------------------------------------------------------

class R1Update(NamedTuple):
    spack: np.ndarray
    vrot: np.ndarray
    wrot: np.ndarray
    singular: bool


def _r1updt(family, spack, uvec, vrot):
    (m,) = A.array("uvec", uvec, np.float64, 1)
    (n,) = A.array("vrot", vrot, np.float64, 1)
    if n < 1 or n > m:
        raise ValueError(f"vrot: needs 1 <= n <= m elements (m = {m} from uvec), got {n}")
    A.real("vrot", vrot, (n,), writable=True)
    A.real("spack", spack, (n * (2 * m - n + 1) // 2,), writable=True)
    wrot = A.out_real(m)
    singul = A.c_int(-1)
    A.call(f"r1updt{_suffix(family)}_", A.c_int(A.dim("uvec", m)), A.c_int(n), spack,
           A.c_int(spack.size), uvec, vrot, wrot, singul)
    return R1Update(spack, vrot, wrot, bool(singul.value))


def _r1mpyq(family, a, vrot, wrot):
    m, n = A.array("a", a, np.float64, 2)
    A.real("a", a, (m, n), writable=True)
    A.real("vrot", vrot, (n,))
    A.real("wrot", wrot, (n,))
    mc = A.c_int(A.dim("a", m))
    A.call(f"r1mpyq{_suffix(family)}_", mc, A.c_int(A.dim("a", n)), a, mc, vrot, wrot)
    return a


# --------------------------------------------------------------------------
# Dogleg step.
# --------------------------------------------------------------------------

class Dogleg(NamedTuple):
    step: np.ndarray
    gradient: np.ndarray  # WORK1: the scaled gradient direction when the Gauss-Newton point is rejected


def _dogleg(family, rpack, diag, qtres, bound):
    (n,) = A.array("diag", diag, np.float64, 1)
    A.real("rpack", rpack, (n * (n + 1) // 2,))
    A.real("qtres", qtres, (n,))
    step, work1, work2 = A.out_real(n), A.out_real(n), A.out_real(n)
    A.call(f"dogleg{_suffix(family)}_", A.c_int(A.dim("diag", n)), rpack, A.c_int(rpack.size),
           diag, qtres, A.real_scalar("bound", bound), step, work1, work2)
    return Dogleg(step, work1)


# --------------------------------------------------------------------------
# Forward-difference Jacobian.
# --------------------------------------------------------------------------

def _data(family, n, data):
    return _cont_data(n, *data) if family == "cont" else _plain_data(n, *data)


def _fdjac1(family, x, fvec, nsub, nsuper, ferr, data, ldj=None, iflag=1):
    (n,) = A.array("x", x, np.float64, 1)
    A.real("x", x, (n,), writable=True)
    A.real("fvec", fvec, (n,))
    ldj = n if ldj is None else ldj
    ldjc = A.int_scalar("ldj", ldj, 0)
    if ldj < n:
        raise ValueError(f"ldj: must be at least n = {n}, got {ldj}")
    passthrough = _data(family, n, data)
    jacob = A.out_real((ldj, n))
    flag = A.int_scalar("iflag", iflag)
    A.call(f"fdjac1{_suffix(family)}_", A.c_int(n), x, fvec, jacob, ldjc, flag,
           A.int_scalar("nsub", nsub), A.int_scalar("nsuper", nsuper),
           A.real_scalar("ferr", ferr), A.out_real(n), A.out_real(n), *passthrough)
    return jacob, flag.value


# --------------------------------------------------------------------------
# Hybrid iteration and simple driver.
# --------------------------------------------------------------------------

class Hybrd(NamedTuple):
    x: np.ndarray
    fvec: np.ndarray
    info: int
    ncall: int
    jacob: np.ndarray
    rpack: np.ndarray
    qtres: np.ndarray
    diag: np.ndarray


def _hybrd(family, x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport, data,
           ldj=None, lrpack=None):
    (n,) = A.array("x", x, np.float64, 1)
    A.real("x", x, (n,), writable=True)
    A.real("diag", diag, (n,), writable=True)
    ldj = n if ldj is None else ldj
    lrpack = n * (n + 1) // 2 if lrpack is None else lrpack
    ldjc, lrc = A.int_scalar("ldj", ldj, 0), A.int_scalar("lrpack", lrpack, 0)
    passthrough = _data(family, n, data)
    fvec, jacob, rpack, qtres = A.out_real(n), A.out_real((ldj, n)), A.out_real(lrpack), A.out_real(n)
    info, ncall = A.c_int(-999), A.c_int(-999)
    A.call(f"hybrd{_suffix(family)}_", A.c_int(A.dim("x", n)), x, fvec,
           A.real_scalar("tol", tol), A.int_scalar("maxcall", maxcall),
           A.int_scalar("nsub", nsub), A.int_scalar("nsuper", nsuper), A.real_scalar("ferr", ferr),
           diag, A.int_scalar("mode", mode), A.real_scalar("boundf", boundf),
           A.int_scalar("nreport", nreport), info, ncall, jacob, ldjc, rpack, lrc, qtres,
           A.out_real(n), A.out_real(n), A.out_real(n), A.out_real(n), *passthrough)
    return Hybrd(x, fvec, info.value, ncall.value, jacob, rpack, qtres, diag)


class Hybrd1(NamedTuple):
    x: np.ndarray
    fvec: np.ndarray
    info: int


def _hybrd1(family, x, tol, data, lwa=None):
    (n,) = A.array("x", x, np.float64, 1)
    A.real("x", x, (n,), writable=True)
    lwa = n * (3 * n + 13) // 2 if lwa is None else lwa
    lwac = A.int_scalar("lwa", lwa, 0)
    passthrough = _data(family, n, data)
    fvec = A.out_real(n)
    info = A.c_int(-999)
    A.call(f"hybrd1{_suffix(family)}_", A.c_int(A.dim("x", n)), x, fvec,
           A.real_scalar("tol", tol), info, A.out_real(lwa), lwac, *passthrough)
    return Hybrd1(x, fvec, info.value)


# --------------------------------------------------------------------------
# The twenty exported names.
# --------------------------------------------------------------------------

@_export
def dpmpar(which):
    """Machine constant: 1 relative precision, 2 smallest magnitude, else largest."""
    return _dpmpar("plain", which)


@_export
def dpmparcont(which):
    """Machine constant of the cont family, as dpmpar."""
    return _dpmpar("cont", which)


@_export
def enorm(x):
    """Euclidean norm of x, free of overflow and underflow."""
    return _enorm("plain", x)


@_export
def enormcont(x):
    """Euclidean norm of the cont family, as enorm."""
    return _enorm("cont", x)


@_export
def qrfac(a, pivot=False):
    """Householder QR of a (m x n, updated in place): a*P = Q*R."""
    return _qrfac("plain", a, pivot)


@_export
def qrfaccont(a, pivot=False):
    """QR factorisation of the cont family, as qrfac."""
    return _qrfac("cont", a, pivot)


@_export
def qform(q, n):
    """Explicit m x m Q (in place) from the factored form of an m x n matrix in q's first columns."""
    return _qform("plain", q, n)


@_export
def qformcont(q, n):
    """Q formation of the cont family, as qform."""
    return _qform("cont", q, n)


@_export
def r1updt(spack, uvec, vrot):
    """Rank-one update of packed lower trapezoidal S (m x n, n <= m); spack, vrot in place."""
    return _r1updt("plain", spack, uvec, vrot)


@_export
def r1updtcont(spack, uvec, vrot):
    """Rank-one update of the cont family, as r1updt."""
    return _r1updt("cont", spack, uvec, vrot)


@_export
def r1mpyq(a, vrot, wrot):
    """Multiplies a (m x n, in place) from the right by the rotations of r1updt."""
    return _r1mpyq("plain", a, vrot, wrot)


@_export
def r1mpyqcont(a, vrot, wrot):
    """Givens application of the cont family, as r1mpyq."""
    return _r1mpyq("cont", a, vrot, wrot)


@_export
def dogleg(rpack, diag, qtres, bound):
    """Dogleg step for R packed by rows, scaling diag, Q'b and bound."""
    return _dogleg("plain", rpack, diag, qtres, bound)


@_export
def doglegcont(rpack, diag, qtres, bound):
    """Dogleg step of the cont family, as dogleg."""
    return _dogleg("cont", rpack, diag, qtres, bound)


@_export
def fdjac1(x, fvec, nsub, nsuper, ferr, xcont, xcat, w, nsplit, *, ldj=None, iflag=1):
    """Forward-difference Jacobian of evalfw_ at x; returns (jacob, iflag)."""
    return _fdjac1("plain", x, fvec, nsub, nsuper, ferr, (xcont, xcat, w, nsplit), ldj, iflag)


@_export
def fdjac1cont(x, fvec, nsub, nsuper, ferr, xcont, w, nsplit, *, ldj=None, iflag=1):
    """Forward-difference Jacobian of evalfwcont_ at x; returns (jacob, iflag)."""
    return _fdjac1("cont", x, fvec, nsub, nsuper, ferr, (xcont, w, nsplit), ldj, iflag)


@_export
def hybrd(x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport,
          xcont, xcat, w, nsplit, *, ldj=None, lrpack=None):
    """Powell hybrid iteration on evalfw_ with every control; x and diag in place."""
    return _hybrd("plain", x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport,
                  (xcont, xcat, w, nsplit), ldj, lrpack)


@_export
def hybrdcont(x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport,
              xcont, w, nsplit, *, ldj=None, lrpack=None):
    """Powell hybrid iteration on evalfwcont_ with every control; x and diag in place."""
    return _hybrd("cont", x, tol, maxcall, nsub, nsuper, ferr, diag, mode, boundf, nreport,
                  (xcont, w, nsplit), ldj, lrpack)


@_export
def hybrd1(x, tol, xcont, xcat, w, nsplit, *, lwa=None):
    """Solves evalfw_ = 0 from x (in place) with default controls; returns (x, fvec, info)."""
    return _hybrd1("plain", x, tol, (xcont, xcat, w, nsplit), lwa)


@_export
def hybrd1cont(x, tol, xcont, w, nsplit, *, lwa=None):
    """Solves evalfwcont_ = 0 from x (in place) with default controls; returns (x, fvec, info)."""
    return _hybrd1("cont", x, tol, (xcont, w, nsplit), lwa)

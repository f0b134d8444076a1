"""Argument checks and the ctypes call, shared by every wrapper.

Nothing reaches the library before its dtype, shape and layout have been
checked here: a wrong extent would make the library read or write outside the
caller's array, since it trusts the counts it is given.
"""
from __future__ import annotations

import ctypes
import numbers

import numpy as np

from ._library import KorvexLibraryError, library

INT32_MIN = -(2 ** 31)
INT32_MAX = 2 ** 31 - 1

# Number of arguments of every exported routine, as declared in korvex.h.
ARITY = {
    "dpmpar_": 1, "enorm_": 2, "qrfac_": 10, "qform_": 5, "r1updt_": 8, "r1mpyq_": 6,
    "dogleg_": 9, "fdjac1_": 18, "hybrd_": 30, "hybrd1_": 14,
    "dpmparcont_": 1, "enormcont_": 2, "qrfaccont_": 10, "qformcont_": 5, "r1updtcont_": 8,
    "r1mpyqcont_": 6, "doglegcont_": 9, "fdjac1cont_": 16, "hybrdcont_": 28, "hybrd1cont_": 12,
    "econt_": 12, "evalfwcont_": 9, "mcont_": 12, "checkcont_": 11,
    "eindep_": 16, "evalfw_": 11, "mindep_": 18, "checkindep_": 15,
    "eloc_": 19, "mloc_": 20, "checkloc_": 17,
    "elogreg_": 14, "mlogreg_": 12, "checklogreg_": 12,
}
REAL_FUNCTIONS = {"dpmpar_", "enorm_", "dpmparcont_", "enormcont_"}


def _kind(dtype) -> str:
    return "float64" if dtype == np.float64 else "int32"


def array(name: str, a, dtype, ndim: int) -> tuple[int, ...]:
    """Checks type, dtype, rank and layout of ``a``; returns its shape."""
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name}: expected a numpy.ndarray of {_kind(dtype)}, "
                        f"got {type(a).__name__}")
    if a.dtype != np.dtype(dtype):
        raise TypeError(f"{name}: dtype must be {_kind(dtype)} (native byte order), got {a.dtype}")
    if a.ndim != ndim:
        raise ValueError(f"{name}: expected a {ndim}-dimensional array, got {a.ndim} dimensions "
                         f"(shape {a.shape})")
    if not a.flags.f_contiguous:
        raise ValueError(f"{name}: must be column-major (F-contiguous); "
                         f"pass numpy.asfortranarray({name})")
    if not a.flags.aligned:
        raise ValueError(f"{name}: array data is not aligned")
    return a.shape


def shaped(name: str, a, dtype, shape: tuple[int, ...], *, writable: bool = False) -> np.ndarray:
    """Checks ``a`` against the exact extents the counts give it."""
    got = array(name, a, dtype, len(shape))
    if tuple(got) != tuple(shape):
        raise ValueError(f"{name}: shape must be {tuple(shape)} from the counts, got {tuple(got)}")
    if writable and not a.flags.writeable:
        raise ValueError(f"{name}: is updated in place and must be writeable")
    return a


def real(name, a, shape, **kw) -> np.ndarray:
    return shaped(name, a, np.float64, shape, **kw)


def integer(name, a, shape, **kw) -> np.ndarray:
    return shaped(name, a, np.int32, shape, **kw)


def codes(name: str, a: np.ndarray, low: int, high: int, what: str) -> None:
    """Every element of ``a`` in low..high: the routines index tables with them."""
    if a.size and (a.min() < low or a.max() > high):
        bad = a[(a < low) | (a > high)].flat[0]
        raise ValueError(f"{name}: every {what} must lie in {low}..{high}, found {bad}")


def int_scalar(name: str, v, low: int = INT32_MIN, high: int = INT32_MAX) -> ctypes.c_int32:
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Integral):
        raise TypeError(f"{name}: expected an integer, got {type(v).__name__}")
    v = int(v)
    if not low <= v <= high:
        raise ValueError(f"{name}: must lie in {low}..{high}, got {v}")
    return ctypes.c_int32(v)


def real_scalar(name: str, v) -> ctypes.c_double:
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
        raise TypeError(f"{name}: expected a real number, got {type(v).__name__}")
    return ctypes.c_double(float(v))


def dim(name: str, value: int, limit: int = INT32_MAX) -> int:
    """An extent taken from an array, which the library receives as an Integer."""
    if value > limit:
        raise ValueError(f"{name}: extent {value} does not fit a 32-bit count")
    return value


def out_real(shape) -> np.ndarray:
    """A fresh output array, pre-filled with NaN so that an entry the routine
    leaves unwritten shows as NaN."""
    return np.full(shape, np.nan, dtype=np.float64, order="F")


def _address(arg):
    if arg is None:
        return None
    if isinstance(arg, np.ndarray):
        return arg.ctypes.data
    if isinstance(arg, ctypes._SimpleCData):
        return ctypes.addressof(arg)
    raise TypeError(f"internal: cannot pass {type(arg).__name__}")  # pragma: no cover


_functions: dict[str, tuple[object, object]] = {}


def routine(name: str):
    lib = library()
    cached = _functions.get(name)
    fn = cached[1] if cached is not None and cached[0] is lib else None
    if fn is None:
        try:
            fn = getattr(lib, name)
        except AttributeError:
            from ._library import library_path
            raise KorvexLibraryError(f"korvex: {library_path()} does not export {name}") from None
        fn.restype = ctypes.c_double if name in REAL_FUNCTIONS else None
        fn.argtypes = [ctypes.c_void_p] * ARITY[name]
        _functions[name] = (lib, fn)
    return fn


def call(name: str, *args):
    """Calls routine ``name`` with every argument by address."""
    if len(args) != ARITY[name]:  # pragma: no cover - guards the wrappers themselves
        raise AssertionError(f"{name} takes {ARITY[name]} arguments, wrapper passed {len(args)}")
    return routine(name)(*[_address(a) for a in args])


def unused() -> ctypes.c_double:
    """Something with an address, for a position the routine never reads."""
    return ctypes.c_double(0.0)


def c_int(v: int) -> ctypes.c_int32:
    """A count the wrapper derived itself (already known to fit)."""
    return ctypes.c_int32(v)

"""ctypes binding of the engine's C API (korvex/fit.h).

Each engine object is held by a small owner class that destroys it when the
owner is collected; every call's status is turned into an exception carrying
the engine's own message.  Nothing here estimates anything: the problem's
columns go in, the engine's arrays and texts come out.
"""
from __future__ import annotations

import ctypes
import enum
import math
import threading

import numpy as np

from ._library import KorvexLibraryError, engine, engine_path

__all__ = ["Status", "Role", "EngineError", "InputError", "UsageError", "FitError",
           "NotAvailableError", "Problem", "Options", "Fit", "Evaluation", "Progress", "PHASES",
           "version", "Pass", "Summary", "Coding", "Partition", "Sums", "Em"]

API_MAJOR = 1


class Status(enum.IntEnum):
    OK = 0
    INPUT_ERROR = 1
    USAGE_ERROR = 2
    FIT_FAILED = 3
    IO_ERROR = 4
    CANCELLED = 5
    NO_MEMORY = 6
    NOT_AVAILABLE = 7
    INTERNAL_ERROR = 8


class Role(enum.IntEnum):
    CONTINUOUS = 1
    CATEGORICAL = 2
    LOCATION = 3
    RESPONSE = 4
    EXPERT_COVARIATE = 5


class EngineError(RuntimeError):
    """A failure the engine reported; ``status`` is its korvex_status."""

    status = Status.INTERNAL_ERROR


class InputError(EngineError, ValueError):
    """The data or the roles: the message names the row and the column."""

    status = Status.INPUT_ERROR


class UsageError(EngineError, ValueError):
    """A bad argument: an unknown option, a value out of range."""

    status = Status.USAGE_ERROR


class FitError(EngineError):
    """Every start failed; the message is the first start's."""

    status = Status.FIT_FAILED


class NotAvailableError(EngineError, KeyError):
    """A result this fit does not hold."""

    status = Status.NOT_AVAILABLE

    def __str__(self):  # KeyError would quote the message
        return str(self.args[0]) if self.args else ""


class Cancelled(EngineError):
    status = Status.CANCELLED


_ERRORS = {Status.INPUT_ERROR: InputError, Status.USAGE_ERROR: UsageError,
           Status.FIT_FAILED: FitError, Status.NOT_AVAILABLE: NotAvailableError,
           Status.CANCELLED: Cancelled}


class Progress(ctypes.Structure):
    _fields_ = [("experts", ctypes.c_int32), ("start", ctypes.c_int32),
                ("starts", ctypes.c_int32), ("iteration", ctypes.c_int32),
                ("loglik", ctypes.c_double), ("change", ctypes.c_double),
                ("error", ctypes.c_char_p), ("phase", ctypes.c_int32),
                ("round", ctypes.c_int32), ("done", ctypes.c_int64),
                ("total", ctypes.c_int64)]


# korvex_phase: the phases of a fit as progress reports name them, with the
# unit each counts.
PHASES = {0: ("starts", "start"), 1: ("moves", "move"), 2: ("refinement", "fit"),
          3: ("standard errors", "evaluation"), 4: ("bootstrap", "refit")}
PHASE_BEGINS = -2


class _Array(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_double)), ("dim", ctypes.c_int64 * 3),
                ("rank", ctypes.c_int32)]


PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Progress), ctypes.c_void_p)

_P = ctypes.c_void_p
_S = ctypes.c_int
_STR = ctypes.c_char_p
_I64 = ctypes.c_int64
_DBL_P = ctypes.POINTER(ctypes.c_double)

# name: (result, argument types)
_PROTOTYPES = {
    "korvex_fit_version": (_STR, []),
    "korvex_last_error": (_STR, []),
    "korvex_problem_create": (_S, [_STR, ctypes.POINTER(_P)]),
    "korvex_problem_destroy": (None, [_P]),
    "korvex_problem_add_numeric": (_S, [_P, _STR, _I64, _DBL_P]),
    "korvex_problem_add_labels": (_S, [_P, _STR, _I64, ctypes.POINTER(_STR)]),
    "korvex_problem_add_logical": (_S, [_P, _STR, _I64, ctypes.POINTER(ctypes.c_int32)]),
    "korvex_problem_set_role": (_S, [_P, _STR, _S]),
    "korvex_problem_set_source": (_S, [_P, _STR, _STR]),
    "korvex_problem_set_levels": (_S, [_P, _STR, _I64, ctypes.POINTER(_STR)]),
    "korvex_problem_set_weights": (_S, [_P, _STR]),
    "korvex_problem_set_number_levels": (_S, [_P, _STR, _I64, _DBL_P]),
    "korvex_problem_set_row_names": (_S, [_P, _STR, _STR, _I64, ctypes.POINTER(_I64)]),
    "korvex_problem_check": (_S, [_P]),
    "korvex_options_create": (_S, [ctypes.POINTER(_P)]),
    "korvex_options_destroy": (None, [_P]),
    "korvex_options_set_int": (_S, [_P, _STR, _I64]),
    "korvex_options_set_real": (_S, [_P, _STR, ctypes.c_double]),
    "korvex_options_set_text": (_S, [_P, _STR, _STR]),
    "korvex_options_set_array": (_S, [_P, _STR, _I64, _I64, _DBL_P]),
    "korvex_estimate": (_S, [_P, _P, PROGRESS_FN, _P, ctypes.POINTER(_P)]),
    "korvex_fit_destroy": (None, [_P]),
    "korvex_fit_array": (_S, [_P, _STR, ctypes.POINTER(_Array)]),
    "korvex_fit_scalar": (_S, [_P, _STR, _DBL_P]),
    "korvex_fit_text_count": (_S, [_P, _STR, ctypes.POINTER(_I64)]),
    "korvex_fit_text": (_S, [_P, _STR, _I64, ctypes.POINTER(_STR)]),
    "korvex_fit_candidate_count": (_S, [_P, ctypes.POINTER(_I64)]),
    "korvex_fit_candidate": (_S, [_P, _I64, ctypes.POINTER(_P)]),
    "korvex_fit_save": (_S, [_P, _STR]),
    "korvex_fit_to_json": (_S, [_P, ctypes.POINTER(_P)]),
    "korvex_free": (None, [_P]),
    "korvex_fit_load": (_S, [_STR, ctypes.POINTER(_P)]),
    "korvex_fit_from_json": (_S, [_STR, ctypes.POINTER(_P)]),
    "korvex_evaluate": (_S, [_P, _P, ctypes.POINTER(_P)]),
    "korvex_evaluation_destroy": (None, [_P]),
    "korvex_evaluation_array": (_S, [_P, _STR, ctypes.POINTER(_Array)]),
    "korvex_summary_create": (_S, [_P, ctypes.POINTER(_P)]),
    "korvex_summary_destroy": (None, [_P]),
    "korvex_summary_rows": (_S, [_P, ctypes.POINTER(_I64), ctypes.POINTER(ctypes.c_uint64)]),
    "korvex_coding_create": (_S, [ctypes.POINTER(_P), _I64, ctypes.POINTER(_P)]),
    "korvex_coding_destroy": (None, [_P]),
    "korvex_partition_create": (_S, [_P, _P, _P, ctypes.POINTER(_P)]),
    "korvex_partition_destroy": (None, [_P]),
    "korvex_partition_pass": (_S, [_P, _P, _I64, _DBL_P, _I64, _I64, ctypes.POINTER(_P)]),
    "korvex_sums_add": (_S, [_P, _P]),
    "korvex_sums_destroy": (None, [_P]),
    "korvex_em_create": (_S, [_P, _P, ctypes.POINTER(_P)]),
    "korvex_em_create_at": (_S, [_P, _P, _P, ctypes.POINTER(_P)]),
    "korvex_em_result": (_S, [_P, ctypes.POINTER(_P)]),
    "korvex_em_destroy": (None, [_P]),
    "korvex_em_request": (_S, [_P, ctypes.POINTER(_S), ctypes.POINTER(_P),
                               ctypes.POINTER(_I64)]),
    "korvex_em_advance": (_S, [_P, _P]),
    "korvex_em_array": (_S, [_P, _STR, ctypes.POINTER(_Array)]),
    "korvex_em_scalar": (_S, [_P, _STR, _DBL_P]),
    "korvex_summary_to_bytes": (_S, [_P, ctypes.POINTER(_P), ctypes.POINTER(_I64)]),
    "korvex_summary_from_bytes": (_S, [ctypes.c_char_p, _I64, ctypes.POINTER(_P)]),
    "korvex_coding_to_bytes": (_S, [_P, ctypes.POINTER(_P), ctypes.POINTER(_I64)]),
    "korvex_coding_from_bytes": (_S, [ctypes.c_char_p, _I64, ctypes.POINTER(_P)]),
    "korvex_sums_to_bytes": (_S, [_P, ctypes.POINTER(_P), ctypes.POINTER(_I64)]),
    "korvex_sums_from_bytes": (_S, [ctypes.c_char_p, _I64, ctypes.POINTER(_P)]),
}

_bound_lock = threading.Lock()
_bound: dict[str, object] = {}


def _fn(name: str):
    fn = _bound.get(name)
    if fn is None:
        with _bound_lock:
            lib = engine()
            if not _bound:
                _check_version(lib)
            try:
                fn = getattr(lib, name)
            except AttributeError:
                raise KorvexLibraryError(f"korvex: {engine_path()} does not export {name}") from None
            fn.restype, fn.argtypes = _PROTOTYPES[name]
            _bound[name] = fn
    return fn


def _check_version(lib) -> None:
    fn = lib.korvex_fit_version
    fn.restype, fn.argtypes = _STR, []
    text = fn().decode()
    if int(text.split(".")[0]) != API_MAJOR:
        raise KorvexLibraryError(f"korvex: {engine_path()} is engine version {text}; "
                                 f"this package needs major version {API_MAJOR}")


def version() -> str:
    """The engine's version, "major.minor.patch"."""
    return _fn("korvex_fit_version")().decode()


def _text(b: bytes | None) -> str:
    return "" if b is None else b.decode("utf-8", errors="replace")


def last_error() -> str:
    return _text(_fn("korvex_last_error")())


def check(status: int, what: str = "") -> None:
    """Raises the exception that matches a status other than KORVEX_OK."""
    if status == Status.OK:
        return
    message = last_error() or what
    try:
        status = Status(status)
    except ValueError:
        raise EngineError(f"engine status {status}: {message}") from None
    if status == Status.NO_MEMORY:
        raise MemoryError(message or "the engine ran out of memory")
    if status == Status.IO_ERROR:
        raise OSError(message)
    raise _ERRORS.get(status, EngineError)(message)


def _name(text: str) -> bytes:
    if "\0" in text:
        raise ValueError(f"name {text!r} holds a NUL character")
    return text.encode("utf-8")


def _path(path) -> bytes:
    import os
    return os.fsencode(os.fspath(path))


class _Owned:
    """Owner of one engine object, destroyed with the owner."""

    _destroy = ""

    def __init__(self, pointer: ctypes.c_void_p):
        self._ptr = pointer

    @property
    def ptr(self) -> ctypes.c_void_p:
        return self._ptr

    def close(self) -> None:
        ptr, self._ptr = self._ptr, None
        if ptr is not None and ptr.value:
            _fn(self._destroy)(ptr)

    def __del__(self):
        try:
            self.close()
        except Exception:  # interpreter shutdown: the library may be gone
            pass


class Problem(_Owned):
    """A problem: family, columns, roles, source."""

    _destroy = "korvex_problem_destroy"

    def __init__(self, family: str):
        out = ctypes.c_void_p()
        check(_fn("korvex_problem_create")(_name(family), ctypes.byref(out)))
        super().__init__(out)

    def add_numeric(self, name: str, values: np.ndarray) -> None:
        v = np.ascontiguousarray(values, dtype=np.float64)
        check(_fn("korvex_problem_add_numeric")(self.ptr, _name(name), v.size,
                                                v.ctypes.data_as(_DBL_P)))

    def add_logical(self, name: str, codes: np.ndarray) -> None:
        """Booleans: codes 0 false, 1 true, -1 missing."""
        v = np.ascontiguousarray(codes, dtype=np.int32)
        check(_fn("korvex_problem_add_logical")(self.ptr, _name(name), v.size,
                                                v.ctypes.data_as(ctypes.POINTER(ctypes.c_int32))))

    def add_labels(self, name: str, labels) -> None:
        """``labels``: a Labels column, or a sequence of bytes with None
        marking a missing value."""
        from ._columns import Labels
        if not isinstance(labels, Labels):
            found: dict = {}
            codes = [-1 if v is None else found.setdefault(v, len(found)) for v in labels]
            labels = Labels(list(found), np.array(codes, dtype=np.int64))
        if any(b"\0" in u for u in labels.uniques):
            raise ValueError(f"column {name!r}: a label holds a NUL byte")
        # One buffer of NUL-terminated labels; each row points into it.
        buffer = ctypes.create_string_buffer(b"".join(u + b"\0" for u in labels.uniques) or b"\0")
        starts = np.cumsum([0] + [len(u) + 1 for u in labels.uniques[:-1]], dtype=np.int64)
        base = ctypes.addressof(buffer)
        rows = np.zeros(len(labels), dtype=np.uintp)
        present = labels.codes >= 0
        rows[present] = (base + starts[labels.codes[present]]).astype(np.uintp)
        check(_fn("korvex_problem_add_labels")(self.ptr, _name(name), len(labels),
                                               rows.ctypes.data_as(ctypes.POINTER(_STR))))

    def set_row_names(self, origin: str, noun: str, numbers: np.ndarray) -> None:
        """Messages name a row as "<origin> <noun> <number>"."""
        v = np.ascontiguousarray(numbers, dtype=np.int64)
        check(_fn("korvex_problem_set_row_names")(self.ptr, _name(origin), _name(noun), v.size,
                                                  v.ctypes.data_as(ctypes.POINTER(_I64))))

    def add_column(self, name: str, values) -> None:
        """Numbers (a float ndarray) or labels (Labels, or bytes and None)."""
        if isinstance(values, np.ndarray) and values.dtype.kind in "iuf":
            self.add_numeric(name, values)
        elif getattr(values, "logical", False):
            self.add_logical(name, values.codes)
        else:
            self.add_labels(name, values)

    def set_role(self, name: str, role: Role) -> None:
        check(_fn("korvex_problem_set_role")(self.ptr, _name(name), int(role)))

    def set_source(self, name: str, first_label: bytes | None) -> None:
        """``first_label`` None: the engine's first source (the first label
        in the column's order)."""
        check(_fn("korvex_problem_set_source")(self.ptr, _name(name), first_label))

    def set_weights(self, name: str) -> None:
        """The numeric column NAME holds the case weights."""
        check(_fn("korvex_problem_set_weights")(self.ptr, _name(name)))

    def set_levels(self, name: str, levels) -> None:
        """The order of a column's labels: bytes, or numbers (an ndarray)."""
        if isinstance(levels, np.ndarray) and levels.dtype.kind in "iuf":
            v = np.ascontiguousarray(levels, dtype=np.float64)
            check(_fn("korvex_problem_set_number_levels")(self.ptr, _name(name), v.size,
                                                          v.ctypes.data_as(_DBL_P)))
            return
        array = (_STR * len(levels))(*levels)
        check(_fn("korvex_problem_set_levels")(self.ptr, _name(name), len(levels), array))

    def check(self) -> None:
        check(_fn("korvex_problem_check")(self.ptr))


class Options(_Owned):
    _destroy = "korvex_options_destroy"

    def __init__(self):
        out = ctypes.c_void_p()
        check(_fn("korvex_options_create")(ctypes.byref(out)))
        super().__init__(out)

    def set(self, key: str, value) -> None:
        """An int, a float, a str or a 2-D array, by the value's type."""
        k = _name(key)
        if isinstance(value, str):
            check(_fn("korvex_options_set_text")(self.ptr, k, _name(value)))
        elif isinstance(value, np.ndarray):
            a = np.asfortranarray(value, dtype=np.float64)
            if a.ndim != 2:
                raise ValueError(f"option {key}: expected a 2-dimensional array, got {a.ndim}")
            check(_fn("korvex_options_set_array")(self.ptr, k, a.shape[0], a.shape[1],
                                                  a.ctypes.data_as(_DBL_P)))
        elif isinstance(value, (bool, np.bool_)):
            raise TypeError(f"option {key}: expected a number, got {value!r}")
        elif isinstance(value, (int, np.integer)):
            check(_fn("korvex_options_set_int")(self.ptr, k, int(value)))
        elif isinstance(value, (float, np.floating)):
            check(_fn("korvex_options_set_real")(self.ptr, k, float(value)))
        else:
            raise TypeError(f"option {key}: cannot pass a {type(value).__name__}")


def _view(arr: _Array) -> np.ndarray:
    """A copy of an engine array, in numpy's own (column-major) shape."""
    rank = max(int(arr.rank), 1)
    shape = tuple(int(arr.dim[i]) for i in range(rank))
    size = math.prod(shape)
    if size == 0:
        return np.zeros(shape)
    flat = np.ctypeslib.as_array(arr.data, shape=(size,))
    return flat.reshape(shape, order="F").copy()


class _Results:
    """Accessors shared by a fit and each candidate of a model selection."""

    def array(self, name: str) -> np.ndarray:
        out = _Array()
        check(_fn("korvex_fit_array")(self.ptr, _name(name), ctypes.byref(out)))
        return _view(out)

    def scalar(self, name: str) -> float:
        out = ctypes.c_double()
        check(_fn("korvex_fit_scalar")(self.ptr, _name(name), ctypes.byref(out)))
        return out.value

    def texts(self, name: str) -> list[str]:
        count = ctypes.c_int64()
        check(_fn("korvex_fit_text_count")(self.ptr, _name(name), ctypes.byref(count)))
        out = _STR()
        found = []
        for i in range(count.value):
            check(_fn("korvex_fit_text")(self.ptr, _name(name), i, ctypes.byref(out)))
            found.append(_text(out.value))
        return found

    def candidates(self) -> list["Candidate"]:
        count = ctypes.c_int64()
        check(_fn("korvex_fit_candidate_count")(self.ptr, ctypes.byref(count)))
        found = []
        for i in range(count.value):
            out = ctypes.c_void_p()
            check(_fn("korvex_fit_candidate")(self.ptr, i, ctypes.byref(out)))
            found.append(Candidate(out, self))
        return found


class Candidate(_Results):
    """A candidate of a model selection, owned by its fit (kept alive here)."""

    def __init__(self, pointer, owner):
        self._ptr, self._owner = pointer, owner

    @property
    def ptr(self):
        return self._ptr


class Fit(_Owned, _Results):
    _destroy = "korvex_fit_destroy"

    def to_json(self) -> bytes:
        """The fitted model as the engine's saved-model document."""
        out = ctypes.c_void_p()
        check(_fn("korvex_fit_to_json")(self.ptr, ctypes.byref(out)))
        try:
            return ctypes.string_at(out.value)
        finally:
            _fn("korvex_free")(out)

    def save(self, path: str) -> None:
        check(_fn("korvex_fit_save")(self.ptr, _path(path)))

    @classmethod
    def from_json(cls, text: bytes) -> "Fit":
        out = ctypes.c_void_p()
        check(_fn("korvex_fit_from_json")(text, ctypes.byref(out)))
        return cls(out)

    @classmethod
    def load(cls, path: str) -> "Fit":
        out = ctypes.c_void_p()
        check(_fn("korvex_fit_load")(_path(path), ctypes.byref(out)))
        return cls(out)

    def evaluate(self, newdata: Problem) -> "Evaluation":
        out = ctypes.c_void_p()
        check(_fn("korvex_evaluate")(self.ptr, newdata.ptr, ctypes.byref(out)))
        return Evaluation(out)


def estimate(problem: Problem, options: Options | None, progress=None) -> Fit:
    """korvex_estimate.  ``progress(Progress) -> bool`` asks to stop when
    true; it runs on this thread while the engine waits."""
    callback = PROGRESS_FN(0) if progress is None else PROGRESS_FN(
        lambda p, _user: 1 if progress(p.contents) else 0)
    out = ctypes.c_void_p()
    status = _fn("korvex_estimate")(problem.ptr, None if options is None else options.ptr,
                                    callback, None, ctypes.byref(out))
    check(status)
    return Fit(out)


class Evaluation(_Owned):
    _destroy = "korvex_evaluation_destroy"

    def array(self, name: str) -> np.ndarray:
        out = _Array()
        check(_fn("korvex_evaluation_array")(self.ptr, _name(name), ctypes.byref(out)))
        return _view(out)


# ------------------------------------------------------------------------
# Fits over partitions: objects that travel as the engine's bytes.
# ------------------------------------------------------------------------

class Pass(enum.IntEnum):
    """korvex_pass: which pass over the partitions an EM over partitions
    asks for next."""
    NONE = 0
    START = 1
    ESTEP = 2
    GATE = 3
    FINISH = 4


def _take_bytes(out: ctypes.c_void_p, size: ctypes.c_int64) -> bytes:
    try:
        return ctypes.string_at(out.value, size.value)
    finally:
        _fn("korvex_free")(out)


def _to_bytes(name: str, ptr) -> bytes:
    out, size = ctypes.c_void_p(), ctypes.c_int64()
    check(_fn(name)(ptr, ctypes.byref(out), ctypes.byref(size)))
    return _take_bytes(out, size)


def _from_bytes(name: str, data: bytes) -> ctypes.c_void_p:
    data = bytes(data)
    out = ctypes.c_void_p()
    check(_fn(name)(data, len(data), ctypes.byref(out)))
    return out


class Summary(_Owned):
    """korvex_summary_create: the summary of one partition's rows (labels,
    counts, moments, a checksum); pickles as its bytes."""

    _destroy = "korvex_summary_destroy"

    @classmethod
    def of(cls, rows: Problem) -> "Summary":
        out = ctypes.c_void_p()
        check(_fn("korvex_summary_create")(rows.ptr, ctypes.byref(out)))
        return cls(out)

    @classmethod
    def from_bytes(cls, data: bytes) -> "Summary":
        return cls(_from_bytes("korvex_summary_from_bytes", data))

    def to_bytes(self) -> bytes:
        return _to_bytes("korvex_summary_to_bytes", self.ptr)

    def rows(self) -> tuple[int, int]:
        """(number of rows, checksum of the values)."""
        rows, checksum = ctypes.c_int64(), ctypes.c_uint64()
        check(_fn("korvex_summary_rows")(self.ptr, ctypes.byref(rows), ctypes.byref(checksum)))
        return rows.value, checksum.value

    def __reduce__(self):
        return Summary.from_bytes, (self.to_bytes(),)


class Coding(_Owned):
    """korvex_coding_create: labels, scales and the whole data's checks, from
    every partition's summary in partition order; pickles as its bytes."""

    _destroy = "korvex_coding_destroy"

    @classmethod
    def of(cls, summaries: list[Summary]) -> "Coding":
        array = (ctypes.c_void_p * len(summaries))(*[s.ptr.value for s in summaries])
        out = ctypes.c_void_p()
        check(_fn("korvex_coding_create")(array, len(summaries), ctypes.byref(out)))
        return cls(out)

    @classmethod
    def from_bytes(cls, data: bytes) -> "Coding":
        return cls(_from_bytes("korvex_coding_from_bytes", data))

    def to_bytes(self) -> bytes:
        return _to_bytes("korvex_coding_to_bytes", self.ptr)

    def __reduce__(self):
        return Coding.from_bytes, (self.to_bytes(),)


class Sums(_Owned):
    """Sums of one pass (korvex_partition_pass); ``add`` is korvex_sums_add.
    Pickles as its bytes."""

    _destroy = "korvex_sums_destroy"

    @classmethod
    def from_bytes(cls, data: bytes) -> "Sums":
        return cls(_from_bytes("korvex_sums_from_bytes", data))

    def to_bytes(self) -> bytes:
        return _to_bytes("korvex_sums_to_bytes", self.ptr)

    def add(self, following: "Sums") -> None:
        """self += following, entry by entry."""
        check(_fn("korvex_sums_add")(self.ptr, following.ptr))

    def __reduce__(self):
        return Sums.from_bytes, (self.to_bytes(),)


class Partition(_Owned):
    """korvex_partition_create: one partition's rows coded and scaled.  It
    lives where it was made (it holds the rows and does not pickle)."""

    _destroy = "korvex_partition_destroy"

    def __init__(self, rows: Problem, coding: Coding, expected: Summary | None = None):
        out = ctypes.c_void_p()
        check(_fn("korvex_partition_create")(rows.ptr, coding.ptr,
                                             None if expected is None else expected.ptr,
                                             ctypes.byref(out)))
        super().__init__(out)

    def run(self, request: bytes, posteriors: np.ndarray | None = None) -> Sums:
        """korvex_partition_pass: the sums of REQUEST over these rows;
        ``posteriors`` (rows x K) for a start pass."""
        if posteriors is None:
            post, nrow, ncol = None, 0, 0
        else:
            posteriors = np.asfortranarray(posteriors, dtype=np.float64)
            post, (nrow, ncol) = posteriors.ctypes.data_as(_DBL_P), posteriors.shape
        out = ctypes.c_void_p()
        check(_fn("korvex_partition_pass")(self.ptr, request, len(request), post, nrow, ncol,
                                           ctypes.byref(out)))
        return Sums(out)

    def __reduce__(self):
        raise TypeError("a korvex partition stays on the worker that made it")


class Em(_Owned):
    """korvex_em_create: an EM over partitions, driven by ``request`` and
    ``advance``; its results by ``array`` and ``scalar``."""

    _destroy = "korvex_em_destroy"

    def __init__(self, coding: Coding, options: Options | None, start: "Fit | None" = None):
        """korvex_em_create, or korvex_em_create_at the parameters of the
        fit ``start`` (for instance of a sample of the rows)."""
        out = ctypes.c_void_p()
        opts = None if options is None else options.ptr
        if start is None:
            check(_fn("korvex_em_create")(coding.ptr, opts, ctypes.byref(out)))
        else:
            check(_fn("korvex_em_create_at")(coding.ptr, opts, start.ptr, ctypes.byref(out)))
        super().__init__(out)

    def result(self) -> "Fit":
        """korvex_em_result: the ended fit as a Fit (no per-row arrays)."""
        out = ctypes.c_void_p()
        check(_fn("korvex_em_result")(self.ptr, ctypes.byref(out)))
        return Fit(out)

    def request(self) -> tuple[Pass, bytes | None]:
        kind, out, size = ctypes.c_int(), ctypes.c_void_p(), ctypes.c_int64()
        check(_fn("korvex_em_request")(self.ptr, ctypes.byref(kind), ctypes.byref(out),
                                       ctypes.byref(size)))
        if kind.value == Pass.NONE:
            return Pass.NONE, None
        return Pass(kind.value), _take_bytes(out, size)

    def advance(self, total: Sums) -> None:
        check(_fn("korvex_em_advance")(self.ptr, total.ptr))

    def array(self, name: str) -> np.ndarray:
        out = _Array()
        check(_fn("korvex_em_array")(self.ptr, _name(name), ctypes.byref(out)))
        return _view(out)

    def scalar(self, name: str) -> float:
        out = ctypes.c_double()
        check(_fn("korvex_em_scalar")(self.ptr, _name(name), ctypes.byref(out)))
        return out.value

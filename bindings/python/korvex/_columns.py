"""Turning numpy arrays and pandas data frames into the engine's columns.

A column reaches the engine either as numbers (float64, NaN for a missing
value) or as labels (bytes, None for a missing value).  Numbers that label
categories are written in their shortest round-trip decimal form without a
trailing ".0" (``1``, ``0.5``, ``1e+16``), so the engine orders them as
numbers and reports them as a person would write them.
"""
from __future__ import annotations

import numbers

import numpy as np

__all__ = ["Table", "Labels", "label_of", "labels_of", "logicals"]


def _pandas():
    try:
        import pandas
    except ImportError:  # pandas is optional
        return None
    return pandas


def _is_missing(v) -> bool:
    if v is None:
        return True
    if isinstance(v, float) and v != v:
        return True
    pd = _pandas()
    return pd is not None and (v is pd.NA or v is pd.NaT)


def label_of(v) -> bytes | None:
    """The label of one value; None when missing."""
    if _is_missing(v):
        return None
    if isinstance(v, bytes):
        return v
    if isinstance(v, str):
        return v.encode("utf-8")
    if isinstance(v, (bool, np.bool_)):
        return b"TRUE" if v else b"FALSE"
    if isinstance(v, numbers.Integral):
        return str(int(v)).encode()
    if isinstance(v, numbers.Real):
        f = float(v)
        if f != f:
            return None
        if f.is_integer() and abs(f) < 1e16:
            return str(int(f)).encode()
        return repr(f).encode()
    return str(v).encode("utf-8")


class Labels:
    """A column of labels held as its distinct labels and each row's code
    into them (-1 for a missing value): a million rows of a few labels cost
    a million small integers, and reach the engine without a Python loop."""

    def __init__(self, uniques: list, codes: np.ndarray, logical: bool = False):
        self.uniques = uniques                  # bytes, distinct
        self.codes = np.asarray(codes, dtype=np.int64)
        self.logical = logical                  # booleans: the engine labels them

    def __len__(self):
        return len(self.codes)

    def __iter__(self):
        table = self.uniques
        return (None if c < 0 else table[c] for c in self.codes.tolist())

    def __getitem__(self, i):
        c = self.codes[i]
        return None if c < 0 else self.uniques[c]

    def tolist(self) -> list:
        return list(self)

    def present(self) -> list:
        """The distinct labels that some row holds."""
        used = np.unique(self.codes[self.codes >= 0])
        return [self.uniques[c] for c in used.tolist()]


def logicals(values) -> Labels:
    """Booleans (a bool array, or objects that are bools or missing) as the
    engine's logical column: codes 0 false, 1 true, -1 missing, which the
    engine labels "FALSE" and "TRUE" whatever the front end."""
    values = np.asarray(values)
    if values.dtype.kind == "b":
        codes = values.astype(np.int64)
    else:
        codes = np.array([-1 if _is_missing(v) else int(bool(v)) for v in values.tolist()],
                         dtype=np.int64)
    return Labels([b"FALSE", b"TRUE"], codes, logical=True)


def labels_of(values) -> Labels:
    """The labels of a sequence of values (see label_of)."""
    if isinstance(values, Labels):
        return values
    values = np.asarray(values, dtype=object) if not isinstance(values, np.ndarray) else values
    if values.ndim != 1:
        values = values.reshape(-1)
    pd = _pandas()
    if pd is not None and values.dtype.kind in "USO":
        # Factorising hashes values, and 1 == 1.0 == True hash alike, so
        # only columns of text alone take this road.
        codes, uniques = pd.factorize(values)
        if all(isinstance(u, (str, bytes)) for u in uniques):
            return Labels([label_of(u) for u in uniques], codes)
    elif values.dtype.kind in "US":
        uniques, codes = np.unique(values, return_inverse=True)
        return Labels([label_of(u) for u in uniques.tolist()], codes)
    if values.dtype.kind in "iuf":
        finite = values.astype(np.float64)
        present = ~np.isnan(finite)
        uniques, codes = np.unique(finite[present], return_inverse=True)
        full = np.full(len(finite), -1, dtype=np.int64)
        full[present] = codes
        return Labels([label_of(u) for u in uniques.tolist()], full)
    found: dict = {}
    codes = np.empty(len(values), dtype=np.int64)
    for i, v in enumerate(values.tolist()):
        label = label_of(v)
        codes[i] = -1 if label is None else found.setdefault(label, len(found))
    return Labels(list(found), codes)


def _kind_of_objects(values: np.ndarray, name: str) -> str:
    """numbers when every present entry is a real number, labels when every
    present entry is text, a bool or a number; anything else is refused."""
    numeric = True
    for v in values:
        if _is_missing(v):
            continue
        if isinstance(v, (bool, np.bool_)):
            numeric = False
        elif isinstance(v, numbers.Real):
            continue
        elif isinstance(v, (str, bytes)):
            numeric = False
        else:
            raise TypeError(f"column {name!r}: float() argument must be a string or a real "
                            f"number, not {type(v).__name__!r}")
    return "numeric" if numeric else "labels"


class Table:
    """The columns of X: names, each column's values and kind ("numeric" or
    "labels"), and how messages name a row (``row_names``: a data frame's
    integer index, else the position from 0)."""

    def __init__(self, X, *, what: str = "X"):
        pd = _pandas()
        self.frame = pd is not None and isinstance(X, pd.DataFrame)
        if self.frame:
            self.names = [str(c) for c in X.columns]
            if len(set(self.names)) != len(self.names):
                raise ValueError(f"{what}: column names must be unique, got {self.names}")
            columns = [X.iloc[:, j] for j in range(X.shape[1])]
            self.n = X.shape[0]
            if pd.api.types.is_integer_dtype(X.index.dtype):
                self.row_names = ("index", X.index.to_numpy(dtype=np.int64))
        else:
            if hasattr(X, "toarray") or type(X).__module__.startswith("scipy.sparse"):
                raise TypeError(f"{what}: a sparse matrix was passed, but dense data is "
                                "required; use X.toarray()")
            a = np.asarray(X)
            if a.ndim != 2:
                raise ValueError(f"{what}: Expected 2D array, got {a.ndim}D array instead "
                                 f"(shape {a.shape}). Reshape your data either using "
                                 "array.reshape(-1, 1) if it has a single feature or "
                                 "array.reshape(1, -1) if it holds a single sample.")
            self.names = [f"x{j}" for j in range(a.shape[1])]
            columns = [a[:, j] for j in range(a.shape[1])]
            self.n = a.shape[0]
        if not hasattr(self, "row_names"):
            # Positions from 0, as numpy and DataFrame.iloc count them.
            self.row_names = ("row", np.arange(self.n, dtype=np.int64))
        if self.n == 0:
            raise ValueError(f"{what}: Found array with 0 sample(s) (shape=({self.n}, "
                             f"{len(self.names)})) while a minimum of 1 is required.")
        if not self.names:
            raise ValueError(f"{what}: Found array with 0 feature(s) (shape=({self.n}, 0)) "
                             "while a minimum of 1 is required.")
        # A column of a type the engine cannot take (dates, complex numbers,
        # objects) is kept with the reason as kind "unsupported": it fails
        # only when a role names it (see ``column``).
        self.values, self.kinds = [], []
        self.levels = {}  # name: the order of a Categorical's categories
        for name, col in zip(self.names, columns):
            try:
                values, kind = self._column(name, col)
                pd = _pandas()
                if pd is not None and isinstance(col, pd.Series) and \
                        isinstance(col.dtype, pd.CategoricalDtype):
                    values, kind, self.levels[name] = self._categorical(name, col)
            except (TypeError, ValueError) as e:
                values, kind = e, "unsupported"
            self.values.append(values)
            self.kinds.append(kind)

    @staticmethod
    def _categorical(name, col):
        """A Categorical's values and the order of its categories, for the
        engine to code: numbers as numbers (float64, NaN where missing),
        anything else as Labels; either kind is "labels" (a categorical
        column)."""
        categories = col.dtype.categories
        codes = col.cat.codes.to_numpy()
        if categories.dtype.kind in "iuf":
            order = categories.to_numpy(dtype=np.float64)
            values = np.where(codes >= 0, order[np.maximum(codes, 0)], np.nan)
            return values, "labels", order
        labels = [label_of(c) for c in categories.tolist()]
        return Labels(labels, codes), "labels", labels

    @staticmethod
    def _column(name, col):
        pd = _pandas()
        if pd is not None and isinstance(col, pd.Series):
            dtype = col.dtype
            if isinstance(dtype, pd.CategoricalDtype):
                return None, "labels"
            if pd.api.types.is_bool_dtype(dtype):
                if dtype == np.bool_:
                    return logicals(col.to_numpy()), "labels"
                return logicals(col.to_numpy(dtype=object)), "labels"
            if pd.api.types.is_numeric_dtype(dtype):
                if pd.api.types.is_complex_dtype(dtype):
                    raise ValueError(f"column {name!r}: Complex data not supported")
                return col.astype("float64").to_numpy(dtype=np.float64, na_value=np.nan), "numeric"
            if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
                raise TypeError(f"column {name!r}: dates and times are not supported; "
                                "convert them to numbers or labels")
            col = col.to_numpy(dtype=object)
        col = np.asarray(col)
        if col.dtype.kind == "c":
            raise ValueError(f"column {name!r}: Complex data not supported")
        if col.dtype.kind in "iuf":
            return col.astype(np.float64), "numeric"
        if col.dtype.kind == "b":
            return logicals(col), "labels"
        if col.dtype.kind in "US":
            return labels_of(col), "labels"
        if col.dtype.kind == "O":
            inferred = pd.api.types.infer_dtype(col, skipna=True) if pd is not None else ""
            if inferred in ("string", "bytes"):
                return labels_of(col), "labels"
            if inferred == "boolean":
                return logicals(col), "labels"
            kind = _kind_of_objects(col, name)
            if kind == "numeric":
                return np.array([np.nan if _is_missing(v) else float(v) for v in col]), kind
            return labels_of(col), kind
        raise TypeError(f"column {name!r}: cannot use data of dtype {col.dtype}")

    def index(self, key, what: str) -> int:
        """Position of a column given by name or position."""
        if isinstance(key, str):
            if key in self.names:
                return self.names.index(key)
            raise ValueError(f"{what}: no column {key!r} in X (columns {self.names})")
        if isinstance(key, (int, np.integer)) and not isinstance(key, (bool, np.bool_)):
            if -len(self.names) <= key < len(self.names):
                return int(key) % len(self.names)
            raise ValueError(f"{what}: column {key} is not a column of X "
                             f"(0..{len(self.names) - 1})")
        raise TypeError(f"{what}: a column is named by a str or a position, got {key!r}")

    def names_of(self, keys, what: str) -> list[str] | None:
        """Names of the columns a role parameter gives (None when unset)."""
        if keys is None:
            return None
        if isinstance(keys, (str, int, np.integer)):
            keys = [keys]
        return [self.names[self.index(k, what)] for k in keys]

    def column(self, name: str):
        j = self.names.index(name)
        if self.kinds[j] == "unsupported":
            raise self.values[j]
        return self.values[j], self.kinds[j]

    def used(self, names) -> list[tuple[str, str, object]]:
        """(name, kind, values) of the columns NAMES, in the order of X;
        an unsupported column among them raises its error."""
        found = []
        for name in self.names:
            if name in names:
                values, kind = self.column(name)
                found.append((name, kind, values))
        return found

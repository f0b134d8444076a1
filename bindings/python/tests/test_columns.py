"""Data frames and arrays become the engine's numeric and label columns."""
import numpy as np
import pandas as pd
import pytest

from korvex._columns import Table, label_of, labels_of

LABELS = [
    ("text", "Zürich", "Zürich".encode()),
    ("integer", 3, b"3"),
    ("integral float", 2.0, b"2"),
    ("fraction", 0.5, b"0.5"),
    ("tiny", 1e-05, b"1e-05"),
    ("huge float", 1e16, b"1e+16"),
    ("numpy integer", np.int64(-7), b"-7"),
    ("bool", True, b"TRUE"),
    ("numpy bool", np.False_, b"FALSE"),
    ("None", None, None),
    ("NaN", float("nan"), None),
    ("pandas NA", pd.NA, None),
]


@pytest.mark.parametrize("what,value,label", LABELS, ids=[c[0] for c in LABELS])
def test_label_of_a_value(what, value, label):
    assert label_of(value) == label


def test_frame_columns_take_their_kind_from_the_dtype():
    frame = pd.DataFrame({
        "x": [1.5, np.nan, 3.0],
        "count": pd.array([1, None, 3], dtype="Int64"),
        "city": ["Oslo", None, "Bergen"],
        "flag": [True, False, True],
        "grade": pd.Categorical(["b", "a", None]),
        "small": np.array([1, 2, 3], dtype=np.int8),
    })
    t = Table(frame)
    assert t.frame and t.names == list(frame.columns) and t.n == 3
    assert t.kinds == ["numeric", "numeric", "labels", "labels", "labels", "numeric"]
    np.testing.assert_array_equal(t.values[0], [1.5, np.nan, 3.0])
    np.testing.assert_array_equal(t.values[1], [1.0, np.nan, 3.0])
    assert t.values[2].tolist() == [b"Oslo", None, b"Bergen"]
    # Booleans go to the engine as logicals, which it labels TRUE and FALSE.
    assert t.values[3].tolist() == [b"TRUE", b"FALSE", b"TRUE"] and t.values[3].logical
    assert t.values[4].tolist() == [b"b", b"a", None]
    assert t.values[5].dtype == np.float64


def test_array_columns_are_named_by_position():
    t = Table(np.arange(6, dtype=np.int32).reshape(3, 2))
    assert t.names == ["x0", "x1"] and t.kinds == ["numeric", "numeric"]
    np.testing.assert_array_equal(t.values[1], [1.0, 3.0, 5.0])
    mixed = Table(np.array([[1.0, "a"], [2.0, "b"]], dtype=object))
    assert mixed.kinds == ["numeric", "labels"] and mixed.values[1].tolist() == [b"a", b"b"]


REFUSED = [
    ("one-dimensional", np.zeros(4), ValueError, "Expected 2D array"),
    ("no rows", np.zeros((0, 2)), ValueError, "0 sample"),
    ("no columns", np.zeros((3, 0)), ValueError, r"0 feature\(s\) \(shape=\(3, 0\)\)"),
    ("complex", np.ones((3, 1)) * 1j, ValueError, "Complex data not supported"),
    ("a dict in an object column", np.array([[{"a": 1}], [2.0]], dtype=object), TypeError,
     "argument must be a string.* number"),
    ("dates", pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2021-01-01"])}), TypeError,
     "dates"),
    ("repeated names", pd.DataFrame([[1, 2]], columns=["a", "a"]), ValueError, "unique"),
]


@pytest.mark.parametrize("what,X,exc,text", REFUSED, ids=[c[0] for c in REFUSED])
def test_data_that_cannot_become_columns(what, X, exc, text):
    # A column of a type the engine cannot take fails once it is used.
    with pytest.raises(exc, match=text):
        table = Table(X)
        table.used(table.names)


def test_sparse_input_is_refused_with_its_remedy():
    sparse = pytest.importorskip("scipy.sparse")
    with pytest.raises(TypeError, match="sparse"):
        Table(sparse.csr_matrix(np.eye(3)))


def test_labels_are_coded_once_per_distinct_value():
    labels = labels_of(np.array(["b", None, "a", "b", np.nan], dtype=object))
    assert labels.tolist() == [b"b", None, b"a", b"b", None]
    assert sorted(labels.present()) == [b"a", b"b"] and len(labels.uniques) == 2
    # 1, 1.0 and True compare equal in Python but are different labels here.
    assert labels_of(np.array([1, True, 1.0, "1"], dtype=object)).tolist() == \
        [b"1", b"TRUE", b"1", b"1"]
    assert labels_of(np.array([2.5, np.nan, 2.0])).tolist() == [b"2.5", None, b"2"]


def test_columns_by_name_or_position():
    t = Table(pd.DataFrame({"a": [1.0], "b": ["u"], "c": [2.0]}))
    assert t.names_of(["c", 0, -2], "cont") == ["c", "a", "b"]
    assert t.names_of("b", "cat") == ["b"] and t.names_of(None, "cat") is None
    with pytest.raises(ValueError, match="no column 'd'"):
        t.names_of(["d"], "cont")
    with pytest.raises(ValueError, match="column 3 is not a column"):
        t.names_of(3, "cont")

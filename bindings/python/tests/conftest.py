import ctypes
import json
import os
import pathlib
import sys

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
sys.path.insert(0, os.path.dirname(__file__))


def routine_signatures():
    """name -> (value returned, [(argument, type)]) from the build's one
    description of the routines, made from korvex.h (KORVEX_ROUTINES, else the
    release build's)."""
    path = os.environ.get("KORVEX_ROUTINES") or str(
        pathlib.Path(__file__).resolve().parents[3] / "build" / "release" / "routines"
        / "korvex_routines.json")
    with open(path) as f:
        routines = json.load(f)["routines"]
    return {r["name"]: (r["returns"], [(a["name"], a["type"]) for a in r["arguments"]])
            for r in routines}


SIGNATURES = routine_signatures()
_KINDS = {np.dtype(np.float64): "double", np.dtype(np.int32): "int32",
          ctypes.c_double: "double", ctypes.c_int32: "int32"}


@pytest.fixture(autouse=True)
def _calls_match_the_header(monkeypatch):
    # Every call a wrapper makes passes, position by position, an array or
    # scalar of the type korvex.h declares there (anything for a position the
    # routine never reads).
    from korvex import _args
    call = _args.call

    def checked(name, *args):
        _, params = SIGNATURES[name]
        assert len(args) == len(params), f"{name}: {len(args)} arguments, header has {len(params)}"
        for arg, (param, kind) in zip(args, params):
            got = _KINDS.get(arg.dtype if isinstance(arg, np.ndarray) else type(arg))
            assert kind == "void" or got == kind, f"{name}: {param} is {kind}, got {got}"
        return call(name, *args)

    monkeypatch.setattr(_args, "call", checked)


@pytest.fixture(autouse=True)
def _scratch_cwd(tmp_path, monkeypatch):
    # The library writes fort.30 into the working directory.
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def library_untouched(monkeypatch):
    """Fails the test if any routine of the library is reached."""
    from korvex import _args

    def refuse(name):
        raise AssertionError(f"{name} was called with arguments that should have been refused")

    monkeypatch.setattr(_args, "routine", refuse)

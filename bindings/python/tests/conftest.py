import os
import sys

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
sys.path.insert(0, os.path.dirname(__file__))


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

import os
import subprocess
import sys

import pytest

import korvex
from conftest import SIGNATURES
from korvex import _args


def test_every_exported_routine_has_a_wrapper_with_the_header_signature():
    assert len(SIGNATURES) == 34
    assert {name: len(params) for name, (_, params) in SIGNATURES.items()} == _args.ARITY
    assert {name for name, (returns, _) in SIGNATURES.items() if returns == "double"} == \
        _args.REAL_FUNCTIONS
    for name in SIGNATURES:
        assert callable(getattr(korvex, name[:-1])), name


def test_loads_the_libraries_named_by_the_environment():
    assert os.path.samefile(korvex.library_path(), os.environ["KORVEX_LIBRARY"])
    assert os.path.samefile(korvex.engine_path(), os.environ["KORVEX_FIT_LIBRARY"])
    assert korvex.engine_version().split(".")[0] == "1"


def run_python(code, **env):
    full = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True)


def test_a_wrong_library_path_is_an_error_naming_the_path(tmp_path):
    missing = tmp_path / "nowhere" / "libkorvex.so"
    r = run_python("import korvex; korvex.library_path()", KORVEX_LIBRARY=str(missing))
    assert r.returncode != 0
    assert "KorvexLibraryError" in r.stderr
    assert str(missing) in r.stderr and "no such file" in r.stderr


def test_the_engine_is_found_beside_the_library_named_by_the_environment():
    env = {k: v for k, v in os.environ.items() if k != "KORVEX_FIT_LIBRARY"}
    r = subprocess.run([sys.executable, "-c", "import korvex; print(korvex.engine_path())"],
                       env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert os.path.samefile(r.stdout.strip(), os.environ["KORVEX_FIT_LIBRARY"])


def test_a_wrong_engine_path_is_an_error_naming_the_path(tmp_path):
    missing = tmp_path / "libkorvex-fit.so"
    r = run_python("import korvex; korvex.engine_path()", KORVEX_FIT_LIBRARY=str(missing))
    assert r.returncode != 0
    assert "KorvexLibraryError" in r.stderr and str(missing) in r.stderr


def test_a_file_that_is_not_the_library_is_refused(tmp_path):
    bogus = tmp_path / "libkorvex.so"
    bogus.write_text("not a shared object")
    r = run_python("import korvex; korvex.library_path()", KORVEX_LIBRARY=str(bogus))
    assert r.returncode != 0 and str(bogus) in r.stderr


def test_importing_does_not_need_the_library(tmp_path):
    r = run_python("import korvex; print(korvex.GatedMixture.__name__)",
                   KORVEX_LIBRARY=str(tmp_path / "absent.so"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "GatedMixture"

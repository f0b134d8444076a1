"""The library's standard output and its fort.30 lines, steered at the level
of file descriptors."""
import os
import re

import numpy as np
import pandas as pd
import pytest

import korvex
from korvex import _output


def logistic_e_step(n):
    """One logistic-expert E-step of n individuals: n lines on the file channel."""
    F = np.asfortranarray
    return korvex.elogreg(F(np.zeros((n, 1))), F(np.zeros((n, 0), dtype=np.int32)),
                          F(np.zeros((2, 1))), n // 2, np.array([0.5, 0.5]), F(np.ones((n, 2))))


def test_standard_output_is_collected_and_summarised(capfd):
    with _output.capture(file_channel=False) as out:
        os.write(1, b" zero mixture density for entity 3\n zero mixture density for entity 17\n"
                    b" something else 2.5\n")
    assert capfd.readouterr().out == ""
    assert len(out.lines) == 3
    summary = out.lines.summary()
    assert len(summary) == 2
    assert "'zero mixture density for entity N' 2 times" in summary[0]
    assert "entity 3" in summary[0] and "entity 17" in summary[0]
    assert "once" in summary[1] and "something else 2.5" in summary[1]
    os.write(1, b"after\n")
    assert capfd.readouterr().out == "after\n"


def test_file_lines_go_to_the_chosen_folder_and_nowhere_else(tmp_path):
    keep = tmp_path / "keep"
    keep.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    os.chdir(work)
    with _output.capture(keep):
        logistic_e_step(6)
    lines = (keep / "fort.30").read_text().splitlines()
    assert [line.split() for line in lines] == [["indiv", str(i)] for i in range(1, 7)]
    # A second call replaces the file; without a folder the lines are dropped.
    with _output.capture(keep):
        logistic_e_step(4)
    assert len((keep / "fort.30").read_text().splitlines()) == 4
    with _output.capture(None):
        logistic_e_step(4)
    assert len((keep / "fort.30").read_text().splitlines()) == 4
    assert os.listdir(work) == []
    # Between calls the channel is parked on /dev/null.
    fd = _output.channel_descriptor()
    assert fd is not None and os.readlink(f"/proc/self/fd/{fd}") == os.devnull


def test_a_fit_turns_the_librarys_lines_into_one_warning_per_kind(capfd):
    # Sources split by the sign of x0: the gates separate them perfectly and
    # the library's check finds zero mixture densities for many individuals.
    X = np.random.default_rng(0).normal(size=(500, 2))
    with pytest.warns(korvex.LibraryOutputWarning) as caught:
        korvex.GatedMixture(n_init=1, random_state=0, max_iter=50).fit(X, X[:, 0] > 0)
    assert capfd.readouterr().out == ""
    lines = [w.message for w in caught if w.category is korvex.LibraryOutputWarning]
    assert len(lines) == 1 and "zero mixture density for entity N" in str(lines[0])
    w = lines[0]
    assert w.kind == "zero mixture density for entity N" and w.count > 1
    first, last = (int(re.fullmatch(r"zero mixture density for entity (\d+)", t).group(1))
                   for t in (w.first, w.last))
    assert 1 <= first < last <= 500


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_logistic_fits_write_their_lines_only_where_asked(tmp_path):
    rng = np.random.default_rng(1)
    n = 300
    frame = pd.DataFrame({"x": rng.normal(size=n), "z": rng.normal(size=n)})
    frame["y"] = frame["x"] + rng.normal(size=n) > 0.5
    frame["s"] = np.where(rng.random(n) < 0.5, "a", "b")
    kwargs = dict(response="y", covariates=["z"], cont=["x"], random_state=1, max_iter=30)
    work = tmp_path / "work"
    work.mkdir()
    os.chdir(work)
    korvex.GatedMixture("logistic", **kwargs).fit(frame, "s")
    assert os.listdir(work) == []
    keep = tmp_path / "keep"
    keep.mkdir()
    for _ in range(2):   # each fit replaces the file
        m = korvex.GatedMixture("logistic", lines_dir=keep, **kwargs).fit(frame, "s")
        lines = (keep / "fort.30").read_text().splitlines()
        assert len(lines) % n == 0 and len(lines) >= n * len(m.log_likelihood_trace_)
        assert [line.split() for line in lines[:n]] == [["indiv", str(i)] for i in range(1, n + 1)]
    assert os.listdir(work) == []

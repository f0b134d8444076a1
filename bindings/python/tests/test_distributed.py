"""korvex.distributed on local clusters of worker processes, against the
engine's single-machine fit of the same data (korvex.GatedMixture) from the
same starting posteriors."""
import os
import re
import signal
import time

import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster, get_task_stream

import korvex
from korvex._output import kind_of
from korvex import distributed as kd

N = 700
ROLES = {
    "continuous": dict(cont=["x1", "x2"]),
    "independence": dict(cont=["x1", "x2"], cat=["c1", "c2"]),
    "location": dict(cont=["x1", "x2"], cat=["c2"], location="c1"),
    # x2 is continuous and an expert covariate at once, as the engine allows.
    "logistic": dict(response="y", covariates=["x2"], cont=["x1", "x2"]),
}
TOL = 1e-10


def two_source_frame(n, seed=11):
    """Two experts; x1 has a mean far from 0 next to its spread, so that
    cross-products taken about 0 would lose digits."""
    rng = np.random.default_rng(seed)
    lab = rng.integers(0, 2, n)
    x1 = np.where(lab == 0, rng.normal(0, 1, n), rng.normal(3, 1.5, n)) + 400.0
    x2 = np.where(lab == 0, rng.normal(1, 1, n), rng.normal(-1, 0.7, n))
    c1 = np.where(rng.random(n) < np.where(lab == 0, 0.8, 0.25), "u", "v")
    c2 = rng.integers(1, 4, n)
    eta = np.where(lab == 0, 0.003 * x1 - 0.5 * x2, -0.002 * x1 + 0.8 * x2)
    src = np.where(rng.random(n) < 1 / (1 + np.exp(-eta)), "b", "a")
    # The logistic experts' response: its slope on x2 has opposite signs.
    odds = np.where(lab == 0, 1.0 - 2.0 * x2, -1.0 + 2.5 * x2)
    y = np.where(rng.random(n) < 1 / (1 + np.exp(-odds)), "yes", "no")
    return pd.DataFrame(dict(src=src, x1=x1, x2=x2, c1=c1, c2=c2, y=y))


FRAME = two_source_frame(N)
POSTERIORS = np.random.default_rng(5).dirichlet([1.0, 1.0], size=N)
# Nearer the experts (x1 parts them): the logistic experts converge in 145
# iterations from here, in more than 500 from POSTERIORS.
NEAR = np.column_stack([FRAME.x1 < 401.5, FRAME.x1 >= 401.5]).astype(float) * 0.8 + 0.1


@pytest.fixture(scope="module")
def clusters():
    made = {}

    def client(workers):
        if workers not in made:
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                   dashboard_address=":0")
            made[workers] = (cluster, Client(cluster, set_as_default=False))
        return made[workers][1]

    yield client
    for cluster, c in made.values():
        c.close()
        cluster.close()


def engine_fit(frame, family, posteriors=POSTERIORS, **kw):
    return korvex.GatedMixture(family, 2, first="a", **{"tol": TOL, **ROLES[family], **kw}).fit(
        frame, "src", posteriors=posteriors)


def cluster_fit(client, data, family, source="src", posteriors=POSTERIORS, **kw):
    return kd.GatedMixture(family, 2, first="a", client=client,
                           **{"tol": TOL, **ROLES[family], **kw}).fit(data, source,
                                                                      posteriors=posteriors)


PARAMETERS = ["weights_", "means_", "covariances_", "gates_"]
FAMILY_PARAMETERS = {
    "continuous": PARAMETERS,
    "independence": PARAMETERS + ["category_probs_"],
    "location": ["weights_", "covariances_", "gates_", "category_probs_", "cell_means_"],
    "logistic": ["weights_", "gates_", "expert_coef_"],
}


def assert_same_fit(got, want, family):
    """The engine's log-likelihood within 1e-10 relative, its iterations and
    criteria, and its parameters to the gate solvers' accuracy."""
    assert got.n_iter_ == want.n_iter_ and got.converged_ == want.converged_
    assert abs(got.log_likelihood_ - want.log_likelihood_) <= 1e-10 * abs(want.log_likelihood_)
    assert got.bic_ == pytest.approx(want.bic_, rel=1e-10)
    # The logistic family's ICL parts by about 5e-9 relative where its
    # log-likelihood agrees to 1e-15: the entropy of the posteriors is taken
    # at other iterates over partitions than in one process.
    assert got.icl_ == pytest.approx(want.icl_, rel=1e-7 if family == "logistic" else 1e-10)
    assert got.n_parameters_ == want.n_parameters_ and got.n_excluded_ == want.n_excluded_
    assert got.fit_warnings_ == want.fit_warnings_
    # The logistic likelihood is flat here: its optimum is found to 3e-7 in
    # the parameters where the log-likelihood agrees to 1e-15.
    rtol = 1e-6 if family == "logistic" else 1e-7
    for name in FAMILY_PARAMETERS[family]:
        np.testing.assert_allclose(getattr(got, name), getattr(want, name), rtol=rtol,
                                   atol=1e-9, err_msg=name)


# (workers, partitions): uneven partitions come from dask's own division.
LAYOUTS = [(1, 1), (2, 3), (4, 7)]


@pytest.mark.parametrize("workers,partitions", LAYOUTS)
@pytest.mark.parametrize("family", ["continuous", "independence", "location"])
def test_same_fit_as_the_engine(clusters, family, workers, partitions):
    got = cluster_fit(clusters(workers), dd.from_pandas(FRAME, npartitions=partitions), family)
    assert_same_fit(got, engine_fit(FRAME, family), family)
    assert got.n_partitions_ == partitions


def test_results_depend_on_the_partitions_not_the_workers(clusters):
    data = dd.from_pandas(FRAME, npartitions=7)
    one, four = (cluster_fit(clusters(w), data, "independence") for w in (1, 4))
    assert one.n_rounds_ == four.n_rounds_
    np.testing.assert_array_equal(one.log_likelihood_trace_, four.log_likelihood_trace_)
    for name in PARAMETERS + ["category_probs_"]:
        np.testing.assert_array_equal(getattr(one, name), getattr(four, name), err_msg=name)


def test_one_task_per_worker_and_round(clusters):
    client = clusters(2)
    with get_task_stream(client) as stream:
        got = cluster_fit(client, dd.from_pandas(FRAME, npartitions=7), "continuous")
    passes = [t for t in stream.data if t["key"].startswith("_run_pass")]
    assert len(passes) == 2 * got.n_rounds_


# Every column numeric for the arrays: the source 0/1 (0 the first, "a"),
# c1 and y coded 1/2 (their labels' order).
NUMERIC = FRAME.assign(src=(FRAME.src == "b").astype(float), c1=(FRAME.c1 == "v") + 1.0,
                       y=(FRAME.y == "yes") + 1.0)
# The roles by position (src x1 x2 c1 c2 y).
POSITIONS = {
    "continuous": dict(cont=[1, 2]),
    "independence": dict(cont=[1, 2], cat=[3, 4]),
    "location": dict(cont=[1, 2], cat=[4], location=3),
    "logistic": dict(response=5, covariates=[2], cont=[1, 2]),
}


def _csv_files(tmp_path):
    for i, part in enumerate(np.array_split(np.arange(N), 3)):
        FRAME.iloc[part].to_csv(tmp_path / f"part{i}.csv", index=False)
    return str(tmp_path / "part*.csv")


def _zarr_path(tmp_path):
    import zarr
    z = zarr.open(str(tmp_path / "data.zarr"), mode="w", shape=NUMERIC.shape, chunks=(250, 5),
                  dtype="f8")
    z[:] = NUMERIC.to_numpy()
    return str(tmp_path / "data.zarr")


def _npy_path(tmp_path):
    np.save(tmp_path / "data.npy", NUMERIC.to_numpy())
    return str(tmp_path / "data.npy")


SOURCES = {
    "pandas": lambda tmp: FRAME,
    "csv files": _csv_files,
    "dask csv": lambda tmp: dd.read_csv(_csv_files(tmp)),
    "zarr": _zarr_path,
    "dask zarr": lambda tmp: da.from_zarr(_zarr_path(tmp)),
    "npy": _npy_path,
    "dask npy": lambda tmp: da.from_array(np.load(_npy_path(tmp), mmap_mode="r"),
                                          chunks=(300, 5)),
}


@pytest.mark.parametrize("source", list(SOURCES))
@pytest.mark.parametrize("family", list(ROLES))
def test_every_family_on_every_data_source(clusters, tmp_path, family, source):
    """Converged fits: iterates before convergence part by up to 1e-10 (the
    gate refits' inner stopping), the optima agree to rounding."""
    data = SOURCES[source](tmp_path)
    if source in ("pandas", "csv files", "dask csv"):
        got = cluster_fit(clusters(2), data, family, posteriors=NEAR)
    else:
        got = kd.GatedMixture(family, 2, tol=TOL, client=clusters(2), first=0,
                              **POSITIONS[family]).fit(data, 0, posteriors=NEAR)
    want = engine_fit(FRAME, family, posteriors=NEAR)
    assert want.converged_
    assert_same_fit(got, want, family)


def test_start_on_a_sample_counts_its_iterations(clusters):
    """Without posteriors the start is the engine's fit of a sample (here
    every row, so the EM over the partitions stops at once); max_iter counts
    the sample's M-steps and the cluster's together."""
    kw = dict(n_init=3, random_state=4)
    whole = korvex.GatedMixture("independence", 2, first="a", tol=TOL,
                                **ROLES["independence"], **kw).fit(FRAME, "src")
    got = kd.GatedMixture("independence", 2, first="a", tol=TOL, client=clusters(2),
                          sample_size=N, **ROLES["independence"], **kw).fit(
        dd.from_pandas(FRAME, 3), "src")
    assert got.converged_ and got.n_iter_ == whole.n_iter_ + 1
    assert abs(got.log_likelihood_ - whole.log_likelihood_) <= 1e-9 * abs(whole.log_likelihood_)
    assert got.gate_columns_ == whole.gate_columns_
    assert got.category_labels_ == whole.category_labels_
    with pytest.warns(korvex.estimator.ConvergenceWarning):
        short = kd.GatedMixture("independence", 2, first="a", tol=1e-300, max_iter=whole.n_iter_
                                + 3, client=clusters(2), sample_size=N, **ROLES["independence"],
                                **kw).fit(
            dd.from_pandas(FRAME, 3), "src")
    assert short.n_iter_ == whole.n_iter_ + 3 and not short.converged_


# ----------------------------------------------------------------- drifts

def _drift_collinear():
    rng = np.random.default_rng(2)
    return FRAME.assign(x3=FRAME.x1 - 2 * FRAME.x2 + 1e-5 * rng.normal(size=N))


def test_drift_collinear_columns_are_refused_as_the_engine_refuses_them(clusters):
    frame = _drift_collinear()
    with pytest.raises(korvex.InputError) as engine:
        engine_fit(frame, "continuous", cont=["x1", "x2", "x3"])
    with pytest.raises(korvex.InputError) as cluster:
        cluster_fit(clusters(2), dd.from_pandas(frame, 3), "continuous",
                    cont=["x1", "x2", "x3"])
    assert "collinear" in str(engine.value) and str(cluster.value) == str(engine.value)


def test_drift_a_column_both_continuous_and_an_expert_covariate_is_accepted(clusters):
    roles = ROLES["logistic"]
    assert set(roles["cont"]) & set(roles["covariates"])
    want = engine_fit(FRAME, "logistic", posteriors=NEAR)
    got = cluster_fit(clusters(4), dd.from_pandas(FRAME, 7), "logistic", posteriors=NEAR)
    assert want.converged_
    assert_same_fit(got, want, "logistic")


def test_drift_numbers_are_labelled_as_the_engine_labels_them(clusters):
    frame = FRAME.assign(c2=np.where(FRAME.c2 == 1, 100000.0, FRAME.c2 * 0.25))
    kw = dict(n_init=2, random_state=1)
    whole = korvex.GatedMixture("independence", 2, first="a", **ROLES["independence"],
                                **kw).fit(frame, "src")
    got = kd.GatedMixture("independence", 2, first="a", client=clusters(2),
                          **ROLES["independence"], **kw).fit(dd.from_pandas(frame, 3), "src")
    assert got.category_labels_["c2"] == whole.category_labels_["c2"] == ["0.5", "0.75", "100000"]


def test_drift_a_separating_gate_stops_where_the_engine_stops(clusters):
    # Within the expert of the smaller x1 the source is x2's sign: that gate
    # has no finite estimate and the fit ends where the Newton rule stops.
    frame = FRAME.copy()
    lower = frame.x1 < 401.5
    frame.loc[lower, "src"] = np.where(frame.x2[lower] > 0, "b", "a")
    posteriors = np.column_stack([lower, ~lower]).astype(float) * 0.9 + 0.05
    want = engine_fit(frame, "continuous", posteriors=posteriors, max_iter=60)
    got = cluster_fit(clusters(2), dd.from_pandas(frame, 3), "continuous",
                      posteriors=posteriors, max_iter=60)
    assert np.max(np.abs(want.gates_)) > 1000
    assert any("the gate separates the sources" in w for w in want.fit_warnings_)
    assert got.converged_ == want.converged_ and got.n_iter_ == want.n_iter_
    assert abs(got.log_likelihood_ - want.log_likelihood_) <= 1e-10 * abs(want.log_likelihood_)
    # The same warning; its number, the linear predictor where the solver
    # stopped on a likelihood without maximum, is not an estimate.
    assert [kind_of(w) for w in got.fit_warnings_] == [kind_of(w) for w in want.fit_warnings_]


def test_drift_an_outlier_is_excluded_as_the_engine_excludes_it(clusters):
    frame = FRAME.copy()
    frame.loc[17, "x2"] = 20.0
    want = engine_fit(frame, "continuous")
    got = cluster_fit(clusters(2), dd.from_pandas(frame, 3), "continuous")
    assert want.n_excluded_ == 1 and got.n_excluded_ == 1
    assert got.fit_warnings_ == want.fit_warnings_
    assert "1 individual lies outside every expert" in got.fit_warnings_[0]
    assert got.n_iter_ == want.n_iter_
    assert abs(got.log_likelihood_ - want.log_likelihood_) <= 1e-10 * abs(want.log_likelihood_)


# ----------------------------------------------------------------- faults

LINES_SCRIPT = """
import os, sys, numpy as np, dask.dataframe as dd
from distributed import Client, LocalCluster
sys.path.insert(0, {tests!r})
import test_distributed as T
from korvex import distributed as kd
if __name__ == "__main__":
    homes = {homes!r}
    with LocalCluster(n_workers=len(homes), threads_per_worker=1, processes=True,
                      dashboard_address=":0", local_directory={scratch!r}) as cluster, \\
            Client(cluster) as client:
        addresses = sorted(client.scheduler_info()["workers"])
        places = dict(zip(addresses, homes))
        def move(dask_worker):
            os.chdir(places[dask_worker.address])
            return os.getcwd()
        assert sorted(client.run(move).values()) == sorted(homes)
        # The start is the engine's fit of a sample, on the client; the EM's
        # passes run on the workers.
        m = kd.GatedMixture("logistic", 2, first="a", n_init=2, random_state=3, max_iter=40,
                            client=client, **T.ROLES["logistic"])
        m.fit(dd.from_pandas(T.FRAME, 4), "src")
        assert sorted(client.run(os.getcwd).values()) == sorted(homes)
        print("fitted", m.n_iter_)
"""


def test_library_lines_reach_no_working_directory(tmp_path):
    """A fresh client process and fresh workers, each in a folder of its
    own holding a "fort.30": the logistic fit (the start on the client, the
    passes on the workers) leaves every folder as it was."""
    import subprocess
    import sys
    folders = [tmp_path / name for name in ("client", "worker0", "worker1")]
    for folder in folders:
        folder.mkdir()
        (folder / "fort.30").write_text(f"kept in {folder.name}\n")
    (tmp_path / "scratch").mkdir()
    script = folders[0] / "fit.py"
    script.write_text(LINES_SCRIPT.format(tests=os.path.dirname(__file__),
                                          homes=[str(f) for f in folders[1:]],
                                          scratch=str(tmp_path / "scratch")))
    done = subprocess.run([sys.executable, str(script)], cwd=folders[0], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0 and "fitted" in done.stdout, done.stderr[-3000:]
    script.unlink()
    for folder in folders:
        assert sorted(os.listdir(folder)) == ["fort.30"], folder
        assert (folder / "fort.30").read_text() == f"kept in {folder.name}\n"

def test_a_missing_value_is_named_by_partition_and_row(clusters):
    data = dd.from_pandas(FRAME.assign(x2=FRAME.x2.where(FRAME.index != 501)), npartitions=3)
    part = sum(d <= 501 for d in data.divisions[1:-1])
    place = 501 - data.divisions[part] + 1
    with pytest.raises(korvex.InputError, match=re.escape(
            f'partition {part + 1} row {place}, column "x2": missing value')):
        cluster_fit(clusters(2), data, "continuous")


@pytest.mark.parametrize("frame", [FRAME.assign(src="a"), FRAME.assign(x2=3.0)],
                         ids=["one source", "constant column"])
def test_refused_data_in_the_engines_words(clusters, frame):
    with pytest.raises(korvex.InputError) as engine:
        engine_fit(frame, "continuous")
    with pytest.raises(korvex.InputError) as cluster:
        cluster_fit(clusters(2), dd.from_pandas(frame, npartitions=3), "continuous")
    assert str(cluster.value) == str(engine.value)


# The package's own reader of the files, and dask's: whole files, and
# blocks of 2,000 bytes (about 30 lines), so that line 150 lies in a later
# block than the file's first.
CSV_READERS = {
    "paths": lambda pattern: pattern,
    "dd.read_csv": lambda pattern: dd.read_csv(pattern),
    "dd.read_csv blocks": lambda pattern: dd.read_csv(pattern, blocksize=2000),
}


@pytest.mark.parametrize("reader", list(CSV_READERS))
@pytest.mark.parametrize("line,text,message", [
    (5, "a,1,2,u,3,no,9\n", '"{path}": Expected 6 fields in line 5, saw 7'),
    (150, "a,1,2,u,3,no,9\n", '"{path}": Expected 6 fields in line 150, saw 7'),
    (7, "a,abc,2,u,3,no\n", '"{path}" line 7, column "x1": "abc" is not a number'),
    (150, "a,abc,2,u,3,no\n", '"{path}" line 150, column "x1": "abc" is not a number'),
    (150, "a,1,,u,3,no\n", '"{path}" line 150, column "x2": missing value'),
])
def test_parse_errors_name_file_and_line(clusters, tmp_path, reader, line, text, message):
    pattern = _csv_files(tmp_path)
    path = str(tmp_path / "part1.csv")
    lines = open(path).readlines()
    lines[line - 1] = text
    open(path, "w").writelines(lines)
    data = CSV_READERS[reader](pattern)
    if reader == "dd.read_csv blocks":
        assert data.npartitions > 6
    with pytest.raises(ValueError, match=re.escape(message.format(path=path))):
        cluster_fit(clusters(2), data, "continuous")


def test_dask_csv_blocks_fit_as_the_whole_files(clusters, tmp_path):
    """Blocks cut inside files, and an option of dd.read_csv, read as dask
    reads them: the same fit as the engine's of the frame."""
    for i, part in enumerate(np.array_split(np.arange(N), 3)):
        FRAME.iloc[part].to_csv(tmp_path / f"part{i}.csv", index=False, sep=";")
    data = dd.read_csv(str(tmp_path / "part*.csv"), blocksize=3000, sep=";")
    assert data.npartitions > 6
    got = cluster_fit(clusters(2), data, "independence")
    assert got.n_partitions_ == data.npartitions
    assert_same_fit(got, engine_fit(FRAME, "independence"), "independence")


def _at_iteration(monkeypatch, iteration, action):
    """ACTION() once, on the client, after E-step ITERATION."""
    seen = []
    original = kd.GatedMixture._progress

    def hook(bar, em):
        original(bar, em)
        if len(em.array("trace")) == iteration + 1 and not seen:
            seen.append(True)
            action()
    monkeypatch.setattr(kd.GatedMixture, "_progress", staticmethod(hook))
    return seen


def _kill_a_worker(client):
    """Kills the first worker (by address) that holds part of the fit."""
    held = client.run(lambda dask_worker: (len(dask_worker.data), os.getpid()))
    pid = [pid for _, (count, pid) in sorted(held.items()) if count][0]
    os.kill(pid, signal.SIGKILL)
    return pid


def test_killed_worker_is_replaced_and_the_fit_unchanged(monkeypatch):
    data = dd.from_pandas(FRAME, npartitions=4)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        calm = cluster_fit(client, data, "independence")
        killed = []
        seen = _at_iteration(monkeypatch, 3, lambda: killed.append(_kill_a_worker(client)))
        hit = cluster_fit(client, data, "independence")
        assert seen and killed[0] not in client.run(os.getpid).values()
        np.testing.assert_array_equal(hit.log_likelihood_trace_, calm.log_likelihood_trace_)
        for name in PARAMETERS + ["category_probs_"]:
            np.testing.assert_array_equal(getattr(hit, name), getattr(calm, name))


def test_a_file_changed_after_a_loss_stops_the_fit(monkeypatch, tmp_path):
    pattern = _csv_files(tmp_path)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        def change_and_kill():
            for i in range(3):
                path = tmp_path / f"part{i}.csv"
                frame = pd.read_csv(path)
                frame.loc[3, "x2"] += 0.5
                frame.to_csv(path, index=False)
            _kill_a_worker(client)
        _at_iteration(monkeypatch, 2, change_and_kill)
        with pytest.raises(korvex.InputError,
                           match=r'"[^"]*part\d\.csv" has changed since the fit began'):
            cluster_fit(client, pattern, "continuous")


@pytest.mark.parametrize("when", ["before the fit", "mid-fit"])
def test_no_workers_left_is_an_error_not_a_hang(monkeypatch, when):
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        def none_left():
            cluster.scale(0)
            while client.scheduler_info()["workers"]:
                time.sleep(0.1)
        if when == "before the fit":
            none_left()
        else:
            _at_iteration(monkeypatch, 2, none_left)
        began = time.monotonic()
        with pytest.raises(kd.NoWorkersError, match="no worker for 2 s"):
            cluster_fit(client, dd.from_pandas(FRAME, 2), "continuous", worker_timeout=2.0)
        assert time.monotonic() - began < 60


def test_an_interrupted_fit_releases_what_it_put_on_the_workers(monkeypatch, clusters):
    client = clusters(2)

    def interrupt():
        raise KeyboardInterrupt
    _at_iteration(monkeypatch, 2, interrupt)
    with pytest.raises(KeyboardInterrupt):
        cluster_fit(client, dd.from_pandas(FRAME, 3), "continuous")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        held = client.run(lambda dask_worker: len(dask_worker.data))
        if not any(held.values()):
            break
        time.sleep(0.1)
    assert not any(held.values()), held


def test_parameters_are_the_estimators():
    from sklearn.base import clone
    m = kd.GatedMixture("independence", 3, cont=["x1"], cat=["c1"], first="a", n_init=4,
                        max_iter=9, tol=1e-6, random_state=2)
    params = m.get_params()
    single = korvex.GatedMixture().get_params()
    shared = {k for k in params if k in single}
    assert {"family", "n_experts", "cont", "cat", "first", "n_init", "max_iter", "tol",
            "random_state", "init"} <= shared
    assert clone(m).get_params() == params


def test_standard_errors_are_refused_in_the_engines_words(clusters):
    with pytest.raises(korvex.UsageError, match="not available for a fit over partitions"):
        cluster_fit(clusters(2), FRAME, "continuous", standard_errors=True)


def test_the_fitted_model_predicts_and_saves_as_the_engines(clusters, tmp_path):
    got = cluster_fit(clusters(2), dd.from_pandas(FRAME, 3), "independence")
    want = engine_fit(FRAME, "independence")
    np.testing.assert_allclose(got.predict_proba(FRAME, "src"), want.posteriors_, atol=1e-7)
    np.testing.assert_array_equal(got.predict(FRAME, "src"), want.labels_)
    got.save(tmp_path / "model.json")
    loaded = korvex.GatedMixture.load(tmp_path / "model.json")
    np.testing.assert_array_equal(loaded.score_samples(FRAME, "src"),
                                  got.score_samples(FRAME, "src"))
    assert loaded.category_labels_ == want.category_labels_


def test_model_selection_over_k_is_the_engines(clusters):
    kw = dict(n_init=3, random_state=3, **ROLES["continuous"])
    whole = korvex.GatedMixture("continuous", range(1, 4), first="a", tol=TOL, **kw).fit(
        FRAME, "src")
    got = kd.GatedMixture("continuous", range(1, 4), first="a", tol=TOL, sample_size=N,
                          client=clusters(2), **kw).fit(dd.from_pandas(FRAME, 3), "src")
    np.testing.assert_array_equal(got.selection_["experts"], [1, 2, 3])
    assert got.n_experts_ == whole.n_experts_
    np.testing.assert_allclose(got.selection_["bic"], whole.selection_["bic"], rtol=1e-8)

"""korvex.distributed on local clusters of worker processes, against the
engine's single-machine fit of the same data from the same posteriors."""
import os
import re
import signal

import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster

from korvex import _engine as E
from korvex import distributed as kd
from korvex._engine_start import engine_arrays, problem_of

N = 700
ROLES = {
    "continuous": dict(continuous=["x1", "x2"]),
    "independence": dict(continuous=["x1", "x2"], categorical=["c1", "c2"]),
    "location": dict(continuous=["x1", "x2"], categorical=["c2"], location="c1"),
    "logistic": dict(continuous=["x1"], categorical=["c1"], response="y", covariates=["z1"]),
}
# Far from convergence the logistic family's EM crawls; both fits then stop
# after the same number of iterations.
LIMITS = {"logistic": 40}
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
    z1 = rng.normal(0, 1, n)
    y = (rng.random(n) < 1 / (1 + np.exp(-np.where(lab == 0, 1 + 2 * z1, -1 - z1)))).astype(int)
    return pd.DataFrame(dict(src=src, x1=x1, x2=x2, c1=c1, c2=c2, y=y, z1=z1))


FRAME = two_source_frame(N)
POSTERIORS = np.random.default_rng(5).dirichlet([1.0, 1.0], size=N)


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


_engine_fits = {}


def engine_fit(family):
    """The engine's fit of FRAME from POSTERIORS, arrays in the roles' order."""
    if family not in _engine_fits:
        roles = kd.make_roles(family, source="src", first="a", **ROLES[family])
        options = E.Options()
        options.set("experts", 2)
        options.set("posteriors", POSTERIORS)
        options.set("tolerance", TOL)
        options.set("max_iterations", LIMITS.get(family, 500))
        fit = E.estimate(problem_of({c: FRAME[c].to_numpy() for c in FRAME}, roles), options)
        _engine_fits[family] = (fit.scalar("loglik"), int(fit.scalar("iterations")),
                                engine_arrays(fit, roles), fit.array("posteriors"))
    return _engine_fits[family]


def distributed_fit(client, data, family, **kw):
    return kd.fit(data, family, source="src", first="a", k=2, client=client,
                  posteriors=POSTERIORS, tolerance=TOL,
                  max_iterations=LIMITS.get(family, 500), **ROLES[family], **kw)


def assert_same_fit(fit, loglik, iterations, arrays, rtol_ll=1e-9, tol=1e-6):
    assert fit.iterations == iterations
    assert abs(fit.loglik - loglik) <= rtol_ll * abs(loglik)
    assert sorted(fit.arrays) == sorted(arrays)
    for name, want in arrays.items():
        np.testing.assert_allclose(fit.arrays[name], want, rtol=tol, atol=tol, err_msg=name)


# (workers, partitions): uneven partitions come from dask's own division.
LAYOUTS = [(1, 1), (2, 3), (4, 7)]


@pytest.mark.parametrize("workers,partitions", LAYOUTS)
@pytest.mark.parametrize("family", list(ROLES))
def test_same_numbers_as_the_engine(clusters, family, workers, partitions):
    loglik, iterations, arrays, post = engine_fit(family)
    client = clusters(workers)
    fit = distributed_fit(client, dd.from_pandas(FRAME, npartitions=partitions), family)
    assert_same_fit(fit, loglik, iterations, arrays)
    np.testing.assert_allclose(client.compute(fit.posteriors).result(), post, atol=1e-6)


def test_logistic_workers_make_no_lines_file_where_they_run(clusters):
    client = clusters(2)
    distributed_fit(client, dd.from_pandas(FRAME, npartitions=3), "logistic")

    def lines_file():
        from korvex._output import channel_descriptor
        fd = channel_descriptor()
        return os.path.exists("fort.30"), None if fd is None else os.readlink(f"/proc/self/fd/{fd}")

    states = list(client.run(lines_file).values())
    assert not any(made for made, _ in states)
    # The library's file channel is open, on /dev/null, in the workers that
    # took E-steps.
    assert {target for _, target in states} <= {None, "/dev/null"}
    assert "/dev/null" in {target for _, target in states}


def test_killed_worker_is_replaced_and_the_fit_unchanged():
    data = dd.from_pandas(FRAME, npartitions=4)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        calm = distributed_fit(client, data, "independence")
        killed = []

        def kill_once(iteration, loglik, change):
            if iteration == 3 and not killed:
                pid = sorted(client.run(os.getpid).values())[0]
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)

        hit = distributed_fit(client, data, "independence", progress=kill_once)
        assert killed and killed[0] not in client.run(os.getpid).values()
        assert hit.trace == calm.trace
        for name in calm.arrays:
            np.testing.assert_array_equal(hit.arrays[name], calm.arrays[name])
        np.testing.assert_array_equal(hit.posteriors.compute(), calm.posteriors.compute())


NUMERIC = FRAME.assign(src=(FRAME.src == "b").astype(float), c1=(FRAME.c1 == "v") + 1.0)
COLUMNS = list(NUMERIC.columns)


def _csv(tmp_path):
    for i, part in enumerate(np.array_split(np.arange(N), 2)):
        FRAME.iloc[part].to_csv(tmp_path / f"part{i}.csv", index=False)
    return dd.read_csv(str(tmp_path / "part*.csv"))


def _zarr(tmp_path):
    import zarr
    z = zarr.open(str(tmp_path / "data.zarr"), mode="w", shape=NUMERIC.shape, chunks=(250, 7),
                  dtype="f8")
    z[:] = NUMERIC.to_numpy()
    return da.from_zarr(str(tmp_path / "data.zarr"))


def _npy(tmp_path):
    np.save(tmp_path / "data.npy", NUMERIC.to_numpy())
    return da.from_array(np.load(tmp_path / "data.npy", mmap_mode="r"), chunks=(300, 7))


@pytest.mark.parametrize("read", [_csv, _zarr, _npy], ids=["csv", "zarr", "npy"])
def test_data_read_from_files(clusters, tmp_path, read):
    data = read(tmp_path)
    family = "location"
    roles = ROLES[family]
    if isinstance(data, da.Array):
        # Columns by position; the numeric source 0 marks the first source.
        pos = COLUMNS.index
        roles = dict(continuous=[pos("x1"), pos("x2")], categorical=[pos("c2")],
                     location=pos("c1"))
        fit = kd.fit(data, family, source=pos("src"), first=0, k=2, client=clusters(2),
                     posteriors=POSTERIORS, tolerance=TOL, **roles)
    else:
        fit = distributed_fit(clusters(2), data, family)
    loglik, iterations, arrays, _ = engine_fit(family)
    assert_same_fit(fit, loglik, iterations, arrays)


def test_starts_on_a_sample_of_every_row_keep_the_engines_fit(clusters):
    roles = kd.make_roles("continuous", source="src", first="a", **ROLES["continuous"])
    options = E.Options()
    options.set("experts", 2)
    options.set("tolerance", TOL)
    whole = E.estimate(problem_of({c: FRAME[c].to_numpy() for c in FRAME}, roles), options)
    fit = kd.fit(dd.from_pandas(FRAME, npartitions=3), "continuous", source="src", first="a",
                 k=2, client=clusters(2), tolerance=TOL, sample=N, **ROLES["continuous"])
    # It stops at its first test of convergence, one M-step on, which this
    # slow EM takes a few 1e-6 further.
    assert fit.iterations == 1 and fit.converged
    assert abs(fit.loglik - whole.scalar("loglik")) <= 1e-9 * abs(whole.scalar("loglik"))
    for name, want in engine_arrays(whole, roles).items():
        np.testing.assert_allclose(fit.arrays[name], want, rtol=1e-4, atol=1e-4, err_msg=name)


def _with(column, row, value):
    """FRAME with one cell changed (a text turns the column into labels)."""
    frame = FRAME.copy()
    if isinstance(value, str):
        frame[column] = frame[column].astype(object)
    frame.loc[row, column] = value
    return frame


@pytest.mark.parametrize("frame,roles,message", [
    (_with("x2", 501, np.nan), {}, 'row 502, column "x2": missing value'),
    (_with("x1", 650, np.inf), {}, 'row 651, column "x1": non-finite value'),
    (_with("x2", 300, "n/a"), {}, 'row 301, column "x2": non-numeric value "n/a"'),
    (FRAME.assign(src="a"), {}, 'column "src" holds a single source ("a")'),
    (FRAME.assign(src=np.where(FRAME.src == "a", "c", "b")), {}, 'column "src" has no value "a"'),
    (FRAME.assign(x2=3.0), {}, 'column "x2" is constant'),
    (FRAME.assign(x2=FRAME.x1), {}, 'columns "x1" and "x2" are the same'),
    (FRAME, dict(continuous=["x1", "src"]), 'column "src" is given more than one role'),
    (FRAME, dict(continuous=["x1", "w"]), 'column "w": not in the data'),
])
def test_refused_data_are_named(clusters, frame, roles, message):
    with pytest.raises(kd.DistributedFitError, match=re.escape(message)):
        kd.fit(dd.from_pandas(frame, npartitions=3), "continuous", source="src", first="a",
               client=clusters(2), posteriors=POSTERIORS,
               **(roles or ROLES["continuous"]))

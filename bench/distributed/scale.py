"""Seconds per EM iteration of korvex.distributed on a local cluster, beside
the engine on one machine with as many threads as the cluster has workers.
Not a test: bench/distributed-scale runs it.

    scale.py ROWS[,ROWS...] WORKERS[,WORKERS...] [ITERATIONS]

Data (continuous family, six covariates, four experts) are generated lazily
in partitions of 250,000 rows, each from its own seed, so that no process
holds them whole and a partition made again is the same; both programs start
from the same posteriors (drawn per partition from a fixed seed) and run a
fixed number of iterations (a tolerance no change meets).  Seconds per
iteration are the median time between successive E-steps, the setup
excluded from both.  "empty round ms" is the floor of a pass's fixed cost on
the same cluster: a round of one task per worker that does nothing, submitted
and gathered as the fit's passes are (the median of 50); rounds per
iteration times that floor is the share of an iteration that is not the
engine's work on the rows.
"""
import os
import sys
import time

import numpy as np

PART = 250_000
P, K = 6, 4
TINY = 1e-300
MEANS = np.array([[0, 0, 0, 0, 0, 0], [2, -1, 1, 0, 1, 2], [-2, 1, 0, 2, -1, 0],
                  [1, 2, -2, -1, 0, 1]], dtype=float)


def block(start, n):
    """Rows start..start+n: source, six covariates."""
    rng = np.random.default_rng([7, start // PART])
    expert = rng.integers(0, K, n)
    x = MEANS[expert] + rng.normal(size=(n, P)) + [100.0, 0, 0, 0, 0, 0]
    eta = np.where(expert % 2 == 0, 0.4 * x[:, 1], -0.3 * x[:, 2])
    src = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
    return np.column_stack([src, x])


def start_posteriors(start, n):
    return np.random.default_rng([3, start // PART]).dirichlet(np.ones(K), size=n)


def _lazy(rows, make, width):
    import dask.array as da
    from dask import delayed
    parts = [da.from_delayed(delayed(make)(s, min(PART, rows - s)), (min(PART, rows - s), width),
                             dtype=float) for s in range(0, rows, PART)]
    return da.concatenate(parts, axis=0)


ROLES = dict(cont=[1, 2, 3, 4, 5, 6], first=0)


def _nothing(_):
    return b""


def empty_round_seconds(client):
    """Median seconds of a round of one no-op task per worker, each bound to
    its worker and gathered straight from it, as the fit's passes are."""
    from korvex import distributed as kd
    addresses = sorted(client.scheduler_info()["workers"])
    times = []
    for i in range(50):
        t = time.perf_counter()
        step = [kd._submit(client, _nothing, i, workers=[a], allow_other_workers=False,
                           pure=False) for a in addresses]
        client.gather(step, direct=True)
        times.append(time.perf_counter() - t)
    return float(np.median(times))


def distributed_seconds(rows, workers, iterations):
    from distributed import Client, LocalCluster
    from korvex import distributed as kd
    stamps = []
    original = kd.GatedMixture._progress

    def stamp(bar, em):
        stamps.append(time.perf_counter())
        original(bar, em)
    kd.GatedMixture._progress = staticmethod(stamp)
    try:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None, memory_limit=0) as cluster, \
                Client(cluster) as client:
            t0 = time.perf_counter()
            m = kd.GatedMixture("continuous", K, tol=TINY, max_iter=iterations, client=client,
                                **ROLES)
            m.fit(_lazy(rows, block, P + 1), 0, posteriors=_lazy(rows, start_posteriors, K))
            empty = empty_round_seconds(client)
    finally:
        kd.GatedMixture._progress = staticmethod(original)
    return (float(np.median(np.diff(stamps))), stamps[0] - t0, m.n_rounds_ / (m.n_iter_ + 1),
            m.log_likelihood_, empty)


def engine_seconds(rows, threads, iterations):
    """The engine on one machine, the same rows and start, per iteration."""
    import pandas as pd
    from korvex import _engine as E
    from korvex import distributed as kd
    data = np.concatenate([block(s, min(PART, rows - s)) for s in range(0, rows, PART)])
    post = np.concatenate([start_posteriors(s, min(PART, rows - s))
                           for s in range(0, rows, PART)])
    frame = pd.DataFrame(data, columns=[f"x{j}" for j in range(P + 1)])
    problem = kd._problem(frame, kd._Layout({"family": "continuous", "cont": ROLES["cont"],
                                             "cat": None, "location": None, "response": None,
                                             "covariates": None, "first": 0}, 0),
                          "", "row", np.arange(rows))
    del frame, data
    options = E.Options()
    for key, value in (("experts", K), ("tolerance", TINY), ("max_iterations", iterations),
                       ("threads", threads), ("posteriors", post)):
        options.set(key, value)
    stamps = []
    fit = E.estimate(problem, options,
                     lambda p: stamps.append(time.perf_counter()) if p.iteration >= 0 else None)
    return float(np.median(np.diff(stamps))), fit.scalar("loglik")


def main():
    sizes = [int(float(s)) for s in sys.argv[1].split(",")]
    workers = [int(w) for w in sys.argv[2].split(",")]
    iterations = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    print(f"cores: {os.cpu_count()}, continuous family, p = {P}, K = {K}, partitions of "
          f"{PART:,} rows, {iterations} iterations")
    print("| individuals | workers | s / iteration | rounds / iteration | empty round ms | "
          "setup s | engine threads | engine s / iteration | ratio | log-likelihood rel. diff "
          "| load 1 min |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for rows in sizes:
        for w in workers:
            engine, engine_ll = engine_seconds(rows, w, iterations)
            per, setup, rounds, ll, empty = distributed_seconds(rows, w, iterations)
            print(f"| {rows:,} | {w} | {per:.3f} | {rounds:.2f} | {1e3 * empty:.1f} | "
                  f"{setup:.1f} | {w} | "
                  f"{engine:.3f} | {per / engine:.2f} | {abs(ll - engine_ll) / abs(engine_ll):.1e}"
                  f" | {os.getloadavg()[0]:.1f} |", flush=True)


if __name__ == "__main__":
    main()

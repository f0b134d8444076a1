"""Seconds per EM iteration of korvex.distributed on a local cluster, against
the single-machine engine, and the costs behind a paper estimate for larger
clusters.  Not a test: bench/distributed-scale runs it.

    scale.py ROWS[,ROWS...] WORKERS[,WORKERS...] [ITERATIONS]

Data (continuous family, two covariates, two experts) are written once per
size to zarr under $TMPDIR in 56 partitions (at least 100,000 rows each),
generated partition by partition so that no process holds them whole; fits
start from posteriors drawn from a fixed seed and run a fixed number of
iterations (a tolerance no change meets).
"""
import math
import os
import sys
import tempfile
import time

import numpy as np

TINY = 1e-300


def part_rows(rows):
    return max(100_000, -(-rows // 56))


def data_path(rows):
    return os.path.join(os.environ.get("TMPDIR", tempfile.gettempdir()),
                        f"korvex-distributed-{rows}.zarr")


def write_data(rows):
    import zarr
    path = data_path(rows)
    if os.path.exists(os.path.join(path, ".zarray")):
        return path
    part = part_rows(rows)
    z = zarr.open(path, mode="w", shape=(rows, 3), chunks=(part, 3), dtype="f8")
    for start in range(0, rows, part):
        n = min(part, rows - start)
        rng = np.random.default_rng([7, start // part])
        lab = rng.random(n) < 0.4
        x = np.where(lab[:, None], rng.normal([3.0, -1.0], [1.5, 0.7], (n, 2)),
                     rng.normal([0.0, 1.0], 1.0, (n, 2))) + [100.0, 0.0]
        eta = np.where(lab, -0.2 * x[:, 1], 0.5 * x[:, 1])
        src = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
        z[start:start + n] = np.column_stack([src, x])
    return path


def posteriors(rows):
    import dask.array as da
    p = da.random.RandomState(3).uniform(0.2, 0.8, size=(rows, 1), chunks=(part_rows(rows), 1))
    return da.concatenate([p, 1 - p], axis=1)


def distributed_seconds(rows, workers, iterations, data=None, post=None):
    import dask.array as da
    from distributed import Client, LocalCluster
    from korvex import distributed as kd
    data = da.from_zarr(data_path(rows)) if data is None else data
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, memory_limit=0) as cluster, Client(cluster) as client:
        stamps = []
        t0 = time.perf_counter()
        fit = kd.fit(data, "continuous", source=0, first=0, continuous=[1, 2], k=2,
                     client=client, posteriors=posteriors(rows) if post is None else post,
                     tolerance=TINY,
                     max_iterations=iterations,
                     progress=lambda it, ll, ch: stamps.append(time.perf_counter()))
        steps = np.diff(stamps)
        return float(np.median(steps)), stamps[0] - t0, fit.rounds / (fit.iterations + 1)


def engine_seconds(rows, iterations):
    """The single-machine engine on the same rows, every core, per iteration."""
    import zarr
    from korvex import _engine as E
    from korvex._engine_start import problem_of
    from korvex.distributed import make_roles
    a = zarr.open(data_path(rows), mode="r")[:]
    roles = make_roles("continuous", source=0, first=0, continuous=[1, 2])
    stamps = []
    problem = problem_of({0: a[:, 0], 1: a[:, 1], 2: a[:, 2]}, roles)
    options = E.Options()
    options.set("experts", 2)
    options.set("tolerance", TINY)
    options.set("max_iterations", iterations)
    p = np.random.default_rng(3).uniform(0.2, 0.8, rows)
    options.set("posteriors", np.column_stack([p, 1 - p]))
    E.estimate(problem, options, lambda pr: stamps.append(time.perf_counter()) and False)
    return float(np.median(np.diff(stamps)))


def partition_costs(rows=1_000_000, repeats=3):
    """Seconds of one partition's E-step pass and of one Newton evaluation,
    in this process on one core."""
    from korvex import _reductions as R
    rng = np.random.default_rng(1)
    x = rng.normal(size=(rows, 2))
    second = rng.random(rows) < 0.5
    order = np.argsort(second, kind="stable")
    block = R.Block("continuous", order, int((~second).sum()), x[order],
                    np.zeros((rows, 0), np.int32), [], -1, None, None)
    params = dict(prop=np.array([0.4, 0.6]), mean=np.asfortranarray([[0.0, 1.0], [1.0, 0.0]]),
                  covinv=np.asfortranarray(np.stack([np.eye(2)] * 2, axis=2)),
                  detcov=np.ones(2), logdet=np.zeros(2), gate=np.asfortranarray(np.zeros((2, 2))))
    it = R.iterate(block, params, None, 0, 0)

    def best(f):
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            f()
            times.append(time.perf_counter() - t0)
        return min(times)
    return (best(lambda: R.iterate(block, params, None, 0, 0)),
            best(lambda: R.newton_of(block, it, (params["gate"], np.ones(2, bool), None, None))))


def round_cost(workers, partitions, iterations):
    """Seconds per pass over many tiny partitions: the scheduler's and the
    client's share of a round."""
    import dask.array as da
    rows = 1000 * partitions
    rng = np.random.default_rng(2)
    x = rng.normal(size=(rows, 2))
    a = np.column_stack([(rng.random(rows) < 0.5).astype(float), x + [100.0, 0.0]])
    p = rng.uniform(0.2, 0.8, rows)
    per, _, rounds = distributed_seconds(rows, workers, iterations,
                                         da.from_array(a, chunks=(1000, 3)),
                                         np.column_stack([p, 1 - p]))
    return per / rounds


def main():
    sizes = [int(float(s)) for s in sys.argv[1].split(",")]
    workers = [int(w) for w in sys.argv[2].split(",")]
    iterations = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    print(f"cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f} at the start")
    iterate, newton = partition_costs()
    print(f"one partition of 1,000,000 rows on one core: E-step pass {iterate:.3f} s, "
          f"Newton evaluation {newton:.3f} s")
    for w in workers:
        print(f"{w} workers, 560 partitions of 1,000 rows: {round_cost(w, 560, iterations):.3f} s "
              f"per round")
    print("| individuals | workers | partitions | s / iteration | rounds / iteration | setup s "
          "| engine s / iteration |")
    print("|---|---|---|---|---|---|---|")
    for rows in sizes:
        write_data(rows)
        try:
            engine = f"{engine_seconds(rows, iterations):.3f}" if rows <= 10_000_000 else "-"
        except Exception as exc:  # the engine may be missing or out of memory
            engine = f"({type(exc).__name__})"
        for w in workers:
            per, setup, rounds = distributed_seconds(rows, w, iterations)
            print(f"| {rows:,} | {w} | {math.ceil(rows / part_rows(rows))} | {per:.3f} | "
                  f"{rounds:.2f} | {setup:.1f} | {engine} |", flush=True)


if __name__ == "__main__":
    main()

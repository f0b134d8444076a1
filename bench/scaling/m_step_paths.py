"""korvex-fit's per-iteration time by M-step path and thread count.

    /usr/bin/python3 m_step_paths.py KORVEX_FIT [--rows 1000000] [--columns 10]
                                     [--experts 8] [--starts 1]
                                     [--threads 1,15] [--mstep library,sums]
                                     [--repeats 3]

One data set (K normal clusters in P columns, a source drawn from a gate on
the first two columns), written as CSV; for each path and thread count
korvex-fit runs to 8 and to 2 iterations per start (k-means starts, a
tolerance too small to stop them) as whole processes, and the per-iteration
time is the difference over 6, so that reading, the starts' k-means and the
final outputs cancel.  Each run is repeated and its best time kept; the runs
alternate between paths and thread counts, so that all meet the same moments
of the machine.  Prints the cores and the 1-minute load average beside each
figure, the speed-up against the first thread count, and the log-likelihood
after 8 iterations of each path (the paths agree to about 1e-12 relative).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def draw(n, p, k, seed):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, k, n)
    m = np.arange(p)
    mu = 3.0 * ((label[:, None] >> (m[None, :] % 3)) & 1) + np.where(m[None, :] == label[:, None] % p, 4.0, 0.0)
    x = mu + rng.standard_normal((n, p))
    eta = np.where(label % 2 == 0, 0.3, -0.3) * (x[:, 0] + x[:, 1])
    source = np.where(rng.random(n) < 1.0 / (1.0 + np.exp(-eta)), 2, 1)
    return x, source


def write_csv(path, x, source):
    p = x.shape[1]
    with open(path, "w") as f:
        f.write(",".join([f"x{j + 1}" for j in range(p)] + ["source"]) + "\n")
        np.savetxt(f, np.column_stack([x, source]), fmt=["%.6f"] * p + ["%d"], delimiter=",")


def run(program, csv, p, k, starts, threads, mstep, iterations, scratch):
    out = os.path.join(scratch, "fit.json")
    cmd = [program, csv, "--family", "continuous", "--cont",
           ",".join(f"x{j + 1}" for j in range(p)), "--source", "source", "--first", "1",
           "--experts", str(k), "--starts", str(starts), "--init", "kmeans",
           "--max-iter", str(iterations), "--tol", "1e-300", "--threads", str(threads),
           "--mstep", mstep, "--quiet", "--json", out]
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, cwd=scratch)
    seconds = time.perf_counter() - t0
    with open(out) as f:
        fit = json.load(f)
    return seconds, fit["fit"]["log_likelihood"], fit["settings"]["mstep"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--columns", type=int, default=10)
    ap.add_argument("--experts", type=int, default=8)
    ap.add_argument("--starts", type=int, default=1)
    ap.add_argument("--threads", default="1,15")
    ap.add_argument("--mstep", default="library,sums")
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    threads = [int(t) for t in a.threads.split(",")]
    paths = a.mstep.split(",")
    with tempfile.TemporaryDirectory(prefix="korvex-msteps-") as scratch:
        csv = os.path.join(scratch, "data.csv")
        write_csv(csv, *draw(a.rows, a.columns, a.experts, 20260101))
        best = {}
        loglik = {}
        loads = {}
        for _ in range(a.repeats):
            for mstep in paths:
                for t in threads:
                    for iterations in (2, 8):
                        load = os.getloadavg()[0]
                        s, ll, taken = run(a.program, csv, a.columns, a.experts, a.starts, t, mstep,
                                           iterations, scratch)
                        if taken != mstep:
                            sys.exit(f"asked for the {mstep} M-step, korvex-fit took {taken}")
                        key = (mstep, t, iterations)
                        if key not in best or s < best[key]:
                            best[key] = s
                        loads.setdefault((mstep, t), []).append(load)
                        if iterations == 8:
                            loglik[mstep] = ll
        print(f"{a.rows} x {a.columns}, K = {a.experts}, {a.starts} start(s), k-means; "
              f"{len(os.sched_getaffinity(0))} cores; best of {a.repeats}")
        print("| mstep | threads | s/iteration | speed-up | 1-min load during the runs |")
        print("|---|---|---|---|---|")
        for mstep in paths:
            base = None
            for t in threads:
                per = (best[(mstep, t, 8)] - best[(mstep, t, 2)]) / 6.0
                base = per if base is None else base
                ld = loads[(mstep, t)]
                print(f"| {mstep} | {t} | {per:.4f} | {base / per:.2f} | "
                      f"{min(ld):.1f}-{max(ld):.1f} |")
        if len(paths) > 1:
            ref = loglik[paths[0]]
            for mstep in paths[1:]:
                print(f"log-likelihood after 8 iterations: {paths[0]} {ref:.12g}, {mstep} "
                      f"{loglik[mstep]:.12g} (relative {abs(loglik[mstep] - ref) / abs(ref):.2g})")


if __name__ == "__main__":
    main()

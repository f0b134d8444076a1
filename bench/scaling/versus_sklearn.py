"""korvex-fit against scikit-learn's GaussianMixture, end to end.

    /usr/bin/python3 versus_sklearn.py KORVEX_FIT [--rows 10000,100000,1000000]
                                       [--threads 0] [--experts 3] [--columns 4]

For each size it draws one data set (K normal clusters in P columns and a
source gate), writes it as CSV and fits it twice:
  - korvex-fit (continuous family, one start from k-means, no split-and-merge
    moves, --threads), timed as a whole
    process, reading the CSV included; iterations and log-likelihood from its
    JSON report; its seconds per iteration are the difference from the same
    run stopped after the first E-step, over the iterations;
  - scikit-learn's GaussianMixture (full covariances, no source gates, so
    less work), one start from the same kind of starting point (k-means),
    timed for the fit alone with the data already in memory.
The tolerance is the same: korvex stops when |L_t - L_{t-1}| <= tol |L_{t-1}|;
GaussianMixture when the change of its mean log-likelihood per individual is
below tol_sk, here tol |L| / n with korvex's L, so both stop at the same
relative change.  scikit-learn's log-likelihood is of the data without the
sources; korvex's includes the gates' term, so the two are not the same
number (the table gives both).  R's flexmix is not run: the project does not
install or run other implementations of this model.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.mixture import GaussianMixture

TOL = 1e-8


def draw(n, p, k, seed):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, k, n)
    centres = rng.normal(scale=3.0, size=(k, p))
    x = centres[label] + rng.normal(size=(n, p))
    gate = rng.normal(scale=0.15, size=(k, p))
    eta = np.einsum("ij,ij->i", x, gate[label])
    second = rng.random(n) < 1.0 / (1.0 + np.exp(-eta))
    return x, np.where(second, 2, 1)


def write_csv(path, x, source):
    p = x.shape[1]
    header = ",".join(["source"] + [f"x{m + 1}" for m in range(p)])
    table = np.column_stack([source, x])
    fmt = ["%d"] + ["%.17g"] * p
    np.savetxt(path, table, delimiter=",", header=header, comments="", fmt=fmt)


def run_korvex(exe, csv, p, k, threads, workdir, max_iter=500):
    """Seconds of the whole process, iterations and log-likelihood."""
    report = os.path.join(workdir, "fit.json")
    cmd = [exe, csv, "--family", "continuous", "--source", "source", "--first", "1",
           "--cont", ",".join(f"x{m + 1}" for m in range(p)), "-k", str(k),
           "--starts", "1", "--init", "kmeans", "--tol", repr(TOL), "--max-iter", str(max_iter),
           "--threads", str(threads), "--json", report, "--quiet"]
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, cwd=workdir, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - t0
    with open(report) as f:
        r = json.load(f)["fit"]
    return seconds, int(r["iterations"]), float(r["log_likelihood"])


def run_sklearn(x, k, tol_sk):
    gm = GaussianMixture(k, covariance_type="full", tol=tol_sk, max_iter=500,
                         init_params="kmeans", n_init=1, random_state=1)
    t0 = time.perf_counter()
    gm.fit(x)
    seconds = time.perf_counter() - t0
    return seconds, int(gm.n_iter_), float(gm.score(x) * x.shape[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvex_fit")
    ap.add_argument("--rows", default="10000,100000,1000000")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--experts", type=int, default=3)
    ap.add_argument("--columns", type=int, default=4)
    a = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"versus_sklearn: K = {a.experts}, {a.columns} columns, korvex threads "
          f"{a.threads or cores}, every core available to both ({cores} cores)")
    print(f"{'rows':>9} {'korvex s':>9} {'its':>4} {'s/it':>8} {'loglik':>16} "
          f"{'sklearn s':>10} {'its':>4} {'s/it':>8} {'loglik (no gates)':>18} {'per-it ratio':>12}")
    for n in [int(v) for v in a.rows.split(",")]:
        x, source = draw(n, a.columns, a.experts, 7)
        with tempfile.TemporaryDirectory() as work:
            csv = os.path.join(work, "data.csv")
            write_csv(csv, x, source)
            ks, kit, kll = run_korvex(os.path.abspath(a.korvex_fit), csv, a.columns, a.experts,
                                      a.threads, work)
            # The same process stopped after its first E-step: reading, the
            # start and one E-step, which the difference leaves out.
            k0, _, _ = run_korvex(os.path.abspath(a.korvex_fit), csv, a.columns, a.experts,
                                  a.threads, work, max_iter=0)
        # Rows ordered as korvex orders them does not matter to a mixture
        # without sources.
        ss, sit, sll = run_sklearn(x, a.experts, TOL * abs(kll) / n)
        kper, sper = (ks - k0) / max(kit, 1), ss / max(sit, 1)
        print(f"{n:>9} {ks:>9.2f} {kit:>4} {kper:>8.4f} {kll:>16.2f} {ss:>10.2f} {sit:>4} "
              f"{sper:>8.4f} {sll:>18.2f} {sper / kper:>12.1f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()

"""korvex-fit against scikit-learn's GaussianMixture, per EM iteration.

    /usr/bin/python3 versus_sklearn.py KORVEX_FIT [--rows 10000,100000,1000000]
                                       [--threads 0] [--experts 3] [--columns 4]
                                       [--repeats 3]

For each size it draws one data set (K normal clusters in P columns and a
source gate), writes it as CSV and times both programs the same way: each
runs to 8 and to 2 EM iterations from the same start (one start from k-means,
a tolerance too small to stop them), and the per-iteration time is the
difference over 6, so that reading, the start, k-means and the final E-step
cancel out of both.  Each of the four runs is repeated and its best time
kept; the runs of the two programs alternate, so both meet the same moments
of the machine.  The last two columns check scikit-learn's figure another
way: one iteration called directly (_e_step, then _m_step), best of the
repeats, and korvex's per-iteration time against it.  For every core,
numpy must run on the threaded OpenBLAS:
    LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread /usr/bin/python3 ...
  - korvex-fit: the continuous family, --init kmeans (no split-and-merge
    moves), --threads, whole processes;
  - scikit-learn: GaussianMixture (full covariances, no source gates, so less
    work per iteration), init_params="kmeans", with the data in memory.
scikit-learn's log-likelihood is of the data without the sources; korvex's
includes the gates' term, so the two are not the same number (the table gives
both after 8 iterations).  R's flexmix is not run: the project does not
install or run other implementations of this model.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture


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


TINY_TOL = 1e-15  # korvex-fit needs a tolerance in (0, 1); neither program stops on it


def run_korvex(exe, csv, p, k, threads, workdir, iterations):
    """Seconds of the whole process, iterations and log-likelihood."""
    report = os.path.join(workdir, "fit.json")
    cmd = [exe, csv, "--family", "continuous", "--source", "source", "--first", "1",
           "--cont", ",".join(f"x{m + 1}" for m in range(p)), "-k", str(k),
           "--starts", "1", "--init", "kmeans", "--tol", repr(TINY_TOL),
           "--max-iter", str(iterations), "--threads", str(threads), "--json", report, "--quiet"]
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, cwd=workdir, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - t0
    with open(report) as f:
        r = json.load(f)["fit"]
    return seconds, int(r["iterations"]), float(r["log_likelihood"])


def run_sklearn(x, k, iterations):
    """Seconds of fit (k-means start and final E-step included), iterations
    and log-likelihood."""
    gm = GaussianMixture(k, covariance_type="full", tol=0.0, max_iter=iterations,
                         init_params="kmeans", n_init=1, random_state=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        t0 = time.perf_counter()
        gm.fit(x)
        seconds = time.perf_counter() - t0
    return seconds, int(gm.n_iter_), float(gm.score(x) * x.shape[0])


def sklearn_step(x, k, repeats):
    """Best seconds of one EM iteration of scikit-learn called directly:
    _e_step then _m_step, from the state two iterations leave."""
    gm = GaussianMixture(k, covariance_type="full", tol=0.0, max_iter=2,
                         init_params="kmeans", n_init=1, random_state=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        gm.fit(x)
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        _, log_resp = gm._e_step(x)
        gm._m_step(x, log_resp)
        best = min(best, time.perf_counter() - t0)
    return best


LONG, SHORT = 8, 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvex_fit")
    ap.add_argument("--rows", default="10000,100000,1000000")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--experts", type=int, default=3)
    ap.add_argument("--columns", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    exe = os.path.abspath(a.korvex_fit)
    print(f"versus_sklearn: K = {a.experts}, {a.columns} columns, korvex threads "
          f"{a.threads or cores}, every core available to both ({cores} cores); per iteration = "
          f"(best time of {LONG} iterations - best of {SHORT}) / {LONG - SHORT}, "
          f"best of {a.repeats}")
    print(f"{'rows':>9} {'load':>6} {'korvex s/it':>11} {'loglik':>16} "
          f"{'sklearn s/it':>12} {'loglik (no gates)':>18} {'ratio':>7} {'e+m s':>8} {'ratio':>7}")
    for n in [int(v) for v in a.rows.split(",")]:
        x, source = draw(n, a.columns, a.experts, 7)
        load = os.getloadavg()[0]
        best = {}
        with tempfile.TemporaryDirectory() as work:
            csv = os.path.join(work, "data.csv")
            write_csv(csv, x, source)
            for _ in range(a.repeats):
                for its in (LONG, SHORT):
                    ks, kit, kll = run_korvex(exe, csv, a.columns, a.experts, a.threads, work, its)
                    ss, sit, sll = run_sklearn(x, a.experts, its)
                    if kit != its or sit != its:
                        sys.exit(f"versus_sklearn: {kit} and {sit} iterations, not {its}")
                    for key, sec, ll in (("k", ks, kll), ("s", ss, sll)):
                        old = best.get((key, its))
                        best[(key, its)] = (min(sec, old[0]) if old else sec, ll)
        kper = (best[("k", LONG)][0] - best[("k", SHORT)][0]) / (LONG - SHORT)
        sper = (best[("s", LONG)][0] - best[("s", SHORT)][0]) / (LONG - SHORT)
        step = sklearn_step(x, a.experts, a.repeats)
        print(f"{n:>9} {load:>6.1f} {kper:>11.4f} {best[('k', LONG)][1]:>16.2f} {sper:>12.4f} "
              f"{best[('s', LONG)][1]:>18.2f} {sper / kper:>7.1f} {step:>8.4f} {step / kper:>7.1f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Cost of the default start strategy against 20 k-means starts by data size.

Draws d = 4 continuous columns from K = 3 normal experts with source gates
(fixed seed), writes them as CSV, and for every size runs korvex-fit with its
defaults and with `--init kmeans --starts 20`, one after the other on the same
threads (a row is one run of each, side by side), printing a Markdown table:
wall time of each, their ratio, log-likelihoods, with the core count and the
1-minute load average beside every row.  Optionally also `--experts 1:6` on
1,000 rows of one expert (P = 2) against the six 20-k-means fits.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def simulate(n, rng, experts=3, d=4):
    weights = np.array([0.5, 0.3, 0.2])[:experts]
    weights = weights / weights.sum()
    means = np.array([[0, 0, 0, 0], [3, 1, -2, 1], [-2, 3, 1, -1]], float)[:experts, :d]
    z = rng.choice(experts, size=n, p=weights)
    x = means[z] + rng.standard_normal((n, d)) * np.array([1.0, 0.8, 1.2, 0.9])[:d]
    gates = np.array([[0.4, -0.3, 0.2, 0.1], [-0.5, 0.2, 0.3, -0.2], [0.3, 0.4, -0.4, 0.2]])
    eta = np.einsum("ij,ij->i", x, gates[z][:, :d])
    source = np.where(rng.random(n) < 1 / (1 + np.exp(-eta)), "b", "a")
    return x, source


def write_csv(path, x, source):
    cols = [f"x{j + 1}" for j in range(x.shape[1])]
    with open(path, "w") as f:
        f.write(",".join(cols + ["src"]) + "\n")
        body = np.column_stack([np.char.mod("%.10g", x), source])
        np.savetxt(f, body, fmt="%s", delimiter=",")
    return cols


def run(program, path, cols, threads, extra, experts="3"):
    with tempfile.TemporaryDirectory(prefix="korvex-sweep-") as scratch:
        out = os.path.join(scratch, "fit.json")
        cmd = [program, path, "--cont", ",".join(cols), "--source", "src", "--first", "a",
               "--experts", experts, "--threads", str(threads), "--json", out, "--quiet", *extra]
        t0 = time.perf_counter()
        done = subprocess.run(cmd, cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
        seconds = time.perf_counter() - t0
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.strip()}")
        with open(out) as f:
            return json.load(f), seconds


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--program", default=os.path.join(ROOT, "build", "release", "apps",
                                                      "korvex-fit", "korvex-fit"))
    p.add_argument("--sizes", default="300,3000,30000,300000,1000000")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--selection", action="store_true",
                   help="also --experts 1:6 on 1,000 rows of one expert, P = 2")
    args = p.parse_args()
    cores = os.cpu_count()
    baseline = ["--init", "kmeans", "--starts", "20"]
    print(f"korvex-fit defaults against `{' '.join(baseline)}`, `--threads {args.threads}`, "
          f"{cores} cores; seed 1 of each\n")
    print("| rows | default s | 20 k-means s | ratio | default L | 20 k-means L | load |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="korvex-sweep-data-") as tmp:
        for n in (int(v) for v in args.sizes.split(",")):
            x, source = simulate(n, np.random.default_rng(n))
            path = os.path.join(tmp, f"d{n}.csv")
            cols = write_csv(path, x, source)
            load = os.getloadavg()[0]
            dflt, t_d = run(args.program, path, cols, args.threads, [])
            base, t_b = run(args.program, path, cols, args.threads, baseline)
            print(f"| {n:,} | {t_d:.2f} | {t_b:.2f} | {t_d / t_b:.2f}x | "
                  f"{dflt['fit']['log_likelihood']:.4f} | {base['fit']['log_likelihood']:.4f} | "
                  f"{load:.1f} |", flush=True)
            os.remove(path)
        if args.selection:
            x, source = simulate(1000, np.random.default_rng(11), experts=1, d=2)
            path = os.path.join(tmp, "one.csv")
            cols = write_csv(path, x, source)
            load = os.getloadavg()[0]
            _, t_d = run(args.program, path, cols, args.threads, [], experts="1:6")
            t_b = 0.0
            for k in range(1, 7):
                _, t = run(args.program, path, cols, args.threads, baseline, experts=str(k))
                t_b += t
            print(f"\n`--experts 1:6` on 1,000 rows (P = 2, one expert): default {t_d:.2f} s, "
                  f"six 20-k-means fits {t_b:.2f} s in all, ratio {t_d / t_b:.2f}x "
                  f"({cores} cores, load {load:.1f})")


if __name__ == "__main__":
    sys.exit(main())

"""Library and sums M-step paths per iteration over a grid of problem sizes.

    /usr/bin/python3 m_step_grid.py KORVEX_SCALING [--rows 10000,100000,1000000]
                                    [--shapes 4x3,10x8] [--threads 1,15]
                                    [--iterations 6] [--repeats 2]

KORVEX_SCALING is bench/korvex_scaling (the bench preset builds it).  For
every number of rows, every shape PxK (P continuous columns, which are also
the gate's columns, and K experts) and every thread count it fits one
k-means start through the C API with mstep = library and with mstep = sums,
and takes the seconds per iteration between the first and the last progress
report (korvex_scaling's own timing: reading and the start excluded), best of
the repeats.  The two paths alternate, so that both meet the same moments of
the machine.  Prints the cores and the 1-minute load average beside each
line, the ratio library / sums (above 1: sums is faster) and the problem's
size rows x gate columns, on which the automatic choice is made.
"""
import argparse
import os
import re
import subprocess
import sys


def per_iteration(exe, rows, p, k, threads, iterations, mstep):
    out = subprocess.run(
        [exe, "--rows", str(rows), "--columns", str(p), "--experts", str(k), "--threads",
         str(threads), "--starts", "1", "--iterations", str(iterations), "--mstep", mstep],
        check=True, capture_output=True, text=True).stdout
    # The line under the header: threads, wall, s/iteration, ...
    for line in out.splitlines():
        m = re.match(r"\s*(\d+)\s+([0-9.]+)\s+([0-9.]+)\s+", line)
        if m and int(m.group(1)) == threads:
            return float(m.group(3))
    sys.exit(f"m_step_grid: no timing in the output of {exe}:\n{out}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvex_scaling")
    ap.add_argument("--rows", default="10000,100000,1000000")
    ap.add_argument("--shapes", default="4x3,10x8")
    ap.add_argument("--threads", default="1,15")
    ap.add_argument("--iterations", type=int, default=6)
    ap.add_argument("--repeats", type=int, default=2)
    a = ap.parse_args()
    exe = os.path.abspath(a.korvex_scaling)
    cores = len(os.sched_getaffinity(0))
    print(f"m_step_grid: one k-means start, {a.iterations} iterations, best of {a.repeats}; "
          f"{cores} cores available")
    print(f"{'rows':>9} {'P':>3} {'K':>3} {'rows x G':>10} {'threads':>7} {'load':>5} "
          f"{'library s/it':>12} {'sums s/it':>10} {'lib/sums':>8}")
    for rows in [int(v) for v in a.rows.split(",")]:
        for shape in a.shapes.split(","):
            p, k = (int(v) for v in shape.split("x"))
            for threads in [int(v) for v in a.threads.split(",")]:
                load = os.getloadavg()[0]
                best = {"library": float("inf"), "sums": float("inf")}
                for _ in range(a.repeats):
                    for mstep in ("library", "sums"):
                        t = per_iteration(exe, rows, p, k, threads, a.iterations, mstep)
                        best[mstep] = min(best[mstep], t)
                print(f"{rows:>9} {p:>3} {k:>3} {rows * p:>10} {threads:>7} {load:>5.1f} "
                      f"{best['library']:>12.4f} {best['sums']:>10.4f} "
                      f"{best['library'] / best['sums']:>8.2f}", flush=True)


if __name__ == "__main__":
    main()

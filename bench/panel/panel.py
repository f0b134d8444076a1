#!/usr/bin/env python3
"""The start-strategy panel: real data sets from R (export.R), the cases fitted
on them (cases.csv) and the best log-likelihood known for each case
(references.csv).

  panel.py references   fits every case from many starts of every strategy
                        and writes references.csv
  panel.py bench        fits every case with the default strategy and number
                        of starts, and with 20 k-means starts, and prints a
                        Markdown table: log-likelihood reached against the
                        reference, wall time of each

Both run korvex-fit (--program, default the release build) in a scratch
folder per run, several runs at a time (--jobs).
"""
import argparse
import csv
import json
import math
import os
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STRATEGIES = ["kmeans", "random-posteriors", "random-partition", "hierarchical", "short-runs",
              "split-merge"]
# Relative distance to the reference within which a fit counts as reaching it.
REACH = 1e-6


def read_cases():
    with open(os.path.join(HERE, "cases.csv"), newline="") as f:
        return list(csv.DictReader(f))


def read_references():
    path = os.path.join(HERE, "references.csv")
    with open(path, newline="") as f:
        return {r["case"]: float(r["loglik"]) for r in csv.DictReader(f)}


def reaches(loglik, reference):
    return reference - loglik <= REACH * abs(reference)


def fit(program, case, extra, threads=0):
    """Runs korvex-fit on a case (THREADS: 0 for every core); returns (json
    report, wall seconds)."""
    data = os.path.join(HERE, "data", case["data"] + ".csv")
    with tempfile.TemporaryDirectory(prefix="korvex-panel-") as scratch:
        out = os.path.join(scratch, "fit.json")
        # The logistic family's E-step writes a line per individual and
        # iteration to fort.30 in the working directory: gigabytes over
        # thousands of starts, none of it needed here.
        os.symlink(os.devnull, os.path.join(scratch, "fort.30"))
        cmd = [program, data, "--family", case["family"], "--experts", case["experts"],
               *shlex.split(case["roles"]), "--json", out, "--quiet", *extra]
        if threads > 0:
            cmd += ["--threads", str(threads)]
        t0 = time.perf_counter()
        run = subprocess.run(cmd, cwd=scratch, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - t0
        if run.returncode != 0:
            raise RuntimeError(f"{case['case']}: {' '.join(cmd)}: {run.stderr.strip()}")
        with open(out) as f:
            return json.load(f), seconds


def start_logliks(report):
    """Log-likelihoods of the starts that ended without a degenerate expert
    (spurious maxima on a handful of points or on tied values)."""
    return [s["log_likelihood"] for s in report["fit"]["starts"]
            if s.get("ok") and not s.get("degenerate")]


def references(args):
    cases = read_cases()
    # Split-and-merge finds optima the other strategies reach once in
    # thousands of starts: it gets more rounds.
    jobs = [(c, strategy, seed) for c in cases for strategy in STRATEGIES
            for seed in range(1, args.rounds * (5 if strategy == "split-merge" else 1) + 1)]

    def one(job):
        c, strategy, seed = job
        report, _ = fit(args.program, c,
                        ["--init", strategy, "--starts", str(args.starts), "--seed", str(seed),
                         "--tol", "1e-12", "--max-iter", "20000"])
        return c["case"], strategy, start_logliks(report)

    found = {}
    with ThreadPoolExecutor(args.jobs) as pool:
        for name, strategy, lls in pool.map(one, jobs):
            found.setdefault(name, {}).setdefault(strategy, []).extend(lls)
    with open(os.path.join(HERE, "references.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["case", "loglik", "starts"] + [f"reached_{s}" for s in STRATEGIES])
        for c in cases:
            per = found[c["case"]]
            best = max(max(v) for v in per.values())
            total = sum(len(v) for v in per.values())
            w.writerow([c["case"], repr(best), total] +
                       [sum(reaches(x, best) for x in per[s]) for s in STRATEGIES])
            print(f"{c['case']:16s} {best:.10f}  "
                  + "  ".join(f"{s} {sum(reaches(x, best) for x in per[s])}/{len(per[s])}"
                              for s in STRATEGIES), flush=True)


def bench(args):
    cases = [c for c in read_cases() if not args.cases or c["case"] in args.cases.split(",")]
    refs = read_references()
    default = shlex.split(args.default)
    baseline = ["--init", "kmeans", "--starts", "20"]

    def one(job):
        c, extra, seed = job
        report, seconds = fit(args.program, c, extra + ["--seed", str(seed)], args.threads)
        return report["fit"]["log_likelihood"], seconds

    seeds = range(1, args.seeds + 1)
    # A case's runs of both kinds interleaved, seed by seed, so that the two
    # columns of a row are taken side by side under the same load.
    jobs = [(c, extra, seed) for c in cases for seed in seeds for extra in (default, baseline)]
    load_before = os.getloadavg()[0]
    with ThreadPoolExecutor(args.jobs) as pool:
        flat = list(pool.map(one, jobs))
    load_after = os.getloadavg()[0]
    # Back in the order of the table: per case the default's seeds, then the
    # baseline's.
    results = []
    for i in range(len(cases)):
        block = flat[i * 2 * args.seeds:(i + 1) * 2 * args.seeds]
        results += block[0::2] + block[1::2]
    threads = f"--threads {args.threads}" if args.threads > 0 else "every core"
    print(f"default: `{args.default or '(no options)'}`; baseline: `{' '.join(baseline)}`; "
          f"{args.seeds} seed(s) each, {threads}; {args.jobs} runs at a time on "
          f"{os.cpu_count()} cores; 1-minute load average {load_before:.1f} before, "
          f"{load_after:.1f} after\n")
    print("| case | family | K | reference | default: reached | default: s | "
          "20 k-means: reached | 20 k-means: s | ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    ratios = []
    at = 0
    missed = 0
    for c in cases:
        ref = refs[c["case"]]
        cells = []
        for _ in (default, baseline):
            part = results[at:at + args.seeds]
            at += args.seeds
            hit = sum(reaches(ll, ref) for ll, _ in part)
            worst = min(ll for ll, _ in part)
            secs = sorted(s for _, s in part)[len(part) // 2]
            cells.append((hit, worst, secs))
        missed += args.seeds - cells[0][0]
        row = [c["case"], c["family"], c["experts"], f"{ref:.4f}"]
        for hit, worst, secs in cells:
            note = "" if hit == args.seeds else f" (worst {worst:.4f})"
            row += [f"{hit}/{args.seeds}{note}", f"{secs:.3f}"]
        ratios.append(cells[0][2] / cells[1][2])
        row.append(f"{ratios[-1]:.1f}x")
        print("| " + " | ".join(row) + " |", flush=True)
    ratios.sort()
    median = (ratios[(len(ratios) - 1) // 2] + ratios[len(ratios) // 2]) / 2
    print(f"\ndefault runs that reached their reference: {len(cases) * args.seeds - missed}/"
          f"{len(cases) * args.seeds}; ratio (median seconds of the default over those of "
          f"the 20 k-means starts) median {median:.2f}x, range {ratios[0]:.2f}x-{ratios[-1]:.2f}x")
    return 1 if missed else 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("command", choices=["references", "bench"])
    p.add_argument("--program", default=os.path.join(ROOT, "build", "release", "apps",
                                                      "korvex-fit", "korvex-fit"))
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--starts", type=int, default=200, help="references: starts per run")
    p.add_argument("--rounds", type=int, default=2,
                   help="references: runs (seeds) per strategy")
    p.add_argument("--default", default="",
                   help="bench: korvex-fit options of the strategy under test "
                        "(empty: the program's defaults)")
    p.add_argument("--seeds", type=int, default=5, help="bench: seeds per case")
    p.add_argument("--threads", type=int, default=2,
                   help="bench: korvex-fit --threads of every run (0: every core)")
    p.add_argument("--cases", default="", help="bench: only these cases (comma-separated)")
    args = p.parse_args()
    return references(args) if args.command == "references" else bench(args)


if __name__ == "__main__":
    sys.exit(main())

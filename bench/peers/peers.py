"""The peers' half of the comparison, and the table.

    peers.py DIR [DIR ...]

Each DIR holds one workload as korvex_peers wrote it (data, parameters, the
library's results and times) and R's glm.txt.  On the same data and
parameters this times, single-threaded:
  - a numpy E-step of the continuous family with its source gate, and
    scikit-learn's full-covariance GaussianMixture E-step (no gate) on a model
    set up by hand with the same weights, means and covariances;
  - a numpy gate residual;
  - a numpy Newton (IRLS) gate solve, and R's glm.fit (from glm.txt);
  - a numpy M-step of the continuous family with its gate fits;
and prints one table of peer time / library time, with the roofline bound of
every E-step and residual on this core as a line of its own.  Every peer's
result is checked against the library's (or glm's); the exit status is 1 when
a check fails.
"""
import os
import sys
import time

import numpy as np

TWO_PI_SINGLE = 6.2831854820251465  # the library's 2*pi, rounded to single precision
CUT = 200.0
THRESHOLD = 1.0000000031710769e-30
GATE_TOL = 1e-6  # library and numpy gate coefficients against glm's


def load(dirname):
    data, scalars = {}, {}
    with open(os.path.join(dirname, "manifest.txt")) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "scalar":
                scalars[parts[1]] = int(parts[2])
            else:
                name, kind, dims = parts[1], parts[2], [int(d) for d in parts[3:]]
                dtype = "<f8" if kind == "f8" else "<i4"
                a = np.fromfile(os.path.join(dirname, name + ".bin"), dtype=dtype)
                data[name] = a.reshape(dims, order="F")
    return data, scalars


def load_results(dirname, name, what, shape):
    path = os.path.join(dirname, f"{name}.{what}.bin")
    return np.fromfile(path, dtype="<f8").reshape(shape, order="F")


def parse_lines(path):
    out = {}
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            parts = line.split()
            out.setdefault(parts[0], {})[parts[1]] = parts[2:]
    return out


def best_time(fn):
    """Best single time of at least three calls, more while the total stays
    under half a second (at most 20), after one warm-up call: the rule the
    library is timed with."""
    fn()
    best, total, rep = float("inf"), 0.0, 0
    while rep < 20 and (rep < 3 or total < 0.5):
        t0 = time.perf_counter()
        fn()
        t = time.perf_counter() - t0
        best, total, rep = min(best, t), total + t, rep + 1
    return best


# ---- the continuous family in numpy ------------------------------------

def numpy_estep(x, nsplit, prop, mean, covinv, detcov, gate):
    n, p = x.shape
    nexp = prop.shape[0]
    first = np.arange(n) < nsplit
    u = np.zeros((n, nexp))
    denom = TWO_PI_SINGLE ** (p / 2.0) * np.sqrt(detcov)
    for k in range(nexp):
        d = x - mean[:, k]
        q = np.einsum("ij,jk,ik->i", d, covinv[:, :, k], d, optimize=True)
        keep = q <= CUT
        f = np.where(keep, np.exp(-0.5 * np.minimum(q, CUT)) / denom[k], 0.0)
        e = np.exp(x @ gate[k, :])
        g1 = 1.0 / (1.0 + e)
        g = np.where(first, g1, e * g1)
        ok = keep & (f >= THRESHOLD) & (prop[k] >= THRESHOLD)
        u[:, k] = np.where(ok, g * prop[k] * f, 0.0)
    s = u.sum(axis=1)
    post = np.divide(u, s[:, None], out=np.zeros_like(u), where=s[:, None] != 0)
    logu = np.log(u, out=np.zeros_like(u), where=u > 0)
    return post, float((post * logu).sum())


def numpy_residual(x, t, w, beta):
    p = 1.0 / (1.0 + np.exp(-(x @ beta)))
    return x.T @ (w * (t - p))


def numpy_irls(x, t, w, beta0, maxit=100):
    """Newton's method on the weighted log-likelihood of a logistic regression
    without intercept."""
    b = beta0.astype(float).copy()
    for _ in range(maxit):
        p = 1.0 / (1.0 + np.exp(-(x @ b)))
        grad = x.T @ (w * (t - p))
        hess = (x * (w * p * (1.0 - p))[:, None]).T @ x
        step = np.linalg.solve(hess, grad)
        b += step
        if np.max(np.abs(step)) <= 1e-13 * (1.0 + np.max(np.abs(b))):
            break
    return b


def numpy_mstep(x, t, post, wsum, xsum, gate):
    n, p = x.shape
    nexp = post.shape[1]
    prop = wsum / wsum.sum()
    mean = (xsum / wsum[:, None]).T
    cov = np.empty((p, p, nexp))
    newgate = np.empty_like(gate)
    for k in range(nexp):
        d = x - mean[:, k]
        cov[:, :, k] = (d * post[:, k, None]).T @ d / wsum[k]
    for k in range(nexp):
        newgate[k, :] = numpy_irls(x, t, post[:, k], gate[k, :])
    return prop, mean, cov, newgate


# ---- the table -----------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []
        self.failed = []

    def add(self, workload, routine, lib, peer, peer_t, note):
        self.rows.append((workload, routine, lib, peer, peer_t, note))

    def check(self, ok, what):
        if not ok:
            self.failed.append(what)
        return ok

    def show(self):
        def ms(t):
            return "-" if t is None else (f"{t * 1e3:.3f} ms" if t < 10 else f"{t:.2f} s")
        head = ("workload", "routine", "library", "peer", "peer time", "peer/library", "agreement")
        lines = []
        for w, r, lib, peer, pt, note in self.rows:
            ratio = "-" if lib is None or pt is None else f"{pt / lib:.3g}"
            lines.append((w, r, ms(lib), peer, ms(pt), ratio, note))
        widths = [max(len(str(x[i])) for x in lines + [head]) for i in range(len(head))]
        fmt = "  ".join(f"{{:<{wd}}}" for wd in widths)
        print(fmt.format(*head))
        print("  ".join("-" * wd for wd in widths))
        for line in lines:
            print(fmt.format(*line))


def compare(dirname, table):
    data, sc = load(dirname)
    lib = parse_lines(os.path.join(dirname, "library.txt"))
    glm = parse_lines(os.path.join(dirname, "glm.txt"))
    times = {k: float(v[0]) for k, v in lib.get("time", {}).items()}
    roofs = {k: float(v[0]) for k, v in lib.get("roof", {}).items()}
    wl = os.path.basename(dirname.rstrip("/"))
    n, p, nexp, nsplit = sc["nind"], sc["ncont"], sc["nexp"], sc["nsplit"]
    x, post = data["xcont"], data["post"]
    t = (np.arange(n) >= nsplit).astype(float)
    w1 = post[:, 0]

    def missing(routine):
        table.add(wl, routine, None, "(not in the library yet)", None, "")

    # E-step: numpy with the gate, scikit-learn without.
    if "econt_" in times:
        args = (x, nsplit, data["prop"], data["mean"], data["covinv"], data["detcov"], data["gate_cont"])
        npost, nobj = numpy_estep(*args)
        lpost = load_results(dirname, "econt_", "post", (n, nexp))
        lobj = float(lib["obj"]["econt_"][0])
        dpost = float(np.max(np.abs(npost - lpost)))
        dobj = abs(nobj - lobj) / max(1.0, abs(lobj))
        ok = table.check(dpost <= 1e-12 and dobj <= 1e-10, f"{wl} econt_ against numpy")
        table.add(wl, "econt_", times["econt_"], "numpy E-step with gate",
                  best_time(lambda: numpy_estep(*args)),
                  f"POST max|d| {dpost:.1e}, OBJ rel {dobj:.1e}" + ("" if ok else "  FAILED"))
        table.add(wl, "econt_", times["econt_"], "sklearn GaussianMixture E-step (no gate)",
                  *sklearn_estep(x, data, table, wl))
    else:
        missing("econt_")

    if "evalfwcont_" in times:
        beta = data["gate_cont"][0, :]
        nres = numpy_residual(x, t, w1, beta)
        lres = load_results(dirname, "evalfwcont_", "fvec", (p,))
        d = float(np.max(np.abs(nres - lres)) / max(1.0, np.max(np.abs(nres))))
        ok = table.check(d <= 1e-10, f"{wl} evalfwcont_ against numpy")
        table.add(wl, "evalfwcont_", times["evalfwcont_"], "numpy gate residual",
                  best_time(lambda: numpy_residual(x, t, w1, beta)),
                  f"FVEC rel {d:.1e}" + ("" if ok else "  FAILED"))
    else:
        missing("evalfwcont_")

    # One gate solve, against glm.fit and numpy's Newton iteration.
    solves = [("hybrd1cont_", "glm_cont", x, data["gate_cont"][0, :])]
    xplain = np.hstack([data["xcat"].astype(float), x])
    solves.append(("hybrd1_", "glm_plain", xplain, data["gate"][0, :]))
    for routine, gname, design, start in solves:
        gcoef = np.array([float(v) for v in glm["coef"][gname]])
        gtime = float(glm["time"][gname][0])
        irls = numpy_irls(design, t, w1, start)
        dn = float(np.max(np.abs(irls - gcoef)))
        table.check(dn <= GATE_TOL, f"{wl} numpy IRLS against glm ({gname})")
        if routine in times:
            lx = load_results(dirname, routine, "x", (design.shape[1],))
            dl = float(np.max(np.abs(lx - gcoef)))
            ok = table.check(dl <= GATE_TOL, f"{wl} {routine} against glm.fit")
            info = lib["info"][routine][0]
            note = f"library-glm max|d| {dl:.1e} (INFO {info})" + ("" if ok else "  FAILED")
            table.add(wl, routine, times[routine], "R glm.fit", gtime, note)
            table.add(wl, routine, times[routine], "numpy Newton/IRLS", best_time(lambda: numpy_irls(design, t, w1, start)),
                      f"numpy-glm max|d| {dn:.1e}")
        else:
            table.add(wl, routine, None, "R glm.fit", gtime, f"numpy-glm max|d| {dn:.1e}")

    if "mcont_" in times:
        margs = (x, t, post, data["wsum"], data["xsum"], data["gate_cont"])
        prop, mean, cov, gate = numpy_mstep(*margs)
        lprop = load_results(dirname, "mcont_", "prop", (nexp,))
        lmean = load_results(dirname, "mcont_", "mean", (p, nexp))
        lcov = load_results(dirname, "mcont_", "cov", (p, p, nexp))
        lgate = load_results(dirname, "mcont_", "gate", (nexp, p))
        dpar = max(float(np.max(np.abs(a - b))) for a, b in ((prop, lprop), (mean, lmean), (cov, lcov)))
        dg = float(np.max(np.abs(gate - lgate)))
        ok = table.check(dpar <= 1e-9 and dg <= GATE_TOL, f"{wl} mcont_ against numpy")
        table.add(wl, "mcont_", times["mcont_"], "numpy M-step with IRLS gate fits",
                  best_time(lambda: numpy_mstep(*margs)),
                  f"params max|d| {dpar:.1e}, gates {dg:.1e}" + ("" if ok else "  FAILED"))
    else:
        missing("mcont_")

    for routine, roof in roofs.items():
        lt = times[routine]
        table.add(wl, routine, lt, "roofline: this core's bound", roof,
                  f"library at {lt / roof:.1f}x the bound")


def sklearn_estep(x, data, table, wl):
    from sklearn.mixture import GaussianMixture
    from sklearn.mixture._gaussian_mixture import _compute_precision_cholesky

    prop, mean, cov = data["prop"], data["mean"], data["cov"]
    nexp = prop.shape[0]
    gm = GaussianMixture(n_components=nexp, covariance_type="full")
    gm.weights_ = prop.copy()
    gm.means_ = mean.T.copy()
    gm.covariances_ = np.ascontiguousarray(np.transpose(cov, (2, 0, 1)))
    gm.precisions_cholesky_ = _compute_precision_cholesky(gm.covariances_, "full")
    # Same model: its weighted log densities against a direct evaluation.
    wlp = gm._estimate_weighted_log_prob(x)
    direct = np.empty_like(wlp)
    for k in range(nexp):
        d = x - mean[:, k]
        q = np.einsum("ij,jk,ik->i", d, data["covinv"][:, :, k], d, optimize=True)
        direct[:, k] = (np.log(prop[k]) - 0.5 * q - 0.5 * x.shape[1] * np.log(2 * np.pi)
                        - 0.5 * np.log(data["detcov"][k]))
    d = float(np.max(np.abs(wlp - direct)))
    ok = table.check(d <= 1e-8, f"{wl} sklearn model against its parameters")
    return best_time(lambda: gm._estimate_log_prob_resp(x)), (
        f"log-density max|d| {d:.1e} (same model)" + ("" if ok else "  FAILED"))


def blas_note():
    """The BLAS and LAPACK libraries numpy has loaded, by file name."""
    libs = set()
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            name = os.path.basename(path)
            if name.startswith("lib") and ("blas" in name or "lapack" in name):
                libs.add(os.path.realpath(path))
    return ", ".join(sorted(libs)) or "unknown"


def main(dirs):
    table = Table()
    for d in dirs:
        compare(d, table)
    lib = parse_lines(os.path.join(dirs[0], "library.txt"))["machine"]
    m = {k: v[0] for k, v in lib.items()}
    print(f"Single-threaded, best of >= 3 runs.  numpy {np.__version__}; BLAS: {blas_note()}")
    print(f"This core ({m['isa']}): {float(m['fma']):.3g} multiply-adds/s "
          f"(SSE2 {float(m['fma_sse2']):.3g}), {float(m['exp']):.3g} vectorised exp/s "
          f"(std::exp {float(m['exp_scalar']):.3g}), memory read {float(m['read_dram']) / 1e9:.1f} GB/s, "
          f"write {float(m['write_dram']) / 1e9:.1f} GB/s")
    print()
    table.show()
    if table.failed:
        print("\nFAILED: " + "; ".join(table.failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

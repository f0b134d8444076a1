"""The model routines through the wrappers, against mathematics done here in numpy."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvex
from simulate import fortran, normal_density, sigmoid, stack_covs

F = np.asfortranarray


@pytest.fixture
def two_experts(rng):
    n, d = 40, 2
    X = fortran(rng.normal(size=(n, d)) * 1.5)
    means = [np.array([-1.0, 0.0]), np.array([1.0, 0.5])]
    covs = [np.array([[1.0, 0.3], [0.3, 0.8]]), np.array([[0.6, -0.2], [-0.2, 1.2]])]
    return dict(X=X, n=n, d=d, means=means, covs=covs, prop=np.array([0.4, 0.6]),
                gate=fortran([[0.5, -0.3], [-0.4, 0.2]]), nsplit=17)


def expected_post(X, nsplit, means, covs, prop, eta):
    """prop*f*g / sum, with g the probability of each row's own source."""
    f = np.column_stack([normal_density(X, m, c) for m, c in zip(means, covs)])
    p2 = sigmoid(eta)
    g = np.where(np.arange(len(X))[:, None] < nsplit, 1 - p2, p2)
    u = prop * f * g
    return u / u.sum(axis=1, keepdims=True), u


def test_econt_posteriors_and_objective(two_experts):
    t = two_experts
    covinv = stack_covs([np.linalg.inv(c) for c in t["covs"]])
    detcov = np.array([np.linalg.det(c) for c in t["covs"]])
    post, obj = korvex.econt(t["X"], t["gate"], detcov, covinv, t["nsplit"], fortran(np.column_stack(t["means"])), t["prop"])
    want, u = expected_post(t["X"], t["nsplit"], t["means"], t["covs"], t["prop"], t["X"] @ t["gate"].T)
    # The library's 2*pi is the single-precision value: agreement to ~1e-7 relative.
    np.testing.assert_allclose(post, want, rtol=1e-6)
    np.testing.assert_allclose(post.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(obj, np.sum(want * np.log(u)), rtol=1e-6)


def test_checkcont_densities_sum_to_the_mixture_density_whatever_the_gate(two_experts):
    t = two_experts
    covinv = stack_covs([np.linalg.inv(c) for c in t["covs"]])
    detcov = np.array([np.linalg.det(c) for c in t["covs"]])
    mean = fortran(np.column_stack(t["means"]))
    mixture = sum(p * normal_density(t["X"], m, c) for p, m, c in zip(t["prop"], t["means"], t["covs"]))
    for i in (1, t["nsplit"], t["n"]):
        dens = korvex.checkcont(i, t["X"], t["gate"], mean, covinv, detcov, t["prop"])
        np.testing.assert_allclose(dens.sum(), mixture[i - 1], rtol=1e-6)
        p2 = sigmoid(t["X"][i - 1] @ t["gate"].T)
        f = np.array([normal_density(t["X"][i - 1:i], m, c)[0] for m, c in zip(t["means"], t["covs"])])
        np.testing.assert_allclose(dens[1], np.sum(t["prop"] * f * p2), rtol=1e-6)


def test_checkcont_reports_a_zero_density_on_stdout(capfd, two_experts):
    t = two_experts
    far = fortran(np.full((3, 2), 1e3))
    korvex.checkcont(2, far, t["gate"], fortran(np.zeros((2, 2))), stack_covs([np.eye(2)] * 2), np.ones(2), t["prop"])
    lines = [l for l in capfd.readouterr().out.splitlines() if "zero mixture density" in l]
    assert len(lines) == 2 and lines[0].split()[-1] == "2"


def weighted_stats(X, w):
    mean = w @ X / w.sum()
    c = X - mean
    return mean, (c * w[:, None]).T @ c / w.sum()


def logistic_score(design, w, nsplit, beta):
    t = (np.arange(len(design)) >= nsplit).astype(float)
    return design.T @ (w * (t - sigmoid(design @ beta)))


def test_mcont_weighted_moments_and_gate_root(rng, two_experts):
    t = two_experts
    post = F(rng.dirichlet([1.0, 1.0], size=t["n"]))
    gate = F(np.zeros((2, 2)))
    r = korvex.mcont(t["X"], post.sum(axis=0), F(post.T @ t["X"]), gate, post, t["nsplit"])
    np.testing.assert_allclose(r.prop, post.sum(axis=0) / t["n"], rtol=1e-12)
    for k in range(2):
        mean, cov = weighted_stats(t["X"], post[:, k])
        np.testing.assert_allclose(r.mean[:, k], mean, rtol=1e-12)
        np.testing.assert_allclose(r.cov[:, :, k], cov, rtol=1e-10)
        # The refitted gate is a root of the weighted score equations.
        assert np.max(np.abs(logistic_score(t["X"], post[:, k], t["nsplit"], gate[k]))) < 1e-6
    assert r.gate is gate


def test_evalfw_and_evalfwcont_are_the_weighted_logistic_score(rng):
    n = 12
    X = fortran(rng.normal(size=(n, 3)))
    cat = F(rng.integers(1, 4, size=(n, 2)).astype(np.int32))
    w = rng.random(n)
    beta = rng.normal(size=5) * 0.3
    np.testing.assert_allclose(korvex.evalfw(beta, X, cat, w, 5),
                               logistic_score(np.column_stack([cat, X]), w, 5, beta), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(korvex.evalfwcont(beta[:2].copy(), X, w, 5),
                               logistic_score(X[:, :2], w, 5, beta[:2]), rtol=1e-12, atol=1e-14)


@pytest.fixture
def categorical(rng, two_experts):
    t = dict(two_experts)
    t["cat"] = F(rng.integers(1, 4, size=(t["n"], 2)).astype(np.int32))
    t["catpr"] = F(rng.dirichlet([1, 1, 1], size=(2, 2)).transpose(0, 2, 1))  # (ncat, maxcat, nexp)
    t["gatec"] = F(np.column_stack([[0.1, -0.2], [0.05, 0.1], t["gate"]]))
    return t


def catfactor(cat, catpr):
    return np.prod([catpr[l, cat[:, l] - 1, :] for l in range(cat.shape[1])], axis=0)


def test_eindep_posteriors_include_the_categorical_product(categorical):
    t = categorical
    covinv = stack_covs([np.linalg.inv(c) for c in t["covs"]])
    detcov = np.array([np.linalg.det(c) for c in t["covs"]])
    mean = fortran(np.column_stack(t["means"]))
    post, obj = korvex.eindep(t["X"], t["cat"], t["gatec"], detcov, covinv, t["nsplit"], mean, t["catpr"], t["prop"])
    eta = np.column_stack([t["cat"], t["X"]]) @ t["gatec"].T
    _, u = expected_post(t["X"], t["nsplit"], t["means"], t["covs"], t["prop"], eta)
    c = catfactor(t["cat"], t["catpr"])
    want = u * c / (u * c).sum(axis=1, keepdims=True)
    np.testing.assert_allclose(post, want, rtol=1e-6)
    np.testing.assert_allclose(obj, np.sum(want * np.log(u)), rtol=1e-6)  # c stays outside the log
    for i in (1, t["n"]):
        dens = korvex.checkindep(i, t["cat"], t["X"], t["gatec"], mean, t["catpr"], covinv, detcov, t["prop"])
        np.testing.assert_allclose(dens.sum(), np.sum(u[i - 1] * c[i - 1] / np.where(
            i - 1 < t["nsplit"], 1 - sigmoid(eta[i - 1]), sigmoid(eta[i - 1]))), rtol=1e-6)


def test_mindep_frequencies_and_untouched_categories(rng, categorical):
    t = categorical
    post = F(rng.dirichlet([1.0, 1.0], size=t["n"]))
    wsum = post.sum(axis=0)
    maxcat = 4                      # one category more than any variable has
    catsum = np.zeros((2, 2, maxcat), order="F")
    for l in range(2):
        for c in range(3):
            catsum[:, l, c] = post[t["cat"][:, l] == c + 1].sum(axis=0)
    sentinel = F(np.full((2, maxcat, 2), -7.0))
    gate = F(np.zeros((2, 4)))
    r = korvex.mindep(t["X"], t["cat"], wsum, F(post.T @ t["X"]), catsum, post, gate,
                      np.array([3, 3], dtype=np.int32), t["nsplit"], catpr=sentinel)
    np.testing.assert_allclose(r.catpr[:, :3, :].sum(axis=1), 1.0, rtol=1e-12)
    assert np.all(r.catpr[:, 3, :] == -7.0)
    design = np.column_stack([t["cat"], t["X"]])
    for k in range(2):
        assert np.max(np.abs(logistic_score(design, post[:, k], t["nsplit"], gate[k]))) < 1e-6


def test_location_family_cell_means_and_densities(rng, categorical):
    t = categorical
    cat, X, n = t["cat"], t["X"], t["n"]
    post = F(rng.dirichlet([1.0, 1.0], size=n))
    wsum = post.sum(axis=0)
    catsum = np.zeros((2, 2, 3), order="F")
    for l in range(2):
        for c in range(3):
            catsum[:, l, c] = post[cat[:, l] == c + 1].sum(axis=0)
    cxsum = np.zeros((2, 2, 3), order="F")
    for c in range(3):
        rows = cat[:, 1] == c + 1
        cxsum[:, :, c] = post[rows].T @ X[rows]
    gate = F(np.zeros((2, 4)))
    r = korvex.mloc(X, cat, wsum, catsum, cxsum, post, gate, 2, np.array([3, 3], dtype=np.int32), t["nsplit"])
    for k in range(2):
        for c in range(3):
            rows = cat[:, 1] == c + 1
            np.testing.assert_allclose(r.cmean[c, :, k], post[rows, k] @ X[rows] / post[rows, k].sum(), rtol=1e-12)
        resid = X - r.cmean[cat[:, 1] - 1, :, k]
        np.testing.assert_allclose(r.cov[:, :, k], (resid * post[:, k, None]).T @ resid / wsum[k], rtol=1e-10)
    covinv = stack_covs([np.linalg.inv(r.cov[:, :, k]) for k in range(2)])
    detcov = np.array([np.linalg.det(r.cov[:, :, k]) for k in range(2)])
    fac = F(catfactor(cat, r.catpr))
    post2, _ = korvex.eloc(X, F(cat.astype(float)), gate, detcov, covinv, t["nsplit"], r.cmean,
                           cat[:, 1].copy(), r.prop, fac)
    eta = np.column_stack([cat, X]) @ gate.T
    f = np.column_stack([[normal_density(X[i:i + 1], r.cmean[cat[i, 1] - 1, :, k], r.cov[:, :, k])[0]
                          for i in range(n)] for k in range(2)])
    g2 = sigmoid(eta)
    g = np.where(np.arange(n)[:, None] < t["nsplit"], 1 - g2, g2)
    u = r.prop * f * g * fac
    np.testing.assert_allclose(post2, u / u.sum(axis=1, keepdims=True), rtol=1e-6)
    dens = korvex.checkloc(3, cat, X, gate, r.cmean, r.catpr, covinv, detcov, 2, r.prop)
    np.testing.assert_allclose(dens.sum(), np.sum(r.prop * f[2] * fac[2]), rtol=1e-6)


def test_logistic_expert_steps(rng, categorical):
    t = categorical
    n = t["n"]
    explik = F(rng.random((n, 2)))
    wsum, xsum = np.full(2, 0.5), F(np.zeros((2, 2)))
    e = korvex.elogreg(t["X"], t["cat"], t["gatec"], t["nsplit"], t["prop"], explik, wsum=wsum, xsum=xsum)
    eta = np.column_stack([t["cat"], t["X"]]) @ t["gatec"].T
    g = np.where(np.arange(n)[:, None] < t["nsplit"], 1 - sigmoid(eta), sigmoid(eta))
    u = t["prop"] * explik * g
    np.testing.assert_allclose(e.post, u / u.sum(axis=1, keepdims=True), rtol=1e-12)
    np.testing.assert_allclose(wsum, 0.5 + e.post.sum(axis=0), rtol=1e-12)   # added in place
    np.testing.assert_allclose(xsum, e.post.T @ t["X"], rtol=1e-12)
    gate = F(np.zeros((2, 4)))
    m = korvex.mlogreg(t["X"], t["cat"], e.post.sum(axis=0), e.post, gate, t["nsplit"])
    np.testing.assert_allclose(m.prop, e.post.sum(axis=0) / n, rtol=1e-12)
    design = np.column_stack([t["cat"], t["X"]])
    assert np.max(np.abs(logistic_score(design, e.post[:, 0], t["nsplit"], gate[0]))) < 1e-6
    c = korvex.checklogreg(4, t["cat"], t["X"], gate, np.array([0.5, 1e-31]), np.ascontiguousarray(explik[3]))
    assert np.isnan(c.gatepr[1])     # excluded expert: entry left as passed
    np.testing.assert_allclose(c.gatepr[0], sigmoid(design[3] @ gate[0]), rtol=1e-12)
    np.testing.assert_allclose(c.dens.sum(), 0.5 * explik[3, 0], rtol=1e-12)


def test_logistic_e_step_writes_its_lines_to_fort30(tmp_path):
    # The library opens fort.30 once per process, in the working directory of
    # its first line, and keeps it open; earlier tests of this process have
    # opened it elsewhere.  A fresh interpreter with its own working directory
    # sees the file from the start.
    (tmp_path / "fort.30").write_text("left by an earlier run\n")
    child = textwrap.dedent("""
        import numpy as np, korvex
        F = np.asfortranarray
        for n in (4, 3):
            X = F(np.linspace(-1.0, 1.0, 2 * n).reshape(n, 2))
            cat = F(np.ones((n, 1), dtype=np.int32))
            post = korvex.elogreg(X, cat, F(np.zeros((2, 3))), 2, np.array([0.5, 0.5]),
                                  F(np.full((n, 2), 0.5))).post
            assert np.allclose(post, 0.5), post
    """)
    package = os.path.dirname(os.path.dirname(korvex.__file__))
    env = dict(os.environ, KORVEX_LIBRARY=korvex.library_path(),
               PYTHONPATH=os.pathsep.join([package, os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", child], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = (tmp_path / "fort.30").read_text().splitlines()
    # The first line replaces what the file held; the second call's lines follow the first's.
    assert [l.split() for l in lines] == [["indiv", str(i)] for i in (1, 2, 3, 4, 1, 2, 3)]

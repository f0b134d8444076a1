"""The solver routines through the wrappers, both families, against linear algebra."""
import numpy as np
import pytest

import korvex
from simulate import fortran, sigmoid

F = np.asfortranarray
FAMILIES = {
    "plain": dict(dpmpar=korvex.dpmpar, enorm=korvex.enorm, qrfac=korvex.qrfac, qform=korvex.qform,
                  r1updt=korvex.r1updt, r1mpyq=korvex.r1mpyq, dogleg=korvex.dogleg),
    "cont": dict(dpmpar=korvex.dpmparcont, enorm=korvex.enormcont, qrfac=korvex.qrfaccont,
                 qform=korvex.qformcont, r1updt=korvex.r1updtcont, r1mpyq=korvex.r1mpyqcont,
                 dogleg=korvex.doglegcont),
}


@pytest.fixture(params=list(FAMILIES))
def fam(request):
    return FAMILIES[request.param]


def test_machine_constants(fam):
    eps = fam["dpmpar"](1)
    assert 0.999 * np.finfo(float).eps < eps <= np.finfo(float).eps
    assert 0 < fam["dpmpar"](2) < np.finfo(float).tiny
    assert fam["dpmpar"](3) == fam["dpmpar"](0) == fam["dpmpar"](-5)
    assert 0.49 * np.finfo(float).max < fam["dpmpar"](3) < 0.51 * np.finfo(float).max


@pytest.mark.parametrize("x", [
    np.array([3.0, 4.0]), np.array([1e300, 1e300]), np.array([1e-300, 1e-300, 0.0]),
    np.array([1e200, 1.0, 2.0]), np.array([1e-25, 1.0]), np.zeros(3), np.zeros(0),
], ids=["ordinary", "huge", "tiny", "huge and ordinary", "tiny and ordinary", "zeros", "empty"])
def test_norm_is_free_of_overflow_and_underflow(fam, x):
    scale = np.max(np.abs(x)) if x.size and np.any(x) else 1.0
    expected = scale * np.linalg.norm(x / scale) if x.size else 0.0
    assert fam["enorm"](x) == pytest.approx(expected, rel=1e-14, abs=0.0)


@pytest.mark.parametrize("shape,pivot", [((5, 3), False), ((5, 3), True), ((4, 4), True), ((3, 5), False)])
def test_qr_reproduces_the_matrix_with_an_orthogonal_q(rng, fam, shape, pivot):
    m, n = shape
    a0 = rng.normal(size=shape)
    a = F(a0.copy())
    qr = fam["qrfac"](a, pivot)
    k = min(m, n)
    R = np.triu(a[:k, :])
    R[np.arange(k), np.arange(k)] = qr.diagr[:k]
    q = F(np.zeros((m, m)))
    q[:, :min(n, m)] = a[:, :min(n, m)]
    Q = fam["qform"](q, n)
    np.testing.assert_allclose(Q.T @ Q, np.eye(m), atol=1e-13)
    perm = (qr.perm - 1) if pivot else np.arange(n)
    np.testing.assert_allclose(Q[:, :k] @ R, a0[:, perm], atol=1e-12)
    np.testing.assert_allclose(qr.colnrm, np.linalg.norm(a0, axis=0), rtol=1e-14)
    if pivot:
        assert sorted(qr.perm) == list(range(1, n + 1))
        assert np.all(np.diff(np.abs(qr.diagr[:k])) <= 1e-12)


def test_rank_one_update_matches_a_fresh_factor(rng, fam):
    n = 4
    R = np.triu(rng.normal(size=(n, n))) + 3 * np.eye(n)
    u, v = rng.normal(size=n), rng.normal(size=n)
    # Upper R packed by rows is S = R' packed by columns.
    spack = np.concatenate([R[j, j:] for j in range(n)])
    upd = fam["r1updt"](spack, u.copy(), v.copy())
    S = np.zeros((n, n))
    pos = 0
    for j in range(n):
        S[j:, j] = upd.spack[pos:pos + n - j]
        pos += n - j
    Q = fam["r1mpyq"](F(np.eye(n)), upd.vrot, upd.wrot[:n].copy())
    # (S + u v')... in the transposed view: R_new = Q' (R + v u').
    np.testing.assert_allclose(S.T, Q.T @ (R + np.outer(v, u)), atol=1e-12)
    np.testing.assert_allclose(Q.T @ Q, np.eye(n), atol=1e-13)
    assert upd.singular is False


def test_dogleg_paths(rng, fam):
    n = 3
    R = np.triu(rng.normal(size=(n, n))) + 2 * np.eye(n)
    rpack = np.concatenate([R[j, j:] for j in range(n)])
    qtb, diag = rng.normal(size=n), np.array([1.0, 2.0, 0.5])
    gn = np.linalg.solve(R, qtb)
    inside = fam["dogleg"](rpack, diag, qtb, 10 * np.linalg.norm(diag * gn))
    np.testing.assert_allclose(inside.step, gn, rtol=1e-12)
    bound = 0.3 * np.linalg.norm(diag * gn)
    outside = fam["dogleg"](rpack, diag, qtb, bound)
    assert np.linalg.norm(diag * outside.step) == pytest.approx(bound, rel=1e-10)


@pytest.fixture
def gate_problem(rng):
    n = 80
    X = fortran(rng.normal(size=(n, 2)))
    cat = F(rng.integers(1, 3, size=(n, 1)).astype(np.int32))
    return dict(X=X, cat=cat, w=rng.random(n), nsplit=n // 2, design=np.column_stack([cat, X]))


def newton_root(design, w, nsplit, steps=50):
    t = (np.arange(len(design)) >= nsplit).astype(float)
    b = np.zeros(design.shape[1])
    for _ in range(steps):
        p = sigmoid(design @ b)
        b = b + np.linalg.solve((design * (w * p * (1 - p))[:, None]).T @ design, design.T @ (w * (t - p)))
    return b


def test_hybrd1_finds_the_weighted_logistic_root(gate_problem):
    g = gate_problem
    want = newton_root(g["design"], g["w"], g["nsplit"])
    x = np.zeros(3)
    r = korvex.hybrd1(x, 1e-10, g["X"], g["cat"], g["w"], g["nsplit"])
    assert r.info == 1 and r.x is x
    np.testing.assert_allclose(x, want, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(r.fvec, korvex.evalfw(x, g["X"], g["cat"], g["w"], g["nsplit"]), atol=1e-12)
    xc = np.zeros(2)
    rc = korvex.hybrd1cont(xc, 1e-10, g["X"], g["w"], g["nsplit"])
    assert rc.info == 1
    np.testing.assert_allclose(xc, newton_root(g["X"], g["w"], g["nsplit"]), rtol=1e-6, atol=1e-8)


def test_hybrd1_rejects_a_short_work_array_with_its_lines(capfd, gate_problem):
    g = gate_problem
    x = np.full(2, 0.25)
    r = korvex.hybrd1cont(x, 1e-9, g["X"], g["w"], g["nsplit"], lwa=18)
    assert r.info == 0 and np.all(x == 0.25)
    out = capfd.readouterr().out.splitlines()
    assert out[-1].strip() == "info = 0 in HBRYD1" and out[-4].split() == ["(N*(3*N", "+", "13))/2", "19"]


def test_hybrd_counts_calls_and_reports_through_info(gate_problem):
    g = gate_problem
    x, diag = np.zeros(2), np.ones(2)
    r = korvex.hybrdcont(x, 1e-10, 400, 1, 1, 0.0, diag, 2, 100.0, 0, g["X"], g["w"], g["nsplit"])
    assert r.info == 1 and r.ncall > 3
    np.testing.assert_allclose(x, newton_root(g["X"], g["w"], g["nsplit"]), rtol=1e-6, atol=1e-8)
    # Q is orthogonal; Q' f is the transformed residual (both of the last update).
    np.testing.assert_allclose(r.jacob.T @ r.jacob, np.eye(2), atol=1e-10)
    bad = korvex.hybrd(np.zeros(3), -1.0, 100, 2, 2, 0.0, np.ones(3), 2, 100.0, 0,
                       g["X"], g["cat"], g["w"], g["nsplit"])
    assert bad.info == 0 and bad.ncall == 0


def test_fdjac1_approximates_the_analytic_jacobian(gate_problem):
    g = gate_problem
    x = np.array([0.1, -0.2, 0.3])
    fvec = korvex.evalfw(x, g["X"], g["cat"], g["w"], g["nsplit"])
    jac, iflag = korvex.fdjac1(x.copy(), fvec, 2, 2, 0.0, g["X"], g["cat"], g["w"], g["nsplit"])
    p = sigmoid(g["design"] @ x)
    analytic = -(g["design"] * (g["w"] * p * (1 - p))[:, None]).T @ g["design"]
    np.testing.assert_allclose(jac, analytic, rtol=1e-5, atol=1e-6)
    assert iflag == 1
    jc, _ = korvex.fdjac1cont(x[:2].copy(), korvex.evalfwcont(x[:2].copy(), g["X"], g["w"], g["nsplit"]),
                              1, 1, 0.0, g["X"], g["w"], g["nsplit"])
    assert jc.shape == (2, 2) and np.all(np.isfinite(jc))

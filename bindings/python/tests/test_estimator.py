"""GatedMixture recovers known models and keeps its contracts."""
import numpy as np
import pytest

import korvex
from simulate import gated_gaussians, sigmoid, weighted_logistic_mle


def matched(est, truth):
    """Permutation of the fitted experts closest to the true means."""
    from itertools import permutations
    K = len(truth)
    return min(permutations(range(K)), key=lambda p: sum(np.sum((est[p[k]] - truth[k]) ** 2) for k in range(K)))


MEANS = [np.array([-3.0, 0.0]), np.array([3.0, 1.0])]
COVS = [np.array([[1.0, 0.4], [0.4, 1.0]]), np.array([[0.7, -0.2], [-0.2, 1.3]])]
GATES = [np.array([0.8, 0.0]), np.array([-0.8, 0.5])]
Z = 4.0   # fitted values must lie within Z standard errors of the truth


def mean_cov_se(cov, n):
    """Standard errors of a sample mean and covariance from n normal draws."""
    v = np.diag(cov)
    return np.sqrt(v / n), np.sqrt((np.outer(v, v) + cov ** 2) / n)


@pytest.fixture
def continuous_data(rng):
    X, source, labels = gated_gaussians(rng, 800, MEANS, COVS, [0.35, 0.65], GATES)
    return X, source, labels


def test_continuous_fit_recovers_the_model(continuous_data):
    X, source, labels = continuous_data
    m = korvex.GatedMixture("continuous", 2, n_init=3, random_state=0).fit(X, source)
    assert m.converged_
    p = matched(m.means_, MEANS)
    np.testing.assert_allclose(m.weights_[list(p)], [0.35, 0.65], atol=Z * np.sqrt(0.35 * 0.65 / len(X)))
    for k, w in enumerate((0.35, 0.65)):
        se_mean, se_cov = mean_cov_se(COVS[k], w * len(X))
        assert np.all(np.abs(m.means_[p[k]] - MEANS[k]) < Z * se_mean), m.means_
        assert np.all(np.abs(m.covariances_[p[k]] - COVS[k]) < Z * se_cov), m.covariances_
        # Each gate is the posterior-weighted logistic fit of the source; a
        # gate sees only its expert's few hundred individuals, so its distance
        # from the truth is judged in standard errors.
        mle, se = weighted_logistic_mle(X, source, m.posteriors_[:, p[k]])
        np.testing.assert_allclose(m.gates_[p[k]], mle, atol=1e-3)
        assert np.all(np.abs(m.gates_[p[k]] - GATES[k]) < 4 * se), (m.gates_[p[k]], GATES[k], se)
    assert np.mean(np.array(p)[labels] == m.predict(X, source)) > 0.97


def test_log_likelihood_rises_and_matches_the_check_routines(continuous_data):
    X, source, _ = continuous_data
    m = korvex.GatedMixture("continuous", 2, random_state=1).fit(X, source)
    trace = np.array(m.log_likelihood_trace_)
    assert np.all(np.diff(trace) >= -1e-6 * np.abs(trace[1:]))
    # The E-step derived log-likelihood is the sum of the check routine's
    # log density of each individual with its own source.
    assert m.log_likelihood_ == pytest.approx(m.score(X, source) * len(X), rel=1e-9)


def test_probabilities_are_distributions_and_order_is_kept(continuous_data):
    X, source, _ = continuous_data
    m = korvex.GatedMixture("continuous", 2, random_state=2).fit(X, source)
    post = m.predict_proba(X, source)
    np.testing.assert_allclose(post.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(post, m.posteriors_, rtol=1e-10, atol=1e-14)
    sp = m.source_proba(X)
    np.testing.assert_allclose(sp.sum(axis=1), 1.0, rtol=1e-12)
    # Shuffling the individuals shuffles the answers, nothing else.
    perm = np.random.default_rng(3).permutation(len(X))
    np.testing.assert_allclose(m.predict_proba(X[perm], source[perm]), post[perm], rtol=1e-10, atol=1e-14)
    # The gate carries information: the own source is more probable than a coin.
    assert np.mean(np.log(sp[np.arange(len(X)), source])) > np.log(0.5)


def test_bic_prefers_the_true_number_of_experts(continuous_data):
    X, source, _ = continuous_data
    bics = [korvex.GatedMixture("continuous", k, n_init=2, random_state=0).fit(X, source).bic(X, source)
            for k in (1, 2, 3)]
    assert np.argmin(bics) == 1


def test_independence_fit_recovers_category_probabilities(rng):
    n = 900
    X, source, labels = gated_gaussians(rng, n, MEANS, COVS, [0.5, 0.5], [np.zeros(2), np.zeros(2)])
    probs = np.array([[0.7, 0.2, 0.1], [0.1, 0.3, 0.6]])
    cat = np.array([rng.choice(3, p=probs[k]) + 1 for k in labels])[:, None]
    m = korvex.GatedMixture("independence", 2, random_state=0).fit(X, source, X_cat=cat)
    p = matched(m.means_, MEANS)
    for k in range(2):
        se = np.sqrt(probs[k] * (1 - probs[k]) / (n / 2))
        assert np.all(np.abs(m.category_probs_[p[k], 0] - probs[k]) < Z * se), m.category_probs_
    assert m.log_likelihood_ == pytest.approx(m.score(X, source, cat) * n, rel=1e-9)


def test_location_fit_recovers_cell_means(rng):
    n = 1200
    labels = rng.choice(2, size=n)
    cell = rng.choice(2, size=n) + 1
    shift = np.array([[[-4, 0], [-2, 0]], [[3, 3], [3, -1]]])   # expert, cell, covariate
    X = shift[labels, cell - 1] + rng.normal(size=(n, 2)) * 0.6
    source = (rng.random(n) < 0.5).astype(int)
    m = korvex.GatedMixture("location", 2, n_init=6, random_state=0).fit(X, source, X_cat=cell[:, None])
    means = m.cell_means_.reshape(2, -1)
    p = matched(means, shift.reshape(2, -1).astype(float))
    for k in range(2):
        np.testing.assert_allclose(m.cell_means_[p[k]], shift[k], atol=0.2)
        np.testing.assert_allclose(m.covariances_[p[k]], 0.36 * np.eye(2), atol=0.08)
    assert m.log_likelihood_ == pytest.approx(m.score(X, source, cell[:, None]) * n, rel=1e-9)


def test_logistic_experts_recover_their_regressions(rng):
    # Five trials per individual: with a single binary response these two
    # experts would give P(y = 1 | x) = 1/2 everywhere, and nothing in the
    # data would tell them apart.
    n, trials = 1500, 5
    X = rng.normal(size=(n, 1)) * 2
    labels = rng.choice(2, size=n)
    coef = np.array([[-1.0, 3.0], [1.0, -3.0]])
    y = rng.binomial(trials, sigmoid(coef[labels, 0] + coef[labels, 1] * X[:, 0]))
    source = (rng.random(n) < 0.5).astype(int)
    m = korvex.GatedMixture("logistic", 2, n_init=5, random_state=0, n_trials=trials).fit(X, source, y=y)
    assert m.converged_
    p = matched(m.expert_coef_, coef)
    np.testing.assert_allclose(m.weights_[list(p)], [0.5, 0.5], atol=0.05)
    for k in range(2):
        np.testing.assert_allclose(m.expert_coef_[p[k]], coef[k], atol=0.6)
    assert m.log_likelihood_ == pytest.approx(m.score(X, source, y=y) * n, rel=1e-9)
    # The binomial likelihood of the counts, summed over the individuals.
    from math import comb
    lik = sum(m.weights_[k] * np.array([comb(trials, int(v)) for v in y])
              * sigmoid(m.expert_coef_[k, 0] + m.expert_coef_[k, 1] * X[:, 0]) ** y
              * (1 - sigmoid(m.expert_coef_[k, 0] + m.expert_coef_[k, 1] * X[:, 0])) ** (trials - y)
              * np.where(source == 1, sigmoid(X[:, 0] * m.gates_[k, 0]), 1 - sigmoid(X[:, 0] * m.gates_[k, 0]))
              for k in range(2))
    assert m.log_likelihood_ == pytest.approx(np.sum(np.log(lik)), rel=1e-5)


def test_location_fit_survives_an_expert_without_weight_in_a_cell(rng):
    # Three groups: two in cell 1, one in cell 2.  The first lies so far off
    # the other two, in both standardised covariates, that every k-means
    # start gives it an expert of its own, which then has no weight in cell
    # 2: that cell has no mean under it and a probability of exactly 0 from
    # the first M-step on.
    n = 600
    labels = rng.choice(2, size=n)
    cell = np.where(labels == 0, 1, rng.choice(2, size=n) + 1)
    shift = np.array([[[-10.0, -10.0], [0.0, 0.0]], [[3.0, 1.0], [3.0, -1.0]]])
    X = shift[labels, cell - 1] + rng.normal(size=(n, 2)) * 0.5
    source = (rng.random(n) < 0.5).astype(int)
    m = korvex.GatedMixture("location", 2, n_init=2, random_state=0).fit(X, source, X_cat=cell[:, None])
    probs = m.category_probs_[:, 0, :]                 # (expert, cell)
    assert np.sum(probs == 0.0) == 1 and probs[:, 0].min() > 0.3
    groups = np.array([[-10.0, -10.0], [3.0, 1.0], [3.0, -1.0]])
    found = []
    for k, c in np.argwhere(probs > 0):
        dist = np.abs(m.cell_means_[k, c] - groups).max(axis=1)
        assert dist.min() < 0.15, m.cell_means_
        found.append(int(np.argmin(dist)))
        np.testing.assert_allclose(m.covariances_[k], 0.25 * np.eye(2), atol=0.08)
    assert sorted(found) == [0, 1, 2]
    assert m.log_likelihood_ == pytest.approx(m.score(X, source, cell[:, None]) * n, rel=1e-9)


BAD = [
    ("unknown family", dict(family="gaussian"), {}, ValueError, "family"),
    ("zero experts", dict(n_experts=0), {}, ValueError, "n_experts"),
    ("negative tolerance", dict(tol=-1.0), {}, ValueError, "tol"),
    ("source not 0/1", {}, dict(source=np.full(30, 2)), ValueError, "source"),
    ("source too short", {}, dict(source=np.zeros(29)), ValueError, "source"),
    ("codes for the continuous family", {}, dict(X_cat=np.ones((30, 1), int)), ValueError, "X_cat"),
    ("independence without codes", dict(family="independence"), {}, ValueError, "X_cat"),
    ("code 0", dict(family="independence"), dict(X_cat=np.zeros((30, 1), int)), ValueError, "X_cat"),
    ("logistic without response", dict(family="logistic"), {}, ValueError, "y"),
    ("more successes than trials", dict(family="logistic", n_trials=2), dict(y=np.full(30, 3)), ValueError, "y"),
    ("zero trials", dict(family="logistic", n_trials=0), dict(y=np.zeros(30)), ValueError, "n_trials"),
    ("location variable out of range", dict(family="location", location_variable=1),
     dict(X_cat=np.ones((30, 1), int)), ValueError, "location_variable"),
    ("more experts than individuals", dict(n_experts=31), {}, ValueError, "experts"),
]


@pytest.mark.parametrize("what,params,data,exc,text", BAD, ids=[b[0] for b in BAD])
def test_wrong_estimator_input(rng, what, params, data, exc, text):
    X = rng.normal(size=(30, 2))
    args = dict(X=X, source=np.r_[np.zeros(15), np.ones(15)].astype(int))
    args.update(data)
    with pytest.raises(exc, match=text):
        korvex.GatedMixture(**params).fit(**args)


def test_unfitted_model_and_new_columns(rng):
    X = rng.normal(size=(40, 2))
    src = np.r_[np.zeros(20), np.ones(20)].astype(int)
    with pytest.raises(RuntimeError, match="fit"):
        korvex.GatedMixture().predict(X, src)
    m = korvex.GatedMixture(random_state=0).fit(X, src)
    with pytest.raises(ValueError, match="columns"):
        m.predict(X[:, :1], src)

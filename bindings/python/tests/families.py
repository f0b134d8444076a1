"""Data frames of every family, drawn from known gated mixtures, and the
log-density of a fitted model computed here, independently of the engine,
from the fitted attributes alone."""
import numpy as np
import pandas as pd


def sigmoid(z):
    return 0.5 * (1.0 + np.tanh(0.5 * z))


def _source(rng, eta):
    return np.where(rng.random(len(eta)) < sigmoid(eta), "south", "north")


def continuous_frame(rng, n=400):
    k = rng.random(n) < 0.4
    x1 = np.where(k, rng.normal(2.5, 0.8, n), rng.normal(0.0, 1.0, n))
    x2 = np.where(k, rng.normal(1.0, 0.6, n), rng.normal(0.0, 1.2, n)) + 0.3 * x1
    eta = np.where(k, 0.6 * x1 - 0.5 * x2, -0.4 * x1 + 0.3 * x2)
    return pd.DataFrame({"x1": x1, "x2": x2, "region": _source(rng, eta)})


def independence_frame(rng, n=400):
    frame = continuous_frame(rng, n)
    k = frame["x1"].to_numpy() > 1.2
    frame["colour"] = np.where(k, rng.choice(["red", "green", "blue"], n, p=[0.6, 0.3, 0.1]),
                               rng.choice(["red", "green", "blue"], n, p=[0.1, 0.3, 0.6]))
    frame["grade"] = pd.Categorical(np.where(rng.random(n) < np.where(k, 0.7, 0.3), "hi", "lo"))
    return frame


def location_frame(rng, n=500):
    k = rng.random(n) < 0.5
    site = rng.choice(["Bergen", "Oslo", "Tromsø"], n)
    shift = {"Bergen": 0.0, "Oslo": 1.5, "Tromsø": -1.0}
    base = np.array([shift[s] for s in site])
    x1 = np.where(k, 3.0 + base, -base) + rng.normal(0, 0.7, n)
    x2 = np.where(k, 1.0, -1.0) + 0.5 * base + rng.normal(0, 0.7, n)
    eta = np.where(k, 0.4 * x1, -0.4 * x1 + 0.2 * x2)
    return pd.DataFrame({"x1": x1, "x2": x2, "site": site, "region": _source(rng, eta)})


def logistic_frame(rng, n=600):
    k = rng.random(n) < 0.5
    z = rng.normal(0, 1.5, n)
    p = sigmoid(np.where(k, -1.0 + 2.5 * z, 1.0 - 2.0 * z))
    x = rng.normal(0, 1, n) + np.where(k, 1.0, -1.0)
    eta = np.where(k, 0.8 * x, -0.8 * x)
    return pd.DataFrame({"z": z, "x": x, "smoker": rng.random(n) < 0.4,
                         "answer": np.where(rng.random(n) < p, "yes", "no"),
                         "region": _source(rng, eta)})


# family, frame maker, keyword arguments of GatedMixture, korvex-fit's role options
FAMILIES = {
    "continuous": (continuous_frame, {}, ["--cont", "x1,x2"]),
    "independence": (independence_frame, {}, ["--cont", "x1,x2", "--cat", "colour,grade"]),
    "location": (location_frame, {"location": "site", "cont": ["x1", "x2"]},
                 ["--cont", "x1,x2", "--location", "site"]),
    "logistic": (logistic_frame, {"response": "answer", "covariates": ["z"], "cont": ["x"],
                                  "cat": ["smoker"]},
                 ["--response", "answer", "--covariates", "z", "--cont", "x", "--cat", "smoker"]),
}


def _normal_log_density(x, mean, cov):
    diff = x - mean
    sign, logdet = np.linalg.slogdet(cov)
    assert sign > 0
    q = np.einsum("ij,jk,ik->i", diff, np.linalg.inv(cov), diff)
    return -0.5 * (q + logdet + x.shape[1] * np.log(2 * np.pi))


def _codes(m, frame, name):
    labels = list(m.category_labels_[name])
    # The engine labels booleans TRUE and FALSE, everything else as its text.
    values = [("TRUE" if v else "FALSE") if isinstance(v, (bool, np.bool_)) else str(v)
              for v in frame[name].tolist()]
    return np.array([labels.index(v) + 1 for v in values], dtype=float)


def log_density(m, frame, source):
    """ln sum_k pi_k f_k(x_i) g_k(s_i | x_i) of every row, from the fitted
    attributes alone; a source of None gives the density of the data alone."""
    n = len(frame)
    X = frame[list(m.continuous_)].to_numpy(dtype=float) if len(m.continuous_) else None
    design = np.column_stack([
        _codes(m, frame, c) if c in m.category_labels_ else frame[c].to_numpy(dtype=float)
        for c in m.gate_columns_])
    terms = np.empty((n, m.n_experts_))
    for k in range(m.n_experts_):
        t = np.full(n, np.log(m.weights_[k]))
        if m.family in ("continuous", "independence"):
            t += _normal_log_density(X, m.means_[k], m.covariances_[k])
        if m.family == "location":
            loc = m.categorical_.index(m.location_)
            cell = _codes(m, frame, m.categorical_[loc]).astype(int) - 1
            t += _normal_log_density(X - m.cell_means_[k][cell], 0.0, m.covariances_[k])
        if m.family in ("independence", "location"):
            for c, name in enumerate(m.categorical_):
                t += np.log(m.category_probs_[k, c, _codes(m, frame, name).astype(int) - 1])
        if m.family == "logistic":
            Z = np.column_stack([np.ones(n)] + [frame[c].to_numpy(float)
                                               for c in m.expert_covariates_])
            p = sigmoid(Z @ m.expert_coef_[k])
            y = _codes(m, frame, m.response_) - 1
            t += np.where(y == 1, np.log(p), np.log1p(-p))
        if source is not None:
            p2 = sigmoid(design @ m.gates_[k])
            t += np.where(np.asarray(source) == m.sources_[1], np.log(p2), np.log1p(-p2))
        terms[:, k] = t
    top = terms.max(axis=1)
    return top + np.log(np.exp(terms - top[:, None]).sum(axis=1)), terms

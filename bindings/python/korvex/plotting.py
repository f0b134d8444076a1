"""Plots of a fitted GatedMixture (matplotlib).

Each function draws into ``ax`` (a new figure's axes when None) and returns
the axes.  Import matplotlib with a non-interactive backend (for example
``matplotlib.use("Agg")``) before calling these on a machine without a display.
"""
from __future__ import annotations

import numpy as np

from .estimator import GatedMixture, _sigmoid

__all__ = ["plot_trace", "plot_experts", "plot_gates", "gate_probabilities"]


def _axes(ax):
    if ax is None:
        import matplotlib.pyplot as plt
        _, ax = plt.subplots()
    return ax


def plot_trace(model: GatedMixture, ax=None):
    """Log-likelihood after every EM iteration of the retained start."""
    model._check_fitted()
    ax = _axes(ax)
    trace = model.log_likelihood_trace_
    ax.plot(np.arange(1, len(trace) + 1), trace, marker=".")
    ax.set_xlabel("iteration")
    ax.set_ylabel("log-likelihood")
    ax.set_title(f"{model.family} mixture, {model.n_experts} experts")
    return ax


def _ellipse(mean, cov, scale=2.0, points=100):
    """Boundary of {x : (x-mean)' cov^-1 (x-mean) = scale^2} from the
    eigen-decomposition of the 2 x 2 covariance."""
    vals, vecs = np.linalg.eigh(cov)
    t = np.linspace(0.0, 2.0 * np.pi, points)
    circle = np.stack([np.cos(t), np.sin(t)])
    return (mean[:, None] + scale * vecs @ (np.sqrt(np.maximum(vals, 0.0))[:, None] * circle)).T


def plot_experts(model: GatedMixture, X, source, X_cat=None, y=None, columns=(0, 1), ax=None):
    """Scatter of two covariates coloured by the most probable expert, with
    each expert's 2-standard-deviation ellipse (one per cell in the location
    family; none for logistic experts, which have no covariate density)."""
    model._check_fitted()
    i, j = columns
    X = np.asarray(X, dtype=np.float64)
    for c in (i, j):
        if not 0 <= c < X.shape[1]:
            raise ValueError(f"columns: {c} is not a column of X (0..{X.shape[1] - 1})")
    ax = _axes(ax)
    labels = model.predict(X, source, X_cat, y)
    import matplotlib.pyplot as plt
    colours = plt.get_cmap("tab10")
    ax.scatter(X[:, i], X[:, j], c=[colours(k % 10) for k in labels], s=12, alpha=0.7)
    sub = np.ix_([i, j], [i, j])
    for k in range(model.n_experts):
        if model.family == "logistic":
            continue
        cov = model.covariances_[k][sub]
        centres = (model.cell_means_[k][:, [i, j]] if model.family == "location"
                   else model.means_[k][[i, j]][None, :])
        for centre in centres:
            e = _ellipse(centre, cov)
            ax.plot(e[:, 0], e[:, 1], color=colours(k % 10), lw=1.5)
        ax.plot([], [], color=colours(k % 10), label=f"expert {k + 1}")
    ax.set_xlabel(f"x{i + 1}")
    ax.set_ylabel(f"x{j + 1}")
    if model.family != "logistic":
        ax.legend(loc="best")
    return ax


def gate_probabilities(model: GatedMixture, X, X_cat=None):
    """(n x K) each expert's gate probability of the second source."""
    model._check_fitted()
    X = np.asarray(X, dtype=np.float64)
    parts = [] if model.family == "continuous" else [
        np.zeros((X.shape[0], 0)) if X_cat is None else np.asarray(X_cat, dtype=np.float64).reshape(X.shape[0], -1)]
    design = np.column_stack(parts + [X])
    return _sigmoid(design @ model.gates_.T)


def plot_gates(model: GatedMixture, X, X_cat=None, column=0, ax=None):
    """Each expert's gate probability of the second source against one covariate."""
    X = np.asarray(X, dtype=np.float64)
    if not 0 <= column < X.shape[1]:
        raise ValueError(f"column: {column} is not a column of X (0..{X.shape[1] - 1})")
    p = gate_probabilities(model, X, X_cat)
    ax = _axes(ax)
    order = np.argsort(X[:, column])
    for k in range(model.n_experts):
        ax.plot(X[order, column], p[order, k], ".", ms=4, label=f"expert {k + 1}")
    ax.set_ylim(-0.02, 1.02)
    ax.set_xlabel(f"x{column + 1}")
    ax.set_ylabel("gate probability of the second source")
    ax.legend(loc="best")
    return ax

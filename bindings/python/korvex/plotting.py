"""Plots of a fitted GatedMixture (matplotlib).

Each function draws into ``ax`` (a new figure's axes when None) and returns
the axes.  Columns are named as in the data (a data frame's column names, or
``x0``, ``x1``, ... for an array) or given by position.  Use a
non-interactive backend (``matplotlib.use("Agg")``) on a machine without a
display.
"""
from __future__ import annotations

import numpy as np

from ._columns import Table, labels_of
from .estimator import GatedMixture

__all__ = ["plot_trace", "plot_experts", "plot_gates", "plot_posteriors", "plot_selection",
           "gate_probabilities", "gate_design"]


def _axes(ax):
    if ax is None:
        import matplotlib.pyplot as plt
        _, ax = plt.subplots()
    return ax


def _colour(k):
    import matplotlib.pyplot as plt
    return plt.get_cmap("tab10")(k % 10)


def plot_trace(model: GatedMixture, ax=None):
    """Log-likelihood after every E-step of the kept start."""
    model._check_fitted()
    ax = _axes(ax)
    trace = model.log_likelihood_trace_
    ax.plot(np.arange(len(trace)), trace, marker=".")
    ax.set_xlabel("iteration")
    ax.set_ylabel("log-likelihood")
    ax.set_title(f"{model.family} mixture, {model.n_experts_} experts")
    return ax


# The ellipses hold 95 % of each expert's normal distribution in the two
# columns: (x-m)' S^-1 (x-m) is chi-square with 2 degrees of freedom, whose
# quantile q has P(chi2_2 <= q) = 1 - exp(-q / 2), so q = -2 ln 0.05.
ELLIPSE_LEVEL = 0.95
_ELLIPSE_RADIUS = float(np.sqrt(-2.0 * np.log1p(-ELLIPSE_LEVEL)))


def _ellipse(mean, cov, scale=_ELLIPSE_RADIUS, points=100):
    """Boundary of {x : (x-mean)' cov^-1 (x-mean) = scale^2}, from the
    eigen-decomposition of the 2 x 2 covariance."""
    vals, vecs = np.linalg.eigh(cov)
    t = np.linspace(0.0, 2.0 * np.pi, points)
    circle = np.stack([np.cos(t), np.sin(t)])
    return (mean[:, None] + scale * vecs @ (np.sqrt(np.maximum(vals, 0.0))[:, None] * circle)).T


def _numeric(table: Table, name: str) -> np.ndarray:
    values, kind = table.column(name)
    if kind != "numeric":
        raise ValueError(f"columns: {name!r} holds labels; choose numeric columns")
    return np.asarray(values, dtype=np.float64)


def plot_experts(model: GatedMixture, X, y=None, columns=(0, 1), ax=None):
    """Scatter of two columns coloured by the most probable expert, with each
    expert's 95 % ellipse (the region holding 95 % of its normal
    distribution in the two columns) where the family has a normal
    density on both columns (one ellipse per cell in the location family;
    none for logistic experts, which model the response instead)."""
    model._check_fitted()
    table = Table(X)
    if len(columns) != 2:
        raise ValueError(f"columns: give two columns, got {columns!r}")
    names = table.names_of(list(columns), "columns")
    xs = [_numeric(table, name) for name in names]
    labels = model.predict(X, y)
    ax = _axes(ax)
    ax.scatter(xs[0], xs[1], c=[_colour(k) if k >= 0 else "grey" for k in labels], s=12,
               alpha=0.7)
    cont = list(model.continuous_)
    dense = model.family != "logistic" and all(name in cont for name in names)
    if dense:
        pick = [cont.index(name) for name in names]
        sub = np.ix_(pick, pick)
        for k in range(model.n_experts_):
            cov = model.covariances_[k][sub]
            centres = (model.cell_means_[k][:, pick] if model.family == "location"
                       else model.means_[k][pick][None, :])
            for centre in centres:
                e = _ellipse(centre, cov)
                ax.plot(e[:, 0], e[:, 1], color=_colour(k), lw=1.5)
    for k in range(model.n_experts_):
        ax.plot([], [], color=_colour(k), marker="o", ls="-" if dense else "",
                label=f"expert {k + 1}")
    ax.set_xlabel(names[0])
    ax.set_ylabel(names[1])
    ax.legend(loc="best", title=f"{ELLIPSE_LEVEL:.0%} ellipses".replace("%", " %")
              if dense else None)
    return ax


def gate_design(model: GatedMixture, X) -> np.ndarray:
    """(n, G) the gate columns of X as the gates use them: categorical codes
    (positions in ``category_labels_`` from 1) taken as numbers, then the
    continuous columns, in the order of ``gate_columns_``."""
    model._check_fitted()
    table = Table(X)
    columns = []
    for name in model.gate_columns_:
        if name not in table.names:
            raise ValueError(f"X: the gate column {name!r} is missing")
        values, kind = table.column(name)
        if name in model.category_labels_:
            codes = {label.encode("utf-8"): i + 1
                     for i, label in enumerate(model.category_labels_[name])}
            labels = values if kind == "labels" else labels_of(values)
            try:
                columns.append(np.array([codes[label] for label in labels], dtype=np.float64))
            except KeyError:
                raise ValueError(f"X: column {name!r} holds a label the model has not "
                                 "seen, or a missing value") from None
        else:
            columns.append(np.asarray(values, dtype=np.float64))
    return np.column_stack(columns) if columns else np.zeros((table.n, 0))


def gate_probabilities(model: GatedMixture, X) -> np.ndarray:
    """(n, K) each expert's gate probability of the second source,
    1 / (1 + exp(-eta)) with eta = design @ gates_[k]."""
    eta = gate_design(model, X) @ model.gates_.T
    return 0.5 * (1.0 + np.tanh(0.5 * eta))


def plot_gates(model: GatedMixture, X, column=0, y=None, ax=None, points=200):
    """Each expert's gate probability of the second source along one gate
    column, with the other gate columns held at that expert's own mean over
    X (weighted by its posteriors given X and the source y, or given X alone
    when y is None), so that an expert far from the others shows its own
    gate.  A categorical column is drawn as one point per level."""
    model._check_fitted()
    table = Table(X)
    (name,) = table.names_of([column], "column")
    if name not in model.gate_columns_:
        raise ValueError(f"column: {name!r} is not a gate column of the model "
                         f"({list(model.gate_columns_)})")
    design = gate_design(model, X)
    weights = model.predict_proba(X, y)
    j = list(model.gate_columns_).index(name)
    categorical = name in model.category_labels_
    if categorical:
        levels = list(model.category_labels_[name])
        grid = np.arange(1, len(levels) + 1, dtype=np.float64)
    else:
        grid = np.linspace(design[:, j].min(), design[:, j].max(), points)
    ax = _axes(ax)
    for k in range(model.n_experts_):
        w = weights[:, k]
        centre = w @ design / w.sum() if w.sum() > 0 else design.mean(axis=0)
        rows = np.tile(centre, (len(grid), 1))
        rows[:, j] = grid
        p = 0.5 * (1.0 + np.tanh(0.5 * rows @ model.gates_[k]))
        if categorical:
            ax.plot(grid, p, color=_colour(k), marker="o", ls="", ms=7, label=f"expert {k + 1}")
        else:
            ax.plot(grid, p, color=_colour(k), label=f"expert {k + 1}")
    if categorical:
        ax.set_xticks(grid)
        ax.set_xticklabels(levels)
        ax.set_xlim(0.5, len(levels) + 0.5)
    ax.set_ylim(-0.02, 1.02)
    ax.set_xlabel(name)
    second = model.sources_[1] if len(model.sources_) > 1 else "second source"
    ax.set_ylabel(f"gate probability of source {second!s}")
    ax.legend(loc="best", title="other gate columns at each expert's mean")
    return ax


def plot_posteriors(model: GatedMixture, ax=None):
    """The posteriors of the fitted individuals, stacked, individuals grouped
    by their most probable expert and sorted within it."""
    model._check_fitted()
    post = model.posteriors_
    labels = model.labels_
    strength = post.max(axis=1)
    order = np.lexsort((-strength, labels))
    ax = _axes(ax)
    x = np.arange(len(order))
    ax.stackplot(x, post[order].T, colors=[_colour(k) for k in range(model.n_experts_)],
                 labels=[f"expert {k + 1}" for k in range(model.n_experts_)])
    ax.set_xlim(0, max(len(order) - 1, 1))
    ax.set_ylim(0, 1)
    ax.set_xlabel("individuals, by most probable expert")
    ax.set_ylabel("posterior probability")
    ax.legend(loc="best")
    return ax


def plot_selection(model: GatedMixture, ax=None):
    """BIC (and ICL) against the number of experts of a model selection."""
    model._check_fitted()
    if not hasattr(model, "selection_"):
        raise ValueError("plot_selection: the model was fitted for one K; pass several "
                         "(n_experts='1:6')")
    s = model.selection_
    ax = _axes(ax)
    ax.plot(s["experts"], s["bic"], marker="o", label="BIC")
    ax.plot(s["experts"], s["icl"], marker="s", ls="--", label="ICL")
    chosen = s["selected"]
    ax.plot([s["experts"][chosen]], [s["bic"][chosen]], marker="*", ms=14, ls="",
            color="black", label=f"kept: K = {int(s['experts'][chosen])}")
    ax.set_xlabel("experts K")
    ax.set_ylabel("criterion (smaller is better)")
    ax.set_xticks(s["experts"])
    ax.legend(loc="best")
    return ax

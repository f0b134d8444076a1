"""Plots of every family, from data frames, with the data's own names."""
import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest

import korvex
from families import FAMILIES, sigmoid
from korvex import plotting

matplotlib.use("Agg")


@pytest.fixture(params=list(FAMILIES))
def fitted(request, rng):
    make, kwargs, _ = FAMILIES[request.param]
    frame = make(rng)
    m = korvex.GatedMixture(request.param, 2, n_init=2, random_state=0, **kwargs)
    yield m.fit(frame, "region"), frame
    plt.close("all")


def test_every_plot_draws_for_every_family(fitted, tmp_path):
    m, frame = fitted
    numeric = [c for c in frame.columns if frame[c].dtype.kind == "f"]
    axes = [plotting.plot_trace(m),
            plotting.plot_experts(m, frame, "region", columns=numeric[:2] if len(numeric) > 1
                                  else [numeric[0], numeric[0]]),
            plotting.plot_gates(m, frame, column=m.gate_columns_[-1]),
            plotting.plot_posteriors(m)]
    np.testing.assert_array_equal(axes[0].lines[0].get_ydata(), m.log_likelihood_trace_)
    assert axes[1].get_xlabel() == numeric[0]
    assert axes[2].get_xlabel() == m.gate_columns_[-1]
    for i, ax in enumerate(axes):
        ax.figure.savefig(tmp_path / f"{i}.png")
        assert (tmp_path / f"{i}.png").stat().st_size > 0


def test_expert_ellipses_sit_on_the_means_of_the_chosen_columns(rng):
    frame = FAMILIES["independence"][0](rng)
    m = korvex.GatedMixture("independence", random_state=0).fit(frame, "region")
    ax = plotting.plot_experts(m, frame, "region", columns=["x2", "x1"])
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("x2", "x1")
    ellipses = [line for line in ax.lines if len(line.get_xdata()) > 2]
    assert len(ellipses) == 2
    centres = sorted(tuple(np.column_stack([l.get_xdata(), l.get_ydata()])[:-1].mean(axis=0))
                     for l in ellipses)
    np.testing.assert_allclose(centres, sorted(tuple(mu[::-1]) for mu in m.means_), atol=1e-9)
    with pytest.raises(ValueError, match="labels"):
        plotting.plot_experts(m, frame, "region", columns=["x1", "colour"])


def test_gate_probabilities_are_the_logistic_of_the_gate_columns(rng):
    frame = FAMILIES["independence"][0](rng)
    m = korvex.GatedMixture("independence", random_state=0).fit(frame, "region")
    p = plotting.gate_probabilities(m, frame)
    for k in range(2):
        eta = sum(g * (np.array([m.category_labels_[c].index(v) + 1 for v in frame[c].astype(str)])
                       if c in m.category_labels_ else frame[c].to_numpy())
                  for g, c in zip(m.gates_[k], m.gate_columns_))
        np.testing.assert_allclose(p[:, k], sigmoid(eta), rtol=1e-12)


def test_bic_against_k():
    rng = np.random.default_rng(3)
    frame = FAMILIES["continuous"][0](rng)
    try:
        m = korvex.GatedMixture(n_experts="1:3", random_state=0).fit(frame, "region")
    except korvex.UsageError as exc:
        if "not available" in str(exc):
            pytest.skip(f"this engine has no model selection: {exc}")
        raise
    s = m.selection_
    np.testing.assert_array_equal(s["experts"], [1, 2, 3])
    assert m.n_experts_ == s["experts"][s["selected"]] and m.bic_ == s["bic"][s["selected"]]
    ax = plotting.plot_selection(m)
    np.testing.assert_array_equal(ax.lines[0].get_ydata(), s["bic"])
    with pytest.raises(ValueError, match="one K"):
        plotting.plot_selection(korvex.GatedMixture(random_state=0).fit(frame, "region"))
    plt.close("all")


def test_expert_ellipses_hold_95_percent_of_each_experts_normal(rng):
    from matplotlib.path import Path
    frame = FAMILIES["continuous"][0](rng)
    m = korvex.GatedMixture(random_state=0).fit(frame, "region")
    ax = plotting.plot_experts(m, frame, "region", columns=["x1", "x2"])
    ellipses = [line for line in ax.lines if len(line.get_xdata()) > 2]
    assert ax.get_legend().get_title().get_text() == "95 % ellipses"
    draws = np.random.default_rng(5).multivariate_normal
    for k, line in enumerate(ellipses):
        inside = Path(np.column_stack([line.get_xdata(), line.get_ydata()])).contains_points(
            draws(m.means_[k], m.covariances_[k], 40000))
        assert abs(inside.mean() - 0.95) < 0.005     # 4.6 binomial SDs


def test_a_categorical_gate_column_is_one_point_per_level(rng):
    frame = FAMILIES["independence"][0](rng)
    m = korvex.GatedMixture("independence", random_state=0).fit(frame, "region")
    ax = plotting.plot_gates(m, frame, column="colour")
    levels = list(m.category_labels_["colour"])
    assert [t.get_text() for t in ax.get_xticklabels()] == levels
    for line in ax.lines:
        assert line.get_linestyle() == "None" and line.get_marker() == "o"
        np.testing.assert_array_equal(line.get_xdata(), np.arange(1, len(levels) + 1))


def test_gates_hold_the_other_columns_at_each_experts_own_mean(rng):
    # Two experts far apart in x2: at the overall mean of x2 (between them)
    # neither expert's gate is what it is among its own individuals.
    frame = FAMILIES["continuous"][0](rng)
    frame["x2"] += np.where(frame["x1"] > 1.2, 8.0, 0.0)
    m = korvex.GatedMixture(random_state=0, n_init=3).fit(frame, "region")
    ax = plotting.plot_gates(m, frame, column="x1", y="region")
    post = m.predict_proba(frame, "region")
    for k, line in enumerate(ax.lines):
        own_x2 = np.average(frame["x2"], weights=post[:, k])
        x = line.get_xdata()
        rows = frame.iloc[:len(x)].assign(x1=x, x2=own_x2)
        np.testing.assert_allclose(line.get_ydata(), plotting.gate_probabilities(m, rows)[:, k],
                                   rtol=1e-12)

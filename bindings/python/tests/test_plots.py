import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest

import korvex
from korvex import plotting
from simulate import gated_gaussians

matplotlib.use("Agg")


@pytest.fixture
def fitted(rng):
    X, source, _ = gated_gaussians(rng, 300, [np.array([-3.0, 0, 1]), np.array([3.0, 1, 0])],
                                   [np.eye(3), np.eye(3) * 0.5], [0.5, 0.5],
                                   [np.array([1.0, 0, 0]), np.array([-1.0, 0, 0])])
    return korvex.GatedMixture("continuous", 2, random_state=0).fit(X, source), X, source


def test_trace_plot_draws_the_trace(fitted, tmp_path):
    m, _, _ = fitted
    ax = plotting.plot_trace(m)
    np.testing.assert_array_equal(ax.lines[0].get_ydata(), m.log_likelihood_trace_)
    ax.figure.savefig(tmp_path / "trace.png")
    assert (tmp_path / "trace.png").stat().st_size > 0
    plt.close("all")


def test_expert_plot_has_points_and_one_ellipse_per_expert(fitted):
    m, X, source = fitted
    ax = plotting.plot_experts(m, X, source, columns=(0, 2))
    assert ax.collections[0].get_offsets().shape == (len(X), 2)
    ellipses = [l for l in ax.lines if len(l.get_xdata()) > 2]
    assert len(ellipses) == 2
    # Each ellipse is centred on its expert's mean in the chosen columns.
    centres = sorted(np.mean(np.column_stack([l.get_xdata(), l.get_ydata()])[:-1], axis=0)[0] for l in ellipses)
    np.testing.assert_allclose(centres, sorted(m.means_[:, 0]), atol=1e-9)
    with pytest.raises(ValueError, match="columns"):
        plotting.plot_experts(m, X, source, columns=(0, 5))
    plt.close("all")


def test_gate_plot_shows_each_experts_probability(fitted):
    m, X, _ = fitted
    ax = plotting.plot_gates(m, X, column=0)
    assert len(ax.lines) == 2
    p = plotting.gate_probabilities(m, X)
    # The library's own gate probabilities for the same coefficients.
    xcat = np.zeros((len(X), 0), dtype=np.int32, order="F")
    Xf = np.asfortranarray(X)
    for i in (1, 50, len(X)):
        lib = korvex.checklogreg(i, xcat, Xf, m.gates_, m.weights_, np.ones(2)).gatepr
        np.testing.assert_allclose(p[i - 1], lib, rtol=1e-12)
    np.testing.assert_allclose(np.sort(ax.lines[1].get_ydata()), np.sort(p[:, 1]))
    plt.close("all")

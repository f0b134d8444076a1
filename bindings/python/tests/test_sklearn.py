"""scikit-learn's own estimator checks."""
import warnings

import numpy as np
import pytest
from sklearn.exceptions import SkipTestWarning
from sklearn.utils.estimator_checks import check_estimator, check_estimators_nan_inf

import korvex
from korvex import _engine as E
from korvex.estimator import _NOT_APPLICABLE


def test_every_check_that_applies_passes():
    # One expert: the checks' data sets have 20 to 40 rows, too few for two
    # experts with full covariances on their 3 to 10 columns.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_estimator(korvex.GatedMixture(n_experts=1))
    skipped = {str(w.message).split()[1] for w in caught if w.category is SkipTestWarning}
    assert skipped == set(_NOT_APPLICABLE)


def test_the_nan_inf_check_passes_on_a_model_its_data_can_fit():
    # Its 10 rows fit one expert on one of the 3 columns; the NaN and the
    # infinity it plants stand in that column.
    check_estimators_nan_inf("GatedMixture", korvex.GatedMixture(n_experts=1, cont=[0]))


@pytest.mark.parametrize("bad,step,message", [
    (np.nan, "fit", "Input X contains NaN. The first is at X row 3, column \"x1\"."),
    (np.inf, "predict", "Input X contains infinity or a value too large for dtype('float64'). "
                        "The first is at X row 3, column \"x1\"."),
], ids=["nan-in-fit", "inf-in-predict"])
def test_non_finite_input_is_refused_by_the_estimator_and_by_the_engine(rng, bad, step,
                                                                       message):
    X = rng.normal(size=(40, 2))
    y = np.repeat(["a", "b"], 20)
    broken = X.copy()
    broken[3, 1] = bad
    m = korvex.GatedMixture(n_experts=1, n_init=1)
    with pytest.raises(ValueError) as caught:
        if step == "fit":
            m.fit(broken, y)
        else:
            m.fit(X, y).predict(broken)
    assert str(caught.value) == message
    # The engine refuses the same column on its own, naming the row.
    problem = E.Problem("continuous")
    for j in range(2):
        problem.add_numeric(f"x{j}", broken[:, j])
        problem.set_role(f"x{j}", E.Role.CONTINUOUS)
    problem.add_labels("source", [v.encode() for v in y])
    problem.set_source("source", b"a")
    problem.set_row_names("X", "row", np.arange(40))
    kind = "missing" if np.isnan(bad) else "infinite"
    with pytest.raises(ValueError, match=rf'^X row 3, column "x1": {kind} value$'):
        problem.check()

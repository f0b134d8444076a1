"""scikit-learn's own estimator checks."""
import warnings

from sklearn.exceptions import SkipTestWarning
from sklearn.utils.estimator_checks import check_estimator

import korvex
from korvex.estimator import _NOT_APPLICABLE


def test_every_check_that_applies_passes():
    # One expert: the checks' data sets have 20 to 40 rows, too few for two
    # experts with full covariances on their 3 to 10 columns.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_estimator(korvex.GatedMixture(n_experts=1))
    skipped = {str(w.message).split()[1] for w in caught if w.category is SkipTestWarning}
    assert skipped == set(_NOT_APPLICABLE)

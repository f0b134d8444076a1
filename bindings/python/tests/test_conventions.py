"""GatedMixture as scikit-learn users expect it: saved models that refit the
same model, columns by position, n_jobs, parameter validation, warm starts
that change K, warnings Python's filters can merge, unsupported columns."""
import json
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils._param_validation import InvalidParameterError

import korvex
from families import FAMILIES


def test_a_loaded_model_refits_the_model_it_was(rng, tmp_path):
    for family, (make, kwargs, _) in FAMILIES.items():
        frame = make(rng)
        # Columns the model does not use: a loaded model must leave them out.
        frame["noise"] = rng.normal(size=len(frame))
        frame["tag"] = rng.choice(["p", "q"], len(frame))
        roles = {"continuous": dict(cont=["x1", "x2"])}.get(family, {})
        m = korvex.GatedMixture(family, 2, n_init=2, random_state=4, first="south", tol=1e-7,
                                max_iter=300, init="kmeans", **{**kwargs, **roles})
        m.fit(frame, "region")
        m.save(tmp_path / "m.json")
        loaded = korvex.GatedMixture.load(tmp_path / "m.json")
        params = loaded.get_params()
        assert params["family"] == family and params["n_experts"] == 2
        assert params["first"] == "south"
        assert params["cont"] == m.continuous_
        assert sorted(params["cat"] or []) == sorted(c for c in m.categorical_
                                                     if c != getattr(m, "location_", None))
        assert params["location"] == getattr(m, "location_", None)
        assert params["response"] == getattr(m, "response_", None)
        # The options it was fitted with come back too: the refit is the fit.
        assert (params["n_init"], params["random_state"], params["tol"], params["max_iter"],
                params["init"], params["standard_errors"]) == (2, 4, 1e-7, 300, "kmeans", False)
        refit = clone(loaded).fit(frame, "region")
        assert refit.log_likelihood_ == m.log_likelihood_, family
        assert refit.n_parameters_ == m.n_parameters_
    # A document saved before the options were kept loads with the defaults.
    doc = json.loads((tmp_path / "m.json").read_text())
    del doc["fit_options"]
    (tmp_path / "old.json").write_text(json.dumps(doc))
    old = korvex.GatedMixture.load(tmp_path / "old.json")
    assert old.get_params()["n_init"] is None and old.get_params()["random_state"] is None
    np.testing.assert_array_equal(old.predict_proba(frame), m.predict_proba(frame))


def test_an_array_after_a_frame_is_taken_by_position_with_sklearns_warning(rng):
    frame = FAMILIES["continuous"][0](rng)
    X = frame[["x1", "x2"]]
    m = korvex.GatedMixture(random_state=1).fit(X, frame["region"])
    with pytest.warns(UserWarning, match="X does not have valid feature names, but "
                                         "GatedMixture was fitted with feature names"):
        by_position = m.predict_proba(X.values)
    np.testing.assert_array_equal(by_position, m.predict_proba(X))
    with pytest.raises(ValueError, match="X has 1 features, but GatedMixture is expecting 2"), \
            pytest.warns(UserWarning):
        m.predict(X.values[:, :1])
    a = korvex.GatedMixture(random_state=1).fit(X.values, frame["region"])
    with pytest.warns(UserWarning, match="X has feature names, but GatedMixture was fitted "
                                         "without feature names"):
        np.testing.assert_array_equal(a.predict_proba(X), a.predict_proba(X.values))


@pytest.mark.parametrize("n_jobs,context,threads", [
    (None, None, 1), (1, None, 1), (-1, None, joblib.cpu_count()),
    (-2, None, joblib.cpu_count() - 1), (None, 3, 3), (2, 3, 2)])
def test_n_jobs_counts_as_in_scikit_learn(rng, n_jobs, context, threads):
    frame = FAMILIES["continuous"][0](rng)
    m = korvex.GatedMixture(n_jobs=n_jobs)
    if context is None:
        request, _ = m._request(frame, "region", None)
    else:
        with joblib.parallel_backend("threading", n_jobs=context):
            request, _ = m._request(frame, "region", None)
    assert request.options["threads"] == threads


BAD_PARAMETERS = [
    ("tol", 0), ("tol", -1e-3), ("tol", "small"), ("max_iter", 100.0), ("max_iter", -1),
    ("n_init", 0), ("n_init", 2.5), ("n_experts", 0), ("n_experts", 1.5), ("family", "normal"),
    ("criterion", "aic"), ("warm_start", "yes"), ("n_jobs", 1.5), ("verbose", -1),
    ("standard_errors", 2.0), ("cont", 1.5), ("lines_dir", 3.0)]


@pytest.mark.parametrize("name,value", BAD_PARAMETERS)
def test_bad_parameters_are_refused_in_the_estimators_words(rng, name, value, library_untouched):
    frame = FAMILIES["continuous"][0](rng)
    with pytest.raises(InvalidParameterError,
                       match=rf"^The '{name}' parameter of GatedMixture must be .* Got "):
        korvex.GatedMixture(**{name: value}).fit(frame, "region")


def test_warm_start_with_another_n_experts_starts_cold(rng):
    frame = FAMILIES["continuous"][0](rng)
    m = korvex.GatedMixture(random_state=3, n_init=2, warm_start=True).fit(frame, "region")
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        warnings.simplefilter("ignore", korvex.FitWarning)
        three = m.set_params(n_experts=3).fit(frame, "region")
    assert three.n_experts_ == 3 and three.posteriors_.shape == (len(frame), 3)
    cold = korvex.GatedMixture(n_experts=3, random_state=3, n_init=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", korvex.FitWarning)
        cold.fit(frame, "region")
    assert three.log_likelihood_ == cold.log_likelihood_
    # Back at three experts' shape, the next fit is warm: it starts where
    # the last one ended.
    again = three.set_params(random_state=99).fit(frame, "region")
    assert again.n_iter_ <= 3
    assert again.log_likelihood_ == pytest.approx(three.log_likelihood_, rel=1e-9)


def test_warnings_of_one_kind_share_one_text(rng):
    # Sources split by the sign of x0: separating gates (FitWarning) and zero
    # mixture densities (LibraryOutputWarning), with other numbers each fit.
    fits = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        for seed in range(4):
            X = np.random.default_rng(seed).normal(size=(300, 2))
            fits.append(korvex.GatedMixture(n_init=1, random_state=seed, max_iter=40)
                        .fit(X, X[:, 0] > 0))
    texts = [(w.category, str(w.message)) for w in caught]
    assert len(texts) == len(set(texts))
    assert not any(c.isdigit() for _, t in texts for c in t.replace("N", ""))
    kinds = {t for c, t in texts if issubclass(c, korvex.FitWarning)}
    engine = {korvex.FitWarning(t).args[0] for m in fits for t in m.fit_warnings_}
    assert kinds == engine and len(kinds) >= 1
    assert len({tuple(m.fit_warnings_) for m in fits}) > 1     # the numbers differ
    lib = [w.message for w in caught if w.category is korvex.LibraryOutputWarning]
    assert lib and all(w.count > 0 and w.first and w.last for w in lib)
    assert all(m.library_output_ for m in fits)
    one = korvex.FitWarning(fits[0].fit_warnings_[0])
    assert one.text == fits[0].fit_warnings_[0]
    assert issubclass(korvex.estimator.FitConvergenceWarning, ConvergenceWarning)


def test_an_unsupported_column_fails_only_when_a_role_names_it(rng):
    frame = FAMILIES["continuous"][0](rng)
    plain = korvex.GatedMixture(random_state=2).fit(frame, "region")
    dated = frame.assign(when=pd.date_range("2020-01-01", periods=len(frame), freq="D"))
    m = korvex.GatedMixture(random_state=2, cont=["x1", "x2"]).fit(dated, "region")
    assert m.log_likelihood_ == plain.log_likelihood_ and "when" not in m.model_columns_
    np.testing.assert_array_equal(m.predict_proba(dated), plain.posteriors_)
    # Named in a role, as the source, or taken by type when no role is named.
    for kwargs, source in ((dict(cont=["x1", "when"]), "region"), ({}, "region"),
                           (dict(cont=["x1"]), "when")):
        with pytest.raises(TypeError, match="column 'when': dates and times are not supported"):
            korvex.GatedMixture(**kwargs).fit(dated, source)

"""GatedMixture over the engine: every family on data frames, its numbers
against the model's density computed here, and its contracts."""
import copy
import os
import pickle
import re
import signal
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning, NotFittedError

import korvex
from families import FAMILIES, log_density


@pytest.fixture(params=list(FAMILIES))
def family_fit(request, rng):
    family = request.param
    make, kwargs, _ = FAMILIES[family]
    frame = make(rng)
    m = korvex.GatedMixture(family, 2, n_init=3, random_state=5, **kwargs).fit(frame, "region")
    return m, frame


def test_every_family_fits_a_frame_and_its_numbers_are_the_models(family_fit):
    m, frame = family_fit
    source = frame["region"].to_numpy()
    own, _ = log_density(m, frame, source)
    # The fitted log-likelihood is the model's, computed from the attributes
    # alone: this pins the orientation of every parameter array.
    assert m.log_likelihood_ == pytest.approx(own.sum(), rel=1e-9)
    np.testing.assert_allclose(m.score_samples(frame, "region"), own, rtol=1e-9)
    assert m.score(frame, "region") == pytest.approx(own.mean(), rel=1e-9)
    n, df = len(frame), m.n_parameters_
    assert m.bic(frame, "region") == pytest.approx(-2 * own.sum() + df * np.log(n), rel=1e-9)
    assert m.aic(frame, "region") == pytest.approx(-2 * own.sum() + 2 * df, rel=1e-9)
    assert m.bic_ == pytest.approx(m.bic(frame, "region"), rel=1e-12)
    # Posteriors given the source, and the source given the data alone.
    _, terms = log_density(m, frame, source)
    post = np.exp(terms - own[:, None])
    np.testing.assert_allclose(m.predict_proba(frame, "region"), post, rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(m.posteriors_, post, rtol=1e-8, atol=1e-12)
    np.testing.assert_array_equal(m.predict(frame, "region"), np.argmax(post, axis=1))
    np.testing.assert_array_equal(m.labels_, np.argmax(post, axis=1))
    np.testing.assert_array_equal(clone(m).fit_predict(frame, "region"), m.labels_)
    data_alone, _ = log_density(m, frame, None)
    second = np.full(n, m.sources_[1], dtype=object)
    p_second = np.exp(log_density(m, frame, second)[0] - data_alone)
    np.testing.assert_allclose(m.source_proba(frame), np.column_stack([1 - p_second, p_second]),
                               rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(m.score_samples(frame.drop(columns="region")), data_alone,
                               rtol=1e-9)
    assert list(m.sources_) == ["north", "south"]
    assert list(m.feature_names_in_) == list(frame.columns)
    assert m.converged_


def _write_csv(frame, path):
    frame.to_csv(path, index=False, float_format="%.17g")
    return pd.read_csv(path, keep_default_na=False, float_precision="round_trip")


@pytest.mark.parametrize("family", list(FAMILIES))
def test_python_the_c_api_and_korvex_fit_agree_to_the_bit(family, rng, tmp_path):
    import json
    import subprocess
    make, kwargs, cli_roles = FAMILIES[family]
    frame = _write_csv(make(rng), tmp_path / "data.csv")   # the numbers the CSV holds
    m = korvex.GatedMixture(family, 2, n_init=2, random_state=11, **kwargs).fit(frame, "region")
    cli = subprocess.run([os.environ["KORVEX_FIT_CLI"], str(tmp_path / "data.csv"),
                          "--family", family, "-k", "2", "--starts", "2", "--seed", "11",
                          "--source", "region", "--first", "north", "-q",
                          "--json", str(tmp_path / "fit.json")] + cli_roles,
                         capture_output=True, text=True, cwd=tmp_path)
    assert cli.returncode == 0, cli.stderr
    report = json.loads((tmp_path / "fit.json").read_text())
    assert report["fit"]["log_likelihood"] == m.log_likelihood_
    roles = [f"{flag[2:]}={name}".replace("covariates=", "covariate=")
             for flag, names in zip(cli_roles[::2], cli_roles[1::2]) for name in names.split(",")]
    c = subprocess.run([os.environ["KORVEX_FIT_FROM_C"], str(tmp_path / "data.csv"), family, "2",
                        "11", "2", "region", "north"] + roles,
                       capture_output=True, text=True, cwd=tmp_path)
    assert c.returncode == 0, c.stderr
    assert float(c.stdout) == m.log_likelihood_


@pytest.mark.parametrize("family", ["continuous", "independence"])
def test_the_m_step_from_sums_fits_the_models_likelihood_as_korvex_fit_does(family, rng,
                                                                            tmp_path):
    import json
    import subprocess
    make, kwargs, cli_roles = FAMILIES[family]
    frame = _write_csv(make(rng), tmp_path / "data.csv")
    fits = {mstep: korvex.GatedMixture(family, 2, n_init=2, random_state=11, mstep=mstep,
                                       **kwargs).fit(frame, "region")
            for mstep in ("sums", "library")}
    m = fits["sums"]
    own, _ = log_density(m, frame, frame["region"].to_numpy())
    assert m.log_likelihood_ == pytest.approx(own.sum(), rel=1e-9)
    assert m.log_likelihood_ == pytest.approx(fits["library"].log_likelihood_, rel=1e-9)
    cli = subprocess.run([os.environ["KORVEX_FIT_CLI"], str(tmp_path / "data.csv"),
                          "--family", family, "-k", "2", "--starts", "2", "--seed", "11",
                          "--source", "region", "--first", "north", "-q", "--mstep", "sums",
                          "--json", str(tmp_path / "fit.json")] + cli_roles,
                         capture_output=True, text=True, cwd=tmp_path)
    assert cli.returncode == 0, cli.stderr
    report = json.loads((tmp_path / "fit.json").read_text())
    assert report["settings"]["mstep"] == "sums"
    assert report["fit"]["log_likelihood"] == m.log_likelihood_


@pytest.mark.parametrize("search", ["quick", "standard", "thorough"])
def test_each_search_fits_as_korvex_fit_does_and_is_kept_with_the_model(search, rng, tmp_path):
    import json
    import subprocess
    make, kwargs, cli_roles = FAMILIES["continuous"]
    frame = _write_csv(make(rng), tmp_path / "data.csv")
    m = korvex.GatedMixture("continuous", 3, n_init=4, random_state=5, search=search,
                            **kwargs).fit(frame, "region")
    cli = subprocess.run([os.environ["KORVEX_FIT_CLI"], str(tmp_path / "data.csv"),
                          "--family", "continuous", "-k", "3", "--starts", "4", "--seed", "5",
                          "--source", "region", "--first", "north", "-q", "--search", search,
                          "--json", str(tmp_path / "fit.json")] + cli_roles,
                         capture_output=True, text=True, cwd=tmp_path)
    assert cli.returncode == 0, cli.stderr
    report = json.loads((tmp_path / "fit.json").read_text())
    assert report["settings"]["search"] == search
    assert report["fit"]["log_likelihood"] == m.log_likelihood_
    # Moves ran beyond the 4 starts, as many as the CLI's.
    assert len(report["fit"]["starts"]) > 4
    m.save(tmp_path / "model.json")
    assert korvex.GatedMixture.load(tmp_path / "model.json").get_params()["search"] == search


@pytest.mark.parametrize("family", ["independence", "logistic"])
def test_case_weights_fit_as_the_rows_repeated_and_as_korvex_fit_weighs(family, rng, tmp_path):
    import json
    import subprocess
    make, kwargs, cli_roles = FAMILIES[family]
    frame = make(rng, 150)
    weight = np.arange(len(frame)) % 4            # 0 leaves a row out
    start = rng.uniform(0.1, 0.9, len(frame))
    post = np.column_stack([start, 1 - start])
    m = korvex.GatedMixture(family, 2, tol=1e-12, **kwargs).fit(
        frame, "region", posteriors=post, sample_weight=weight)
    rows = np.repeat(np.arange(len(frame)), weight)
    r = korvex.GatedMixture(family, 2, tol=1e-12, **kwargs).fit(
        frame.iloc[rows].reset_index(drop=True), "region", posteriors=post[rows])
    assert m.log_likelihood_ == pytest.approx(r.log_likelihood_, rel=1e-9)
    assert m.bic_ == pytest.approx(r.bic_, rel=1e-9)
    np.testing.assert_allclose(m.gates_, r.gates_, rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(m.weights_, r.weights_, rtol=1e-9)
    # korvex-fit --weights reads the same column and gives the same bits.
    frame["w"] = weight
    frame = _write_csv(frame, tmp_path / "data.csv")
    p = korvex.GatedMixture(family, 2, n_init=2, random_state=5, **kwargs).fit(
        frame.drop(columns="w"), "region", sample_weight=frame["w"])
    cli = subprocess.run([os.environ["KORVEX_FIT_CLI"], str(tmp_path / "data.csv"),
                          "--family", family, "-k", "2", "--starts", "2", "--seed", "5",
                          "--source", "region", "--weights", "w", "-q",
                          "--json", str(tmp_path / "fit.json")] + cli_roles,
                         capture_output=True, text=True, cwd=tmp_path)
    assert cli.returncode == 0, cli.stderr
    assert json.loads((tmp_path / "fit.json").read_text())["fit"]["log_likelihood"] == \
        p.log_likelihood_
    bad = weight.astype(float)
    bad[7] = -1.0
    with pytest.raises(ValueError, match=r"7, column \"sample_weight\": weight -1 is not"):
        korvex.GatedMixture(family, 2, **kwargs).fit(frame.drop(columns="w"), "region",
                                                     sample_weight=bad)


def test_a_numpy_array_with_any_two_source_labels(rng):
    make, _, _ = FAMILIES["continuous"]
    frame = make(rng)
    X = frame[["x1", "x2"]].to_numpy()
    codes = np.where(frame["region"] == "north", 7.5, -2.0)
    m = korvex.GatedMixture(random_state=3, n_init=2, first=7.5).fit(X, codes)
    ref = korvex.GatedMixture(random_state=3, n_init=2).fit(frame, "region")
    # The same model: first source "north" = 7.5 in both.
    assert m.log_likelihood_ == ref.log_likelihood_
    assert list(m.sources_) == ["7.5", "-2"] and not hasattr(m, "feature_names_in_")
    assert m.n_features_in_ == 2 and list(m.continuous_) == ["x0", "x1"]


def test_roles_by_type_only_when_none_is_named(rng):
    frame = FAMILIES["independence"][0](rng)
    by_type = korvex.GatedMixture("independence", random_state=1).fit(frame, "region")
    assert list(by_type.continuous_) == ["x1", "x2"]
    assert list(by_type.categorical_) == ["colour", "grade"]
    assert by_type.category_labels_["colour"] == ["blue", "green", "red"]
    assert by_type.notes_ == ['roles by type (none was named): continuous "x1", "x2"; '
                              'categorical "colour", "grade"']
    named = korvex.GatedMixture("independence", cont=["x1", "x2"], cat=["colour", "grade"],
                                random_state=1).fit(frame, "region")
    assert named.log_likelihood_ == by_type.log_likelihood_ and named.notes_ == []
    # Once a role is named, the columns without one are left out.
    frame["noise"] = rng.normal(size=len(frame))
    cat_only = korvex.GatedMixture("independence", cat=["colour", "grade"],
                                   random_state=1).fit(frame, "region")
    assert list(cat_only.continuous_) == [] and list(cat_only.categorical_) == ["colour", "grade"]
    # Only the model's columns are needed to evaluate.
    named.predict(frame[["x2", "colour", "x1", "grade"]])
    # An identifier is refused as categorical, by type or by name.
    frame["id"] = [f"case{i}" for i in range(len(frame))]
    for kwargs in ({}, {"cont": ["x1"], "cat": ["id"]}):
        with pytest.raises(ValueError, match='column "id" holds a different label in every row'):
            korvex.GatedMixture("independence", random_state=1, **kwargs).fit(frame, "region")


def test_random_state_kinds(rng):
    frame = FAMILIES["continuous"][0](rng)
    fits = [korvex.GatedMixture(n_init=2, random_state=r).fit(frame, "region").log_likelihood_
            for r in (np.random.RandomState(4), np.random.RandomState(4),
                      np.random.default_rng(9), np.random.default_rng(9))]
    assert fits[0] == fits[1] and fits[2] == fits[3]
    with pytest.raises(ValueError, match="random_state"):
        korvex.GatedMixture(random_state=-1).fit(frame, "region")


def test_threads_do_not_change_the_bits(rng):
    frame = FAMILIES["location"][0](rng)
    fits = [korvex.GatedMixture("location", n_init=3, random_state=4, n_jobs=j).fit(frame, "region")
            for j in (1, 4, None)]
    for m in fits[1:]:
        assert m.log_likelihood_ == fits[0].log_likelihood_
        np.testing.assert_array_equal(m.posteriors_, fits[0].posteriors_)


def test_a_failed_fit_leaves_the_estimator_as_it_was(rng):
    frame = FAMILIES["continuous"][0](rng)
    m = korvex.GatedMixture(random_state=2).fit(frame, "region")
    before = {k: copy.deepcopy(v) for k, v in vars(m).items() if k.endswith("_")}
    broken = frame.copy()
    broken.loc[17, "x2"] = np.nan
    with pytest.raises(ValueError, match=r'^Input X contains NaN\. The first is at X index 17, '
                                         r'column "x2"\.$'):
        m.fit(broken, "region")
    with pytest.raises(ValueError, match=r'^Input X contains NaN\. The first is at X row 17, '
                                         r'column "x1"\.$'):
        m.fit(broken[["x2", "x1"]].to_numpy()[:, ::-1], broken["region"])
    after = {k: v for k, v in vars(m).items() if k.endswith("_")}
    assert before.keys() == after.keys()
    for k in before:
        np.testing.assert_array_equal(np.asarray(before[k], dtype=object),
                                      np.asarray(after[k], dtype=object), err_msg=k)


def test_ctrl_c_cancels_through_the_progress_callback(rng, monkeypatch):
    frame = FAMILIES["continuous"][0](rng)
    m = korvex.GatedMixture(random_state=2, tol=1e-300, max_iter=100000)
    seen = []

    def interrupt_at_third(self, p):
        seen.append(p.iteration)
        if len(seen) == 3:
            os.kill(os.getpid(), signal.SIGINT)

    monkeypatch.setattr(korvex.estimator._Reporter, "update", interrupt_at_third)
    with pytest.raises(KeyboardInterrupt):
        m.fit(frame, "region")
    assert 3 <= len(seen) < 10 and not hasattr(m, "weights_")
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_non_convergence_is_a_convergence_warning(rng):
    frame = FAMILIES["continuous"][0](rng)
    with pytest.warns(ConvergenceWarning):
        m = korvex.GatedMixture(random_state=2, max_iter=2).fit(frame, "region")
    assert not m.converged_ and m.n_iter_ <= 3


def test_warm_start_and_starting_posteriors(rng):
    frame = FAMILIES["continuous"][0](rng)
    m = korvex.GatedMixture(random_state=2, n_init=3).fit(frame, "region")
    warm = clone(m).set_params(warm_start=True)
    warm.posteriors_ = m.posteriors_
    warm.fit(frame, "region")
    assert warm.n_iter_ <= 3
    assert warm.log_likelihood_ == pytest.approx(m.log_likelihood_, rel=1e-7)
    hard = np.eye(2)[m.labels_]
    again = korvex.GatedMixture(random_state=99).fit(frame, "region", posteriors=hard)
    assert again.log_likelihood_ == pytest.approx(m.log_likelihood_, rel=1e-7)
    with pytest.raises(ValueError, match="posteriors"):
        korvex.GatedMixture().fit(frame, "region", posteriors=hard[:10])


def test_pickled_and_copied_models_predict_the_same_bits(family_fit):
    m, frame = family_fit
    for other in (pickle.loads(pickle.dumps(m)), copy.deepcopy(m)):
        np.testing.assert_array_equal(other.predict_proba(frame, "region"),
                                      m.predict_proba(frame, "region"))
        assert other.log_likelihood_ == m.log_likelihood_


def test_a_pickle_holding_the_request_under_its_old_key_loads_and_predicts_the_same(
        family_fit, monkeypatch):
    # Pickles written before the rename hold the request as an instance of
    # the old request class under the old key; this writes one that way.
    from korvex import estimator
    m, frame = family_fit

    class _Spec:
        pass
    _Spec.__module__, _Spec.__qualname__ = "korvex.estimator", "_Spec"
    old = _Spec()
    old.__dict__.update(vars(m._fitted.request))
    monkeypatch.setattr(estimator._Fitted, "__getstate__",
                        lambda self: {"spec": old, "model": self.fit.to_json()})
    estimator._Spec = _Spec
    try:
        data = pickle.dumps(m)
    finally:
        del estimator._Spec
    monkeypatch.undo()
    assert b"_Spec" in data and b"_Request" not in data
    loaded = pickle.loads(data)
    assert type(loaded._fitted.request) is estimator._Request
    np.testing.assert_array_equal(loaded.predict_proba(frame, "region"),
                                  m.predict_proba(frame, "region"))
    np.testing.assert_array_equal(loaded.score_samples(frame, "region"),
                                  m.score_samples(frame, "region"))


def test_repr_names_the_parameters_that_differ():
    assert repr(korvex.GatedMixture("location", 3, location="site", n_init=10)) == \
        "GatedMixture(family='location', location='site', n_experts=3, n_init=10)"


@pytest.mark.parametrize("tqdm", [True, False], ids=["tqdm bar", "lines"])
def test_verbose_reports_on_standard_error_only(rng, capfd, monkeypatch, tqdm):
    if not tqdm:
        monkeypatch.setitem(sys.modules, "tqdm.auto", None)   # import fails
    frame = FAMILIES["continuous"][0](rng)
    korvex.GatedMixture(random_state=2, n_init=2, verbose=2).fit(frame, "region")
    out = capfd.readouterr()
    assert out.out == ""
    assert "iteration 1" in out.err and ("%|" in out.err) == tqdm


def test_progress_bars_follow_the_phases_and_stop_at_their_totals(rng, capfd):
    pytest.importorskip("tqdm")
    frame = FAMILIES["continuous"][0](rng)
    korvex.GatedMixture(random_state=2, n_init=6, verbose=1,
                        standard_errors=True).fit(frame, "region")
    err = capfd.readouterr().err
    draws = re.findall(r"korvex K=2 ([a-z ()0-9]+?):\s+\d+%\|[^|]*\|\s+(\d+)/(\d+)", err)
    assert draws, err
    phases = []
    for phase, done, total in draws:
        assert int(done) <= int(total), (phase, done, total)
        if not phases or phases[-1] != phase:
            phases.append(phase)
    assert phases[0] == "starts" and "moves (round 1)" in phases
    assert phases[-1] == "standard errors"
    # Every bar is drawn a few times and closed at its total, not once per E-step.
    assert len(draws) < 20 * len(phases)
    last = {}
    for phase, done, total in draws:
        last[phase] = (done, total)
    assert all(done == total for done, total in last.values()), last


def test_unfitted_model(rng):
    with pytest.raises(NotFittedError):
        korvex.GatedMixture().predict(np.zeros((3, 2)))


BAD = [
    ("unknown family", dict(family="gaussian"), {}, ValueError, "family"),
    ("zero experts", dict(n_experts=0), {}, ValueError, "expert"),
    ("unknown column", dict(cont=["x1", "nope"]), {}, ValueError, "nope"),
    ("three sources", {}, dict(y=np.repeat(["a", "b", "c"], 20)), ValueError, "source|region"),
    ("one source", {}, dict(y=np.repeat("a", 60)), ValueError, "source"),
    ("no such first source", dict(first="west"), {}, ValueError, "west"),
    ("labels in the continuous family", {}, dict(X="with text"), ValueError, "text"),
    ("logistic without response", dict(family="logistic"), {}, ValueError, "response"),
    ("missing source", {}, dict(y=None), ValueError, "requires y"),
    ("negative tolerance", dict(tol=-1.0), {}, ValueError, "tol"),
    ("unknown M-step", dict(mstep="newton"), {}, ValueError, "mstep"),
    ("unknown search", dict(search="fast"), {}, ValueError, "search"),
]


@pytest.mark.parametrize("what,params,data,exc,text", BAD, ids=[b[0] for b in BAD])
def test_wrong_input_is_a_value_error_naming_it(rng, what, params, data, exc, text):
    frame = pd.DataFrame({"x1": rng.normal(size=60), "x2": rng.normal(size=60)})
    y = data.get("y", np.repeat(["north", "south"], 30))
    if data.get("X") == "with text":
        frame["text"] = "t"
    with pytest.raises(exc, match=text):
        korvex.GatedMixture(**params).fit(frame, y)


def test_evaluation_errors_name_row_and_column(family_fit):
    m, frame = family_fit
    broken = frame.copy()
    broken.index += 100
    column = m.model_columns_[0]
    numeric = broken[column].dtype.kind == "f"
    broken.loc[104, column] = np.nan if numeric else None
    # NaN in a numeric column in scikit-learn's words, a missing label in the
    # engine's.
    expected = (rf'^Input X contains NaN\. The first is at X index 104, column "{column}"\.$'
                if numeric else rf'^X index 104, column "{column}": missing value$')
    with pytest.raises(ValueError, match=expected):
        m.predict(broken, "region")
    with pytest.raises(ValueError, match="missing"):
        m.predict(frame.drop(columns=column))


def test_an_unseen_label_is_named_with_its_row(rng):
    frame = FAMILIES["independence"][0](rng)
    m = korvex.GatedMixture("independence", random_state=0).fit(frame, "region")
    new = frame.head(5).copy()
    new.loc[3, "colour"] = "purple"
    with pytest.raises(ValueError, match=r'X index 3, column "colour".*purple'):
        m.predict_proba(new)


def test_a_saved_model_predicts_the_same_bits_here_and_in_korvex_fit(family_fit, tmp_path):
    import subprocess
    m, frame = family_fit
    m.save(tmp_path / "model.json")
    loaded = korvex.GatedMixture.load(tmp_path / "model.json")
    assert loaded.family == m.family and loaded.n_experts_ == m.n_experts_
    np.testing.assert_array_equal(loaded.gates_, m.gates_)
    np.testing.assert_array_equal(loaded.predict_proba(frame, "region"), m.posteriors_)
    # Half the sources unknown: korvex-fit's predict reads the same file.
    half = frame.astype({"region": object})
    half.loc[::2, "region"] = None
    half.to_csv(tmp_path / "new.csv", index=False, float_format="%.17g")
    new = pd.read_csv(tmp_path / "new.csv", keep_default_na=False, na_values=[""],
                      float_precision="round_trip")
    run = subprocess.run([os.environ["KORVEX_FIT_CLI"], "predict", "--model",
                          str(tmp_path / "model.json"), str(tmp_path / "new.csv"),
                          "-o", str(tmp_path / "out.csv")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = pd.read_csv(tmp_path / "out.csv", float_precision="round_trip")
    K = m.n_experts_
    np.testing.assert_array_equal(out[[f"post_{k + 1}" for k in range(K)]].to_numpy(),
                                  loaded.predict_proba(new, "region"))
    np.testing.assert_array_equal(out["log_density"], loaded.score_samples(new, "region"))
    np.testing.assert_array_equal(out[["prob_first", "prob_second"]].to_numpy(),
                                  loaded.source_proba(new))


def test_standard_errors_of_one_expert_are_the_textbook_ones(rng):
    # With one expert the mean is the sample mean (information n / sigma^2
    # per coordinate) and the gate a logistic regression of the source on
    # the columns, whose information is Z' diag(p (1 - p)) Z.
    from simulate import weighted_logistic_mle
    frame = FAMILIES["continuous"][0](rng, n=800)
    m = korvex.GatedMixture(n_experts=1, standard_errors=True, random_state=0).fit(frame, "region")
    n = len(frame)
    np.testing.assert_allclose(m.se_["means_"][0], np.sqrt(np.diag(m.covariances_[0]) / n),
                               rtol=1e-4)
    Z = frame[list(m.gate_columns_)].to_numpy()
    gate, se = weighted_logistic_mle(Z, (frame["region"] == "south").to_numpy(float), np.ones(n))
    np.testing.assert_allclose(m.gates_[0], gate, rtol=1e-6)
    np.testing.assert_allclose(m.se_["gates_"][0], se, rtol=1e-4)
    np.testing.assert_allclose(m.z_["gates_"], m.gates_ / m.se_["gates_"], rtol=1e-12)
    assert m.se_["covariances_"].shape == m.covariances_.shape and 0 < m.p_["gates_"].min() <= 1

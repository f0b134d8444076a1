"""Fitting on a Dask cluster, with the model and the rules of the engine.

``fit`` takes a ``dask.dataframe`` or ``dask.array`` partitioned by rows (read
from CSV files, zarr or .npy arrays, or built in memory) and a
``distributed.Client`` (a local cluster of processes when none is given).

The data stay on the workers: every partition is checked, coded and scaled
once and kept there.  Each EM iteration is one pass over the partitions, in
which every worker runs the library's E-step on its partitions and returns
their posterior sums; the client adds them in partition order, forms the
weights, means, covariances, category probabilities and cell means as the
engine does, and refits every source gate (and, in the logistic family, every
expert's regression) by Newton steps whose score and information are sums
over the partitions too.  Only sums whose size grows with K p^2 travel.

The rules are the engine's: continuous columns divided by their standard
deviation (not centred), labels coded in numeric order when they are all
numbers and in byte order otherwise, convergence when the log-likelihood in
the scaled units changes by at most ``tolerance`` relative to its previous
value, a start abandoned when an expert loses its individuals or its
covariance its positive definiteness.  Starting values come from the engine
itself, fitted on a sample of the rows; ``posteriors`` gives starting
posteriors instead, the start the engine takes from its "posteriors" option.
"""
from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass, field

import numpy as np

from . import _reductions as R

__all__ = ["fit", "DistributedFit", "DistributedFitError"]

FAMILIES = ("continuous", "independence", "location", "logistic")

# The engine's Newton iteration for a weighted logistic regression: at most
# this many accepted steps, each halved at most this often, stopped when a
# step gains less than this relative amount of log-likelihood.
_NEWTON_STEPS = 50
_NEWTON_HALVINGS = 30
_NEWTON_GAIN = 1e-12
# A Cholesky pivot of a correlation matrix below this is taken as singular.
_MIN_RELATIVE_PIVOT = 1e-12


class DistributedFitError(RuntimeError):
    """The data were refused, or the fit failed (the engine's reasons)."""


# --------------------------------------------------------------------------
# Roles and columns.
# --------------------------------------------------------------------------

@dataclass
class _Roles:
    family: str
    source: object
    first: object
    continuous: list
    categorical: list
    location: object
    response: object
    covariates: list

    def label_columns(self):
        cols = [self.source] + list(self.categorical)
        if self.response is not None:
            cols.append(self.response)
        return cols

    def numeric_columns(self):
        return list(self.continuous) + list(self.covariates)


def _check_roles(r: _Roles):
    def need(ok, message):
        if not ok:
            raise DistributedFitError(message)
    need(r.family in FAMILIES, f"family: must be one of {', '.join(FAMILIES)}, got {r.family!r}")
    need(r.source is not None, "source: the source column is not named")
    need(r.first is not None, "first: the first source's value is not given")
    fam = r.family
    if fam == "continuous":
        need(r.continuous, "the continuous family needs continuous columns")
        need(not r.categorical, "the continuous family takes no categorical columns")
    elif fam == "independence":
        need(r.continuous or r.categorical,
             "the independence family needs continuous or categorical columns")
    elif fam == "location":
        need(r.location is not None, "the location family needs a location column")
        need(r.continuous, "the location family needs continuous columns")
    else:
        need(r.response is not None, "the logistic family needs a binary response column")
        need(r.continuous or r.categorical,
             "the logistic family's source gates need continuous or categorical columns")
    if fam != "location":
        need(r.location is None, f"the {fam} family takes no location column")
    if fam != "logistic":
        need(r.response is None and not r.covariates,
             f"the {fam} family takes no response or expert covariates")
    seen = set()
    for c in [r.source] + r.continuous + r.categorical + (
            [r.response] + r.covariates if fam == "logistic" else []):
        need(c not in seen, f"column {_q(c)} is given more than one role")
        seen.add(c)
    if fam == "location" and r.location not in r.categorical:
        r.categorical = r.categorical + [r.location]


def make_roles(family, *, source, first, continuous=(), categorical=(), location=None,
               response=None, covariates=()) -> _Roles:
    """The columns' roles, checked as the engine checks them."""
    roles = _Roles(family, source, first, list(continuous), list(categorical), location,
                   response, list(covariates))
    _check_roles(roles)
    return roles


def _q(name) -> str:
    return '"' + str(name) + '"'


def _column(part, name):
    """Column ``name`` of a partition (pandas frame or 2-d numpy array)."""
    if isinstance(part, np.ndarray):
        return part[:, name]
    return part[name].to_numpy()


def _is_numeric(values) -> bool:
    return values.dtype.kind in "biuf"


def _missing(values) -> np.ndarray:
    if _is_numeric(values):
        return np.isnan(values) if values.dtype.kind == "f" else np.zeros(values.shape, bool)
    import pandas as pd
    return np.asarray(pd.isna(values))


_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def _number_label(v: float) -> str:
    """The label of a number: its shortest round-trip decimal form."""
    from ._columns import label_of
    return label_of(float(v)).decode()


# --------------------------------------------------------------------------
# Workers: first look at a partition, then its block.
# --------------------------------------------------------------------------

def _inspect(part, roles: _Roles, sample_rows: int, seed: int, index: int):
    """What the client needs from a partition before coding and scaling it."""
    n = int(part.shape[0])
    out = {"n": n, "bad": None, "labels": {}, "numeric": {}, "moments": {}, "sample": None}
    for name in roles.label_columns() + roles.numeric_columns():
        v = _column(part, name)
        miss = _missing(v)
        if name in roles.numeric_columns():
            if not _is_numeric(v):
                import pandas as pd
                number = pd.to_numeric(pd.Series(v), errors="coerce").to_numpy()
                wrong = np.flatnonzero(np.isnan(number) & ~miss)
                if wrong.size:
                    i = int(wrong[0])
                    out["bad"] = out["bad"] or (i, name, f"non-numeric value {_q(v[i])}")
                    continue
                v = number
            bad = ~np.isfinite(v.astype(np.float64))
            if bad.any():
                i = int(np.flatnonzero(bad)[0])
                what = "missing value" if miss[i] else "non-finite value"
                out["bad"] = out["bad"] or (i, name, what)
        elif miss.any():
            out["bad"] = out["bad"] or (int(np.flatnonzero(miss)[0]), name, "missing value")
    if out["bad"] is not None or n == 0:
        return out
    for name in roles.label_columns():
        v = _column(part, name)
        if _is_numeric(v):
            vals, first = np.unique(v.astype(np.float64), return_index=True)
            out["labels"][name] = ("numeric", vals, first)
        else:
            vals, first = np.unique(v.astype(str), return_index=True)
            out["labels"][name] = ("text", vals, first)
    for name in roles.numeric_columns():
        v = _column(part, name).astype(np.float64)
        out["numeric"][name] = (float(v.min()), float(v.max()))
    x = np.column_stack([_column(part, c).astype(np.float64) for c in roles.continuous]) \
        if roles.continuous else np.zeros((n, 0))
    mean = x.mean(axis=0)
    out["moments"] = (mean, ((x - mean) ** 2).sum(axis=0))
    same = np.zeros((x.shape[1], x.shape[1]), bool)
    for a in range(x.shape[1]):
        for b in range(a + 1, x.shape[1]):
            same[a, b] = np.array_equal(x[:, a], x[:, b])
    out["same"] = same
    # Rows for the engine's starts: a seeded random share of the partition,
    # plus the first row of every label, so that the sample's codes are the
    # whole data's.
    rng = np.random.default_rng([seed, index])
    take = set(rng.choice(n, size=min(sample_rows, n), replace=False).tolist())
    for _, _, first in out["labels"].values():
        take.update(int(i) for i in first)
    rows = np.array(sorted(take), dtype=np.int64)
    out["sample"] = {c: _column(part, c)[rows] for c in _all_columns(roles)}
    return out


def _all_columns(roles: _Roles):
    cols = []
    for c in roles.label_columns() + roles.numeric_columns():
        if c not in cols:
            cols.append(c)
    return cols


@dataclass
class _Coding:
    """The whole data set's coding and scaling, sent to every partition."""
    kind: dict                 # label column -> "numeric" or "text"
    labels: dict               # label column -> labels (numbers or texts) in code order
    first_code: int            # code of the first source's label
    scale: np.ndarray          # divisors of the continuous columns
    ncats: np.ndarray
    locvar: int


def _codes(values, kind, labels) -> np.ndarray:
    import pandas as pd
    if kind == "numeric":
        return np.searchsorted(np.asarray(labels), values.astype(np.float64)).astype(np.int32) + 1
    texts = _texts(values)
    return (pd.Categorical(texts, categories=list(labels)).codes + 1).astype(np.int32)


def _texts(values) -> np.ndarray:
    """Labels as texts; numbers in their shortest form, as the engine labels them."""
    if _is_numeric(values):
        return np.array([_number_label(v) for v in values.astype(np.float64)], dtype=object)
    return values.astype(str)


def _prepare(part, roles: _Roles, coding: _Coding):
    """A partition's block: rows in source order, columns coded and scaled."""
    n = int(part.shape[0])
    src = _codes(_column(part, roles.source), coding.kind[roles.source],
                 coding.labels[roles.source])
    second = src != coding.first_code
    order = np.argsort(second, kind="stable")
    nsplit = int(n - second.sum())
    x = np.column_stack([_column(part, c).astype(np.float64) for c in roles.continuous]) \
        if roles.continuous else np.zeros((n, 0))
    x = x / coding.scale[None, :]
    cat = np.column_stack([_codes(_column(part, c), coding.kind[c], coding.labels[c])
                           for c in roles.categorical]) if roles.categorical else \
        np.zeros((n, 0), np.int32)
    design = y = None
    if roles.family == "logistic":
        z = [_column(part, c).astype(np.float64) for c in roles.covariates]
        design = np.column_stack([np.ones(n)] + z)[order]
        resp = _codes(_column(part, roles.response), coding.kind[roles.response],
                      coding.labels[roles.response])
        y = (resp == 2).astype(np.float64)[order]
    return R.Block(roles.family, order, nsplit, x[order], cat[order], coding.ncats,
                   coding.locvar, design, y)


# --------------------------------------------------------------------------
# The client: parameters from the partitions' sums.
# --------------------------------------------------------------------------

def _invert_covariance(cov):
    """(inverse, log-determinant) of a covariance matrix, through its
    correlation matrix; None when it is not positive definite."""
    p = cov.shape[0]
    v = np.diag(cov).copy()
    if not np.all(v > 0) or not np.all(np.isfinite(cov)):
        return None
    d = 1.0 / np.sqrt(v)
    r = d[:, None] * cov * d[None, :]
    r = np.tril(r) + np.tril(r, -1).T
    try:
        low = np.linalg.cholesky(r)
    except np.linalg.LinAlgError:
        return None
    pivots = np.diag(low) ** 2
    if not np.all(pivots > _MIN_RELATIVE_PIVOT):
        return None
    rinv = np.linalg.solve(r, np.eye(p)) if p else np.zeros((0, 0))
    rinv = 0.5 * (rinv + rinv.T)
    return d[:, None] * rinv * d[None, :], float(np.sum(np.log(pivots)) + np.sum(np.log(v)))


def _factor_covariances(params, iteration):
    cov = params["cov"]
    p, _, nexp = cov.shape
    covinv, detcov, logdet = np.zeros_like(cov), np.zeros(nexp), np.zeros(nexp)
    for k in range(nexp):
        got = _invert_covariance(cov[:, :, k])
        det = math.exp(got[1]) if got is not None else 0.0
        if got is None or not (det > 0.0) or not math.isfinite(det):
            raise DistributedFitError(
                f"the covariance matrix of expert {k + 1} is not positive definite at iteration "
                f"{iteration}; try fewer experts")
        covinv[:, :, k], detcov[k], logdet[k] = got[0], det, got[1]
    params.update(covinv=np.asfortranarray(covinv), detcov=detcov, logdet=logdet)


def _symmetric_lower(cross, wsum):
    """Covariances from cross-products: the lower triangle divided, mirrored."""
    cov = cross / wsum[None, None, :]
    for k in range(cov.shape[2]):
        low = np.tril(cov[:, :, k])
        cov[:, :, k] = low + np.tril(low, -1).T
    return np.asfortranarray(cov)


class _Newton:
    """Newton steps with halving on K weighted logistic log-likelihoods at
    once, each step's terms a sum over the partitions (the engine's rules:
    a step is halved until the log-likelihood does not decrease, and the
    iteration stops when a step gains less than a relative 1e-12, when the
    information is not positive definite, or after 50 steps).

    Every evaluation is a round over the cluster, so a step whose predicted
    gain (half the score times the step) is already below the stopping
    threshold is taken without one: its true gain differs from the
    prediction by far less than the threshold, and evaluating it could only
    add halvings against rounding noise in the sums."""

    def __init__(self, coefs, terms):
        self.coef = np.array(coefs, dtype=np.float64, copy=True)    # q x K
        self.ll, self.score, self.info = (np.array(t, copy=True) for t in terms)
        nexp = self.coef.shape[1]
        self.done = np.zeros(nexp, bool)
        self.steps = np.zeros(nexp, int)
        self.halvings = np.zeros(nexp, int)
        self.t = np.ones(nexp)
        self.delta = np.zeros_like(self.coef)
        for k in range(nexp):
            self._plan(k)

    def _plan(self, k):
        try:
            low = np.linalg.cholesky(self.info[:, :, k])
        except np.linalg.LinAlgError:
            self.done[k] = True
            return
        delta = np.linalg.solve(low.T, np.linalg.solve(low, self.score[:, k]))
        if not np.all(np.isfinite(delta)):
            self.done[k] = True
            return
        self.delta[:, k], self.t[k], self.halvings[k] = delta, 1.0, 0
        if 0.5 * float(self.score[:, k] @ delta) <= _NEWTON_GAIN * max(1.0, abs(self.ll[k])):
            self.coef[:, k] += delta
            self.done[k] = True

    def trial(self):
        return self.coef + self.t[None, :] * self.delta

    def update(self, trial, terms):
        ll, score, info = terms
        for k in np.flatnonzero(~self.done):
            if ll[k] >= self.ll[k]:
                gain = ll[k] - self.ll[k]
                self.coef[:, k] = trial[:, k]
                self.ll[k], self.score[:, k], self.info[:, :, k] = ll[k], score[:, k], info[:, :, k]
                self.steps[k] += 1
                if gain <= _NEWTON_GAIN * max(1.0, abs(ll[k])) or self.steps[k] == _NEWTON_STEPS:
                    self.done[k] = True
                else:
                    self._plan(k)
            else:
                self.t[k] *= 0.5
                self.halvings[k] += 1
                if self.halvings[k] == _NEWTON_HALVINGS:
                    self.done[k] = True


def _combine_terms(parts, key):
    ll = R.combine([{"v": p[key][0]} for p in parts], "v")
    score = R.combine([{"v": p[key][1]} for p in parts], "v")
    info = R.combine([{"v": p[key][2]} for p in parts], "v")
    return ll, score, info


class _Cluster:
    """The partitions' blocks on the workers and the rounds over them.

    What a round sends (parameters, trial coefficients) travels inside each
    partition's task, so that a task lost with its worker can run again
    anywhere; tasks are not hashed for keys, since no two rounds share
    results."""

    def __init__(self, client, blocks, maxcat, ncell):
        self.client, self.blocks, self.maxcat, self.ncell = client, blocks, maxcat, ncell
        self.its = None
        self.rounds = 0     # passes over the partitions

    def _each(self, values):
        return [values] * len(self.blocks)

    def iterate(self, params, posts=None):
        c = self.client
        n = len(self.blocks)
        # The library takes column-major arrays.
        params = {key: np.asfortranarray(v) for key, v in params.items()}
        posts = posts if posts is not None else [None] * n
        its = c.map(R.iterate, self.blocks, self._each(params), posts, [self.maxcat] * n,
                    [self.ncell] * n, pure=False)
        sums = c.gather(c.map(R.sums_of, its, pure=False))
        self.its = its
        self.rounds += 1
        return sums

    def newton(self, gate, gate_active, beta, beta_active):
        c = self.client
        self.rounds += 1
        trial = self._each((gate, gate_active, beta, beta_active))
        return c.gather(c.map(R.newton_of, self.blocks, self.its, trial, pure=False))


def _m_step(cluster, sums, params, dims, iteration):
    """New parameters from the partitions' sums (scaled units)."""
    fam = dims["family"]
    nexp = params["prop"].size
    wsum = R.combine(sums, "wsum")
    for k in range(nexp):
        if not wsum[k] > 0.0:
            raise DistributedFitError(f"expert {k + 1} has no individuals left at iteration "
                                      f"{iteration}; try fewer experts")
    total = 0.0
    for k in range(nexp):
        total += wsum[k]
    new = {"prop": wsum / total}
    ncont = dims["ncont"]
    if fam in ("independence", "location"):
        catsum = R.combine(sums, "catsum")
        ncats = dims["ncats"]
        catpr = np.zeros((len(ncats), dims["maxcat"], nexp))
        for l, nc in enumerate(ncats):
            catpr[l, :nc, :] = (catsum[:, l, :nc] / wsum[:, None]).T
        new["catpr"] = np.asfortranarray(catpr)
    if fam in ("continuous", "independence"):
        xsum = R.combine(sums, "xsum")
        mean = (xsum / wsum[:, None]).T
        cross = R.pooled_cross_products(
            sums, lambda s, k: (s["xsum"][k] / s["wsum"][k])[None, :] if s["wsum"][k] > 0
            else np.zeros((1, ncont)), lambda s, k: s["wsum"][k:k + 1],
            [mean[:, k][None, :] for k in range(nexp)])
        new["mean"] = np.asfortranarray(mean)
        new["cov"] = _symmetric_lower(cross, wsum)
    if fam == "location":
        lv, ncell = dims["locvar"], dims["ncell"]
        for k in range(nexp):
            for c in range(ncell):
                if not catsum[k, lv, c] > 0.0:
                    raise DistributedFitError(
                        f"expert {k + 1} has no individuals left in cell {c + 1} of the location "
                        f"variable at iteration {iteration}; try fewer experts")
        cxsum = R.combine(sums, "cxsum")
        cmean = np.transpose(cxsum / catsum[:, lv, :ncell][:, None, :], (2, 1, 0))
        with np.errstate(invalid="ignore", divide="ignore"):
            cross = R.pooled_cross_products(
                sums, lambda s, k: (s["cxsum"][k] / s["catsum"][k, lv, :ncell][None, :]).T,
                lambda s, k: s["catsum"][k, lv, :ncell], [cmean[:, :, k] for k in range(nexp)])
        new["cmean"] = np.asfortranarray(cmean)
        new["cov"] = _symmetric_lower(cross, wsum)

    # Gates (and the logistic family's experts) by Newton steps from the
    # current coefficients; the first terms came with the sums.
    first = [s["newton"] for s in sums]
    gates = _Newton(params["gate"].T, _combine_terms(first, "gate"))
    experts = _Newton(params["beta"], _combine_terms(first, "expert")) \
        if fam == "logistic" else None
    while not (gates.done.all() and (experts is None or experts.done.all())):
        gt = gates.trial()
        bt = experts.trial() if experts is not None else None
        parts = cluster.newton(np.asfortranarray(gt.T), ~gates.done, bt,
                               None if experts is None else ~experts.done)
        gates.update(gt, _combine_terms(parts, "gate"))
        if experts is not None:
            experts.update(bt, _combine_terms(parts, "expert"))
    new["gate"] = np.asfortranarray(gates.coef.T)
    if experts is not None:
        new["beta"] = np.asfortranarray(experts.coef)
    if fam != "logistic":
        if ncont:
            _factor_covariances(new, iteration)
        else:
            new.update(cov=np.zeros((0, 0, nexp)), covinv=np.zeros((0, 0, nexp), order="F"),
                       detcov=np.ones(nexp), logdet=np.zeros(nexp))
    return new


# --------------------------------------------------------------------------
# The result.
# --------------------------------------------------------------------------

@dataclass
class DistributedFit:
    """A distributed fit, in the data's own units.

    ``arrays`` holds the engine's names: "weights" (K), "means" (P x K),
    "covariances" (P x P x K), "category_probs" (C x M x K), "cell_means"
    (L x P x K), "expert_coefs" (Q x K), "gates" (K x G).  ``posteriors`` is
    an N x K dask array in the caller's row order (kept on the cluster while
    the client lives), or a numpy array when the fit made its own cluster.
    ``rounds`` counts the passes over the partitions: one per E-step, one per
    Newton evaluation of the gates (and experts).
    """
    family: str
    experts: int
    loglik: float
    iterations: int
    converged: bool
    trace: list
    arrays: dict
    labels: dict
    scale: np.ndarray
    individuals: int
    free_parameters: int
    posteriors: object = None
    rounds: int = 0
    params: dict = field(default_factory=dict, repr=False)

    @property
    def bic(self) -> float:
        return -2.0 * self.loglik + self.free_parameters * math.log(self.individuals)


def _free_parameters(dims, nexp):
    p, gate = dims["ncont"], dims["gate_width"]
    categories = int(sum(c - 1 for c in dims["ncats"]))
    per = gate + {"continuous": p + p * (p + 1) // 2,
                  "independence": p + p * (p + 1) // 2 + categories,
                  "location": dims["ncell"] * p + p * (p + 1) // 2 + categories,
                  "logistic": dims["nbeta"]}[dims["family"]]
    return (nexp - 1) + nexp * per


def _data_units(params, dims):
    s = dims["scale"]
    ncat = dims["ncat_gate"]
    gates = params["gate"].copy()
    gates[:, ncat:] = gates[:, ncat:] / s[None, :]
    out = {"weights": params["prop"].copy(), "gates": gates}
    fam = dims["family"]
    if fam in ("continuous", "independence"):
        out["means"] = params["mean"] * s[:, None]
    if fam != "logistic":
        out["covariances"] = params["cov"] * s[:, None, None] * s[None, :, None]
    if fam in ("independence", "location"):
        out["category_probs"] = params["catpr"].copy()
    if fam == "location":
        out["cell_means"] = params["cmean"] * s[None, :, None]
    if fam == "logistic":
        out["expert_coefs"] = params["beta"].copy()
    return out


def _scaled_units(arrays, dims):
    """Parameters in the fit's scaled units from arrays in data units."""
    s = dims["scale"]
    ncat = dims["ncat_gate"]
    gate = np.array(arrays["gates"], dtype=np.float64, copy=True)
    gate[:, ncat:] = gate[:, ncat:] * s[None, :]
    params = {"prop": np.array(arrays["weights"], dtype=np.float64), "gate": gate}
    fam = dims["family"]
    if fam in ("continuous", "independence"):
        params["mean"] = np.asfortranarray(np.asarray(arrays["means"]) / s[:, None])
    if fam != "logistic":
        params["cov"] = np.asfortranarray(
            np.asarray(arrays["covariances"]) / (s[:, None, None] * s[None, :, None]))
    if fam in ("independence", "location"):
        params["catpr"] = np.asfortranarray(arrays["category_probs"], dtype=np.float64)
    if fam == "location":
        params["cmean"] = np.asfortranarray(np.asarray(arrays["cell_means"]) / s[None, :, None])
    if fam == "logistic":
        params["beta"] = np.asfortranarray(arrays["expert_coefs"], dtype=np.float64)
    return params


# --------------------------------------------------------------------------
# fit
# --------------------------------------------------------------------------

def _partitions(data):
    """The data's row partitions as a list of dask Delayed objects."""
    import dask.array as da
    import dask.dataframe as dd
    if isinstance(data, dd.DataFrame):
        return list(data.to_delayed()), list(data.columns)
    if isinstance(data, da.Array):
        if data.ndim != 2:
            raise DistributedFitError(f"data: a dask array must have 2 dimensions, got {data.ndim}")
        if data.numblocks[1] != 1:
            data = data.rechunk({1: -1})
        return list(data.to_delayed()[:, 0]), list(range(data.shape[1]))
    raise DistributedFitError(f"data: expected a dask.dataframe.DataFrame or dask.array.Array, "
                              f"got {type(data).__name__}")


def _coding_from(inspections, roles: _Roles):
    """Codes of every label column and the continuous columns' divisors."""
    kind, labels = {}, {}
    for name in roles.label_columns():
        kinds = {i["labels"][name][0] for i in inspections if i["n"]}
        if kinds == {"numeric"}:
            vals = np.unique(np.concatenate([i["labels"][name][1] for i in inspections if i["n"]]))
            kind[name], labels[name] = "numeric", vals
            continue
        texts = set()
        for i in inspections:
            if i["n"]:
                k, vals, _ = i["labels"][name]
                texts.update(_number_label(v) for v in vals) if k == "numeric" else \
                    texts.update(str(v) for v in vals)
        ordered = sorted(texts)
        if all(_NUMBER.fullmatch(t) for t in ordered):
            ordered = sorted(ordered, key=float)          # stable: ties keep byte order
        kind[name], labels[name] = "text", ordered
    return kind, labels


def _source_codes(kind, labels, roles: _Roles):
    src = labels[roles.source]
    shown = [_number_label(v) for v in src] if kind[roles.source] == "numeric" else list(src)
    if len(src) == 1:
        raise DistributedFitError(f"column {_q(roles.source)} holds a single source "
                                  f"({_q(shown[0])}); two sources are needed")
    if len(src) > 2:
        raise DistributedFitError(f"column {_q(roles.source)} holds {len(src)} values; a source "
                                  f"column holds exactly two")
    if kind[roles.source] == "numeric":
        try:
            match = [float(roles.first) == v for v in src]
        except (TypeError, ValueError):
            match = [False, False]
    else:
        first = roles.first if isinstance(roles.first, str) else _number_label(roles.first)
        match = [first == v for v in src]
    if not any(match):
        raise DistributedFitError(f"column {_q(roles.source)} has no value {_q(roles.first)} "
                                  f"(its values are {_q(shown[0])} and {_q(shown[1])})")
    return 1 + match.index(True)


def _scale_from(inspections, roles: _Roles):
    """Standard deviations (divisor n) from the partitions' means and squared
    deviations, merged about the common mean."""
    parts = [i for i in inspections if i["n"]]
    n = sum(i["n"] for i in parts)
    p = len(roles.continuous)
    total = np.zeros(p)
    for i in parts:
        total = total + i["moments"][0] * i["n"]
    mean = total / n
    ss = np.zeros(p)
    for i in parts:
        d = i["moments"][0] - mean
        ss = ss + i["moments"][1] + i["n"] * d * d
    sd = np.sqrt(ss / n)
    return np.where((sd > 0) & np.isfinite(sd), sd, 1.0)


def _check_inspections(inspections, roles: _Roles):
    offset = 0
    for i in inspections:
        if i["bad"] is not None:
            row, name, what = i["bad"]
            raise DistributedFitError(f"row {offset + row + 1}, column {_q(name)}: {what}")
        offset += i["n"]
    if offset == 0:
        raise DistributedFitError("data: has no rows")
    parts = [i for i in inspections if i["n"]]
    for name in roles.numeric_columns():
        lo = min(i["numeric"][name][0] for i in parts)
        hi = max(i["numeric"][name][1] for i in parts)
        if lo == hi:
            raise DistributedFitError(f"column {_q(name)} is constant")
    same = np.logical_and.reduce([i["same"] for i in parts])
    for a, b in zip(*np.nonzero(same)):
        raise DistributedFitError(f"columns {_q(roles.continuous[a])} and "
                                  f"{_q(roles.continuous[b])} are the same")
    return offset


def fit(data, family: str = "continuous", *, source, first, k: int = 2, continuous=(),
        categorical=(), location=None, response=None, covariates=(), client=None,
        posteriors=None, starts=None, seed: int = 1, init=None, tolerance: float = 1e-8,
        max_iterations: int = 500, sample: int = 100_000, progress=None) -> DistributedFit:
    """Fits a two-source mixture of experts to ``data`` on a Dask cluster.

    Columns are named as in the data frame (integers for a dask array):
    ``source`` with the value ``first`` marking the first source;
    ``continuous``, ``categorical``, ``location`` (location family),
    ``response`` and ``covariates`` (logistic family) as for the engine.

    Starting values: with ``posteriors`` (N x K, the caller's row order,
    rows summing to 1; numpy or dask) the first M-step is taken from them;
    otherwise the engine fits ``starts`` starts (strategy ``init``, ``seed``)
    on a sample of about ``sample`` rows and the distributed EM continues from
    the best.  ``progress(iteration, loglik, change)`` is called on the client
    after every E-step.  Raises DistributedFitError with the engine's reasons.
    """
    roles = make_roles(family, source=source, first=first, continuous=continuous,
                       categorical=categorical, location=location, response=response,
                       covariates=covariates)
    if not (isinstance(k, (int, np.integer)) and k >= 1):
        raise DistributedFitError(f"k: the number of experts must be a positive integer, got {k!r}")
    own_client = client is None
    if own_client:
        from distributed import Client, LocalCluster
        cluster = LocalCluster(n_workers=min(os.cpu_count() or 1, 8), threads_per_worker=1,
                               processes=True, dashboard_address=":0")
        client = Client(cluster)
    try:
        return _fit(data, roles, int(k), client, posteriors, starts, seed, init, tolerance,
                    max_iterations, sample, progress, own_client)
    finally:
        if own_client:
            client.close()
            cluster.close()


def _fit(data, roles, nexp, client, posteriors, starts, seed, init, tolerance, max_iterations,
         sample, progress, own_client):
    from dask import delayed
    parts, columns = _partitions(data)
    for c in _all_columns(roles) + ([roles.location] if roles.location is not None else []):
        if c not in columns:
            raise DistributedFitError(f"column {_q(c)}: not in the data (its columns are "
                                      f"{', '.join(map(str, columns))})")
    share = max(1, -(-sample // max(1, len(parts))))
    inspections = client.gather(client.compute(
        [delayed(_inspect)(p, roles, share, seed, i) for i, p in enumerate(parts)]))
    n = _check_inspections(inspections, roles)
    kind, labels = _coding_from(inspections, roles)
    first_code = _source_codes(kind, labels, roles)
    if roles.family == "logistic" and len(labels[roles.response]) != 2:
        raise DistributedFitError(f"column {_q(roles.response)} holds "
                                  f"{len(labels[roles.response])} values; the response must "
                                  f"be binary")
    for c in roles.categorical:
        if len(labels[c]) == 1:
            raise DistributedFitError(f"column {_q(c)} is constant")
    ncats = np.array([len(labels[c]) for c in roles.categorical], dtype=np.int32)
    locvar = roles.categorical.index(roles.location) if roles.family == "location" else -1
    coding = _Coding(kind, labels, first_code, _scale_from(inspections, roles), ncats, locvar)
    ncat_gate = 0 if roles.family == "continuous" else len(roles.categorical)
    dims = {"family": roles.family, "ncont": len(roles.continuous), "ncats": ncats,
            "maxcat": int(ncats.max(initial=0)), "locvar": locvar,
            "ncell": int(ncats[locvar]) if locvar >= 0 else 0, "scale": coding.scale,
            "ncat_gate": ncat_gate, "gate_width": ncat_gate + len(roles.continuous),
            "nbeta": len(roles.covariates) + 1}
    if _free_parameters(dims, nexp) >= n:
        raise DistributedFitError(f"{n} individuals are too few for the "
                                  f"{_free_parameters(dims, nexp)} parameters of {nexp} experts")

    sizes = [i["n"] for i in inspections]
    blocks = client.compute([delayed(_prepare)(p, roles, coding) for p in parts])
    cluster = _Cluster(client, blocks, dims["maxcat"], dims["ncell"])

    if posteriors is not None:
        post_parts = client.compute(_posterior_partitions(posteriors, sizes, nexp))
        params = {"prop": np.full(nexp, 1.0 / nexp),
                  "gate": np.zeros((nexp, dims["gate_width"])),
                  "beta": np.zeros((dims["nbeta"], nexp), order="F")}
        if roles.family != "logistic":
            params.pop("beta")
        sums = cluster.iterate(params, post_parts)
        params = _m_step(cluster, sums, params, dims, 0)
    else:
        from . import _engine_start
        arrays = _engine_start.best_start(inspections, roles, nexp, starts, seed, init,
                                          tolerance, max_iterations)
        params = _scaled_units(arrays, dims)
        if roles.family != "logistic":
            _factor_covariances(params, 0)

    jacobian = 0.0 if roles.family == "logistic" else n * float(np.sum(np.log(coding.scale)))
    trace, scaled, converged, it = [], [], False, 0
    for it in range(max_iterations + 1):
        sums = cluster.iterate(params)
        ll = 0.0
        for s in sums:
            ll += s["loglik"]
        if not math.isfinite(ll):
            raise DistributedFitError(f"the log-likelihood is not finite at iteration {it}; "
                                      f"try fewer experts")
        change = 0.0 if it == 0 else _relative_change(scaled[-1], ll)
        done = it > 0 and abs(ll - scaled[-1]) <= tolerance * abs(scaled[-1])
        scaled.append(ll)
        trace.append(ll - jacobian)
        if progress is not None:
            progress(it, ll - jacobian, change)
        if done:
            converged = True
            break
        if it == max_iterations:
            break
        params = _m_step(cluster, sums, params, dims, it + 1)

    post = _posteriors_out(client, cluster, sizes, nexp, own_client)
    return DistributedFit(
        family=roles.family, experts=nexp, loglik=trace[-1], iterations=it, converged=converged,
        trace=trace, arrays=_data_units(params, dims),
        labels={c: list(v) for c, v in labels.items()}, scale=coding.scale, individuals=n,
        free_parameters=_free_parameters(dims, nexp), posteriors=post, rounds=cluster.rounds,
        params=params)


def _relative_change(previous, current):
    return (current - previous) / abs(previous) if previous != 0 else current - previous


def _posterior_partitions(posteriors, sizes, nexp):
    """The starting posteriors cut at the data's partition boundaries."""
    import dask.array as da
    post = posteriors if isinstance(posteriors, da.Array) else da.from_array(
        np.asarray(posteriors, dtype=np.float64))
    if post.shape != (sum(sizes), nexp):
        raise DistributedFitError(f"posteriors: expected shape ({sum(sizes)}, {nexp}), "
                                  f"got {post.shape}")
    post = post.rechunk((tuple(sizes), nexp))
    return list(post.to_delayed()[:, 0])


def _posteriors_out(client, cluster, sizes, nexp, own_client):
    import dask.array as da
    futures = client.map(R.posteriors_of, cluster.blocks, cluster.its, pure=False)
    # Computed before the blocks are let go of, which the futures need.
    client.gather(client.map(R.nothing, futures, pure=False))
    if own_client:
        return np.concatenate(client.gather(futures), axis=0)
    return da.concatenate([da.from_delayed(f, shape=(n, nexp), dtype=np.float64)
                           for f, n in zip(futures, sizes)], axis=0)

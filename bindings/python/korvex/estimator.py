"""GatedMixture: EM for the four model families of libkorvex.

The library does one E-step or one M-step per call; this module is the caller
that runs the alternation.  It forms the sums each M-step takes, inverts the
covariance matrices between M-step and E-step (numpy.linalg), fits the
logistic experts' own models in the logistic-expert family, chooses starting
values and tests convergence.
"""
from __future__ import annotations

import math
import warnings

import numpy as np

from . import models as M

FAMILIES = ("continuous", "independence", "location", "logistic")


def _xlogx(p: np.ndarray) -> float:
    """sum of p*ln(p) with 0*ln(0) = 0."""
    p = p[p > 0]
    return float(np.sum(p * np.log(p)))


def _weighted_log(post: np.ndarray, factor: np.ndarray) -> float:
    """sum of post*ln(factor) over the entries with post > 0."""
    mask = post > 0
    with np.errstate(divide="ignore"):
        return float(np.sum(post[mask] * np.log(factor[mask])))


def _sigmoid(z: np.ndarray) -> np.ndarray:
    out = np.empty_like(z)
    pos = z >= 0
    out[pos] = 1.0 / (1.0 + np.exp(-z[pos]))
    ez = np.exp(z[~pos])
    out[~pos] = ez / (1.0 + ez)
    return out


class _Data:
    """The caller's data reordered so that first-source rows come first."""

    def __init__(self, model: "GatedMixture", X, source, X_cat, y, *, fitting: bool):
        X = np.asarray(X, dtype=np.float64)
        if X.ndim != 2 or X.shape[1] < 1:
            raise ValueError(f"X: expected a 2-dimensional array with at least one column, got shape {X.shape}")
        n = X.shape[0]
        if source is None:
            self.order = np.arange(n)
            self.nsplit = n
            self.source = None
        else:
            source = np.asarray(source)
            if source.shape != (n,):
                raise ValueError(f"source: expected shape ({n},) to match X, got {source.shape}")
            if source.dtype == bool:
                source = source.astype(np.int64)
            if not np.all((source == 0) | (source == 1)):
                raise ValueError("source: entries must be 0 (first source) or 1 (second source)")
            self.source = source.astype(np.int64)
            # A stable sort keeps the caller's order within each source.
            self.order = np.argsort(self.source, kind="stable")
            self.nsplit = int(np.sum(self.source == 0))
        self.inverse = np.empty_like(self.order)
        self.inverse[self.order] = np.arange(n)
        self.n = n
        self.X = np.asfortranarray(X[self.order])
        fam = model.family
        if fam in ("independence", "location") and X_cat is None:
            raise ValueError(f"X_cat: the {fam} family needs categorical codes")
        if fam == "continuous" and X_cat is not None:
            raise ValueError("X_cat: the continuous family takes no categorical codes")
        if X_cat is None:
            self.cat = np.zeros((n, 0), dtype=np.int32, order="F")
        else:
            C = np.asarray(X_cat)
            if C.ndim == 1:
                C = C[:, None]
            if C.ndim != 2 or C.shape[0] != n:
                raise ValueError(f"X_cat: expected {n} rows to match X, got shape {C.shape}")
            if not np.issubdtype(C.dtype, np.integer) and not np.all(C == np.round(C)):
                raise ValueError("X_cat: codes must be whole numbers")
            if C.size and C.min() < 1:
                raise ValueError("X_cat: codes are numbered from 1")
            self.cat = np.asfortranarray(C[self.order].astype(np.int32))
        if fam == "logistic":
            if y is None:
                raise ValueError("y: the logistic family needs the binary response of its experts")
            y = np.asarray(y, dtype=np.float64)
            t = model.n_trials
            if y.shape != (n,) or not np.all((y >= 0) & (y <= t) & (y == np.round(y))):
                raise ValueError(f"y: expected {n} entries, each a number of successes in 0..{t}")
            self.y = y[self.order]
            self.trials = float(t)
            # log of the binomial coefficient, so that explik is the probability
            # of the count itself (it cancels from the posteriors).
            lg = np.vectorize(math.lgamma, otypes=[np.float64])
            self.log_binom = lg(t + 1.0) - lg(self.y + 1.0) - lg(t - self.y + 1.0)
            self.design = np.column_stack([np.ones(n), self.X])
        elif y is not None:
            raise ValueError(f"y: the {fam} family takes no response")
        if fitting:
            model.n_features_in_ = X.shape[1]
            model.n_categories_ = (self.cat.max(axis=0).astype(np.int32) if self.cat.size
                                   else np.zeros(self.cat.shape[1], dtype=np.int32))
        else:
            if X.shape[1] != model.n_features_in_:
                raise ValueError(f"X: the model was fitted with {model.n_features_in_} columns, got {X.shape[1]}")
            if self.cat.shape[1] != model.n_categories_.size:
                raise ValueError(f"X_cat: the model was fitted with {model.n_categories_.size} "
                                 f"categorical columns, got {self.cat.shape[1]}")
            if self.cat.size and np.any(self.cat.max(axis=0) > model.n_categories_):
                raise ValueError("X_cat: a code exceeds the categories seen in fitting")

    def back(self, rows: np.ndarray) -> np.ndarray:
        """Rows in the caller's original order."""
        return rows[self.inverse]


class GatedMixture:
    """Mixture of experts with source gates, fitted by EM through libkorvex.

    Parameters
    ----------
    family : "continuous", "independence", "location" or "logistic"
    n_experts : number of experts K
    n_init : number of starts (k-means seeds); the best log-likelihood is kept
    tol : convergence when the log-likelihood changes by at most
        tol * max(1, |log-likelihood|) between iterations
    max_iter : limit on EM iterations per start
    reg_covar : added to the diagonal of every covariance matrix before it is
        inverted, so an expert that collapses onto few points stays invertible
    random_state : seed or numpy Generator for the starts
    location_variable : column of X_cat (0-based) that defines the cells of the
        location family
    n_trials : trials behind each response of the logistic family (y counts
        the successes); 1 for a binary response

    Data: ``X`` (n x d) continuous covariates; ``source`` (n) 0 for the first
    data source and 1 for the second; ``X_cat`` (n x c) categorical codes from
    1 (independence and location families; optional gate covariates in the
    logistic family); ``y`` (n) response of the logistic experts, which are
    logistic regressions of y on an intercept and X: 0/1, or with
    ``n_trials`` > 1 the number of successes in that many independent trials.
    With a single binary response the experts are identified only through
    the gates; repeated trials identify them from the responses.
    """

    def __init__(self, family="continuous", n_experts=2, *, n_init=1, tol=1e-8, max_iter=200,
                 reg_covar=1e-6, random_state=None, location_variable=0, n_trials=1):
        self.family = family
        self.n_experts = n_experts
        self.n_init = n_init
        self.tol = tol
        self.max_iter = max_iter
        self.reg_covar = reg_covar
        self.random_state = random_state
        self.location_variable = location_variable
        self.n_trials = n_trials

    # ------------------------------------------------------------------ API

    def get_params(self, deep=True):
        return {k: getattr(self, k) for k in ("family", "n_experts", "n_init", "tol", "max_iter",
                                              "reg_covar", "random_state", "location_variable", "n_trials")}

    def set_params(self, **params):
        for k, v in params.items():
            if k not in self.get_params():
                raise ValueError(f"{k}: not a parameter of GatedMixture")
            setattr(self, k, v)
        return self

    def fit(self, X, source, X_cat=None, y=None):
        self._validate()
        data = _Data(self, X, source, X_cat, y, fitting=True)
        if data.n < self.n_experts:
            raise ValueError(f"X: {data.n} individuals cannot support {self.n_experts} experts")
        if self.family == "location":
            if not 0 <= self.location_variable < data.cat.shape[1]:
                raise ValueError(f"location_variable: must index a column of X_cat (0..{data.cat.shape[1] - 1})")
        rng = np.random.default_rng(self.random_state)
        best, failures = None, []
        for start in range(self.n_init):
            post0 = self._initial_posteriors(data, rng)
            try:
                run = self._run_em(data, post0)
            except FloatingPointError as exc:
                failures.append(f"start {start}: {exc}")
                continue
            if best is None or run["loglik"] > best["loglik"]:
                best = run
        if best is None:
            raise RuntimeError("GatedMixture: every start degenerated:\n" + "\n".join(failures))
        if failures:
            warnings.warn(f"GatedMixture: {len(failures)} of {self.n_init} starts degenerated", RuntimeWarning)
        self._set_fitted(best, data)
        return self

    def predict_proba(self, X, source, X_cat=None, y=None):
        """Posterior probability of every expert given the data and the known source.

        A row whose experts are all excluded by the library's thresholds is all 0."""
        self._check_fitted()
        data = _Data(self, X, source, X_cat, y, fitting=False)
        post, _, _ = self._e_step(data, self.params_)
        return data.back(post)

    def predict(self, X, source, X_cat=None, y=None):
        """Most probable expert (0-based) of every individual."""
        return np.argmax(self.predict_proba(X, source, X_cat, y), axis=1)

    def source_proba(self, X, X_cat=None, y=None):
        """(n x 2) model probability of the first and of the second source, from the
        check routines; NaN where both joint densities are 0."""
        dens = self.joint_densities(X, X_cat, y)
        total = dens.sum(axis=1, keepdims=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(total > 0, dens / total, np.nan)

    def joint_densities(self, X, X_cat=None, y=None):
        """(n x 2) joint density of each individual's data with either source."""
        self._check_fitted()
        data = _Data(self, X, None, X_cat, y, fitting=False)
        return self._check_all(data, self.params_)

    def score_samples(self, X, source, X_cat=None, y=None):
        """Log joint density of every individual's data with its own source."""
        self._check_fitted()
        data = _Data(self, X, source, X_cat, y, fitting=False)
        dens = self._check_all(data, self.params_)     # the caller's order
        own = dens[np.arange(data.n), data.source]
        with np.errstate(divide="ignore"):
            return np.log(own)

    def score(self, X, source, X_cat=None, y=None):
        """Mean log joint density of the data with its sources."""
        return float(np.mean(self.score_samples(X, source, X_cat, y)))

    def bic(self, X, source, X_cat=None, y=None):
        """Bayesian information criterion (smaller is better)."""
        n = np.asarray(X).shape[0]
        return -2.0 * self.score(X, source, X_cat, y) * n + self.n_parameters() * math.log(n)

    def n_parameters(self):
        self._check_fitted()
        K, d = self.n_experts, self.n_features_in_
        ncat = self.n_categories_.size
        gate = K * (ncat + d) if self.family != "continuous" else K * d
        free = (K - 1) + gate
        cat_free = int(np.sum(np.maximum(self.n_categories_ - 1, 0)))
        if self.family == "continuous":
            free += K * d + K * d * (d + 1) // 2
        elif self.family == "independence":
            free += K * d + K * d * (d + 1) // 2 + K * cat_free
        elif self.family == "location":
            ncell = int(self.n_categories_[self.location_variable])
            free += K * ncell * d + K * d * (d + 1) // 2 + K * cat_free
        else:
            free += K * (d + 1)
        return free

    # ------------------------------------------------------------ internals

    def _validate(self):
        if self.family not in FAMILIES:
            raise ValueError(f"family: must be one of {FAMILIES}, got {self.family!r}")
        for name in ("n_experts", "n_init", "max_iter", "n_trials"):
            v = getattr(self, name)
            if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or v < 1:
                raise ValueError(f"{name}: must be a positive integer, got {v!r}")
        if not (self.tol >= 0):
            raise ValueError(f"tol: must be non-negative, got {self.tol!r}")
        if not (self.reg_covar >= 0):
            raise ValueError(f"reg_covar: must be non-negative, got {self.reg_covar!r}")

    def _check_fitted(self):
        if not hasattr(self, "params_"):
            raise RuntimeError("GatedMixture: call fit before using the model")

    def _initial_posteriors(self, data, rng):
        """Hard posteriors from a k-means++ seeding and a few Lloyd steps on
        standardised covariates.  Logistic experts differ in how the response
        depends on X, not in where X lies, so clusters of X are no guide for
        them: they start from random soft posteriors (flat Dirichlet rows)."""
        if self.family == "logistic":
            return np.asfortranarray(rng.dirichlet(np.ones(self.n_experts), size=data.n))
        X = data.X
        Z = (X - X.mean(axis=0)) / np.where(X.std(axis=0) > 0, X.std(axis=0), 1.0)
        K, n = self.n_experts, data.n
        centres = [Z[rng.integers(n)]]
        for _ in range(1, K):
            d2 = np.min([np.sum((Z - c) ** 2, axis=1) for c in centres], axis=0)
            p = d2 / d2.sum() if d2.sum() > 0 else np.full(n, 1.0 / n)
            centres.append(Z[rng.choice(n, p=p)])
        C = np.array(centres)
        for _ in range(10):
            labels = np.argmin(((Z[:, None, :] - C[None]) ** 2).sum(axis=2), axis=1)
            for k in range(K):
                if np.any(labels == k):
                    C[k] = Z[labels == k].mean(axis=0)
        labels = np.argmin(((Z[:, None, :] - C[None]) ** 2).sum(axis=2), axis=1)
        # Every expert keeps at least one individual so no weight total is 0.
        for k in range(K):
            if not np.any(labels == k):
                labels[rng.integers(n)] = k
        post = np.zeros((n, K), order="F")
        post[np.arange(n), labels] = 1.0
        return post

    def _run_em(self, data, post):
        K, d = self.n_experts, data.X.shape[1]
        params = {"gate": np.zeros((K, (0 if self.family == "continuous" else data.cat.shape[1]) + d),
                                   order="F")}
        if self.family == "logistic":
            params["coef"] = np.zeros((K, d + 1))
            params["wsum"] = post.sum(axis=0)
        trace, objective, converged, it = [], np.nan, False, 0
        for it in range(1, self.max_iter + 1):
            self._m_step(data, post, params)
            post, objective, loglik = self._e_step(data, params)
            if not np.isfinite(loglik):
                raise FloatingPointError(f"log-likelihood {loglik} at iteration {it}")
            trace.append(loglik)
            if len(trace) > 1 and abs(trace[-1] - trace[-2]) <= self.tol * max(1.0, abs(trace[-1])):
                converged = True
                break
        return {"params": params, "post": post, "loglik": trace[-1], "trace": trace,
                "objective": objective, "converged": converged, "n_iter": it}

    # M-step per family, updating params in place.

    def _m_step(self, data, post, params):
        post = np.asfortranarray(post)
        wsum = post.sum(axis=0) if self.family != "logistic" else params["wsum"]
        if np.any(~np.isfinite(wsum)) or np.any(wsum <= 1e-10 * data.n):
            raise FloatingPointError(f"an expert lost every individual (weight totals {wsum})")
        X, cat, gate, K = data.X, data.cat, params["gate"], self.n_experts
        xsum = np.asfortranarray(post.T @ X)
        fam = self.family
        if fam == "continuous":
            r = M.mcont(X, wsum, xsum, gate, post, data.nsplit)
            params.update(prop=r.prop, mean=r.mean, cov=r.cov)
        elif fam == "independence":
            maxcat = int(self.n_categories_.max(initial=0))
            catsum = self._catsum(post, cat, maxcat)
            r = M.mindep(X, cat, wsum, xsum, catsum, post, gate, self.n_categories_, data.nsplit,
                         catpr=np.zeros((cat.shape[1], maxcat, K), order="F"))
            params.update(prop=r.prop, mean=r.mean, cov=r.cov, catpr=r.catpr)
        elif fam == "location":
            lv = self.location_variable
            ncell = int(self.n_categories_[lv])
            maxcat = int(self.n_categories_.max())
            catsum = self._catsum(post, cat, max(maxcat, ncell))
            cxsum = np.zeros((K, X.shape[1], ncell), order="F")
            for c in range(ncell):
                rows = cat[:, lv] == c + 1
                cxsum[:, :, c] = post[rows].T @ X[rows]
            # A cell without weight under an expert has no mean of its own, and
            # its 0/0 would enter the covariance sum as 0 * NaN.  The library
            # gets a unit count at the expert's overall mean instead (no
            # individual of the cell has weight, so the covariance is
            # unchanged); the cell's probability is set back to 0 afterwards.
            empty = np.argwhere(catsum[:, lv, :ncell] == 0)
            for k, c in empty:
                catsum[k, lv, c] = 1.0
                cxsum[k, :, c] = xsum[k] / wsum[k]
            r = M.mloc(X, cat, wsum, catsum, cxsum, post, gate, lv + 1, self.n_categories_,
                       data.nsplit, maxcat=maxcat, catpr=np.zeros((cat.shape[1], maxcat, K), order="F"))
            for k, c in empty:
                r.catpr[lv, c, k] = 0.0
            params.update(prop=r.prop, cov=r.cov, cmean=r.cmean, catpr=r.catpr)
        else:
            r = M.mlogreg(X, cat, np.asfortranarray(wsum), post, gate, data.nsplit)
            params.update(prop=r.prop)
            self._fit_experts(data, post, params["coef"])
        if fam != "logistic":
            self._invert(params)
        if not all(np.all(np.isfinite(v)) for v in params.values()):
            raise FloatingPointError("the M-step gave non-finite parameters")

    @staticmethod
    def _catsum(post, cat, extent):
        K = post.shape[1]
        catsum = np.zeros((K, cat.shape[1], extent), order="F")
        for l in range(cat.shape[1]):
            onehot = cat[:, l][:, None] == np.arange(1, extent + 1)[None, :]
            catsum[:, l, :] = post.T @ onehot
        return catsum

    def _invert(self, params):
        cov = params["cov"]
        d, _, K = cov.shape
        cov = cov + self.reg_covar * np.eye(d)[:, :, None]
        covinv = np.empty_like(cov, order="F")
        detcov = np.empty(K)
        for k in range(K):
            sign, logdet = np.linalg.slogdet(cov[:, :, k])
            if sign <= 0:
                raise FloatingPointError(f"covariance of expert {k} is not positive definite")
            covinv[:, :, k] = np.linalg.inv(cov[:, :, k])
            detcov[k] = math.exp(logdet)
        params.update(cov=np.asfortranarray(cov), covinv=np.asfortranarray(covinv), detcov=detcov)

    @staticmethod
    def _fit_experts(data, post, coef, newton_steps=25, ridge=1e-8):
        """Weighted binomial logistic regression of y on (1, X) per expert, by
        Newton's method from the previous coefficients; the ridge keeps the
        Hessian invertible when an expert separates its data."""
        D, y, t = data.design, data.y, data.trials
        for k in range(coef.shape[0]):
            w = post[:, k]
            b = coef[k]
            for _ in range(newton_steps):
                p = _sigmoid(D @ b)
                grad = D.T @ (w * (y - t * p)) - ridge * b
                hess = (D * (w * t * p * (1 - p))[:, None]).T @ D + ridge * np.eye(D.shape[1])
                delta = np.linalg.solve(hess, grad)
                b = b + delta
                if np.max(np.abs(delta)) < 1e-10:
                    break
            coef[k] = b

    @staticmethod
    def _explik(data, coef):
        """Binomial probability of each response under each expert, formed in
        logs (log p = -log(1 + e^-z)) so no power of a rounded p is taken."""
        z = data.design @ coef.T
        y = data.y[:, None]
        logp, log1mp = -np.logaddexp(0.0, -z), -np.logaddexp(0.0, z)
        return np.asfortranarray(np.exp(data.log_binom[:, None] + y * logp + (data.trials - y) * log1mp))

    def _catfac(self, data, catpr):
        """Product over the categorical variables of CATPR(l, code, k): (n x K)."""
        fac = np.ones((data.n, self.n_experts))
        for l in range(data.cat.shape[1]):
            fac *= catpr[l, data.cat[:, l] - 1, :]
        return np.asfortranarray(fac)

    def _e_step(self, data, p):
        """Posteriors, the library's objective and the log-likelihood.

        The objective is sum post*ln(u) without the factor the family leaves
        out of the logarithm; since post = u*factor/S, the log-likelihood
        sum ln S is the objective plus sum post*ln(factor) minus sum post*ln(post).
        """
        X, cat, fam = data.X, data.cat, self.family
        if fam == "continuous":
            post, obj = M.econt(X, p["gate"], p["detcov"], p["covinv"], data.nsplit, p["mean"], p["prop"])
            factor = None
        elif fam == "independence":
            post, obj = M.eindep(X, cat, p["gate"], p["detcov"], p["covinv"], data.nsplit, p["mean"],
                                 p["catpr"], p["prop"])
            factor = self._catfac(data, p["catpr"])
        elif fam == "location":
            factor = self._catfac(data, p["catpr"])
            cell = np.ascontiguousarray(cat[:, self.location_variable])
            post, obj = M.eloc(X, np.asfortranarray(cat.astype(np.float64)), p["gate"], p["detcov"],
                               p["covinv"], data.nsplit, p["cmean"], cell, p["prop"], factor)
        else:
            r = M.elogreg(X, cat, p["gate"], data.nsplit, p["prop"], self._explik(data, p["coef"]))
            post, obj = r.post, r.obj
            p["wsum"] = r.wsum
            factor = np.broadcast_to(p["prop"], post.shape)
        loglik = obj - _xlogx(post)
        if factor is not None:
            loglik += _weighted_log(post, factor)
        # An individual that the library excluded from every expert (all
        # posteriors 0) adds nothing here, as it adds nothing to the objective.
        return post, obj, loglik

    def _check_all(self, data, p):
        X, cat, fam = data.X, data.cat, self.family
        dens = np.empty((data.n, 2))
        if fam == "logistic":
            explik = self._explik(data, p["coef"])
        for i in range(data.n):
            if fam == "continuous":
                d = M.checkcont(i + 1, X, p["gate"], p["mean"], p["covinv"], p["detcov"], p["prop"])
            elif fam == "independence":
                d = M.checkindep(i + 1, cat, X, p["gate"], p["mean"], p["catpr"], p["covinv"],
                                 p["detcov"], p["prop"])
            elif fam == "location":
                d = M.checkloc(i + 1, cat, X, p["gate"], p["cmean"], p["catpr"], p["covinv"],
                               p["detcov"], self.location_variable + 1, p["prop"])
            else:
                d = M.checklogreg(i + 1, cat, X, p["gate"], p["prop"], np.ascontiguousarray(explik[i])).dens
            dens[i] = d
        return data.back(dens)

    def _set_fitted(self, run, data):
        p = run["params"]
        self.params_ = p
        self.weights_ = p["prop"].copy()
        # Column-major like the library's GATE, so it can be passed straight back.
        self.gates_ = p["gate"].copy(order="F")
        self.log_likelihood_trace_ = list(run["trace"])
        self.log_likelihood_ = run["loglik"]
        self.objective_ = run["objective"]
        self.converged_ = run["converged"]
        self.n_iter_ = run["n_iter"]
        self.posteriors_ = data.back(run["post"])
        # Individuals the library's thresholds excluded from every expert.
        self.n_excluded_ = int(np.sum(run["post"].sum(axis=1) == 0))
        if self.family in ("continuous", "independence"):
            self.means_ = p["mean"].T.copy()
        if self.family != "logistic":
            self.covariances_ = np.moveaxis(p["cov"], 2, 0).copy()
        if self.family in ("independence", "location"):
            self.category_probs_ = np.moveaxis(p["catpr"], 2, 0).copy()
        if self.family == "location":
            self.cell_means_ = np.moveaxis(p["cmean"], 2, 0).copy()
        if self.family == "logistic":
            self.expert_coef_ = p["coef"].copy()
        if not self.converged_:
            warnings.warn(f"GatedMixture: no convergence within {self.max_iter} iterations", RuntimeWarning)

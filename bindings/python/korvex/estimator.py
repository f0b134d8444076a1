"""GatedMixture: a scikit-learn estimator over the korvex engine.

The engine (libkorvex-fit) does the estimation: coding and checking the data,
scaling, starting values, the EM alternation, the log-likelihood, model
selection, warnings and the evaluation of a fitted model on new data.  This
module turns numpy arrays and data frames into the engine's columns and
roles, its options into keyword arguments, and its results into attributes,
warnings and exceptions.
"""
from __future__ import annotations

import math
import numbers
import os
import re
import signal
import sys
import threading
import warnings

from numbers import Integral, Real

import joblib
import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin, DensityMixin
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import assert_all_finite

from . import _engine as E
from ._columns import Table, _pandas, label_of, labels_of, logicals
from ._output import capture, kind_of

__all__ = ["GatedMixture", "FitWarning", "LibraryOutputWarning"]

FAMILIES = ("continuous", "independence", "location", "logistic")
_SEED_LIMIT = 2 ** 63 - 1


class FitWarning(UserWarning):
    """A warning the engine attached to a fit (a separating gate, an expert
    with almost no weight, individuals the library excluded...).

    Its message is the engine's text with every number written N, the same
    for every warning of its kind, so that Python's once-per-location filter
    shows it once; ``text`` is the engine's text itself (as the fit's
    ``fit_warnings_`` lists it) and ``numbers`` the numbers taken out."""

    def __init__(self, text=""):
        super().__init__(kind_of(text))
        self.text = text
        self.numbers = [float(m.group(0).replace("d", "e").replace("D", "e"))
                        for m in _NUMBERS.finditer(text)]


class FitConvergenceWarning(FitWarning, ConvergenceWarning):
    """A FitWarning about convergence (also a ConvergenceWarning)."""


class LibraryOutputWarning(UserWarning):
    """Lines libkorvex wrote to standard output during an engine call, one
    warning per kind of line (the line with its numbers written N): its
    message names the kind; ``kind``, ``count``, ``first`` and ``last`` hold
    how often the line came and its first and last occurrence."""

    def __init__(self, kind="", count=0, first="", last=""):
        super().__init__(f"libkorvex wrote {kind!r} on standard output (the warning's count, "
                         "first and last say how often and where)")
        self.kind, self.count, self.first, self.last = kind, count, first, last


_NUMBERS = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eEdD][-+]?\d+)?")


def _experts_option(n_experts):
    """The engine's "experts" value: an int, or a text for several K."""
    if isinstance(n_experts, (bool, np.bool_)):
        raise ValueError(f"n_experts: expected a positive integer or a range, got {n_experts!r}")
    if isinstance(n_experts, numbers.Integral):
        return int(n_experts)
    if isinstance(n_experts, str):
        return n_experts
    if isinstance(n_experts, range) and n_experts.step == 1 and len(n_experts) > 0:
        return f"{n_experts.start}:{n_experts.stop - 1}"
    try:
        values = [int(k) for k in n_experts]
    except (TypeError, ValueError):
        raise ValueError(f"n_experts: expected a positive integer, a text such as '1:6' or "
                         f"a sequence of integers, got {n_experts!r}") from None
    return ",".join(str(k) for k in values)


def _seed(random_state) -> int:
    """The engine's seed: an int as it is (so that random_state=7 is the
    command line's --seed 7), else drawn from the given generator."""
    if random_state is None:
        return int(np.random.mtrand._rand.randint(_SEED_LIMIT, dtype=np.int64))
    if isinstance(random_state, (bool, np.bool_)):
        raise ValueError(f"random_state: expected an int, a RandomState or a Generator, "
                         f"got {random_state!r}")
    if isinstance(random_state, numbers.Integral):
        if not 0 <= random_state <= _SEED_LIMIT:
            raise ValueError(f"random_state: an int seed lies in 0..2**63-1, got {random_state}")
        return int(random_state)
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(_SEED_LIMIT, dtype=np.int64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(_SEED_LIMIT, dtype=np.int64))
    raise ValueError(f"random_state: expected None, an int, a RandomState or a Generator, "
                     f"got {type(random_state).__name__}")


class _Request:
    """Everything a fit is made from: columns, roles, source and options
    (the roles and the source are kept with the fitted model)."""

    def __init__(self, family, columns, roles, source, options, row_names, levels=None):
        self.family = family
        self.row_names = row_names    # (noun, numbers) for messages
        self.columns = columns        # [(name, kind, values)]
        self.roles = roles            # [(name, Role)]
        self.source = source          # (name, first label or None: the engine's)
        self.options = options        # {key: value}
        self.levels = levels or {}    # {name: order of its labels}
        self.weights = None           # name of the column of case weights

    def problem(self) -> E.Problem:
        problem = E.Problem(self.family)
        for name, _, values in self.columns:
            problem.add_column(name, values)
        for name, role in self.roles:
            problem.set_role(name, role)
        for name, levels in self.levels.items():
            problem.set_levels(name, levels)
        if getattr(self, "weights", None) is not None:
            problem.set_weights(self.weights)
        problem.set_source(*self.source)
        problem.set_row_names("X", *self.row_names)
        return problem

    def engine_options(self) -> E.Options:
        options = E.Options()
        for key, value in self.options.items():
            options.set(key, value)
        return options


def __getattr__(name):
    # Pickles written before the request had its name refer to its class as
    # _Spec; they load as _Request.
    if name == "_Spec":
        return _Request
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class _Fitted:
    """A fit of the engine and the roles it was made with.

    Read-only once made, so copies of an estimator share it; a pickle holds
    the engine's saved-model document, which evaluates to the same bits."""

    def __init__(self, request: _Request, fit: E.Fit):
        self.request = request
        self.fit = fit

    def __getstate__(self):
        return {"request": self.request, "model": self.fit.to_json()}

    def __setstate__(self, state):
        # Pickles made before the rename keep the request under its old key.
        request = state["request"] if "request" in state else state["spec"]
        self.__init__(request, E.Fit.from_json(state["model"]))

    def __deepcopy__(self, memo):
        return self


class _Reporter:
    """Progress of a fit, one phase at a time (starts, moves of round r,
    refinement, standard errors, bootstrap), each counted in its own units
    up to its total: a tqdm bar per phase when tqdm is installed (redrawn at
    most ten times a second), otherwise a line on standard error when a
    phase ends (never standard output, which is collected from the library
    during the call).  verbose >= 2 adds a line per E-step."""

    def __init__(self, verbose: int):
        self.verbose = verbose
        self.bar = None
        self.tqdm = None
        self._told = False
        if verbose:
            try:
                from tqdm.auto import tqdm
                self.tqdm = tqdm
            except ImportError:
                pass

    def _say(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)

    @staticmethod
    def _phase(p: E.Progress) -> str:
        name = E.PHASES.get(p.phase, (f"phase {p.phase}", "unit"))[0]
        return f"{name} (round {p.round})" if p.phase == 1 else name

    def update(self, p: E.Progress) -> None:
        if not self.verbose:
            return
        if p.iteration == E.PHASE_BEGINS:
            self.close()
            self._told = False
            if self.tqdm is not None:
                unit = E.PHASES.get(p.phase, ("", "unit"))[1]
                self.bar = self.tqdm(total=p.total, desc=f"korvex K={p.experts} {self._phase(p)}",
                                     unit=unit, file=sys.stderr, leave=True, mininterval=0.1)
        elif p.iteration >= 0 and self.verbose >= 2:
            self._say(f"korvex: K={p.experts} start {p.start + 1} iteration "
                      f"{p.iteration}: log-likelihood {p.loglik:.10g} change {p.change:.3g}")
        if p.error:
            self._say(f"korvex: K={p.experts} start {p.start + 1} abandoned: "
                      f"{p.error.decode(errors='replace')}")
        if self.bar is not None:
            if p.iteration >= 0:
                # Drawn with the next update, not on its own.
                self.bar.set_postfix_str(f"log-likelihood {p.loglik:.6f}", refresh=False)
            if p.done > self.bar.n:
                self.bar.update(p.done - self.bar.n)
        elif self.tqdm is None and p.done >= p.total and not self._told:
            self._told = True
            self._say(f"korvex: K={p.experts} {self._phase(p)} {p.done}/{p.total}")

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None


class _Interrupt:
    """Ctrl-C during a fit: the signal only sets a flag, and the progress
    callback asks the engine to stop, so the engine returns cleanly and the
    KeyboardInterrupt is raised afterwards."""

    def __init__(self):
        self.hit = False
        self._previous = None

    def __enter__(self):
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous = signal.signal(signal.SIGINT, self._handler)
        return self

    def _handler(self, signum, frame):
        self.hit = True

    def __exit__(self, *exc):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        return False


def _estimate(request: _Request, verbose: int, lines_dir):
    """Runs the engine on ``request``; returns the fit and the library's lines."""
    problem, options = request.problem(), request.engine_options()
    reporter = _Reporter(verbose)
    raised: list[BaseException] = []

    with _Interrupt() as interrupt:
        def progress(p):
            if interrupt.hit or raised:
                return True
            try:
                reporter.update(p)
            except BaseException as exc:   # KeyboardInterrupt included
                raised.append(exc)
                return True
            return interrupt.hit

        try:
            with capture(lines_dir, file_channel=request.family == "logistic") as out:
                try:
                    fit = E.estimate(problem, options, progress)
                except E.Cancelled:
                    if raised:
                        raise raised[0] from None
                    raise KeyboardInterrupt("korvex: fit cancelled") from None
        finally:
            reporter.close()
    if raised:
        raise raised[0]
    return fit, out


def _assert_finite(table: Table, used) -> None:
    """Refuses NaN and infinity in the numeric columns of X that the model
    uses, with scikit-learn's message (sklearn.utils.validation) and where
    the first such value stands; the engine refuses them too, on its own."""
    noun, rows = table.row_names
    for name, kind, values in zip(table.names, table.kinds, table.values):
        if kind != "numeric" or name not in used:
            continue
        try:
            assert_all_finite(values, allow_nan=False, input_name="X")
        except ValueError as e:
            r = int(np.flatnonzero(~np.isfinite(values))[0])
            raise ValueError(f'{e} The first is at X {noun} {rows[r]}, column "{name}".') \
                from None


def _warn_lines(out, stacklevel) -> None:
    for kind in out.lines.kinds():
        warnings.warn(LibraryOutputWarning(*kind), stacklevel=stacklevel + 1)


def _threads(n_jobs) -> int:
    """Worker threads as scikit-learn counts n_jobs: None is 1 outside a
    joblib context (its n_jobs inside one), -1 every core, -2 all but one."""
    return int(joblib.effective_n_jobs(n_jobs))


class GatedMixture(DensityMixin, ClusterMixin, BaseEstimator):
    """Mixture of experts with source gates, fitted by EM with the korvex engine.

    Individual i has data x_i and a source s_i (one of two labels).  With K
    experts of weights pi_k, expert densities f_k and source gates
    g_k(second source | x) = 1 / (1 + exp(-sum_j gamma_kj x_j)) (a logistic
    regression without intercept on the gate columns: category codes taken
    as numbers, then the continuous columns), the log-likelihood is
    sum_i ln sum_k pi_k f_k(x_i) g_k(s_i | x_i).

    Parameters
    ----------
    family : "continuous", "independence", "location" or "logistic"
        continuous: normal experts on the continuous columns; independence:
        normal times independent categorical variables; location: normal
        whose mean depends on the cell of the location variable, times the
        categorical variables; logistic: experts that are logistic
        regressions of the binary response on the covariates (the gates use
        the continuous and categorical columns).
    n_experts : int, or several K ("1:6", "2,4,5", range(1, 7), [2, 4])
        With several K every K is fitted and the one that ``criterion``
        prefers is kept; ``selection_`` holds the table.
    cont, cat, location, response, covariates : column names (or positions)
        Roles of the columns of X, the engine's rule in every front end:
        once any role is named, columns without one are left out; with none
        named, numeric columns are continuous and text, bool and
        Categorical columns categorical (the location family takes the
        first of them as its location variable), and ``notes_`` says what
        was taken.  A text column with a different label in every row (an
        identifier) is refused as categorical.  The logistic family needs
        ``response`` and its experts use the ``covariates`` (none by
        default: an intercept per expert).
    first : the source value that marks the first source
        By default the engine's, the same in every front end: the first
        category of a Categorical, otherwise the smaller number, otherwise
        the first in byte order.  Categoricals are coded in the order of
        their categories.
    n_init : starts per K (None: the engine's default)
    max_iter, tol : at most ``max_iter`` M-steps per start after the first;
        convergence when the log-likelihood (in the engine's scaled units)
        changes by at most ``tol`` relative.
    init : start strategy (None: the engine's default)
    search : "thorough", "standard" or "quick": how widely the split-merge
        strategy searches (None: the engine's default, "thorough";
        ``korvex-fit --search``)
    mstep : "auto", "library" or "sums": how each M-step is taken (None: the
        engine's default, "auto"; ``korvex-fit --mstep``)
    criterion : "bic" or "icl", used when ``n_experts`` gives several K
    random_state : None, an int, a numpy RandomState or Generator
        An int is the engine's seed itself (``korvex-fit --seed``).
    warm_start : when true, a new fit of data with as many rows starts from
        the posteriors of the previous fit.
    standard_errors : when true, standard errors of every parameter from the
        observed information (``se_``, and Wald ``z_`` and ``p_`` for the
        gate and expert coefficients, each a dict keyed by the parameter's
        attribute name, laid out as that attribute; NaN where a parameter
        has none, and ``se_notes_`` says why).
    verbose : 0 silent; 1 progress on standard error, phase by phase
        (starts, moves of each round, refinement, standard errors, bootstrap):
        a tqdm bar per phase when tqdm is installed, else a line as each
        phase ends; 2 also a line per iteration.
    n_jobs : worker threads, as scikit-learn counts them: None is 1 unless
        in a joblib ``parallel_config`` / ``parallel_backend`` context, -1
        every core, -2 all but one; results do not depend on it.
    lines_dir : folder for the logistic family's "fort.30" lines
        The library writes one "indiv" line per individual per E-step
        (about 2 GB per million individuals and 100 iterations).  None (the
        default) discards them; a folder receives them in
        ``lines_dir/fort.30``, replaced at each fit.

    Attributes
    ----------
    weights_ (K), means_ (K, P), covariances_ (K, P, P), category_probs_
    (K, C, M), cell_means_ (K, L, P), expert_coef_ (K, Q), gates_ (K, G):
    parameters in the data's units, where the family has them.
    posteriors_ (n, K), labels_ (n; the most probable expert, -1 for an
    individual the library excluded), own_source_proba_ (n), excluded_ (n).
    log_likelihood_, log_likelihood_trace_, n_parameters_, bic_, aic_, icl_,
    n_iter_, converged_, n_experts_, sources_ (first and second source),
    feature_names_in_, n_features_in_, continuous_, categorical_,
    gate_columns_, expert_covariates_, category_labels_, start_log_likelihoods_,
    fit_warnings_, notes_, selection_ (with several K).
    """

    _columns = [str, Integral, "array-like", None]
    _parameter_constraints = {
        "family": [StrOptions(set(FAMILIES))],
        "n_experts": [Interval(Integral, 1, None, closed="left"), str, "array-like"],
        "cont": _columns, "cat": _columns, "covariates": _columns,
        "location": [str, Integral, None], "response": [str, Integral, None],
        "first": "no_validation",
        "n_init": [Interval(Integral, 1, None, closed="left"), None],
        "max_iter": [Interval(Integral, 0, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="neither")],
        "init": [str, None],
        "search": [StrOptions({"quick", "standard", "thorough"}), None],
        "mstep": [StrOptions({"auto", "library", "sums"}), None],
        "criterion": [StrOptions({"bic", "icl"}), None],
        "random_state": "no_validation",   # also a Generator, or a seed up to 2**63-1
        "warm_start": ["boolean"],
        "standard_errors": ["boolean"],
        "verbose": ["verbose"],
        "n_jobs": [Integral, None],
        "lines_dir": [str, os.PathLike, None],
    }

    def __init__(self, family="continuous", n_experts=2, *, cont=None, cat=None, location=None,
                 response=None, covariates=None, first=None, n_init=None, max_iter=500,
                 tol=1e-8, init=None, search=None, mstep=None, criterion=None,
                 random_state=None, warm_start=False, standard_errors=False, verbose=0,
                 n_jobs=None, lines_dir=None):
        self.family = family
        self.n_experts = n_experts
        self.cont = cont
        self.cat = cat
        self.location = location
        self.response = response
        self.covariates = covariates
        self.first = first
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.init = init
        self.search = search
        self.mstep = mstep
        self.criterion = criterion
        self.random_state = random_state
        self.warm_start = warm_start
        self.standard_errors = standard_errors
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.lines_dir = lines_dir

    # -------------------------------------------------------------- data

    def _roles(self, table: Table, source_column: str | None):
        """[(name, Role)] as the role parameters name them; the engine takes
        the roles by type when none is named, and leaves unnamed columns out
        when any is."""
        fam = self.family
        if fam not in FAMILIES:
            raise ValueError(f"family: must be one of {FAMILIES}, got {self.family!r}")
        given = {role: table.names_of(getattr(self, role), role)
                 for role in ("cont", "cat", "location", "response", "covariates")}
        for role in ("location", "response"):
            if given[role] is not None and len(given[role]) != 1:
                raise ValueError(f"{role}: names one column, got {getattr(self, role)!r}")
        if all(names is None for names in given.values()):
            # Every column goes to the engine: one it cannot take fails here
            # (with roles named, it is left out).
            for name in table.names:
                if name != source_column:
                    table.column(name)
            return []
        if fam == "logistic" and not given["response"]:
            raise ValueError("response: the logistic family needs the column of its binary "
                             "response (response=)")
        kinds = ((E.Role.CONTINUOUS, "cont"), (E.Role.CATEGORICAL, "cat"),
                 (E.Role.LOCATION, "location"), (E.Role.RESPONSE, "response"),
                 (E.Role.EXPERT_COVARIATE, "covariates"))
        return [(name, role) for role, key in kinds for name in given[key] or ()]

    @staticmethod
    def _source_values(table: Table, source, what="source"):
        """(column name or None, values, order of its labels or None) of the
        source argument: numbers stay numbers and a Categorical keeps its
        order, for the engine to label and to pick the first source."""
        if isinstance(source, str):
            if not table.frame:
                raise ValueError(f"{what}: a column name needs X to be a data frame; pass the "
                                 "sources as an array")
            table.index(source, what)
            return source, table.column(source)[0], table.levels.get(source)
        pd = _pandas()
        if pd is not None and isinstance(source, pd.DataFrame) and source.shape[1] == 1:
            source = source.iloc[:, 0]
        if pd is not None and isinstance(source, pd.Series):
            if len(source) != table.n:
                raise ValueError(f"{what}: expected {table.n} values, one per row of X, got "
                                 f"shape {source.shape}")
            if isinstance(source.dtype, pd.CategoricalDtype):
                values, _, levels = Table._categorical(what, source)
                return None, values, levels
            source = source.to_numpy()
        values = np.asarray(source)
        if values.ndim == 2 and values.shape[1] == 1:
            values = values[:, 0]
        if values.ndim != 1 or values.shape[0] != table.n:
            raise ValueError(f"{what}: expected {table.n} values, one per row of X, got shape "
                             f"{values.shape}")
        if values.dtype.kind in "iuf":
            return None, values.astype(np.float64), None
        if values.dtype.kind == "b":
            return None, logicals(values), None
        return None, labels_of(values), None

    @staticmethod
    def _free_name(table: Table, wanted="source") -> str:
        name, i = wanted, 1
        while name in table.names:
            name, i = f"{wanted}_{i}", i + 1
        return name

    def _first_label(self) -> bytes | None:
        """The first source given, or None: the engine's rule (the first
        category of a Categorical, else the smaller number, else the first
        label in byte order)."""
        return None if self.first is None else label_of(self.first)

    def _request(self, X, source, posteriors) -> tuple[_Request, Table]:
        table = Table(X)
        if source is None:
            raise ValueError("source: GatedMixture requires y to be passed, but the target y "
                             "is None (y is the source of each row, one of two labels)")
        if table.n < 2:
            raise ValueError("X: 1 sample cannot come from two sources; a fit needs rows of "
                             "both")
        source_column, source_labels, source_levels = self._source_values(table, source)
        roles = self._roles(table, source_column)
        used = {name for name, _ in roles} if roles else \
            {name for name in table.names if name != source_column}
        _assert_finite(table, used)
        columns = table.used(used)
        if source_column is None:
            source_column = self._free_name(table)
            columns.append((source_column, "labels", source_labels))
        elif source_column not in used:
            columns.append((source_column, "labels", source_labels))
        options = {"experts": _experts_option(self.n_experts), "seed": _seed(self.random_state),
                   "max_iterations": self.max_iter, "tolerance": self.tol}
        if self.n_init is not None:
            options["starts"] = self.n_init
        if self.init is not None:
            options["init"] = self.init
        if self.search is not None:
            options["search"] = self.search
        if self.mstep is not None:
            options["mstep"] = self.mstep
        if self.criterion is not None:
            options["criterion"] = self.criterion
        if self.standard_errors:
            options["standard_errors"] = 1
        options["threads"] = _threads(self.n_jobs)
        if posteriors is None and self.warm_start and hasattr(self, "posteriors_"):
            # The previous posteriors start the fit when they have its shape:
            # as many rows as X and one column per expert of this one K.
            experts = options["experts"]
            if self.posteriors_.shape[0] != table.n:
                warnings.warn("warm_start: X has not as many rows as the previous fit; "
                              "starting afresh", UserWarning)
            elif isinstance(experts, int) and self.posteriors_.shape[1] == experts:
                posteriors = self.posteriors_
        if posteriors is not None:
            post = np.array(posteriors, dtype=np.float64, order="F")
            if post.ndim != 2 or post.shape[0] != table.n:
                raise ValueError(f"posteriors: expected {table.n} rows, got shape {post.shape}")
            # An individual the library excluded has a row of zeros; it starts
            # with no preference.
            empty = post.sum(axis=1) == 0
            post[empty] = 1.0 / post.shape[1]
            options["posteriors"] = post
        first = self._first_label()
        levels = {name: order for name, order in table.levels.items() if name in used}
        if source_levels is not None:
            levels[source_column] = source_levels
        return _Request(self.family, columns, roles, (source_column, first), options,
                        table.row_names, levels), table

    # --------------------------------------------------------------- fit

    def fit(self, X, y=None, *, source=None, posteriors=None, sample_weight=None):
        """Fits the model to X (numpy array or pandas DataFrame).

        y is the source of each row: an array of two labels (any two values),
        or the name of a column of the data frame X.  ``posteriors`` (n, K),
        when given, is the one start: the first M-step is taken from them.
        ``sample_weight`` (n) are case weights: a row of weight w counts as w
        rows (integer weights fit as the rows repeated, 0 leaves a row out);
        negative, NaN and all-zero weights are refused, naming the row.
        """
        self._validate_params()
        request, table = self._request(X, _either(y, source), posteriors)
        if sample_weight is not None:
            w = np.asarray(sample_weight, dtype=np.float64).reshape(-1)
            if w.shape[0] != table.n:
                raise ValueError(f"sample_weight: expected {table.n} values, one per row of X, "
                                 f"got {w.shape[0]}")
            name = self._free_name(table, "sample_weight")
            request.columns.append((name, "numeric", w))
            request.weights = name
        fit, out = _estimate(request, self.verbose, self.lines_dir)
        request.roles = _fit_roles(fit)  # the engine's, by type when none was named
        attributes = _attributes(fit, table, request)
        # The data and the starting posteriors are the engine's now.
        request.columns, request.options, request.row_names = [], {}, None
        attributes["_fitted"] = _Fitted(request, fit)
        # Only a fit that got this far changes the estimator.
        for key in [k for k in vars(self) if k.endswith("_") and not k.startswith("__")]:
            delattr(self, key)
        self.library_output_ = out.lines.kinds()
        self.__dict__.update(attributes)
        _warn_lines(out, 2)
        converging = False
        for text in self.fit_warnings_:
            converging |= "converge" in text
            kind = FitConvergenceWarning if "converge" in text else FitWarning
            warnings.warn(kind(text), stacklevel=2)
        if not self.converged_ and not converging:
            warnings.warn("GatedMixture: the kept start did not converge within max_iter "
                          "iterations (n_iter_ says how many it took); raise max_iter or tol",
                          ConvergenceWarning, stacklevel=2)
        return self

    def fit_predict(self, X, y=None, *, source=None, posteriors=None, sample_weight=None):
        """Fits the model and returns the most probable expert of each row."""
        return self.fit(X, y, source=source, posteriors=posteriors,
                        sample_weight=sample_weight).labels_

    # -------------------------------------------------------- evaluation

    def _check_fitted(self):
        if not hasattr(self, "_fitted"):
            raise NotFittedError(f"This {type(self).__name__} instance is not fitted yet. "
                                 "Call 'fit' with appropriate arguments before using this "
                                 "estimator.")

    def _evaluate(self, X, source=None) -> E.Evaluation:
        self._check_fitted()
        table = Table(X)
        fitted_names = getattr(self, "feature_names_in_", None)
        if table.frame != (fitted_names is not None) and hasattr(self, "n_features_in_"):
            # Columns by position, with scikit-learn's warning, when X comes
            # as an array after a data frame or the other way round.
            if table.frame:
                warnings.warn(f"X has feature names, but {type(self).__name__} was fitted "
                              "without feature names", UserWarning, stacklevel=3)
            else:
                warnings.warn(f"X does not have valid feature names, but "
                              f"{type(self).__name__} was fitted with feature names",
                              UserWarning, stacklevel=3)
            if len(table.names) != self.n_features_in_:
                raise ValueError(f"X has {len(table.names)} features, but GatedMixture is "
                                 f"expecting {self.n_features_in_} features as input")
            table.names = (list(fitted_names) if fitted_names is not None
                           else [f"x{j}" for j in range(len(table.names))])
        if table.frame or fitted_names is not None:
            missing = [n for n in self.model_columns_ if n not in table.names]
            if missing:
                raise ValueError(f"X: the model's columns {missing} are missing from X")
        elif hasattr(self, "n_features_in_") and len(table.names) != self.n_features_in_:
            raise ValueError(f"X has {len(table.names)} features, but GatedMixture is "
                             f"expecting {self.n_features_in_} features as input")
        request = self._fitted.request
        names = {name for name, _ in request.roles}
        _assert_finite(table, names)
        newdata = E.Problem(request.family)
        newdata.set_row_names("X", *table.row_names)
        # Numbers go as numbers even where the model holds labels: the engine
        # matches them with its labels by value.
        for name, _, values in table.used(names):
            newdata.add_column(name, values)
        source_name = request.source[0]
        if source is not None:
            column, values, _ = self._source_values(table, source)
            if column is None or column not in names:
                newdata.add_column(source_name, values)
        elif source_name in table.names and source_name not in names:
            newdata.add_column(source_name, table.column(source_name)[0])
        fit = self._fitted.fit
        with capture(self.lines_dir, file_channel=request.family == "logistic") as out:
            evaluation = fit.evaluate(newdata)
        _warn_lines(out, 3)
        return evaluation

    def predict_proba(self, X, y=None, *, source=None):
        """(n, K) posterior probability of each expert given the data and the
        source (given the data alone where the source is unknown: y None or
        missing entries)."""
        return self._evaluate(X, _either(y, source)).array("posteriors").reshape(-1, self.n_experts_)

    def predict(self, X, y=None, *, source=None):
        """Most probable expert of each row, from 0 (-1 where the library
        excluded the individual)."""
        return self._evaluate(X, _either(y, source)).array("expert").ravel().astype(np.int64) - 1

    def score_samples(self, X, y=None, *, source=None):
        """ln of the joint density of each row's data and own source (of the
        data alone where the source is unknown)."""
        return self._evaluate(X, _either(y, source)).array("log_density").ravel()

    def score(self, X, y=None, *, source=None):
        """Mean of score_samples."""
        return float(np.mean(self.score_samples(X, _either(y, source))))

    def source_proba(self, X):
        """(n, 2) probability of the first and of the second source (the
        order of ``sources_``) given the data alone."""
        return self._evaluate(X, None).array("source_probs").reshape(-1, 2)

    def _criterion(self, X, y, penalty):
        log_density = self.score_samples(X, y)
        return -2.0 * float(np.sum(log_density)) + self.n_parameters_ * penalty(len(log_density))

    def bic(self, X, y=None, *, source=None):
        """-2 ln L + (free parameters) ln n on X; smaller is better."""
        return self._criterion(X, _either(y, source), math.log)

    def aic(self, X, y=None, *, source=None):
        """-2 ln L + 2 (free parameters) on X; smaller is better."""
        return self._criterion(X, _either(y, source), lambda n: 2.0)

    # ------------------------------------------------------ saved models

    def save(self, path):
        """Writes the fitted model to ``path`` in the engine's saved-model
        format (JSON, the same file ``korvex-fit --save`` writes)."""
        self._check_fitted()
        self._fitted.fit.save(path)

    @classmethod
    def load(cls, path) -> "GatedMixture":
        """A model saved by ``save`` (or by ``korvex-fit --save``), ready to
        predict; it holds the parameters, not the data it was fitted to.
        Its constructor parameters are those of the model: family,
        n_experts, the columns of every role and the first source, and the
        options it was fitted with (n_init, random_state, tol, max_iter,
        init, search, criterion, standard_errors), so that a refit on the same data
        fits the same model.  A model saved before the options were kept
        has the defaults for them."""
        return _loaded(E.Fit.load(path))

    # -------------------------------------------------------- estimator

    def _more_tags(self):
        return {"requires_y": True, "binary_only": True,
                "X_types": ["2darray", "string"],
                "preserves_dtype": [], "_xfail_checks": _NOT_APPLICABLE}

    def __sklearn_is_fitted__(self):
        return hasattr(self, "_fitted")


def _either(y, source):
    """The source, given as y (scikit-learn's place for it) or by name."""
    if y is not None and source is not None:
        raise ValueError("give the source once: as y or as source=, not both")
    return source if y is None else y


def _label_order(label: bytes):
    """The engine's order of two labels: numeric when both are numbers."""
    try:
        return (0, float(label), b"")
    except ValueError:
        return (1, 0.0, label)


_LABEL_ROLES = (E.Role.CATEGORICAL, E.Role.LOCATION, E.Role.RESPONSE)
_ALL = FAMILIES


def _experts_first(axis):
    return lambda a, K: np.moveaxis(a, axis, 0).copy()


# The engine's parameter arrays (column-major, experts last) and the
# attributes that hold them with the experts first.
_PARAMETERS = [
    ("weights", "weights_", _ALL, lambda a, K: a.ravel()),
    ("means", "means_", ("continuous", "independence"), _experts_first(1)),
    ("covariances", "covariances_", ("continuous", "independence", "location"),
     _experts_first(2)),
    ("category_probs", "category_probs_", ("independence", "location"), _experts_first(2)),
    ("cell_means", "cell_means_", ("location",), _experts_first(2)),
    ("expert_coefs", "expert_coef_", ("logistic",), _experts_first(1)),
    ("gates", "gates_", _ALL, lambda a, K: a.reshape(K, -1)),
]


def _standard_errors(fit: E.Fit, family: str, K: int) -> dict:
    """se_, z_ and p_: per parameter attribute, laid out as it is."""
    a = {"se_": {}, "z_": {}, "p_": {}}
    for name, attribute, families, orient in _PARAMETERS:
        if family not in families:
            continue
        a["se_"][attribute] = orient(fit.array(f"se:{name}"), K)
        if name in ("gates", "expert_coefs"):
            a["z_"][attribute] = orient(fit.array(f"z:{name}"), K)
            a["p_"][attribute] = orient(fit.array(f"p:{name}"), K)
    a["se_notes_"] = fit.texts("se_notes")
    return a


def _model_attributes(fit: E.Fit, request: _Request) -> dict:
    """The model's attributes, in scikit-learn's orientation (experts first):
    what a fit and a saved model both hold."""
    a = {}
    K = int(fit.scalar("experts"))
    a["n_experts_"] = K
    for name, attribute, families, orient in _PARAMETERS:
        if request.family in families:
            a[attribute] = orient(fit.array(name), K)
    for role in ("continuous", "categorical", "gate_columns", "expert_covariates"):
        a[f"{role}_"] = fit.texts(role)
    source = fit.texts("source")
    a["source_column_"] = source[0]
    a["sources_"] = np.array(source[1:], dtype=object)
    labelled = [name for name, role in request.roles if role in _LABEL_ROLES]
    a["category_labels_"] = {name: fit.texts(f"labels:{name}") for name in labelled}
    a["model_columns_"] = list(dict.fromkeys(name for name, _ in request.roles))
    for role, attribute in ((E.Role.LOCATION, "location_"), (E.Role.RESPONSE, "response_")):
        named = [name for name, r in request.roles if r == role]
        if named:
            a[attribute] = named[0]
    a["_kinds"] = {name: "labels" if role in _LABEL_ROLES else "numeric"
                   for name, role in request.roles}
    return a


def _attributes(fit: E.Fit, table: Table, request: _Request) -> dict:
    """Everything a fit gives: the model and what belongs to the data."""
    a = _model_attributes(fit, request)
    K = a["n_experts_"]
    a["posteriors_"] = fit.array("posteriors").reshape(-1, K)
    a["labels_"] = fit.array("expert").ravel().astype(np.int64) - 1
    a["own_source_proba_"] = fit.array("own_source_prob").ravel()
    a["excluded_"] = fit.array("excluded").ravel() != 0
    a["n_excluded_"] = int(fit.scalar("excluded"))
    a["log_likelihood_trace_"] = fit.array("trace").ravel()
    a["log_likelihood_"] = fit.scalar("loglik")
    a["n_parameters_"] = int(fit.scalar("free_parameters"))
    for name in ("bic", "aic", "icl"):
        a[f"{name}_"] = fit.scalar(name)
    a["n_iter_"] = int(fit.scalar("iterations"))
    a["converged_"] = bool(fit.scalar("converged"))
    a["best_start_"] = int(fit.scalar("best_start"))
    a["start_log_likelihoods_"] = fit.array("start_loglik").ravel()
    a["start_iterations_"] = fit.array("start_iterations").ravel().astype(np.int64)
    a["start_converged_"] = fit.array("start_converged").ravel() != 0
    a["start_errors_"] = fit.texts("start_error")
    a["fit_warnings_"] = fit.texts("warnings")
    a["notes_"] = fit.texts("notes")
    if request.options.get("standard_errors"):
        a.update(_standard_errors(fit, request.family, K))
    a["n_features_in_"] = len(table.names)
    if table.frame:
        a["feature_names_in_"] = np.array(table.names, dtype=object)
    candidates = fit.candidates()
    if len(candidates) > 1:
        a["selection_"] = {
            key: fit.array(f"selection_{key}").ravel()
            for key in ("experts", "loglik", "free_parameters", "bic", "icl", "converged",
                        "starts_at_best")}
        a["selection_"]["selected"] = int(fit.scalar("selected"))
    return a


def _fit_roles(fit: E.Fit) -> list:
    """[(name, Role)] of a fit or saved model, as the engine holds them."""
    location = fit.texts("location")
    roles = [(name, E.Role.CONTINUOUS) for name in fit.texts("continuous")]
    roles += [(name, E.Role.CATEGORICAL) for name in fit.texts("categorical")
              if name not in location]
    roles += [(name, E.Role.LOCATION) for name in location]
    roles += [(name, E.Role.RESPONSE) for name in fit.texts("response")]
    roles += [(name, E.Role.EXPERT_COVARIATE) for name in fit.texts("expert_covariates")]
    return roles


def _loaded(fit: E.Fit) -> "GatedMixture":
    """An estimator holding a saved model: its parameters and roles, ready to
    evaluate new data; nothing that belonged to the fitted data."""
    family = fit.texts("family")[0]
    location = fit.texts("location")
    roles = _fit_roles(fit)
    column, first = fit.texts("source")[:2]
    request = _Request(family, [], roles, (column, first.encode("utf-8")), {}, None)

    def named(role):
        return [name for name, r in roles if r == role]

    m = GatedMixture(family, int(fit.scalar("experts")), cont=named(E.Role.CONTINUOUS),
                     cat=named(E.Role.CATEGORICAL), location=(location or [None])[0],
                     response=(named(E.Role.RESPONSE) or [None])[0],
                     covariates=named(E.Role.EXPERT_COVARIATE) or None, first=first)
    options = dict(t.split("=", 1) for t in fit.texts("fit_options"))
    if options:
        experts = options["experts"]
        m.set_params(n_experts=int(experts) if "," not in experts else experts,
                     n_init=int(options["starts"]), random_state=int(options["seed"]),
                     tol=float(options["tolerance"]), max_iter=int(options["max_iterations"]),
                     init=options["init"], search=options.get("search"),
                     standard_errors=options["standard_errors"] == "1",
                     criterion=options["criterion"] if "," in experts else None)
    m.__dict__.update(_model_attributes(fit, request))
    m._fitted = _Fitted(request, fit)
    return m


# Checks of sklearn.utils.estimator_checks that do not apply, and why.
_FIT_X_ALONE = "a fit needs the source (y) of every row; clustering checks fit X alone"
_TOO_FEW = ("the check's data has fewer rows than one expert's free parameters (a mean, a "
            "full covariance and a gate coefficient per column), which the engine refuses")
_NOT_APPLICABLE = {
    "check_clustering": _FIT_X_ALONE,
    "check_clusterer_compute_labels_predict": _FIT_X_ALONE,
    "check_estimators_dtypes": _TOO_FEW + " (20 rows, 5 columns)",
    "check_dtype_object": _TOO_FEW + " (40 rows, 10 columns)",
    # Run apart on one column of its data (tests/test_sklearn.py).
    "check_estimators_nan_inf": _TOO_FEW + " (10 rows, 3 columns)",
}

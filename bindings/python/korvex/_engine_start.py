"""Starting values of a distributed fit: the engine's own fit on a sample.

The sample holds, besides a seeded random share of every partition, the
first row of every label of every label column, so that the engine codes it
exactly as the whole data set is coded.  The engine runs its start strategy
and EM on the sample; its best model, in the data's units, is where the
distributed EM starts.
"""
from __future__ import annotations

import numpy as np


# The arrays each family's parameters fill, besides weights, gates and the
# category probabilities.
_FAMILY_ARRAYS = {"continuous": ("means", "covariances"),
                  "independence": ("means", "covariances"),
                  "location": ("covariances", "cell_means"),
                  "logistic": ("expert_coefs",)}


def _sample_columns(inspections, names):
    return {c: np.concatenate([i["sample"][c] for i in inspections if i["n"]]) for c in names}


def problem_of(columns, roles):
    """An engine problem holding ``columns`` (name -> values) in ``roles``."""
    from . import _engine as E
    from ._columns import labels_of
    problem = E.Problem(roles.family)
    for name, values in columns.items():
        values = np.asarray(values)
        if values.dtype.kind in "biuf":
            problem.add_numeric(str(name), values.astype(np.float64))
        else:
            problem.add_labels(str(name), labels_of(values))
    for name in roles.continuous:
        problem.set_role(str(name), E.Role.CONTINUOUS)
    for name in roles.categorical:
        role = E.Role.LOCATION if name == roles.location else E.Role.CATEGORICAL
        problem.set_role(str(name), role)
    if roles.family == "logistic":
        problem.set_role(str(roles.response), E.Role.RESPONSE)
        for name in roles.covariates:
            problem.set_role(str(name), E.Role.EXPERT_COVARIATE)
    problem.set_source(str(roles.source), labels_of([roles.first])[0])
    return problem


def best_start(inspections, roles, nexp, starts, seed, init, tolerance, max_iterations):
    """The engine's arrays ("weights", "means", ...) fitted on the sample."""
    from . import _engine as E
    from .distributed import DistributedFitError, _all_columns

    problem = problem_of(_sample_columns(inspections, _all_columns(roles)), roles)
    options = E.Options()
    options.set("experts", int(nexp))
    options.set("seed", int(seed))
    options.set("tolerance", float(tolerance))
    options.set("max_iterations", int(max_iterations))
    if starts is not None:
        options.set("starts", int(starts))
    if init is not None:
        options.set("init", str(init))
    try:
        fit = E.estimate(problem, options)
    except E.EngineError as exc:
        raise DistributedFitError(f"the starts on a sample of the data failed: {exc}") from None

    return engine_arrays(fit, roles)


def engine_arrays(fit, roles):
    """The arrays of an engine fit, with categorical variables and gate
    columns in the order of ``roles``."""
    cats = fit.texts("categorical") if roles.categorical else []
    gate_cols = fit.texts("gate_columns")
    cat_order = [cats.index(str(c)) for c in roles.categorical]
    ours = ([] if roles.family == "continuous" else [str(c) for c in roles.categorical]) + \
        [str(c) for c in roles.continuous]
    gate_order = [gate_cols.index(c) for c in ours]
    arrays = {"weights": fit.array("weights"), "gates": fit.array("gates")[:, gate_order]}
    for name in _FAMILY_ARRAYS[roles.family]:
        arrays[name] = fit.array(name)
    if roles.family in ("independence", "location"):
        arrays["category_probs"] = fit.array("category_probs")[cat_order]
    return arrays

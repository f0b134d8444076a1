"""GatedMixture on a Dask cluster: the engine's EM over partitions of rows.

``korvex.distributed.GatedMixture(..., client=...)`` takes the constructor
parameters of ``korvex.GatedMixture``; ``fit(X, source)`` takes a pandas or
dask data frame, a dask array (from zarr, .npy or memory), or the paths of
CSV, .npy or zarr files, and the name (or, for arrays, the position) of the
source column.

Everything numerical is the engine's (fit.h, "Fits over partitions"); this
module moves bytes between it and the cluster:

1. the rows are read once, in groups of partitions, one group per worker:
   each partition becomes an engine problem (named by file and line when it
   comes from a file, a dd.read_csv frame's blocks included) and gives its
   summary (korvex_summary_create);
2. the client makes the coding from every summary in partition order
   (korvex_coding_create: the labels, scales and whole-data checks);
3. each group codes its rows (korvex_partition_create), keeping the summary
   its rows first gave, so that rows read again after a lost worker must be
   the same rows;
4. the engine's EM (korvex_em_create) names each pass; every group runs it
   on its partitions (one task per group and round) and returns each
   partition's sums, which the client adds in partition order
   (korvex_sums_add), so results depend on the partition order only, never on
   the workers or the order in which sums arrive.

On every process, the client and each worker, the library's file channel
(the logistic family's "fort.30") is taken over as the estimator takes it
(korvex._output.capture): nothing is written to a working directory.

Without ``posteriors`` the start is the engine's own fit (its start strategy
and EM, over every K asked for) of a sample of the rows, taken on the client;
the EM over the partitions starts at its parameters (korvex_em_create_at)
and the engine selects K.  The results are the engine's fit of the ended EM
(korvex_em_result): parameters, warnings, criteria, the model document for
``save``, and ``predict`` and the other evaluations (korvex_evaluate) of rows
in memory.
"""
from __future__ import annotations

import os
import re
import sys
import threading
import time
import warnings
from dataclasses import dataclass
from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin, DensityMixin
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.utils._param_validation import Interval

from . import _engine as E
from . import estimator as _estimator
from ._columns import Table
from ._output import capture

__all__ = ["GatedMixture", "NoWorkersError"]

FAMILIES = _estimator.FAMILIES
CSV_SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.xz", ".tsv")


class NoWorkersError(RuntimeError):
    """The cluster had no worker for longer than ``worker_timeout``."""


# --------------------------------------------------------------------------
# Where a partition's rows come from.
# --------------------------------------------------------------------------

@dataclass(frozen=True)
class _Origin:
    """How a partition is read and how messages name its rows.

    kind "chunk": the rows are a computed dask chunk (``index`` into the
    chunks of the group task), named "partition P row R"; "csv": the whole
    file ``path`` (header on line 1), named "\"path\" line L"; "csv block":
    the lines of ``path`` that begin in bytes ``start``..``stop`` (a block
    of dd.read_csv, read as it reads it, with its options ``csv_options``
    and the file's ``header`` line), named by file and line too; "npy" and
    "zarr": rows ``start``..``stop`` of the array in ``path``, named
    "\"path\" row R" (from 0, as numpy counts)."""
    kind: str
    number: int          # the partition's place, from 0
    path: str = ""
    start: int = 0
    stop: int = 0
    columns: tuple = ()  # names given to an array's columns
    header: bytes = b""
    csv_options: tuple = ()

    def read(self, chunk=None, first_line=None):
        """(data frame, origin text, noun, row numbers).  ``first_line``: of a
        csv block, the file's line its first row is on (counted only when a
        message must name a line: it reads the file up to the block)."""
        import pandas as pd
        if self.kind == "csv block":
            return self._read_block(first_line)
        if self.kind == "csv":
            try:
                frame = pd.read_csv(self.path, skip_blank_lines=False)
            except Exception as exc:
                raise ValueError(f'"{self.path}": {_csv_reason(exc)}') from None
            # Line 1 is the header; blank lines stay rows (of missing values)
            # so that row r is line r + 2.
            return frame, f'"{self.path}"', "line", np.arange(2, frame.shape[0] + 2)
        if self.kind in ("npy", "zarr"):
            if self.kind == "npy":
                values = np.load(self.path, mmap_mode="r")[self.start:self.stop]
            else:
                import zarr
                values = zarr.open(self.path, mode="r")[self.start:self.stop]
            frame = pd.DataFrame(np.asarray(values), columns=list(self.columns))
            return frame, f'"{self.path}"', "row", np.arange(self.start, self.stop)
        if not isinstance(chunk, pd.DataFrame):
            chunk = pd.DataFrame(np.asarray(chunk), columns=list(self.columns))
        return (chunk, f"partition {self.number + 1}", "row",
                np.arange(1, chunk.shape[0] + 1))

    def _read_block(self, first_line):
        import io

        import pandas as pd
        from fsspec.utils import read_block
        with open(self.path, "rb") as f:
            # From the first line that begins at or after ``start`` to the
            # line that ends at or after ``stop``, as dask cuts the file.
            text = read_block(f, self.start, self.stop - self.start, delimiter=b"\n")
        if self.start > 0:
            text = self.header + text
        first = 2 if self.start == 0 else first_line
        try:
            frame = pd.read_csv(io.BytesIO(text), skip_blank_lines=False,
                                **dict(self.csv_options))
        except Exception as exc:
            if first is None:
                raise _NeedsLines() from None
            reason = _csv_reason(exc)
            # pandas counts the lines of the text it was given: the header
            # is its line 1, the block's first line its line 2.
            reason = re.sub(r"\bline (\d+)", lambda m: f"line {int(m.group(1)) - 2 + first}",
                            reason)
            raise ValueError(f'"{self.path}": {reason}') from None
        numbers = np.arange(2, frame.shape[0] + 2) if first is None else np.arange(
            first, first + frame.shape[0])
        return frame, f'"{self.path}"', "line", numbers

    def first_line(self) -> int:
        """The file's line (from 1) the block's first row is on."""
        from fsspec.utils import read_block
        with open(self.path, "rb") as f:
            before = read_block(f, 0, self.start, delimiter=b"\n")
        return before.count(b"\n") + 1

    def name(self) -> str:
        return f'"{self.path}"' if self.path else f"partition {self.number + 1}"


class _NeedsLines(Exception):
    """A csv block past the file's first met a fault: it is read again with
    its line numbers counted, to name the line."""


def _csv_reason(exc: Exception) -> str:
    """pandas' reason for a file it could not parse; its C reader says
    "Expected 3 fields in line 5, saw 4", which names the line already."""
    text = " ".join(str(exc).split())
    for prefix in ("Error tokenizing data. C error: ",):
        if text.startswith(prefix):
            text = text[len(prefix):]
    return text


def _array_columns(width: int) -> tuple:
    return tuple(f"x{j}" for j in range(width))


def _origins(X, n_groups: int):
    """(origins, dask chunks or None): the partitions of X in row order."""
    import pandas as pd
    if isinstance(X, (str, os.PathLike)):
        X = [X]
    if isinstance(X, (list, tuple)) and X and all(isinstance(x, (str, os.PathLike)) for x in X):
        return _file_origins([os.fspath(x) for x in X]), None
    import dask.array as da
    import dask.dataframe as dd
    if isinstance(X, pd.DataFrame):
        X = dd.from_pandas(X, npartitions=max(1, min(n_groups, X.shape[0])), sort=False)
    if isinstance(X, dd.DataFrame):
        blocks = _csv_blocks(X)
        if blocks is not None:
            return blocks, None
        chunks = list(X.to_delayed())
        return [_Origin("chunk", i) for i in range(len(chunks))], chunks
    if isinstance(X, da.Array):
        if X.ndim != 2:
            raise ValueError(f"X: a dask array must have 2 dimensions, got {X.ndim}")
        if X.numblocks[1] != 1:
            X = X.rechunk({1: -1})
        chunks = list(X.to_delayed()[:, 0])
        columns = _array_columns(X.shape[1])
        return [_Origin("chunk", i, columns=columns) for i in range(len(chunks))], chunks
    raise TypeError(f"X: expected a pandas or dask data frame, a dask array or paths of CSV, "
                    f".npy or zarr files, got {type(X).__name__}")


# dd.read_csv options that leave line L of a file as row L - 2 of the
# block that holds it (the header on line 1, every line a row): blocks read
# with any other option are computed by dask and named by partition and row.
_LINE_KEEPING_OPTIONS = {"sep", "delimiter", "dtype", "na_values", "keep_default_na",
                         "na_filter", "true_values", "false_values", "usecols", "decimal",
                         "thousands", "encoding", "quotechar", "escapechar", "low_memory"}


def _csv_blocks(X):
    """The partitions of a data frame that is exactly dd.read_csv of local,
    uncompressed files, as csv blocks named by file and line; else None."""
    import pandas as pd
    layers = list(X.dask.layers.values())
    if len(layers) != 1:
        return None
    wrapper = getattr(layers[0], "io_func", None)
    if type(wrapper).__name__ != "CSVFunctionWrapper" or wrapper.reader is not pd.read_csv:
        return None
    options = dict(wrapper.kwargs)
    if wrapper.colname or not set(options) <= _LINE_KEEPING_OPTIONS:
        return None
    columns = getattr(wrapper, "columns", None)
    if columns is not None and list(columns) != list(wrapper.full_columns):
        return None
    origins = []
    for number, part in enumerate(layers[0].inputs):
        block = part[0]
        if not isinstance(block, tuple) or len(block) != 5:
            return None
        _, file, offset, length, delimiter = block
        protocol = getattr(file.fs, "protocol", None)
        local = protocol == "file" or (isinstance(protocol, tuple) and "file" in protocol)
        if not local or delimiter != b"\n" or length is None or file.compression:
            return None
        origins.append(_Origin("csv block", number, file.path, int(offset),
                               int(offset) + int(length), header=bytes(wrapper.header),
                               csv_options=tuple(sorted(options.items()))))
    return origins


def _file_origins(paths):
    import glob
    found = []
    for path in paths:
        matched = sorted(glob.glob(path)) if any(c in path for c in "*?[") else [path]
        if not matched:
            raise FileNotFoundError(f"X: no file matches {path!r}")
        found += matched
    origins = []
    for path in found:
        if path.endswith(CSV_SUFFIXES):
            origins.append(_Origin("csv", len(origins), path))
            continue
        if path.endswith(".npy"):
            array = np.load(path, mmap_mode="r")
            rows = array.shape[0]
            step = max(1, min(rows, 1 << 20))
        elif path.rstrip("/").endswith(".zarr"):
            import zarr
            array = zarr.open(path, mode="r")
            rows, step = array.shape[0], max(1, int(array.chunks[0]))
        else:
            raise ValueError(f"X: {path!r} is not a CSV (.csv), .npy or zarr (.zarr) file")
        if array.ndim != 2:
            raise ValueError(f"X: {path!r} holds a {array.ndim}-dimensional array; rows of "
                             f"columns need 2")
        columns = _array_columns(array.shape[1])
        for start in range(0, rows, step):
            origins.append(_Origin("npy" if path.endswith(".npy") else "zarr", len(origins),
                                   path, start, min(rows, start + step), columns))
    return origins


# --------------------------------------------------------------------------
# On the workers.
# --------------------------------------------------------------------------

@dataclass(frozen=True)
class _Layout:
    """What a worker needs to make a partition's problem: the estimator's
    role parameters, the source column and the family."""
    model: dict          # the constructor parameters of the roles
    source: object       # name, or position for arrays


def _problem(frame, layout: _Layout, origin: str, noun: str, numbers):
    """The engine problem of one partition's rows, made as the single-machine
    estimator makes it (roles, labels, level orders), its rows named."""
    m = _estimator.GatedMixture(**layout.model)
    table = Table(frame)
    source = layout.source
    if isinstance(source, Integral) and not isinstance(source, bool):
        source = table.names[table.index(source, "source")]
    column, values, levels = m._source_values(table, source)
    roles = m._roles(table, column)
    used = {name for name, _ in roles} if roles else {n for n in table.names if n != column}
    numeric = {name for name, role in roles if role in _NUMERIC_ROLES}
    problem = E.Problem(m.family)
    for name, kind, v in table.used(used):
        if kind != "numeric" and name in numeric:
            _refuse_text(v, name, origin, noun, numbers)
        problem.add_column(name, v)
    if column not in used:
        problem.add_column(column, values)
    for name, role in roles:
        problem.set_role(name, role)
    for name, order in table.levels.items():
        if name in used or name == column:
            problem.set_levels(name, order)
    if levels is not None and column not in table.levels:
        problem.set_levels(column, levels)
    problem.set_source(column, m._first_label())
    problem.set_row_names(origin, noun, np.asarray(numbers, dtype=np.int64))
    return problem


_NUMERIC_ROLES = (E.Role.CONTINUOUS, E.Role.EXPERT_COVARIATE)


def _refuse_text(labels, name, origin, noun, numbers):
    """A column of a numeric role read as text (a CSV field that is not a
    number): its first such value, named by file and line."""
    for i, code in enumerate(labels.codes):
        if code < 0:
            continue
        text = labels.uniques[code]
        try:
            float(text)
        except ValueError:
            shown = text.decode("utf-8", errors="replace")
            raise E.InputError(f'{origin} {noun} {numbers[i]}, column "{name}": "{shown}" is '
                               f'not a number') from None


def _sample_rows(frame, share: int, seed: int, number: int, label_columns):
    """A seeded share of a partition's rows, with the first row of every
    label of the label columns, so that a fit of the sample codes labels as
    the whole data set does."""
    n = frame.shape[0]
    rng = np.random.default_rng([seed, number])
    take = set(rng.choice(n, size=min(share, n), replace=False).tolist())
    for name in label_columns:
        if name in frame.columns:
            _, first = np.unique(frame[name].astype(str).to_numpy(), return_index=True)
            take.update(int(i) for i in first)
    return frame.iloc[sorted(take)]


class _Rows:
    """A group's partitions as read (data frames, with how messages name
    their rows), their summaries' bytes and sample: a worker's first result,
    let go of once the partitions are made.  It pickles (dask may move it)."""

    def __init__(self, layout, frames, summaries, sample):
        self.layout, self.frames, self.summaries, self.sample = layout, frames, summaries, sample
        self.sizes = [int(f[0].shape[0]) for f in frames]

    def problems(self):
        return [_problem(frame, self.layout, where, noun, numbers)
                for frame, where, noun, numbers in self.frames]


def _read_group(origins, layout: _Layout, share: int, seed: int, label_columns, *chunks):
    frames, summaries, samples = [], [], []
    for origin in origins:
        chunk = chunks[origin.number - origins[0].number] if origin.kind == "chunk" else None
        try:
            read = origin.read(chunk)
            frame = read[0]
            if frame.shape[0] == 0:
                continue
            summaries.append(E.Summary.of(_problem(frame, layout, *read[1:])).to_bytes())
        except (_NeedsLines, ValueError):
            if origin.kind != "csv block" or origin.start == 0:
                raise
            # The fault again, its rows named by the lines they are on.
            read = origin.read(chunk, origin.first_line())
            frame = read[0]
            summaries.append(E.Summary.of(_problem(frame, layout, *read[1:])).to_bytes())
        frames.append(read)
        if share:
            samples.append(_sample_rows(frame, share, seed, origin.number, label_columns))
    import pandas as pd
    sample = pd.concat(samples, ignore_index=True) if samples else None
    return _Rows(layout, frames, summaries, sample)


def _group_facts(rows: _Rows):
    """What the client needs of a group: each partition's summary bytes and
    row count, and the sample rows."""
    return rows.summaries, rows.sizes, rows.sample


class _Group:
    """A group's coded partitions on a worker, with their starting
    posteriors (for the start pass and the gate passes that follow it)."""

    def __init__(self, partitions, start, sizes):
        self.partitions, self.start, self.sizes = partitions, start, sizes

    def __sizeof__(self):
        return 64 * sum(self.sizes) + 1024

    def __reduce__(self):
        raise TypeError("a korvex partition stays on the worker that made it")


def _make_group(rows: _Rows, coding: bytes, expected, posteriors, family):
    """korvex_partition_create for each partition of the group, its rows
    checked against the summaries they gave when the fit began (rows read
    again after a lost worker must be the same), with the given starting
    posteriors (rows x K, the group's rows in order) when there are any."""
    coding = E.Coding.from_bytes(coding)
    partitions, start = [], []
    with capture(None, file_channel=family == "logistic"):
        for problem, summary in zip(rows.problems(), expected):
            partitions.append(E.Partition(problem, coding, E.Summary.from_bytes(summary)))
    if posteriors is not None:
        at = 0
        for n in rows.sizes:
            start.append(np.asfortranarray(posteriors[at:at + n]))
            at += n
    return _Group(partitions, start, rows.sizes)


def _run_pass(group: _Group, kind: int, request: bytes, family: str, give_start: bool):
    """One pass of the EM over the group's partitions: each one's sums, as
    bytes, in partition order.  ``give_start``: the pass is the start's or
    one of the gate passes before the first E-step, which take the starting
    posteriors (a group made anew since holds no others)."""
    out = []
    with capture(None, file_channel=family == "logistic"):
        for i, partition in enumerate(group.partitions):
            post = group.start[i] if give_start else None
            out.append(partition.run(request, post).to_bytes())
    if kind == E.Pass.ESTEP:
        # Not needed again: a group made anew later makes its gate passes'
        # posteriors from the request's parameters.
        group.start = []
    return out


# --------------------------------------------------------------------------
# On the client.
# --------------------------------------------------------------------------

class _Futures:
    """Every future a fit put on the cluster, released together (at the
    end, on an error or on KeyboardInterrupt)."""

    def __init__(self, client):
        self.client = client
        self.held = []

    def add(self, futures):
        self.held.extend(futures if isinstance(futures, list) else [futures])
        return futures

    def drop(self, futures):
        """Lets go of finished futures now, before the fit ends."""
        gone = {f.key for f in futures}
        self.held = [f for f in self.held if f.key not in gone]
        for f in futures:
            f.release()

    def release(self):
        held, self.held = self.held, []
        # Finished futures are let go of; only those still pending are
        # cancelled (the scheduler waits a second on each finished key whose
        # dependents nobody wants any more).
        pending = [f for f in held if not f.done()]
        if pending:
            try:
                self.client.cancel(pending, force=True)
            except Exception:  # a cluster that is gone holds nothing more
                pass
        for f in held:
            f.release()


class _Lost(Exception):
    """A worker that held a group is gone: the round is run again once the
    group is made anew."""


def _alive(client) -> set:
    try:
        return set(client.scheduler_info()["workers"]) if client.status == "running" else set()
    except Exception:
        return set()


def _wait(client, futures, timeout: float, what: str, gather: bool = True, places=None):
    """The futures' results (None when not ``gather``), raising
    NoWorkersError when the cluster has had no worker for ``timeout``
    seconds (dask itself would wait for one without end), and _Lost when a
    future bound to a worker (``places``: future -> address) lost it."""
    alone_since = None
    step = min(1.0, max(0.05, timeout / 10))
    finished = threading.Event()
    pending = [len(futures)]
    lock = threading.Lock()

    def done(_future):
        with lock:
            pending[0] -= 1
            if pending[0] <= 0:
                finished.set()
    # A done callback is called through the client's event loop, one trip
    # there and back; futures already finished (the groups, every round)
    # need none.
    if all(f.done() for f in futures):
        finished.set()
    else:
        for f in futures:
            f.add_done_callback(done)
    while not finished.wait(step):
        alive = _alive(client)
        if places and any(not f.done() and places[f] not in alive for f in futures):
            raise _Lost()
        if alive:
            alone_since = None
            continue
        now = time.monotonic()
        alone_since = alone_since or now
        if now - alone_since >= timeout:
            raise NoWorkersError(f"korvex.distributed: the cluster has had no worker for "
                                 f"{timeout:g} s while {what}; the fit stopped")
    if not gather:
        # Errors are raised all the same; results stay where they are.
        for f in futures:
            if f.status == "error":
                f.result()
        return None
    # Straight from the workers that hold the results, not through the
    # scheduler: one trip fewer a round.
    return client.gather(futures, direct=True)


def _submit(client, function, *args, **options):
    """client.submit from a frame of its own: dask keeps, with every graph it
    is sent, the source of the first caller outside dask (inspect.getsource,
    which tokenizes that whole function: 2 ms a task for _round, a tenth of a
    small round trip); here that source is these two lines."""
    return client.submit(function, *args, **options)


def _round(client, groups, timeout: float, what: str, function, args_of, gather=True,
           holders=None):
    """FUNCTION(group, *ARGS_OF(g)) on every group g, each on the worker that
    holds it (a group does not travel), one task per group; the results in
    group order (their futures when not ``gather``).  When a worker is lost,
    dask makes its groups anew elsewhere (reading their rows again) and the
    round is run again there.  ``holders`` (key -> worker addresses) keeps
    where the groups are from one round to the next; it is asked of the
    scheduler again after a loss."""
    homeless_since = None
    holders = {} if holders is None else holders
    while True:
        _wait(client, groups, timeout, what, gather=False)
        if any(not holders.get(g.key) for g in groups):
            holders.clear()
            holders.update(client.who_has(groups))
        places, step = {}, []
        for group in groups:
            where = list(holders.get(group.key) or ())
            if not where:
                break
            f = _submit(client, function, group, *args_of(len(step)), workers=where[:1],
                        allow_other_workers=False, pure=False)
            places[f] = where[0]
            step.append(f)
        else:
            try:
                found = _wait(client, step, timeout, what, gather=gather, places=places)
                return found if gather else step
            except _Lost:
                pass
        holders.clear()
        client.cancel(step, force=True)
        # A lost group's future may still read as finished until the
        # scheduler has told the client; it is made again meanwhile.
        now = time.monotonic()
        homeless_since = homeless_since or now
        if now - homeless_since >= timeout:
            if not _alive(client):
                raise NoWorkersError(f"korvex.distributed: the cluster has had no worker for "
                                     f"{timeout:g} s while {what}; the fit stopped")
            raise NoWorkersError(f"korvex.distributed: partitions lost while {what} were not "
                                 f"made again within {timeout:g} s; the fit stopped")
        time.sleep(0.05)


def _bar(verbose, total, description):
    if not verbose:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm(total=total, desc=description, unit="iteration", file=sys.stderr,
                mininterval=0.1)


class GatedMixture(DensityMixin, ClusterMixin, BaseEstimator):
    """korvex.GatedMixture fitted on a Dask cluster: the same model, the
    engine's EM over partitions of rows (see the module's text).

    Parameters are korvex.GatedMixture's where they apply (family,
    n_experts (also a range: the engine selects K by criterion), cont, cat,
    location, response, covariates, first, n_init, max_iter, tol, init,
    search, criterion, random_state, verbose, lines_dir; standard_errors is refused
    by the engine: the sums carry no second derivatives), and:

    client : a ``distributed.Client``; None starts a local cluster of
        processes, closed after the fit.
    sample_size : rows of the sample the start is fitted on (drawn from
        every partition, with a seed from random_state).
    worker_timeout : seconds the fit waits while the cluster has no worker
        before it stops with NoWorkersError.

    ``max_iter`` counts the M-steps of the start's fit on the sample and
    those of the EM over the partitions together, as ``n_iter_`` does.

    Attributes are korvex.GatedMixture's but those per row (posteriors_,
    labels_, ...; ``predict_proba`` gives them for rows in memory):
    weights_, means_, covariances_, category_probs_, cell_means_, gates_,
    log_likelihood_, log_likelihood_trace_ (the EM over the partitions),
    n_parameters_, bic_, aic_, icl_, n_iter_, converged_, n_excluded_,
    fit_warnings_, selection_ (several K), continuous_, categorical_,
    gate_columns_, sources_, category_labels_; and n_partitions_, n_rounds_
    (passes over the partitions).
    """

    _parameter_constraints = {
        **{key: _estimator.GatedMixture._parameter_constraints[key]
           for key in ("family", "n_experts", "cont", "cat", "covariates", "location",
                       "response", "first", "n_init", "max_iter", "tol", "init", "search",
                       "criterion",
                       "random_state", "standard_errors", "verbose", "lines_dir")},
        "client": "no_validation",
        "sample_size": [Interval(Integral, 1, None, closed="left")],
        "worker_timeout": [Interval(Real, 0, None, closed="neither")],
    }

    def __init__(self, family="continuous", n_experts=2, *, cont=None, cat=None, location=None,
                 response=None, covariates=None, first=None, n_init=None, max_iter=500,
                 tol=1e-8, init=None, search=None, criterion=None, random_state=None,
                 standard_errors=False, verbose=0, lines_dir=None, client=None,
                 sample_size=100_000, worker_timeout=60.0):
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
        self.criterion = criterion
        self.random_state = random_state
        self.standard_errors = standard_errors
        self.verbose = verbose
        self.lines_dir = lines_dir
        self.client = client
        self.sample_size = sample_size
        self.worker_timeout = worker_timeout

    def _layout(self, source) -> _Layout:
        model = {key: getattr(self, key) for key in ("family", "cont", "cat", "location",
                                                     "response", "covariates", "first")}
        return _Layout(model, source)

    def fit(self, X, y=None, *, source=None, posteriors=None):
        """Fits the model to the rows of X on the cluster.

        y (or source=) names the source column of X (for arrays and .npy or
        zarr files, its position).  ``posteriors`` (n, K; numpy or dask, the
        rows in X's order) is the one start: the first M-step is taken from
        them, and no sample is fitted."""
        self._validate_params()
        source = _estimator._either(y, source)
        if source is None:
            raise ValueError("source: name the source column of X (y= or source=)")
        if isinstance(source, bool) or not isinstance(source, (str, Integral)):
            raise ValueError(f"source: on a cluster the source is a column of X, named (or, "
                             f"for arrays, given by position), got {type(source).__name__}")
        client, own = self.client, self.client is None
        cluster = None
        if own:
            from distributed import Client, LocalCluster
            cluster = LocalCluster(n_workers=min(os.cpu_count() or 1, 8), threads_per_worker=1,
                                   processes=True, dashboard_address=":0")
            client = Client(cluster, set_as_default=False)
        futures = _Futures(client)
        try:
            attributes = self._fit(client, futures, X, source, posteriors)
        finally:
            futures.release()
            if own:
                client.close()
                cluster.close()
        for key in [k for k in vars(self) if k.endswith("_") and not k.startswith("__")]:
            delattr(self, key)
        self.__dict__.update(attributes)
        converging = False
        for text in self.fit_warnings_:
            converging |= "converge" in text
            kind = (_estimator.FitConvergenceWarning if "converge" in text
                    else _estimator.FitWarning)
            warnings.warn(kind(text), stacklevel=2)
        if not self.converged_ and not converging:
            warnings.warn("GatedMixture: the fit did not converge within max_iter iterations "
                          "(n_iter_ says how many it took); raise max_iter or tol",
                          ConvergenceWarning, stacklevel=2)
        return self

    # ---------------------------------------------------------------- fit

    def _groups(self, client, n_partitions):
        workers = len(client.scheduler_info()["workers"]) or 1
        count = max(1, min(workers, n_partitions))
        # Contiguous runs of partitions, as even as whole partitions allow.
        bounds = [round(g * n_partitions / count) for g in range(count + 1)]
        return [range(bounds[g], bounds[g + 1]) for g in range(count)]

    def _fit(self, client, futures, X, source, posteriors):
        from dask import delayed
        seed = _estimator._seed(self.random_state)
        workers = len(client.scheduler_info()["workers"]) or 1
        origins, chunks = _origins(X, workers)
        if not origins:
            raise ValueError("X: holds no rows")
        groups = self._groups(client, len(origins))
        layout = self._layout(source)
        share = 0 if posteriors is not None else -(-self.sample_size // len(origins))
        label_columns = self._label_columns(source)

        # 1. Every row read once: problems and summaries, kept on the workers.
        rows = []
        # One group a worker: asked for, not bound (a group lost later is
        # read again on any worker).
        addresses = sorted(client.scheduler_info()["workers"])
        for number, g in enumerate(groups):
            parts = [chunks[i] for i in g] if chunks is not None else []
            task = delayed(_read_group, pure=False)([origins[i] for i in g], layout, share,
                                                    seed, label_columns, *parts)
            place = [addresses[number % len(addresses)]] if addresses else None
            rows.append(futures.add(client.compute(task, workers=place,
                                                   allow_other_workers=True)))
        facts = _round(client, rows, self.worker_timeout, "reading the data", _group_facts,
                       lambda g: ())
        summaries = [s for group_summaries, _, _ in facts for s in group_summaries]
        sizes = [sum(group_sizes) for _, group_sizes, _ in facts]

        # 2. The coding, from every summary in partition order.
        coding = E.Coding.of([E.Summary.from_bytes(s) for s in summaries])
        coding_bytes = coding.to_bytes()

        # The start: given posteriors, else the engine's fit of the sample.
        experts = _estimator._experts_option(self.n_experts)
        start_fit, start_iterations = None, 0
        post_parts = [None] * len(groups)
        if posteriors is not None:
            if not isinstance(experts, int):
                raise ValueError("posteriors: a start from posteriors is for one number of "
                                 "experts")
            post_parts = self._posterior_parts(client, futures, posteriors, sizes)
        else:
            start_fit = self._sample_fit(facts, source, seed, experts)
            start_iterations = max(int(c.scalar("iterations")) for c in start_fit.candidates()
                                   if c.scalar("loglik") == c.scalar("loglik"))

        # 3. The partitions, coded, on the workers that read their rows; the
        # rows' problems are let go of once they are made.
        # Where the rows are, but not bound there: a group lost later is made
        # again anywhere.
        firsts = np.cumsum([0] + [len(g[0]) for g in facts])
        where = client.who_has(rows)
        made = futures.add([
            client.submit(_make_group, r, coding_bytes, summaries[firsts[g]:firsts[g + 1]],
                          post_parts[g], self.family, pure=False,
                          workers=list(where.get(r.key) or ()) or None, allow_other_workers=True)
            for g, r in enumerate(rows)])
        _wait(client, made, self.worker_timeout, "coding the partitions", gather=False)
        futures.drop(rows)

        # 4. The EM, one task per group and pass.
        options = E.Options()
        options.set("experts", experts)
        options.set("tolerance", float(self.tol))
        options.set("max_iterations", max(0, int(self.max_iter) - start_iterations))
        if self.criterion is not None:
            options.set("criterion", self.criterion)
        if self.standard_errors:
            options.set("standard_errors", 1)
        em = E.Em(coding, options, start_fit)
        bar = _bar(self.verbose, int(self.max_iter) - start_iterations,
                   f"korvex K={self.n_experts} EM over {len(summaries)} partitions")
        rounds, past_start, holders = 0, False, {}
        try:
            while True:
                kind, request = em.request()
                if kind == E.Pass.NONE:
                    break
                past_start |= kind == E.Pass.ESTEP
                args = (int(kind), request, self.family, not past_start)
                found = _round(client, made, self.worker_timeout,
                               f"iteration {len(em.array('trace'))} ran", _run_pass,
                               lambda g: args, holders=holders)
                rounds += 1
                total = None
                for group_sums in found:
                    for b in group_sums:
                        s = E.Sums.from_bytes(b)
                        if total is None:
                            total = s
                        else:
                            total.add(s)
                em.advance(total)
                if kind == E.Pass.ESTEP:
                    self._progress(bar, em)
        finally:
            if bar is not None:
                bar.close()
        return self._results(em, start_fit, len(summaries), rounds)

    def _label_columns(self, source):
        names = [source]
        for key in ("cat", "location", "response"):
            value = getattr(self, key)
            if value is None:
                continue
            names += [value] if isinstance(value, (str, Integral)) else list(value)
        return [n if isinstance(n, str) else f"x{n}" for n in names]

    def _posterior_parts(self, client, futures, posteriors, sizes):
        """The starting posteriors cut at the groups' row boundaries."""
        import dask.array as da
        post = posteriors if isinstance(posteriors, da.Array) else da.from_array(
            np.asarray(posteriors, dtype=np.float64))
        K = int(self.n_experts)
        if post.ndim != 2 or post.shape[0] != sum(sizes) or post.shape[1] != K:
            raise ValueError(f"posteriors: expected shape ({sum(sizes)}, {K}), got {post.shape}")
        post = post.rechunk((tuple(sizes), K))
        return [futures.add(client.compute(d)) for d in post.to_delayed()[:, 0]]

    def _sample_fit(self, facts, source, seed, experts):
        """The engine's fit (start strategy and EM) of the sample rows."""
        import pandas as pd
        sample = pd.concat([s for _, _, s in facts if s is not None], ignore_index=True)
        problem = _problem(sample, self._layout(source), "the sample", "row",
                           np.arange(1, sample.shape[0] + 1))
        options = E.Options()
        options.set("experts", experts)
        options.set("seed", seed)
        options.set("tolerance", float(self.tol))
        options.set("max_iterations", int(self.max_iter))
        if self.n_init is not None:
            options.set("starts", int(self.n_init))
        if self.init is not None:
            options.set("init", str(self.init))
        if self.search is not None:
            options.set("search", str(self.search))
        if self.criterion is not None:
            options.set("criterion", self.criterion)
        reporter = _estimator._Reporter(self.verbose)
        try:
            with capture(self.lines_dir, file_channel=self.family == "logistic"):
                return E.estimate(problem, options,
                                  progress=lambda p: reporter.update(p) and False)
        finally:
            reporter.close()

    @staticmethod
    def _progress(bar, em):
        if bar is None:
            return
        trace = em.array("trace")
        if len(trace) > 1:
            bar.update(1)
        bar.set_postfix_str(f"log-likelihood {trace[-1]:.6f}", refresh=False)

    def _results(self, em, start_fit, n_partitions, rounds):
        """The estimator's attributes, from the engine's fit of the ended EM
        (korvex_em_result): what korvex.GatedMixture holds but the arrays
        per row."""
        fit = em.result()
        local = _estimator._loaded(fit)
        a = {k: v for k, v in vars(local).items() if k.endswith("_") and not k.startswith("_")}
        a["_local"] = local
        a["n_partitions_"], a["n_rounds_"] = n_partitions, rounds
        a["log_likelihood_trace_"] = fit.array("trace").ravel()
        a["log_likelihood_"] = fit.scalar("loglik")
        a["n_parameters_"] = int(fit.scalar("free_parameters"))
        for name in ("bic", "aic", "icl"):
            a[f"{name}_"] = fit.scalar(name)
        # max_iter counts the sample's M-steps too, and so does n_iter_.
        K = a["n_experts_"]
        before = 0
        if start_fit is not None:
            before = [int(c.scalar("iterations")) for c in start_fit.candidates()
                      if int(c.scalar("experts")) == K][0]
        a["n_iter_"] = before + int(fit.scalar("iterations"))
        a["converged_"] = bool(fit.scalar("converged"))
        a["n_excluded_"] = int(fit.scalar("excluded"))
        a["n_individuals_"] = int(fit.scalar("individuals"))
        a["fit_warnings_"] = fit.texts("warnings")
        candidates = fit.candidates()
        if len(candidates) > 1:
            a["selection_"] = {
                key: fit.array(f"selection_{key}").ravel()
                for key in ("experts", "loglik", "free_parameters", "bic", "icl", "converged")}
            a["selection_"]["selected"] = int(fit.scalar("selected"))
        return a

    # --------------------------------------------------- the fitted model
    # Evaluated on rows in memory by the engine (korvex_evaluate), as the
    # single-machine estimator evaluates them.

    def predict_proba(self, X, y=None, *, source=None):
        """(n, K) posterior probabilities (korvex.GatedMixture.predict_proba)."""
        self._check_fitted()
        return self._local.predict_proba(X, y, source=source)

    def predict(self, X, y=None, *, source=None):
        """Most probable expert of each row, from 0 (-1: excluded)."""
        self._check_fitted()
        return self._local.predict(X, y, source=source)

    def score_samples(self, X, y=None, *, source=None):
        """ln of the joint density of each row's data and own source."""
        self._check_fitted()
        return self._local.score_samples(X, y, source=source)

    def score(self, X, y=None, *, source=None):
        """Mean of score_samples."""
        self._check_fitted()
        return self._local.score(X, y, source=source)

    def source_proba(self, X):
        """(n, 2) probability of each source given the data alone."""
        self._check_fitted()
        return self._local.source_proba(X)

    def save(self, path):
        """Writes the fitted model in the engine's saved-model format;
        korvex.GatedMixture.load reads it."""
        self._check_fitted()
        self._local.save(path)

    def _check_fitted(self):
        if not hasattr(self, "log_likelihood_"):
            raise NotFittedError(f"This {type(self).__name__} instance is not fitted yet. "
                                 "Call 'fit' with appropriate arguments before using this "
                                 "estimator.")

    def __sklearn_is_fitted__(self):
        return hasattr(self, "log_likelihood_")

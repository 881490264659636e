"""Fitting from Dask collections by the fast method.

Each pass over the data is one map over the partitions, computing sums of the rows
(XᵀWX, XᵀWz and a few scalars) where the partitions live, plus a tree reduction of those
p × p sums: only the small statistics travel. The design is fixed first by two such
passes (distinct values of each smooth's column, then the raw-basis sums), exactly as
for :func:`krelm.fit_chunked`, so both give the same fit on the same rows.

Requires the optional extra ``krelm[dask]`` (``dask[dataframe]`` and ``distributed``).
"""

from __future__ import annotations

import warnings

import numpy as np

from . import _krelm_native as _native
from ._passes import (
    DEFAULT_MAX_DISTINCT,
    add_sums,
    block_digest,
    changed_block_error,
    check_chunked_family,
    merge_basis_sums,
)
from ._progress import FitProgress, check_verbose
from ._warnings import warn_if_unconverged
from .chunked import column_sketches, merge_sketches, sketch_block, term_supports

__all__ = [
    "DaskGAM",
    "fit_arrays",
    "fit_frame",
    "frame_columns",
    "gam",
    "predict",
    "predict_frame",
]

_ENTRY = "krelm.dask"
#: Partial results combined by one task of the tree reduction.
_FAN_IN = 8


def _require_dask():
    try:
        import dask
        import dask.array
    except ImportError as error:  # pragma: no cover - exercised only without the extra
        raise ImportError(
            "krelm.dask needs the optional extra: pip install 'krelm[dask]'"
        ) from error
    return dask


def _in_partition(index, call, *args):
    try:
        return call(*args)
    except ValueError as error:
        raise ValueError(f"{_ENTRY}: partition {index}: {error}") from error


def _combine(combine, parts):
    total = parts[0]
    for part in parts[1:]:
        total = combine(total, part)
    return total


def _tree_reduce(dask, parts, combine):
    delayed = dask.delayed
    while len(parts) > 1:
        parts = [
            delayed(_combine, pure=True)(combine, parts[i : i + _FAN_IN])
            for i in range(0, len(parts), _FAN_IN)
        ]
    return parts[0]


def _as_block(x, y, weights, offset):
    return x, y, weights, offset


def _frame_block(frame, columns, response, weights, offset):
    x = frame[columns].to_numpy(dtype=np.float64)
    y = frame[response].to_numpy(dtype=np.float64)

    def optional(name):
        return None if name is None else frame[name].to_numpy(dtype=np.float64)

    return x, y, optional(weights), optional(offset)


def _row_partitions(dask, x, y, weights, offset):
    """The delayed (x, y, weights, offset) block of each row partition, whole rows of x."""
    import dask.array as da

    if not all(isinstance(a, da.Array) for a in (x, y)):
        raise TypeError(
            f"{_ENTRY}: x and y must be dask arrays; got {type(x).__name__}, {type(y).__name__}"
        )
    if x.ndim != 2 or y.ndim != 1 or x.shape[0] != y.shape[0]:
        raise ValueError(
            f"{_ENTRY}: x must be 2-D and y 1-D with as many rows; got shapes {x.shape}, {y.shape}"
        )
    x = x.rechunk({1: -1})
    rows = x.chunks[0]
    columns = [x.to_delayed().ravel()]
    for vector in (y, weights, offset):
        if vector is None:
            columns.append([None] * len(rows))
        else:
            columns.append(da.asarray(vector).rechunk((rows,)).to_delayed().ravel())
    return [dask.delayed(_as_block)(*part) for part in zip(*columns, strict=True)]


def _first_pass_of(family_name, terms, max_distinct, index, block):
    x, y, weights, offset = block
    _in_partition(index, _native._check_block, family_name, terms, x, y, weights, offset)
    sketches = column_sketches(terms, max_distinct)
    sketch_block(sketches, x)
    return sketches, len(y), {index: block_digest(block)}


def _merge_first_passes(a, b):
    return merge_sketches(a[0], b[0]), a[1] + b[1], {**a[2], **b[2]}


def _check_unchanged(digests, pass_name, index, block):
    """Refuses a partition whose values differ from the first pass's (a source read anew
    on every pass that returns other rows)."""
    if block_digest(block) != digests.get(index):
        raise ValueError(changed_block_error(_ENTRY, "partition", index, pass_name, len(digests)))


def _statistics_of(plan, family_name, beta, shapes, digests, index, block):
    _check_unchanged(digests, "fitting", index, block)
    x, y, weights, offset = block
    return _in_partition(
        index, plan.working_statistics, family_name, x, y, weights, offset, beta, shapes
    )


def fit_arrays(
    family_name: str,
    x,
    y,
    terms: list,
    weights=None,
    offset=None,
    *,
    max_distinct: int = DEFAULT_MAX_DISTINCT,
    verbose: int = 0,
    **family_options,
) -> _native.FittedGam:
    """Fit an additive GAM by the fast method from Dask arrays.

    Parameters
    ----------
    family_name : str
        One of the exponential families that ``fit_additive`` accepts.
    x : dask.array.Array
        Covariates, shape (n, d), float64, chunked by rows (column chunks are merged).
    y, weights, offset : dask.array.Array
        Length-n float64 vectors; ``weights`` and ``offset`` may be None.
    terms : list
        As for :func:`krelm.fit_chunked`: every term kind of ``fit_additive``.
    max_distinct : int
        Distinct values kept per smooth column for knot placement (see ``fit_chunked``).
    verbose : {0, 1, 2}, default 0
        1 shows a bar over the partitions of each pass (with Dask's local schedulers) and
        prints a line per pass, the fitting passes with their deviance and its change, on
        stderr; 2 adds each fast iteration's penalised deviance and smoothing parameters.
        The lines also go to ``logging.getLogger("krelm")`` (see `krelm.gam`).
    **family_options
        Starting shape parameters of negbin, tdist and tweedie (see ``fit_chunked``).

    Returns
    -------
    FittedGam
        The fit, equal to ``fit_chunked`` on the same rows up to the order of summation.

    Raises
    ------
    TypeError, ValueError
        For inputs that are not Dask arrays of matching shapes, and for bad data, naming
        the partition.

    Examples
    --------
    >>> import dask.array as da
    >>> x = da.random.uniform(size=(100_000, 1), chunks=(25_000, 1))
    >>> y = da.sin(6 * x[:, 0]) + da.random.normal(0, 0.3, size=100_000, chunks=25_000)
    >>> fit = fit_arrays("gaussian", x, y, [(0, "cr", 10)])  # doctest: +SKIP
    """
    dask = _require_dask()
    check_chunked_family(family_name, family_options)
    check_verbose(verbose)
    partitions = _row_partitions(dask, x, y, weights, offset)
    return _fit_partitions(
        dask, family_name, partitions, terms, max_distinct, family_options, verbose
    )


def fit_frame(
    family_name: str,
    frame,
    terms: list,
    response: str,
    weights: str | None = None,
    offset: str | None = None,
    *,
    max_distinct: int = DEFAULT_MAX_DISTINCT,
    verbose: int = 0,
    **family_options,
) -> _native.FittedGam:
    """Fit an additive GAM by the fast method from a Dask DataFrame, partition by partition.

    Parameters
    ----------
    family_name : str
        One of the exponential families that ``fit_additive`` accepts.
    frame : dask.dataframe.DataFrame
        The data; each partition is read once per pass and never collected.
    terms : list
        The terms of ``fit_additive`` over column names instead of indices:
        ``(name, "cr", k)``, ``(name, "cc", k, {"by": other})``, ``(name, "factor")``,
        ``((a, b), "te", (k_a, k_b))``, ``((a, b), "linear")``, ... The fit's covariate
        matrix has the named columns in the order of their first use, which is also the
        column order :func:`predict_frame` uses.
    response, weights, offset : str
        Column names; ``weights`` and ``offset`` are optional.
    max_distinct : int
        Distinct values kept per smooth column for knot placement (see ``fit_chunked``).
    verbose : {0, 1, 2}, default 0
        1 shows a bar over the partitions of each pass (with Dask's local schedulers) and
        prints a line per pass, the fitting passes with their deviance and its change, on
        stderr; 2 adds each fast iteration's penalised deviance and smoothing parameters.
        The lines also go to ``logging.getLogger("krelm")`` (see `krelm.gam`).
    **family_options
        Starting shape parameters of negbin, tdist and tweedie (see ``fit_chunked``).

    Returns
    -------
    FittedGam
        The fit; ``frame_columns(terms)`` gives the order of its covariate columns.
    """
    dask = _require_dask()
    check_chunked_family(family_name, family_options)
    check_verbose(verbose)
    columns = frame_columns(terms)
    missing = [c for c in [*columns, response, weights, offset] if c is not None and c not in frame]
    if missing:
        raise ValueError(f"{_ENTRY}: columns not in the frame: {missing}")
    indexed = [_indexed_term(term, columns) for term in terms]
    partitions = [
        dask.delayed(_frame_block)(part, columns, response, weights, offset)
        for part in frame.to_delayed()
    ]
    return _fit_partitions(
        dask, family_name, partitions, indexed, max_distinct, family_options, verbose
    )


def _term_options(term) -> dict:
    return term[3] if len(term) > 3 and isinstance(term[3], dict) else {}


def _term_names(term) -> list:
    if not isinstance(term, tuple) or not term:
        raise ValueError(
            f"{_ENTRY}: each term must be a tuple (name or names, basis[, k[, options]]); "
            f"got {term!r}"
        )
    names = list(term[0]) if isinstance(term[0], tuple) else [term[0]]
    by = _term_options(term).get("by")
    return names if by is None else [*names, by]


def _indexed_term(term, columns: list) -> tuple:
    """A name-based term with each name replaced by its column's index in ``columns``."""
    head = term[0]
    index = (
        tuple(columns.index(name) for name in head)
        if isinstance(head, tuple)
        else columns.index(head)
    )
    rest = list(term[1:])
    options = _term_options(term)
    if "by" in options:
        rest[2] = {**options, "by": columns.index(options["by"])}
    return (index, *rest)


def frame_columns(terms: list) -> list:
    """The covariate columns of name-based terms (``by`` columns included), in the order of
    their first use."""
    columns = []
    for term in terms:
        for name in _term_names(term):
            if name not in columns:
                columns.append(name)
    return columns


def _fit_partitions(dask, family_name, partitions, terms, max_distinct, family_options, verbose):
    with FitProgress(_ENTRY, verbose) as progress:
        fitted = _fit_partitions_shown(
            dask, family_name, partitions, terms, max_distinct, family_options, progress
        )
        progress.finished(fitted)
    return warn_if_unconverged(fitted, _ENTRY)


def _fit_partitions_shown(
    dask, family_name, partitions, terms, max_distinct, family_options, progress
):
    delayed = dask.delayed
    fitting_passes = 0

    def one_pass(name, task, combine, *leading):
        parts = [delayed(task)(*leading, i, part) for i, part in enumerate(partitions)]
        with _partition_bar(progress, task, len(parts), name):
            return dask.compute(_tree_reduce(dask, parts, combine))[0]

    sketches, rows, digests = one_pass(
        "first", _first_pass_of, _merge_first_passes, family_name, terms, max_distinct
    )
    progress.pass_done("first (distinct values)")
    if rows == 0:
        raise ValueError(f"{_ENTRY}: the data have no rows")
    supports = term_supports(terms, sketches, rows)
    digests_on_workers = delayed(digests, traverse=False)
    sums = one_pass("second", _raw_sums_of, merge_basis_sums, terms, supports, digests_on_workers)
    progress.pass_done("second (basis sums)")
    plan = _native._TermPlan(terms, supports, *sums)
    plan_on_workers = delayed(plan, traverse=False)

    def fitting_pass(beta, shapes):
        nonlocal fitting_passes
        fitting_passes += 1
        name = f"fitting {fitting_passes}"
        total = one_pass(
            name,
            _statistics_of,
            add_sums,
            plan_on_workers,
            family_name,
            beta,
            shapes,
            digests_on_workers,
        )
        progress.pass_done(name, total[3])
        return total

    return _native._fit_passes(
        family_name, plan, fitting_pass, progress=progress.session, **family_options
    )


def _local_scheduler() -> bool:
    """Whether the next compute runs on one of Dask's own schedulers (threads, processes,
    synchronous), whose task ends reach callbacks; a distributed client's do not."""
    from dask.base import get_scheduler

    with warnings.catch_warnings():
        # Only asked here: the compute that follows gives Dask's own warnings, once.
        warnings.simplefilter("ignore")
        scheduler = get_scheduler()
    return scheduler is None or getattr(scheduler, "__module__", "").startswith("dask.")


class _partition_bar:
    """A bar over the partitions of one pass while ``verbose >= 1``, advanced as each
    partition's task ends. Dask tells local schedulers' task ends to callbacks; a
    distributed scheduler does not, and its passes show their lines without a bar."""

    def __init__(self, progress: FitProgress, task, partitions: int, name: str) -> None:
        self.progress = progress
        self.prefix = f"{task.__name__}-"
        self.partitions = partitions
        self.name = name
        self.callback = None

    def __repr__(self) -> str:
        return f"_partition_bar({self.name!r}, partitions={self.partitions})"

    def __enter__(self) -> None:
        if self.progress.verbose < 1 or not _local_scheduler():
            return
        from dask.callbacks import Callback

        self.progress.open_bar(self.partitions, "partition", f"{self.name} pass")

        def ended(key, result, dsk, state, worker_id) -> None:
            name = key[0] if isinstance(key, tuple) else key
            if isinstance(name, str) and name.startswith(self.prefix):
                self.progress.advance_bar()

        self.callback = Callback(posttask=ended)
        self.callback.__enter__()

    def __exit__(self, *exc_info) -> None:
        if self.callback is not None:
            self.callback.__exit__(*exc_info)
        self.progress.close_bar()


def _raw_sums_of(terms, supports, digests, index, block):
    _check_unchanged(digests, "second", index, block)
    return _in_partition(index, _native._raw_basis_sums, terms, supports, block[0])


def predict(fit: _native.FittedGam, x, kind: str = "link"):
    """Predictions of a fit at the rows of a Dask array, as a Dask array.

    Parameters
    ----------
    fit : FittedGam
    x : dask.array.Array
        Covariates (n, d), chunked by rows.
    kind : {"link", "response"}

    Returns
    -------
    dask.array.Array
        Length n, chunked as the rows of x.
    """
    _require_dask()
    if kind not in ("link", "response"):
        raise ValueError(f"{_ENTRY}: kind must be 'link' or 'response'; got {kind}")
    x = x.rechunk({1: -1})
    return x.map_blocks(
        _predict_block, fit, kind == "response", drop_axis=1, dtype=float, meta=np.empty(0)
    )


def _predict_block(block, fit, response):
    return fit.predict_response(block) if response else fit.predict(block)


def predict_frame(fit: _native.FittedGam, frame, columns: list, kind: str = "link"):
    """Predictions of a fit at the rows of a Dask DataFrame, as a Dask Series.

    Parameters
    ----------
    fit : FittedGam
    frame : dask.dataframe.DataFrame
    columns : list
        The covariate columns in the fit's order (``frame_columns(terms)``).
    kind : {"link", "response"}

    Returns
    -------
    dask.dataframe.Series
        One prediction per row, with the frame's index.
    """
    _require_dask()
    import pandas as pd

    if kind not in ("link", "response"):
        raise ValueError(f"{_ENTRY}: kind must be 'link' or 'response'; got {kind}")
    return frame.map_partitions(
        _predict_partition, fit, list(columns), kind == "response", meta=pd.Series(dtype=float)
    )


def _predict_partition(part, fit, columns, response):
    import pandas as pd

    values = _predict_block(part[columns].to_numpy(dtype=np.float64), fit, response)
    return pd.Series(values, index=part.index)


class DaskGAM:
    """A model fitted by :func:`gam` from a Dask DataFrame.

    Attributes
    ----------
    native : FittedGam
        The fit (``method == "fast"``); it pickles and predicts from NumPy arrays.
    formula : str
        The formula as given.
    model_frame : krelm.frame.ModelFrame
        How the formula's terms become the native covariates, with the levels and
        categories learnt from every partition.
    n_dropped : int
        Rows left out for a missing value in a used column (or weight).
    """

    def __init__(self, native, formula: str, model_frame, n_dropped: int) -> None:
        self.native = native
        self.formula = formula
        self.model_frame = model_frame
        self.n_dropped = n_dropped

    def __repr__(self) -> str:
        return f"DaskGAM({self.formula!r}, n={self.native.n}, method={self.native.method!r})"

    def predict(self, frame, type: str = "response"):
        """Predictions at the rows of a Dask DataFrame, as a Dask Series with its index.

        Parameters
        ----------
        frame : dask.dataframe.DataFrame
            Holds the columns the formula's terms and offsets read; levels and
            transformations are applied as at fitting time.
        type : {"response", "link"}

        Returns
        -------
        dask.dataframe.Series
            Rows with a missing value in a used column predict NaN.
        """
        import pandas as pd

        if type not in ("response", "link"):
            raise ValueError(f"type must be 'response' or 'link'; got type={type!r}")
        frame = _dask_frame(frame)
        return frame.map_partitions(
            _predict_formula_partition,
            self.native,
            self.model_frame,
            type == "response",
            meta=pd.Series(dtype=float, name="fit"),
        )


def _predict_formula_partition(part, native, model_frame, response):
    from .model import _spread

    x, offset, complete = model_frame.complete_design(part)
    keywords = {} if offset is None else {"offset": offset}
    values = native.predict_response(x, **keywords) if response else native.predict(x, **keywords)
    return _spread(values, complete, part.index, "fit")


def _complete_rows(part, parsed, weights):
    from .frame import used_columns

    columns = used_columns(parsed, part)
    complete = ~part[columns].isna().any(axis=1).to_numpy()
    if weights is not None:
        complete &= ~np.isnan(part[weights].to_numpy(dtype=np.float64))
    return complete


def _level_columns(parsed, meta) -> list:
    """The columns whose every value must be known before the design is fixed: re() groups,
    and the columns that the parametric terms treat as categories (non-numeric or boolean
    columns, and those inside C())."""
    import pandas as pd

    from .formula import SmoothTerm
    from .frame import _factor_column

    names = []
    for term in parsed.terms:
        if isinstance(term, SmoothTerm):
            names.extend(term.variables if term.function == "re" else [])
            continue
        for factor in term.formula.split(":"):
            name = _factor_column(factor)
            if name is None or name not in meta.columns:
                continue
            column = meta[name]
            if (
                factor.startswith("C(")
                or not pd.api.types.is_numeric_dtype(column)
                or pd.api.types.is_bool_dtype(column)
            ):
                names.append(name)
    return list(dict.fromkeys(names))


def _levels_of(column) -> list:
    import pandas as pd

    if isinstance(column.dtype, pd.CategoricalDtype):
        # categories that no row holds would give coefficients without data
        return list(column.cat.remove_unused_categories().cat.categories)
    return list(pd.unique(column))


def _partition_levels(part, parsed, level_columns, weights):
    """One partition's share of the union pass: the levels of each level column among its
    complete rows, one complete row (a template for the other columns), and its count of
    incomplete rows."""
    complete = _complete_rows(part, parsed, weights)
    rows = part.loc[complete]
    levels = {name: _levels_of(rows[name]) for name in level_columns}
    return levels, rows.head(1), int((~complete).sum())


def _merge_levels(a, b):
    import pandas as pd

    levels = {}
    for name, known in a[0].items():
        seen = set(known)
        levels[name] = known + [value for value in b[0][name] if value not in seen]
    return levels, pd.concat([a[1], b[1]]).head(1), a[2] + b[2]


def _prototype(levels: dict, template, meta):
    """A small frame that holds every level of every level column (and, elsewhere, a
    complete row of the data repeated), from which the model frame learns its encodings as
    it would from all rows."""
    import pandas as pd

    size = max([1, *(len(values) for values in levels.values())])
    prototype = template.iloc[np.arange(size) % len(template)].reset_index(drop=True)
    for name, values in levels.items():
        dtype = meta[name].dtype
        repeated = [values[i % len(values)] for i in range(size)]
        if isinstance(dtype, pd.CategoricalDtype):
            prototype[name] = pd.Categorical(repeated, categories=values, ordered=dtype.ordered)
        else:
            prototype[name] = pd.Series(repeated, dtype=dtype)
    return prototype


def _formula_block(part, parsed, model_frame, weights):
    """The native (x, y, weights, offset) of one partition's complete rows."""
    rows = part.loc[_complete_rows(part, parsed, weights)]
    y, categories = model_frame.response(rows)
    if categories is not None:
        raise ValueError(
            f"formula response '{parsed.response}' is categorical, which krelm.dask.gam cannot fit"
        )
    w = None if weights is None else rows[weights].to_numpy(dtype=np.float64)
    return model_frame.design(rows), y, w, model_frame.offset(rows)


def _check_stateless(parsed, model_frame) -> None:
    spec = model_frame._parametric_spec
    learnt = [] if spec is None else sorted(spec.transform_state)
    if learnt:
        raise ValueError(
            f"formula {parsed.text!r}: krelm.dask.gam cannot use transforms that learn from "
            f"the data ({', '.join(learnt)}); compute them as columns first"
        )


def _dask_frame(frame, argument: str = "frame"):
    """A Dask DataFrame as is, or a pandas DataFrame as a Dask one of one partition."""
    import dask.dataframe as dd
    import pandas as pd

    if isinstance(frame, pd.DataFrame):
        from .frame import as_data_frame

        return dd.from_pandas(as_data_frame(frame, argument), npartitions=1)
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(
            f"argument '{argument}': expected a Dask DataFrame (or a pandas DataFrame); "
            f"got {type(frame).__name__}"
        )
    return frame


def gam(
    formula: str,
    frame,
    family: str = "gaussian",
    weights: str | None = None,
    env=None,
    verbose: int = 0,
    **family_options,
) -> DaskGAM:
    """Fit a GAM described by a formula to a Dask DataFrame by the fast method.

    Parameters
    ----------
    formula : str
        As for :func:`krelm.gam`: ``s()`` with its options (``k``, ``basis`` including
        ``"cc"`` with ``period``, ``by``), ``te()``, ``ti()``, ``re()``, ``offset()``, and
        parametric terms that formulaic builds (numeric columns, categorical or string
        columns, ``C(g)``, stateless transformations such as ``np.log(x)``, interactions).
        Levels and categories are learnt from a union over all partitions. Transforms that
        learn from the data (``center``, ``scale``, ``poly``, ...) are refused.
    frame : dask.dataframe.DataFrame or pandas.DataFrame
        The data; each partition is read once per pass. Rows with a missing value in a
        used column are left out and counted (``n_dropped``). A pandas DataFrame is read
        as one partition.
    family : str
        An exponential family: "gaussian", "binomial", "poisson", "quasipoisson",
        "quasibinomial", "gamma" or "inverse_gaussian"; or "negbin", "tdist", "tweedie".
    weights : str, optional
        The name of a column of prior weights.
    env : mapping of str to object, optional
        The caller's trusted functions that the formula may call, as for
        :func:`krelm.gam`; formulas are otherwise checked before anything runs.
    verbose : {0, 1, 2}, default 0
        1 shows a bar over the partitions of each pass (with Dask's local schedulers) and
        prints a line per pass, the fitting passes with their deviance and its change, on
        stderr; 2 adds each fast iteration's penalised deviance and smoothing parameters.
        The lines also go to ``logging.getLogger("krelm")`` (see `krelm.gam`).
    **family_options
        Starting shape parameters: ``theta`` (negbin), ``nu``, ``sigma2`` (tdist),
        ``tweedie_p``, ``tweedie_phi`` (tweedie).

    Returns
    -------
    DaskGAM
        The fit, whose ``predict`` returns a Dask Series.

    Raises
    ------
    ValueError
        For a bad formula, an unknown column, a stateful transform, no complete rows, and
        every error of the fit (naming the partition).

    Examples
    --------
    >>> formula = "claims ~ s(age) + te(lat, lon) + C(region) + offset(np.log(exposure))"
    >>> model = krelm.dask.gam(formula, ddf, family="poisson")  # doctest: +SKIP
    >>> model.predict(ddf)  # doctest: +SKIP
    """
    from .families import family_info
    from .formula import parse_formula
    from .frame import ModelFrame

    dask = _require_dask()
    info = family_info(family)
    check_chunked_family(family, family_options)
    check_verbose(verbose)
    parsed = parse_formula(formula, env)
    frame = _dask_frame(frame)
    meta = frame._meta
    repeated = meta.columns[meta.columns.duplicated()]
    if len(repeated):
        raise ValueError(
            f"argument 'frame': column names must be unique; got {str(repeated[0])!r} more "
            "than once"
        )
    if weights is not None and weights not in meta.columns:
        raise ValueError(f"weights: unknown column '{weights}'")
    level_columns = _level_columns(parsed, meta)
    parts = [
        dask.delayed(_partition_levels)(part, parsed, level_columns, weights)
        for part in frame.to_delayed()
    ]
    levels, template, n_dropped = dask.compute(_tree_reduce(dask, parts, _merge_levels))[0]
    if template.empty:
        raise ValueError(f"formula {parsed.text!r}: the frame has no complete rows")
    model_frame = ModelFrame(parsed, _prototype(levels, template, meta), env)
    _check_stateless(parsed, model_frame)
    partitions = [
        dask.delayed(_formula_block)(part, parsed, model_frame, weights)
        for part in frame.to_delayed()
    ]
    native = _fit_partitions(
        dask,
        info.name,
        partitions,
        model_frame.native_terms,
        DEFAULT_MAX_DISTINCT,
        family_options,
        verbose,
    )
    return DaskGAM(native, parsed.text, model_frame, n_dropped)

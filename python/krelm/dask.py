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
from ._passes import DEFAULT_MAX_DISTINCT, check_chunked_family, fit_by_passes
from ._progress import FitProgress, check_verbose
from ._warnings import ConvergenceWarning, warn_if_unconverged
from .model import GAM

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
        backend = _DaskPasses(dask, partitions, progress)
        fitted = fit_by_passes(backend, family_name, terms, max_distinct, family_options, progress)
        progress.finished(fitted)
    return warn_if_unconverged(fitted, _ENTRY)


class _DaskPasses:
    """The passes of a Dask fit: each pass is one map over the partitions, where they live,
    and a tree reduction of the results with fan-in ``_FAN_IN``; only the results travel."""

    entry = _ENTRY
    unit = "partition"
    no_rows = f"{_ENTRY}: the data have no rows"

    def __init__(self, dask, partitions: list, progress: FitProgress) -> None:
        self.dask = dask
        self.partitions = partitions
        self.progress = progress

    def __repr__(self) -> str:
        return f"_DaskPasses(partitions={len(self.partitions)})"

    def share(self, value):
        return self.dask.delayed(value, traverse=False)

    def run(self, name: str, task, combine, *leading):
        delayed = self.dask.delayed
        parts = [delayed(task)(*leading, i, part) for i, part in enumerate(self.partitions)]
        if not parts:
            return None
        with _partition_bar(self.progress, task, len(parts), name):
            return self.dask.compute(_tree_reduce(self.dask, parts, combine))[0]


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


class DaskGAM(GAM):
    """A ``GAM`` fitted by :func:`gam` from a Dask DataFrame: the same attributes, summary,
    plots and checks as a model of `krelm.gam`, and pickles the same way.

    Its deviance, null deviance, adjusted R² and log-likelihood are sums over every row,
    taken partition by partition after the fit. Its plots and checks (rugs, residual
    panels, ``basis_check``) read a sample of at most ``SAMPLE_ROWS`` complete rows, evenly
    spaced through the partitions, kept while those sums were taken; the rows themselves are
    never collected.

    Attributes
    ----------
    model_frame : krelm.frame.ModelFrame
        How the formula's terms become the native covariates, with the levels and
        categories learnt from every partition.
    """

    @property
    def model_frame(self):
        """How the formula's terms become the native covariates."""
        return self._frame

    def predict(self, data, type: str = "response", level: float | None = None):
        """Predictions as ``GAM.predict`` gives them; for a Dask DataFrame, a lazy Dask Series
        (a DataFrame with fit, lower and upper for a ``level``) with the frame's index.

        Parameters
        ----------
        data : dask.dataframe.DataFrame, pandas.DataFrame or mapping of str to array
            Holds the columns the formula's terms and offsets read; levels and
            transformations are applied as at fitting time.
        type : {"response", "link"}
        level : float, optional
            As for ``GAM.predict``.

        Returns
        -------
        dask.dataframe.Series or pandas.Series or pandas.DataFrame
            Lazy for a Dask DataFrame. Rows with a missing value in a used column predict
            NaN.
        """
        import dask.dataframe as dd
        import pandas as pd

        if not isinstance(data, dd.DataFrame):
            return super().predict(data, type=type, level=level)
        if type not in ("response", "link"):
            raise ValueError(f"type must be 'response' or 'link'; got type={type!r}")
        meta = (
            pd.Series(dtype=float, name="fit")
            if level is None
            else pd.DataFrame({name: pd.Series(dtype=float) for name in ("fit", "lower", "upper")})
        )
        return data.map_partitions(_predict_formula_partition, self, type, level, meta=meta)


#: Complete rows a `DaskGAM` keeps for its plots and checks.
SAMPLE_ROWS = 10_000


def _predict_formula_partition(part, model, type, level):
    return GAM.predict(model, part, type=type, level=level)


def _evenly_spaced(block, rows: int):
    """At most `rows` rows of an (x, y, weights, offset) block, evenly spaced."""
    count = len(block[1])
    if count <= rows:
        return block
    kept = np.linspace(0, count - 1, rows).round().astype(int)
    return tuple(None if values is None else values[kept] for values in block)


def _joined(a, b):
    return tuple(
        None if first is None else np.concatenate([first, second])
        for first, second in zip(a, b, strict=True)
    )


def _at_fit(native, block):
    """A partition's rows, its weights (ones when none) and the fitted means there."""
    x, y, weights, offset = block
    weights = np.ones_like(y) if weights is None else weights
    if len(y) == 0:
        return y, weights, offset, y
    keywords = {} if offset is None else {"offset": offset}
    return y, weights, offset, native.predict_response(x, **keywords)


def _residual_sums(family, shape, native, block):
    """A partition's share of the first statistics pass, and its sample of rows."""
    from .inference import log_likelihood, unit_deviances

    y, weights, _, mu = _at_fit(native, block)
    held = y[weights > 0]
    sums = {
        "weight": np.sum(weights),
        "weighted_y": np.sum(weights * y),
        "deviance": np.sum(weights * unit_deviances(family, y, mu, shape)),
        "squares": np.sum(weights * (y - mu) ** 2),
        # the Gaussian's needs the variance of all rows: summed on the second pass
        "loglik": 0.0
        if family.name == "gaussian" or len(y) == 0
        else log_likelihood(family, y, mu, weights, native.scale, shape),
        "smallest": held.min() if held.size else np.inf,
        "largest": held.max() if held.size else -np.inf,
    }
    return sums, _evenly_spaced(block, SAMPLE_ROWS)


def _merge_residual_sums(a, b):
    sums = {name: a[0][name] + b[0][name] for name in a[0]}
    sums["smallest"] = min(a[0]["smallest"], b[0]["smallest"])
    sums["largest"] = max(a[0]["largest"], b[0]["largest"])
    return sums, _evenly_spaced(_joined(a[1], b[1]), SAMPLE_ROWS)


def _null_score_of(family, intercept, block):
    from .inference import null_score

    _, y, weights, offset = block
    weights = np.ones_like(y) if weights is None else weights
    return null_score(family, y, weights, offset, intercept)


def _add_pairs(a, b):
    return a[0] + b[0], a[1] + b[1]


def _null_sums(family, shape, native, mean, intercept, variance, block):
    """A partition's share of the second statistics pass: the null deviance, the spread of
    the response about its mean, and the Gaussian log-likelihood at the variance of all rows."""
    from .inference import log_likelihood, null_link_mean, unit_deviances

    y, weights, offset, mu = _at_fit(native, block)
    null = np.full_like(y, mean) if offset is None else null_link_mean(family, intercept + offset)
    return {
        "null_deviance": np.sum(weights * unit_deviances(family, y, null, shape)),
        "spread": np.sum(weights * (y - mean) ** 2),
        "loglik": log_likelihood(family, y, mu, weights, native.scale, shape, variance)
        if family.name == "gaussian" and len(y)
        else 0.0,
    }


def _add_dicts(a, b):
    return {name: a[name] + b[name] for name in a}


def _fit_statistics(dask, family, native, partitions, has_offset):
    """The statistics of ``GAM`` summed over the partitions, as ``GAM`` computes them from rows
    in memory, and the sample of rows a `DaskGAM` keeps."""
    from .families import natural_shape_parameters
    from .inference import null_intercept
    from .model import null_fits_exactly

    shape = natural_shape_parameters(family, native.shape_params)

    def summed(task, combine, *leading):
        parts = [dask.delayed(task)(*leading, part) for part in partitions]
        return dask.compute(_tree_reduce(dask, parts, combine))[0]

    sums, sample = summed(_residual_sums, _merge_residual_sums, family, shape, native)
    n = int(native.n)
    mean = sums["weighted_y"] / sums["weight"]
    intercept = 0.0
    if has_offset:
        intercept = null_intercept(lambda at: summed(_null_score_of, _add_pairs, family, at))
    variance = sums["squares"] / n
    second = summed(_null_sums, _add_dicts, family, shape, native, mean, intercept, variance)
    null = float(second["null_deviance"])
    deviance = float(sums["deviance"])
    residual_variance = sums["squares"] / (n - native.edf_total)
    total_variance = second["spread"] / (n - 1)
    exact = null_fits_exactly(family, null, sums["smallest"], sums["largest"], has_offset)
    statistics = {
        "deviance": deviance,
        "null_deviance": null,
        "deviance_explained": float("nan") if exact else 1.0 - deviance / null,
        "r_squared_adj": float(1.0 - residual_variance / total_variance)
        if total_variance > 0
        else float("nan"),
        "loglik": float(sums["loglik"] + second["loglik"]),
    }
    return statistics, sample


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
        A ``GAM`` (``summary()``, plots, checks, pickling), whose ``predict`` of a Dask
        DataFrame returns a Dask Series.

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
    statistics, sample = _fit_statistics(dask, info, native, partitions, bool(parsed.offsets))
    with warnings.catch_warnings():
        # _fit_partitions has warned at the caller's line if the fit did not converge
        warnings.simplefilter("ignore", ConvergenceWarning)
        return DaskGAM(
            native,
            formula=parsed,
            family=info,
            model_frame=model_frame,
            fit_data=sample,
            n_dropped=n_dropped,
            categories=None,
            statistics=statistics,
        )

"""Fitting from Dask collections by the fast method.

Each pass over the data is one map over the partitions, computing sums of the rows
(XᵀWX, XᵀWz and a few scalars) where the partitions live, plus a tree reduction of those
p × p sums: only the small statistics travel. The design is fixed first by two such
passes (distinct values of each smooth's column, then the raw-basis sums), exactly as
for :func:`krelm.fit_chunked`, so both give the same fit on the same rows.

Requires the optional extra ``krelm[dask]`` (``dask[dataframe]`` and ``distributed``).
"""

from __future__ import annotations

import numpy as np

from . import _krelm_native as _native
from ._passes import (
    DEFAULT_MAX_DISTINCT,
    DistinctSketch,
    add_sums,
    check_chunked_family,
    merge_basis_sums,
)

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


def _first_pass_of(family_name, terms, columns, max_distinct, index, block):
    x, y, weights, offset = block
    _in_partition(index, _native._check_block, family_name, terms, x, y, weights, offset)
    sketches = []
    for col, is_levels in columns:
        sketch = DistinctSketch(None if is_levels else max_distinct)
        sketch.add(x[:, col])
        sketches.append(sketch)
    return sketches, len(y)


def _merge_first_passes(a, b):
    return [s.merge(t) for s, t in zip(a[0], b[0], strict=True)], a[1] + b[1]


def _statistics_of(plan, family_name, beta, shapes, index, block):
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
        As for :func:`krelm.fit_chunked`: ``(col, "cr", k)``, ``(col, "cr_stable", k)``
        or ``(col, "re")``.
    max_distinct : int
        Distinct values kept per smooth column for knot placement (see ``fit_chunked``).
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
    check_chunked_family(_ENTRY, family_name, family_options)
    partitions = _row_partitions(dask, x, y, weights, offset)
    return _fit_partitions(dask, family_name, partitions, terms, max_distinct, family_options)


def fit_frame(
    family_name: str,
    frame,
    terms: list,
    response: str,
    weights: str | None = None,
    offset: str | None = None,
    *,
    max_distinct: int = DEFAULT_MAX_DISTINCT,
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
        Terms over column names: ``(name, "cr", k)``, ``(name, "cr_stable", k)`` or
        ``(name, "re")``. The fit's covariate matrix has the named columns in the order of
        their first use, which is also the column order :func:`predict_frame` uses.
    response, weights, offset : str
        Column names; ``weights`` and ``offset`` are optional.
    max_distinct : int
        Distinct values kept per smooth column for knot placement (see ``fit_chunked``).
    **family_options
        Starting shape parameters of negbin, tdist and tweedie (see ``fit_chunked``).

    Returns
    -------
    FittedGam
        The fit; ``frame_columns(terms)`` gives the order of its covariate columns.
    """
    dask = _require_dask()
    check_chunked_family(_ENTRY, family_name, family_options)
    columns = frame_columns(terms)
    missing = [c for c in [*columns, response, weights, offset] if c is not None and c not in frame]
    if missing:
        raise ValueError(f"{_ENTRY}: columns not in the frame: {missing}")
    indexed = [(columns.index(term[0]), *term[1:]) for term in terms]
    partitions = [
        dask.delayed(_frame_block)(part, columns, response, weights, offset)
        for part in frame.to_delayed()
    ]
    return _fit_partitions(dask, family_name, partitions, indexed, max_distinct, family_options)


def frame_columns(terms: list) -> list:
    """The covariate columns of name-based terms, in the order of their first use."""
    columns = []
    for term in terms:
        if not isinstance(term, tuple) or not term:
            raise ValueError(
                f"{_ENTRY}: each term must be a tuple (name, basis[, k]); got {term!r}"
            )
        if term[0] not in columns:
            columns.append(term[0])
    return columns


def _fit_partitions(dask, family_name, partitions, terms, max_distinct, family_options):
    delayed = dask.delayed
    columns = _native._term_columns(terms)

    def one_pass(task, combine, *leading):
        parts = [delayed(task)(*leading, i, part) for i, part in enumerate(partitions)]
        return dask.compute(_tree_reduce(dask, parts, combine))[0]

    sketches, rows = one_pass(
        _first_pass_of, _merge_first_passes, family_name, terms, columns, max_distinct
    )
    if rows == 0:
        raise ValueError(f"{_ENTRY}: the arrays have no rows")
    supports = _native._term_supports(terms, [s.values for s in sketches])
    sums = one_pass(_raw_sums_of, merge_basis_sums, terms, supports)
    plan = _native._TermPlan(terms, supports, sums[0], sums[1])
    plan_on_workers = delayed(plan, traverse=False)
    return _native._fit_passes(
        family_name,
        plan,
        lambda beta, shapes: one_pass(
            _statistics_of, add_sums, plan_on_workers, family_name, beta, shapes
        ),
        **family_options,
    )


def _raw_sums_of(terms, supports, index, block):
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
    columns : list of str
        The covariate columns of the fit, in the order of its model matrix.
    """

    def __init__(self, native, formula: str, columns: list) -> None:
        self.native = native
        self.formula = formula
        self.columns = columns

    def __repr__(self) -> str:
        return f"DaskGAM({self.formula!r}, n={self.native.n}, method={self.native.method!r})"

    def predict(self, frame, type: str = "response"):
        """Predictions at the rows of a Dask DataFrame, as a Dask Series with its index.

        Parameters
        ----------
        frame : dask.dataframe.DataFrame
            Holds the formula's covariate columns.
        type : {"response", "link"}
        """
        if type not in ("response", "link"):
            raise ValueError(f"type must be 'response' or 'link'; got type={type!r}")
        return predict_frame(self.native, frame, self.columns, kind=type)


def _dask_term(term) -> tuple:
    from .formula import SmoothTerm, formula_error

    if isinstance(term, SmoothTerm) and term.function == "re":
        return term.variables[0], "re"
    if (
        isinstance(term, SmoothTerm)
        and term.function == "s"
        and term.basis in ("cr", "cr_stable")
        and term.by is None
    ):
        return term.variables[0], term.basis, 10 if term.k is None else term.k
    raise formula_error(
        term.label,
        "krelm.dask.gam fits s(x) with basis 'cr' or 'cr_stable' and re(g) terms of numeric "
        "columns only",
    )


def gam(
    formula: str, frame, family: str = "gaussian", weights: str | None = None, **family_options
) -> DaskGAM:
    """Fit a GAM described by a formula to a Dask DataFrame by the fast method.

    Parameters
    ----------
    formula : str
        ``"response ~ s(x) + s(z, k=20, basis='cr_stable') + re(g)"``, as for
        :func:`krelm.gam` but with univariate smooths and random effects of numeric columns
        only (the terms a plan learnt in passes over the partitions can hold).
    frame : dask.dataframe.DataFrame
        The data; each partition is read once per pass.
    family : str
        An exponential family: "gaussian", "binomial", "poisson", "quasipoisson",
        "quasibinomial", "gamma" or "inverse_gaussian"; or "negbin", "tdist", "tweedie".
    weights : str, optional
        The name of a column of prior weights.
    **family_options
        Starting shape parameters: ``theta`` (negbin), ``nu``, ``sigma2`` (tdist),
        ``tweedie_p``, ``tweedie_phi`` (tweedie).

    Returns
    -------
    DaskGAM
        The fit, whose ``predict`` returns a Dask Series.

    Examples
    --------
    >>> formula = "claims ~ s(age) + re(region)"
    >>> model = krelm.dask.gam(formula, ddf, family="poisson")  # doctest: +SKIP
    >>> model.predict(ddf)  # doctest: +SKIP
    """
    from .families import check_family_options, family_info
    from .formula import parse_formula

    info = family_info(family)
    check_family_options(info, family_options)
    parsed = parse_formula(formula)
    if parsed.offsets:
        raise ValueError(f"formula {parsed.text!r}: krelm.dask.gam takes no offset() terms")
    if parsed.response not in frame.columns:
        raise ValueError(
            f"formula {parsed.text!r}: the response must be a column of the frame; "
            f"got {parsed.response!r}"
        )
    terms = [_dask_term(term) for term in parsed.terms]
    native = fit_frame(info.name, frame, terms, parsed.response, weights, **family_options)
    return DaskGAM(native, parsed.text, frame_columns(terms))

"""Fitting from data that arrives in row blocks, never held whole.

The fast method needs, at each iteration, only sums over the rows (XᵀWX, XᵀWz and a few
scalars), and those add up block by block. Two first passes fix the design: the distinct
values of each smooth's columns give its knots (the levels of an re or factor term come
from their union, a linear column's range shows whether it varies and its moments give
the working units it is fitted in), and the sums of each
raw basis over all rows give the centring constraints, the penalty scales and the Gram
matrix on which the terms' identifiability is checked. Every later pass rebuilds each
block's model matrix from that fixed plan.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable

import numpy as np

from . import _krelm_native as _native
from ._passes import (
    DEFAULT_MAX_DISTINCT,
    DistinctSketch,
    add_sums,
    block_digest,
    changed_block_error,
    check_chunked_family,
    merge_basis_sums,
    unpack_block,
)
from ._progress import FitProgress, check_verbose
from ._warnings import warn_if_unconverged

__all__ = ["fit_chunked"]

_ENTRY = "fit_chunked"


def _blocks_of(blocks: Callable[[], Iterable], pass_name: str):
    iterator = blocks()
    try:
        return iter(iterator)
    except TypeError:
        raise TypeError(
            f"{_ENTRY}: blocks() must return an iterable of blocks for the {pass_name} pass; "
            f"got {type(iterator).__name__}"
        ) from None


def _read_blocks(blocks, pass_name: str, digests: list[bytes]):
    """The blocks of one pass, unpacked. The first pass (``pass_name == "first"``) records
    each block's digest in ``digests``; every later pass must reproduce them."""
    first = pass_name == "first"
    count = 0
    for index, block in enumerate(_blocks_of(blocks, pass_name)):
        block = unpack_block(block, index, _ENTRY)
        digest = block_digest(block)
        if first:
            digests.append(digest)
        elif index >= len(digests) or digests[index] != digest:
            raise ValueError(changed_block_error(_ENTRY, "block", index, pass_name, len(digests)))
        count += 1
        yield index, block
    if not first and count != len(digests):
        raise ValueError(
            f"{_ENTRY}: blocks() produced {count} blocks on the {pass_name} pass, "
            f"{len(digests)} on the first; every pass must produce the same rows"
        )


def _with_block_context(index: int, call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except ValueError as error:
        raise ValueError(f"{_ENTRY}: block {index}: {error}") from error


class ColumnRange:
    """The smallest and largest value of one column: whether a linear column varies."""

    def __init__(self) -> None:
        self.values = np.empty(0)

    def __repr__(self) -> str:
        return f"ColumnRange({self.values.tolist()})"

    def add(self, column: np.ndarray) -> None:
        """Adds the values of one block's column."""
        if column.size:
            self._settle(np.array([np.min(column), np.max(column)]))

    def merge(self, other: ColumnRange) -> ColumnRange:
        """The range of both inputs' data."""
        merged = ColumnRange()
        merged.values = self.values
        merged._settle(other.values)
        return merged

    def _settle(self, values: np.ndarray) -> None:
        if values.size:
            both = np.concatenate([self.values, values])
            self.values = np.array([both.min(), both.max()])


class ColumnMoments:
    """The count, mean and sum of squared deviations of one column: the working units of a
    linear column. Blocks merge exactly as one pass over their union would sum (the pairwise
    update of the deviations), so a column far from zero keeps its spread."""

    def __init__(self) -> None:
        self.values = np.zeros(3)

    def __repr__(self) -> str:
        return f"ColumnMoments({self.values.tolist()})"

    def add(self, column: np.ndarray) -> None:
        """Adds the values of one block's column."""
        if column.size:
            mean = np.mean(column)
            block = np.array([column.size, mean, np.sum(np.square(column - mean))])
            self.values = _merged_moments(self.values, block)

    def merge(self, other: ColumnMoments) -> ColumnMoments:
        """The moments of both inputs' data."""
        merged = ColumnMoments()
        merged.values = _merged_moments(self.values, other.values)
        return merged


def _merged_moments(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    count = a[0] + b[0]
    if a[0] == 0 or b[0] == 0:
        return b.copy() if a[0] == 0 else a.copy()
    delta = b[1] - a[1]
    mean = a[1] + delta * (b[0] / count)
    return np.array([count, mean, a[2] + b[2] + delta * delta * (a[0] * b[0] / count)])


def column_sketches(terms, max_distinct):
    """What the first pass learns of each column the terms need, as the native plan lists it:
    ``[(col, sketch), ...]``."""
    kinds = {
        "values": lambda: DistinctSketch(max_distinct),
        "levels": lambda: DistinctSketch(None),
        "range": ColumnRange,
        "moments": ColumnMoments,
    }
    return [(col, kinds[kind]()) for col, kind in _native._learnt_columns(terms)]


def sketch_block(sketches, x) -> None:
    """Adds one block's covariates to the sketches of :func:`column_sketches`."""
    for col, sketch in sketches:
        sketch.add(x[:, col])


def merge_sketches(a, b):
    """The sketches of two sets of rows merged."""
    return [(col, s.merge(t)) for (col, s), (_, t) in zip(a, b, strict=True)]


def term_supports(terms, sketches, rows):
    """The native supports (knots, levels) planned from the merged sketches."""
    return _native._term_supports(terms, [sketch.values for _, sketch in sketches], rows)


def _shown(progress, items, total, name):
    """``items`` with a bar over the blocks of the ``name`` pass, when a progress shows one."""
    return items if progress is None else progress.iterate(items, total, "block", f"{name} pass")


def _first_pass(family_name, blocks, terms, max_distinct, digests, progress=None):
    _native._check_chunked_family(family_name)
    sketches = column_sketches(terms, max_distinct)
    rows = 0
    read = _read_blocks(blocks, "first", digests)
    for index, (x, y, weights, offset) in _shown(progress, read, None, "first"):
        _with_block_context(index, _native._check_block, family_name, terms, x, y, weights, offset)
        sketch_block(sketches, x)
        rows += len(y)
    if rows == 0:
        raise ValueError(f"{_ENTRY}: blocks() produced no rows")
    return sketches, rows


def plan_terms(
    family_name, blocks, terms, max_distinct=DEFAULT_MAX_DISTINCT, digests=None, progress=None
):
    """The term plan of a chunked fit, from two passes over the blocks.

    Returns
    -------
    (plan, rows)
        The native plan (picklable) and the number of rows seen; ``digests``, when given,
        receives each block's digest. A ``progress`` (a ``FitProgress``) shows each pass.
    """
    digests = [] if digests is None else digests
    sketches, rows = _first_pass(family_name, blocks, terms, max_distinct, digests, progress)
    if progress is not None:
        progress.pass_done("first (distinct values)")
    supports = term_supports(terms, sketches, rows)
    sums = None
    read = _read_blocks(blocks, "second", digests)
    for index, (x, _, _, _) in _shown(progress, read, len(digests), "second"):
        part = _with_block_context(index, _native._raw_basis_sums, terms, supports, x)
        sums = merge_basis_sums(sums, part)
    if progress is not None:
        progress.pass_done("second (basis sums)")
    return _native._TermPlan(terms, supports, *sums), rows


def fit_chunked(
    family_name: str,
    blocks: Callable[[], Iterable],
    terms: list,
    *,
    max_distinct: int = DEFAULT_MAX_DISTINCT,
    verbose: int = 0,
    **family_options,
) -> _native.FittedGam:
    """Fit an additive GAM by the fast method over data read block by block.

    Parameters
    ----------
    family_name : str
        One of the exponential families that ``fit_additive`` accepts, or "negbin",
        "tdist", "tweedie" (their shape parameters are updated between passes).
    blocks : callable
        Called once per pass with no arguments; returns a fresh iterable of blocks, each a
        tuple ``(x, y)`` or ``(x, y, weights, offset)`` of float64 arrays (``weights`` and
        ``offset`` may be None). Every pass must produce the same rows in the same blocks:
        each block's digest from the first pass is compared on every later pass.
    terms : list
        Terms as for ``fit_additive``, every kind: ``(col, "cr", k)``, ``"cr_stable"``,
        ``"cc"`` (with ``{"period": (lo, hi)}``), ``{"by": c}`` options, ``"re"``,
        ``"factor"``, ``(cols, "linear")``, ``((a, b), "te", (k_a, k_b))`` and ``"ti"``.
        Terms that are not identifiable together are refused as ``fit_additive`` refuses
        them.
    max_distinct : int
        Distinct values kept per smooth column (each tensor margin included) for knot
        placement; knots equal those of an in-memory fit while a column has at most this
        many distinct values, and come from a uniform sample of the distinct values beyond.
        Levels of re and factor terms are always kept whole.
    verbose : {0, 1, 2}, default 0
        1 shows a bar over the blocks of each pass and prints a line per pass (the fitting
        passes with their deviance and its change) and a closing line, on stderr; 2 adds
        each fast iteration's penalised deviance and smoothing parameters. The lines also
        go to ``logging.getLogger("krelm")`` (see `krelm.gam`).
    **family_options
        Starting shape parameters: ``theta`` (negbin), ``nu`` and ``sigma2`` (tdist),
        ``tweedie_p`` and ``tweedie_phi`` (tweedie); other names are refused.

    Returns
    -------
    FittedGam
        An ordinary fit (``method == "fast"``) with an additive predictor; ``n_iters``
        counts the fitting passes, after the two planning passes.

    Raises
    ------
    TypeError
        For a ``blocks`` that is not callable, a block that is not a tuple, an option.
    ValueError
        For bad data, naming the block, or blocks that change between passes.

    Examples
    --------
    >>> def blocks():
    ...     for seed in range(4):
    ...         rng = np.random.default_rng(seed)
    ...         x = rng.uniform(size=(1000, 1))
    ...         yield x, rng.poisson(np.exp(np.sin(6 * x[:, 0]))).astype(float)
    >>> fit = fit_chunked("poisson", blocks, [(0, "cr", 10)])
    """
    check_chunked_family(family_name, family_options)
    if not callable(blocks):
        raise TypeError(
            f"argument 'blocks': expected a callable returning an iterable of blocks; "
            f"got {type(blocks).__name__}"
        )
    if max_distinct < 3:
        raise ValueError(f"{_ENTRY}: max_distinct must be at least 3; got {max_distinct}")
    check_verbose(verbose)
    with FitProgress("krelm.fit_chunked", verbose) as progress:
        digests: list[bytes] = []
        plan, rows = plan_terms(family_name, blocks, terms, max_distinct, digests, progress)
        passes = 0

        def run_pass(beta: np.ndarray | None, shapes: np.ndarray | None):
            nonlocal passes
            passes += 1
            total = None
            name = f"fitting {passes}"
            read = _read_blocks(blocks, name, digests)
            for index, (x, y, weights, offset) in _shown(progress, read, len(digests), name):
                part = _with_block_context(
                    index,
                    plan.working_statistics,
                    family_name,
                    x,
                    y,
                    weights,
                    offset,
                    beta,
                    shapes,
                )
                total = add_sums(total, part)
            seen = 0 if total is None else total[5]
            if seen != rows:
                raise ValueError(
                    f"{_ENTRY}: blocks() must produce the same rows on every pass; got {seen} "
                    f"rows on fitting pass {passes}, {rows} on the first"
                )
            progress.pass_done(name, total[3])
            return total

        fitted = _native._fit_passes(
            family_name, plan, run_pass, progress=progress.session, **family_options
        )
        progress.finished(fitted)
    return warn_if_unconverged(fitted, "krelm.fit_chunked")

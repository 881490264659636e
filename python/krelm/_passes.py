"""The fast method over data in pieces, written once for every way of holding the pieces.

A fit takes three phases: a first pass learns what each term needs of its columns
(distinct values for knots, levels, a linear column's range and moments), a second sums
each raw basis over all rows (centring constraints, penalty scales, the Gram matrix of the
identifiability check), and then each fitting pass sums the working statistics at the
driver's current point. :func:`fit_by_passes` runs them over a back end, which says only how
one pass maps a task over the pieces and reduces the results: `krelm.fit_chunked` folds the
blocks of a callable in order, `krelm.dask` maps over partitions and reduces by a tree.
Every number of the fit itself is computed by the native core.
"""

from __future__ import annotations

import hashlib
import operator
from typing import Any, Protocol

import numpy as np

from . import _krelm_native as _native

# Golden-ratio multiplier of Fibonacci hashing: spreads the bits of a float64 over the top
# bits of the product, so a prefix test keeps a uniform sample of the distinct values.
_HASH_MULTIPLIER = np.uint64(0x9E3779B97F4A7C15)

#: Distinct values kept per smooth column before the sketch starts to sample them.
DEFAULT_MAX_DISTINCT = 200_000


class DistinctSketch:
    """The distinct values of one column, exact up to ``capacity`` values.

    Beyond that, a value is kept only when the top ``level`` bits of its hash are zero, and
    ``level`` rises until the kept set fits: a uniform sample of the distinct values whose
    quantiles approximate theirs. Two sketches merge by union at the higher level, so the
    sketch of a data set does not depend on how it was split into blocks.

    Parameters
    ----------
    capacity : int or None
        Largest number of values kept; None keeps every distinct value (factor levels).
    """

    def __init__(self, capacity: int | None):
        self.capacity = capacity
        self.level = 0
        self.values = np.empty(0)

    def __repr__(self) -> str:
        return f"DistinctSketch(values={self.values.size}, level={self.level})"

    def _kept(self, values: np.ndarray) -> np.ndarray:
        if self.level == 0:
            return values
        hashed = values.view(np.uint64) * _HASH_MULTIPLIER
        return values[(hashed >> np.uint64(64 - self.level)) == 0]

    def _settle(self, values: np.ndarray) -> None:
        values = self._kept(values)
        while self.capacity is not None and values.size > self.capacity:
            self.level += 1
            values = self._kept(values)
        self.values = values

    def add(self, column: np.ndarray) -> None:
        """Adds the values of one block's column."""
        column = np.ascontiguousarray(column, dtype=np.float64) + 0.0  # -0.0 becomes 0.0
        self._settle(np.union1d(self.values, self._kept(np.unique(column))))

    def merge(self, other: DistinctSketch) -> DistinctSketch:
        """The sketch of both inputs' data."""
        merged = DistinctSketch(self.capacity)
        merged.level = max(self.level, other.level)
        merged._settle(np.union1d(self.values, other.values))
        return merged


def check_chunked_family(family_name: str, options: dict) -> None:
    """Refuses a family the fast method cannot fit over passes, and options the family does
    not read (ValueError, naming them, as every entry does). The shape families' options
    (``theta``; ``nu``, ``sigma2``; ``tweedie_p``, ``tweedie_phi``) are starting values."""
    from . import _krelm_native as _native

    _native._check_chunked_family(family_name)
    _native._check_family_options(family_name, list(options))


def merge_basis_sums(a, b):
    """Merges the raw-basis sums of two sets of rows: column sums and raw Gram matrices add,
    the largest absolute row sums take their maximum."""
    column_sums = [x + y for x, y in zip(a[0], b[0], strict=True)]
    maxima = [max(x, y) for x, y in zip(a[1], b[1], strict=True)]
    return column_sums, maxima, a[2] + b[2]


def unpack_block(block, index: int, entry: str):
    """``(x, y)`` or ``(x, y, weights, offset)`` of one block, with a clear error otherwise."""
    if not isinstance(block, tuple) or len(block) not in (2, 4):
        raise TypeError(
            f"{entry}: block {index} must be a tuple (x, y) or (x, y, weights, offset); "
            f"got {type(block).__name__}"
            + (f" of length {len(block)}" if isinstance(block, tuple) else "")
        )
    if len(block) == 2:
        return block[0], block[1], None, None
    return block


def block_digest(block) -> bytes:
    """A digest of one block's values, its shapes and dtypes included: later passes compare
    it with the first pass's to find a block whose contents changed (rows edited, reordered,
    regenerated or read from another block), which a row count alone does not show."""
    digest = hashlib.blake2b(digest_size=16)
    for values in block:
        if values is None:
            digest.update(b"none;")
            continue
        array = np.ascontiguousarray(values)
        digest.update(f"{array.dtype.str}{array.shape};".encode())
        if array.dtype == object:  # refused by the fit itself; its values still identify it
            digest.update(repr(array.tolist()).encode())
        else:
            digest.update(array.reshape(-1).view(np.uint8))
    return digest.digest()


def changed_block_error(entry: str, unit: str, index: int, pass_name: str, first: int) -> str:
    """The message for a block (or partition) that differs from the first pass."""
    if index >= first:
        return (
            f"{entry}: {unit} {index} appeared on the {pass_name} pass, which the first pass "
            f"did not have (it had {first}); every pass must produce the same rows"
        )
    return (
        f"{entry}: {unit} {index} holds other values on the {pass_name} pass than on the "
        "first; every pass must produce the same rows in the same blocks"
    )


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


class PassBackend(Protocol):
    """How the passes of a fit reach the pieces of its data.

    Attributes
    ----------
    entry : str
        The entry named at the start of every message ("fit_chunked", "krelm.dask").
    unit : str
        What one piece is called in messages ("block", "partition").
    no_rows : str
        The message for data without rows.
    """

    entry: str
    unit: str
    no_rows: str

    def share(self, value: Any) -> Any:
        """`value` as the tasks of every later pass receive it (sent to workers once)."""

    def run(self, name: str, task, combine, *leading) -> Any:
        """One pass: ``task(*leading, index, block)`` for each piece, the results reduced
        with ``combine(a, b)``; None when there are no pieces. `name` ("first", "second",
        "fitting 3") names the pass in progress and in messages."""


def _in_context(context, index: int, call, *args):
    """``call(*args)``, a ValueError naming the piece it came from."""
    entry, unit = context
    try:
        return call(*args)
    except ValueError as error:
        raise ValueError(f"{entry}: {unit} {index}: {error}") from error


def _check_unchanged(context, digests: dict, pass_name: str, index: int, block) -> None:
    """Refuses a piece whose values differ from the first pass's (a source read anew on
    every pass that returns other rows)."""
    if block_digest(block) != digests.get(index):
        entry, unit = context
        raise ValueError(changed_block_error(entry, unit, index, pass_name, len(digests)))


def _first_pass_of(context, family_name, terms, max_distinct, index, block):
    x, y, weights, offset = block
    _in_context(context, index, _native._check_block, family_name, terms, x, y, weights, offset)
    sketches = column_sketches(terms, max_distinct)
    sketch_block(sketches, x)
    return sketches, len(y), {index: block_digest(block)}


def _merge_first_passes(a, b):
    return merge_sketches(a[0], b[0]), a[1] + b[1], {**a[2], **b[2]}


def _raw_sums_of(context, pass_name, digests, terms, supports, index, block):
    _check_unchanged(context, digests, pass_name, index, block)
    return _in_context(context, index, _native._raw_basis_sums, terms, supports, block[0])


def _statistics_of(context, pass_name, digests, plan, family_name, beta, shapes, index, block):
    _check_unchanged(context, digests, pass_name, index, block)
    x, y, weights, offset = block
    return _in_context(
        context, index, plan.working_statistics, family_name, x, y, weights, offset, beta, shapes
    )


def fit_by_passes(
    backend: PassBackend, family_name: str, terms, max_distinct: int, family_options, progress
):
    """Fits by the fast method over the pieces that `backend` reaches: the planning passes,
    then the fitting passes that the native driver asks for.

    Parameters
    ----------
    backend : PassBackend
    family_name : str
        A family the fast method fits over passes (checked by the caller, with its options).
    terms : list
        Native terms over the columns of each piece's x.
    max_distinct : int
        Distinct values kept per smooth column (see `krelm.fit_chunked`).
    family_options : dict
        Starting shape parameters.
    progress : FitProgress
        Told of each finished pass.

    Returns
    -------
    FittedGam
    """
    context = (backend.entry, backend.unit)
    first = backend.run(
        "first", _first_pass_of, _merge_first_passes, context, family_name, terms, max_distinct
    )
    progress.pass_done("first (distinct values)")
    if first is None or first[1] == 0:
        raise ValueError(backend.no_rows)
    sketches, rows, digests = first
    supports = _native._term_supports(terms, [sketch.values for _, sketch in sketches], rows)
    digests = backend.share(digests)
    sums = backend.run(
        "second", _raw_sums_of, merge_basis_sums, context, "second", digests, terms, supports
    )
    progress.pass_done("second (basis sums)")
    plan = _native._TermPlan(terms, supports, *sums)
    shared_plan = backend.share(plan)
    passes = 0

    def fitting_pass(beta: np.ndarray | None, shapes: np.ndarray | None):
        nonlocal passes
        passes += 1
        name = f"fitting {passes}"
        total = backend.run(
            name,
            _statistics_of,
            operator.add,
            context,
            name,
            digests,
            shared_plan,
            family_name,
            beta,
            shapes,
        )
        if total is None or total.n != rows:
            raise ValueError(
                f"{backend.entry}: every pass must produce the same rows; got "
                f"{0 if total is None else total.n} rows on fitting pass {passes}, {rows} on "
                "the first"
            )
        progress.pass_done(name, total.deviance)
        return total

    return _native._fit_passes(
        family_name, plan, fitting_pass, progress=progress.session, **family_options
    )

"""Shared plumbing of the fast method over data in pieces: distinct-value sketches, the
addition of partial sums, and the reading of blocks. Every number of the fit itself is
computed by the native core."""

from __future__ import annotations

import hashlib

import numpy as np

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


def add_sums(a, b):
    """Adds two partial sums of the same shape: arrays and numbers add, flags combine with
    ``and``, tuples and lists add item by item; ``None`` is the empty sum."""
    if a is None:
        return b
    if b is None:
        return a
    if isinstance(a, (tuple, list)):
        return type(a)(add_sums(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, bool):
        return a and b
    return a + b


def merge_basis_sums(a, b):
    """Merges the raw-basis sums of two sets of rows: column sums and raw Gram matrices add,
    the largest absolute row sums take their maximum; ``None`` is the empty set."""
    if a is None:
        return b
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

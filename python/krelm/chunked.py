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

from . import _krelm_native as _native
from ._passes import (
    DEFAULT_MAX_DISTINCT,
    check_chunked_family,
    fit_by_passes,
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


class _BlockPasses:
    """The passes of `fit_chunked`: each pass calls ``blocks()`` anew and folds the results
    of its blocks in order, here, one block in memory at a time. Every later pass must
    produce as many blocks as the first."""

    entry = _ENTRY
    unit = "block"
    no_rows = f"{_ENTRY}: blocks() produced no rows"

    def __init__(self, blocks: Callable[[], Iterable], progress: FitProgress) -> None:
        self.blocks = blocks
        self.progress = progress
        self.count: int | None = None  # blocks of the first pass

    def __repr__(self) -> str:
        return f"_BlockPasses(blocks={self.count})"

    def share(self, value):
        return value

    def run(self, name: str, task, combine, *leading):
        total = None
        count = 0
        read = enumerate(_blocks_of(self.blocks, name))
        for index, block in self.progress.iterate(read, self.count, "block", f"{name} pass"):
            part = task(*leading, index, unpack_block(block, index, _ENTRY))
            total = part if total is None else combine(total, part)
            count += 1
        if self.count is None:
            self.count = count
        elif count != self.count:
            raise ValueError(
                f"{_ENTRY}: blocks() produced {count} blocks on the {name} pass, "
                f"{self.count} on the first; every pass must produce the same rows"
            )
        return total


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
        fitted = fit_by_passes(
            _BlockPasses(blocks, progress),
            family_name,
            terms,
            max_distinct,
            family_options,
            progress,
        )
        progress.finished(fitted)
    return warn_if_unconverged(fitted, "krelm.fit_chunked")

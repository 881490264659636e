"""Small data sets and their row blocks, shared by the chunked and Dask fitting tests."""

from itertools import pairwise

import numpy as np

#: cr, cr_stable and re terms over the three columns of `counts`.
SMOOTH_TERMS = [(0, "cr", 8), (1, "cr_stable", 6), (2, "re")]

#: One term of every kind over the ten columns of `every_kind`.
EVERY_KIND_TERMS = [
    (0, "cr", 6),
    (1, "cr_stable", 5),
    (2, "re"),
    (3, "factor"),
    (4, "linear"),
    (7, "cr", 5, {"by": 5}),
    (6, "cc", 6, {"period": (0.0, 1.0)}),
    ((0, 7), "ti", (4, 4)),
    ((8, 9), "te", (4, 3)),
]


def counts(n, seed=11, location=0.0, spread=1.0):
    """Poisson counts over a smooth of column 0 (placed at `location`, scaled by `spread`),
    a smooth of column 1 and six groups in column 2."""
    generator = np.random.default_rng(seed)
    x = np.column_stack(
        [
            location + spread * generator.uniform(size=n),
            generator.uniform(size=n),
            generator.integers(0, 6, size=n).astype(float),
        ]
    )
    u = (x[:, 0] - location) / spread
    eta = np.sin(6 * u) + np.cos(4 * x[:, 1]) + 0.2 * (x[:, 2] - 2.5)
    return x, generator.poisson(np.exp(eta)).astype(float)


def every_kind(n, seed=3):
    """Covariates for EVERY_KIND_TERMS and a linear predictor over them. The factor's
    levels come in row order, so the first rows hold only its first level."""
    generator = np.random.default_rng(seed)
    u = generator.uniform(size=(n, 10))
    x = u.copy()
    x[:, 2] = generator.integers(0, 7, size=n)
    x[:, 3] = np.arange(n) * 3 // n
    x[:, 4] = generator.normal(size=n)
    x[:, 5] = 0.5 + u[:, 5]
    eta = (
        np.sin(5 * x[:, 0])
        + np.cos(4 * x[:, 1])
        + 0.3 * (x[:, 2] - 3)
        + 0.3 * x[:, 3]
        + 0.2 * x[:, 4]
        + x[:, 5] * np.sin(4 * x[:, 7])
        + 0.5 * np.sin(2 * np.pi * x[:, 6])
        + np.sin(3 * x[:, 0]) * np.cos(4 * x[:, 7])
        + np.sin(3 * x[:, 8]) * np.cos(3 * x[:, 9])
    )
    return x, eta


def every_kind_counts(n, seed=8):
    """Poisson counts over `every_kind` covariates, with every smoothing parameter's REML
    optimum finite: where the score is flat in one, rounding-level differences of summed
    statistics move the point where the fast iteration stops."""
    x, eta = every_kind(n)
    return x, np.random.default_rng(seed).poisson(np.exp(1.2 * eta - 0.5)).astype(float)


def blocks_of(x, y, sizes, weights=None, offset=None):
    """A `blocks` callable for fit_chunked: rows in blocks of the given sizes (one size for
    equal blocks), as (x, y) or, with weights or an offset, (x, y, weights, offset)."""
    if np.isscalar(sizes):
        sizes = [sizes] * -(-len(y) // sizes)
    edges = np.cumsum([0, *sizes])

    def rows_of(vector, rows):
        return None if vector is None else vector[rows]

    def blocks():
        for start, stop in pairwise(edges):
            rows = slice(start, min(stop, len(y)))
            if weights is None and offset is None:
                yield x[rows], y[rows]
            else:
                yield x[rows], y[rows], rows_of(weights, rows), rows_of(offset, rows)

    return blocks

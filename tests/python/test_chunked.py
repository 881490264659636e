"""Chunked fitting: the same fit as the in-memory fast method whatever the blocks, the
plan's knots and levels, offsets, and the errors of bad blocks."""

import krelm
import numpy as np
import pytest
from krelm._passes import DistinctSketch


def _data(n, seed=11, location=0.0, spread=1.0):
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


def _blocks_of(x, y, size, weights=None, offset=None):
    def rows_of(vector, rows):
        return None if vector is None else vector[rows]

    def blocks():
        for start in range(0, len(y), size):
            rows = slice(start, start + size)
            if weights is None and offset is None:
                yield x[rows], y[rows]
            else:
                yield x[rows], y[rows], rows_of(weights, rows), rows_of(offset, rows)

    return blocks


TERMS = [(0, "cr", 8), (1, "cr_stable", 6), (2, "re")]


@pytest.mark.parametrize(
    ("location", "spread"),
    [
        pytest.param(0.0, 1.0, id="unit-scale"),
        # Sums of Gram blocks lose nothing here: the cubic-spline columns live on [0, 1]
        # whatever the covariate's location and scale, so the Gram matrix is as well
        # conditioned as in memory and no QR of the stacked blocks is needed.
        pytest.param(1e6, 1e-3, id="badly-located-and-scaled"),
    ],
)
@pytest.mark.parametrize("block_size", [997, 3000])
def test_chunked_equals_in_memory_fast_fit(location, spread, block_size):
    x, y = _data(3000, location=location, spread=spread)
    in_memory = krelm.fit_additive("poisson", x, y, TERMS, method="fast")
    chunked = krelm.fit_chunked("poisson", _blocks_of(x, y, block_size), TERMS)
    assert chunked.method == "fast" and chunked.converged
    assert chunked.n == 3000
    np.testing.assert_allclose(chunked.rho, in_memory.rho, rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(chunked.predict(x), in_memory.predict(x), rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(chunked.edf_per_term, in_memory.edf_per_term, rtol=1e-8)
    assert chunked.n_iters == in_memory.n_iters


def test_chunked_gaussian_with_weights_takes_one_fitting_pass():
    x, y = _data(1200)
    weights = np.linspace(0.5, 2.0, 1200)
    in_memory = krelm.fit_additive("gaussian", x, y, TERMS, weights=weights, method="fast")
    chunked = krelm.fit_chunked("gaussian", _blocks_of(x, y, 500, weights=weights), TERMS)
    assert chunked.n_iters == 1
    np.testing.assert_allclose(chunked.predict(x), in_memory.predict(x), rtol=1e-8, atol=1e-8)


def test_offset_shifts_only_the_intercept():
    x, y = _data(2000)
    exposure = 2.5
    plain = krelm.fit_chunked("poisson", _blocks_of(x, y, 700), TERMS)
    offset = np.full(2000, np.log(exposure))
    shifted = krelm.fit_chunked("poisson", _blocks_of(x, y, 700, offset=offset), TERMS)
    np.testing.assert_allclose(shifted.beta[1:], plain.beta[1:], rtol=1e-6, atol=1e-8)
    assert shifted.beta[0] == pytest.approx(plain.beta[0] - np.log(exposure), abs=1e-7)


def test_sketch_is_exact_under_capacity_and_a_sample_beyond():
    values = np.random.default_rng(2).uniform(size=5000)
    exact = DistinctSketch(10_000)
    sampled = DistinctSketch(500)
    for part in np.array_split(values, 7):
        exact.add(part)
        sampled.add(part)
    np.testing.assert_array_equal(exact.values, np.unique(values))
    assert 100 < sampled.values.size <= 500 and sampled.level > 0
    assert np.isin(sampled.values, values).all()
    # Merging sketches of two halves gives the sketch of the whole.
    left, right = DistinctSketch(500), DistinctSketch(500)
    left.add(values[:2500])
    right.add(values[2500:])
    np.testing.assert_array_equal(left.merge(right).values, sampled.values)


def test_sampled_knots_still_give_a_close_fit():
    x, y = _data(6000)
    exact = krelm.fit_chunked("poisson", _blocks_of(x, y, 1000), TERMS)
    sampled = krelm.fit_chunked("poisson", _blocks_of(x, y, 1000), TERMS, max_distinct=300)
    mu_exact = exact.predict_response(x)
    assert np.max(np.abs(sampled.predict_response(x) - mu_exact) / mu_exact) < 0.05


def _changing_blocks():
    calls = {"count": 0}
    x, y = _data(600)

    def blocks():
        calls["count"] += 1
        stop = 600 if calls["count"] < 3 else 500
        yield x[:stop], y[:stop]

    return blocks


def _bad_y_blocks():
    x, y = _data(400)
    y = y.copy()
    y[5] = -2.0
    return _blocks_of(x, y, 200)


@pytest.mark.parametrize(
    ("family", "blocks", "terms", "options", "error", "message"),
    [
        pytest.param(
            "poisson",
            _bad_y_blocks(),
            TERMS,
            {},
            ValueError,
            r"^fit_chunked: block 0: Poisson requires y ≥ 0; got y=-2 at row 5$",
            id="bad-response-names-block",
        ),
        pytest.param(
            "poisson",
            lambda: iter([(np.ones((3, 3)),)]),
            TERMS,
            {},
            TypeError,
            r"^fit_chunked: block 0 must be a tuple \(x, y\) or \(x, y, weights, offset\)",
            id="block-of-wrong-length",
        ),
        pytest.param(
            "poisson",
            _changing_blocks(),
            TERMS,
            {},
            ValueError,
            r"same rows on every pass; got 500 rows on fitting pass 1, 600 on the first",
            id="blocks-change-between-passes",
        ),
        pytest.param(
            "poisson",
            _blocks_of(*_data(300), 100),
            [(0, "cr"), ((0, 1), "te")],
            {},
            ValueError,
            r"^chunked fitting: term 1 is not supported",
            id="tensor-term",
        ),
        pytest.param(
            "poisson",
            _blocks_of(*_data(300), 100),
            [(5, "cr")],
            {},
            ValueError,
            r"^fit_chunked: block 0: Additive term 0 reads column 5 but x has only 3 columns$",
            id="column-outside-x",
        ),
        pytest.param(
            "ocat",
            _blocks_of(*_data(300), 100),
            TERMS,
            {},
            ValueError,
            r"^fit_chunked: family ocat is not supported",
            id="ordered-categorical",
        ),
        pytest.param(
            "negbin",
            _blocks_of(*_data(300), 100),
            TERMS,
            {"nu": 3.0},
            TypeError,
            r"^fit_chunked: family negbin takes the options theta; got \['nu'\]$",
            id="option-of-another-family",
        ),
        pytest.param(
            "poisson",
            _blocks_of(*_data(300), 100),
            TERMS,
            {"theta": 2.0},
            TypeError,
            r"^fit_chunked: family poisson takes no options; got \['theta'\]$",
            id="family-option",
        ),
        pytest.param(
            "poisson",
            [(np.ones((3, 3)), np.ones(3))],
            TERMS,
            {},
            TypeError,
            r"^argument 'blocks': expected a callable",
            id="blocks-not-callable",
        ),
        pytest.param(
            "poisson",
            lambda: iter([]),
            TERMS,
            {},
            ValueError,
            r"^fit_chunked: blocks\(\) produced no rows$",
            id="no-rows",
        ),
    ],
)
def test_chunked_errors_name_the_problem(family, blocks, terms, options, error, message):
    with pytest.raises(error, match=message):
        krelm.fit_chunked(family, blocks, terms, **options)

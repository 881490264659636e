"""Chunked fitting: the same fit as the in-memory fast method whatever the blocks and the
term kinds, the plan's knots and levels, offsets, and the errors of bad blocks."""

import krelm
import numpy as np
import pytest
from krelm._passes import DistinctSketch
from row_blocks import (
    EVERY_KIND_TERMS,
    SMOOTH_TERMS,
    blocks_of,
    counts,
    every_kind,
    every_kind_counts,
)

TERMS = SMOOTH_TERMS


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
    x, y = counts(3000, location=location, spread=spread)
    in_memory = krelm.fit_additive("poisson", x, y, TERMS, method="fast")
    chunked = krelm.fit_chunked("poisson", blocks_of(x, y, block_size), TERMS)
    assert chunked.method == "fast" and chunked.converged
    assert chunked.n == 3000
    np.testing.assert_allclose(chunked.rho, in_memory.rho, rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(chunked.predict(x), in_memory.predict(x), rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(chunked.edf_per_term, in_memory.edf_per_term, rtol=1e-8)
    assert chunked.n_iters == in_memory.n_iters


def test_chunked_gaussian_with_weights_takes_one_fitting_pass():
    x, y = counts(1200)
    weights = np.linspace(0.5, 2.0, 1200)
    in_memory = krelm.fit_additive("gaussian", x, y, TERMS, weights=weights, method="fast")
    chunked = krelm.fit_chunked("gaussian", blocks_of(x, y, 500, weights=weights), TERMS)
    assert chunked.n_iters == 1
    np.testing.assert_allclose(chunked.predict(x), in_memory.predict(x), rtol=1e-8, atol=1e-8)


# Uneven blocks: a block of one row, and a first block that sees one factor level only.
@pytest.mark.parametrize(
    ("family", "sizes", "weighted"),
    [
        pytest.param("poisson", [137, 900, 1, 962], False, id="poisson-uneven"),
        pytest.param("poisson", [1000, 1000], True, id="poisson-weighted"),
        pytest.param("gaussian", [1999, 1], True, id="gaussian-weighted"),
    ],
)
def test_every_term_kind_equals_in_memory_fast_fit(family, sizes, weighted):
    x, y = every_kind_counts(2000)
    generator = np.random.default_rng(9)
    if family == "gaussian":
        y = every_kind(2000)[1] + generator.normal(0.0, 0.3, size=2000)
    weights = generator.uniform(0.5, 2.0, size=2000) if weighted else None
    offset = np.full(2000, 0.1)
    in_memory = krelm.fit_additive(
        family, x, y, EVERY_KIND_TERMS, weights=weights, offset=offset, method="fast"
    )
    chunked = krelm.fit_chunked(
        family, blocks_of(x, y, sizes, weights=weights, offset=offset), EVERY_KIND_TERMS
    )
    assert chunked.converged and chunked.n == 2000
    assert chunked.term_col_ranges() == in_memory.term_col_ranges()
    np.testing.assert_allclose(chunked.rho, in_memory.rho, rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(chunked.predict(x), in_memory.predict(x), rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(chunked.edf_per_term, in_memory.edf_per_term, rtol=1e-8)
    # The plan persists like any fit, unseen factor levels refused as in memory.
    restored = krelm.FittedGam.deserialize(chunked.serialize())
    np.testing.assert_array_equal(restored.predict(x), chunked.predict(x))
    unseen = x[:3].copy()
    unseen[:, 3] = 7.0
    with pytest.raises(ValueError, match=r"factor term: column 3 holds a level not seen"):
        chunked.predict(unseen)


def test_offset_shifts_only_the_intercept():
    x, y = counts(2000)
    exposure = 2.5
    plain = krelm.fit_chunked("poisson", blocks_of(x, y, 700), TERMS)
    offset = np.full(2000, np.log(exposure))
    shifted = krelm.fit_chunked("poisson", blocks_of(x, y, 700, offset=offset), TERMS)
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
    x, y = counts(6000)
    exact = krelm.fit_chunked("poisson", blocks_of(x, y, 1000), TERMS)
    sampled = krelm.fit_chunked("poisson", blocks_of(x, y, 1000), TERMS, max_distinct=300)
    mu_exact = exact.predict_response(x)
    assert np.max(np.abs(sampled.predict_response(x) - mu_exact) / mu_exact) < 0.05


def _changing_blocks():
    calls = {"count": 0}
    x, y = counts(600)

    def blocks():
        calls["count"] += 1
        stop = 600 if calls["count"] < 3 else 500
        yield x[:stop], y[:stop]

    return blocks


def _bad_y_blocks():
    x, y = counts(400)
    y = y.copy()
    y[5] = -2.0
    return blocks_of(x, y, 200)


def _constant_column_blocks():
    x, y = counts(300)
    x = x.copy()
    x[:, 1] = 4.0
    return blocks_of(x, y, 100)


SMALL_BLOCKS = blocks_of(*counts(300), 100)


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
            r"^fit_chunked: block 0 holds other values on the fitting 1 pass than on the first",
            id="blocks-change-between-passes",
        ),
        pytest.param(
            "poisson",
            SMALL_BLOCKS,
            [(0, "cr"), ((0, 1), "te")],
            {},
            ValueError,
            r"^Additive terms overlap: term 0 \(cr of column 0\) and term 1 \(te of columns "
            r"\(0, 1\)\) share unpenalised directions.*tensor interaction",
            id="overlapping-terms",
        ),
        pytest.param(
            "poisson",
            _constant_column_blocks(),
            [(0, "cr"), (1, "linear")],
            {},
            ValueError,
            r"^linear term: column 1 has no variation; got every value equal to 4$",
            id="constant-linear-column",
        ),
        pytest.param(
            "poisson",
            SMALL_BLOCKS,
            [(0, "cr", 400)],
            {},
            ValueError,
            r"^k must be at most the number of distinct values of x column 0; got k=400, "
            r"distinct values=300$",
            id="k-above-distinct-values",
        ),
        pytest.param(
            "poisson",
            SMALL_BLOCKS,
            [(5, "cr")],
            {},
            ValueError,
            r"^fit_chunked: block 0: Additive term 0 reads column 5 but x has only 3 columns$",
            id="column-outside-x",
        ),
        pytest.param(
            "ocat",
            SMALL_BLOCKS,
            TERMS,
            {},
            ValueError,
            r"^fit_chunked: family ocat is not supported",
            id="ordered-categorical",
        ),
        pytest.param(
            "negbin",
            SMALL_BLOCKS,
            TERMS,
            {"nu": 3.0},
            ValueError,
            r"^family 'negbin' takes the options theta; got nu$",
            id="option-of-another-family",
        ),
        pytest.param(
            "poisson",
            SMALL_BLOCKS,
            TERMS,
            {"theta": 2.0},
            ValueError,
            r"^family 'poisson' takes no options; got theta$",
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


LINEAR_UNITS_TERMS = [(0, "cr", 8), (1, "linear")]


def _linear_units_data(n=1500):
    generator = np.random.default_rng(19)
    x = generator.uniform(size=(n, 2))
    y = generator.poisson(np.exp(np.sin(6 * x[:, 0]) + 0.8 * x[:, 1])).astype(float)
    return x, y


# A linear column far from zero (a calendar year) or far from order one: the blocks hold it
# in working units, so the fit is the same fit, and the same as in memory.
@pytest.mark.parametrize(
    "to_units",
    [
        pytest.param(lambda v: v + 2000.0, id="year"),
        pytest.param(lambda v: v * 1e6, id="times-1e6"),
        pytest.param(lambda v: v * 1e-9, id="times-1e-9"),
        pytest.param(lambda v: (v + 1e6) * 3.0, id="shifted-and-scaled"),
    ],
)
def test_linear_term_fit_does_not_depend_on_its_covariate_units(to_units):
    x, y = _linear_units_data()
    reference = krelm.fit_chunked("poisson", blocks_of(x, y, 600), LINEAR_UNITS_TERMS)
    moved = x.copy()
    moved[:, 1] = to_units(x[:, 1])
    chunked = krelm.fit_chunked("poisson", blocks_of(moved, y, 600), LINEAR_UNITS_TERMS)
    in_memory = krelm.fit_additive("poisson", moved, y, LINEAR_UNITS_TERMS, method="fast")
    assert chunked.converged
    np.testing.assert_allclose(chunked.edf_per_term, reference.edf_per_term, rtol=1e-6)
    np.testing.assert_allclose(chunked.predict(moved), reference.predict(x), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(chunked.edf_per_term, in_memory.edf_per_term, rtol=1e-8)
    np.testing.assert_allclose(
        chunked.predict(moved), in_memory.predict(moved), rtol=1e-8, atol=1e-8
    )
    np.testing.assert_allclose(chunked.beta, in_memory.beta, rtol=1e-8, atol=1e-12)
    assert chunked.reml_value == pytest.approx(in_memory.reml_value, rel=1e-8)


def _drifting(change):
    """Four blocks of counts that read the same on the first pass and are changed by
    `change(pass_number, blocks)` on later passes, as a source re-read each pass may be."""
    x, y = counts(1200)
    calls = {"count": 0}

    def blocks():
        calls["count"] += 1
        parts = [(x[i : i + 300].copy(), y[i : i + 300].copy()) for i in range(0, 1200, 300)]
        return iter(parts if calls["count"] == 1 else change(calls["count"], parts))

    return blocks


def _shift_y(_, parts):
    return [(bx, by + 1.0) for bx, by in parts]


def _swap_columns(_, parts):
    return [(bx[:, [1, 0, 2]], by) for bx, by in parts]


def _fresh_noise(number, parts):
    noise = np.random.default_rng(number)
    return [(bx + noise.normal(scale=1e-3, size=bx.shape) * [1, 0, 0], by) for bx, by in parts]


def _duplicate_a_block(_, parts):
    return [parts[0], parts[1], parts[1], parts[3]]


def _new_group_late(number, parts):
    if number < 3:
        return parts
    bx = parts[3][0].copy()
    bx[0, 2] = 99.0  # an re level the planning passes never saw
    return [*parts[:3], (bx, parts[3][1])]


@pytest.mark.parametrize(
    ("change", "block", "pass_name"),
    [
        pytest.param(_shift_y, 0, "second", id="y-plus-one"),
        pytest.param(_swap_columns, 0, "second", id="swapped-columns"),
        pytest.param(_fresh_noise, 0, "second", id="fresh-noise"),
        pytest.param(_duplicate_a_block, 2, "second", id="duplicated-and-missing-block"),
        pytest.param(_new_group_late, 3, "fitting 1", id="re-level-after-planning"),
    ],
)
def test_blocks_that_change_between_passes_are_refused_naming_the_block(change, block, pass_name):
    with pytest.raises(
        ValueError,
        match=rf"^fit_chunked: block {block} holds other values on the {pass_name} pass than on "
        "the first",
    ):
        krelm.fit_chunked("poisson", _drifting(change), TERMS)


def test_an_extra_or_missing_block_on_a_later_pass_is_refused():
    with pytest.raises(ValueError, match=r"block 4 appeared on the second pass"):
        krelm.fit_chunked("poisson", _drifting(lambda _, parts: [*parts, parts[0]]), TERMS)
    with pytest.raises(ValueError, match=r"produced 3 blocks on the second pass, 4 on the first"):
        krelm.fit_chunked("poisson", _drifting(lambda _, parts: parts[:3]), TERMS)


def _plan(x, terms):
    """The native plan of `terms` over the rows of x, as the planning passes make it."""
    from krelm import _krelm_native as native
    from krelm._passes import column_sketches, sketch_block

    sketches = column_sketches(terms, 1000)
    sketch_block(sketches, x)
    supports = native._term_supports(terms, [sketch.values for _, sketch in sketches], len(x))
    return native._TermPlan(terms, supports, *native._raw_basis_sums(terms, supports, x))


def test_working_statistics_are_a_named_record_that_adds_over_blocks_and_pickles():
    import pickle

    x, y = counts(600)
    plan = _plan(x, TERMS)
    whole = plan.working_statistics("poisson", x, y)
    first, rest = (
        plan.working_statistics("poisson", x[rows], y[rows])
        for rows in np.split(np.arange(600), [250])
    )
    total = first + rest
    assert total.n == whole.n == 600 and total.terms_finite
    for name in ["xtwx", "xtwz", "ztwz", "deviance", "pearson"]:
        np.testing.assert_allclose(getattr(total, name), getattr(whole, name), rtol=1e-12)
    assert total.shape_loglik.size == 0  # poisson has no shape grid
    restored = pickle.loads(pickle.dumps(total))
    for name in ["xtwx", "xtwz", "ztwz", "deviance", "pearson", "n", "terms_finite"]:
        np.testing.assert_array_equal(getattr(restored, name), getattr(total, name))
    narrower = _plan(x, TERMS[:1]).working_statistics("poisson", x, y)
    with pytest.raises(ValueError, match=r"sums of different models cannot be added"):
        total + narrower


def test_a_pass_function_must_return_working_statistics():
    from krelm import _krelm_native as native

    x, _ = counts(300)
    plan = _plan(x, TERMS)
    with pytest.raises(TypeError, match=r"expected it to return WorkingStatistics; got tuple"):
        native._fit_passes("poisson", plan, lambda beta, shapes: (1.0, 2.0))

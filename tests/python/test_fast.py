"""The fast method on in-memory data: agreement with the default method, the method
attribute through pickling, and its errors."""

import pickle

import krelm
import numpy as np
import pytest
from simulated import simulate


def _additive_data(n, seed=3):
    generator = np.random.default_rng(seed)
    x = generator.uniform(size=(n, 3))
    eta = np.sin(6 * x[:, 0]) + (x[:, 1] - 0.5) ** 2 * 3 + 0.5 * x[:, 2]
    return x, generator.poisson(np.exp(eta)).astype(float)


@pytest.mark.parametrize(
    ("family", "fitted_tolerance"),
    [
        pytest.param("gaussian", 1e-6, id="gaussian"),
        pytest.param("poisson", 0.01, id="poisson"),
        pytest.param("binomial", 0.01, id="binomial"),
        pytest.param("quasipoisson", 0.01, id="quasipoisson"),
        pytest.param("gamma", 0.01, id="gamma"),
        pytest.param("inverse_gaussian", 0.02, id="inverse-gaussian"),
    ],
)
def test_fast_single_smooth_agrees_with_default(family, fitted_tolerance):
    x, y = simulate(family, 2000)
    default = krelm.fit(family, x, y, k=10)
    fast = krelm.fit(family, x, y, k=10, method="fast")
    assert fast.method == "fast" and default.method == "default"
    assert fast.converged
    mu_default = default.predict_response(x)
    mu_fast = fast.predict_response(x)
    assert np.max(np.abs(mu_fast - mu_default) / np.abs(mu_default)) < fitted_tolerance
    assert fast.edf_per_term == pytest.approx(default.edf_per_term, rel=0.05)
    assert fast.vcov().shape == default.vcov().shape
    if family == "gaussian":
        assert fast.n_iters == 1  # one pass over the rows
        assert fast.scale == pytest.approx(default.scale, rel=1e-8)


def test_fast_additive_agrees_with_default_per_term():
    x, y = _additive_data(4000)
    terms = [(0, "cr", 10), (1, "cr", 8), (2, "cr_stable", 6)]
    default = krelm.fit_additive("poisson", x, y, terms)
    fast = krelm.fit_additive("poisson", x, y, terms, method="fast")
    assert fast.converged and fast.method == "fast"
    assert fast.term_col_ranges() == default.term_col_ranges()
    assert fast.edf_per_term == pytest.approx(default.edf_per_term, rel=0.05, abs=0.05)
    mu_default = default.predict_response(x)
    assert np.max(np.abs(fast.predict_response(x) - mu_default) / mu_default) < 0.01


def test_fast_fit_round_trips_with_its_method():
    x, y = simulate("poisson", 300)
    fast = krelm.fit("poisson", x, y, method="fast")
    restored = pickle.loads(pickle.dumps(fast))
    assert restored.method == "fast"
    assert restored.serialize() == fast.serialize()
    np.testing.assert_array_equal(restored.predict(x), fast.predict(x))
    # A default fit writes no method key, so its bytes are those of older releases.
    assert b"fit_method" not in krelm.fit("poisson", x, y).serialize()
    assert b'"fit_method":"fast"' in fast.serialize()
    altered = fast.serialize().replace(b'"fit_method":"fast"', b'"fit_method":"slow"')
    with pytest.raises(ValueError, match=r"unknown variant `slow`, expected `fast`"):
        krelm.FittedGam.deserialize(altered)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(
            lambda x, y: krelm.fit("gaussian", x, y, method="quick"),
            ValueError,
            r"^method must be 'default' or 'fast'; got quick$",
            id="unknown-method",
        ),
        pytest.param(
            lambda x, y: krelm.fit("gaussian", x, y, method=None),
            TypeError,
            r"^argument 'method': ",
            id="method-not-a-string",
        ),
        pytest.param(
            lambda x, y: krelm.fit("ocat", x, np.clip(np.round(y) + 2, 1, 3), r=3, method="fast"),
            ValueError,
            r"^fit: method='fast' does not fit family ocat, .*; use method='default'",
            id="ordered-categorical",
        ),
        pytest.param(
            lambda x, y: krelm.fit_additive("quantile", x, y, [(0, "cr")], method="fast"),
            ValueError,
            r"^fit_additive: method='fast' does not fit family quantile, .*; use method='default'",
            id="quantile",
        ),
        pytest.param(
            lambda x, y: krelm.fit("negbin", x, np.round(np.abs(y)), theta=0, method="fast"),
            ValueError,
            r"^negbin theta must be > 0; got theta=0$",
            id="negbin-start-checked",
        ),
        pytest.param(
            lambda x, y: krelm.fit_additive("gaussian", x, y, [(0, "cr")], method="slow"),
            ValueError,
            r"^method must be 'default' or 'fast'; got slow$",
            id="additive-unknown-method",
        ),
    ],
)
def test_fast_method_errors_name_the_problem(call, error, message):
    x, y = simulate("gaussian", 100)
    with pytest.raises(error, match=message):
        call(x, y)


def test_fast_fit_keeps_the_data_checks():
    x, y = simulate("poisson", 100)
    y[3] = -1.0
    with pytest.raises(ValueError, match=r"^Poisson requires y ≥ 0; got y=-1 at row 3$"):
        krelm.fit("poisson", x, y, method="fast")


def test_formula_front_end_takes_the_fast_method():
    pandas = pytest.importorskip("pandas")
    x, y = _additive_data(3000, seed=5)
    table = pandas.DataFrame({"a": x[:, 0], "b": x[:, 1], "y": y})
    fast = krelm.gam("y ~ s(a) + s(b, k=8)", table, family="poisson", method="fast")
    direct = krelm.fit_additive(
        "poisson", x[:, :2], y, [(0, "cr", 10), (1, "cr", 8)], method="fast"
    )
    assert fast.native.method == "fast"
    np.testing.assert_allclose(
        np.asarray(fast.predict(table)), direct.predict_response(x[:, :2]), rtol=1e-10
    )


def _shape_data(family, n, seed=11, columns=2):
    """`columns` covariates (1 or 2) and a response of `family` around a smooth truth in
    each, with known shapes: negbin θ = 3; scaled t with ν = 4, σ = 0.5; Tweedie p = 1.5,
    φ = 1.2."""
    generator = np.random.default_rng(seed)
    x = generator.uniform(size=(n, 2))
    eta = np.sin(2 * np.pi * x[:, 0]) + (np.cos(3 * x[:, 1]) if columns == 2 else 0.0)
    if family == "negbin":
        mu = np.exp(eta + 1.0)
        y = generator.negative_binomial(3.0, 3.0 / (3.0 + mu))
    elif family == "tdist":
        y = eta + 0.5 * generator.standard_t(4.0, n)
    else:  # compound Poisson–gamma
        mu, power, phi = np.exp(eta), 1.5, 1.2
        counts = generator.poisson(mu ** (2 - power) / (phi * (2 - power)))
        shape = (2 - power) / (power - 1)
        scale = phi * (power - 1) * mu ** (power - 1)
        y = np.where(counts > 0, generator.gamma(np.maximum(counts, 1) * shape, scale), 0.0)
    return x, np.asarray(y, dtype=float)


def _natural_shapes(family, shape_params):
    """θ; (ν, σ²); (p, φ) from the fitted shape components."""
    if family == "negbin":
        return np.exp(shape_params)
    if family == "tdist":
        return np.array([2 + np.exp(shape_params[1]), np.exp(shape_params[0])])
    power = np.clip(1 + 1 / (1 + np.exp(-shape_params[1])), 1.05, 1.95)
    return np.array([power, np.exp(shape_params[0])])


# The fast method takes each shape as the maximum of the family's likelihood at the current
# fit; the default method also weighs how the shapes move log det(XᵀWX + S). The two differ
# by terms of order edf/n (≈ 0.5% here); 5% on the shapes and 1% on fitted means leave
# room for that and for the sampling noise of the differing ρ, and still catch a shape that
# is not updated (the starting θ = 2, σ² = 1 and φ = 1 lie 17% to 300% from the fits).
@pytest.mark.parametrize("family", ["negbin", "tdist", "tweedie"])
def test_fast_shape_families_agree_with_default(family):
    x1, y1 = _shape_data(family, 3000, columns=1)
    single_default = krelm.fit(family, x1[:, :1], y1)
    single_fast = krelm.fit(family, x1[:, :1], y1, method="fast")
    x, y = _shape_data(family, 3000)
    terms = [(0, "cr", 10), (1, "cr", 6)]
    additive_default = krelm.fit_additive(family, x, y, terms)
    additive_fast = krelm.fit_additive(family, x, y, terms, method="fast")
    for default, fast, columns in [
        (single_default, single_fast, x1[:, :1]),
        (additive_default, additive_fast, x),
    ]:
        assert fast.converged and fast.method == "fast"
        assert fast.shape_params.shape == default.shape_params.shape
        np.testing.assert_allclose(
            _natural_shapes(family, fast.shape_params),
            _natural_shapes(family, default.shape_params),
            rtol=0.05,
        )
        assert fast.scale == pytest.approx(default.scale, rel=0.05)
        mu_default = default.predict_response(columns)
        mu_fast = fast.predict_response(columns)
        spread = np.abs(mu_default) + np.std(mu_default)  # t means cross zero
        assert np.max(np.abs(mu_fast - mu_default) / spread) < 0.01
        assert fast.edf_per_term == pytest.approx(default.edf_per_term, rel=0.1, abs=0.1)


def test_fast_shape_family_round_trips_and_keeps_its_shapes():
    x, y = _shape_data("negbin", 500)
    fast = krelm.fit("negbin", x[:, :1], y, method="fast", theta=1.0)
    restored = pickle.loads(pickle.dumps(fast))
    np.testing.assert_array_equal(restored.shape_params, fast.shape_params)
    assert restored.scale == fast.scale == pytest.approx(np.exp(fast.shape_params[0]))


@pytest.mark.parametrize(("family", "options"), [("negbin", {"theta": 1.0}), ("tweedie", {})])
def test_shape_families_in_blocks_equal_the_in_memory_fast_fit(family, options):
    x, y = _shape_data(family, 2000, seed=5)
    terms = [(0, "cr", 8), (1, "cr", 6)]

    def blocks():
        for start in range(0, 2000, 700):
            yield x[start : start + 700], y[start : start + 700]

    # Every distinct value kept, so the knots are those of the in-memory fit.
    chunked = krelm.fit_chunked(family, blocks, terms, max_distinct=2000, **options)
    in_memory = krelm.fit_additive(family, x, y, terms, method="fast", **options)
    assert chunked.converged and chunked.n_iters == in_memory.n_iters
    # The same passes summed in another order: equal to rounding, amplified by the solves.
    np.testing.assert_allclose(chunked.shape_params, in_memory.shape_params, rtol=1e-8)
    np.testing.assert_allclose(chunked.predict(x), in_memory.predict(x), rtol=1e-8, atol=1e-8)
    dask_array = pytest.importorskip("dask.array")
    krelm_dask = pytest.importorskip("krelm.dask")
    distributed = dask_array.from_array(x, chunks=(500, 2)), dask_array.from_array(y, chunks=500)
    # The threaded scheduler runs the same map and reduce as a cluster, within this process.
    fitted = krelm_dask.fit_arrays(family, *distributed, terms, max_distinct=2000, **options)
    np.testing.assert_allclose(fitted.shape_params, in_memory.shape_params, rtol=1e-8)

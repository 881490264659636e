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
            lambda x, y: krelm.fit("negbin", x, np.round(np.abs(y)), method="fast"),
            ValueError,
            r"^fit: method='fast' supports .*; got family negbin$",
            id="shape-family",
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

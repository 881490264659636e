"""P-spline smooths, s(x, basis="ps", k=…, m=…): cubic B-splines on evenly spaced knots with
a difference penalty, in every fitting path."""

import pickle

import krelm
import numpy as np
import pandas as pd
import pytest
from krelm import _krelm_native as native
from scipy.interpolate import BSpline


def _truth(x):
    return np.sin(2.0 * np.pi * x) + 0.5 * x


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, 1.0, (400, 2))
    y = _truth(x[:, 0]) + 0.3 * x[:, 1] + rng.normal(0.0, 0.3, 400)
    return x, y


def _even_knots(values, k):
    low, high = values.min(), values.max()
    margin = 1e-3 * (high - low)
    spacing = (high + margin - (low - margin)) / (k - 3)
    return (low - margin) + (np.arange(k + 4) - 3.0) * spacing


@pytest.mark.parametrize("k", [4, 7, 12])
def test_basis_and_knots_match_scipy(data, k):
    x, _ = data
    terms = [(0, "ps", k)]
    learnt = [np.array([x[:, 0].min(), x[:, 0].max()])]
    (knots,) = native._term_supports(terms, learnt, len(x))[0]
    np.testing.assert_allclose(knots, _even_knots(x[:, 0], k), rtol=0, atol=1e-14)
    sums, _, gram = native._raw_basis_sums(terms, [[knots]], x)
    basis = BSpline.design_matrix(x[:, 0], knots, 3).toarray()
    assert basis.shape == (len(x), k)
    raw = np.column_stack([np.ones(len(x)), basis])
    np.testing.assert_allclose(gram, raw.T @ raw, rtol=1e-12, atol=1e-10)
    np.testing.assert_allclose(sums[0], basis.sum(axis=0), rtol=1e-12)


def _fit_ps(x, y, k=12, m=2):
    return krelm.fit_additive("gaussian", x, y, [(0, "ps", k, {"m": m}), (1, "linear")])


@pytest.mark.parametrize("m", [1, 2, 3])
def test_penalty_null_space_is_polynomials_below_order_m(m):
    # A polynomial of degree < m is not penalised, so REML smooths all the way to it: the fit
    # keeps no wiggle of the noise (edf of the smooth close to its m - 1 free directions).
    rng = np.random.default_rng(m)
    x = np.column_stack([rng.uniform(0, 1, 300), rng.uniform(0, 1, 300)])
    exact = np.polynomial.polynomial.polyval(x[:, 0], [0.0, 1.0, -2.0][:m])
    noisy = exact + 0.2 * x[:, 1] + rng.normal(0.0, 0.01, 300)
    fit = _fit_ps(x, noisy, k=10, m=m)
    np.testing.assert_allclose(fit.predict(x), exact + 0.2 * x[:, 1], atol=0.01)
    assert fit.edf_total < 1 + (m - 1) + 1 + 1.0


def test_ps_fit_is_close_to_cr_on_held_out_rows(data):
    x, y = data
    rng = np.random.default_rng(11)
    held = rng.uniform(0.0, 1.0, (500, 2))
    truth = _truth(held[:, 0]) + 0.3 * held[:, 1]
    ps = _fit_ps(x, y)
    cr = krelm.fit_additive("gaussian", x, y, [(0, "cr", 12), (1, "linear")])
    ps_error = np.mean((ps.predict(held) - truth) ** 2)
    cr_error = np.mean((cr.predict(held) - truth) ** 2)
    assert ps_error < 0.02
    assert ps_error < 1.5 * cr_error


def test_loaded_frame_predicts_as_the_fit(data):
    x, y = data
    fit = krelm.fit_additive("gaussian", x, y, [(0, "ps", 9, {"by": 1}), (0, "ps", 6, {"m": 3})])
    new = np.column_stack([np.linspace(-0.2, 1.2, 30), np.linspace(0.1, 0.9, 30)])
    loaded = pickle.loads(pickle.dumps(fit))
    assert np.array_equal(loaded.predict(new), fit.predict(new))
    assert krelm.FittedGam.deserialize(fit.serialize()).serialize() == fit.serialize()


def test_prediction_beyond_the_data_continues_linearly(data):
    x, y = data
    fit = _fit_ps(x, y)
    outside = np.column_stack([np.array([1.5, 2.0, 2.5]), np.full(3, 0.5)])
    values = fit.predict(outside)
    assert values[2] - values[1] == pytest.approx(values[1] - values[0], rel=1e-9)


def test_chunked_fit_matches_in_memory(data):
    x, y = data
    terms = [(0, "ps", 10), (1, "ps", 6, {"m": 1})]
    whole = krelm.fit_additive("gaussian", x, y, terms, method="fast")
    blocks = lambda: [(x[i : i + 90], y[i : i + 90]) for i in range(0, len(x), 90)]  # noqa: E731
    chunked = krelm.fit_chunked("gaussian", blocks, terms)
    np.testing.assert_allclose(chunked.beta, whole.beta, rtol=0, atol=1e-8)
    np.testing.assert_allclose(chunked.predict(x), whole.predict(x), rtol=0, atol=1e-8)


def test_formula_and_plot(data):
    x, y = data
    frame = pd.DataFrame({"y": y, "a": x[:, 0], "b": x[:, 1]})
    model = krelm.gam("y ~ s(a, basis='ps', k=12, m=2) + b", frame)
    assert "s(a)" in model.terms
    again = pickle.loads(pickle.dumps(model))
    assert np.array_equal(again.predict(frame.iloc[:20]), model.predict(frame.iloc[:20]))
    partial = model.partial(frame.iloc[:50], "s(a)")
    assert len(partial) == 50
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    model.plot()


@pytest.mark.parametrize(
    ("terms", "message"),
    [
        ([(0, "ps", 3)], "ps term: k must be at least 4; got k=3"),
        ([(0, "ps", 6, {"m": 6})], "ps term: m must be at least 1 and below k; got m=6, k=6"),
        ([(0, "ps", 6, {"m": 0})], "m must be at least 1"),
        ([(0, "ps", 6, {"period": (0, 1)})], "unknown option for 'ps'; got period"),
        ([(0, "cr", 6, {"m": 2})], "unknown option for 'cr'; got m"),
    ],
)
def test_bad_ps_arguments_are_named(data, terms, message):
    x, y = data
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        krelm.fit_additive("gaussian", x, y, terms)


def test_constant_column_and_formula_errors(data):
    x, y = data
    flat = x.copy()
    flat[:, 0] = 2.0
    with pytest.raises(ValueError, match="ps term: column 0 has no variation"):
        krelm.fit_additive("gaussian", flat, y, [(0, "ps", 6), (1, "linear")])
    frame = pd.DataFrame({"y": y, "a": x[:, 0]})
    with pytest.raises(ValueError, match="m= needs basis='ps'"):
        krelm.gam("y ~ s(a, m=2)", frame)


def test_dask_fit_matches_in_memory(data):
    dask_array = pytest.importorskip("dask.array")
    krelm_dask = pytest.importorskip("krelm.dask")
    x, y = data
    terms = [(0, "ps", 10, {"m": 3}), (1, "linear")]
    whole = krelm.fit_additive("gaussian", x, y, terms, method="fast")
    fitted = krelm_dask.fit_arrays(
        "gaussian",
        dask_array.from_array(x, chunks=(130, 2)),
        dask_array.from_array(y, chunks=130),
        terms,
    )
    np.testing.assert_allclose(fitted.beta, whole.beta, rtol=0, atol=1e-8)

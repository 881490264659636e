"""Fitting: every exponential family fits simulated data and reports a complete result."""

import math

import numpy as np
import pytest
from krelm import fit, fit_additive
from simulated import simulate, smooth_truth

FAMILIES = [
    "gaussian",
    "bernoulli",
    "binomial",
    "poisson",
    "quasipoisson",
    "quasibinomial",
    "gamma",
    "inverse_gaussian",
    "inverse.gaussian",
]
FIXED_SCALE = {"bernoulli", "binomial", "poisson"}
# Working weights 1 / (V(mu) g'(mu)^2) of each family under its link.
WORKING_WEIGHT = {
    "gaussian": np.ones_like,
    "bernoulli": lambda mu: mu * (1.0 - mu),
    "binomial": lambda mu: mu * (1.0 - mu),
    "quasibinomial": lambda mu: mu * (1.0 - mu),
    "poisson": lambda mu: mu,
    "quasipoisson": lambda mu: mu,
    "gamma": np.ones_like,
    "inverse_gaussian": lambda mu: 1.0 / mu,
    "inverse.gaussian": lambda mu: 1.0 / mu,
}


@pytest.mark.parametrize("n", [200, 5000])
@pytest.mark.parametrize("family", FAMILIES)
def test_family_fits_simulated_data(family, n):
    x, y = simulate(family, n)
    model = fit(family, x, y)
    p = 10
    assert model.converged
    assert model.n == n
    assert np.all(np.isfinite(model.beta)) and model.beta.shape == (p,)
    assert model.rho.shape == getattr(model, "lambda").shape == model.edf_per_term.shape == (1,)
    # exp of the system math library (NumPy's own exp may differ in the last bit)
    assert list(getattr(model, "lambda")) == [math.exp(r) for r in model.rho]
    assert model.edf_per_term[0] == pytest.approx(model.edf_total - 1.0, rel=1e-9, abs=1e-9)
    assert 1.0 < model.edf_total <= p
    assert model.vcov().shape == (p, p)
    assert model.shape_params.shape == (0,)
    assert model.term_col_ranges() == [(1, p)]
    if family in FIXED_SCALE:
        assert model.scale == 1.0
    else:
        assert np.isfinite(model.scale) and model.scale > 0.0


@pytest.mark.parametrize("family", FAMILIES)
def test_vcov_is_scale_times_the_inverse_penalised_hessian(family):
    x, y = simulate(family, 500)
    model = fit(family, x, y)
    vcov = model.vcov()
    np.testing.assert_allclose(vcov, vcov.T, rtol=0.0, atol=1e-12 * np.abs(vcov).max())
    assert np.linalg.eigvalsh(vcov).min() > 0.0
    lpmatrix = model.evaluate_lpmatrix(x)
    weights = WORKING_WEIGHT[family](model.predict_response(x))
    gram = lpmatrix.T @ (weights[:, None] * lpmatrix)
    # edf = tr(A^-1 X'WX) with A = X'WX + S, so vcov / scale must be A^-1.
    assert np.trace(vcov / model.scale @ gram) == pytest.approx(model.edf_total, rel=1e-6)
    # What is left of A without X'WX is the penalty of one cr smooth: symmetric, positive
    # semi-definite, zero on the intercept, and blind to straight lines (rank p - 2).
    penalty = model.scale * np.linalg.inv(vcov) - gram
    size = np.abs(gram).max()
    np.testing.assert_allclose(penalty[0], 0.0, atol=1e-9 * size)
    np.testing.assert_allclose(penalty, penalty.T, atol=1e-9 * size)
    eigenvalues = np.linalg.eigvalsh(penalty)
    assert np.abs(eigenvalues[:2]).max() < 1e-9 * size
    assert eigenvalues[2] > 1e-6 * size


def test_gaussian_fit_recovers_the_truth():
    x, y = simulate("gaussian", 2000)
    model = fit("gaussian", x, y)
    fitted = model.predict(x)
    assert np.sqrt(np.mean((fitted - smooth_truth(x[:, 0])) ** 2)) < 0.05
    assert model.scale == pytest.approx(0.09, rel=0.1)


def test_only_column_zero_is_used():
    x, y = simulate("poisson", 300)
    wide = np.hstack([x, np.random.default_rng(1).normal(size=(300, 2))])
    narrow_fit = fit("poisson", x, y)
    wide_fit = fit("poisson", wide, y)
    np.testing.assert_array_equal(wide_fit.beta, narrow_fit.beta)


def test_aliases_give_identical_fits():
    x, y = simulate("bernoulli", 300)
    np.testing.assert_array_equal(fit("binomial", x, y).beta, fit("bernoulli", x, y).beta)
    x, y = simulate("inverse_gaussian", 300)
    np.testing.assert_array_equal(
        fit("inverse.gaussian", x, y).beta, fit("inverse_gaussian", x, y).beta
    )


def test_unit_prior_weights_change_nothing():
    x, y = simulate("gamma", 300)
    np.testing.assert_array_equal(
        fit("gamma", x, y, weights=np.ones(300)).beta, fit("gamma", x, y).beta
    )


def test_strided_inputs_are_read_without_copy_semantics_changing_results():
    x, y = simulate("poisson", 400)
    padded = np.zeros((400, 3))
    padded[:, 1] = x[:, 0]
    strided_x = padded[:, 1:2]
    strided_y = np.repeat(y, 2)[::2]
    np.testing.assert_array_equal(
        fit("poisson", strided_x, strided_y).beta, fit("poisson", x, y).beta
    )
    reversed_fit = fit("poisson", x[::-1], y[::-1])
    np.testing.assert_allclose(reversed_fit.predict(x), fit("poisson", x, y).predict(x), rtol=1e-8)


# `fit` is its one smooth through the additive fit: the numbers of a one-term fit_additive to
# the last bit, for every driver (exponential, shape, ordinal, quantile) and the fast method.
@pytest.mark.parametrize(
    ("family", "design", "options"),
    [
        ("gaussian", "cr", {}),
        ("poisson", "cr_stable", {}),
        ("binomial", "re", {}),
        ("gamma", "cr", {"method": "fast"}),
        ("negbin", "cr", {"theta": 3.0}),
        ("tdist", "cr_stable", {}),
        ("ocat", "cr", {"r": 3}),
        ("elf", "cr", {"tau": 0.3}),
    ],
)
def test_fit_is_one_additive_term(family, design, options):
    x, y = simulate("poisson" if family in ("poisson", "negbin", "ocat") else "gaussian", 200)
    if family == "binomial":
        y = (y > np.median(y)).astype(float)
    if family == "gamma":
        y = np.exp(y)
    if family == "ocat":
        y = np.clip(np.round(y / 2.0), 1, 3)
    if design == "re":
        x = np.floor(x * 8.0)
    single = fit(family, x, y, k=6, design=design, **options)
    additive = fit_additive(family, x, y, [(0, design, 6)], **options)
    for name in ("beta", "rho", "edf_per_term", "shape_params"):
        np.testing.assert_array_equal(getattr(single, name), getattr(additive, name), name)
    np.testing.assert_array_equal(single.vcov(), additive.vcov())
    assert (single.reml_value, single.n_iters) == (additive.reml_value, additive.n_iters)
    np.testing.assert_array_equal(single.predict(x), additive.predict(x))

"""Offsets: a known term of the linear predictor in every family's fit, checked on the
fit and prediction entries; the fits agree with offset-free fits where the offset can be
absorbed (a constant into the intercept, a Gaussian offset into y) and with statsmodels'
GLM for an unpenalised Poisson model with exposures."""

import pickle

import krelm
import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from krelm import fit, fit_additive
from simulated import simulate

TOL = {"rtol": 1e-8, "atol": 1e-8}


def assert_same_fit_but_intercept(shifted, plain, intercept_shift, tol=TOL):
    np.testing.assert_allclose(shifted.beta[0], plain.beta[0] + intercept_shift, **tol)
    np.testing.assert_allclose(shifted.beta[1:], plain.beta[1:], **tol)
    np.testing.assert_allclose(shifted.rho, plain.rho, **tol)
    np.testing.assert_allclose(shifted.edf_total, plain.edf_total, **tol)
    # The scale may be a shape parameter found by the outer search (θ of NegBin), whose
    # score is flatter than the smoothing parameters'.
    np.testing.assert_allclose(shifted.scale, plain.scale, rtol=1e-6)


# Every truth below is clearly nonlinear and every shape parameter well determined: where
# a smoothing parameter or θ runs off to infinity the score is flat, and rounding alone
# moves the point where the search stops.
def ordered_categories(n, seed):
    generator = np.random.default_rng(seed)
    x = np.sort(generator.uniform(size=n)).reshape(-1, 1)
    latent = 2.0 * np.sin(2.0 * np.pi * x[:, 0]) + generator.logistic(size=n)
    return x, 1.0 + (latent[:, None] > np.array([-0.5, 0.8])).sum(axis=1)


def overdispersed_counts(n, seed):
    x, _ = simulate("poisson", n, seed)
    mean = np.exp(np.sin(2.0 * np.pi * x[:, 0]) + 1.0)
    theta = 3.0
    y = np.random.default_rng(seed).negative_binomial(theta, theta / (theta + mean))
    return x, y.astype(float)


def heavy_tailed(n, seed):
    """t₄ noise: on Gaussian noise the scaled t's ν runs off to infinity."""
    x, _ = simulate("gaussian", n, seed)
    noise = np.random.default_rng(seed).standard_t(4.0, n)
    return x, np.sin(2.0 * np.pi * x[:, 0]) + 0.3 * noise


CASES = {
    "gaussian": (lambda: simulate("gaussian", 150), {}),
    "binomial": (lambda: simulate("binomial", 200), {}),
    "poisson": (lambda: simulate("poisson", 150), {}),
    "quasipoisson": (lambda: simulate("quasipoisson", 150), {}),
    "quasibinomial": (lambda: simulate("quasibinomial", 200), {}),
    "gamma": (lambda: simulate("gamma", 150), {}),
    "inverse_gaussian": (lambda: simulate("inverse_gaussian", 150), {}),
    "negbin": (lambda: overdispersed_counts(150, 5), {}),
    "tdist": (lambda: heavy_tailed(150, 5), {}),
    "tweedie": (lambda: simulate("gamma", 150), {}),
    "ocat": (lambda: ordered_categories(200, 3), {"r": 3}),
    "elf": (lambda: simulate("gaussian", 150), {"tau": 0.3}),
}


@pytest.mark.parametrize("family", CASES)
def test_a_constant_offset_only_moves_the_intercept(family):
    make_data, kwargs = CASES[family]
    x, y = make_data()
    c = 0.7
    plain = fit(family, x, y, k=8, **kwargs)
    shifted = fit(family, x, y, k=8, offset=np.full(len(y), c), **kwargs)
    # The ELF Newton target carries a small ridge towards β = 0, which the intercept's
    # move by −c feels at the order of that ridge (1e-7 relative). The scaled t search stops
    # within its tolerance on a flat score, so rounding moves its stopping point at 1e-7.
    tol = {"rtol": 1e-6, "atol": 1e-6} if family in ("elf", "tdist") else TOL
    assert_same_fit_but_intercept(shifted, plain, -c, tol)


def test_a_gaussian_offset_is_fitting_y_minus_the_offset():
    x, y = simulate("gaussian", 150)
    offset = np.cos(5.0 * x[:, 0])
    with_offset = fit("gaussian", x, y, offset=offset)
    on_difference = fit("gaussian", x, y - offset)
    np.testing.assert_allclose(with_offset.beta, on_difference.beta, **TOL)
    np.testing.assert_allclose(with_offset.rho, on_difference.rho, **TOL)
    np.testing.assert_allclose(with_offset.scale, on_difference.scale, **TOL)
    np.testing.assert_allclose(
        with_offset.predict(x, offset=offset), on_difference.predict(x) + offset
    )


@pytest.fixture
def exposures():
    generator = np.random.default_rng(11)
    n = 300
    x = generator.uniform(size=(n, 2))
    exposure = generator.uniform(0.5, 4.0, n)
    rate = np.exp(np.sin(3.0 * x[:, 0]) + np.cos(4.0 * x[:, 1]))
    y = generator.poisson(exposure * rate).astype(float)
    return x, y, exposure


@pytest.mark.parametrize("method", ["default", "fast"])
def test_doubling_every_exposure_lowers_the_intercept_by_log_two(exposures, method):
    x, y, exposure = exposures
    terms = [(0, "cr", 8), (1, "cr", 6)]
    once = fit_additive("poisson", x, y, terms, method=method, offset=np.log(exposure))
    twice = fit_additive("poisson", x, y, terms, method=method, offset=np.log(2.0 * exposure))
    assert_same_fit_but_intercept(twice, once, -np.log(2.0))
    single = fit("poisson", x, y, method=method, offset=np.log(exposure))
    single_twice = fit("poisson", x, y, method=method, offset=np.log(2.0 * exposure))
    assert_same_fit_but_intercept(single_twice, single, -np.log(2.0))


def test_an_unpenalised_poisson_fit_with_exposures_matches_glm(exposures):
    x, y, exposure = exposures
    model = fit_additive(
        "poisson", x, y, [((0,), "linear"), ((1,), "linear")], offset=np.log(exposure)
    )
    glm = sm.GLM(y, sm.add_constant(x), family=sm.families.Poisson(), offset=np.log(exposure))
    np.testing.assert_allclose(model.beta, glm.fit(tol=1e-12).params, rtol=1e-6, atol=1e-8)


def test_predictions_add_the_offset_on_the_link_scale(exposures):
    x, y, exposure = exposures
    model = fit("poisson", x, y, offset=np.log(exposure))
    offset = np.log(exposure[:20])
    new = x[:20]
    eta = model.predict(new, offset=offset)
    np.testing.assert_allclose(eta, model.predict(new) + offset, rtol=1e-14)
    np.testing.assert_allclose(model.predict_response(new, offset=offset), np.exp(eta), rtol=1e-14)
    link = model.predict_ci(new, scale="link", offset=offset)
    plain = model.predict_ci(new, scale="link")
    for shifted, unshifted in zip(link, plain, strict=True):
        np.testing.assert_allclose(shifted, unshifted + offset, rtol=1e-14)
    response = model.predict_ci(new, offset=offset)
    for mapped, on_link in zip(response, link, strict=True):
        np.testing.assert_allclose(mapped, np.exp(on_link), rtol=1e-14)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict(new, offset=offset), eta)


@pytest.mark.parametrize(
    ("offset", "message"),
    [
        (np.zeros(19), "offset length must match x rows; got offset.len()=19, x.nrows()=20"),
        (
            np.r_[np.zeros(2), np.nan, np.zeros(17)],
            "offset must be finite; got offset=NaN at row 2",
        ),
        (
            np.r_[np.zeros(5), np.inf, np.zeros(14)],
            "offset must be finite; got offset=inf at row 5",
        ),
    ],
)
def test_bad_offsets_are_refused_naming_the_offset(offset, message):
    x, y = simulate("poisson", 20)
    model = fit("poisson", x, y, k=5)
    calls = [
        lambda: fit("poisson", x, y, k=5, offset=offset),
        lambda: fit_additive("poisson", x, y, [(0, "cr", 5)], offset=offset),
        lambda: model.predict(x, offset=offset),
        lambda: model.predict_response(x, offset=offset),
        lambda: model.predict_ci(x, offset=offset),
    ]
    for call in calls:
        with pytest.raises(ValueError) as raised:
            call()
        assert message in str(raised.value)


def test_a_formula_offset_reaches_a_single_smooth_shape_family(exposures):
    x, y, exposure = exposures
    data = pd.DataFrame({"x": x[:, 0], "exposure": exposure, "count": y})
    model = krelm.gam("count ~ s(x) + offset(np.log(exposure))", data, family="negbin")
    native = fit("negbin", x[:, :1], y, offset=np.log(exposure))
    np.testing.assert_allclose(model.native.beta, native.beta, rtol=1e-12, atol=1e-12)

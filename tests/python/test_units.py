"""The units of the data do not change the fit: rescaled or shifted responses, rescaled
weights and rescaled or shifted covariates give the same smoothing, edf and fitted values in
the new units, in every family but the quantile family (whose own tests cover it)."""

import numpy as np
import pytest
from krelm import ConvergenceWarning, fit, fit_additive
from simulated import simulate, smooth_truth

N = 300
FAMILIES = ["gaussian", "bernoulli", "binomial", "poisson", "quasipoisson", "quasibinomial"]
FAMILIES += ["gamma", "inverse_gaussian", "negbin", "tdist", "tweedie", "ocat"]
KEYWORDS = {"ocat": {"r": 3}}

# Response scaling is tested where the family has a scale for it: the variance is φ
# (Gaussian), σ²·ν/(ν − 2) (scaled t), φ·μ (quasi-Poisson), φ·μ² (Gamma), φ·μ³ (inverse
# Gaussian) or φ·μ^p (Tweedie), and it moves by c² with y → c·y. Counts, classes and
# categories have no other units. λ moves by c^LAMBDA_EXPONENT: not at all for the
# Gaussian (β and the deviance move together), by c⁻² for the scaled t (its deviance is
# unit-free), and with φ on the log link.
VARIANCE_POWER = {"gaussian": 0, "tdist": 0, "quasipoisson": 1, "gamma": 2, "inverse_gaussian": 3}
LAMBDA_EXPONENT = {
    "gaussian": 0,
    "tdist": -2,
    "quasipoisson": 1,
    "gamma": 0,
    "inverse_gaussian": -1,
}

# Weight scaling is an invariance wherever the dispersion is estimated (Gaussian, inverse
# Gaussian, the quasi families, Gamma, Tweedie, scaled t): w·c is φ·c (σ²·c for the t), and
# λ·c where λ is weighed against the deviance over φ (not for the t, whose deviance is
# unit-free). Not in Bernoulli, Poisson, negative binomial and ordinal, which have no scale to
# absorb them: there w·c counts each row c times, a different model.
CASES = [
    *[("gaussian", "y*", c) for c in (1e-200, 1e-8, 1e-5, 1e-4, 1e4, 1e8)],
    *[("tdist", "y*", c) for c in (1e-200, 1e-8, 1e-4, 1e4, 1e8)],
    *[("quasipoisson", "y*", c) for c in (1e-8, 1e-4, 1e4, 1e8)],
    *[("gamma", "y*", c) for c in (1e-50, 1e-8, 1e-4, 1e4, 1e8)],
    *[("inverse_gaussian", "y*", c) for c in (1e-200, 1e-8, 1e-4, 1e4, 1e8)],
    *[("tweedie", "y*", c) for c in (1e-8, 1e-4, 1e4, 1e8)],
    *[(family, "y+", 1e9) for family in ("gaussian", "tdist")],
    *[("gaussian", "w*", c) for c in (1e-12, 1e-4, 1e8)],
    *[
        (family, "w*", c)
        for family in ("inverse_gaussian", "quasipoisson", "quasibinomial", "gamma", "tweedie")
        for c in (1e-12, 1e-9, 3.0, 1e3, 1e9)
    ],
    *[("tdist", "w*", c) for c in (1e-12, 3.0, 1e3, 1e9)],
    *[(family, "x*", c) for family in FAMILIES for c in (1e-12, 1e-9, 1e6)],
    *[(family, "x+", 1e6) for family in FAMILIES],
]

# The scaled t, Tweedie and inverse Gaussian run on data of exactly unit size, so y and c·y
# are the same working data up to rounding: Tweedie and inverse Gaussian fits then agree to
# about 1e-12. The scaled t's joint search still answers rounding-level changes of the data
# (c·y, or x·c) with edf and fitted values moved by up to about 1e-6 and σ² by a little
# more, so only its scale is compared more loosely.
TOLERANCE = 1e-6
SCALE_TOLERANCE = {"tdist": 1e-5}


def _simulate(family):
    """Covariates (N, 1) and a response of `family` around the smooth truth."""
    if family in ("negbin", "tdist", "tweedie", "ocat"):
        generator = np.random.default_rng(7)
        x = np.sort(generator.uniform(0.0, 1.0, N))
        eta = smooth_truth(x)
        mean = np.exp(eta + 1.0)
        if family == "negbin":
            y = generator.poisson(generator.gamma(3.0, mean / 3.0)).astype(float)
        elif family == "tdist":
            y = eta + 0.5 * generator.standard_t(4.0, N)
        elif family == "tweedie":  # p = 1.4, φ = 2: Poisson many gamma summands
            events = generator.poisson(mean**0.6 / 1.2)
            y = np.where(
                events > 0, generator.gamma(np.maximum(events, 1) * 1.5, 0.8 * mean**0.4), 0
            )
        else:
            latent = 2.0 * eta + generator.logistic(size=N)
            y = 1.0 + (latent[:, None] > np.array([-0.5, 0.8])).sum(axis=1)
        return x.reshape(-1, 1), y.astype(float)
    return simulate(family, N)


def _weights():
    w = np.random.default_rng(3).uniform(0.5, 1.5, N)
    return w / w.mean()


def _transformed(transform, c, x, y, w):
    """The data in the new units, and the map of a fitted mean back to the old ones."""
    if transform == "y*":
        return x, y * c, w, lambda mu: mu / c
    if transform == "y+":
        return x, y + c, w, lambda mu: mu - c
    if transform == "w*":
        return x, y, w * c, lambda mu: mu
    if transform == "x*":
        return x * c, y, w, lambda mu: mu
    return x + c, y, w, lambda mu: mu


def _tweedie_power(model):
    return min(1.95, max(1.05, 1.0 + 1.0 / (1.0 + np.exp(-model.shape_params[1]))))


def _variance_power(family, model):
    return _tweedie_power(model) if family == "tweedie" else VARIANCE_POWER[family]


def _lambda_exponent(family, transform, reference):
    if transform == "w*":
        return 0.0 if family == "tdist" else 1.0
    if transform != "y*":
        return 0.0
    if family == "tweedie":
        return 2.0 - _tweedie_power(reference)
    return LAMBDA_EXPONENT[family]


def assert_scale_in_new_units(family, transform, c, model, reference, y, tolerance):
    """The scale follows the units: with y → c·y the variance at the mean response moves by
    c² (through the fitted power, for Tweedie), with w → c·w the scale moves by c."""
    if transform == "y*":
        mean = np.mean(y)
        variance = model.scale * (c * mean) ** _variance_power(family, model)
        expected = c**2 * reference.scale * mean ** _variance_power(family, reference)
    else:
        variance = model.scale
        expected = reference.scale * (c if transform == "w*" else 1.0)
    assert variance == pytest.approx(expected, rel=tolerance)


@pytest.mark.parametrize(
    "family, transform, c",
    [pytest.param(*case, id=f"{case[0]}-{case[1]}{case[2]:g}") for case in CASES],
)
def test_units_do_not_change_the_fit(family, transform, c):
    x, y = _simulate(family)
    keywords = KEYWORDS.get(family, {})
    w = _weights() if transform == "w*" else None
    reference = fit(family, x, y, k=10, weights=w, **keywords)
    x_new, y_new, w_new, to_old_units = _transformed(transform, c, x, y, w)
    model = fit(family, x_new, y_new, k=10, weights=w_new, **keywords)
    tolerance = TOLERANCE
    fitted = reference.predict_response(x)
    assert model.converged
    assert model.edf_total == pytest.approx(reference.edf_total, rel=tolerance)
    np.testing.assert_allclose(
        to_old_units(model.predict_response(x_new)),
        fitted,
        rtol=tolerance,
        atol=tolerance * np.abs(fitted).max(),  # identity-link fits cross zero
    )
    scale_tolerance = SCALE_TOLERANCE.get(family, tolerance)
    assert_scale_in_new_units(family, transform, c, model, reference, y, scale_tolerance)
    np.testing.assert_allclose(
        model.rho,
        reference.rho + _lambda_exponent(family, transform, reference) * np.log(c),
        atol=1e-3,
    )


# Two smooths, of columns that move by different factors, and a rescaled response.
@pytest.mark.parametrize(
    "x_factors, y_factor", [((1e-12, 1e6), 1.0), ((1.0, 1.0), 1e-8), ((1e-9, 1.0), 1e8)]
)
def test_additive_fits_do_not_change_with_units(x_factors, y_factor):
    generator = np.random.default_rng(5)
    x = generator.uniform(size=(N, 2))
    y = smooth_truth(x[:, 0]) + np.cos(3.0 * x[:, 1]) + generator.normal(0.0, 0.3, N)
    terms = [(0, "cr", 8), (1, "cr", 8)]
    reference = fit_additive("gaussian", x, y, terms)
    x_new = x * np.asarray(x_factors)
    model = fit_additive("gaussian", x_new, y * y_factor, terms)
    fitted = reference.predict_response(x)
    assert model.converged
    np.testing.assert_allclose(model.edf_per_term, reference.edf_per_term, rtol=1e-6)
    np.testing.assert_allclose(
        model.predict_response(x_new) / y_factor,
        fitted,
        rtol=1e-6,
        atol=1e-6 * np.abs(fitted).max(),
    )


# Weights in other units on an additive model of a dispersion family: the same fit.
@pytest.mark.parametrize("family", ["quasibinomial", "gamma", "quasipoisson"])
@pytest.mark.parametrize("c", [1e-9, 1e3])
def test_additive_fits_do_not_change_with_weight_units(family, c):
    generator = np.random.default_rng(6)
    x = generator.uniform(size=(N, 2))
    eta = 0.5 * (smooth_truth(x[:, 0]) + np.cos(3.0 * x[:, 1]))
    if family == "quasibinomial":
        y = (generator.uniform(size=N) < 1.0 / (1.0 + np.exp(-2.0 * eta))).astype(float)
    elif family == "gamma":
        y = generator.gamma(4.0, np.exp(eta + 1.0) / 4.0)
    else:
        y = generator.poisson(np.exp(eta + 1.0)).astype(float)
    w = generator.uniform(0.5, 1.5, N)
    terms = [(0, "cr", 8), (1, "cr", 8)]
    reference = fit_additive(family, x, y, terms, weights=w)
    model = fit_additive(family, x, y, terms, weights=w * c)
    assert model.converged
    # The weights differ from the reference's by rounding only: a term smoothed to its
    # straight line (edf ≈ 1, on the flat end of its score) may stop a rounding step away.
    np.testing.assert_allclose(model.edf_per_term, reference.edf_per_term, rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(model.predict_response(x), reference.predict_response(x), rtol=1e-5)
    assert model.scale == pytest.approx(c * reference.scale, rel=1e-5)


# An offset on η is in the response's units on the identity link (o → c·o) and moves by
# ln c on the log link.
@pytest.mark.parametrize(
    "family, c", [("gaussian", 1e-8), ("tdist", 1e4), ("gamma", 1e-50), ("tweedie", 1e8)]
)
def test_an_offset_moves_with_the_response(family, c):
    x, y = _simulate(family)
    offset = 0.3 * x[:, 0]
    identity = family in ("gaussian", "tdist")
    reference = fit(family, x, y, k=10, offset=offset)
    model = fit(family, x, y * c, k=10, offset=offset * c if identity else offset + np.log(c))
    tolerance = TOLERANCE
    fitted = reference.predict(x)
    assert model.converged
    assert model.edf_total == pytest.approx(reference.edf_total, rel=tolerance)
    np.testing.assert_allclose(
        model.predict(x) / c if identity else model.predict(x),
        fitted,
        rtol=tolerance,
        atol=tolerance * np.abs(fitted).max(),
    )


def test_response_far_from_zero_keeps_its_smoothing():
    # At 1e12 a double keeps about four digits of noise of size 0.3: the fit follows them.
    x, y = simulate("gaussian", N)
    reference = fit("gaussian", x, y, k=10)
    model = fit("gaussian", x, y + 1e12, k=10)
    assert model.edf_total == pytest.approx(reference.edf_total, rel=1e-3)


def test_standard_errors_follow_the_response_units():
    x, y = simulate("gaussian", N)
    reference = fit("gaussian", x, y, k=10)
    model = fit("gaussian", x, y * 1e-6, k=10)
    np.testing.assert_allclose(model.vcov(), reference.vcov() * 1e-12, rtol=1e-6, atol=0)


def test_a_scale_beyond_the_range_of_a_double_is_not_a_converged_fit():
    # The fit itself is the fit of y; its variance, 1e400 times y's, has no double.
    x, y = simulate("gaussian", N)
    reference = fit("gaussian", x, y, k=10)
    with pytest.warns(ConvergenceWarning), pytest.warns(RuntimeWarning, match="non-finite scale"):
        model = fit("gaussian", x, y * 1e200, k=10)
    assert not model.converged
    assert model.edf_total == pytest.approx(reference.edf_total, rel=1e-6)


def test_a_callers_starting_scale_is_read_in_the_callers_units():
    # σ² = 0.25·c² for c·y is the start σ² = 0.25 is for y. The joint search would find the
    # fit from a start 1e16 times too wide as well, but only after many more steps.
    x, y = _simulate("tdist")
    reference = fit("tdist", x, y, k=10, sigma2=0.25)
    model = fit("tdist", x, y * 1e8, k=10, sigma2=0.25e16)
    assert model.converged
    assert model.edf_total == pytest.approx(reference.edf_total, rel=1e-6)
    assert model.n_iters <= reference.n_iters + 3


def _linear_term_data():
    """A smooth of x0 beside a linear effect of x1 (n = 400)."""
    generator = np.random.default_rng(0)
    x = generator.uniform(size=(400, 2))
    eta = np.sin(6.0 * x[:, 0]) + 0.5 * x[:, 1]
    return x, eta + generator.normal(0.0, 0.3, 400), eta


# A linear column in other units is a linear change of parametrisation: x1 → c·x1 divides
# its coefficient by c, x1 → x1 + c moves c·β₁ out of the intercept, the covariance moves by
# the same map and the score by ln c (½·ln|H| of the unpenalised block). A calendar year
# (x1 + 2000) once lost the term's effect to the solve's ridge.
@pytest.mark.parametrize("family", ["gaussian", "poisson", "ocat"])
@pytest.mark.parametrize(
    "transform, c",
    [("x*", c) for c in (1e-12, 1e-9, 1e6)] + [("x+", c) for c in (20.0, 2000.0, 1e6)],
)
def test_a_linear_term_does_not_change_with_its_covariates_units(family, transform, c):
    x, y, eta = _linear_term_data()
    if family == "poisson":
        y = np.random.default_rng(1).poisson(np.exp(eta)).astype(float)
    elif family == "ocat":
        y = 1.0 + np.digitize(y, [-0.5, 0.3, 1.0])
    keywords = {"r": 4} if family == "ocat" else {}
    terms = [(0, "cr", 8), (1, "linear")]
    reference = fit_additive(family, x, y, terms, **keywords)
    x_new = x.copy()
    x_new[:, 1] = x[:, 1] * c if transform == "x*" else x[:, 1] + c
    model = fit_additive(family, x_new, y, terms, **keywords)
    # β_new = T·β_reference
    p = reference.beta.size
    to_new = np.eye(p)
    if transform == "x*":
        to_new[p - 1, p - 1] = 1.0 / c
    else:
        to_new[0, p - 1] = -c
    assert model.converged
    assert model.edf_total == pytest.approx(reference.edf_total, rel=1e-6)
    fitted = reference.predict(x)
    np.testing.assert_allclose(
        model.predict(x_new), fitted, rtol=1e-6, atol=1e-6 * np.abs(fitted).max()
    )
    np.testing.assert_allclose(model.beta, to_new @ reference.beta, rtol=1e-6)
    np.testing.assert_allclose(
        model.vcov(), to_new @ reference.vcov() @ to_new.T, rtol=1e-5, atol=0
    )
    shift = np.log(c) if transform == "x*" else 0.0
    assert model.reml_value == pytest.approx(reference.reml_value + shift, abs=1e-6)


def test_a_formulas_parametric_column_does_not_change_with_its_units():
    pd = pytest.importorskip("pandas")
    from krelm import gam

    x, y, _ = _linear_term_data()
    frames = [
        pd.DataFrame({"y": y, "x0": x[:, 0], "year": year})
        for year in (x[:, 1], 10.0 * x[:, 1] + 2000.0)
    ]
    fits = [gam("y ~ year + s(x0)", frame) for frame in frames]
    assert fits[1].edf_total == pytest.approx(fits[0].edf_total, rel=1e-6)
    np.testing.assert_allclose(fits[1].predict(frames[1]), fits[0].predict(frames[0]), rtol=1e-6)
    assert fits[1].coef["year"] * 10.0 == pytest.approx(fits[0].coef["year"], rel=1e-6)

"""The units of the data do not change the fit: rescaled or shifted responses, rescaled
weights and rescaled or shifted covariates give the same smoothing, edf and fitted values in
the new units."""

import numpy as np
import pytest
from krelm import fit
from simulated import simulate

N = 300

# (family, transform, constant, factor by which the scale moves). Response scaling is tested
# where the family allows any positive factor (Gaussian; Gamma and inverse Gaussian on the log
# link), the shift only for the location family. Weight scaling is an invariance only where
# the scale is estimated as φ/w: Gaussian and inverse Gaussian (Gamma's dispersion enters its
# score beyond φ/w, so rescaled Gamma weights are a different model).
CASES = [
    *[("gaussian", "y*", c, c**2) for c in (1e-8, 1e-5, 1e-4, 1e4, 1e8)],
    ("gaussian", "y+", 1e9, 1.0),
    *[("gamma", "y*", c, 1.0) for c in (1e-50, 1e-8, 1e-4, 1e4, 1e8)],
    *[("inverse_gaussian", "y*", c, 1.0 / c) for c in (1e-200, 1e-8, 1e-4, 1e4, 1e8)],
    *[("gaussian", "w*", c, c) for c in (1e-12, 1e-4, 1e8)],
    *[("inverse_gaussian", "w*", c, c) for c in (1e-12, 1e8)],
    *[(family, "x*", c, 1.0) for family in ("gaussian", "poisson") for c in (1e-12, 1e-9, 1e6)],
    *[(family, "x+", 1e6, 1.0) for family in ("gaussian", "bernoulli")],
]


# The inverse Gaussian's outer search stops with edf settled to about 1e-5 relative: a fit of
# 1.34·y already differs from a fit of y by that much, so its cases are held to 1e-4.
TOLERANCE = {"inverse_gaussian": 1e-4}


def _weights():
    w = np.random.default_rng(3).uniform(0.5, 1.5, N)
    return w / w.mean()


def _transformed(transform, c, x, y, w):
    """The data in the new units, and the map of a fitted mean into them."""
    if transform == "y*":
        return x, y * c, w, lambda mu: mu * c
    if transform == "y+":
        return x, y + c, w, lambda mu: mu + c
    if transform == "w*":
        return x, y, w * c, lambda mu: mu
    if transform == "x*":
        return x * c, y, w, lambda mu: mu
    return x + c, y, w, lambda mu: mu


@pytest.mark.parametrize(
    "family, transform, c, scale_factor",
    [pytest.param(*case, id=f"{case[0]}-{case[1]}{case[2]:g}") for case in CASES],
)
def test_units_do_not_change_the_fit(family, transform, c, scale_factor):
    x, y = simulate(family, N)
    w = _weights() if transform == "w*" else None
    reference = fit(family, x, y, k=10, weights=w)
    x_new, y_new, w_new, in_new_units = _transformed(transform, c, x, y, w)
    model = fit(family, x_new, y_new, k=10, weights=w_new)
    tolerance = TOLERANCE.get(family, 1e-6)
    assert model.converged
    assert model.edf_total == pytest.approx(reference.edf_total, rel=tolerance)
    np.testing.assert_allclose(
        model.predict_response(x_new), in_new_units(reference.predict_response(x)), rtol=tolerance
    )
    assert model.scale == pytest.approx(reference.scale * scale_factor, rel=tolerance)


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

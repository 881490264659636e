"""Every family in fit_additive: the family keywords and their checks, recovery of the
truth with three smooths, the ordinal model against statsmodels, and persistence."""

import pickle

import numpy as np
import pytest
from krelm import FittedGam, fit, fit_additive
from krelm.families import family_info, natural_shape_parameters

TERMS = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)]
TRUTHS = [
    lambda t: np.sin(2.0 * np.pi * t),
    lambda t: np.exp(2.0 * t) / 3.0,
    lambda t: 0.6 * np.cos(3.0 * np.pi * t),
]


def centred_truths(x: np.ndarray) -> np.ndarray:
    """One column per smooth: the truth of x's column j, centred over the rows."""
    parts = np.column_stack([truth(x[:, j]) for j, truth in enumerate(TRUTHS)])
    return parts - parts.mean(axis=0)


def three_smooth_data(n: int, seed: int):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    return rng, x, centred_truths(x).sum(axis=1)


def tweedie_sample(rng, mean: np.ndarray, power: float, phi: float) -> np.ndarray:
    events = rng.poisson(mean ** (2.0 - power) / (phi * (2.0 - power)))
    shape = (2.0 - power) / (power - 1.0)
    scale = phi * (power - 1.0) * mean ** (power - 1.0)
    return np.where(events > 0, rng.gamma(np.maximum(events, 1) * shape, scale), 0.0)


def assert_partials_recovered(model: FittedGam, x: np.ndarray) -> None:
    """Each smooth's partial prediction on a grid of its column correlates with the truth."""
    grid = np.linspace(0.02, 0.98, 60)
    for j, truth in enumerate(TRUTHS):
        x_new = np.tile(np.median(x, axis=0), (grid.size, 1))
        x_new[:, j] = grid
        correlation = np.corrcoef(model.predict(x_new), truth(grid))[0, 1]
        assert correlation >= 0.98, f"term {j}: correlation {correlation:.4f}"


# Each family's keyword checks give fit's message word for word; an unknown name gives
# fit's "unknown family" message.
@pytest.mark.parametrize(
    ("family", "keywords"),
    [
        ("negbin", {"theta": -1.0}),
        ("tweedie", {"tweedie_p": 2.5}),
        ("tdist", {"nu": 2.0}),
        ("tdist", {"sigma2": 0.0}),
        ("ocat", {}),
        ("ocat", {"r": 2}),
        ("elf", {"tau": 1.0}),
        ("quantile", {"elf_sigma": -1.0}),
        ("elf", {"elf_lambda": float("nan")}),
        ("nope", {}),
    ],
)
def test_family_keywords_are_checked_as_fit_checks_them(family, keywords):
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(30, 3))
    y = rng.integers(1, 4, 30).astype(float)
    with pytest.raises(ValueError) as single:
        fit(family, x, y, **keywords)
    with pytest.raises(ValueError) as additive:
        fit_additive(family, x, y, TERMS[:2], **keywords)
    assert str(additive.value) == str(single.value)


def test_a_keyword_of_the_wrong_type_names_itself():
    x = np.random.default_rng(0).uniform(size=(30, 2))
    with pytest.raises(TypeError, match="theta"):
        fit_additive("negbin", x, np.ones(30), TERMS[:1], theta="two")


@pytest.mark.parametrize(
    ("family", "check"),
    [
        ("negbin", lambda shapes: shapes["theta"] == pytest.approx(3.0, rel=0.2)),
        (
            "tdist",
            lambda shapes: (
                5.0 / 1.5 <= shapes["nu"] <= 5.0 * 1.5
                and shapes["sigma2"] == pytest.approx(0.25, rel=0.15)
            ),
        ),
        (
            "tweedie",
            lambda shapes: (
                abs(shapes["p"] - 1.5) <= 0.05 and shapes["phi"] == pytest.approx(1.2, rel=0.15)
            ),
        ),
    ],
)
def test_shape_families_recover_three_smooths_and_their_parameters(family, check):
    rng, x, eta = three_smooth_data(5000, 11)
    if family == "negbin":
        mean = np.exp(1.0 + eta)
        y = rng.negative_binomial(3.0, 3.0 / (3.0 + mean)).astype(float)
    elif family == "tdist":
        y = eta + 0.5 * rng.standard_t(5.0, eta.size)
    else:
        y = tweedie_sample(rng, np.exp(0.5 + eta), 1.5, 1.2)
    model = fit_additive(family, x, y, TERMS)
    assert model.converged
    assert model.rho.size == 3
    shapes = natural_shape_parameters(family_info(family), model.shape_params)
    assert check(shapes), shapes
    assert_partials_recovered(model, x)


def ordinal_sample(rng, latent: np.ndarray) -> np.ndarray:
    # Cut points −1, 0.2, 1.5 on the latent scale; categories 1..4.
    return 1.0 + np.digitize(latent + rng.logistic(size=latent.size), [-1.0, 0.2, 1.5])


def test_ordinal_three_smooths_recover_a_nonlinear_latent():
    rng, x, eta = three_smooth_data(3000, 12)
    model = fit_additive("ocat", x, ordinal_sample(rng, 1.5 * eta), TERMS, r=4)
    assert model.converged
    assert model.shape_params.size == 2
    assert_partials_recovered(model, x)


def test_ordinal_linear_truth_matches_statsmodels_ordered_logit():
    ordered = pytest.importorskip("statsmodels.miscmodels.ordinal_model")
    rng = np.random.default_rng(13)
    x = rng.uniform(size=(4000, 3))
    slopes = np.array([2.0, -1.5, 1.0])
    y = ordinal_sample(rng, (x - 0.5) @ slopes)
    model = fit_additive("ocat", x, y, TERMS, r=4)
    reference = ordered.OrderedModel(y, x, distr="logit").fit(method="bfgs", disp=False)
    # statsmodels: the slopes, then the first cut point and the log gaps of the others.
    np.testing.assert_allclose(np.exp(model.shape_params), np.exp(reference.params[4:]), rtol=0.05)
    grid = np.linspace(0.05, 0.95, 19)
    for j in range(3):
        x_new = np.full((grid.size, 3), 0.5)
        x_new[:, j] = grid
        fitted_slope = np.polyfit(grid, model.predict(x_new), 1)[0]
        assert fitted_slope == pytest.approx(reference.params[j], rel=0.05), j


def test_negbin_with_offset_matches_the_unpenalised_statsmodels_fit():
    discrete = pytest.importorskip("statsmodels.discrete.discrete_model")
    rng = np.random.default_rng(14)
    x = rng.uniform(size=(5000, 2))
    exposure = rng.uniform(0.5, 2.0, 5000)
    mean = exposure * np.exp(0.3 + 0.8 * x[:, 0] - 0.5 * x[:, 1])
    y = rng.negative_binomial(2.0, 2.0 / (2.0 + mean)).astype(float)
    model = fit_additive(
        "negbin", x, y, [((0,), "linear"), ((1,), "linear")], offset=np.log(exposure)
    )
    design = np.column_stack([np.ones(5000), x])
    reference = discrete.NegativeBinomial(y, design, offset=np.log(exposure)).fit(disp=False)
    np.testing.assert_allclose(model.beta, reference.params[:3], rtol=0.02)
    theta = natural_shape_parameters(family_info("negbin"), model.shape_params)["theta"]
    assert theta == pytest.approx(1.0 / reference.params[3], rel=0.02)


@pytest.mark.parametrize(
    ("family", "keywords"),
    [
        ("gaussian", {}),
        ("binomial", {}),
        ("poisson", {}),
        ("quasipoisson", {}),
        ("quasibinomial", {}),
        ("gamma", {}),
        ("inverse_gaussian", {}),
        ("negbin", {}),
        ("tdist", {}),
        ("tweedie", {}),
        ("ocat", {"r": 3}),
        ("elf", {"tau": 0.3}),
    ],
)
def test_several_term_fits_survive_persistence_bit_for_bit(family, keywords):
    rng, x, eta = three_smooth_data(400, 15)
    if family == "ocat":
        y = 1.0 + np.digitize(eta, [-0.3, 0.3])
    elif family in ("gaussian", "tdist", "elf"):
        y = eta + 0.3 * rng.standard_t(5.0, eta.size)
    elif family in ("binomial", "quasibinomial"):
        y = (rng.uniform(size=eta.size) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    elif family in ("gamma", "inverse_gaussian"):
        y = rng.gamma(4.0, np.exp(eta) / 4.0)
    else:
        y = rng.poisson(np.exp(eta)).astype(float)
    model = fit_additive(family, x, y, [(0, "cr", 6), (1, "cr", 5), (2, "cr", 5)], **keywords)
    frame = model.serialize()
    for copy in (pickle.loads(pickle.dumps(model)), FittedGam.deserialize(frame)):
        # The frame holds every field, so equal frames mean every number survived.
        assert copy.serialize() == frame
        for name in ("beta", "rho", "shape_params", "edf_per_term"):
            np.testing.assert_array_equal(getattr(copy, name), getattr(model, name))
        assert (copy.scale, copy.reml_value, copy.converged) == (
            model.scale,
            model.reml_value,
            model.converged,
        )
        np.testing.assert_array_equal(copy.vcov(), model.vcov())
        np.testing.assert_array_equal(copy.predict(x), model.predict(x))
        np.testing.assert_array_equal(copy.predict_ci(x), model.predict_ci(x))


@pytest.mark.parametrize("tau", [0.05, 0.1, 0.5, 0.9])
def test_automatic_quantiles_are_calibrated(tau):
    rng = np.random.default_rng(16)
    x = rng.uniform(size=(5000, 2))
    spread = 0.2 + 0.6 * x[:, 0]
    y = np.sin(2.0 * np.pi * x[:, 0]) + 0.5 * x[:, 1] ** 2 + spread * rng.normal(size=5000)
    model = fit_additive("quantile", x, y, TERMS[:2], tau=tau)
    assert model.converged
    assert np.mean(y < model.predict(x)) == pytest.approx(tau, abs=0.01)

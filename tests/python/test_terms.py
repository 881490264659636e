"""Model terms beyond smooths: linear, factor, cyclic, varying-coefficient and tensor
interaction terms, the overlap checks between terms, and their persistence."""

import pickle

import numpy as np
import pytest
import statsmodels.api as sm
from krelm import FittedGam, fit_additive


@pytest.fixture(scope="module")
def glm_data():
    rng = np.random.default_rng(7)
    n = 400
    x = np.column_stack(
        [rng.normal(size=n), rng.uniform(-1, 1, n), rng.integers(0, 4, n).astype(float)]
    )
    return x, rng


def glm_reference(family, design, y):
    glm_family = sm.families.Gaussian() if family == "gaussian" else sm.families.Poisson()
    return sm.GLM(y, design, family=glm_family).fit(tol=1e-14, maxiter=200)


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_linear_terms_reproduce_the_unpenalised_glm(glm_data, family):
    x, rng = glm_data
    eta = 0.3 + 0.5 * x[:, 0] - 0.4 * x[:, 1]
    y = eta + rng.normal(0, 0.5, len(eta)) if family == "gaussian" else rng.poisson(np.exp(eta))
    y = y.astype(float)
    model = fit_additive(family, x, y, [(0, "linear"), ((1,), "linear")])
    reference = glm_reference(family, sm.add_constant(x[:, :2]), y)
    np.testing.assert_allclose(model.beta, reference.params, rtol=0, atol=1e-8)
    np.testing.assert_allclose(np.sqrt(np.diag(model.vcov())), reference.bse, rtol=0, atol=1e-8)
    assert model.converged and model.n_iters == 0
    assert model.rho.size == 0 and model.edf_per_term.size == 0
    assert model.term_col_ranges() == [(1, 2), (2, 3)]
    np.testing.assert_allclose(
        model.predict(x),
        reference.fittedvalues if family == "gaussian" else np.log(reference.fittedvalues),
        atol=1e-8,
    )


def test_linear_term_next_to_a_smooth_enters_unpenalised(glm_data):
    x, rng = glm_data
    y = 2.0 * x[:, 0] + np.sin(3 * x[:, 1]) + rng.normal(0, 0.2, len(x))
    model = fit_additive("gaussian", x, y, [((0,), "linear"), (1, "cr", 8)])
    assert model.term_col_ranges() == [(1, 2), (2, 9)]
    assert model.beta[1] == pytest.approx(2.0, abs=0.05)
    assert model.rho.size == 1


@pytest.mark.parametrize(
    "terms, message",
    [
        ([(("a",), "linear")], "fit_additive: linear term 0 first element must be a column index"),
        ([((), "linear")], "fit_additive: linear term 0 cols tuple must not be empty"),
        ([(-1, "linear")], "fit_additive: linear term 0 first element must be a column index"),
        ([((0, 3), "linear")], "Additive term 0 reads column 3 but x has only 3 columns"),
        ([((0, 0), "linear")], "linear term: column 0 is listed twice"),
        ([(2, "linear")], "linear term: column 2 has no variation; got every value equal to 5"),
    ],
)
def test_linear_term_errors(glm_data, terms, message):
    x, _ = glm_data
    x = x.copy()
    x[:, 2] = 5.0
    with pytest.raises(ValueError) as raised:
        fit_additive("gaussian", x, x[:, 0], terms)
    assert str(raised.value).startswith(message)


def test_later_kinds_persist_bit_for_bit_in_the_next_format_version(glm_data):
    x, rng = glm_data
    y = x[:, 0] + np.sin(3 * x[:, 1]) + rng.normal(0, 0.2, len(x))
    model = fit_additive("gaussian", x, y, [(0, "linear"), (1, "cr", 6)])
    frame = model.serialize()
    assert int.from_bytes(frame[5:9], "little") == 3  # the later kinds' version, checksummed
    restored = pickle.loads(pickle.dumps(model))
    assert restored.serialize() == frame
    np.testing.assert_array_equal(restored.predict(x), model.predict(x))
    old = fit_additive("gaussian", x, y, [(1, "cr", 6)]).serialize()
    assert int.from_bytes(old[5:9], "little") == 1
    # A first-version frame cannot hold a later kind.
    with pytest.raises(ValueError, match="frame holds a predictor kind of a later version"):
        FittedGam.deserialize(frame[:5] + (1).to_bytes(4, "little") + frame[9:])


def cubic_through(points, values):
    """The exact cubic through four points, as polynomial coefficients (highest first)."""
    return np.polyfit(points, values, 3)


def test_cyclic_term_joins_up_and_recovers_a_seasonal_curve():
    rng = np.random.default_rng(3)
    n = 600
    t = rng.uniform(0, 1, n)
    truth = np.sin(2 * np.pi * t) + 0.5 * np.cos(4 * np.pi * t)
    y = truth + rng.normal(0, 0.2, n)
    x = t[:, None]
    model = fit_additive("gaussian", x, y, [(0, "cc", 10, {"period": (0.0, 1.0)})])
    grid = np.linspace(0, 1, 201)[:, None]
    fitted = model.predict(grid)
    assert (
        np.corrcoef(fitted, np.sin(2 * np.pi * grid[:, 0]) + 0.5 * np.cos(4 * np.pi * grid[:, 0]))[
            0, 1
        ]
        >= 0.99
    )
    # The fitted curve is one cubic on the first and on the last interval: recover both
    # exactly and compare value, slope and curvature at the two ends of the period.
    offsets = np.array([0.0, 0.01, 0.02, 0.03])
    start = cubic_through(offsets, model.predict((0.0 + offsets)[:, None]))
    end = cubic_through(-offsets, model.predict((1.0 - 1e-12 - offsets)[:, None]))
    for order in range(3):
        at_start = np.polyval(np.polyder(start, order), 0.0)
        at_end = np.polyval(np.polyder(end, order), 0.0)
        assert at_start == pytest.approx(at_end, abs=1e-8 * max(1.0, abs(at_start)) * 10**order)
    # Covariates outside the period wrap round.
    np.testing.assert_allclose(model.predict(grid + 3.0), fitted, atol=1e-10)


def test_varying_coefficient_recovers_f():
    rng = np.random.default_rng(5)
    n = 1000
    x = np.column_stack([rng.uniform(0, 1, n), rng.normal(1, 1, n)])
    f = np.sin(2 * np.pi * x[:, 0])
    y = f * x[:, 1] + rng.normal(0, 0.2, n)
    model = fit_additive("gaussian", x, y, [(0, "cr", 10, {"by": 1})])
    grid = np.column_stack([np.linspace(0, 1, 101), np.ones(101)])
    estimate = model.predict(grid) - model.beta[0]
    assert np.corrcoef(estimate, np.sin(2 * np.pi * grid[:, 0]))[0, 1] >= 0.99


def test_main_effects_with_tensor_interaction_nest_in_the_full_tensor():
    rng = np.random.default_rng(11)
    n = 1500
    x = rng.uniform(0, 1, (n, 2))
    truths = [
        np.sin(2 * np.pi * x[:, 0]),
        np.cos(2 * np.pi * x[:, 1]),
        1.5 * (x[:, 0] - 0.5) * (x[:, 1] - 0.5) * 4,
    ]
    y = sum(truths) + rng.normal(0, 0.2, n)
    terms = [(0, "cr", 8), (1, "cr", 8), ((0, 1), "ti", (8, 8))]
    nested = fit_additive("gaussian", x, y, terms)
    lp = nested.evaluate_lpmatrix(x)
    for (first, last), truth in zip(nested.term_col_ranges(), truths, strict=True):
        part = lp[:, first:last] @ nested.beta[first:last]
        assert np.corrcoef(part, truth)[0, 1] >= 0.95
    full = fit_additive("gaussian", x, y, [((0, 1), "te", (8, 8))])
    # Root-mean-square difference within 2% of the range of the nested model's fitted values.
    fitted = nested.predict(x)
    difference = full.predict(x) - fitted
    assert np.sqrt(np.mean(difference**2)) < 0.02 * np.ptp(fitted)


@pytest.mark.parametrize(
    "terms, message",
    [
        (
            [((0, 1), "te", (5, 5)), (0, "cr", 5)],
            "Additive terms overlap: term 0 (te of columns (0, 1)) and term 1 (cr of column 0)",
        ),
        (
            [(0, "cr", 5), (0, "cr", 6)],
            "Additive terms repeat a smooth: term 0 (cr of column 0) and term 1 (cr of column 0)",
        ),
        ([(0, "cr", 5), (0, "cr_stable", 6)], "Additive terms repeat a smooth"),
        (
            [(0, "linear"), (0, "cr", 6)],
            "Additive terms overlap: term 0 (linear of column 0) and term 1 (cr of column 0)",
        ),
    ],
)
def test_overlapping_terms_are_named(terms, message):
    x = np.random.default_rng(2).uniform(size=(200, 2))
    with pytest.raises(ValueError) as raised:
        fit_additive("gaussian", x, x[:, 0] + x[:, 1], terms)
    assert str(raised.value).startswith(message)


def test_co2_trend_plus_season_fits_far_closer_than_the_trend_alone():
    from importlib import resources

    import pandas as pd

    data = pd.read_csv(resources.files("krelm") / "data" / "co2_mauna_loa.csv").dropna()
    dates = pd.to_datetime(data["date"].astype(str), format="%Y%m%d")
    years = (dates.dt.year + (dates.dt.day_of_year - 1) / 365.25).to_numpy()
    x = np.column_stack([years, years % 1.0])
    y = data["co2"].to_numpy(dtype=float)
    trend = fit_additive("gaussian", x, y, [(0, "cr", 20)])
    seasonal = fit_additive(
        "gaussian", x, y, [(0, "cr", 20), (1, "cc", 12, {"period": (0.0, 1.0)})]
    )
    sd_trend = np.std(y - trend.predict(x))
    sd_seasonal = np.std(y - seasonal.predict(x))
    print(f"CO2 residual sd: trend only {sd_trend:.3f}, trend + season {sd_seasonal:.3f}")
    assert sd_seasonal < 0.5 * sd_trend

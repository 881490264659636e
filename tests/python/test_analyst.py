"""The questions an analyst asks a fitted model: prediction intervals for new observations,
contrasts, posterior draws, derivatives, excluded terms and new groups, nested comparisons
and concurvity."""

import re

import krelm
import numpy as np
import pandas as pd
import pytest
from scipy import integrate, stats


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(28)
    n = 400
    frame = pd.DataFrame(
        {
            "x": rng.uniform(size=n),
            "z": rng.uniform(size=n),
            "g": rng.choice([f"site{i}" for i in range(12)], n),
            "region": rng.choice(["north", "south", "west"], n),
        }
    )
    site = dict(zip(sorted(frame.g.unique()), rng.normal(scale=0.4, size=12), strict=True))
    eta = np.sin(2 * np.pi * frame.x) + 0.5 * frame.z + frame.g.map(site)
    frame["y"] = eta + rng.normal(scale=0.3, size=n)
    frame["count"] = rng.poisson(np.exp(1.0 + 0.5 * eta)).astype(float)
    return frame


@pytest.fixture(scope="module")
def gaussian(data):
    return krelm.gam("y ~ s(x) + z + C(region) + re(g)", data)


@pytest.fixture(scope="module")
def poisson(data):
    return krelm.gam("count ~ s(x) + s(z, k=5) + C(region) + re(g)", data, family="poisson")


def test_gaussian_prediction_interval_is_the_exact_t_interval(gaussian, data):
    new = data.head(6)
    band = gaussian.predict(new, interval="prediction", level=0.9)
    confidence = gaussian.predict(new, level=0.9)
    se = (confidence.upper - confidence.fit) / stats.norm.ppf(0.95)
    half = stats.t.ppf(0.95, gaussian.n - gaussian.edf_total) * np.sqrt(se**2 + gaussian.scale)
    np.testing.assert_allclose(band.upper - band.fit, half, rtol=1e-9)
    np.testing.assert_allclose(band.fit - band.lower, half, rtol=1e-9)


def test_count_prediction_interval_ends_are_quantiles_of_the_predictive_mixture(poisson, data):
    new = data.head(5)
    band = poisson.predict(new, interval="prediction", level=0.9)
    eta = poisson.predict(new, type="link", level=0.9)
    se = ((eta.upper - eta.fit) / stats.norm.ppf(0.95)).to_numpy()
    # the predictive distribution by brute-force integration over a fine grid of η
    grid = np.linspace(-8, 8, 4001)
    density = stats.norm.pdf(grid)
    for row, (centre, spread) in enumerate(zip(eta.fit.to_numpy(), se, strict=True)):
        means = np.exp(centre + spread * grid)

        def cdf(y, means=means):
            return integrate.trapezoid(stats.poisson.cdf(y, means) * density, grid)

        lower, upper = band.lower.iloc[row], band.upper.iloc[row]
        assert cdf(lower) >= 0.05 > cdf(lower - 1)
        assert cdf(upper) >= 0.95 > cdf(upper - 1)


@pytest.mark.parametrize("family", ["binomial", "quasipoisson"])
def test_prediction_interval_refuses_families_without_a_new_observation_law(data, family):
    data = data.assign(high=(data["count"] > 2).astype(float))
    response = "high" if family == "binomial" else "count"
    model = krelm.gam(f"{response} ~ s(x, k=5)", data, family=family)
    with pytest.raises(ValueError, match=f"interval='prediction' needs .*family='{family}'"):
        model.predict(data.head(2), interval="prediction")


def test_contrast_is_the_difference_of_predictions_with_the_delta_method_se(poisson, data):
    side_a = data.head(5)
    side_b = data.head(1).assign(x=0.5, region="south")
    table = poisson.contrast(side_a, side_b, level=0.9)
    link_a = poisson.predict(side_a, type="link").to_numpy()
    link_b = poisson.predict(side_b, type="link").to_numpy()
    np.testing.assert_allclose(table.difference, link_a - link_b, rtol=1e-10)
    names = poisson.coef.index
    rows_a = pd.DataFrame(poisson.design(side_a).matrix, columns=names)
    row_b = poisson.design(side_b).matrix[0]
    difference = rows_a.to_numpy() - row_b
    se = np.sqrt(np.einsum("ij,jk,ik->i", difference, poisson.vcov.to_numpy(), difference))
    np.testing.assert_allclose(table.se, se, rtol=1e-10)
    np.testing.assert_allclose(table.upper - table.difference, stats.norm.ppf(0.95) * se)
    ratio = poisson.contrast(side_a, side_b, level=0.9, scale="response")
    np.testing.assert_allclose(
        ratio.ratio, poisson.predict(side_a).to_numpy() / poisson.predict(side_b).to_numpy()
    )
    np.testing.assert_allclose(np.log(ratio.lower), table.lower)
    with pytest.raises(ValueError, match="same number of rows, or one of them a single row"):
        poisson.contrast(data.head(3), data.head(2))
    with pytest.raises(ValueError, match="scale must be 'link' or 'response'; got scale='log'"):
        poisson.contrast(side_a, side_b, scale="log")


def test_sample_draws_have_the_posterior_mean_and_covariance(poisson, data):
    draws = poisson.sample(data.head(4), n_draws=20_000, seed=3)
    assert draws.coef.shape == (20_000, len(poisson.coef))
    assert list(draws.link.columns) == list(data.head(4).index)
    covariance = poisson.vcov.to_numpy()
    se = np.sqrt(np.diag(covariance))
    np.testing.assert_allclose(draws.coef.mean(), poisson.coef, atol=0.04 * se.max())
    correlation_error = np.cov(draws.coef.to_numpy().T) - covariance
    assert np.abs(correlation_error / np.outer(se, se)).max() < 0.05
    link = poisson.predict(data.head(4), type="link", level=0.95)
    link_se = (link.upper - link.fit) / stats.norm.ppf(0.975)
    np.testing.assert_allclose(draws.link.std(), link_se, rtol=0.03)
    np.testing.assert_allclose(draws.response, np.exp(draws.link))
    again = poisson.sample(data.head(4), n_draws=20_000, seed=3)
    pd.testing.assert_frame_equal(draws.link, again.link)


@pytest.mark.parametrize("order", [1, 2])
def test_derivative_agrees_with_finite_differences_of_the_fitted_curve(poisson, data, order):
    grid = (
        data.head(1)
        .drop(columns="x")
        .merge(pd.DataFrame({"x": np.linspace(0.05, 0.95, 37)}), how="cross")
    )

    def curve(values):
        return poisson.partial(grid.assign(x=values), "s(x)")["fit"].to_numpy()

    step = 1e-4 if order == 1 else 1e-3
    x = grid.x.to_numpy()
    if order == 1:  # Richardson's extrapolation of two central differences
        d1 = (curve(x + step) - curve(x - step)) / (2 * step)
        d2 = (curve(x + 2 * step) - curve(x - 2 * step)) / (4 * step)
        expected = (4 * d1 - d2) / 3
    else:
        expected = (curve(x + step) - 2 * curve(x) + curve(x - step)) / step**2
    slope = poisson.derivative("s(x)", grid, order=order)
    scale = np.abs(expected).max()
    assert np.abs(slope.derivative - expected).max() < 1e-6 * max(scale, 1.0) * (
        1 if order == 1 else 1e3
    )
    assert (slope.lower < slope.derivative).all() and (slope.derivative < slope.upper).all()


def test_simultaneous_band_is_wider_than_the_pointwise_one_and_covers_draws(poisson, data):
    grid = (
        data.head(1)
        .drop(columns="x")
        .merge(pd.DataFrame({"x": np.linspace(0.0, 1.0, 60)}), how="cross")
    )
    pointwise = poisson.partial(grid, "s(x)", level=0.95)
    band = poisson.partial(grid, "s(x)", level=0.95, simultaneous=True)
    width = (band.upper - band.lower) / (pointwise.upper - pointwise.lower)
    assert 1.1 < width.iloc[0] < 2.0 and np.allclose(width, width.iloc[0])
    first, last = poisson.term_range("s(x)")
    block = poisson.design(grid).matrix[:, first:last]
    draws = poisson.sample(grid, n_draws=4000, seed=9).coef.to_numpy()[:, first:last]
    curves = draws @ block.T
    inside = ((curves >= band.lower.to_numpy()) & (curves <= band.upper.to_numpy())).all(axis=1)
    assert 0.93 < inside.mean() < 0.97
    with pytest.raises(ValueError, match=r"term must be a smooth of one variable .*re\(g\)"):
        poisson.derivative("re(g)", grid)


def test_unseen_random_effect_level_is_predicted_at_the_population_level(gaussian, data):
    new = data.head(3).assign(g="new site")
    fit = gaussian.predict(new, level=0.95)
    population = gaussian.predict(data.head(3), exclude=["re(g)"], level=0.95)
    np.testing.assert_allclose(fit.fit, population.fit, rtol=1e-12)
    variance = gaussian.random_effect_variances["re(g)"]
    z = stats.norm.ppf(0.975)
    widened = np.sqrt(((population.upper - population.fit) / z) ** 2 + variance)
    np.testing.assert_allclose((fit.upper - fit.fit) / z, widened, rtol=1e-10)
    # the random-effect variance is close to the spread of the fitted site effects
    effects = gaussian.coef.filter(like="re(g).")
    assert 0.5 < variance / effects.var() < 2.0
    with pytest.raises(ValueError, match="column 'g' has level 'new site' not seen"):
        gaussian.predict(new, unseen="error")
    with pytest.raises(ValueError, match="column 'region' has level 'east' not seen"):
        gaussian.predict(data.head(3).assign(region="east"))


def test_excluding_a_term_drops_its_contribution(poisson, data):
    new = data.head(5)
    full = poisson.predict(new, type="link")
    without = poisson.predict(new, type="link", exclude=["s(z)"])
    np.testing.assert_allclose(full - without, poisson.partial(new, "s(z)")["fit"])
    with pytest.raises(ValueError, match=re.escape("exclude must name terms of the model")):
        poisson.predict(new, exclude=["s(w)"])


def test_compare_tests_nested_models_and_lists_their_aic(data):
    small = krelm.gam("count ~ s(z, k=5)", data, family="poisson")
    big = krelm.gam("count ~ s(x) + s(z, k=5)", data, family="poisson")
    table = krelm.compare(big, small)
    assert list(table.index) == [small.formula, big.formula]
    last = table.iloc[-1]
    assert last.df == pytest.approx(big.edf_total - small.edf_total)
    assert last.statistic == pytest.approx(small.deviance - big.deviance)
    assert last.p_value == pytest.approx(stats.chi2.sf(last.statistic, last.df))
    assert last.p_value < 1e-6 and table.delta_AIC.min() == 0
    gaussian_small = krelm.gam("y ~ s(z, k=5)", data)
    with pytest.raises(ValueError, match="one family"):
        krelm.compare(small, gaussian_small)
    with pytest.raises(ValueError, match="same rows; got row counts"):
        krelm.compare(small, krelm.gam("count ~ s(x)", data.head(100), family="poisson"))


def test_concurvity_is_high_for_a_smooth_of_a_copied_variable(data):
    near_copy = data.assign(w=data.x + np.random.default_rng(1).normal(scale=0.01, size=len(data)))
    model = krelm.gam("y ~ s(x) + s(w) + s(z)", near_copy)
    table = model.concurvity()
    assert list(table.columns) == ["worst", "observed"]
    assert table.loc["s(x)", "worst"] > 0.9 and table.loc["s(z)", "worst"] < 0.3
    assert ((table >= 0) & (table <= 1 + 1e-12)).all().all()


@pytest.mark.parametrize("keyword", ["sp", "select", "gamma", "link"])
def test_unknown_keywords_of_gam_are_named(data, keyword):
    with pytest.raises(TypeError, match=f"unknown keyword argument '{keyword}'"):
        krelm.gam("y ~ s(x)", data, **{keyword: 1})


def test_an_option_of_another_family_is_named_with_the_family(data):
    with pytest.raises(ValueError, match="family 'gaussian' takes no options; got theta"):
        krelm.gam("y ~ s(x)", data, theta=2.0)


def test_summary_labels_family_parameters_factors_random_effects_and_the_score(data):
    model = krelm.gam("count ~ s(x) + C(region) + re(g)", data, family="negbin")
    summary = model.summary()
    text = str(summary)
    for fragment in [
        "Link: log",
        "Method: Laplace",
        "Iterations:",
        "theta = ",
        "log-lik = ",
        "AIC = ",
        "Laplace = ",
    ]:
        assert fragment in text
    assert summary.family_parameters["theta"] == pytest.approx(model.theta)
    assert list(summary.smoothing.index) == ["s(x)", "re(g)"]
    assert summary.smoothing.loc["s(x)", "k"] == 9
    assert summary.smoothing.loc["re(g)", "lambda"] == pytest.approx(
        model.smoothing_parameters["re(g)"][0]
    )
    # the joint test of a factor equals the Wald statistic of its two coefficients
    names = ["C(region)[T.south]", "C(region)[T.west]"]
    beta = model.coef[names].to_numpy()
    wald = beta @ np.linalg.inv(model.vcov.loc[names, names].to_numpy()) @ beta
    assert summary.factor_tests.loc["C(region)", "statistic"] == pytest.approx(wald)
    effects = summary.random_effects.loc["re(g)"]
    assert effects.lower < effects.sd < effects.upper
    assert effects.sd == pytest.approx(np.sqrt(model.random_effect_variances["re(g)"]))
    assert "REML = " in str(krelm.gam("y ~ s(x)", data).summary())


@pytest.mark.parametrize(
    ("formula", "change", "message"),
    [
        ("y ~ s(z) + s(x)", {"x": np.inf}, "data must be finite; got inf at row 0 of column 'x'"),
        ("y ~ s(x) + z", {"z": np.inf}, "data must be finite; got inf at row 0 of column 'z'"),
        ("y ~ s(z) + s(x, k=500)", {}, "distinct values of column 'x'; got k=500"),
    ],
    ids=["smooth column", "parametric column", "basis size"],
)
def test_fit_errors_name_the_data_column(data, formula, change, message):
    changed = data.copy()
    for column, value in change.items():
        changed.loc[changed.index[0], column] = value
    with pytest.raises(ValueError, match=re.escape(message)):
        krelm.gam(formula, changed)

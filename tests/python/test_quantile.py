"""Quantile regression with the "elf"/"quantile" family: calibration, the tuning of σ and
λ_E, the record it returns, and the input it refuses."""

import math

import numpy as np
import pytest
from krelm import ConvergenceWarning, fit, fit_additive
from scipy.stats import norm
from simulated import simulate

LN_FOUR = 1.3862943611198906
# σ from the mean squared residual floor 1e-6 at τ = 0.5: 0.05·√(2π·1e-6)/ln 4.
FLOOR_SIGMA = 0.05 * math.sqrt(2.0 * math.pi * 1e-6) / LN_FOUR


@pytest.fixture(scope="module")
def heteroscedastic():
    """n = 5000 around a smooth mean with a spread that grows smoothly from 0.2 to 0.6."""
    generator = np.random.default_rng(2024)
    n = 5000
    x = np.sort(generator.uniform(0.0, 1.0, n)).reshape(-1, 1)
    mean = np.sin(2.0 * np.pi * x[:, 0])
    spread = 0.2 + 0.4 * x[:, 0]
    y = mean + spread * generator.normal(size=n)
    return x, y, mean, spread


def calibration(data, tau, **tuning):
    x, y, mean, spread = data
    model = fit("quantile", x, y, tau=tau, **tuning)
    fitted = model.predict(x)
    truth = mean + spread * norm.ppf(tau)
    share_below = float(np.mean(y < fitted))
    rmse = float(np.sqrt(np.mean((fitted - truth) ** 2)))
    return model, share_below, rmse


@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_small_sigma_fit_is_calibrated(heteroscedastic, tau):
    # Measured on this seed: shares 0.0998, 0.5008, 0.9004; RMSE 0.035, 0.026, 0.034.
    model, share_below, rmse = calibration(heteroscedastic, tau, elf_sigma=0.01)
    assert model.converged
    assert abs(share_below - tau) < 0.02
    assert rmse < 0.05


# The automatic λ_E is a quarter of σ: the smoothed loss targets the τ-quantile of y plus
# logistic noise of scale λ_E, so a narrow bandwidth keeps the curve on the τ-quantile.
@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_auto_tuned_fit_is_calibrated(heteroscedastic, tau):
    model, share_below, rmse = calibration(heteroscedastic, tau)
    assert model.converged
    assert abs(share_below - tau) < 0.01
    assert rmse < 0.05


def test_fit_returns_a_complete_identity_link_record():
    x, y = simulate("gaussian", 300)
    model = fit("elf", x, y, tau=0.3)
    p = 10
    assert model.converged
    assert model.n == 300
    assert model.beta.shape == (p,) and np.all(np.isfinite(model.beta))
    assert model.rho.shape == getattr(model, "lambda").shape == model.edf_per_term.shape == (1,)
    # The core's exp and NumPy's may differ in the last bit.
    np.testing.assert_allclose(getattr(model, "lambda"), np.exp(model.rho), rtol=1e-15)
    assert 1.0 < model.edf_total <= p
    assert model.shape_params.shape == (0,)
    assert model.vcov().shape == (p, p)
    assert np.isfinite(model.reml_value)
    x_new = np.linspace(0.05, 0.95, 7).reshape(-1, 1)
    np.testing.assert_array_equal(model.predict_response(x_new), model.predict(x_new))


def test_elf_and_quantile_are_the_same_family():
    x, y = simulate("gaussian", 200)
    a = fit("elf", x, y, tau=0.25)
    b = fit("quantile", x, y, tau=0.25)
    np.testing.assert_array_equal(a.beta, b.beta)
    assert a.scale == b.scale and a.reml_value == b.reml_value


@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_automatic_sigma_is_the_calibrated_learning_rate(tau):
    # σ matches the working likelihood's curvature f(q)/σ to its score variance τ(1 − τ)/σ²:
    # for normal noise of spread 0.5 that is τ(1 − τ)·0.5/φ(Φ⁻¹(τ)). The first σ of the old
    # rule, 0.05·√(2π·m)/ln 4 times the tail factor, was 7 times smaller at τ = 0.5.
    generator = np.random.default_rng(11)
    x = generator.uniform(0.0, 1.0, 4000).reshape(-1, 1)
    y = np.sin(2.0 * np.pi * x[:, 0]) + 0.5 * generator.normal(size=4000)
    model = fit("elf", x, y, tau=tau)
    expected = tau * (1.0 - tau) * 0.5 / norm.pdf(norm.ppf(tau))
    assert model.converged
    assert model.scale == pytest.approx(expected, rel=0.15)


def test_given_sigma_is_kept():
    x, y = simulate("gaussian", 300)
    assert fit("elf", x, y, elf_sigma=0.05).scale == 0.05
    assert fit("elf", x, y, elf_sigma=0.05, elf_lambda=0.01).scale == 0.05


def test_vcov_is_the_posterior_of_the_working_likelihood():
    # vcov = A⁻¹ with σ inside A: β̂ minimises Σ d_i + βᵀS_λβ, so for a given σ and λ_E the
    # curvature of Σ d_i/2 at β̂ is XᵀWX with W = s(1 − s)/(σλ_E), and A⁻¹ has no further σ.
    x, y = simulate("gaussian", 300)
    sigma, bandwidth = 0.3, 0.02
    model = fit("elf", x, y, tau=0.3, elf_sigma=sigma, elf_lambda=bandwidth)
    design = model.evaluate_lpmatrix(x)
    s = 1.0 / (1.0 + np.exp(-(y - design @ model.beta) / bandwidth))
    curvature = (design * (s * (1.0 - s) / (sigma * bandwidth))[:, None]).T @ design
    penalised = np.linalg.inv(model.vcov())
    penalty = penalised - curvature
    # What is left is λS (plus the solver's ridge): symmetric, positive semi-definite, and
    # zero on the intercept, which the penalty leaves free.
    assert np.abs(penalty[0]).max() < 1e-4 * np.abs(penalised).max()
    assert np.linalg.eigvalsh(penalty).min() > -1e-6 * np.abs(penalised).max()


@pytest.mark.parametrize("tau", [0.01, 0.05, 0.95, 0.99])
def test_tail_quantiles_are_calibrated(tau):
    # With the bandwidth widened by the tail factor, no residual of these 2,000 lay below the
    # τ = 0.01 curve and 0.9995 lay below τ = 0.99.
    generator = np.random.default_rng(5)
    x = np.sort(generator.uniform(0.0, 1.0, 2000)).reshape(-1, 1)
    y = np.sin(2.0 * np.pi * x[:, 0]) + 0.5 * generator.normal(size=2000)
    model = fit("quantile", x, y, tau=tau)
    assert model.converged
    assert abs(np.mean(y < model.predict(x)) - tau) < 0.004


@pytest.mark.parametrize(
    "n, tau, shown",
    [(2000, 0.001, "0.001"), (2000, 0.999, "0.999"), (300, 0.03, "0.03"), (99, 0.1, "0.1")],
)
def test_a_tau_the_data_cannot_locate_is_refused(n, tau, shown):
    generator = np.random.default_rng(2)
    x = generator.uniform(0.0, 1.0, n).reshape(-1, 1)
    y = generator.normal(size=n)
    message = (
        r"^ELF/quantile tau is too far in the tail for the data: n·min\(tau, 1 − tau\) must "  # noqa: RUF001
        rf"be at least 10 to locate the quantile; got tau={shown} with n={n}$"
    )
    with pytest.raises(ValueError, match=message):
        fit("quantile", x, y, tau=tau)
    with pytest.raises(ValueError, match=message):
        fit_additive("quantile", x, y, [(0, "cr", 8)], tau=tau)


def test_zero_weight_rows_do_not_count_towards_the_tail():
    generator = np.random.default_rng(2)
    x = generator.uniform(0.0, 1.0, 400).reshape(-1, 1)
    y = generator.normal(size=400)
    weights = np.r_[np.ones(150), np.zeros(250)]
    fit("quantile", x, y, tau=0.1, weights=np.ones(400))
    with pytest.raises(ValueError, match=r"got tau=0\.05 with n=150$"):
        fit("quantile", x, y, tau=0.05, weights=weights)


@pytest.mark.parametrize(
    "tuning",
    [
        pytest.param({"elf_sigma": 0.0}, id="zero sigma"),
        pytest.param({"elf_sigma": 0.0, "elf_lambda": 0}, id="zero lambda"),
    ],
)
def test_zero_asks_for_automatic_choice(tuning):
    x, y = simulate("gaussian", 200)
    automatic = fit("elf", x, y)
    model = fit("elf", x, y, **tuning)
    assert model.scale == automatic.scale
    np.testing.assert_array_equal(model.beta, automatic.beta)


@pytest.mark.parametrize(
    "name, value, shown",
    [
        pytest.param("elf_sigma", -1.0, "-1", id="negative sigma"),
        pytest.param("elf_sigma", float("nan"), "NaN", id="NaN sigma"),
        pytest.param("elf_lambda", float("inf"), "inf", id="infinite lambda"),
        pytest.param("elf_lambda", -2.5, "-2.5", id="negative lambda"),
    ],
)
def test_negative_or_non_finite_tuning_is_refused(name, value, shown):
    x, y = simulate("gaussian", 50)
    message = f"^elf/quantile {name} must be finite and >= 0; got {name}={shown}$"
    with pytest.raises(ValueError, match=message):
        fit("elf", x, y, **{name: value})


def test_perfect_least_squares_fit_tunes_sigma_from_the_floor():
    x, _ = simulate("gaussian", 200)
    model = fit("elf", x, np.full(200, 2.5))
    assert model.scale == pytest.approx(FLOOR_SIGMA, rel=1e-12)
    np.testing.assert_allclose(model.predict(x), 2.5, atol=1e-6)


def _paired_weights():
    """x with every value twice and weights 1 and 1, 2 and 0, or 0 and 2 on each pair, so the
    weights average exactly one and the rows they repeat share their covariates (and knots)
    with the rows they drop."""
    generator = np.random.default_rng(7)
    m = 150
    x = np.repeat(np.sort(generator.uniform(0.0, 1.0, (m, 2)), axis=0), 2, axis=0)
    y = (
        np.sin(2.0 * np.pi * x[:, 0])
        + x[:, 1] ** 2
        + (0.2 + 0.3 * x[:, 0]) * generator.normal(size=2 * m)
    )
    kind = generator.integers(0, 3, m)
    w = np.ones(2 * m)
    w[0::2] = np.select([kind == 1, kind == 2], [2.0, 0.0], 1.0)
    w[1::2] = 2.0 - w[0::2]
    return x, y, w


FITS = {
    "fit": lambda x, y, **options: fit("quantile", x, y, **options),
    "fit_additive": lambda x, y, **options: fit_additive(
        "quantile", x, y, [(0, "cr", 8), (1, "cr", 6)], **options
    ),
}


# Weights are relative (divided by their mean): integer weights that average one are repeated
# rows. The two fits reach the same minimum along searches that differ by rounding, so they
# agree to the search's precision rather than bit for bit. σ is calibrated on the fitted
# residuals, so it carries that precision too. The precision is set by the band: at τ = 0.1
# (λ_E = 0.0114) the score is rough enough that even at a given σ = 0.08 the two searches end
# 5e-5 apart in the predictions (1e-10 at λ_E = 0.032), and the calibrated fits end 4e-4 apart
# in log λ, 2.5e-5 in the predictions and 2e-5 in σ and the edf.
@pytest.mark.parametrize("entry", list(FITS))
@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_integer_weights_averaging_one_equal_repeated_rows(entry, tau):
    x, y, w = _paired_weights()
    rows = np.repeat(np.arange(len(y)), w.astype(int))
    weighted = FITS[entry](x, y, tau=tau, weights=w)
    repeated = FITS[entry](x[rows], y[rows], tau=tau)
    assert weighted.converged and repeated.converged
    assert weighted.edf_total == pytest.approx(repeated.edf_total, rel=1e-4)
    np.testing.assert_allclose(weighted.predict(x), repeated.predict(x), rtol=1e-4, atol=1e-4)
    assert weighted.scale == pytest.approx(repeated.scale, rel=1e-4)


# 40% of the rows in the middle third sit 5 above the rest: the unweighted median there is
# pulled up by about 0.35, and a weight of 1e-3 on those rows takes the pull away.
@pytest.mark.parametrize("entry", list(FITS))
def test_down_weighted_outliers_stop_pulling_the_fit(entry):
    generator = np.random.default_rng(11)
    n = 400
    x = np.column_stack([np.sort(generator.uniform(0.0, 1.0, n)), generator.uniform(0.0, 1.0, n)])
    truth = np.sin(2.0 * np.pi * x[:, 0]) + (
        np.cos(3.0 * x[:, 1]) if entry == "fit_additive" else 0
    )
    y = truth + 0.3 * generator.normal(size=n)
    middle = (x[:, 0] > 0.35) & (x[:, 0] < 0.65)
    outlier = middle & (generator.uniform(size=n) < 0.4)
    y[outlier] += 5.0
    plain = FITS[entry](x, y)
    weighted = FITS[entry](x, y, weights=np.where(outlier, 1e-3, 1.0))
    assert plain.converged and weighted.converged
    assert np.mean(plain.predict(x)[middle] - truth[middle]) > 0.25
    assert abs(np.mean(weighted.predict(x)[middle] - truth[middle])) < 0.1


def test_non_finite_score_is_never_reported_as_converged():
    x, y = simulate("gaussian", 200)
    with pytest.warns(ConvergenceWarning), pytest.warns(RuntimeWarning, match="non-finite"):
        model = fit("elf", x, y * 1e307)  # the spread overflows: σ = λ_E = inf
    assert not np.isfinite(model.reml_value)
    assert not model.converged


TAU_MESSAGE = "elf/quantile tau must be in (0, 1); got tau={}"


@pytest.mark.parametrize(
    "tau, shown",
    [(1.0, "1"), (0.0, "0"), (-0.5, "-0.5"), (1.5, "1.5"), (float("nan"), "NaN")],
)
def test_tau_outside_the_unit_interval_is_refused(tau, shown):
    x, y = simulate("gaussian", 40)
    with pytest.raises(ValueError) as raised:
        fit("quantile", x, y, tau=tau)
    assert str(raised.value) == TAU_MESSAGE.format(shown)


def test_tau_is_checked_before_the_design():
    x, y = simulate("gaussian", 40)
    with pytest.raises(ValueError) as raised:
        fit("elf", x, y, tau=1, design="CR", k=2)
    assert str(raised.value) == TAU_MESSAGE.format("1")


ROWS = "x and y must have the same number of rows; got x.nrows()=40, y.len()=41"
WEIGHT_LENGTH = "prior_weights length must match x rows; got weights.len()=45, x.nrows()=40"


def with_value(values, row, value):
    changed = values.copy()
    changed[row] = value
    return changed


@pytest.mark.parametrize(
    "change, message",
    [
        pytest.param(lambda y, w: (np.append(y, 1.0), np.ones(45)), ROWS, id="rows before weights"),
        pytest.param(
            lambda y, w: (with_value(y, 3, np.nan), np.ones(45)),
            WEIGHT_LENGTH,
            id="weight length before the response",
        ),
        pytest.param(
            lambda y, w: (with_value(y, 3, np.nan), with_value(w, 1, -1.0)),
            "y must be finite; got y=NaN at row 3",
            id="NaN response before the weights",
        ),
        pytest.param(
            lambda y, w: (with_value(y, 9, np.inf), None),
            "y must be finite; got y=inf at row 9",
            id="infinite response",
        ),
        pytest.param(
            lambda y, w: (y, with_value(w, 2, -1.0)),
            "weights must be finite and non-negative; got weight=-1 at row 2",
            id="negative weight",
        ),
        pytest.param(
            lambda y, w: (y, with_value(w, 6, np.inf)),
            "weights must be finite and non-negative; got weight=inf at row 6",
            id="infinite weight",
        ),
    ],
)
def test_data_checks_in_order(change, message):
    x, y = simulate("gaussian", 40)
    y, weights = change(y, np.ones(40))
    with pytest.raises(ValueError) as raised:
        fit("elf", x, y, weights=weights)
    assert str(raised.value) == message


# (transform, constant). Each moves the data into new units; the fit must be the same fit
# there: edf and fitted values to 1e-6, σ moving with the response. A caller's σ and λ_E move
# with the response too.
UNIT_CASES = [
    *[("y*", c) for c in (1e-200, 1e-8, 1e-4, 1e4, 1e8, 1e200)],
    ("y+", 1e9),
    *[("w*", c) for c in (1e-12, 1e8)],
    *[("x*", c) for c in (1e-12, 1e-9, 1e6)],
    ("x+", 1e6),
    ("y* given sigma and lambda", 1e6),
]


def _in_new_units(transform, c, x, y, w, tuning):
    """The data and tuning in the new units, and the maps of fitted values and σ into them."""
    same = lambda v: v  # noqa: E731
    if transform.startswith("y*"):
        tuning = {name: value * c for name, value in tuning.items()}
        return x, y * c, w, tuning, lambda mu: mu * c, lambda s: s * c
    if transform == "y+":
        return x, y + c, w, tuning, lambda mu: mu + c, same
    if transform == "w*":
        return x, y, w * c, tuning, same, same
    if transform == "x*":
        return x * c, y, w, tuning, same, same
    return x + c, y, w, tuning, same, same


@pytest.mark.parametrize("tau", [0.1, 0.5])
@pytest.mark.parametrize(
    "transform, c", [pytest.param(*case, id=f"{case[0]}{case[1]:g}") for case in UNIT_CASES]
)
def test_units_do_not_change_the_fit(transform, c, tau):
    x, y = simulate("gaussian", 300)
    w = np.random.default_rng(3).uniform(0.5, 1.5, 300) if transform == "w*" else None
    tuning = {"elf_sigma": 0.08, "elf_lambda": 0.02} if "given" in transform else {}
    reference = fit("quantile", x, y, tau=tau, weights=w, **tuning)
    x_new, y_new, w_new, tuning_new, mean_in, scale_in = _in_new_units(
        transform, c, x, y, w, tuning
    )
    model = fit("quantile", x_new, y_new, tau=tau, weights=w_new, **tuning_new)
    assert reference.converged and model.converged
    assert model.edf_total == pytest.approx(reference.edf_total, rel=1e-6)
    np.testing.assert_allclose(model.predict(x_new), mean_in(reference.predict(x)), rtol=1e-6)
    assert model.scale == pytest.approx(scale_in(reference.scale), rel=1e-6)
    # vcov is in the units of β: c² under y → c·y (and unchanged by a shift), whether σ is
    # calibrated or given.
    if transform.startswith("y") and 1e-100 < c < 1e100:  # c² representable, vcov not 0
        factor = c * c if transform.startswith("y*") else 1.0
        expected = reference.vcov() * factor
        assert np.abs(model.vcov() - expected).max() < 1e-5 * np.abs(expected).max()


def _households(seed):
    """A stand-in for a small income-expenditure survey: 235 households, expenditure rising
    with income with a spread that grows with it, and five incomes far out in the right tail."""
    generator = np.random.default_rng(seed)
    n = 235
    income = np.exp(generator.normal(np.log(900.0), 0.45, n))
    income[:5] = [3800.0, 4300.0, 4957.0, 3500.0, 4600.0]
    expenditure = 90.0 + 0.55 * income**0.95 + 0.12 * income * generator.normal(size=n)
    return income.reshape(-1, 1), expenditure


# Before the inner solver stepped to a zero of the gradient and the fits ran in unit-free
# units, 11 of these 36 fits returned converged = False (the Newton iteration crept along the
# ridge's bias until its cap, or the line search failed on the penalty's rounding).
@pytest.mark.parametrize("seed", [1, 4])
@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_heavy_tailed_incomes_converge_on_full_data_and_folds(seed, tau):
    x, y = _households(seed)
    fold = np.random.default_rng(0).permutation(np.arange(len(y)) % 5)
    for keep in [np.ones(len(y), bool), *[fold != k for k in range(5)]]:
        model = fit("quantile", x[keep], y[keep], tau=tau)
        assert model.converged
        assert np.all(np.isfinite(model.predict(x)))


def test_heavy_tailed_noise_with_extreme_incomes_converges_on_every_fold():
    # t(3) noise whose spread grows with income, three incomes 3-4.5 times the rest. With the
    # Newton weights of the narrow band in the score's log det, the score jumped by 0.9 as
    # the curve crossed a residual, and the search on the fifth fold stalled there
    # (converged = False, score gradient 3.0).
    generator = np.random.default_rng(0)
    n = 235
    income = np.exp(generator.normal(6.6, 0.45, n))
    income[:3] *= [3.0, 3.5, 4.5]
    food = 80.0 + 0.56 * income + 0.08 * income * generator.standard_t(3, n)
    order = np.random.default_rng(100).permutation(n)
    for k in range(5):
        train = np.setdiff1d(order, order[k::5])
        model = fit("quantile", income[train].reshape(-1, 1), food[train], tau=0.1)
        assert model.converged

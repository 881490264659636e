"""Bad input is refused with a clear error naming the argument or the value."""

import krelm
import numpy as np
import pytest
from krelm import fit, fit_additive
from simulated import simulate


@pytest.fixture
def data():
    return simulate("gaussian", 40)


@pytest.mark.parametrize(
    "argument, value, message",
    [
        pytest.param("x", np.ones((20, 1), dtype=np.int64), r"^argument 'x': ", id="int64 x"),
        pytest.param("x", np.ones(20), r"^argument 'x': ", id="one-dimensional x"),
        pytest.param("y", np.ones((20, 1)), r"^argument 'y': ", id="two-dimensional y"),
        pytest.param(
            "weights", np.ones(20, dtype=np.float32), r"^argument 'weights': ", id="float32 weights"
        ),
        pytest.param("k", None, r"^argument 'k': ", id="k None"),
        pytest.param("k", 2.0, r"^argument 'k': ", id="k float"),
        pytest.param("design", None, r"^argument 'design': ", id="design None"),
        pytest.param("family_name", 3, r"^argument 'family_name': ", id="family int"),
        pytest.param("theta", "a", r"^argument 'theta': ", id="theta str"),
    ],
)
def test_conversion_errors_name_the_argument(argument, value, message):
    arguments = {"family_name": "gaussian", "x": np.ones((20, 1)), "y": np.ones(20)}
    arguments[argument] = value
    with pytest.raises(TypeError, match=message):
        fit(**arguments)


@pytest.mark.parametrize("argument", ["x", "y", "weights"])
def test_fit_refuses_masked_arrays_and_names_them(argument):
    arguments = {"x": np.ones((20, 1)), "y": np.ones(20), "weights": np.ones(20)}
    arguments[argument] = np.ma.masked_invalid(arguments[argument])
    with pytest.raises(TypeError, match=rf"^argument '{argument}': .*masked array"):
        fit("gaussian", **arguments)


def test_prediction_refuses_masked_arrays(data):
    x, y = data
    model = fit("gaussian", x, y, k=5)
    masked = np.ma.masked_greater(x, 0.5)
    for predict in (model.predict, model.predict_ci, model.evaluate_lpmatrix):
        with pytest.raises(TypeError, match=r"^argument 'x_new': .*masked array"):
            predict(masked)
    with pytest.raises(TypeError, match=r"^argument 'x_b': .*masked array"):
        model.predict_diff(x, masked)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda x, y: fit("gaussian", x, y, k=-1), OverflowError, r"^argument 'k': .* got -1$"),
        (lambda x, y: fit("gaussian", x, y, k=10**20), OverflowError, r"^argument 'k': .* got 1"),
        (lambda x, y: fit("ocat", x, np.ones(40), r=-1), OverflowError, r"^argument 'r': .* -1$"),
        (
            lambda x, y: fit_additive("gaussian", x, y, [(0, "cr", 2.5)]),
            TypeError,
            r"^fit_additive: term 0 k: expected an integer; got float 2.5$",
        ),
        (
            lambda x, y: fit_additive("gaussian", x, y, [(0, "cr", -1)]),
            OverflowError,
            r"^fit_additive: term 0 k: .* got -1$",
        ),
        (
            lambda x, y: fit_additive("gaussian", x, y, [((0, 0), "te", (5, -2))]),
            OverflowError,
            r"^fit_additive: tensor term 0 k_b: .* got -2$",
        ),
    ],
)
def test_integer_conversion_errors_name_what_was_converted(call, error, message, data):
    with pytest.raises(error, match=message):
        call(*data)


def test_missing_and_unexpected_arguments_are_type_errors(data):
    x, y = data
    with pytest.raises(TypeError):
        fit("gaussian", x)
    with pytest.raises(TypeError):
        fit("gaussian", x, y, colour="red")


UNKNOWN = (
    "unknown family {}; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, "
    "gamma, inverse_gaussian, negbin, tdist, tweedie, ocat, elf"
)


@pytest.mark.parametrize("name", ["Gaussian", " gaussian", "normal", ""])
def test_unknown_family_message(name, data):
    x, y = data
    with pytest.raises(ValueError) as raised:
        fit(name, x, y)
    assert str(raised.value) == UNKNOWN.format(name)


def test_unknown_design_message_prints_the_name_unquoted(data):
    x, y = data
    with pytest.raises(ValueError) as raised:
        fit("gaussian", x, y, design="CR")
    assert str(raised.value) == "design must be 'cr', 're', or 'cr_stable'; got CR"


@pytest.mark.parametrize(
    "k, message",
    [(2, "CR spline needs k ≥ 3 (got 2)"), (0, "CR spline needs k ≥ 3 (got 0)")],
)
def test_basis_size_errors(k, message, data):
    x, y = data
    with pytest.raises(ValueError) as raised:
        fit("gaussian", x, y, k=k)
    assert str(raised.value) == message


def test_single_distinct_covariate_value_is_refused():
    with pytest.raises(ValueError) as raised:
        fit("gaussian", np.ones((10, 1)), np.arange(10.0))
    assert str(raised.value) == (
        "k must be at most the number of distinct values of x column 0; got k=10, distinct values=1"
    )


def test_x_without_columns_is_refused(data):
    _, y = data
    with pytest.raises(ValueError) as raised:
        fit("gaussian", np.ones((40, 0)), y)
    assert str(raised.value) == "x must have at least one column; got shape (40, 0)"


@pytest.mark.parametrize(
    "family, y_value, message",
    [
        ("poisson", -1.0, "Poisson requires y ≥ 0; got y=-1 at row 3"),
        ("quasipoisson", -2.5, "QuasiPoisson requires y ≥ 0; got y=-2.5 at row 3"),
        ("gamma", 0.0, "Gamma requires y > 0; got y=0 at row 3"),
        ("inverse_gaussian", -1.0, "InverseGaussian requires y > 0; got y=-1 at row 3"),
        ("bernoulli", 1.5, "Bernoulli requires y in [0, 1]; got y=1.5 at row 3"),
        ("binomial", np.nan, "Bernoulli requires y in [0, 1]; got y=NaN at row 3"),
        ("quasibinomial", -0.5, "QuasiBinomial requires y in [0, 1]; got y=-0.5 at row 3"),
        ("gaussian", np.nan, "y must be finite; got y=NaN at row 3"),
        ("poisson", np.inf, "y must be finite; got y=inf at row 3"),
    ],
)
def test_response_messages_name_value_and_row(family, y_value, message):
    x = np.linspace(0, 1, 30).reshape(-1, 1)
    y = np.full(30, 0.5)
    y[3] = y_value
    with pytest.raises(ValueError) as raised:
        fit(family, x, y)
    assert str(raised.value) == message


def test_data_checks_come_in_order():
    x = np.linspace(0, 1, 30).reshape(-1, 1)
    bad_y = np.full(31, -1.0)
    with pytest.raises(
        ValueError,
        match=r"^x and y must have the same number of rows; "
        r"got x.nrows\(\)=30, y.len\(\)=31$",
    ):
        fit("poisson", x, bad_y, weights=np.ones(5))
    with pytest.raises(
        ValueError,
        match=r"^prior_weights length must match x rows; "
        r"got weights.len\(\)=5, x.nrows\(\)=30$",
    ):
        fit("poisson", x, np.full(30, -1.0), weights=np.ones(5))


@pytest.mark.parametrize("weight, shown", [(-1.0, "-1"), (np.nan, "NaN"), (np.inf, "inf")])
def test_bad_weights_are_refused(weight, shown):
    x = np.linspace(0, 1, 30).reshape(-1, 1)
    weights = np.ones(30)
    weights[7] = weight
    with pytest.raises(ValueError) as raised:
        fit("gaussian", x, np.sin(x[:, 0]), weights=weights)
    assert (
        str(raised.value) == f"weights must be finite and non-negative; got weight={shown} at row 7"
    )


def test_non_finite_covariate_is_refused_before_the_design():
    x = np.linspace(0, 1, 30).reshape(-1, 1)
    x[4, 0] = np.nan
    with pytest.raises(ValueError) as raised:
        fit("gaussian", x, np.ones(30), k=2)
    assert str(raised.value) == "x must be finite; got x=NaN at row 4, column 0"


def test_other_families_parameters_are_refused_before_they_are_checked(data):
    x, y = data
    with pytest.raises(ValueError) as raised:
        fit("gaussian", x, y, theta=-5, r=1, k=5)
    assert str(raised.value) == "family 'gaussian' takes no options; got r, theta"


@pytest.mark.parametrize("k", [2**31, 2**63 + 5, 2**64 - 1])
def test_huge_basis_sizes_are_refused(k, data):
    x, y = data
    pattern = r"^k must be at most the number of distinct values of x column 0; got k=\d+, "
    with pytest.raises(ValueError, match=pattern + "distinct values=40$"):
        fit("gaussian", x, y, k=k)


def test_covariate_range_too_wide_for_cubic_pieces_is_refused():
    x = np.linspace(-1e300, 1e300, 50).reshape(-1, 1)
    with pytest.raises(ValueError) as raised:
        fit("poisson", x, np.ones(50), k=5)
    assert str(raised.value).startswith(
        "CR spline knots span too wide a range to evaluate; got knots from -1"
    )


def _uniform(n, columns=1, seed=5):
    return np.random.default_rng(seed).uniform(size=(n, columns))


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(
            lambda: fit("gaussian", _uniform(5), np.arange(5.0), k=1600),
            "k must be at most the number of distinct values of x column 0; got k=1600, "
            "distinct values=5",
            id="k beyond distinct values",
        ),
        pytest.param(
            lambda: fit("quantile", _uniform(100), np.arange(100.0), k=20000),
            "k must be at most the number of distinct values of x column 0; got k=20000, "
            "distinct values=100",
            id="k beyond rows",
        ),
        pytest.param(
            lambda: fit("ocat", _uniform(60), np.arange(60.0) % 3 + 1, r=10**6),
            "ocat r must be at most the number of categories present in y; got r=1000000, "
            "categories present=3",
            id="ocat r beyond categories",
        ),
        pytest.param(
            lambda: fit_additive(
                "gaussian", _uniform(200, 2), np.ones(200), [((0, 1), "te", (40, 40))]
            ),
            "te margins k_a*k_b must be at most the number of rows of x; got k_a=40, k_b=40 "
            "(product 1600), rows=200",
            id="te product beyond rows",
        ),
        pytest.param(
            lambda: fit_additive("gaussian", _uniform(30, 2), np.ones(30), [(1, "cr", 50)]),
            "k must be at most the number of distinct values of x column 1; got k=50, "
            "distinct values=30",
            id="additive cr term beyond distinct values",
        ),
        pytest.param(
            lambda: fit("gaussian", np.ones((0, 1)), np.ones(0)),
            "x must have at least one row; got n=0",
            id="no rows",
        ),
        pytest.param(
            lambda: fit("poisson", _uniform(40), np.ones(40), weights=np.zeros(40)),
            "weights must not all be zero; got n=40 weights, all 0",
            id="all weights zero",
        ),
    ],
)
def test_sizes_the_data_cannot_support_are_refused_before_fitting(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize("family", ["bernoulli", "quasibinomial"])
def test_separable_classes_are_named_as_the_problem(family):
    x = np.random.default_rng(1).uniform(size=(300, 1))
    with pytest.raises(ValueError, match=r"^the classes of y are separable by the covariates"):
        fit(family, x, (x[:, 0] > 0.5).astype(float), k=10)


def _chunked_beta(x, y, weights=None, offset=None):
    return krelm.fit_chunked(
        "poisson", lambda: iter([(x, y, weights, offset)]), [(0, "cr", 6)]
    ).beta


# Every array argument as a zero-stride (broadcast) view: read as its logical values, so the
# result equals that of a contiguous copy, whatever the memory behind the view holds.
@pytest.mark.parametrize(
    "use",
    [
        pytest.param(lambda m, x, y, b: m.predict(b(x[3], (10, 2))), id="predict row"),
        pytest.param(lambda m, x, y, b: m.predict(b(0.25, (7, 2))), id="predict scalar"),
        pytest.param(lambda m, x, y, b: m.predict(b(x[:, :1], x.shape)), id="predict column"),
        pytest.param(lambda m, x, y, b: m.predict_response(b(x[3], (5, 2))), id="response"),
        pytest.param(lambda m, x, y, b: m.predict_ci(b(x[3], (5, 2))), id="predict_ci"),
        pytest.param(lambda m, x, y, b: m.predict_diff(b(x[3], (5, 2)), x[:5]), id="diff a"),
        pytest.param(lambda m, x, y, b: m.predict_diff(x[:5], b(x[3], (5, 2))), id="diff b"),
        pytest.param(lambda m, x, y, b: m.evaluate_lpmatrix(b(x[3], (5, 2))), id="lpmatrix"),
        pytest.param(lambda m, x, y, b: m.predict(x, offset=b(0.5, (len(x),))), id="offset"),
        pytest.param(lambda m, x, y, b: fit("poisson", b(x[:1], x.shape), y).beta, id="fit x row"),
        pytest.param(
            lambda m, x, y, b: fit("poisson", b(x[:, :1], x.shape), y).beta, id="fit x column"
        ),
        pytest.param(
            lambda m, x, y, b: fit_additive("poisson", b(x[:1], x.shape), y, [(0, "cr", 5)]).beta,
            id="fit_additive x",
        ),
        pytest.param(lambda m, x, y, b: fit("poisson", x, b(y[:1], y.shape)).beta, id="fit y"),
        pytest.param(
            lambda m, x, y, b: fit("poisson", x, y, weights=b(2.0, y.shape)).beta, id="weights"
        ),
        pytest.param(
            lambda m, x, y, b: fit("poisson", x, y, offset=b(0.5, y.shape)).beta, id="fit offset"
        ),
        pytest.param(lambda m, x, y, b: _chunked_beta(b(x[:1], x.shape), y), id="chunked x"),
        pytest.param(
            lambda m, x, y, b: _chunked_beta(x, y, weights=b(2.0, y.shape)), id="chunked weights"
        ),
    ],
)
def test_zero_stride_arrays_are_read_as_their_values(use):
    x1, y = simulate("poisson", 120)
    x = np.column_stack([x1, x1[::-1]])
    model = fit_additive("poisson", x, y, [(0, "cr", 6), (1, "cr", 5)])

    def outcome(make):
        try:
            return use(model, x, y, make)
        except ValueError as error:
            return str(error)

    broadcast = outcome(np.broadcast_to)
    copied = outcome(lambda values, shape: np.broadcast_to(values, shape).copy())
    if isinstance(copied, str):
        assert broadcast == copied
    else:  # a repeated row is evaluated once: equal up to the rounding of a product over rows
        np.testing.assert_allclose(np.asarray(broadcast), np.asarray(copied), rtol=1e-13, atol=0)


def test_a_broadcast_row_predicts_one_value_at_any_size(data):
    x, y = data
    model = fit("gaussian", x, y, k=6)
    rows = np.broadcast_to(x[3], (10_000_000, 1))  # reading past the one stored row would fault
    for predicted in (model.predict(rows), *model.predict_ci(rows[:1000])):
        assert np.unique(predicted).size == 1
    assert model.predict(rows)[0] == model.predict(x[3:4])[0]
    assert np.unique(model.evaluate_lpmatrix(rows[:50]), axis=0).shape[0] == 1


def test_a_missing_random_effect_level_predicts_nan():
    # A zero indicator row would predict the population mean for a group nobody knows.
    rng = np.random.default_rng(3)
    x = np.column_stack([rng.uniform(size=120), rng.integers(0, 4, 120).astype(float)])
    y = np.sin(5 * x[:, 0]) + 0.3 * x[:, 1] + 0.1 * rng.standard_normal(120)
    additive = fit_additive("gaussian", x, y, [(0, "cr", 6), (1, "re")])
    single = fit("gaussian", x[:, 1:], y, design="re")
    new = np.array([[0.5, np.nan], [0.5, 2.0]])
    for predicted in (additive.predict(new), single.predict(new[:, 1:])):
        assert np.isnan(predicted[0]) and np.isfinite(predicted[1])


@pytest.mark.parametrize(
    "x, message",
    [
        pytest.param(
            np.linspace(1.0, 2.0, 60) * 1e-310,
            r"^CR spline knots are too close together to evaluate \(rescale the covariate\)",
            id="subnormal x",
        ),
        pytest.param(
            np.logspace(0, 17, 60),
            r"^krelm.fit: the penalised system of this fit is numerically singular.*x column 0 "
            r"spans magnitudes from 1.000e0 to 1.000e17",
            id="x over 17 orders",
        ),
    ],
)
def test_covariates_no_spline_can_resolve_are_named(x, message):
    y = np.sin(np.arange(60.0))
    with pytest.raises(ValueError, match=message) as raised:
        fit("gaussian", x.reshape(-1, 1), y, k=10)
    assert "LAPACK" not in str(raised.value) and "Cholesky" not in str(raised.value)


class _Unconverged:
    converged = False
    n_iters = 37


@pytest.mark.parametrize(
    "entry, native_name, call",
    [
        ("krelm.fit", "fit", lambda x, y: krelm.fit("gaussian", x, y)),
        ("krelm.fit_additive", "fit_additive", lambda x, y: fit_additive("gaussian", x, y, [])),
        (
            "krelm.fit_chunked",
            "_fit_passes",
            lambda x, y: krelm.fit_chunked("gaussian", lambda: iter([(x, y)]), [(0, "cr", 5)]),
        ),
    ],
)
def test_every_entry_warns_when_its_fit_did_not_converge(entry, native_name, call, monkeypatch):
    x, y = simulate("gaussian", 40)
    monkeypatch.setattr(krelm._krelm_native, native_name, lambda *a, **k: _Unconverged())
    with pytest.warns(krelm.ConvergenceWarning, match=rf"^{entry}: .*stopped at iteration 37") as w:
        assert call(x, y).converged is False
    assert w[0].filename == __file__  # shown at the caller's line, not inside krelm


def test_a_fit_predicted_to_run_for_minutes_says_so_before_it_starts():
    x = np.linspace(0.0, 1.0, 6000).reshape(-1, 1)
    x[-1, 0] = np.nan  # refused right after the warning, before anything runs long
    y = np.sin(6.0 * np.arange(6000.0))
    long_fit = r"^krelm.fit: this fit has up to 5001 coefficients"
    with pytest.warns(krelm.LongFitWarning, match=long_fit) as w:
        with pytest.raises(ValueError, match="x must be finite"):
            fit("gaussian", x, y, k=5000)
    assert w[0].filename == __file__

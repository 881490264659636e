"""Fitting from formulas on DataFrames: the same numbers as the native call, readable names,
missing values, and a clear error for every bad formula."""

import re

import krelm
import numpy as np
import pandas as pd
import pytest
from krelm.demo import load_co2


@pytest.fixture
def frame(rng):
    n = 240
    data = pd.DataFrame(
        {
            "x": rng.uniform(size=n),
            "z": rng.uniform(size=n),
            "w": rng.uniform(size=n),
            "g": rng.choice(["north", "south", "east"], n),
        }
    )
    effect = data.g.map({"north": -0.4, "south": 0.0, "east": 0.5})
    data["y"] = np.sin(6 * data.x) + data.z**2 + effect + rng.normal(scale=0.3, size=n)
    data["count"] = rng.poisson(np.exp(0.5 + np.sin(3 * data.x))).astype(float)
    return data


def assert_same_fit(model, native):
    np.testing.assert_array_equal(model.native.beta, native.beta)
    np.testing.assert_array_equal(model.native.vcov(), native.vcov())
    assert model.reml == native.reml_value
    assert model.edf_total == native.edf_total


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_smooth_terms_give_exactly_the_native_additive_fit(frame, family):
    response = "y" if family == "gaussian" else "count"
    model = krelm.gam(f"{response} ~ s(x, k=8) + te(z, w, k=(4, 5)) + re(g)", frame, family)
    codes = {"east": 0.0, "north": 1.0, "south": 2.0}  # re() codes levels in sorted order
    x = np.column_stack([frame.x, frame.z, frame.w, frame.g.map(codes)])
    terms = [(0, "cr", 8), ((1, 2), "te", (4, 5)), (3, "re")]
    native = krelm.fit_additive(family, x, frame[response].to_numpy(), terms)
    assert_same_fit(model, native)
    assert model.terms == ["s(x)", "te(z, w)", "re(g)"]
    assert list(model.coef.index[:3]) == ["(Intercept)", "s(x).1", "s(x).2"]
    assert model.coef.index[-1] == "re(g).3"
    assert list(model.vcov.columns) == list(model.coef.index)


@pytest.mark.parametrize("family", ["gaussian", "gamma"])
def test_co2_record_fits_as_the_native_call(family):
    years, co2 = load_co2()
    data = pd.DataFrame({"year": years, "co2": co2})
    model = krelm.gam("co2 ~ s(year, k=20, basis='cr_stable')", data, family=family)
    native = krelm.fit_additive(family, years.reshape(-1, 1), co2, [(0, "cr_stable", 20)])
    assert_same_fit(model, native)
    assert model.deviance_explained > 0.98


def test_weights_by_column_name_or_array_and_mapping_data(frame, rng):
    weights = rng.uniform(0.5, 2.0, len(frame))
    by_array = krelm.gam("y ~ s(x)", frame, weights=weights)
    by_column = krelm.gam("y ~ s(x)", {**frame.to_dict("list"), "w": weights}, weights="w")
    native = krelm.fit_additive(
        "gaussian", frame[["x"]].to_numpy(), frame.y.to_numpy(), [(0, "cr", 10)], weights
    )
    assert_same_fit(by_array, native)
    assert_same_fit(by_column, native)


def test_missing_values_are_dropped_and_counted_or_refused(frame):
    holes = frame.copy()
    holes.loc[[3, 10], "x"] = np.nan
    holes.loc[20, "y"] = np.nan
    holes.loc[30, "g"] = None  # an unused column: its gaps do not drop rows
    model = krelm.gam("y ~ s(x) + s(z)", holes)
    assert (model.n, model.n_dropped) == (len(frame) - 3, 3)
    complete = krelm.gam("y ~ s(x) + s(z)", frame.drop(index=[3, 10, 20]))
    np.testing.assert_array_equal(model.native.beta, complete.native.beta)
    with pytest.raises(ValueError, match=r"na_action='raise'.*'x': 2, 'y': 1"):
        krelm.gam("y ~ s(x) + s(z)", holes, na_action="raise")


def test_statistics_of_a_gaussian_fit_follow_their_definitions(frame):
    model = krelm.gam("y ~ s(x) + s(z)", frame)
    residuals = frame.y - model.predict(frame)
    n = len(frame)
    assert model.deviance == pytest.approx(np.sum(residuals**2), rel=1e-12)
    assert model.null_deviance == pytest.approx(np.sum((frame.y - frame.y.mean()) ** 2), rel=1e-12)
    sigma2 = model.deviance / n
    loglik = -0.5 * n * (np.log(2 * np.pi * sigma2) + 1)
    assert model.loglik == pytest.approx(loglik, rel=1e-10)
    assert model.aic == pytest.approx(-2 * loglik + 2 * (model.edf_total + 1), rel=1e-10)
    assert model.edf.sum() == pytest.approx(model.edf_total - 1, abs=1e-8)
    assert "gaussian" in repr(model) and "y ~ s(x) + s(z)" in repr(model)


def test_tensor_term_edf_counts_its_two_penalties_once(frame):
    model = krelm.gam("y ~ te(z, w, k=(4, 5)) + s(x, k=5)", frame)
    assert model.edf.sum() == pytest.approx(model.edf_total - 1, abs=1e-6)
    assert len(model.native.edf_per_term) == 3


FORMULA_ERRORS = [
    ("y ~ s(x) - 1", "the model always has an intercept"),
    ("y ~ 0 + s(x)", "the model always has an intercept"),
    ("s(x)", "formula needs a response"),
    ("~ s(x)", "formula needs a response"),
    ("y ~ 1", "at least one term"),
    ("y ~ s(nope)", "formula term 's(nope)': unknown column 'nope'"),
    ("y ~ s(x, k=2.5)", "formula term 's(x, k=2.5)': k must be a positive integer; got k=2.5"),
    ("y ~ s(x, k=0)", "k must be a positive integer; got k=0"),
    ("y ~ s(x, k=n)", "k= must be a literal value; got n"),
    ("y ~ s(x, basis='tp')", "basis must be one of cr, cr_stable, cc, ps; got 'tp'"),
    ("y ~ s(x, period=(0, 1))", "period= needs basis='cc'"),
    ("y ~ s(x, basis='cc', period=(1, 0))", "period must be a pair (low, high), low < high"),
    ("y ~ s(x, bs='cr')", "unknown argument bs= for s()"),
    ("y ~ re(g, k=3)", "unknown argument k= for re() (accepted: none)"),
    ("y ~ te(x)", "te() takes 2 column name(s); got 1"),
    ("y ~ te(x, z, k=(5, 6, 7))", "k must be an integer or a pair of integers"),
    ("y ~ s(np.log(x))", "expected a column name; got np.log(x)"),
    ("y ~ s(x):z", "s() cannot be part of an interaction"),
    ("y ~ s(g)", "formula term 's(g)': column 'g' must be numeric"),
    ("y ~ s(x) + offset(x, z)", "offset() takes exactly one expression"),
    ("y ~ s(x) + nosuch(x)", "formula term 'nosuch(x)'"),
    ("y ~ s(x) + unknown_column", "formula term 'unknown_column'"),
    ("y ~ s(x, k=3, k=4)", "formula term 's(x, k=3, k=4)': argument k= is given more than once"),
]


@pytest.mark.parametrize(("formula", "message"), FORMULA_ERRORS, ids=[f for f, _ in FORMULA_ERRORS])
def test_bad_formulas_are_refused_naming_the_term(frame, formula, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        krelm.gam(formula, frame)


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"family": "gausian"}, ValueError, "family must be one of gaussian"),
        ({"family": "gaussian", "theta": 2.0}, ValueError, "takes no options; got theta"),
        ({"na_action": "omit"}, ValueError, "na_action must be 'drop' or 'raise'"),
        ({"weights": "nope"}, ValueError, "weights: unknown column 'nope'"),
        ({"weights": np.ones(3)}, ValueError, "one value per row of data"),
    ],
)
def test_bad_arguments_are_refused_naming_them(frame, arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        krelm.gam("y ~ s(x)", frame, **arguments)


def test_data_must_be_a_frame_or_mapping():
    with pytest.raises(TypeError, match="argument 'data'"):
        krelm.gam("y ~ s(x)", np.ones((5, 2)))


def test_shape_aware_family_routes_a_single_smooth_to_the_native_fit(frame):
    model = krelm.gam("count ~ s(x, k=8)", frame, family="negbin")
    native = krelm.fit("negbin", frame[["x"]].to_numpy(), frame["count"].to_numpy(), k=8)
    np.testing.assert_array_equal(model.native.beta, native.beta)
    assert model.theta == pytest.approx(np.exp(native.shape_params[0]), rel=1e-15)
    several = krelm.gam("count ~ s(x) + s(z)", frame, family="negbin", theta=2.0)
    assert several.native.rho.size == 2


def test_parametric_terms_use_formulaic_names(frame):
    data = frame.assign(region=pd.Categorical(frame.g), w=1.0 + frame.w)
    model = krelm.gam("y ~ s(x) + C(g) + np.log(w) + region:z", data)
    assert model.terms == ["s(x)", "C(g)", "np.log(w)", "region:z"]
    assert "C(g)[T.north]" in model.coef.index
    assert "np.log(w)" in model.coef.index
    assert model.edf["C(g)"] == 2
    with pytest.raises(ValueError, match="column 'g' has level 'west' not seen when fitting"):
        model.predict(data.iloc[:3].assign(g="west"))


def test_categorical_response_needs_the_ordinal_family(frame):
    with pytest.raises(ValueError, match="response 'g' is categorical, which only family='ocat'"):
        krelm.gam("g ~ s(x)", frame.assign(g=pd.Categorical(frame.g)), family="binomial")


@pytest.mark.parametrize(
    ("formula", "columns", "terms"),
    [
        pytest.param(
            "y ~ s(x, basis='cc', period=(0, 1)) + s(z, k=6, basis='cc')",
            ["x", "z"],
            [(0, "cc", 10, {"period": (0.0, 1.0)}), (1, "cc", 6)],
            id="cyclic",
        ),
        pytest.param(
            "y ~ s(x, by=z) + s(w, k=5)",
            ["x", "z", "w"],
            [(0, "cr", 10, {"by": 1}), (2, "cr", 5)],
            id="by",
        ),
        pytest.param(
            "y ~ s(x, k=5) + s(z, k=5) + ti(x, z, k=(4, 4))",
            ["x", "z"],
            [(0, "cr", 5), (1, "cr", 5), ((0, 1), "ti", (4, 4))],
            id="ti",
        ),
    ],
)
def test_newer_smooth_kinds_map_to_their_native_terms(frame, formula, columns, terms):
    model = krelm.gam(formula, frame)
    native = krelm.fit_additive("gaussian", frame[columns].to_numpy(), frame.y.to_numpy(), terms)
    assert_same_fit(model, native)
    assert model.edf.sum() == pytest.approx(model.edf_total - 1, abs=1e-6)


# Each payload would run code or read a file if evaluated; every one must be refused by name
# before anything runs, by every entry point that reads formulas.
HOSTILE_TERMS = [
    ("offset(__import__('os').system('touch {marker}') * 0.0)", "__import__('os').system()"),
    ("I(__import__('os').system('touch {marker}'))", "__import__('os').system()"),
    ("C(g, __import__('os').system('touch {marker}'))", "__import__('os').system()"),
    ("I(len(open('{secret}').read()))", "len()"),
    ("np.lib.npyio.load('{secret}')", "np.lib.npyio.load()"),
    ("I(np.__class__)", "attribute access is limited"),
    ("I(x.__class__.__bases__)", "attribute access is limited"),
    ("I(__builtins__)", "dunder names"),
    ("I([open for _ in x])", "listcomp"),
    ("I((lambda: 1)())", "lambda"),
    ("I(x[0])", "subscript"),
    ("{{exec('open(\\'{marker}\\', \\'w\\')')}}", "exec()"),
]


@pytest.fixture
def hostile(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("do not read")
    return tmp_path / "marker", secret


def _entry_points():
    from krelm.sklearn import GAMRegressor

    def regressor(term, data):
        GAMRegressor(formula=f"s(x) + {term}").fit(data[["x", "z", "g"]], data["y"])

    entries = [
        pytest.param(lambda term, data: krelm.gam(f"y ~ s(x) + {term}", data), id="gam"),
        pytest.param(lambda term, data: krelm.gam(f"{term} ~ s(x)", data), id="gam-response"),
        pytest.param(regressor, id="regressor"),
    ]
    try:
        import dask.dataframe  # noqa: F401
        from krelm import dask as krelm_dask

        entries.append(
            pytest.param(lambda term, data: krelm_dask.gam(f"y ~ s(x) + {term}", data), id="dask")
        )
    except ImportError:
        pass
    return entries


@pytest.mark.parametrize(("template", "refusal"), HOSTILE_TERMS, ids=[t for t, _ in HOSTILE_TERMS])
@pytest.mark.parametrize("enter", _entry_points())
def test_formulas_that_would_run_code_are_refused_before_anything_runs(
    frame, hostile, template, refusal, enter
):
    marker, secret = hostile
    term = template.format(marker=marker, secret=secret)
    with pytest.raises(ValueError, match=r"formula term .*" + re.escape(refusal)):
        enter(term, frame)
    assert not marker.exists()


def test_allowed_functions_fit_and_env_lets_the_caller_trust_their_own(frame):
    allowed = krelm.gam(
        "y ~ s(x) + C(g, contr.sum) + np.log1p(z) + I(np.pi * w ** 2) + standardize(w)", frame
    )
    assert allowed.terms[1:] == [
        "C(g, contr.sum)",
        "np.log1p(z)",
        "I(np.pi * w ** 2)",
        "standardize(w)",
    ]
    with pytest.raises(ValueError, match=r"formula term 'halve\(z\)': function halve\(\)"):
        krelm.gam("y ~ s(x) + halve(z)", frame)
    trusted = krelm.gam("y ~ s(x) + halve(z)", frame, env={"halve": lambda v: v / 2})
    same = krelm.gam("y ~ s(x) + z", frame)
    np.testing.assert_allclose(trusted.predict(frame), same.predict(frame), rtol=1e-6)


def test_names_with_spaces_are_quoted_in_backticks_in_every_term(frame):
    quoted = frame.rename(columns={"x": "my x", "g": "my g", "z": "my z"})
    model = krelm.gam("y ~ s(`my x`) + re(`my g`) + `my z` + offset(`my z`)", quoted)
    plain = krelm.gam("y ~ s(x) + re(g) + z + offset(z)", frame)
    assert model.terms == ["s(my x)", "re(my g)", "my z"]
    np.testing.assert_array_equal(model.native.beta, plain.native.beta)
    np.testing.assert_array_equal(model.predict(quoted), plain.predict(frame))


@pytest.mark.parametrize(
    ("formula", "change", "message"),
    [
        pytest.param(
            "y ~ s(x) + np.log(z)",
            lambda data: data.assign(np=1.0),
            "column 'np' has the name of a function the formula calls",
            id="column-named-np",
        ),
        pytest.param(
            "y ~ s(x)",
            lambda data: pd.concat([data, data[["x"]]], axis=1),
            "argument 'data': column names must be unique; got 'x' more than once",
            id="duplicated-column",
        ),
    ],
)
def test_data_that_hides_a_name_is_refused_naming_it(frame, formula, change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        krelm.gam(formula, change(frame))


def test_unused_categories_are_left_out_and_reported(frame):
    levels = ["north", "south", "east", "west"]
    unused = frame.assign(g=pd.Categorical(frame.g, categories=levels))
    with pytest.warns(UserWarning, match=r"column 'g': categories \['west'\] hold no rows"):
        model = krelm.gam("y ~ s(x) + g", unused)
    plain = krelm.gam("y ~ s(x) + g", frame.assign(g=pd.Categorical(frame.g, levels[:3])))
    np.testing.assert_array_equal(model.native.beta, plain.native.beta)
    assert list(model.coef.index[-2:]) == ["g[T.south]", "g[T.east]"]
    np.testing.assert_array_equal(model.predict(unused), plain.predict(frame))


def test_all_zero_counts_leave_deviance_explained_undefined(frame):
    model = krelm.gam("c ~ s(x)", frame.assign(c=0.0), family="poisson")
    assert np.isnan(model.deviance_explained)
    assert "deviance explained = \u2014 " in str(model.summary())


@pytest.mark.parametrize(
    ("change", "message"),
    [
        pytest.param(
            lambda data: data.assign(x=pd.date_range("2020-01-01", periods=len(data))),
            "data: column 'x' held numeric values when fitting; got date-time values",
            id="dates-for-numbers",
        ),
        pytest.param(
            lambda data: data.assign(z=data.z.astype(str)),
            "data: column 'z' held numeric values when fitting; got categorical values",
            id="strings-for-numbers",
        ),
        pytest.param(
            lambda data: data.drop(columns="w"),
            "data: column 'w' used by the model is missing (term 'np.log(w)')",
            id="parametric-column-missing",
        ),
    ],
)
def test_prediction_data_of_another_kind_is_refused_naming_the_column(frame, change, message):
    model = krelm.gam("y ~ s(x) + z + np.log(w) + C(g)", frame)
    with pytest.raises(ValueError, match=re.escape(message)):
        model.predict(change(frame))

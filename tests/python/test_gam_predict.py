"""Predicting from a formula fit: the index of the new data, intervals, partial effects,
factor levels as at fitting time, ordinal probabilities and natural-scale shape parameters."""

import re

import krelm
import numpy as np
import pandas as pd
import pytest
from krelm import model as model_module
from scipy.special import expit


@pytest.fixture
def data(rng):
    n = 200
    frame = pd.DataFrame(
        {"x": rng.uniform(size=n), "z": rng.uniform(size=n), "g": rng.choice(list("abc"), n)}
    )
    frame["y"] = np.sin(6 * frame.x) + frame.z + rng.normal(scale=0.3, size=n)
    frame["count"] = rng.poisson(np.exp(1 + np.sin(3 * frame.x))).astype(float)
    return frame


@pytest.fixture
def poisson_model(data):
    return krelm.gam("count ~ s(x) + s(z, k=5) + re(g)", data, family="poisson")


def test_predictions_keep_the_index_and_match_the_native_methods(poisson_model, data):
    new = data.iloc[:7].set_index(pd.Index(list("pqrstuv"), name="id"))
    x = np.column_stack([new.x, new.z, new.g.map({"a": 0.0, "b": 1.0, "c": 2.0})])
    response = poisson_model.predict(new)
    link = poisson_model.predict(new, type="link")
    assert response.index.equals(new.index) and link.index.equals(new.index)
    np.testing.assert_array_equal(link, poisson_model.native.predict(x))
    np.testing.assert_array_equal(response, poisson_model.native.predict_response(x))
    interval = poisson_model.predict(new.drop(columns=["count", "y"]), level=0.9)
    assert list(interval.columns) == ["fit", "lower", "upper"]
    fit, lower, upper = poisson_model.native.predict_ci(x, level=0.9)
    np.testing.assert_array_equal(interval.to_numpy(), np.column_stack([fit, lower, upper]))


def test_rows_with_missing_values_predict_nan(poisson_model, data):
    new = data.iloc[:5].copy()
    new.loc[new.index[1], "x"] = np.nan
    predicted = poisson_model.predict(new)
    assert np.isnan(predicted.iloc[1]) and not predicted.drop(new.index[1]).isna().any()
    np.testing.assert_array_equal(
        predicted.drop(new.index[1]), poisson_model.predict(new.drop(new.index[1]))
    )


def test_partial_effects_add_up_to_the_linear_predictor(poisson_model, data):
    parts = [poisson_model.partial(data, term) for term in poisson_model.terms]
    total = sum(part["fit"] for part in parts) + poisson_model.coef["(Intercept)"]
    np.testing.assert_allclose(total, poisson_model.predict(data, type="link"), rtol=1e-12)
    assert (parts[0]["se"] > 0).all() and list(parts[0].columns) == ["fit", "se"]
    with pytest.raises(ValueError, match=r"term must be one of .*got term='s\(w\)'"):
        poisson_model.partial(data, "s(w)")


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda d: d.assign(g="zz"), "column 'g' has level 'zz' not seen when fitting"),
        (lambda d: d.drop(columns="z"), "column 'z' used by the model is missing"),
    ],
    ids=["unseen level", "missing column"],
)
def test_new_data_problems_are_named(poisson_model, data, change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        poisson_model.predict(change(data.iloc[:4]), unseen="error")


def test_bad_prediction_type_is_refused(poisson_model, data):
    with pytest.raises(ValueError, match="type must be 'response', 'link' or 'probabilities'"):
        poisson_model.predict(data, type="mean")
    with pytest.raises(ValueError, match="needs the ocat family"):
        poisson_model.predict(data, type="probabilities")


def test_ordinal_probabilities_follow_the_cut_points(rng):
    n = 300
    x = rng.uniform(size=n)
    latent = 3 * np.sin(3 * x) + rng.logistic(size=n)
    labels = np.select([latent < -1, latent < 0.5, latent < 2], ["low", "mid", "high"], "top")
    levels = ["low", "mid", "high", "top"]
    data = pd.DataFrame({"x": x, "grade": pd.Categorical(labels, categories=levels, ordered=True)})
    model = krelm.gam("grade ~ s(x, k=6)", data, family="ocat")
    assert model.native.shape_params.shape == (2,)  # r taken from the categories
    probabilities = model.predict(data.iloc[:20], type="probabilities")
    assert list(probabilities.columns) == levels
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=1e-12)
    eta = model.predict(data.iloc[:20], type="link").to_numpy()
    cuts = model.cut_points
    assert cuts[1] == -1.0 and np.all(np.diff(cuts) > 0)
    expected = expit(cuts[1:][None, :] - eta[:, None]) - expit(cuts[:-1][None, :] - eta[:, None])
    np.testing.assert_allclose(probabilities.to_numpy(), expected, atol=1e-14)
    # the fitted model puts most mass on the observed category
    accuracy = (probabilities.to_numpy().argmax(axis=1) == data.grade.cat.codes[:20]).mean()
    assert accuracy > 0.4


def test_shape_parameters_read_on_their_natural_scale(rng):
    n = 400
    x = rng.uniform(size=n)
    data = pd.DataFrame({"x": x, "y": np.sin(3 * x) + 0.5 * rng.standard_t(5, size=n)})
    model = krelm.gam("y ~ s(x, k=6)", data, family="tdist")
    log_sigma2, log_nu_minus_2 = model.native.shape_params
    assert model.nu == pytest.approx(2 + np.exp(log_nu_minus_2), rel=1e-15)
    assert model.sigma2 == pytest.approx(np.exp(log_sigma2), rel=1e-15)
    assert 2 < model.nu < 30 and 0.1 < model.sigma2 < 0.5  # truth: ν = 5, σ² = 0.25
    positive = data.assign(
        y=rng.gamma(2.0, np.exp(np.sin(3 * x)) / 2.0) * (rng.uniform(size=n) > 0.2)
    )
    tweedie = krelm.gam("y ~ s(x, k=6)", positive, family="tweedie")
    assert 1.05 <= tweedie.p <= 1.95 and tweedie.phi > 0
    assert set(tweedie.shape_parameters) == {"p", "phi"}
    with pytest.raises(AttributeError):
        _ = tweedie.theta


def test_a_fit_that_did_not_converge_warns(monkeypatch, data):
    fitted = krelm.fit_additive(
        "gaussian", data[["x"]].to_numpy(), data.y.to_numpy(), [(0, "cr", 10)]
    )

    class Unconverged:
        converged = False
        n_iters = 50

        def __getattr__(self, name):
            return getattr(fitted, name)

    monkeypatch.setattr(model_module.native, "fit_additive", lambda *a, **k: Unconverged())
    with pytest.warns(krelm.ConvergenceWarning, match="stopped at iteration 50"):
        model = krelm.gam("y ~ s(x)", data)
    assert model.converged is False


def test_offsets_enter_the_fit_and_the_predictions(rng):
    n = 300
    data = pd.DataFrame({"x": rng.uniform(size=n), "exposure": rng.uniform(0.5, 4.0, n)})
    data["count"] = rng.poisson(data.exposure * np.exp(np.sin(3 * data.x))).astype(float)
    model = krelm.gam("count ~ s(x) + offset(np.log(exposure))", data, family="poisson")
    offset = np.log(data.exposure.to_numpy())
    native = krelm.fit_additive(
        "poisson", data[["x"]].to_numpy(), data["count"].to_numpy(), [(0, "cr", 10)], offset=offset
    )
    np.testing.assert_array_equal(model.native.beta, native.beta)
    doubled = model.predict(data.assign(exposure=2 * data.exposure))
    np.testing.assert_allclose(doubled, 2 * model.predict(data), rtol=1e-12)


def test_a_raw_frame_with_categories_strings_offset_and_gaps_fits_and_predicts(rng):
    n = 400
    data = pd.DataFrame(
        {
            "age": rng.uniform(20, 70, n),
            "region": pd.Categorical(rng.choice(["north", "south", "west"], n)),
            "plan": rng.choice(["basic", "plus"], n),
            "exposure": rng.uniform(0.5, 3.0, n),
        }
    )
    rate = np.exp(-1 + 0.02 * (data.age - 45) + (data.plan == "plus") * 0.4)
    data["claims"] = rng.poisson(rate * data.exposure).astype(float)
    data.loc[[5, 17], "age"] = np.nan
    data.loc[40, "plan"] = None
    model = krelm.gam(
        "claims ~ s(age) + region + plan + offset(np.log(exposure))", data, family="poisson"
    )
    assert model.n_dropped == 3
    assert {"region[T.south]", "plan[T.plus]"} <= set(model.coef.index)
    predicted = model.predict(data.iloc[:50])
    assert predicted.index.equals(data.index[:50]) and predicted.isna().sum() == 3

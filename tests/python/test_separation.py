"""Binomial fits whose classes the terms separate, or whose columns are collinear: the raw
fits refuse them by name, `krelm.gam` and the classifier fit them through a fixed ridge and
warn."""

import warnings

import krelm
import numpy as np
import pandas as pd
import pytest
from krelm import SeparationWarning, fit, fit_additive
from krelm.model import SEPARATION_RIDGE
from krelm.sklearn import GAMClassifier


@pytest.fixture
def separable(rng):
    """200 rows whose class is x > 0.5."""
    x = np.sort(rng.uniform(size=200))
    return pd.DataFrame({"x": x, "y": (x > 0.5).astype(float)})


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda x, y: fit("bernoulli", x, y, k=4), id="k=4"),
        pytest.param(lambda x, y: fit("bernoulli", x, y, k=10), id="k=10"),
        pytest.param(lambda x, y: fit("quasibinomial", x, y, k=5), id="quasibinomial k=5"),
        pytest.param(lambda x, y: fit_additive("bernoulli", x, y, [(0, "linear")]), id="linear"),
    ],
)
def test_raw_fits_refuse_separable_classes_for_any_basis(call, separable):
    x = separable[["x"]].to_numpy()
    with pytest.raises(ValueError, match=r"^the classes of y are separable by the covariates"):
        call(x, separable["y"].to_numpy())


@pytest.mark.parametrize("formula", ["y ~ s(x)", "y ~ s(x, k=3)", "y ~ s(x, k=4)", "y ~ x"])
def test_gam_fits_separable_classes_through_a_ridge_and_says_so(formula, separable):
    with pytest.warns(SeparationWarning, match=r"separable by the terms of .*ridge=0\.01"):
        model = krelm.gam(formula, separable, family="binomial")
    assert model.ridge == SEPARATION_RIDGE
    assert model.converged
    assert np.all(np.isfinite(model.coef)) and np.all(np.isfinite(model.vcov.to_numpy()))
    ends = model.predict(pd.DataFrame({"x": [0.02, 0.98]}))
    assert ends.iloc[0] < 0.01 and ends.iloc[1] > 0.99
    # Smoothing parameters and edf are the formula's own: the ridge adds no entries.
    assert len(model.native.rho) == (0 if formula == "y ~ x" else 1)
    assert len(model.edf) == 1


def test_gam_without_separation_neither_warns_nor_ridges(rng):
    x = rng.uniform(-2, 2, size=300)
    data = pd.DataFrame({"x": x, "y": (rng.uniform(size=300) < 1 / (1 + np.exp(-2 * x))) * 1.0})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = krelm.gam("y ~ s(x)", data, family="binomial")
    assert model.ridge is None


def test_a_ridge_shrinks_without_changing_what_the_record_reports(rng):
    x = rng.uniform(-2, 2, size=(300, 2))
    y = (rng.uniform(size=300) < 1 / (1 + np.exp(-np.sin(2 * x[:, 0]) - x[:, 1]))) * 1.0
    terms = [(0, "cr", 8), (1, "linear")]
    plain = fit_additive("bernoulli", x, y, terms)
    ridged = fit_additive("bernoulli", x, y, terms, ridge=1e-2)
    assert len(ridged.rho) == len(plain.rho) == 1
    assert len(ridged.edf_per_term) == 1
    # Weak beside the data: the fitted curves agree to a small fraction of their range.
    np.testing.assert_allclose(ridged.predict(x), plain.predict(x), atol=0.05)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        pytest.param(
            lambda x, y: fit_additive("bernoulli", x, y, [(0, "cr", 5)], ridge=0.0),
            r"^ridge must be finite and at least 0\.00000001; got ridge=0$",
            id="zero",
        ),
        pytest.param(
            lambda x, y: fit_additive("bernoulli", x, y, [(0, "cr", 5)], ridge=float("nan")),
            r"^ridge must be finite .*got ridge=NaN$",
            id="nan",
        ),
        pytest.param(
            lambda x, y: fit_additive("negbin", x, y, [(0, "cr", 5)], ridge=1e-3),
            r"^ridge applies to the exponential families .*got family=negbin$",
            id="shape family",
        ),
        pytest.param(
            lambda x, y: krelm.gam(
                "y ~ s(x, k=5)", {"x": x[:, 0], "y": y}, family="negbin", ridge=1e-3
            ),
            r"^ridge applies to the exponential families .*got family=negbin$",
            id="shape family through gam",
        ),
        pytest.param(
            lambda x, y: fit_additive("bernoulli", x, y, [(0, "cr", 5)], ridge=1e-3, method="fast"),
            r"^ridge applies to method='default' only",
            id="fast method",
        ),
    ],
)
def test_ridge_is_refused_where_it_does_not_apply(call, message, rng):
    x = rng.uniform(size=(60, 1))
    with pytest.raises(ValueError, match=message):
        call(x, (rng.uniform(size=60) < 0.5) * 1.0)


@pytest.fixture
def collinear(rng):
    """x2 = x0 + x1: no pair of columns is collinear, the three together are."""
    X = rng.normal(size=(300, 3))
    X[:, 2] = X[:, 0] + X[:, 1]
    y = (rng.uniform(size=300) < 1 / (1 + np.exp(-X[:, 0] + X[:, 1]))).astype(int)
    return X, y


def test_collinear_columns_are_named_without_a_ridge_and_fitted_with_one(collinear):
    X, y = collinear
    terms = [((0,), "linear"), ((1,), "linear"), ((2,), "linear")]
    with pytest.raises(ValueError, match=r"term 0 .*, term 1 .* and term 2 .*drop one of them"):
        fit_additive("bernoulli", X, y * 1.0, terms)
    model = GAMClassifier().fit(X, y)
    assert model.gam_.converged
    assert np.mean(model.predict(X) == y) > 0.7


def test_classifier_classifies_separable_classes_with_a_warning(separable):
    X, y = separable[["x"]].to_numpy(), np.where(separable["y"] > 0, "yes", "no")
    with pytest.warns(SeparationWarning):
        model = GAMClassifier().fit(X, y)
    assert np.mean(model.predict(X) == y) >= 0.99  # the ridge may blur a row at the cut
    probabilities = model.predict_proba(np.array([[0.02], [0.98]]))
    assert probabilities[0, 1] < 0.01 and probabilities[1, 1] > 0.99


def test_classifier_refuses_a_missing_label_by_row(rng):
    y = np.array(["a", "b"] * 10, dtype=object)
    y[7] = None  # a NaN label is refused by scikit-learn's own input check
    with pytest.raises(ValueError, match=r"^y: class labels must not be missing .*row 7$"):
        GAMClassifier().fit(rng.uniform(size=(20, 1)), y)


def test_default_classifier_fits_collinear_columns_one_of_which_separates(rng):
    # Ten smooths at the default k, two of them sums of other columns, and a column that
    # separates the classes: the ridge bounds both, the search converges.
    X = rng.uniform(size=(240, 10))
    X[:, 8] = X[:, 0] + X[:, 1]
    X[:, 9] = X[:, 2] - X[:, 3]
    y = (X[:, 0] > 0.5).astype(int)
    with pytest.warns(SeparationWarning):
        model = GAMClassifier().fit(X, y)
    assert model.gam_.converged
    probabilities = model.predict_proba(X)[:, 1]
    assert np.all(probabilities[X[:, 0] < 0.4] < 0.05)
    assert np.all(probabilities[X[:, 0] > 0.6] > 0.95)

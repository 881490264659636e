"""The scikit-learn estimators: the estimator contract, pipelines and searches, and what the
default formula makes of each column."""

import pickle

import krelm
import numpy as np
import pandas as pd
import pytest
from krelm.sklearn import GAMClassifier, GAMRegressor, default_formula
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator

# Checks that cannot pass, and why.
_WEIGHT_EQUIVALENCE = (
    "REML with an estimated scale counts rows: a weight of 2 is not the same model as a "
    "repeated row, so the smoothing parameters (and the fit) differ"
)
_REGRESSOR_FAILURES = {"check_sample_weight_equivalence_on_dense_data": _WEIGHT_EQUIVALENCE}
_CLASSIFIER_FAILURES = {"check_sample_weight_equivalence_on_dense_data": _WEIGHT_EQUIVALENCE}


# Tiny random checks data; separable blobs warn SeparationWarning, a ConvergenceWarning.
@pytest.mark.filterwarnings("ignore::krelm.ConvergenceWarning")
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.SkipTestWarning")  # array-API check
@pytest.mark.parametrize(
    ("estimator", "failures"),
    [
        pytest.param(GAMRegressor(), _REGRESSOR_FAILURES, id="regressor"),
        pytest.param(GAMClassifier(), _CLASSIFIER_FAILURES, id="classifier"),
    ],
)
def test_estimators_pass_the_scikit_learn_checks(estimator, failures):
    results = check_estimator(estimator, expected_failed_checks=failures, on_fail=None)
    unexpected = [
        (result["check_name"], repr(result["exception"]))
        for result in results
        if result["status"] == "failed"
    ]
    assert unexpected == []
    # An expected failure that passes is stale: drop it from the table.
    stale = {r["check_name"] for r in results if r["status"] == "passed"} & set(failures)
    assert stale == set()


@pytest.fixture
def wiggly(rng):
    X = rng.uniform(size=(240, 2))
    y = np.sin(2 * np.pi * X[:, 0]) + 0.5 * X[:, 1] + rng.normal(scale=0.3, size=240)
    return X, y


@pytest.fixture
def labelled(rng):
    X = rng.uniform(-2, 2, size=(300, 2))
    event = rng.uniform(size=300) < 1 / (1 + np.exp(-2 * np.sin(2 * X[:, 0]) - X[:, 1]))
    return X, np.where(event, "yes", "no")


def test_regressor_equals_the_formula_fit_it_builds(wiggly):
    X, y = wiggly
    model = GAMRegressor(k=8).fit(X, y)
    frame = pd.DataFrame(X, columns=["x0", "x1"]).assign(y=y)
    direct = krelm.gam("y ~ s(x0, k=8) + s(x1, k=8)", frame)
    np.testing.assert_array_equal(model.predict(X), direct.predict(frame).to_numpy())
    assert model.n_features_in_ == 2
    assert model.score(X, y) > 0.8


def test_classifier_probabilities_follow_the_second_class(labelled):
    X, y = labelled
    model = GAMClassifier(k=6).fit(X, y)
    assert model.classes_.tolist() == ["no", "yes"]
    probabilities = model.predict_proba(X)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(
        model.predict(X), np.where(probabilities[:, 1] > 0.5, "yes", "no")
    )
    assert model.gam_.family == "binomial"
    assert model.score(X, y) > 0.7


def test_formula_on_a_data_frame_keeps_names_and_categories(rng):
    frame = pd.DataFrame(
        {"age": rng.uniform(20, 60, size=200), "site": rng.choice(["a", "b", "c"], size=200)}
    )
    y = np.log(frame.age) + frame.site.map({"a": 0.0, "b": 1.0, "c": -1.0}) + rng.normal(size=200)
    model = GAMRegressor(formula="s(age) + re(site)").fit(frame, y)
    assert model.feature_names_in_.tolist() == ["age", "site"]
    assert model.gam_.terms == ["s(age)", "re(site)"]
    assert model.predict(frame.head(3)).shape == (3,)


def test_clone_and_pickle_keep_parameters_and_predictions(wiggly):
    X, y = wiggly
    model = GAMRegressor(family="gamma", k=7).fit(X, np.exp(y / 3))
    fresh = clone(model)
    assert fresh.get_params() == model.get_params()
    assert not hasattr(fresh, "gam_")
    loaded = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))


def test_pipeline_with_a_scaler_cross_validates(wiggly):
    X, y = wiggly
    pipeline = make_pipeline(StandardScaler(), GAMRegressor(k=6))
    scores = cross_val_score(pipeline, X, y, cv=KFold(3, shuffle=True, random_state=0))
    assert scores.shape == (3,)
    assert np.all(scores > 0.6)


def test_grid_search_over_k_and_a_family_option(rng):
    X = rng.uniform(size=(150, 1))
    y = rng.negative_binomial(3, 3 / (3 + np.exp(1 + np.sin(4 * X[:, 0]))))
    search = GridSearchCV(
        GAMRegressor(family="negbin"),
        {"k": [5, 8], "theta": [1.0, 5.0]},
        cv=KFold(3, shuffle=True, random_state=0),
    )
    search.fit(X, y)
    assert set(search.best_params_) == {"k", "theta"}
    assert search.best_estimator_.gam_.family == "negbin"


@pytest.mark.parametrize(
    ("column", "term"),
    [
        pytest.param([0.1, 0.5, 0.9, 0.3, 0.7] * 4, "s(x0, k=5)", id="k capped by distinct"),
        pytest.param(np.linspace(0, 1, 20), "s(x0, k=10)", id="k as given"),
        pytest.param([0.0, 1.0] * 10, "x0", id="two values enter linearly"),
    ],
)
def test_default_formula_chooses_a_term_per_column(column, term):
    frame = pd.DataFrame({"x0": column, "constant": 1.0})
    assert default_formula(frame, 10) == f"krelm_response_ ~ {term}"


@pytest.mark.parametrize(
    ("estimator", "y", "message"),
    [
        pytest.param(GAMRegressor(k=2), None, r"k must be an integer of at least 3", id="k"),
        pytest.param(GAMRegressor(formula="y ~ s(x0)"), None, r"right-hand side", id="formula"),
        pytest.param(GAMClassifier(family="poisson"), None, r"family must be", id="family"),
        pytest.param(GAMClassifier(), "three", r"Only binary classification", id="multiclass"),
    ],
)
def test_bad_settings_and_data_are_refused_by_name(estimator, y, message, rng):
    X = rng.uniform(size=(60, 1))
    labels = {
        None: rng.normal(size=60),
        "three": np.arange(60) % 3,
    }[y]
    with pytest.raises(ValueError, match=message):
        estimator.fit(X, labels)


def test_sample_weights_are_checked(wiggly):
    X, y = wiggly
    for weights, message in [(np.zeros(len(y)), "all zero"), (-np.ones(len(y)), "non-negative")]:
        with pytest.raises(ValueError, match=message):
            GAMRegressor().fit(X, y, sample_weight=weights)

"""scikit-learn estimators over `krelm.gam`: `GAMRegressor` and the binary `GAMClassifier`.

They clone, pickle and grid-search like any scikit-learn estimator, and work inside
`Pipeline`. Without a formula, each column of X gets its own smooth; with one, the formula's
right-hand side names the columns of a DataFrame X (or x0, x1, ... of an array). scikit-learn
is an optional extra ("sklearn").
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

try:
    from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
    from sklearn.utils.multiclass import check_classification_targets, type_of_target
    from sklearn.utils.validation import (
        check_array,
        check_consistent_length,
        check_is_fitted,
        column_or_1d,
        validate_data,
    )
except ImportError as error:  # validate_data is in scikit-learn 1.6 and later
    raise ImportError(
        "krelm.sklearn needs scikit-learn 1.6 or newer, an optional extra: "
        "pip install 'krelm[sklearn]'"
    ) from error

from .model import GAM, gam

__all__ = ["GAMClassifier", "GAMRegressor"]

_RESPONSE = "krelm_response_"
_FAMILY_OPTIONS = (
    "theta",
    "nu",
    "sigma2",
    "tweedie_p",
    "tweedie_phi",
    "r",
    "tau",
    "elf_sigma",
    "elf_lambda",
)
_NO_Y = "no_validation"  # scikit-learn's marker for "y not given", as opposed to y=None
_MIN_ROWS = 2
# A cubic regression spline needs three distinct values; a column with two enters linearly
# and a constant column carries nothing the intercept does not.
_SMOOTH_MIN_VALUES = 3
# The classifier's default ridge (see GAMClassifier): as `krelm.gam` uses for separable
# classes, here part of the model from the start.
_CLASSIFIER_RIDGE = 1e-2


def column_names(count: int) -> list[str]:
    """The names an array's columns take in formulas: x0, x1, ..."""
    return [f"x{j}" for j in range(count)]


def default_formula(frame: pd.DataFrame, k: int) -> str:
    """One term per column of `frame`: a smooth with k capped by the column's distinct
    values, or a linear term for a column with two values; constant columns are left out."""
    terms = []
    for name in frame.columns:
        distinct = frame[name].nunique()
        if distinct >= _SMOOTH_MIN_VALUES:
            terms.append(f"s({name}, k={min(k, distinct)})")
        elif distinct == 2:
            terms.append(name)
    if not terms:
        raise ValueError(
            "X: every column is constant, so there is nothing to fit a smooth to; "
            f"got {frame.shape[1]} column(s) of one value each"
        )
    return f"{_RESPONSE} ~ " + " + ".join(terms)


def checked_weights(sample_weight: Any, rows: int) -> np.ndarray | None:
    """Per-row weights as float64, refused unless finite, non-negative, one per row and not
    all zero."""
    if sample_weight is None:
        return None
    weights = np.asarray(sample_weight, dtype=np.float64)
    if weights.shape != (rows,):
        raise ValueError(
            f"sample_weight must have one value per row of X ({rows}); got shape {weights.shape}"
        )
    if not np.all(np.isfinite(weights)) or np.any(weights < 0):
        raise ValueError("sample_weight must be finite and non-negative; got other values")
    if not np.any(weights > 0):
        raise ValueError("sample_weight: the weights must not all be zero; got all zeros")
    return weights


class _GAMEstimator(BaseEstimator):
    """What the regressor and the classifier share: turning X into the DataFrame and the
    formula that `krelm.gam` reads, and the fitted attributes."""

    _numeric_response = True

    def _check_parameters(self) -> None:
        if isinstance(self.k, bool) or not isinstance(self.k, (int, np.integer)) or self.k < 3:
            raise ValueError(f"k must be an integer of at least 3; got k={self.k!r}")
        if self.formula is not None and (not isinstance(self.formula, str) or "~" in self.formula):
            raise ValueError(
                "formula must be the right-hand side only (the response is y), as "
                f"'s(x0) + s(x1, k=20)'; got formula={self.formula!r}"
            )

    def _keeps_frame(self, X: Any) -> bool:
        # A formula on a DataFrame may read categorical or string columns, so X stays as given.
        return self.formula is not None and isinstance(X, pd.DataFrame)

    def _frame(self, X: Any, y: Any = _NO_Y, *, reset: bool):
        """X as the DataFrame the formula reads, and y checked (when given)."""
        if self._keeps_frame(X):
            validate_data(self, X, skip_check_array=True, reset=reset)
            frame = X
            if y is None:
                raise ValueError(
                    f"{type(self).__name__} requires y to be passed, but the target y is None"
                )
            if y is not _NO_Y:
                y = column_or_1d(check_array(y, ensure_2d=False, dtype=None), warn=True)
                check_consistent_length(X, y)
        else:
            # Predictions are fine for one row; a fit needs two.
            least = _MIN_ROWS if reset else 1
            options = {"dtype": np.float64, "ensure_min_samples": least, "reset": reset}
            if y is _NO_Y:
                values = validate_data(self, X, **options)
            else:
                values, y = validate_data(self, X, y, y_numeric=self._numeric_response, **options)
            frame = pd.DataFrame(values, columns=self._array_names(values.shape[1]))
        if reset and len(frame) < _MIN_ROWS:
            raise ValueError(f"X: a model needs at least {_MIN_ROWS} rows; got n_samples=1")
        return frame, y

    def _array_names(self, count: int) -> list[str]:
        if self.formula is not None and hasattr(self, "feature_names_in_"):
            return list(self.feature_names_in_)
        return column_names(count)

    def _family_options(self) -> dict[str, Any]:
        return {
            name: getattr(self, name)
            for name in _FAMILY_OPTIONS
            if getattr(self, name, None) is not None
        }

    def _fit_gam(self, frame: pd.DataFrame, response: np.ndarray, sample_weight: Any) -> GAM:
        if _RESPONSE in frame.columns:
            raise ValueError(f"X: the column name {_RESPONSE!r} is reserved for the response")
        weights = checked_weights(sample_weight, len(frame))
        if self.formula is None:
            formula = default_formula(frame, int(self.k))
        else:
            formula = f"{_RESPONSE} ~ {self.formula}"
        data = frame.assign(**{_RESPONSE: response})
        return gam(
            formula,
            data,
            family=self.family,
            weights=weights,
            na_action="raise",
            ridge=getattr(self, "ridge", None),
            verbose=self.verbose,
            **self._family_options(),
        )

    def _predict_gam(self, X: Any, type: str) -> np.ndarray:
        check_is_fitted(self, "gam_")
        frame, _ = self._frame(X, reset=False)
        return self.gam_.predict(frame, type=type).to_numpy()


class GAMRegressor(RegressorMixin, _GAMEstimator):
    """A generalized additive model as a scikit-learn regressor.

    Parameters
    ----------
    formula : str, optional
        Right-hand side of a `krelm.gam` formula over the columns of X, as
        ``"s(age) + C(region)"``; the columns of an array are x0, x1, ... . Without it, every
        column gets a smooth ``s(column, k)``, with k capped by the column's distinct values;
        a column with two values enters as a linear term and a constant one is left out.
    family : str, default "gaussian"
        A `krelm.gam` family ("gaussian", "poisson", "gamma", "negbin", "tweedie", ...).
    k : int, default 10
        Basis dimension of the smooths the default formula makes.
    theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, elf_lambda : float, optional
        Family options, passed to `krelm.gam` when set (see its documentation).
    verbose : int, default 0
        Progress of each fit, as `krelm.gam`'s ``verbose``: 0 silent, 1 a line per outer
        iteration on stderr, 2 more.

    Attributes
    ----------
    gam_ : krelm.GAM
        The fitted model (summary, plots, checks).
    n_features_in_ : int
        Columns of X seen in `fit`.
    feature_names_in_ : ndarray of str
        Column names of X, when X was a DataFrame with string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from krelm.sklearn import GAMRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(200, 2))
    >>> y = np.sin(6 * X[:, 0]) + X[:, 1] + rng.normal(scale=0.2, size=200)
    >>> GAMRegressor().fit(X, y).score(X, y) > 0.8
    True
    """

    def __init__(
        self,
        formula: str | None = None,
        family: str = "gaussian",
        k: int = 10,
        theta: float | None = None,
        nu: float | None = None,
        sigma2: float | None = None,
        tweedie_p: float | None = None,
        tweedie_phi: float | None = None,
        r: int | None = None,
        tau: float | None = None,
        elf_sigma: float | None = None,
        elf_lambda: float | None = None,
        verbose: int = 0,
    ) -> None:
        self.formula = formula
        self.family = family
        self.k = k
        self.theta = theta
        self.nu = nu
        self.sigma2 = sigma2
        self.tweedie_p = tweedie_p
        self.tweedie_phi = tweedie_phi
        self.r = r
        self.tau = tau
        self.elf_sigma = elf_sigma
        self.elf_lambda = elf_lambda
        self.verbose = verbose

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> GAMRegressor:
        """Fit the model to X and y, with optional per-row weights; returns self."""
        self._check_parameters()
        frame, y = self._frame(X, y, reset=True)
        self.gam_ = self._fit_gam(frame, np.asarray(y, dtype=np.float64), sample_weight)
        return self

    def predict(self, X: Any) -> np.ndarray:
        """Predicted mean response at the rows of X."""
        return self._predict_gam(X, "response")


class GAMClassifier(ClassifierMixin, _GAMEstimator):
    """A generalized additive model for a two-class response, as a scikit-learn classifier.

    The second of the sorted classes (``classes_[1]``) is the event whose probability the
    model's logit-linked smooth predictor describes.

    Parameters
    ----------
    formula : str, optional
        Right-hand side of a `krelm.gam` formula, as for `GAMRegressor`.
    family : {"binomial", "quasibinomial"}, default "binomial"
    k : int, default 10
        Basis dimension of the smooths the default formula makes.
    ridge : float or None, default 1e-2
        ε of a fixed ridge ε·Σβ² on every coefficient but the intercept (basis and linear
        columns in their working units of order one), beside the smooths' own penalties. It
        keeps the fit finite when a column separates the classes (the fit then warns with
        `krelm.SeparationWarning`) and fits columns that are linear combinations of others
        instead of refusing them. At any ordinary smoothing parameter it barely moves the
        fit. With it, the smoothing parameters are searched on the exact derivative of the
        marginal likelihood (the working weights' change included), and a smooth whose
        likelihood no longer moves with its smoothing parameter (shrunk to a line, or left
        to the ridge) is held where it is: thirty smooths of k = 10 on 455 rows (scikit-learn's
        breast cancer data) converge in about twenty seconds of CPU time. None fits the model
        without it, as `krelm.gam` does.
    verbose : int, default 0
        Progress of each fit, as `krelm.gam`'s ``verbose``: 0 silent, 1 a line per outer
        iteration on stderr, 2 more.

    Attributes
    ----------
    gam_ : krelm.GAM
        The fitted model.
    classes_ : ndarray of shape (2,)
        The two class labels, sorted.
    n_features_in_ : int
    feature_names_in_ : ndarray of str

    Examples
    --------
    >>> import numpy as np
    >>> from krelm.sklearn import GAMClassifier
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(-2, 2, size=(300, 1))
    >>> y = np.where(rng.uniform(size=300) < 1 / (1 + np.exp(-3 * X[:, 0])), "yes", "no")
    >>> GAMClassifier().fit(X, y).predict_proba(X[:2]).shape
    (2, 2)
    """

    _numeric_response = False

    def __init__(
        self,
        formula: str | None = None,
        family: str = "binomial",
        k: int = 10,
        ridge: float | None = _CLASSIFIER_RIDGE,
        verbose: int = 0,
    ):
        self.formula = formula
        self.family = family
        self.k = k
        self.ridge = ridge
        self.verbose = verbose

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> GAMClassifier:
        """Fit the model to X and the two-class labels y; returns self."""
        self._check_parameters()
        if self.family not in ("binomial", "quasibinomial"):
            raise ValueError(
                f"family must be 'binomial' or 'quasibinomial'; got family={self.family!r}"
            )
        frame, y = self._frame(X, y, reset=True)
        missing = pd.isna(np.asarray(y, dtype=object))
        if missing.any():
            raise ValueError(
                "y: class labels must not be missing (None or NaN); got "
                f"{int(missing.sum())} missing, the first at row {int(np.argmax(missing))}"
            )
        check_classification_targets(y)
        if type_of_target(y, input_name="y", raise_unknown=True) == "multiclass":
            raise ValueError(
                "Only binary classification is supported. GAMClassifier models two classes; "
                f"got {len(np.unique(y))} classes"
            )
        weights = checked_weights(sample_weight, len(frame))
        present = np.unique(y if weights is None else y[weights > 0])
        if len(present) != 2:
            raise ValueError(
                "GAMClassifier needs two classes among the rows of positive weight; "
                f"got {len(present)} class: {present.tolist()}"
            )
        self.classes_ = present
        event = (y == self.classes_[1]).astype(np.float64)
        # Separable classes fit through the ridge, with a SeparationWarning that says so.
        self.gam_ = self._fit_gam(frame, event, weights)
        return self

    def decision_function(self, X: Any) -> np.ndarray:
        """Log-odds of ``classes_[1]`` at the rows of X."""
        return self._predict_gam(X, "link")

    def predict_proba(self, X: Any) -> np.ndarray:
        """Probabilities of ``classes_[0]`` and ``classes_[1]``, one row per row of X."""
        event = self._predict_gam(X, "response")
        return np.column_stack([1.0 - event, event])

    def predict(self, X: Any) -> np.ndarray:
        """The more probable class at each row of X."""
        log_odds = self.decision_function(X)  # checks the fit before classes_ is read
        return self.classes_[(log_odds > 0).astype(int)]

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

"""`krelm.gam` and the `GAM` result: formulas on DataFrames over the native fit.

The formula is split by `krelm.formula`, the data encoded by `krelm.frame`, the model fitted
by the native module; this module names the coefficients and terms, carries the fit-time
encodings to new data and reports the fit's statistics.
"""

from __future__ import annotations

import re
import warnings
from typing import Any

import numpy as np
import pandas as pd

from . import _krelm_native as native
from ._progress import FitProgress, check_verbose
from ._warnings import ConvergenceWarning, SeparationWarning
from .families import (
    FamilyInfo,
    any_family_option,
    check_family_options,
    family_info,
    natural_shape_parameters,
    ocat_cut_points,
)
from .formula import ParsedFormula, SmoothTerm, parse_formula
from .frame import NA_ACTIONS, ModelFrame, as_data_frame, used_columns
from .inference import (
    log_likelihood,
    null_mean,
    ocat_probabilities,
    unit_deviances,
)
from .newdata import NewData, check_unseen_rule, spread_rows, unseen_rows

# Kinds of the native record of terms that enter unpenalised, as the formula's parametric
# terms do.
_PARAMETRIC_KINDS = ("linear", "factor")
# The ridge a binomial fit falls back to when its classes are separable: ε of ε·Σβ_c² over
# every coefficient but the intercept, in the model matrix's working units (basis columns
# and linear columns of order one). Weak beside the smooths' penalties at ordinary smoothing
# parameters; strong enough that a separating direction stops at probabilities within about
# 1e-2 .. 1e-7 of 0 and 1, where the working weights still let the searches converge (at
# 1e-3 they reach 1e-14 and the Laplace score's search stalls).
SEPARATION_RIDGE = 1e-2
_LOGIT_FAMILIES = ("binomial", "quasibinomial")
# The start of the native fit's message for separable classes.
_SEPARABLE = "the classes of y are separable by the covariates"
_PREDICTION_TYPES = ("response", "link", "probabilities")
_INTERVALS = ("confidence", "prediction")


def gam(
    formula: str,
    data: Any,
    family: str = "gaussian",
    weights: Any = None,
    na_action: str = "drop",
    method: str = "default",
    env: Any = None,
    ridge: float | None = None,
    verbose: int = 0,
    **family_options: Any,
) -> GAM:
    """Fit a generalized additive model described by a formula.

    Parameters
    ----------
    formula : str
        ``"response ~ term + term + ..."``. Smooth terms: ``s(x)``, ``s(x, k=20)``,
        ``s(x, basis="cr_stable")``, ``s(x, basis="ps", m=2)`` (P-spline),
        ``s(x, basis="cc", period=(0, 24))``, ``s(x, by=z)``,
        ``te(a, b)``, ``te(a, b, k=(5, 6))``, ``ti(a, b)``, ``re(g)``. Parametric terms are
        anything formulaic builds: numeric columns, ``C(g)``, categorical or string columns
        (treatment coding), transformations such as ``np.log(x)`` and their interactions.
        ``offset(expr)`` adds a fixed offset to the linear predictor. The model always has an
        intercept, so ``- 1`` and ``0 +`` are refused.
    data : pandas.DataFrame or mapping of str to array
        The columns the formula names.
    family : str, default "gaussian"
        "gaussian", "binomial" (or "bernoulli"), "poisson", "quasipoisson", "quasibinomial",
        "gamma", "inverse_gaussian", "negbin", "tdist", "tweedie", "ocat" and "elf", each
        with any formula.
    weights : array-like or str, optional
        Prior weights, or the name of a column of ``data`` holding them. For "elf" they
        multiply each observation's check loss and count relative to their mean: ``w`` and
        ``c * w`` give the same fit.
    na_action : {"drop", "raise"}, default "drop"
        Rows with a missing value in a used column are dropped (their count is ``n_dropped``)
        or refused.
    method : {"default", "fast"}, default "default"
        "fast" fits every family but "ocat" and "elf" in a few passes over the data: REML on
        each iteration's working linear model instead of the nested smoothing-parameter search.
    env : mapping of str to object, optional
        The caller's own functions or values that the formula may call or read, by name
        (``env={"logit": scipy.special.logit}``). A formula is otherwise limited to column
        names, literals, operators, the term functions above, ``I()``, ``Q()``, formulaic's
        ``center``, ``scale``, ``standardize``, ``poly``, ``bs``, NumPy's elementwise
        ``np.name(...)`` and ``contr.name(...)`` codings; anything else (builtins, imports,
        dunder names, other attribute access) is refused before it runs. Only pass code you
        trust.
    ridge : float, optional
        ε of a fixed ridge ε·Σβ² on every coefficient but the intercept (in the model
        matrix's working units), held at that weight beside the smoothing parameters. It keeps
        the fit finite when a term separates binomial classes or columns of different terms
        are collinear (overlapping terms are then fitted, not refused). Exponential families
        with ``method="default"`` only. Without it, a binomial or quasibinomial fit whose
        classes are separable is refitted with ``ridge=SEPARATION_RIDGE`` and warns with
        `krelm.SeparationWarning`; with it, a binomial fit whose linear predictor ranks every
        1 above every 0 warns the same way.
    verbose : {0, 1, 2}, default 0
        0 prints nothing. 1 prints to stderr a line per outer iteration (per iteration of
        the fast method) with its score, the score's change, the gradient's size and the
        time so far, and a closing line; a fit predicted to run long also shows a progress
        bar. 2 adds the smoothing parameters and the line-search work of each iteration.
        The same lines go to ``logging.getLogger("krelm")`` (INFO, and DEBUG for level 2),
        which receives them at any ``verbose`` once it is enabled for those levels. A
        default-method fit of a non-Gaussian family predicted to run for more than a few
        seconds logs one WARNING record suggesting ``method="fast"``.
    **family_options
        Options of the family: ``theta`` (negbin), ``nu``, ``sigma2`` (tdist), ``tweedie_p``,
        ``tweedie_phi`` (tweedie), ``r`` (ocat; defaults to the number of categories of a
        categorical response), ``tau``, ``elf_sigma``, ``elf_lambda`` (elf).

    Returns
    -------
    GAM
        The fitted model.

    Raises
    ------
    ValueError
        For a bad formula (naming the term as written), an unknown column, a family option the
        family does not take, missing values under ``na_action="raise"``, and every error of
        the native fit.

    Warns
    -----
    SeparationWarning
        For binomial classes that the terms separate (see ``ridge``).
    ConvergenceWarning
        For a fit whose iterations did not converge.

    Examples
    --------
    >>> import numpy as np, pandas as pd, krelm
    >>> rng = np.random.default_rng(1)
    >>> df = pd.DataFrame({"x": rng.uniform(size=200)})
    >>> df["y"] = np.sin(6 * df.x) + rng.normal(scale=0.3, size=200)
    >>> model = krelm.gam("y ~ s(x)", df)
    >>> model.predict(df.head(3)).shape
    (3,)
    """
    info = family_info(family)
    unknown = [name for name in family_options if not any_family_option(name)]
    if unknown:
        raise TypeError(
            f"krelm.gam: unknown keyword argument {unknown[0]!r} (neither an argument of "
            "krelm.gam nor an option of any family)"
        )
    check_family_options(family, family_options)
    check_verbose(verbose)
    if na_action not in NA_ACTIONS:
        raise ValueError(f"na_action must be 'drop' or 'raise'; got na_action={na_action!r}")
    parsed = parse_formula(formula, env)
    frame_data = as_data_frame(data)
    weight_values = _weights(weights, frame_data)
    kept, n_dropped = _complete_rows(parsed, frame_data, weight_values, na_action)
    if n_dropped:
        weight_values = None if weight_values is None else weight_values[kept.to_numpy()]
        frame_data = frame_data.loc[kept]
    model_frame = ModelFrame(parsed, frame_data, env)
    x = model_frame.design(frame_data)
    y, categories = model_frame.response(frame_data)
    offset = model_frame.offset(frame_data)
    if categories is not None and info.name != "ocat":
        raise ValueError(
            f"formula response '{parsed.response}' is categorical, which only family='ocat' "
            f"models; got family={info.name!r}"
        )
    if info.name == "ocat" and family_options.get("r") is None and categories is not None:
        family_options = {**family_options, "r": len(categories)}
    fit_data = (x, y, weight_values, offset)

    with FitProgress("krelm.gam", verbose) as progress:

        def fit_with(ridge_weight: float | None):
            return _fit_native(
                info,
                parsed,
                model_frame,
                fit_data,
                family_options,
                method,
                ridge_weight,
                progress.session,
            )

        try:
            try:
                fitted = fit_with(ridge)
                separated = ridge is not None and _classes_separated(info, fitted, fit_data)
            except ValueError as error:
                # Separable classes: the likelihood has no finite maximum, which a ridge
                # supplies.
                separable = str(error).startswith(_SEPARABLE)
                if ridge is not None or method != "default" or not separable:
                    raise
                ridge = SEPARATION_RIDGE
                fitted = fit_with(ridge)
                separated = True
        except ValueError as error:
            named = _with_column_names(
                str(error),
                model_frame.native_column_names(),
                [term.label for term in parsed.terms],
            )
            if named == str(error):
                raise
            raise ValueError(named) from error
        progress.finished(fitted)
    model = GAM(
        fitted,
        formula=parsed,
        family=info,
        model_frame=model_frame,
        fit_data=fit_data,
        n_dropped=n_dropped,
        categories=categories,
        ridge=ridge,
    )
    if separated:
        warnings.warn(
            f"krelm.gam: the classes of y are separable by the terms of {parsed.text!r}, so "
            "the binomial likelihood alone has no finite maximum; a fixed ridge on the "
            f"coefficients (ridge={ridge:g}) keeps the fit finite. Its fitted probabilities "
            "run close to 0 and 1, and its smoothing parameters and intervals say little",
            SeparationWarning,
            stacklevel=2,
        )
    return model


_NATIVE_COLUMN = re.compile(
    r"\b(?:x |(?<=of ))column (\d+)|(?<=at row )(\d+), column (\d+)|\bterm (\d+) (?=\()"
    r"|(?<=of )columns \((\d+), (\d+)\)"
)


def _with_column_names(message: str, names: list[str], terms: list[str]) -> str:
    """The native fit's message with its columns of x named as the data or the formula
    names them ("x column 0" reads "column 'age'") and its terms by their labels."""

    def named(match: re.Match) -> str:
        if match.group(1) is not None:
            return f"column {names[int(match.group(1))]!r}"
        if match.group(4) is not None:
            return f"term {terms[int(match.group(4))]} "
        if match.group(5) is not None:
            return f"columns {names[int(match.group(5))]!r} and {names[int(match.group(6))]!r}"
        return f"{match.group(2)} of column {names[int(match.group(3))]!r}"

    try:
        renamed = _NATIVE_COLUMN.sub(named, message)
    except IndexError:
        return message
    if renamed != message:
        renamed = renamed.replace("x must be finite; got x=", "data must be finite; got ")
    return renamed


def _classes_separated(info: FamilyInfo, fitted: Any, fit_data: tuple) -> bool:
    """Whether a binomial fit's linear predictor ranks every row of class 1 above every row
    of class 0 (rows of positive weight): with the intercept shifting the cut between them,
    a direction that separates the classes exists, and without the ridge the coefficients
    would run along it without bound."""
    x, y, weights, offset = fit_data
    if info.name not in _LOGIT_FAMILIES:
        return False
    rows = np.ones(len(y), dtype=bool) if weights is None else weights > 0
    if not np.all((y[rows] == 0.0) | (y[rows] == 1.0)):
        return False  # proportions: no classes to rank
    eta = (fitted.predict(x) if offset is None else fitted.predict(x, offset=offset))[rows]
    ones = y[rows] == 1.0
    return bool(ones.all() or (~ones).all() or eta[~ones].max() < eta[ones].min())


def _weights(weights: Any, data: pd.DataFrame) -> np.ndarray | None:
    if weights is None:
        return None
    if isinstance(weights, str):
        if weights not in data.columns:
            raise ValueError(f"weights: unknown column '{weights}'")
        weights = data[weights]
    values = np.asarray(weights, dtype=np.float64)
    if values.shape != (len(data),):
        raise ValueError(
            f"weights must have one value per row of data ({len(data)}); got shape {values.shape}"
        )
    return values


def _complete_rows(
    parsed: ParsedFormula, data: pd.DataFrame, weights: np.ndarray | None, na_action: str
) -> tuple[pd.Series, int]:
    columns = used_columns(parsed, data)
    missing = data[columns].isna()
    complete = ~missing.any(axis=1)
    if weights is not None:
        complete &= ~np.isnan(weights)
    n_dropped = int((~complete).sum())
    if n_dropped and na_action == "raise":
        counts = {name: int(count) for name, count in missing.sum().items() if count}
        if weights is not None and np.isnan(weights).any():
            counts["weights"] = int(np.isnan(weights).sum())
        raise ValueError(
            f"data: missing values with na_action='raise'; got missing counts {counts}"
        )
    return complete, n_dropped


def _fit_native(
    info: FamilyInfo,
    parsed: ParsedFormula,
    model_frame: ModelFrame,
    fit_data: tuple,
    family_options: dict[str, Any],
    method: str,
    ridge: float | None,
    progress: int | None = None,
):
    x, y, weights, offset = fit_data
    keywords: dict[str, Any] = {
        "method": method,
        "term_labels": [term.label for term in parsed.terms],
    }
    if offset is not None:
        keywords["offset"] = offset
    if progress is not None:
        keywords["progress"] = progress
    if ridge is not None:
        keywords["ridge"] = ridge
    return native.fit_additive(
        info.name, x, y, model_frame.native_terms, weights, **keywords, **family_options
    )


class GAM:
    """A fitted generalized additive model, as returned by `krelm.gam`.

    Attributes
    ----------
    formula : str
        The formula as given.
    family : str
        The family's name ("bernoulli" reads "binomial").
    n, n_dropped : int
        Rows fitted, and rows dropped for missing values.
    coef : pandas.Series
        Coefficients named "(Intercept)", "s(age).1", ..., "C(region)[T.south]".
    vcov : pandas.DataFrame
        Posterior covariance of the coefficients, rows and columns named as `coef`.
    edf : pandas.Series
        Effective degrees of freedom of each term, by term label (a parametric term counts
        its columns).
    edf_total : float
        Total effective degrees of freedom, intercept included.
    scale : float
        Scale (dispersion) estimate; 1 for families with a known scale.
    deviance, null_deviance, deviance_explained : float
        Deviance at the fit, of the intercept-only model (with the offset), and
        1 − deviance / null_deviance. NaN for families without a mean deviance.
    r_squared_adj : float
        1 − (weighted residual variance with n − edf_total df) / (weighted variance of the
        response with n − 1 df); NaN for the ordered categorical family.
    loglik : float
        Log-likelihood at the fit (NaN for quasi, Tweedie and quantile families).
    reml : float
        The REML / Laplace criterion minimised by the smoothing-parameter search.
    converged : bool
        Whether the native fit converged; when False, `krelm.gam` warned with
        `krelm.ConvergenceWarning`.
    ridge : float or None
        ε of the fixed ridge on the coefficients, when the fit had one (asked for, or
        switched on for separable binomial classes); None otherwise.
    terms : list of str
        Term labels in order.
    native : FittedGam
        The native fit.
    """

    def __init__(
        self,
        fitted: Any,
        *,
        formula: ParsedFormula,
        family: FamilyInfo,
        model_frame: ModelFrame,
        fit_data: tuple,
        n_dropped: int,
        categories: list | None,
        ridge: float | None = None,
        statistics: dict[str, float] | None = None,
    ) -> None:
        self.native = fitted
        self.ridge = ridge
        self._formula = formula
        self._family = family
        self._frame = model_frame
        self.n_dropped = n_dropped
        self._shape = natural_shape_parameters(family, fitted.shape_params)
        self._categories = categories
        self._names = self._coefficient_names()
        # Given when they were summed where the rows live (a Dask fit, whose fit_data is then
        # a sample of the rows for plots and checks).
        self._statistics = (
            self._fit_statistics(*fit_data) if statistics is None else dict(statistics)
        )
        # (x, y, weights, offset): residual plots and checks read them, and pickles carry them.
        self._fit_data = tuple(_owned(values) for values in fit_data)
        if not fitted.converged:
            warnings.warn(
                f"krelm.gam: the fit of {formula.text!r} did not converge (the search stopped "
                f"at iteration {fitted.n_iters}); try a smaller k, rescaled covariates, or "
                "fewer terms",
                ConvergenceWarning,
                stacklevel=3,
            )

    # -- naming ------------------------------------------------------------------------------

    def _coefficient_names(self) -> list[str]:
        names = ["(Intercept)"]
        for record in self.term_records:
            label = record["label"]
            if record["kind"] in _PARAMETRIC_KINDS:
                names += self._frame.parametric_names[label]
            else:
                first, last = record["coefficients"]
                names += [f"{label}.{j}" for j in range(1, last - first + 1)]
        return names

    def _term_range(self, term: str) -> tuple[int, int]:
        for record in self.term_records:
            if record["label"] == term:
                return record["coefficients"]
        raise ValueError(f"term must be one of {self.terms}; got term={term!r}")

    @property
    def term_records(self) -> list[dict[str, Any]]:
        """The native fit's record of terms (`FittedGam.terms`), one dict per term in formula
        order: label, kind, covariate columns, coefficient range, penalty indices, their
        lambda and the term's edf. A fit stored before the record kept the labels takes them
        from the formula."""
        records = self.native.terms
        labels = self.terms
        if [record["label"] for record in records] != labels:
            records = [
                {**record, "label": label} for record, label in zip(records, labels, strict=True)
            ]
        return records

    @property
    def family_info(self) -> FamilyInfo:
        """The family's row of the family table: link, options, shape names, whether the
        scale is estimated."""
        return self._family

    @property
    def formula_terms(self) -> tuple:
        """The parsed terms of the formula, in order (their labels are `terms`)."""
        return tuple(self._formula.terms)

    @property
    def fit_data(self) -> tuple:
        """(x, y, weights, offset) of the fit: the native covariates, the response, the prior
        weights (None when none were given) and the offset (None without one)."""
        return self._fit_data

    # -- statistics --------------------------------------------------------------------------

    def _fit_statistics(self, x, y, weights, offset) -> dict[str, float]:
        family = self._family
        weights = np.ones_like(y) if weights is None else weights
        n = len(y)
        statistics = dict.fromkeys(
            ["deviance", "null_deviance", "deviance_explained", "r_squared_adj", "loglik"],
            float("nan"),
        )
        if family.name in ("ocat", "elf"):
            if family.name == "ocat":
                statistics.update(self._ocat_likelihood(x, y, weights))
            return statistics
        mu = self.response_mean(x, offset)
        deviance = float(np.sum(weights * unit_deviances(family, y, mu, self._shape)))
        mean0 = null_mean(family, y, weights, offset)
        null = float(np.sum(weights * unit_deviances(family, y, mean0, self._shape)))
        residual_variance = np.sum(weights * (y - mu) ** 2) / (n - self.native.edf_total)
        total_variance = np.sum(weights * (y - np.average(y, weights=weights)) ** 2) / (n - 1)
        statistics.update(
            deviance=deviance,
            null_deviance=null,
            # undefined when the intercept alone fits exactly (an all-zero count response)
            deviance_explained=float("nan")
            if _null_fits_exactly(family, y, weights, offset, null)
            else 1.0 - deviance / null,
            r_squared_adj=float(1.0 - residual_variance / total_variance)
            if total_variance > 0
            else float("nan"),
            loglik=log_likelihood(family, y, mu, weights, self.native.scale, self._shape),
        )
        return statistics

    def _ocat_likelihood(self, x, y, weights) -> dict[str, float]:
        probabilities = ocat_probabilities(self.native.predict(x), self.native.shape_params)
        category = np.clip(np.rint(y).astype(int), 1, probabilities.shape[1]) - 1
        chosen = np.maximum(probabilities[np.arange(len(y)), category], np.finfo(float).tiny)
        loglik = float(np.sum(weights * np.log(chosen)))
        return {"deviance": -2.0 * loglik, "loglik": loglik}

    def response_mean(self, x: np.ndarray, offset: np.ndarray | None = None) -> np.ndarray:
        """Fitted means g⁻¹(Xβ + offset) at the native covariates x (as in `fit_data`)."""
        if offset is None:
            return self.native.predict_response(x)
        return self.native.predict_response(x, offset=offset)

    # -- attributes --------------------------------------------------------------------------

    @property
    def formula(self) -> str:
        """The formula as given."""
        return self._formula.text

    @property
    def family(self) -> str:
        """The family's name."""
        return self._family.name

    @property
    def n(self) -> int:
        """Rows used in the fit."""
        return int(self.native.n)

    @property
    def terms(self) -> list[str]:
        """Term labels in formula order, as ``s(age)``, ``te(a, b)``, ``C(region)``."""
        return [term.label for term in self._formula.terms]

    @property
    def coef(self) -> pd.Series:
        """Coefficients, named."""
        return pd.Series(self.native.beta, index=self._names, name="coef")

    @property
    def vcov(self) -> pd.DataFrame:
        """Posterior covariance of the coefficients, rows and columns named as `coef`."""
        return pd.DataFrame(self.native.vcov(), index=self._names, columns=self._names)

    @property
    def edf(self) -> pd.Series:
        """Effective degrees of freedom per term, by term label (a parametric term counts its
        columns)."""
        records = self.term_records
        return pd.Series(
            [float(record["edf"]) for record in records],
            index=[record["label"] for record in records],
            name="edf",
        )

    @property
    def edf_total(self) -> float:
        """Total effective degrees of freedom, intercept included."""
        return float(self.native.edf_total)

    @property
    def scale(self) -> float:
        """Scale (dispersion) estimate: 1 for the negative binomial, whose θ is a shape
        parameter (``model.theta``) rather than a dispersion; σ² for the scaled t."""
        if self._family.name == "negbin":
            return 1.0
        return float(self.native.scale)

    @property
    def deviance(self) -> float:
        """Deviance at the fitted means."""
        return self._statistics["deviance"]

    @property
    def null_deviance(self) -> float:
        """Deviance of the intercept-only model (offset included)."""
        return self._statistics["null_deviance"]

    @property
    def deviance_explained(self) -> float:
        """1 − deviance / null_deviance."""
        return self._statistics["deviance_explained"]

    @property
    def r_squared_adj(self) -> float:
        """Adjusted R² on the response scale (NaN where not defined)."""
        return self._statistics["r_squared_adj"]

    @property
    def loglik(self) -> float:
        """Log-likelihood at the fit; the Gaussian uses the maximum-likelihood variance."""
        return self._statistics["loglik"]

    @property
    def aic(self) -> float:
        """AIC = −2 loglik + 2 (edf_total + estimated scale and shape parameters).

        The smoothing parameters are treated as known: the extra degrees of freedom from
        their estimation uncertainty are left out, so this AIC is somewhat smaller than a
        corrected one. NaN where `loglik` is.
        """
        estimated = self._family.shape_count
        if self._family.name in ("gaussian", "gamma", "inverse_gaussian"):
            estimated += 1
        if self._family.name == "ocat":
            estimated += len(self.native.shape_params)
        return -2.0 * self.loglik + 2.0 * (self.edf_total + estimated)

    @property
    def reml(self) -> float:
        """REML / Laplace criterion at the optimum."""
        return float(self.native.reml_value)

    @property
    def converged(self) -> bool:
        """Whether the native fit converged."""
        return bool(self.native.converged)

    @property
    def shape_parameters(self) -> dict[str, float]:
        """Fitted shape parameters on their natural scale: {"theta"} for negbin, {"p", "phi"}
        for Tweedie, {"nu", "sigma2"} for the scaled t; empty otherwise. Each is also an
        attribute (``model.theta``)."""
        return dict(self._shape)

    @property
    def categories(self) -> list | None:
        """Ordered categorical family: the categories, in order (1..R unless the response
        was categorical)."""
        if self._family.name != "ocat":
            return None
        if self._categories is not None:
            return list(self._categories)
        return list(range(1, len(self.native.shape_params) + 3))

    @property
    def cut_points(self) -> np.ndarray | None:
        """Ordered categorical family: the R + 1 category boundaries on the latent scale."""
        if self._family.name != "ocat":
            return None
        return ocat_cut_points(self.native.shape_params)

    def __getattr__(self, name: str) -> float:
        shape = self.__dict__.get("_shape", {})
        if name in shape:
            return shape[name]
        raise AttributeError(f"'GAM' object has no attribute {name!r}")

    # -- prediction --------------------------------------------------------------------------

    def _new_design(self, data: Any) -> tuple[pd.DataFrame, np.ndarray, np.ndarray | None, Any]:
        """x and offset of the complete rows of new data, and those rows' mask."""
        frame_data = as_data_frame(data)
        return frame_data, *self._frame.complete_design(frame_data)

    def predict(
        self,
        data: Any,
        type: str = "response",
        level: float | None = None,
        interval: str | None = None,
        exclude: list[str] | None = None,
        unseen: str = "population",
    ) -> pd.Series | pd.DataFrame:
        """Predictions for new data, with the index of ``data``.

        Parameters
        ----------
        data : pandas.DataFrame or mapping of str to array
            Columns the formula's terms read (the response is not needed). Factor levels,
            transformations and offsets are applied as at fitting time.
        type : {"response", "link", "probabilities"}, default "response"
            Scale of the prediction; "probabilities" (ordered categorical family only) gives
            one column per category.
        level : float, optional
            With a level in (0, 1), a DataFrame with columns fit, lower and upper.
        interval : {"confidence", "prediction"}, optional
            "confidence" (the default when ``level`` is given): a Wald interval for the mean,
            formed on the link scale and mapped through the inverse link for "response".
            "prediction": an interval for a new observation (``type="response"`` only; level
            0.95 unless given), from the quantiles of the family's distribution averaged over
            the posterior of the linear predictor; see ``krelm.prediction_interval``.
        exclude : list of str, optional
            Term labels (as in `terms`, such as ``"re(site)"``) left out of the prediction:
            their contribution and its uncertainty are zero.
        unseen : {"population", "error"}, default "population"
            A level of an ``re()`` term not seen when fitting is predicted at the population
            level (the random effect left out) with the random-effect variance added to the
            interval's variance; "error" refuses it. A factor of a parametric term always
            refuses an unseen level, naming the column and the value.

        Returns
        -------
        pandas.Series or pandas.DataFrame
            Rows with missing values in a used column predict NaN.

        Raises
        ------
        ValueError
            For an unknown ``type``, ``interval``, ``unseen`` or excluded term, a factor level not
            seen when fitting (naming the column and the value), or a missing column.
        """
        if type not in _PREDICTION_TYPES:
            raise ValueError(
                f"type must be 'response', 'link' or 'probabilities'; got type={type!r}"
            )
        if interval is not None and interval not in _INTERVALS:
            raise ValueError(
                f"interval must be 'confidence' or 'prediction'; got interval={interval!r}"
            )
        if interval is not None and level is None:
            level = 0.95
        if interval == "prediction":
            from .prediction_interval import prediction_interval

            if type != "response":
                raise ValueError(
                    f"interval='prediction' is on the response scale; got type={type!r}"
                )
            return prediction_interval(self, self.design(data, exclude, unseen), level)
        if exclude or self._has_unseen_levels(data, unseen):
            return self._predict_design(self.design(data, exclude, unseen), type, level)
        frame_data, x, offset, complete = self._new_design(data)
        keywords = {} if offset is None else {"offset": offset}
        if type == "probabilities":
            return self._probabilities(frame_data, x, offset, complete)
        if level is None:
            method = self.native.predict if type == "link" else self.native.predict_response
            return _spread(method(x, **keywords), complete, frame_data.index, "fit")
        fit, lower, upper = self.native.predict_ci(x, level=level, scale=type, **keywords)
        table = np.column_stack([fit, lower, upper])
        return _spread(table, complete, frame_data.index, ["fit", "lower", "upper"])

    def _predict_design(self, design: NewData, type: str, level: float | None):
        """Predictions from a design with excluded terms or unseen groups: the native
        predictions' arithmetic (a Wald interval on the link scale) on the rows' matrix."""
        from .link import inverse_link, normal_multiplier

        eta = design.linear_predictor(self.native.beta)
        if type == "probabilities":
            probabilities = ocat_probabilities(eta, self.native.shape_params)
            return design.spread(probabilities, self.categories)
        scale = (lambda v: v) if type == "link" else inverse_link(self.link)
        if level is None:
            return design.spread(scale(eta), "fit")
        half = normal_multiplier(level) * np.sqrt(design.link_variance(self.native.vcov()))
        table = np.column_stack([scale(eta), scale(eta - half), scale(eta + half)])
        return design.spread(table, ["fit", "lower", "upper"])

    def design(
        self, data: Any, exclude: list[str] | None = None, unseen: str = "population"
    ) -> NewData:
        """The complete rows of new data as the model reads them: their linear-predictor
        matrix and offset, with the terms in ``exclude`` left out and unseen levels of ``re()``
        terms handled by the rule ``unseen`` (see `predict`).

        Returns
        -------
        krelm.newdata.NewData
        """
        check_unseen_rule(unseen)
        excluded = self._excluded_terms(exclude)
        frame_data = as_data_frame(data)
        unseen_by_term = {} if unseen == "error" else self._unseen_levels(frame_data)
        if unseen_by_term:
            frame_data = self._with_known_levels(frame_data)
        x, offset, complete = self._frame.complete_design(frame_data)
        matrix = self.native.evaluate_lpmatrix(x)
        extra = np.zeros(len(matrix))
        variances = self.random_effect_variances
        for label, (first, last) in zip(self.terms, self.native.term_col_ranges(), strict=True):
            if label in excluded:
                matrix[:, first:last] = 0.0
            elif label in unseen_by_term:
                rows = unseen_by_term[label][complete]
                matrix[rows, first:last] = 0.0
                extra[rows] += variances[label]
        offset = np.zeros(len(matrix)) if offset is None else offset
        return NewData(frame_data.index, complete, matrix, offset, extra)

    def _excluded_terms(self, exclude: list[str] | None) -> set[str]:
        if exclude is None:
            return set()
        if isinstance(exclude, str):
            exclude = [exclude]
        unknown = [term for term in exclude if term not in self.terms]
        if unknown:
            raise ValueError(
                f"exclude must name terms of the model {self.terms}; got {unknown[0]!r}"
            )
        return set(exclude)

    def _random_effect_columns(self) -> dict[str, str]:
        """Label → column of each ``re()`` term whose column no parametric term reads (a fixed
        factor on the same column keeps refusing unseen levels)."""
        fixed = {
            name
            for term in self._formula.terms
            if not isinstance(term, SmoothTerm)
            for name in term.columns
        }
        return {
            term.label: term.variables[0]
            for term in self._formula.terms
            if isinstance(term, SmoothTerm)
            and term.function == "re"
            and term.variables[0] not in fixed
        }

    def _unseen_levels(self, data: pd.DataFrame) -> dict[str, np.ndarray]:
        """Rows of each ``re()`` term whose level was not seen when fitting (terms without
        such rows left out)."""
        found = {}
        for label, column in self._random_effect_columns().items():
            if column in data.columns:
                rows = unseen_rows(data[column], self._frame.known_levels(column))
                if rows.any():
                    found[label] = rows
        return found

    def _has_unseen_levels(self, data: Any, unseen: str) -> bool:
        return unseen != "error" and bool(self._unseen_levels(as_data_frame(data)))

    def _with_known_levels(self, data: pd.DataFrame) -> pd.DataFrame:
        """`data` with unseen levels of random-effect columns replaced by a fitted level, so
        that the design can be built; their columns are zeroed afterwards."""
        replaced = {}
        for column in set(self._random_effect_columns().values()):
            if column in data.columns:
                known = self._frame.known_levels(column)
                values = data[column].astype(object)
                rows = unseen_rows(values, known)
                replaced[column] = values.where(~rows, known[0])
        return data.assign(**replaced)

    @property
    def link(self) -> str:
        """The link function's name: "identity", "log" or "logit"."""
        return self._family.link

    @property
    def smoothing_parameters(self) -> dict[str, np.ndarray]:
        """λ of each smooth term's penalties (one for ``s`` and ``re``, two for ``te`` and
        ``ti``), by term label."""
        return {
            record["label"]: np.asarray(record["lambda"], dtype=float)
            for record in self.term_records
            if record["penalties"]
        }

    @property
    def random_effect_variances(self) -> dict[str, float]:
        """Variance of the effects of each ``re()`` term on the link scale, φ/λ: the ridge
        penalty λΣb² on the effects is a normal prior of variance φ/λ (φ the scale of the
        exponential families, 1 for the others); infinite where λ is zero."""
        dispersion = float(self.native.scale) if self._family.driver == "glm" else 1.0
        lambdas = self.smoothing_parameters
        variances = {}
        for term in self._formula.terms:
            if isinstance(term, SmoothTerm) and term.function == "re":
                penalty = float(lambdas[term.label][0])
                # λ = 0: the effects are unpenalised, their variance unbounded
                variances[term.label] = dispersion / penalty if penalty > 0 else float("inf")
        return variances

    def _probabilities(self, frame_data, x, offset, complete) -> pd.DataFrame:
        if self._family.name != "ocat":
            raise ValueError(
                f"type='probabilities' needs the ocat family; got family={self.family!r}"
            )
        eta = self.native.predict(x) if offset is None else self.native.predict(x, offset=offset)
        probabilities = ocat_probabilities(eta, self.native.shape_params)
        return _spread(probabilities, complete, frame_data.index, self.categories)

    def partial(
        self, data: Any, term: str, level: float | None = None, simultaneous: bool = False
    ) -> pd.DataFrame:
        """One term's contribution to the linear predictor, with its standard error.

        Parameters
        ----------
        data : pandas.DataFrame or mapping of str to array
            Values of the model's columns (all terms' columns must be present).
        term : str
            A label from `terms`, such as "s(age)".
        level : float, optional
            Adds columns lower and upper: a band of this coverage.
        simultaneous : bool, default False
            With ``level``, a band that covers the whole curve over the rows of ``data`` at
            that level, rather than each row on its own (see `GAM.derivative`).

        Returns
        -------
        pandas.DataFrame
            Columns "fit" (X_j β_j) and "se" (√ diag(X_j V_j X_jᵀ)), index of ``data``.
        """
        from .derivative import effect_with_band

        self._term_range(term)
        return effect_with_band(self, term, data, level, simultaneous)

    def derivative(
        self,
        term: str,
        data: Any,
        order: int = 1,
        level: float | None = 0.95,
        simultaneous: bool = False,
    ) -> pd.DataFrame:
        """The slope (``order=1``) or curvature (``order=2``) of a one-variable smooth along
        its variable, at the rows of ``data``, with a band.

        Parameters
        ----------
        term : str
            The smooth's label, such as ``"s(week)"``.
        data : pandas.DataFrame or mapping of str to array
            Rows at which to take the derivative (all the model's columns).
        order : {1, 2}, default 1
        level : float or None, default 0.95
            Coverage of the band; None leaves it out.
        simultaneous : bool, default False
            A band that covers the whole derivative curve over the rows at ``level``
            (from posterior draws), rather than each row on its own.

        Returns
        -------
        pandas.DataFrame
            Columns derivative, se, lower and upper, with the index of ``data``.

        Examples
        --------
        >>> slope = model.derivative("s(week)", grid, simultaneous=True)  # doctest: +SKIP
        >>> rising = grid.week[slope.lower > 0]  # doctest: +SKIP
        """
        from .derivative import derivative

        return derivative(self, term, data, order, level, simultaneous)

    def contrast(
        self,
        data_a: Any,
        data_b: Any,
        level: float = 0.95,
        scale: str = "link",
        exclude: list[str] | None = None,
    ) -> pd.DataFrame:
        """Contrasts of predictions: each row of ``data_a`` against the same row of ``data_b``
        (a single row on either side is set against every row of the other).

        Parameters
        ----------
        data_a, data_b : pandas.DataFrame or mapping of str to array
            Covariates of the two sides (all the model's columns).
        level : float, default 0.95
            Coverage of the Wald interval.
        scale : {"link", "response"}, default "link"
            "link": the difference of linear predictors. "response": the same contrast as
            a ratio of means for a log link, an odds ratio for a logit link, a difference for
            the identity link.
        exclude : list of str, optional
            Terms left out on both sides, as in `predict`.

        Returns
        -------
        pandas.DataFrame
            Columns named by the measure ("difference", "ratio" or "odds_ratio"), lower,
            upper, se (of the link-scale difference) and p_value (of no difference), with
            the index of the longer side.

        Examples
        --------
        >>> old = pd.DataFrame({"age": [75.0], "region": ["north"]})  # doctest: +SKIP
        >>> young = old.assign(age=45.0)  # doctest: +SKIP
        >>> model.contrast(old, young, scale="response")  # doctest: +SKIP
        """
        from .contrast import contrast

        return contrast(self, data_a, data_b, level, scale, exclude)

    def sample(
        self,
        data: Any,
        n_draws: int = 1000,
        seed: int | None = None,
        exclude: list[str] | None = None,
    ):
        """Draws from the approximate posterior of the coefficients, N(coef, vcov), and the
        linear predictor and mean they give at ``data``.

        Returns
        -------
        krelm.posterior.PosteriorDraws
            ``coef`` (draws × coefficients), ``link`` and ``response`` (draws × rows of
            ``data``, with its index as columns).
        """
        from .posterior import sample

        return sample(self, data, n_draws, seed, exclude)

    def concurvity(self) -> pd.DataFrame:
        """How far each smooth term could be stood in for by the other terms, from 0 (not at
        all) to 1 (entirely).

        Returns
        -------
        pandas.DataFrame
            One row per smooth term: "worst", the largest squared cosine between a function
            in the term's basis and the span of every other column of the model (intercept
            included), and "observed", the share of the fitted term's sum of squares that
            its projection on those columns carries.
        """
        from .compare import concurvity

        return concurvity(self)

    # -- public views of the fit for the analysis modules -------------------------------------

    def reference_level(self, term: str) -> Any:
        """The reference level of a parametric factor term (``C(region)``), or None."""
        return self._frame.reference_level(term)

    def term_range(self, term: str) -> tuple[int, int]:
        """[first, last) of the term's coefficients in `coef`."""
        return self._term_range(term)

    @property
    def smooth_variables(self) -> dict[str, tuple[str, ...]]:
        """The variables of each ``s``, ``te`` and ``ti`` term, by label."""
        return {
            term.label: term.variables
            for term in self._formula.terms
            if isinstance(term, SmoothTerm) and term.function != "re"
        }

    def variable_range(self, name: str) -> float:
        """max − min of the numeric column ``name`` in the fitted rows (1 when constant)."""
        values = self._fit_data[0][:, self._frame.column_position(name)]
        span = float(np.ptp(values))
        return span if span > 0 else 1.0

    @property
    def fitted_matrix(self) -> np.ndarray:
        """The linear-predictor matrix of the fitted rows."""
        return self.native.evaluate_lpmatrix(self._fit_data[0])

    @property
    def response(self) -> str:
        """The response as the formula writes it."""
        return self._formula.response

    def plot(
        self,
        terms: list[str] | None = None,
        level: float = 0.95,
        rug: bool = True,
        residuals: bool = False,
        ncols: int | None = None,
        scale: str = "link",
        ax: Any = None,
    ):
        """Partial-effect plots, one panel per term; see `krelm.plots.plot_terms`."""
        from .plots import plot_terms

        return plot_terms(
            self,
            terms=terms,
            level=level,
            rug=rug,
            residuals=residuals,
            ncols=ncols,
            scale=scale,
            ax=ax,
        )

    def check(self, n_simulations: int = 50, seed: int = 0):
        """Four residual panels; see `krelm.plots.plot_check`."""
        from .plots import plot_check

        return plot_check(self, n_simulations=n_simulations, seed=seed)

    def basis_check(self, n_permutations: int = 400, seed: int = 0) -> pd.DataFrame:
        """Whether each smooth's basis dimension is large enough; see
        `krelm.diagnostics.basis_check`."""
        from .diagnostics import basis_check

        return basis_check(self, n_permutations=n_permutations, seed=seed)

    def summary(self):
        """Term tests and fit statistics; see `krelm.summary.GAMSummary`."""
        from .summary import GAMSummary

        return GAMSummary(self)

    def __repr__(self) -> str:
        return (
            f"GAM(family={self.family!r}, formula={self.formula!r}, n={self.n}, "
            f"edf={self.edf_total:.2f}, REML={self.reml:.4f})"
        )

    def __getstate__(self) -> dict[str, Any]:
        return dict(self.__dict__)

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self.__dict__.setdefault("ridge", None)  # pickled before fits had a ridge


def _null_fits_exactly(family: FamilyInfo, y, weights, offset, null: float) -> bool:
    held = y[weights > 0]
    if held.size == 0:
        return True
    return null_fits_exactly(family, null, held.min(), held.max(), offset is not None)


def null_fits_exactly(
    family: FamilyInfo, null: float, smallest: float, largest: float, has_offset: bool
) -> bool:
    """Whether the intercept-only model fits the response exactly, so that no share of its
    deviance can be explained: a constant response (without an offset, or at a bound of the
    family's mean such as all-zero counts), where the computed null deviance is rounding.
    `smallest` and `largest` are those of the response over the rows of positive weight."""
    if null <= 0.0:
        return True
    if largest != smallest:
        return False
    at_bound = smallest == 0.0 or (smallest == 1.0 and "binomial" in family.name)
    return not has_offset or at_bound


def _owned(values: np.ndarray | None) -> np.ndarray | None:
    """`values` in memory of their own: a response or weight column read from a DataFrame
    can be a view into the frame's whole block of columns, which the model would otherwise
    keep alive for as long as it lives."""
    if values is None or values.base is None:
        return values
    return values.copy()


_spread = spread_rows

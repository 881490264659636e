"""`krelm.gam` and the `GAM` result: formulas on DataFrames over the native fit.

The formula is split by `krelm.formula`, the data encoded by `krelm.frame`, the model fitted
by the native module; this module names the coefficients and terms, carries the fit-time
encodings to new data and reports the fit's statistics.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import pandas as pd

from . import _krelm_native as native
from ._progress import FitProgress, check_verbose
from ._warnings import ConvergenceWarning, SeparationWarning
from .families import (
    FamilyInfo,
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

_PENALTIES_PER_TERM = {"s": 1, "re": 1, "te": 2, "ti": 2}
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
                model_frame,
                fit_data,
                family_options,
                method,
                ridge_weight,
                progress.session,
            )

        try:
            fitted = fit_with(ridge)
            separated = ridge is not None and _classes_separated(info, fitted, fit_data)
        except ValueError as error:
            # Separable classes: the likelihood has no finite maximum, which a ridge supplies.
            if ridge is not None or method != "default" or not str(error).startswith(_SEPARABLE):
                raise
            ridge = SEPARATION_RIDGE
            fitted = fit_with(ridge)
            separated = True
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
    model_frame: ModelFrame,
    fit_data: tuple,
    family_options: dict[str, Any],
    method: str,
    ridge: float | None,
    progress: int | None = None,
):
    x, y, weights, offset = fit_data
    keywords: dict[str, Any] = {"method": method}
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
        self._statistics = self._fit_statistics(*fit_data)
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
        for term, (first, last) in zip(
            self._formula.terms, self.native.term_col_ranges(), strict=True
        ):
            if isinstance(term, SmoothTerm):
                names += [f"{term.label}.{j}" for j in range(1, last - first + 1)]
            else:
                names += self._frame.parametric_names[term.label]
        return names

    def _term_range(self, term: str) -> tuple[int, int]:
        if term not in self.terms:
            raise ValueError(f"term must be one of {self.terms}; got term={term!r}")
        return self.native.term_col_ranges()[self.terms.index(term)]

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
        mu = self._response_mean(x, offset)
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

    def _response_mean(self, x: np.ndarray, offset: np.ndarray | None) -> np.ndarray:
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
        """Effective degrees of freedom per term, by term label."""
        per_penalty = list(self.native.edf_per_term)
        values = []
        for term, (first, last) in zip(
            self._formula.terms, self.native.term_col_ranges(), strict=True
        ):
            if isinstance(term, SmoothTerm):
                # Each penalty's edf is width − λ_k tr(A⁻¹S_k); the term's edf is
                # width − Σ_k λ_k tr(A⁻¹S_k), so a term with several penalties subtracts
                # the width once per extra penalty.
                count = _PENALTIES_PER_TERM[term.function]
                width = last - first
                values.append(float(sum(per_penalty[:count]) - (count - 1) * width))
                per_penalty = per_penalty[count:]
            else:
                values.append(float(last - first))
        return pd.Series(values, index=self.terms, name="edf")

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
        self, data: Any, type: str = "response", level: float | None = None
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
            With a level in (0, 1), a DataFrame with columns fit, lower and upper (Wald
            interval on the link scale, mapped through the inverse link for "response").

        Returns
        -------
        pandas.Series or pandas.DataFrame
            Rows with missing values in a used column predict NaN.

        Raises
        ------
        ValueError
            For an unknown `type`, a factor level not seen when fitting (naming the column
            and the value), or a missing column.
        """
        if type not in _PREDICTION_TYPES:
            raise ValueError(
                f"type must be 'response', 'link' or 'probabilities'; got type={type!r}"
            )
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

    def _probabilities(self, frame_data, x, offset, complete) -> pd.DataFrame:
        if self._family.name != "ocat":
            raise ValueError(
                f"type='probabilities' needs the ocat family; got family={self.family!r}"
            )
        eta = self.native.predict(x) if offset is None else self.native.predict(x, offset=offset)
        probabilities = ocat_probabilities(eta, self.native.shape_params)
        return _spread(probabilities, complete, frame_data.index, self.categories)

    def partial(self, data: Any, term: str) -> pd.DataFrame:
        """One term's contribution to the linear predictor, with its standard error.

        Parameters
        ----------
        data : pandas.DataFrame or mapping of str to array
            Values of the model's columns (all terms' columns must be present).
        term : str
            A label from `terms`, such as "s(age)".

        Returns
        -------
        pandas.DataFrame
            Columns "fit" (X_j β_j) and "se" (√ diag(X_j V_j X_jᵀ)), index of ``data``.
        """
        first, last = self._term_range(term)
        frame_data, x, _, complete = self._new_design(data)
        block = self.native.evaluate_lpmatrix(x)[:, first:last]
        covariance = self.native.vcov()[first:last, first:last]
        fit = block @ self.native.beta[first:last]
        se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", block, covariance, block), 0.0))
        return _spread(np.column_stack([fit, se]), complete, frame_data.index, ["fit", "se"])

    def plot(
        self,
        terms: list[str] | None = None,
        level: float = 0.95,
        rug: bool = True,
        residuals: bool = False,
        ncols: int | None = None,
    ):
        """Partial-effect plots, one panel per term; see `krelm.plots.plot_terms`."""
        from .plots import plot_terms

        return plot_terms(self, terms=terms, level=level, rug=rug, residuals=residuals, ncols=ncols)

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
    """Whether the intercept-only model fits the response exactly, so that no share of its
    deviance can be explained: a constant response (without an offset, or at a bound of the
    family's mean such as all-zero counts), where the computed null deviance is rounding."""
    held = y[weights > 0]
    if null <= 0.0 or held.size == 0:
        return True
    if np.ptp(held) != 0.0:
        return False
    at_bound = held[0] == 0.0 or (held[0] == 1.0 and "binomial" in family.name)
    return offset is None or at_bound


def _owned(values: np.ndarray | None) -> np.ndarray | None:
    """`values` in memory of their own: a response or weight column read from a DataFrame
    can be a view into the frame's whole block of columns, which the model would otherwise
    keep alive for as long as it lives."""
    if values is None or values.base is None:
        return values
    return values.copy()


def _spread(values: np.ndarray, complete: np.ndarray, index: pd.Index, columns):
    """Predictions of the complete rows placed back among all rows, NaN elsewhere."""
    if not complete.all():
        full = np.full((len(complete), *values.shape[1:]), np.nan)
        full[complete] = values
        values = full
    if isinstance(columns, str):
        return pd.Series(values, index=index, name=columns)
    return pd.DataFrame(values, index=index, columns=columns)

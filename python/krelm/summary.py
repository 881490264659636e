"""The summary of a fitted `GAM`: tests of the parametric coefficients and of the smooth
terms, and the fit statistics, as DataFrames, text and HTML."""

from __future__ import annotations

import html
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from .inference import smooth_wald_test

if TYPE_CHECKING:
    from .model import GAM


class GAMSummary:
    """Term tests of a fitted model.

    Attributes
    ----------
    parametric_terms : pandas.DataFrame
        One row per parametric coefficient (intercept included): estimate, std_error,
        statistic (t when the scale is estimated, z when it is known) and p_value.
    smooth_terms : pandas.DataFrame
        One row per smooth term: edf, ref_df, statistic and p_value of the approximate Wald
        test that the term is zero (F on (ref_df, n − edf_total) df when the scale is
        estimated, χ² on ref_df df when it is known). ref_df is the term's edf rounded to an
        integer, at least 1 and at most the term's number of coefficients: the rank of the
        pseudo-inverse of its covariance block used in the test.
    smoothing : pandas.DataFrame
        One row per smooth term: k, its number of coefficients (the basis dimension less any
        centring constraint), and lambda, its smoothing parameters (a tuple for ``te``/``ti``).
    factor_tests : pandas.DataFrame
        One row per parametric term of more than one coefficient (a factor of several
        levels): the joint Wald test that all its coefficients are zero (df, statistic as F
        when the scale is estimated and χ² otherwise, p_value).
    random_effects : pandas.DataFrame
        One row per ``re()`` term: the standard deviation of its effects, √(φ/λ), with an
        approximate 95% interval from χ² on the term's edf.
    family_parameters : dict
        The family's fitted parameters by name: θ of the negative binomial, ν and σ² of the
        t, p and φ of the Tweedie, the cut points of the ordinal family, the scale φ where
        it is estimated.
    """

    def __init__(self, model: GAM) -> None:
        self._model = model
        self.scale_estimated = model.family_info.scale_estimated
        self.residual_df = model.n - model.edf_total
        self.parametric_terms = self._parametric_table()
        self.smooth_terms = self._smooth_table()
        self.smoothing = _smoothing_table(model)
        self.factor_tests = self._factor_table()
        self.random_effects = _random_effect_table(model)
        self.family_parameters = _family_parameters(model)

    def _parametric_table(self) -> pd.DataFrame:
        model = self._model
        beta, covariance = model.native.beta, model.native.vcov()
        columns = [0]
        for record in model.term_records:
            if not record["penalties"]:
                columns += range(*record["coefficients"])
        estimate = beta[columns]
        std_error = np.sqrt(np.diag(covariance)[columns])
        statistic = estimate / std_error
        from scipy import stats  # heavy to import; only summaries need it

        if self.scale_estimated:
            p_value = 2.0 * stats.t.sf(np.abs(statistic), self.residual_df)
        else:
            p_value = 2.0 * stats.norm.sf(np.abs(statistic))
        names = list(model.coef.index[columns])
        return pd.DataFrame(
            {
                "estimate": estimate,
                "std_error": std_error,
                "statistic": statistic,
                "p_value": p_value,
            },
            index=names,
        )

    def _smooth_table(self) -> pd.DataFrame:
        model = self._model
        beta, covariance = model.native.beta, model.native.vcov()
        edf = model.edf
        rows = {}
        residual_df = self.residual_df if self.scale_estimated else None
        for record in model.term_records:
            if record["penalties"]:
                label = record["label"]
                block = slice(*record["coefficients"])
                ref_df, statistic, p_value = smooth_wald_test(
                    beta[block], covariance[block, block], edf[label], residual_df
                )
                rows[label] = [edf[label], ref_df, statistic, p_value]
        return pd.DataFrame.from_dict(
            rows, orient="index", columns=["edf", "ref_df", "statistic", "p_value"]
        )

    def _factor_table(self) -> pd.DataFrame:
        from scipy import stats

        model = self._model
        beta, covariance = model.native.beta, model.native.vcov()
        rows = {}
        for record in model.term_records:
            first, last = record["coefficients"]
            if not record["penalties"] and last - first > 1:
                block = slice(first, last)
                statistic = float(
                    beta[block] @ np.linalg.pinv(covariance[block, block]) @ beta[block]
                )
                df = last - first
                if self.scale_estimated:
                    statistic /= df
                    p_value = stats.f.sf(statistic, df, self.residual_df)
                else:
                    p_value = stats.chi2.sf(statistic, df)
                rows[record["label"]] = [df, statistic, p_value]
        return pd.DataFrame.from_dict(rows, orient="index", columns=["df", "statistic", "p_value"])

    def _header(self) -> list[str]:
        model = self._model
        native = model.native
        lines = [
            f"Family: {model.family}  Link: {model.link}",
            f"Formula: {model.formula}",
            f"n = {model.n}"
            + (f" ({model.n_dropped} rows with missing values dropped)" if model.n_dropped else ""),
            f"Method: {_score_name(model)}, {native.method}  Iterations: {native.n_iters}",
        ]
        if self.family_parameters:
            values = self.family_parameters.items()
            lines.append("Family parameters: " + "  ".join(f"{k} = {v:.5g}" for k, v in values))
        return lines

    def _footer(self) -> str:
        model = self._model
        parts = [
            f"edf = {model.edf_total:.3f}",
            f"scale = {model.scale:.5g}",
            f"deviance explained = {_defined(100 * model.deviance_explained, '.1f', '%')}",
            f"R-sq.(adj) = {_defined(model.r_squared_adj, '.3f')}",
            f"{_score_name(model)} = {model.reml:.5g}",
            f"log-lik = {_defined(model.loglik, '.5g')}",
            f"AIC = {_defined(model.aic, '.5g')}",
        ]
        if not model.converged:
            parts.append(
                f"NOT CONVERGED: the smoothing-parameter search stopped at iteration "
                f"{model.native.n_iters} before meeting its tolerance"
            )
        return "  ".join(parts)

    def _extra_tables(self) -> list[tuple[str, pd.DataFrame]]:
        return [
            (title, table)
            for title, table in [
                ("Smoothing parameters:", self.smoothing),
                ("Factors (joint Wald tests):", self.factor_tests),
                ("Random effects (SD, approximate 95% interval):", self.random_effects),
            ]
            if len(table)
        ]

    def _display_tables(self) -> tuple[pd.DataFrame, pd.DataFrame]:
        parametric = self.parametric_terms.rename(
            columns={"statistic": "t value" if self.scale_estimated else "z value"}
        )
        smooth = self.smooth_terms.rename(
            columns={"statistic": "F" if self.scale_estimated else "Chi.sq"}
        )
        return parametric, smooth

    def __str__(self) -> str:
        parametric, smooth = self._display_tables()
        lines = self._header()
        lines += ["", "Parametric coefficients:", parametric.to_string(float_format=_number)]
        if len(smooth):
            lines += ["", "Smooth terms (approximate significance):"]
            lines.append(smooth.to_string(float_format=_number))
        for title, table in self._extra_tables():
            lines += ["", title, table.to_string(float_format=_number)]
        lines += ["", self._footer()]
        return "\n".join(lines)

    def __repr__(self) -> str:
        return str(self)

    def _repr_html_(self) -> str:
        parametric, smooth = self._display_tables()
        parts = [f"<p>{'<br>'.join(html.escape(line) for line in self._header())}</p>"]
        parts += ["<p><b>Parametric coefficients</b></p>", parametric.to_html(float_format=_number)]
        if len(smooth):
            parts += ["<p><b>Smooth terms</b></p>", smooth.to_html(float_format=_number)]
        for title, table in self._extra_tables():
            parts += [f"<p><b>{html.escape(title)}</b></p>", table.to_html(float_format=_number)]
        parts.append(f"<p>{html.escape(self._footer())}</p>")
        return "\n".join(parts)


def _defined(value: float, spec: str, unit: str = "") -> str:
    """`value` formatted, or a dash where it is undefined (NaN)."""
    return "\u2014" if np.isnan(value) else format(value, spec) + unit


def _number(value: float) -> str:
    return f"{value:.4g}"


def _score_name(model: GAM) -> str:
    """The name of the criterion the smoothing parameters minimise: REML for the Gaussian
    family, the Laplace approximation of the marginal likelihood for the others."""
    return "REML" if model.family == "gaussian" else "Laplace"


def _smoothing_table(model: GAM) -> pd.DataFrame:
    lambdas = model.smoothing_parameters
    rows = {}
    for label in lambdas:
        first, last = model.term_range(label)
        values = tuple(float(v) for v in lambdas[label])
        rows[label] = [last - first, values[0] if len(values) == 1 else values]
    return pd.DataFrame.from_dict(rows, orient="index", columns=["k", "lambda"])


def _random_effect_table(model: GAM) -> pd.DataFrame:
    from scipy import stats

    rows = {}
    for label, variance in model.random_effect_variances.items():
        sd = float(np.sqrt(variance))
        df = max(float(model.edf[label]), 1e-3)
        with np.errstate(divide="ignore"):  # an edf near zero leaves the upper end open
            lower = sd * np.sqrt(df / stats.chi2.ppf(0.975, df))
            upper = sd * np.sqrt(np.float64(df) / stats.chi2.ppf(0.025, df))
        rows[label] = [sd, lower, upper]
    return pd.DataFrame.from_dict(rows, orient="index", columns=["sd", "lower", "upper"])


def _family_parameters(model: GAM) -> dict[str, float]:
    names = {"theta": "theta", "nu": "nu", "sigma2": "sigma^2", "p": "p", "phi": "phi"}
    found = {names.get(k, k): float(v) for k, v in model.shape_parameters.items()}
    if model.family == "ocat":
        for number, cut in enumerate(model.cut_points[1:-1], start=1):
            found[f"cut {number}"] = float(cut)
    elif model.family_info.scale_estimated and not model.shape_parameters:
        found["scale (phi)"] = model.scale
    return found

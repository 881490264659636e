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
    """

    def __init__(self, model: GAM) -> None:
        self._model = model
        self.scale_estimated = model.family_info.scale_estimated
        self.residual_df = model.n - model.edf_total
        self.parametric_terms = self._parametric_table()
        self.smooth_terms = self._smooth_table()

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

    def _header(self) -> list[str]:
        model = self._model
        lines = [
            f"Family: {model.family}",
            f"Formula: {model.formula}",
            f"n = {model.n}"
            + (f" ({model.n_dropped} rows with missing values dropped)" if model.n_dropped else ""),
        ]
        return lines

    def _footer(self) -> str:
        model = self._model
        parts = [
            f"edf = {model.edf_total:.3f}",
            f"scale = {model.scale:.5g}",
            f"deviance explained = {_defined(100 * model.deviance_explained, '.1f', '%')}",
            f"R-sq.(adj) = {_defined(model.r_squared_adj, '.3f')}",
            f"REML = {model.reml:.5g}",
        ]
        if not model.converged:
            parts.append("NOT CONVERGED")
        return "  ".join(parts)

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
        parts.append(f"<p>{html.escape(self._footer())}</p>")
        return "\n".join(parts)


def _defined(value: float, spec: str, unit: str = "") -> str:
    """`value` formatted, or a dash where it is undefined (NaN)."""
    return "\u2014" if np.isnan(value) else format(value, spec) + unit


def _number(value: float) -> str:
    return f"{value:.4g}"

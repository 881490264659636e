"""`krelm.compare`: nested models fitted to the same rows, tested against each other, and an
AIC table; and `GAM.concurvity`, how far each smooth can be told apart from the other terms.

Two nested fits differ in deviance by ΔD on Δedf = edf_big − edf_small effective degrees of
freedom. With a known scale (Poisson, binomial, negative binomial with its θ) ΔD is referred
to χ² on Δedf; with an estimated scale φ (Gaussian, Gamma, quasi families) F = (ΔD / Δedf) /
φ_big is referred to F on (Δedf, n − edf_big). The edf of penalised terms are not integers,
and the smoothing parameters are treated as known, so the test is approximate; the
benchmark `benchmarks/analyst_calibration.py` measures its size: choosing the added
terms' smoothing parameters on the same data makes the deviance drop larger than Δedf
suggests, so the test rejects a true null more often than its level. Where the larger model
adds whole terms to the smaller one, the table also gives the Wald test of those terms in the
larger model (the summary's test, on the rank of their summed edf), which holds its level.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
from scipy import stats

if TYPE_CHECKING:
    from .model import GAM

_NO_DEVIANCE = ("ocat", "elf", "tdist")


def compare(*models: GAM) -> pd.DataFrame:
    """Test each model against the one before it, for nested models of the same response
    fitted to the same rows with the same family.

    Parameters
    ----------
    *models : krelm.GAM
        Two or more fitted models, from the smallest to the largest (they are put in order of
        their effective degrees of freedom).

    Returns
    -------
    pandas.DataFrame
        One row per model, by formula: edf, deviance, loglik, AIC, delta_AIC (from the
        smallest AIC), then, from the second row on, the test against the row before it: df
        (the difference in edf), deviance_change, statistic (χ² or F) and p_value of the
        deviance test, and wald_p_value, the Wald test of the terms the larger model adds
        (NaN where the smaller model's terms are not among the larger one's).

    Raises
    ------
    ValueError
        For fewer than two models, models of different families or different numbers of
        rows, or a family without a deviance (ordinal, t, quantile).
    """
    _check_comparable(models)
    ordered = sorted(models, key=lambda m: m.edf_total)
    rows = []
    for number, model in enumerate(ordered):
        row = {
            "edf": model.edf_total,
            "deviance": model.deviance,
            "loglik": model.loglik,
            "AIC": model.aic,
            "df": np.nan,
            "deviance_change": np.nan,
            "statistic": np.nan,
            "p_value": np.nan,
            "wald_p_value": np.nan,
        }
        if number:
            row.update(_test(ordered[number - 1], model))
        rows.append(row)
    table = pd.DataFrame(rows, index=pd.Index([m.formula for m in ordered], name="model"))
    table.insert(4, "delta_AIC", table["AIC"] - table["AIC"].min())
    return table


def _check_comparable(models) -> None:
    if len(models) < 2:
        raise ValueError(f"compare needs two or more fitted models; got {len(models)}")
    families = {m.family for m in models}
    if len(families) != 1:
        raise ValueError(f"compare needs models of one family; got families {sorted(families)}")
    (family,) = families
    if family in _NO_DEVIANCE:
        raise ValueError(
            f"compare tests deviances, which family {family!r} does not have; got family={family!r}"
        )
    sizes = {m.n for m in models}
    if len(sizes) != 1:
        raise ValueError(
            f"compare needs models fitted to the same rows; got row counts {sorted(sizes)}"
        )
    responses = {m.response for m in models}
    if len(responses) != 1:
        raise ValueError(f"compare needs models of one response; got {sorted(responses)}")


def _test(small: GAM, big: GAM) -> dict[str, float]:
    df = big.edf_total - small.edf_total
    change = small.deviance - big.deviance
    if df <= 0:
        return {"df": df, "deviance_change": change}
    if big.family_info.scale_estimated:
        statistic = change / df / big.scale
        p_value = stats.f.sf(statistic, df, big.n - big.edf_total)
    else:
        statistic = change
        p_value = stats.chi2.sf(statistic, df)
    return {
        "df": df,
        "deviance_change": change,
        "statistic": statistic,
        "p_value": p_value,
        "wald_p_value": _added_terms_wald(small, big),
    }


def _added_terms_wald(small: GAM, big: GAM) -> float:
    """p-value of the joint Wald test that the terms `big` adds to `small` are zero."""
    from .inference import smooth_wald_test

    added = [term for term in big.terms if term not in small.terms]
    if not added or not set(small.terms) <= set(big.terms):
        return float("nan")
    columns = np.concatenate([np.arange(*big.term_range(term)) for term in added])
    edf = float(big.edf[added].sum())
    residual_df = big.n - big.edf_total if big.family_info.scale_estimated else None
    covariance = big.native.vcov()[np.ix_(columns, columns)]
    return smooth_wald_test(big.native.beta[columns], covariance, edf, residual_df)[2]


def concurvity(model: GAM) -> pd.DataFrame:
    """How much of each smooth term the other terms could stand in for; see
    `krelm.GAM.concurvity`."""
    matrix = model.fitted_matrix
    beta = model.native.beta
    rows = {}
    for term in model.smooth_variables:
        first, last = model.term_range(term)
        block = matrix[:, first:last]
        rest = np.column_stack([matrix[:, :first], matrix[:, last:]])
        rest_basis = _orthonormal(rest)
        own_basis = _orthonormal(block)
        # cosines of the principal angles between the two column spaces
        cosines = np.linalg.svd(rest_basis.T @ own_basis, compute_uv=False)
        worst = float(cosines.max() ** 2) if cosines.size else 0.0
        fitted = block @ beta[first:last]
        explained = rest_basis @ (rest_basis.T @ fitted)
        total = float(fitted @ fitted)
        observed = float(explained @ explained / total) if total > 0 else 0.0
        rows[term] = [worst, observed]
    return pd.DataFrame.from_dict(rows, orient="index", columns=["worst", "observed"])


def _orthonormal(matrix: np.ndarray) -> np.ndarray:
    """An orthonormal basis of the column space of `matrix` (numerically null directions
    dropped)."""
    if matrix.shape[1] == 0:
        return matrix
    left, singular, _ = np.linalg.svd(matrix, full_matrices=False)
    return left[:, singular > singular[0] * 1e-10]

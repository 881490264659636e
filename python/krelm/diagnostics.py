"""The numbers behind the pictures: each term's columns and contribution, residuals, the
simulated reference quantiles of a QQ plot, and the residual-neighbour check of a smooth's
basis dimension.

Drawing is left to `krelm.plots`; everything here works on the native design x that the
model was fitted on, so it needs neither the original DataFrame nor matplotlib.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd
from scipy import spatial, special

from .inference import unit_deviances

# Below this, a neighbour-index p-value says the residuals still follow the covariate:
# the basis dimension k is too small for the term.
BASIS_CHECK_ALPHA = 0.05


@dataclass(frozen=True)
class TermLayout:
    """Where one formula term lives in the native model.

    `kind` is "smooth" (one covariate), "by" (a smooth multiplied by a numeric column),
    "tensor" (te or ti), "random" (re) or "parametric". `columns` are the term's covariate
    columns of x (the smooth's variables, then the `by` column); `coefficients` the term's
    half-open range of coefficients."""

    label: str
    kind: str
    variables: tuple[str, ...]
    columns: tuple[int, ...]
    coefficients: tuple[int, int]
    edf: float
    by: str | None = None


# How the layouts name the record's kinds of smooth; every other smooth kind is "smooth".
_LAYOUT_KINDS = {"te": "tensor", "ti": "tensor", "re": "random"}


def term_layouts(gam) -> list[TermLayout]:
    """One layout per formula term, in formula order, from the fit's record of terms."""
    parsed = {term.label: term for term in gam.formula_terms}
    layouts = []
    for record in gam.term_records:
        label, span = record["label"], tuple(record["coefficients"])
        if not record["penalties"]:
            layouts.append(TermLayout(label, "parametric", (), (), span, float(record["edf"])))
            continue
        term = parsed[label]
        kind = "by" if record["by"] is not None else _LAYOUT_KINDS.get(record["kind"], "smooth")
        layouts.append(
            TermLayout(
                label,
                kind,
                term.variables,
                tuple(record["columns"]),
                span,
                float(record["edf"]),
                term.by,
            )
        )
    return layouts


def fit_data(gam) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray | None]:
    """The native x, response, prior weights (ones when none were given) and offset."""
    x, y, weights, offset = gam.fit_data
    return x, y, np.ones_like(y) if weights is None else weights, offset


def linear_predictor(gam, x: np.ndarray, offset: np.ndarray | None) -> np.ndarray:
    """η at the rows of x, offset included."""
    return gam.native.predict(x) if offset is None else gam.native.predict(x, offset=offset)


def term_contribution(gam, layout: TermLayout, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The term's contribution X_j β_j at the rows of x and its standard error
    √diag(X_j V_j X_jᵀ)."""
    first, last = layout.coefficients
    block = gam.native.evaluate_lpmatrix(x)[:, first:last]
    covariance = gam.native.vcov()[first:last, first:last]
    fit = block @ gam.native.beta[first:last]
    se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", block, covariance, block), 0.0))
    return fit, se


def design_grid(x: np.ndarray, columns: tuple[int, ...], values: np.ndarray) -> np.ndarray:
    """Rows of x's first data row with `columns` set to `values` (one row per value row).

    The other columns only need valid values: a term's contribution reads its own columns."""
    grid = np.repeat(x[:1], len(values), axis=0)
    grid[:, list(columns)] = values.reshape(len(values), len(columns))
    return grid


def coefficient_estimates(gam, layout: TermLayout) -> pd.DataFrame:
    """The term's coefficients with their standard errors, named as in `gam.coef`."""
    first, last = layout.coefficients
    names = gam.coef.index[first:last]
    se = np.sqrt(np.diag(gam.native.vcov())[first:last])
    return pd.DataFrame({"estimate": gam.native.beta[first:last], "se": se}, index=names)


# -- residuals ------------------------------------------------------------------------------


def _signed_deviance_root(gam, y, mu, weights) -> np.ndarray | None:
    unit = unit_deviances(gam.family_info, y, mu, gam.shape_parameters)
    if np.isnan(unit).all():
        return None
    return np.sign(y - mu) * np.sqrt(np.maximum(weights * unit, 0.0))


def residuals(gam) -> tuple[np.ndarray, str]:
    """Deviance residuals, or response residuals y − μ for the families without a mean
    deviance (scaled t, ordered categorical, quantile); and which kind they are."""
    x, y, weights, offset = fit_data(gam)
    mu = gam.response_mean(x, offset)
    deviance = _signed_deviance_root(gam, y, mu, weights)
    if deviance is None:
        return y - mu, "response"
    return deviance, "deviance"


def working_residuals(gam) -> np.ndarray:
    """(y − μ)·dη/dμ: the residuals on the linear-predictor scale that partial residuals add
    to a term's contribution."""
    x, y, _, offset = fit_data(gam)
    mu = gam.response_mean(x, offset)
    link = gam.family_info.link
    if link == "log":
        return (y - mu) / np.maximum(mu, np.finfo(float).tiny)
    if link == "logit":
        return (y - mu) / np.maximum(mu * (1.0 - mu), np.finfo(float).tiny)
    return y - mu


def _simulate_responses(gam, mu, weights, rng) -> np.ndarray | None:
    """One draw of the response from the fitted family at means μ, or None where the family
    has no simulator here (quasi families, Tweedie, scaled t, ordinal, quantile)."""
    name, scale = gam.family_info.name, gam.scale
    if name == "gaussian":
        return rng.normal(mu, np.sqrt(scale / weights))
    if name == "binomial":
        trials = np.maximum(np.rint(weights), 1).astype(np.int64)
        return rng.binomial(trials, np.clip(mu, 0.0, 1.0)) / trials
    if name == "poisson":
        return rng.poisson(mu).astype(np.float64)
    if name == "gamma":
        shape = weights / scale
        return rng.gamma(shape, mu / shape)
    if name == "inverse_gaussian":
        return rng.wald(mu, weights / scale)
    if name == "negbin":
        theta = gam.shape_parameters["theta"]
        return rng.negative_binomial(theta, theta / (theta + mu)).astype(np.float64)
    return None


def reference_quantiles(gam, n_simulations: int, seed: int) -> tuple[np.ndarray, str]:
    """Expected order statistics of the residuals under the fitted model, and their name.

    Responses are simulated from the fitted family at the fitted means `n_simulations` times;
    the sorted residuals of each draw are averaged. Families without a simulator fall back to
    normal quantiles scaled by the residuals' spread."""
    if not isinstance(n_simulations, int) or n_simulations < 1:
        raise ValueError(
            f"n_simulations must be a positive integer; got n_simulations={n_simulations!r}"
        )
    rng = np.random.default_rng(seed)
    x, y, weights, offset = fit_data(gam)
    mu = gam.response_mean(x, offset)
    sorted_draws = []
    for _ in range(n_simulations):
        simulated = _simulate_responses(gam, mu, weights, rng)
        if simulated is None:
            break
        sorted_draws.append(np.sort(_signed_deviance_root(gam, simulated, mu, weights)))
    if sorted_draws:
        return np.mean(sorted_draws, axis=0), "simulated reference quantiles"
    observed, _ = residuals(gam)
    return normal_scores(len(y)) * np.std(observed), "normal quantiles"


# -- basis dimension ------------------------------------------------------------------------


def _neighbour_index(residual: np.ndarray, neighbour: np.ndarray) -> float:
    """Half the mean squared difference between each residual and its covariate neighbour's,
    over the residual variance: near 1 when residuals do not depend on the covariates, below
    1 when neighbours share a pattern the smooth left in the residuals."""
    return float(np.mean((residual - residual[neighbour]) ** 2) / (2.0 * np.var(residual)))


def _nearest_neighbours(points: np.ndarray) -> np.ndarray:
    """Index of each row's nearest other row, covariates scaled to unit spread."""
    spread = points.std(axis=0)
    scaled = points / np.where(spread > 0, spread, 1.0)
    _, nearest = spatial.cKDTree(scaled).query(scaled, k=2)
    own = nearest[:, 0] == np.arange(len(points))
    # With tied locations the query may list another row first and the row itself second.
    return np.where(own, nearest[:, 1], nearest[:, 0])


def basis_check(gam, n_permutations: int = 400, seed: int = 0) -> pd.DataFrame:
    """Whether each smooth's basis dimension k is large enough.

    For each smooth (random effects and parametric terms have no k to check), residuals are
    paired with the residual of the nearest observation in the term's covariates. If k is too
    small, the pattern the smooth could not follow stays in the residuals, neighbours agree
    more than chance, and the index falls below 1. Its p-value is the share of random
    reorderings of the residuals whose index is at most the observed one.

    Parameters
    ----------
    gam : krelm.GAM
        The fitted model.
    n_permutations : int, default 400
        Random reorderings of the residuals behind each p-value (smallest p-value
        1 / (n_permutations + 1)).
    seed : int, default 0
        Seed of the reorderings, so a check can be repeated exactly.

    Returns
    -------
    pandas.DataFrame
        One row per smooth term (by label) with columns "k'" (coefficients of the term), "edf",
        "k-index", "p-value" and "k too small" (p-value below 0.05).
    """
    if not isinstance(n_permutations, int) or n_permutations < 1:
        raise ValueError(
            f"n_permutations must be a positive integer; got n_permutations={n_permutations!r}"
        )
    rng = np.random.default_rng(seed)
    residual, _ = residuals(gam)
    x = fit_data(gam)[0]
    rows = {}
    for layout in term_layouts(gam):
        if layout.kind in ("random", "parametric"):
            continue
        smooth_columns = layout.columns[: len(layout.variables)]
        neighbour = _nearest_neighbours(x[:, list(smooth_columns)])
        observed = _neighbour_index(residual, neighbour)
        permuted = [
            _neighbour_index(rng.permutation(residual), neighbour) for _ in range(n_permutations)
        ]
        p_value = (1.0 + np.sum(np.asarray(permuted) <= observed)) / (1.0 + n_permutations)
        first, last = layout.coefficients
        rows[layout.label] = {
            "k'": last - first,
            "edf": layout.edf,
            "k-index": observed,
            "p-value": float(p_value),
            "k too small": bool(p_value < BASIS_CHECK_ALPHA),
        }
    columns = ["k'", "edf", "k-index", "p-value", "k too small"]
    return pd.DataFrame.from_dict(rows, orient="index", columns=columns)


def normal_scores(count: int) -> np.ndarray:
    """Normal quantiles at the plotting positions (i − ½)/count, i = 1..count."""
    return special.ndtri((np.arange(1, count + 1) - 0.5) / count)

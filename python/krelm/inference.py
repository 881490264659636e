"""The few numbers the Python layer computes from a native fit: the intercept-only mean,
ordinal category probabilities and the approximate Wald test of a smooth term. Deviances and
log-likelihoods are the core's own (this module only hands them the arrays).

Everything else (coefficients, covariance, edf, scale, predictions) comes from the native fit.
"""

from __future__ import annotations

import numpy as np
from scipy import special

from . import _krelm_native as _native
from .families import FamilyInfo, ocat_cut_points

_MEAN_FLOOR = 1e-300
_NULL_MODEL_ITERATIONS = 50
_NULL_MODEL_TOLERANCE = 1e-12


def unit_deviances(
    info: FamilyInfo, y: np.ndarray, mu: np.ndarray, shape: dict[str, float]
) -> np.ndarray:
    """Per-observation deviance contributions, from the family's own code in the core; NaNs
    for families without a mean deviance."""
    return _native._unit_deviances(
        info.name, _float_vector(y), _float_vector(mu), {k: float(v) for k, v in shape.items()}
    )


def _float_vector(values) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float64)


def null_mean(info: FamilyInfo, y: np.ndarray, weights: np.ndarray, offset: np.ndarray | None):
    """Fitted mean of the intercept-only model. Without an offset it is the weighted mean of y
    for every family here; with one, the intercept solves its score equation by Fisher
    scoring."""
    if offset is None:
        return np.full_like(y, np.average(y, weights=weights))
    intercept = null_intercept(lambda at: null_score(info, y, weights, offset, at))
    return null_link_mean(info, intercept + offset)


def null_link_mean(info: FamilyInfo, eta: np.ndarray) -> np.ndarray:
    """The mean at linear predictor `eta` under the family's link."""
    return {"identity": lambda e: e, "log": np.exp, "logit": special.expit}[info.link](eta)


def null_score(
    info: FamilyInfo, y: np.ndarray, weights: np.ndarray, offset: np.ndarray, intercept: float
) -> tuple[float, float]:
    """The score and Fisher information of the intercept-only model at `intercept`, summed
    over the given rows (sums of several sets of rows add)."""
    mu = null_link_mean(info, intercept + offset)
    derivative = {"identity": np.ones_like(mu), "log": mu, "logit": mu * (1.0 - mu)}[info.link]
    variance = _variance(info, mu)
    score = np.sum(weights * (y - mu) * derivative / variance)
    information = np.sum(weights * derivative**2 / variance)
    return score, information


def null_intercept(score_at) -> float:
    """The intercept of the intercept-only model with an offset, by Fisher scoring from 0;
    ``score_at(intercept)`` gives the score and information of all rows there."""
    intercept = 0.0
    for _ in range(_NULL_MODEL_ITERATIONS):
        score, information = score_at(intercept)
        step = score / information
        intercept += step
        if abs(step) < _NULL_MODEL_TOLERANCE * (1.0 + abs(intercept)):
            break
    return intercept


def _variance(info: FamilyInfo, mu: np.ndarray) -> np.ndarray:
    mu = np.maximum(mu, _MEAN_FLOOR)
    if info.link == "logit":
        return mu * (1.0 - mu)
    return {"poisson": mu, "quasipoisson": mu, "gamma": mu**2, "inverse_gaussian": mu**3}.get(
        info.name, np.ones_like(mu) if info.link == "identity" else mu
    )


def log_likelihood(
    info: FamilyInfo,
    y: np.ndarray,
    mu: np.ndarray,
    weights: np.ndarray,
    scale: float,
    shape: dict[str, float],
    variance: float | None = None,
) -> float:
    """Log-likelihood at the fitted means, from the family's own code in the core; NaN for the
    quasi, Tweedie and quantile families, which have no likelihood here. The Gaussian uses the
    maximum-likelihood variance of these rows, or `variance` when given (that of all rows, for a
    sum over sets of rows)."""
    return float(
        _native._log_likelihood(
            info.name,
            _float_vector(y),
            _float_vector(mu),
            _float_vector(weights),
            float(scale),
            {k: float(v) for k, v in shape.items()},
            variance,
        )
    )


def ocat_probabilities(eta: np.ndarray, thresholds: np.ndarray) -> np.ndarray:
    """P(category k | η) = F(c_k − η) − F(c_{k−1} − η) for the logistic F, one column per
    category; differences of upper-tail terms where both are small, to keep precision."""
    cuts = ocat_cut_points(thresholds)
    upper = cuts[None, 1:] - eta[:, None]
    lower = cuts[None, :-1] - eta[:, None]
    below = special.expit(upper) - special.expit(lower)
    above = special.expit(-lower) - special.expit(-upper)
    return np.where(lower > 0, above, below)


def smooth_wald_test(
    beta: np.ndarray, covariance: np.ndarray, edf: float, residual_df: float | None
) -> tuple[float, float, float]:
    """Approximate Wald test of β = 0 for one smooth term: T = βᵀV_r⁻β through the rank-r
    pseudo-inverse of its covariance block, r = edf rounded to an integer (at least 1, at most
    the block size). Returns (reference df r, statistic, p-value): F = T/r on (r, residual df)
    when the scale is estimated (`residual_df` given), χ²_r otherwise."""
    from scipy import stats

    rank = int(min(max(1, round(edf)), len(beta)))
    eigenvalues, eigenvectors = np.linalg.eigh(covariance)
    order = np.argsort(eigenvalues)[::-1][:rank]
    projected = eigenvectors[:, order].T @ beta
    statistic = float(np.sum(projected**2 / eigenvalues[order]))
    if residual_df is None:
        return float(rank), statistic, float(stats.chi2.sf(statistic, rank))
    f_statistic = statistic / rank
    return float(rank), f_statistic, float(stats.f.sf(f_statistic, rank, residual_df))

"""`GAM.sample`: draws from the approximate posterior of the coefficients, β ~ N(β̂, V), and
the linear predictor and mean they give at new data, for the uncertainty of any functional
of the fit (a peak's position, an area under a curve, a ratio of two predictions)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from .link import inverse_link

if TYPE_CHECKING:
    from .model import GAM


@dataclass(frozen=True)
class PosteriorDraws:
    """Posterior draws at new data.

    Attributes
    ----------
    coef : pandas.DataFrame
        One row per draw, one column per coefficient (named as `krelm.GAM.coef`).
    link : pandas.DataFrame
        One row per draw, one column per row of the data (its index): the linear predictor,
        offsets included, NaN for rows with a missing value. A random effect at a level not
        seen when fitting is drawn from its normal distribution as well.
    response : pandas.DataFrame
        ``link`` through the inverse link: the mean of each row in each draw.
    """

    coef: pd.DataFrame
    link: pd.DataFrame
    response: pd.DataFrame


def coefficient_draws(beta: np.ndarray, covariance: np.ndarray, n_draws: int, rng) -> np.ndarray:
    """n_draws × p draws of N(β, V) through V's symmetric square root (V may be singular)."""
    values, vectors = np.linalg.eigh((covariance + covariance.T) / 2.0)
    root = vectors * np.sqrt(np.maximum(values, 0.0))
    return beta + rng.standard_normal((n_draws, len(beta))) @ root.T


def sample(
    model: GAM,
    data: Any,
    n_draws: int = 1000,
    seed: int | None = None,
    exclude: list[str] | None = None,
) -> PosteriorDraws:
    """Posterior draws of the coefficients and of the linear predictor at `data`; see
    `krelm.GAM.sample`."""
    if isinstance(n_draws, bool) or not isinstance(n_draws, (int, np.integer)) or n_draws < 1:
        raise ValueError(f"n_draws must be a positive integer; got n_draws={n_draws!r}")
    rng = np.random.default_rng(seed)
    design = model.design(data, exclude)
    beta = coefficient_draws(model.native.beta, model.native.vcov(), int(n_draws), rng)
    eta = beta @ design.matrix.T + design.offset
    eta += rng.standard_normal(eta.shape) * np.sqrt(design.extra_variance)
    link = design.spread(eta.T, list(range(n_draws))).T
    link.columns = design.index
    names = model.coef.index
    return PosteriorDraws(
        coef=pd.DataFrame(beta, columns=names),
        link=link,
        response=inverse_link(model.link)(link),
    )

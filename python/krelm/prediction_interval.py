"""Intervals for new observations: `GAM.predict(..., interval="prediction")`.

A new observation y at covariates x varies with the family's own noise around μ = g⁻¹(η) and
with the uncertainty of η = xᵀβ (plus the variance of a random effect at an unseen level).
Its predictive distribution is the family's distribution averaged over the normal posterior
of η, F(y) = E_η[F(y | g⁻¹(η))]. For the Gaussian family that average is normal with
variance Var(η) + φ, taken with Student's t on the residual degrees of freedom because φ is
estimated. For the scaled t, Gamma, inverse Gaussian, Poisson and negative binomial families
the average is taken by Gauss–Hermite quadrature over η and the interval's ends are the
exact quantiles of that mixture, found by bisection (on the integers for counts, so a count
interval holds at least its level). No simulation is involved: the same model and data give
the same interval. A new observation has prior weight one.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from scipy import stats

from .link import check_level, inverse_link
from .newdata import NewData

if TYPE_CHECKING:
    from .model import GAM

_QUADRATURE_NODES = 40
_BISECTION_STEPS = 80
_COUNT_FAMILIES = ("poisson", "negbin")
SUPPORTED_FAMILIES = ("gaussian", "tdist", "gamma", "inverse_gaussian", "poisson", "negbin")


def prediction_interval(model: GAM, design: NewData, level: float):
    """Columns fit (the predicted mean), lower and upper of the interval for a new
    observation at each row of `design`, at coverage `level`."""
    level = check_level(level)
    family = model.family
    if family not in SUPPORTED_FAMILIES:
        raise ValueError(
            "interval='prediction' needs a family with a distribution for new observations "
            f"({', '.join(SUPPORTED_FAMILIES)}); got family={family!r}"
        )
    eta = design.linear_predictor(model.native.beta)
    variance = design.link_variance(model.native.vcov())
    mean = inverse_link(model.link)(eta)
    tail = (1.0 - level) / 2.0
    if family == "gaussian":
        residual_df = model.n - model.edf_total
        half = stats.t.ppf(1.0 - tail, residual_df) * np.sqrt(variance + model.scale)
        return design.spread(np.column_stack([mean, mean - half, mean + half]), _COLUMNS)
    distribution = _distribution(model)
    nodes, weights = np.polynomial.hermite.hermgauss(_QUADRATURE_NODES)
    node_eta = eta[:, None] + np.sqrt(2.0 * variance)[:, None] * nodes[None, :]
    node_mean = inverse_link(model.link)(node_eta)
    weights = weights / np.sqrt(np.pi)
    ends = [
        _mixture_quantile(distribution, node_mean, weights, p, family in _COUNT_FAMILIES)
        for p in (tail, 1.0 - tail)
    ]
    return design.spread(np.column_stack([mean, *ends]), _COLUMNS)


_COLUMNS = ["fit", "lower", "upper"]


def _distribution(model: GAM):
    """The family's distribution of one observation as a function of its mean."""
    family, phi = model.family, model.scale
    if family == "tdist":
        nu, sigma = model.shape_parameters["nu"], np.sqrt(model.shape_parameters["sigma2"])
        return lambda mu: stats.t(nu, loc=mu, scale=sigma)
    if family == "gamma":
        return lambda mu: stats.gamma(1.0 / phi, scale=mu * phi)
    if family == "inverse_gaussian":
        return lambda mu: stats.invgauss(mu * phi, scale=1.0 / phi)
    if family == "poisson":
        return lambda mu: stats.poisson(mu)
    theta = model.shape_parameters["theta"]
    return lambda mu: stats.nbinom(theta, theta / (theta + mu))


def _mixture_quantile(distribution, node_mean, weights, p: float, discrete: bool):
    """The p-quantile of Σ_k w_k F(· | μ_k) per row: it lies between the smallest and the
    largest of the components' p-quantiles, where bisection starts."""
    components = distribution(node_mean)
    quantiles = components.ppf(p)
    low, high = quantiles.min(axis=1), quantiles.max(axis=1)

    def reaches(y):
        return (components.cdf(y[:, None]) * weights).sum(axis=1) >= p

    for _ in range(_BISECTION_STEPS):
        if discrete:
            if np.all(high - low < 1.0):
                break
            middle = np.floor((low + high) / 2.0)
        else:
            middle = (low + high) / 2.0
        above = reaches(middle)
        high = np.where(above, middle, high)
        low = np.where(above, low, middle + 1.0 if discrete else middle)
    return high

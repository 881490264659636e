"""`GAM.derivative` and simultaneous bands: the slope (or curvature) of one smooth term along
its variable, with pointwise or simultaneous intervals.

The derivative of a term's contribution f(x) = X(x)β is taken on its basis: central
differences of the term's columns of the linear-predictor matrix, D = (X(x + h) − X(x − h))
/ 2h, so that f' = Dβ and Var(f') = DVDᵀ. The basis is piecewise cubic, so the difference's
error is h²/6 · f''' with f''' bounded; at h = 1e-5 of the variable's range it is far below
rounding of the fit itself. A simultaneous band replaces the normal multiplier by the
`level` quantile of max_i |D_i(β̃ − β̂)| / se_i over posterior draws β̃: it covers the whole
curve on the rows given at that level.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from .link import check_level, normal_multiplier
from .newdata import spread_rows
from .posterior import coefficient_draws

if TYPE_CHECKING:
    from .model import GAM

_RELATIVE_STEP = {1: 1e-5, 2: 1e-3}
_BAND_DRAWS = 10_000
_BAND_SEED = 20_240_611


def smooth_variable(model: GAM, term: str) -> str:
    """The variable a one-dimensional smooth runs along (its ``by`` column aside)."""
    kinds = model.smooth_variables
    if term not in model.terms:
        raise ValueError(f"term must be one of {model.terms}; got term={term!r}")
    if term not in kinds or len(kinds[term]) != 1:
        raise ValueError(
            f"term must be a smooth of one variable ({', '.join(kinds) or 'none here'}); "
            f"got term={term!r}"
        )
    return kinds[term][0]


def term_block(model: GAM, term: str, data: pd.DataFrame) -> tuple[np.ndarray, Any]:
    """The term's columns of the linear-predictor matrix at `data`, and the rows' design."""
    first, last = model.term_range(term)
    design = model.design(data)
    return design.matrix[:, first:last], design


def derivative(
    model: GAM,
    term: str,
    data: Any,
    order: int = 1,
    level: float | None = 0.95,
    simultaneous: bool = False,
) -> pd.DataFrame:
    """See `krelm.GAM.derivative`."""
    from .frame import as_data_frame

    variable = smooth_variable(model, term)
    if order not in (1, 2):
        raise ValueError(f"order must be 1 or 2; got order={order!r}")
    frame = as_data_frame(data)
    if variable not in frame.columns:
        raise ValueError(f"data: column '{variable}' of term {term!r} is missing")
    values = frame[variable].to_numpy(dtype=float)
    step = _RELATIVE_STEP[order] * model.variable_range(variable)
    above, design = term_block(model, term, frame.assign(**{variable: values + step}))
    below, _ = term_block(model, term, frame.assign(**{variable: values - step}))
    if order == 1:
        block = (above - below) / (2.0 * step)
    else:
        centre, _ = term_block(model, term, frame)
        block = (above - 2.0 * centre + below) / step**2
    return _with_band(model, term, block, design, level, simultaneous, "derivative")


def effect_with_band(
    model: GAM, term: str, data: Any, level: float | None, simultaneous: bool
) -> pd.DataFrame:
    """A term's contribution with its standard error and (for a level) its band."""
    block, design = term_block(model, term, data)
    return _with_band(model, term, block, design, level, simultaneous, "fit")


def _with_band(model, term, block, design, level, simultaneous, name) -> pd.DataFrame:
    first, last = model.term_range(term)
    beta = model.native.beta[first:last]
    covariance = model.native.vcov()[first:last, first:last]
    estimate = block @ beta
    se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", block, covariance, block), 0.0))
    columns = [name, "se"]
    table = [estimate, se]
    if level is not None:
        multiplier = (
            simultaneous_multiplier(block, beta, covariance, se, level)
            if simultaneous
            else normal_multiplier(level)
        )
        table += [estimate - multiplier * se, estimate + multiplier * se]
        columns += ["lower", "upper"]
    return spread_rows(np.column_stack(table), design.complete, design.index, columns)


def simultaneous_multiplier(block, beta, covariance, se, level) -> float:
    """The `level` quantile of the largest standardised deviation of the curve over its
    rows, across posterior draws of the term's coefficients (a fixed seed: the band is the
    same on every call)."""
    level = check_level(level)
    rng = np.random.default_rng(_BAND_SEED)
    draws = coefficient_draws(np.zeros_like(beta), covariance, _BAND_DRAWS, rng)
    held = se > 0
    deviations = np.abs(draws @ block[held].T) / se[held]
    return float(np.quantile(deviations.max(axis=1), level))

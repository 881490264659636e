"""`GAM.contrast`: the difference between the model's predictions at two sets of covariates,
with a Wald interval, as a table.

On the link scale the contrast is (x_a − x_b)ᵀβ plus the difference of the offsets, and its
variance (x_a − x_b)ᵀV(x_a − x_b) (plus the random-effect variances of unseen levels at
either side). On the response scale a log link turns the difference into a ratio of means
and a logit link into an odds ratio, with the interval's ends mapped the same way; an
identity link's difference is the same on both scales.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
from scipy import stats

from .link import normal_multiplier

if TYPE_CHECKING:
    from .model import GAM

_SCALES = ("link", "response")
_RESPONSE_MEASURE = {"identity": "difference", "log": "ratio", "logit": "odds_ratio"}


def contrast(
    model: GAM,
    data_a: Any,
    data_b: Any,
    level: float = 0.95,
    scale: str = "link",
    exclude: list[str] | None = None,
):
    """Row-by-row contrasts of predictions at `data_a` against `data_b`; see
    `krelm.GAM.contrast`."""
    if scale not in _SCALES:
        raise ValueError(f"scale must be 'link' or 'response'; got scale={scale!r}")
    multiplier = normal_multiplier(level)
    side_a, side_b = model.design(data_a, exclude), model.design(data_b, exclude)
    rows_a, rows_b = len(side_a.index), len(side_b.index)
    if rows_a != rows_b and 1 not in (rows_a, rows_b):
        raise ValueError(
            "data_a and data_b must have the same number of rows, or one of them a single row; "
            f"got {rows_a} and {rows_b} rows"
        )
    anchor = side_a if rows_a >= rows_b else side_b
    complete = np.broadcast_to(side_a.complete, anchor.complete.shape) & np.broadcast_to(
        side_b.complete, anchor.complete.shape
    )
    difference_matrix = _rows(side_a, complete) - _rows(side_b, complete)
    estimate = difference_matrix @ model.native.beta + (
        _rows(side_a, complete, "offset") - _rows(side_b, complete, "offset")
    )
    quadratic = np.einsum("ij,jk,ik->i", difference_matrix, model.native.vcov(), difference_matrix)
    variance = (
        np.maximum(quadratic, 0.0)
        + _rows(side_a, complete, "extra_variance")
        + _rows(side_b, complete, "extra_variance")
    )
    se = np.sqrt(variance)
    with np.errstate(divide="ignore", invalid="ignore"):
        p_value = 2.0 * stats.norm.sf(np.abs(estimate / se))
    lower, upper = estimate - multiplier * se, estimate + multiplier * se
    measure = "difference"
    if scale == "response":
        measure = _RESPONSE_MEASURE[model.link]
        if measure != "difference":
            estimate, lower, upper = np.exp(estimate), np.exp(lower), np.exp(upper)
    table = np.column_stack([estimate, lower, upper, se, p_value])
    from .newdata import spread_rows

    return spread_rows(table, complete, anchor.index, [measure, "lower", "upper", "se", "p_value"])


def _rows(design, complete: np.ndarray, field: str = "matrix") -> np.ndarray:
    """One side's values of `field` on the complete rows of the contrast, a single row
    repeated to the other side's length."""
    values = getattr(design, field)
    if len(design.complete) == 1:
        if not design.complete[0]:
            return np.zeros((int(complete.sum()), *values.shape[1:]))
        return np.repeat(values, int(complete.sum()), axis=0)
    return values[complete[design.complete]]

"""Inverse links and normal multipliers shared by the intervals, contrasts and draws."""

from __future__ import annotations

from typing import Any

import numpy as np
from scipy import special


def inverse_link(link: str):
    """μ = g⁻¹(η) for the links the families use."""
    return {"identity": lambda eta: eta, "log": np.exp, "logit": special.expit}[link]


def check_level(level: Any) -> float:
    if isinstance(level, bool) or not isinstance(level, (int, float)) or not 0 < level < 1:
        raise ValueError(f"level must be in (0, 1); got level={level!r}")
    return float(level)


def normal_multiplier(level: Any) -> float:
    """z of a two-sided normal interval of coverage `level`."""
    from scipy import stats

    return float(stats.norm.ppf(0.5 + check_level(level) / 2.0))

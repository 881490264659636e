"""Family names as `krelm.gam` accepts them: which native entry fits each, which options it
takes, whether its scale is estimated, and how its fitted shape parameters read on their
natural scale. The arithmetic on fitted values lives in `krelm.inference`.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class FamilyInfo:
    """What the Python layer needs to know about one response family."""

    name: str
    link: str  # "identity", "log" or "logit"
    additive: bool  # False: a lone smooth goes to the native fit, whose rules it keeps
    scale_estimated: bool  # t/F tests when True, z/χ² when False
    options: tuple[str, ...] = ()  # keyword arguments of the native fit
    shape_count: int = 0  # fitted shape parameters that count in the AIC


_FAMILIES = {
    info.name: info
    for info in [
        FamilyInfo("gaussian", "identity", True, True),
        FamilyInfo("binomial", "logit", True, False),
        FamilyInfo("poisson", "log", True, False),
        FamilyInfo("quasipoisson", "log", True, True),
        FamilyInfo("quasibinomial", "logit", True, True),
        FamilyInfo("gamma", "log", True, True),
        FamilyInfo("inverse_gaussian", "log", True, True),
        FamilyInfo("negbin", "log", False, False, ("theta",), 1),
        # σ² is estimated: the term tests of the scaled t read t and F with the residual df.
        FamilyInfo("tdist", "identity", False, True, ("nu", "sigma2"), 2),
        FamilyInfo("tweedie", "log", False, True, ("tweedie_p", "tweedie_phi"), 2),
        FamilyInfo("ocat", "identity", False, False, ("r",)),
        FamilyInfo("elf", "identity", False, False, ("tau", "elf_sigma", "elf_lambda")),
    ]
}
_ALIASES = {"bernoulli": "binomial", "inverse.gaussian": "inverse_gaussian", "quantile": "elf"}

# The native Tweedie fit iterates on (log φ, θ_p) and decodes them with these bounds.
_TWEEDIE_PHI_FLOOR = 1e-6
_TWEEDIE_POWER_BOUNDS = (1.05, 1.95)


def family_info(name: str) -> FamilyInfo:
    """The family called `name` (aliases such as "bernoulli" accepted).

    Raises
    ------
    ValueError
        For a name no family has.
    """
    if not isinstance(name, str):
        raise TypeError(f"argument 'family': expected a str; got {type(name).__name__}")
    canonical = _ALIASES.get(name, name)
    if canonical not in _FAMILIES:
        known = ", ".join([*_FAMILIES, *_ALIASES])
        raise ValueError(f"family must be one of {known}; got family={name!r}")
    return _FAMILIES[canonical]


def check_family_options(info: FamilyInfo, options: dict[str, object]) -> None:
    """Refuses options that the family does not read, naming them."""
    unknown = sorted(set(options) - set(info.options))
    if unknown:
        accepted = ", ".join(info.options) or "none"
        raise ValueError(
            f"family {info.name!r} takes the options {accepted}; got {', '.join(unknown)}"
        )


def natural_shape_parameters(info: FamilyInfo, shape_params: np.ndarray) -> dict[str, float]:
    """The fitted shape parameters on their natural scale: θ for negbin, p and φ for Tweedie,
    ν and σ² for the scaled t. Other families give an empty mapping."""
    if info.name == "negbin":
        return {"theta": float(np.exp(shape_params[0]))}
    if info.name == "tweedie":
        log_phi, power_logit = shape_params
        low, high = _TWEEDIE_POWER_BOUNDS
        power = min(high, max(low, 1.0 + 1.0 / (1.0 + np.exp(-power_logit))))
        return {"p": float(power), "phi": float(max(np.exp(log_phi), _TWEEDIE_PHI_FLOOR))}
    if info.name == "tdist":
        log_sigma2, log_nu_minus_2 = shape_params
        return {"nu": float(2.0 + np.exp(log_nu_minus_2)), "sigma2": float(np.exp(log_sigma2))}
    return {}


def ocat_cut_points(thresholds: np.ndarray) -> np.ndarray:
    """Category boundaries (−∞, −1, −1 + e^θ₁, …, +∞) from the R − 2 log-gap thresholds."""
    finite = -1.0 + np.concatenate([[0.0], np.cumsum(np.exp(thresholds))])
    return np.concatenate([[-np.inf], finite, [np.inf]])

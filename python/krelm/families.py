"""Family names as `krelm.gam` accepts them, read from the core's family table: which
driver fits each, which options it takes, whether its scale is estimated, and its fitted
shape parameters on their natural scale. The arithmetic on fitted values lives in
`krelm.inference`.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from . import _krelm_native as _native


@dataclass(frozen=True)
class FamilyInfo:
    """What the Python layer needs to know about one response family: a row of the core's
    family table."""

    name: str  # the canonical name
    aliases: tuple[str, ...]  # the other names the family answers to
    display_name: str  # as the core's messages name it: "Poisson", "NegBin", ...
    link: str  # "identity", "log" or "logit"
    driver: str  # "glm", "shape", "ocat" or "quantile"
    scale_estimated: bool  # t/F tests when True, z/χ² when False
    options: tuple[str, ...]  # keyword options the family reads
    shape_names: tuple[str, ...]  # fitted shape parameters on their natural scale

    @property
    def shape_count(self) -> int:
        """Fitted shape parameters that count in the AIC."""
        return len(self.shape_names)


def _family_table() -> dict[str, FamilyInfo]:
    rows = {}
    for row in _native._family_table():
        name, *aliases = row["names"]
        rows[name] = FamilyInfo(
            name=name,
            aliases=tuple(aliases),
            display_name=row["display_name"],
            link=row["link"],
            driver=row["driver"],
            scale_estimated=row["scale_estimated"],
            options=tuple(row["options"]),
            shape_names=tuple(row["shape_names"]),
        )
    return rows


_FAMILIES = _family_table()
_ALIASES = {alias: info.name for info in _FAMILIES.values() for alias in info.aliases}


def family_names() -> list[str]:
    """Every name a family answers to, canonical names first."""
    return [*_FAMILIES, *_ALIASES]


def family_info(name: str) -> FamilyInfo:
    """The family called `name` (aliases such as "bernoulli" or "nb" accepted).

    Raises
    ------
    ValueError
        For a name no family has.
    """
    if not isinstance(name, str):
        raise TypeError(f"argument 'family': expected a str; got {type(name).__name__}")
    canonical = _ALIASES.get(name, name)
    if canonical not in _FAMILIES:
        known = ", ".join(family_names())
        raise ValueError(f"family must be one of {known}; got family={name!r}")
    return _FAMILIES[canonical]


def any_family_option(name: str) -> bool:
    """Whether some family reads an option called `name`."""
    return any(name in info.options for info in _FAMILIES.values())


def check_family_options(name: str, options: dict[str, object]) -> None:
    """Refuses options that the family called `name` does not read, naming them, with the
    message every entry gives (``fit``, ``fit_additive``, ``fit_chunked``, ...)."""
    _native._check_family_options(name, list(options))


def natural_shape_parameters(info: FamilyInfo, shape_params: np.ndarray) -> dict[str, float]:
    """The fitted shape parameters on their natural scale, decoded by the core as the fit
    decodes them: θ for negbin, p and φ for Tweedie, ν and σ² for the scaled t. Other
    families give an empty mapping."""
    if not info.shape_names:
        return {}
    values = _native._natural_shape_values(info.name, [float(v) for v in shape_params])
    return dict(zip(info.shape_names, values, strict=True))


def ocat_cut_points(thresholds: np.ndarray) -> np.ndarray:
    """Category boundaries (−∞, −1, −1 + e^θ₁, …, +∞) from the R − 2 log-gap thresholds."""
    finite = -1.0 + np.concatenate([[0.0], np.cumsum(np.exp(thresholds))])
    return np.concatenate([[-np.inf], finite, [np.inf]])

"""krelm: generalized additive models with penalised regression splines.

Fits smooth regression models from formulas on DataFrames (`krelm.gam`) or from NumPy
arrays (`krelm.fit`, `krelm.fit_additive`): cubic regression splines, random effects and
tensor products, twelve response families, smoothing parameters chosen by REML / Laplace
marginal likelihood, Wald intervals and term tests, and fits that pickle. Data that does
not fit in memory is fitted block by block (`krelm.fit_chunked`) or from Dask collections
(`krelm.dask`).
"""

import functools
from importlib.metadata import PackageNotFoundError, version

from . import _krelm_native
from ._krelm_native import FittedGam
from ._warnings import ConvergenceWarning, LongFitWarning, SeparationWarning, warn_if_unconverged
from .chunked import fit_chunked
from .model import GAM, gam


def _warning_when_unconverged(name: str):
    """The native entry `name`, warning with ConvergenceWarning when its fit did not converge
    (krelm.gam calls the native entries itself and words its own warning)."""
    native = getattr(_krelm_native, name)

    @functools.wraps(native)
    def entry(*args, **kwargs):
        return warn_if_unconverged(getattr(_krelm_native, name)(*args, **kwargs), f"krelm.{name}")

    # wraps copies the binding layer's internal qualified name; the public one is krelm.name.
    entry.__qualname__ = name
    return entry


fit = _warning_when_unconverged("fit")
fit_additive = _warning_when_unconverged("fit_additive")

try:
    __version__ = version("krelm")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0+unknown"

__all__ = [
    "GAM",
    "ConvergenceWarning",
    "FittedGam",
    "LongFitWarning",
    "SeparationWarning",
    "__version__",
    "fit",
    "fit_additive",
    "fit_chunked",
    "gam",
]

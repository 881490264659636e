"""krelm: generalized additive models with penalised regression splines.

Fits smooth regression models from formulas on DataFrames (`krelm.gam`) or from NumPy
arrays (`krelm.fit`, `krelm.fit_additive`): cubic regression splines, random effects and
tensor products, twelve response families, smoothing parameters chosen by REML / Laplace
marginal likelihood, Wald intervals and term tests, and fits that pickle. Data that does
not fit in memory is fitted block by block (`krelm.fit_chunked`) or from Dask collections
(`krelm.dask`).
"""

from importlib.metadata import PackageNotFoundError, version

from ._krelm_native import FittedGam, fit, fit_additive
from ._warnings import ConvergenceWarning, SeparationWarning
from .chunked import fit_chunked
from .model import GAM, gam

try:
    __version__ = version("krelm")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0+unknown"

__all__ = [
    "GAM",
    "ConvergenceWarning",
    "FittedGam",
    "SeparationWarning",
    "__version__",
    "fit",
    "fit_additive",
    "fit_chunked",
    "gam",
]

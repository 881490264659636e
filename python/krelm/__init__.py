"""krelm: generalized additive models with penalised regression splines.

Fits smooth regression models from formulas on DataFrames (`krelm.gam`) or from NumPy
arrays (`krelm.fit`, `krelm.fit_additive`): cubic regression splines, random effects and
tensor products, twelve response families, smoothing parameters chosen by REML / Laplace
marginal likelihood, Wald intervals and term tests, and fits that pickle. Data that does
not fit in memory is fitted block by block (`krelm.fit_chunked`) or from Dask collections
(`krelm.dask`).
"""

import functools
import inspect
from importlib.metadata import PackageNotFoundError, version

from . import _krelm_native
from ._krelm_native import FittedGam
from ._progress import FitProgress
from ._warnings import ConvergenceWarning, LongFitWarning, SeparationWarning, warn_if_unconverged
from .chunked import fit_chunked
from .compare import compare
from .model import GAM, gam


def _warning_when_unconverged(name: str):
    """The native entry `name`, warning with ConvergenceWarning when its fit did not converge
    (krelm.gam calls the native entries itself and words its own warning). Its keyword
    ``verbose`` (0, 1 or 2, as for `krelm.gam`) takes the place of the native ``progress``."""
    native = getattr(_krelm_native, name)
    entry_name = f"krelm.{name}"

    @functools.wraps(native)
    def entry(*args, verbose: int = 0, **kwargs):
        with FitProgress(entry_name, verbose) as progress:
            fitted = getattr(_krelm_native, name)(*args, progress=progress.session, **kwargs)
            progress.finished(fitted)
        return warn_if_unconverged(fitted, entry_name)

    # wraps copies the binding layer's internal qualified name; the public one is krelm.name.
    entry.__qualname__ = name
    native_parameters = inspect.signature(native).parameters.values()
    entry.__signature__ = inspect.Signature(
        [p for p in native_parameters if p.name != "progress"]
        + [inspect.Parameter("verbose", inspect.Parameter.KEYWORD_ONLY, default=0)]
    )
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
    "compare",
    "fit",
    "fit_additive",
    "fit_chunked",
    "gam",
]

"""Warning categories of krelm, and how they are issued: at the line of the caller's code
that called into krelm, never at a line inside the package."""

import os
import sys
import warnings

_PACKAGE_DIRECTORY = os.path.dirname(os.path.abspath(__file__)) + os.sep


class ConvergenceWarning(UserWarning):
    """A fit returned a result whose iterations did not converge: its numbers may be off."""


class LongFitWarning(UserWarning):
    """A fit is about to start whose predicted run time is several minutes or more."""


def _caller_stacklevel() -> int:
    """The stacklevel of the innermost frame outside the package, seen from the caller of
    warn_at_caller."""
    frame = sys._getframe(2)
    level = 2
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIRECTORY):
        frame = frame.f_back
        level += 1
    return level


def warn_at_caller(message: str, category: type[Warning]) -> None:
    """Issues `message` as `category` at the first frame outside krelm (a user's call of
    krelm.fit, krelm.gam, ...), so the filters and the shown line are the user's."""
    warnings.warn(message, category, stacklevel=_caller_stacklevel())


def warn_if_unconverged(fitted, entry: str):
    """Warns with ConvergenceWarning when `fitted` did not converge; returns `fitted`."""
    if not fitted.converged:
        warn_at_caller(
            f"{entry}: the fit did not converge (the search stopped at iteration "
            f"{fitted.n_iters}); its numbers may be off: try a smaller k, rescaled covariates, "
            "or fewer terms",
            ConvergenceWarning,
        )
    return fitted


class SeparationWarning(ConvergenceWarning):
    """A binomial fit whose classes the model's terms separate. The likelihood alone then has
    no finite maximum; a fixed ridge on the coefficients keeps the fit finite, its fitted
    probabilities run close to 0 and 1, and its smoothing parameters and intervals say
    little."""

"""Which optional native term kinds and keywords this build of the extension has."""

import inspect

import krelm
import numpy as np


def _fit(terms: list) -> object | None:
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(40, 2))
    try:
        return krelm.fit_additive("gaussian", x, rng.normal(size=40), terms)
    except ValueError as error:
        if "basis must be" in str(error) or "first element" in str(error):
            return None
        raise


def native_has_term(term: tuple) -> bool:
    """True when fit_additive accepts `term` (over columns 0 and 1 of a small x)."""
    return _fit([term]) is not None


def native_reads_by() -> bool:
    """True when a `by` option changes the fit (an older build ignores the options mapping)."""
    plain, varying = _fit([(0, "cr", 5)]), _fit([(0, "cr", 5, {"by": 1})])
    return not np.array_equal(plain.beta, varying.beta)


HAS_LINEAR = native_has_term(((0,), "linear"))
HAS_CYCLIC = native_has_term((0, "cc", 5))
HAS_BY = native_reads_by()
HAS_TI = native_has_term(((0, 1), "ti", (4, 4)))
HAS_OFFSET = "offset" in inspect.signature(krelm.fit_additive).parameters

"""Which optional native term kinds and keywords this build of the extension has."""

import inspect

import krelm
import numpy as np


def native_has_term(term: tuple) -> bool:
    """True when fit_additive accepts `term` (over columns 0 and 1 of a small x)."""
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(40, 2))
    try:
        krelm.fit_additive("gaussian", x, rng.normal(size=40), [term])
    except ValueError as error:
        return "basis must be" not in str(error) and "first element" not in str(error)
    return True


HAS_LINEAR = native_has_term(((0,), "linear"))
HAS_CYCLIC = native_has_term((0, "cc", 5))
HAS_BY = native_has_term((0, "cr", 5, {"by": 1}))
HAS_TI = native_has_term(((0, 1), "ti", (4, 4)))
HAS_OFFSET = "offset" in inspect.signature(krelm.fit_additive).parameters

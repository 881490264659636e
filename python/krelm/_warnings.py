"""Warning categories of krelm."""


class ConvergenceWarning(UserWarning):
    """A fit returned a result whose iterations did not converge: its numbers may be off."""


class SeparationWarning(ConvergenceWarning):
    """A binomial fit whose classes the model's terms separate. The likelihood alone then has
    no finite maximum; a fixed ridge on the coefficients keeps the fit finite, its fitted
    probabilities run close to 0 and 1, and its smoothing parameters and intervals say
    little."""

"""Warning categories of krelm."""


class ConvergenceWarning(UserWarning):
    """A fit returned a result whose iterations did not converge: its numbers may be off."""

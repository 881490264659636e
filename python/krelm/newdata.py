"""New data as the analyst's questions need it: the rows' linear-predictor matrix and
offset, with terms left out on request and unseen levels of random effects predicted at the
population level.

`GAM.design` builds a `NewData`; predictions with intervals, contrasts, posterior draws and
derivatives all start from it, so each of them treats excluded terms and new groups alike.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

UNSEEN_RULES = ("population", "error")


@dataclass(frozen=True)
class NewData:
    """The complete rows of new data as the model reads them.

    Attributes
    ----------
    index : pandas.Index
        The index of every row of the data, complete or not.
    complete : numpy.ndarray of bool
        Rows without a missing value in a column the model reads; only these are predicted.
    matrix : numpy.ndarray
        The linear-predictor matrix of the complete rows (intercept first, then each term's
        coefficients); columns of excluded terms, and of a random effect at a level not seen
        when fitting, are zero.
    offset : numpy.ndarray
        The formula's offsets on the complete rows (zeros without offsets).
    extra_variance : numpy.ndarray
        Variance added to each complete row's linear predictor: the random-effect variance of
        every ``re()`` term whose level the row has not been seen when fitting.
    """

    index: pd.Index
    complete: np.ndarray
    matrix: np.ndarray
    offset: np.ndarray
    extra_variance: np.ndarray

    def linear_predictor(self, beta: np.ndarray) -> np.ndarray:
        return self.matrix @ beta + self.offset

    def link_variance(self, covariance: np.ndarray) -> np.ndarray:
        """Var(η) of each row: xᵀVx plus the variance of unseen random-effect levels."""
        quadratic = np.einsum("ij,jk,ik->i", self.matrix, covariance, self.matrix)
        return np.maximum(quadratic, 0.0) + self.extra_variance

    def spread(self, values: np.ndarray, columns):
        """Values of the complete rows placed back among all rows (NaN elsewhere), as a Series
        named ``columns`` or a DataFrame with those columns."""
        return spread_rows(values, self.complete, self.index, columns)


def spread_rows(values: np.ndarray, complete: np.ndarray, index: pd.Index, columns):
    """Values of the complete rows placed back among all rows, NaN elsewhere."""
    if not complete.all():
        full = np.full((len(complete), *values.shape[1:]), np.nan)
        full[complete] = values
        values = full
    if isinstance(columns, str):
        return pd.Series(values, index=index, name=columns)
    return pd.DataFrame(values, index=index, columns=columns)


def check_unseen_rule(unseen: str) -> None:
    if unseen not in UNSEEN_RULES:
        raise ValueError(f"unseen must be 'population' or 'error'; got unseen={unseen!r}")


def unseen_rows(column: pd.Series, known: np.ndarray) -> np.ndarray:
    """Rows of `column` holding a value (not missing) outside the fitted levels `known`."""
    values = np.asarray(column, dtype=object)
    seen = pd.Index(known, dtype=object).get_indexer(pd.Series(values)) >= 0
    return ~seen & ~pd.isna(values)

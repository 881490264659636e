"""Data → native design: the columns of x, the native term tuples, the response and the
offset of a parsed formula, encoded once at fitting time and reapplied unchanged to new data.

Parametric terms are built by formulaic (treatment coding; its intercept column is dropped
because the native model has its own). Smooth terms read plain columns; `re()` groups are
coded by the levels seen at fitting time. The formula itself is parsed by `krelm.formula`.
"""

from __future__ import annotations

import ast
import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd
from formulaic import model_matrix

from .formula import ParsedFormula, SmoothTerm, expression_names, formula_error

NA_ACTIONS = ("drop", "raise")


def as_data_frame(data: Any, argument: str = "data") -> pd.DataFrame:
    """The caller's DataFrame as is, or a mapping of column names to arrays as a DataFrame."""
    if isinstance(data, pd.DataFrame):
        return data
    if isinstance(data, Mapping):
        return pd.DataFrame(dict(data))
    raise TypeError(
        f"argument '{argument}': expected a pandas DataFrame or a mapping of column names to "
        f"arrays; got {type(data).__name__}"
    )


def used_columns(
    formula: ParsedFormula, data: pd.DataFrame, with_response: bool = True
) -> list[str]:
    """The data columns the formula reads (offsets included), in the data's order."""
    names = set(expression_names(formula.response)) if with_response else set()
    for term in formula.terms:
        if isinstance(term, SmoothTerm):
            names.update(term.variables)
            if term.by:
                names.add(term.by)
        else:
            names.update(expression_names(term.label.replace(":", "*")))
    for offset in formula.offsets:
        names.update(expression_names(offset))
    return [name for name in data.columns if name in names]


class ModelFrame:
    """How a formula's terms become the columns of the native x, kept to rebuild x on new data.

    Attributes
    ----------
    native_terms : list of tuple
        The `terms` list for `fit_additive`, one tuple per formula term in formula order.
    parametric_names : dict
        Coefficient names (formulaic column names) of each parametric term, by term label.
    """

    def __init__(self, formula: ParsedFormula, data: pd.DataFrame) -> None:
        self.formula = formula
        self._columns: list[tuple[str, str]] = []  # (encoding, column): "numeric" or "levels"
        self._levels: dict[str, np.ndarray] = {}
        self._parametric_spec = None
        self.parametric_names: dict[str, list[str]] = {}
        self.native_terms: list[tuple] = []
        parametric_start = self._plan_smooth_columns(data)
        self._plan_parametric_columns(data, parametric_start)

    # -- fitting time ------------------------------------------------------------------------

    def _column_index(self, encoding: str, name: str, data: pd.DataFrame, term: str) -> int:
        if name not in data.columns:
            raise formula_error(term, f"unknown column '{name}'")
        if encoding == "levels" and name not in self._levels:
            self._levels[name] = _observed_levels(data[name])
        elif encoding == "numeric" and not _is_numeric(data[name]):
            raise formula_error(
                term, f"column '{name}' must be numeric; got dtype {data[name].dtype}"
            )
        key = (encoding, name)
        if key not in self._columns:
            self._columns.append(key)
        return self._columns.index(key)

    def _plan_smooth_columns(self, data: pd.DataFrame) -> int:
        for term in self.formula.terms:
            if isinstance(term, SmoothTerm):
                for name in (*term.variables, *([term.by] if term.by else [])):
                    self._column_index(
                        "levels" if term.function == "re" else "numeric", name, data, term.label
                    )
        return len(self._columns)

    def _smooth_tuple(self, term: SmoothTerm) -> tuple:
        if term.function == "re":
            return (self._columns.index(("levels", term.variables[0])), "re")
        index = [self._columns.index(("numeric", name)) for name in term.variables]
        if term.function in ("te", "ti"):
            return ((index[0], index[1]), term.function, term.k)
        options: dict[str, Any] = {}
        if term.period is not None:
            options["period"] = term.period
        if term.m is not None:
            options["m"] = term.m
        if term.by is not None:
            options["by"] = self._columns.index(("numeric", term.by))
        if options:
            return (index[0], term.basis, term.k, options)
        return (index[0], term.basis, term.k)

    def _plan_parametric_columns(self, data: pd.DataFrame, start: int) -> None:
        labels = self.formula.parametric_labels
        slices: dict[str, list[int]] = {}
        if labels:
            matrix = _formulaic_matrix(labels, data)
            self._parametric_spec = matrix.model_spec
            for term, columns in matrix.model_spec.term_indices.items():
                if str(term) != "1":
                    # formulaic counts its intercept column first; the native x has none
                    slices[str(term)] = [start + column - 1 for column in columns]
                    self.parametric_names[str(term)] = [matrix.columns[c] for c in columns]
        for term in self.formula.terms:
            if isinstance(term, SmoothTerm):
                self.native_terms.append(self._smooth_tuple(term))
            else:
                self.native_terms.append((tuple(slices[term.label]), "linear"))

    # -- any data ----------------------------------------------------------------------------

    def design(self, data: pd.DataFrame) -> np.ndarray:
        """The native x of `data`: one float64 column per encoded column, then the parametric
        model-matrix columns without formulaic's intercept."""
        blocks = []
        for encoding, name in self._columns:
            if name not in data.columns:
                raise ValueError(f"data: column '{name}' used by the model is missing")
            if encoding == "levels":
                blocks.append(_level_codes(data[name], self._levels[name], name))
            else:
                blocks.append(np.asarray(data[name], dtype=np.float64))
        if self._parametric_spec is not None:
            self._check_parametric_levels(data)
            matrix = self._parametric_spec.get_model_matrix(data, na_action="ignore")
            blocks.append(np.asarray(matrix, dtype=np.float64)[:, 1:])
        x = np.empty((len(data), sum(1 if b.ndim == 1 else b.shape[1] for b in blocks)))
        column = 0
        for block in blocks:
            width = 1 if block.ndim == 1 else block.shape[1]
            x[:, column : column + width] = block.reshape(len(data), width)
            column += width
        return x

    def complete_design(
        self, data: pd.DataFrame
    ) -> tuple[np.ndarray, np.ndarray | None, np.ndarray]:
        """x and offset of the rows of new data with no missing value in a used column, and
        those rows' mask."""
        columns = used_columns(self.formula, data, with_response=False)
        complete = ~data[columns].isna().any(axis=1).to_numpy()
        rows = data if complete.all() else data.loc[complete]
        return self.design(rows), self.offset(rows), complete

    def offset(self, data: pd.DataFrame) -> np.ndarray | None:
        """Sum of the formula's offset expressions on `data`, or None without offsets."""
        if not self.formula.offsets:
            return None
        total = np.zeros(len(data))
        for expression in self.formula.offsets:
            total += _evaluate(expression, data, f"offset({expression})")
        return total

    def response(self, data: pd.DataFrame) -> tuple[np.ndarray, list | None]:
        """The response as float64 and, for a categorical response, its categories (the
        response is then coded 1..R in category order)."""
        expression = self.formula.response
        if expression in data.columns:
            column = data[expression]
            if isinstance(column.dtype, pd.CategoricalDtype):
                return column.cat.codes.to_numpy(np.float64) + 1.0, list(column.cat.categories)
            if not _is_numeric(column):
                raise ValueError(
                    f"formula response '{expression}' must be numeric or categorical; "
                    f"got dtype {column.dtype}"
                )
            return np.asarray(column, dtype=np.float64), None
        return _evaluate(expression, data, expression), None

    def _check_parametric_levels(self, data: pd.DataFrame) -> None:
        for factor, state in self._parametric_spec.factor_contrasts.items():
            column = _factor_column(factor.expr)
            if column is None or column not in data.columns:
                continue
            known = set(state.levels)
            for value in pd.unique(data[column].dropna()):
                if value not in known:
                    raise ValueError(
                        f"column '{column}' has level {value!r} not seen when fitting; "
                        f"known levels: {list(state.levels)}"
                    )


def _formulaic_matrix(labels: list[str], data: pd.DataFrame):
    # formulaic raises many exception types (and warns on data problems); any failure is
    # reported against the first term that fails on its own.
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return model_matrix(" + ".join(["1", *labels]), data, na_action="ignore")
    except Exception as error:
        whole = error
    for label in labels:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                model_matrix(f"1 + {label}", data, na_action="ignore")
        except Exception as error:
            raise formula_error(label, _short(error)) from error
    raise ValueError(f"formula terms {' + '.join(labels)}: {_short(whole)}") from whole


def _evaluate(expression: str, data: pd.DataFrame, term: str) -> np.ndarray:
    if expression in data.columns:
        return np.asarray(data[expression], dtype=np.float64)
    try:
        matrix = model_matrix(f"0 + I({expression})", data, na_action="ignore")
    except Exception as error:
        raise formula_error(term, _short(error)) from error
    return np.asarray(matrix, dtype=np.float64)[:, 0]


def _short(error: Exception) -> str:
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


def _is_numeric(column: pd.Series) -> bool:
    return pd.api.types.is_numeric_dtype(column)


def _observed_levels(column: pd.Series) -> np.ndarray:
    if isinstance(column.dtype, pd.CategoricalDtype):
        return np.asarray(column.cat.categories, dtype=object)
    return np.asarray(sorted(pd.unique(column.dropna())), dtype=object)


def _level_codes(column: pd.Series, levels: np.ndarray, name: str) -> np.ndarray:
    index = pd.Index(levels)
    codes = index.get_indexer(pd.Series(np.asarray(column, dtype=object)))
    unseen = (codes < 0) & ~pd.isna(np.asarray(column, dtype=object))
    if unseen.any():
        value = np.asarray(column, dtype=object)[np.flatnonzero(unseen)[0]]
        raise ValueError(
            f"column '{name}' has level {value!r} not seen when fitting; known levels: "
            f"{list(levels)}"
        )
    return np.where(codes < 0, np.nan, codes).astype(np.float64)


def _factor_column(expression: str) -> str | None:
    try:
        node = ast.parse(expression, mode="eval").body
    except SyntaxError:
        return None
    if isinstance(node, ast.Name):
        return node.id
    if (
        isinstance(node, ast.Call)
        and isinstance(node.func, ast.Name)
        and node.func.id == "C"
        and node.args
        and isinstance(node.args[0], ast.Name)
    ):
        return node.args[0].id
    return None

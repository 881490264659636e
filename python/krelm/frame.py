"""Data → native design: the columns of x, the native term tuples, the response and the
offset of a parsed formula, encoded once at fitting time and reapplied unchanged to new data.

Parametric terms are built by formulaic (treatment coding; its intercept column is dropped
because the native model has its own). Smooth terms read plain columns; `re()` groups are
coded by the levels seen at fitting time. The formula itself is parsed by `krelm.formula`.
"""

from __future__ import annotations

import ast
import re
import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd
from formulaic import model_matrix

from .formula import (
    FORMULA_FUNCTIONS,
    SMOOTH_FUNCTIONS,
    ParsedFormula,
    SmoothTerm,
    check_expression,
    checked_formulaic,
    formula_error,
)

NA_ACTIONS = ("drop", "raise")


def as_data_frame(data: Any, argument: str = "data") -> pd.DataFrame:
    """The caller's DataFrame as is, or a mapping of column names to arrays as a DataFrame."""
    if isinstance(data, pd.DataFrame):
        repeated = data.columns[data.columns.duplicated()]
        if len(repeated):
            raise ValueError(
                f"argument '{argument}': column names must be unique; got "
                f"{str(repeated[0])!r} more than once"
            )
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
    names = set(formula.columns)
    if with_response:
        names.update(formula.response_columns)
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

    def __init__(
        self, formula: ParsedFormula, data: pd.DataFrame, env: Mapping[str, Any] | None = None
    ) -> None:
        self.formula = formula
        # What formulaic evaluates names in, besides the data and its own transforms: only
        # the caller's trusted env=, never this module's globals.
        self._context = dict(env or {})
        self._columns: list[tuple[str, str]] = []  # (encoding, column): "numeric" or "levels"
        self._levels: dict[str, np.ndarray] = {}
        self._parametric_spec = None
        self.parametric_names: dict[str, list[str]] = {}
        self.native_terms: list[tuple] = []
        self._check_names(data)
        self._kinds = {
            name: _dtype_kind(data[name]) for name in formula.columns if name in data.columns
        }
        self.dropped_levels = _unused_categories(formula, data)
        parametric_start = self._plan_smooth_columns(data)
        self._plan_parametric_columns(
            _without_categories(data, self.dropped_levels), parametric_start
        )

    # -- fitting time ------------------------------------------------------------------------

    def _check_names(self, data: pd.DataFrame) -> None:
        """Every column the formula reads is in the data, and no column hides a function the
        formula calls (formulaic looks names up in the data first)."""
        for term, columns in _term_columns(self.formula):
            for name in columns:
                if name not in data.columns and name not in self._context:
                    raise formula_error(term, f"unknown column '{name}'")
        # krelm reads the smooth constructors and offset() itself; formulaic calls the rest
        called = {"np", "contr", *FORMULA_FUNCTIONS, *self._context} - {
            *SMOOTH_FUNCTIONS,
            "offset",
        }
        for name in called.intersection(map(str, data.columns)):
            if re.search(rf"(?<![\w.`]){re.escape(name)}\s*[.(]", self.formula.text):
                raise ValueError(
                    f"formula {self.formula.text!r}: column '{name}' has the name of a function "
                    f"the formula calls ({name}...); rename the column"
                )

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
        terms = self.formula.parametric_terms
        slices: dict[str, list[int]] = {}
        if terms:
            matrix = _formulaic_matrix(terms, data, self.formula.trusted, self._context)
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
        self._check_kinds(data)
        blocks = []
        for encoding, name in self._columns:
            if encoding == "levels":
                blocks.append(_level_codes(data[name], self._levels[name], name))
            else:
                blocks.append(np.asarray(data[name], dtype=np.float64))
        if self._parametric_spec is not None:
            self._check_parametric_levels(data)
            matrix = self._parametric_spec.get_model_matrix(
                _without_categories(data, getattr(self, "dropped_levels", {})),
                context=getattr(self, "_context", {}),
                na_action="ignore",
            )
            blocks.append(np.asarray(matrix, dtype=np.float64)[:, 1:])
        x = np.empty((len(data), sum(1 if b.ndim == 1 else b.shape[1] for b in blocks)))
        column = 0
        for block in blocks:
            width = 1 if block.ndim == 1 else block.shape[1]
            x[:, column : column + width] = block.reshape(len(data), width)
            column += width
        return x

    def native_column_names(self) -> list[str]:
        """The name of each column of the native x as the user wrote it: the data column of
        a smooth's variable, the model-matrix column of a parametric term."""
        names = [name for _, name in self._columns]
        for term in self.formula.terms:
            if not isinstance(term, SmoothTerm):
                names += self.parametric_names[term.label]
        return names

    def reference_level(self, label: str) -> Any:
        """The reference level of a parametric term that is a single treatment-coded factor
        (``C(g)`` or a categorical column), or None."""
        if self._parametric_spec is None:
            return None
        for factor, state in self._parametric_spec.factor_contrasts.items():
            if str(factor.expr) == label or f"C({_factor_column(factor.expr)})" == label:
                levels = list(state.levels)
                return levels[0] if levels else None
        return None

    def column_position(self, name: str) -> int:
        """The column of the native x holding the numeric column `name` of the data."""
        return self._columns.index(("numeric", name))

    def known_levels(self, name: str) -> np.ndarray | None:
        """The levels of column `name` seen when fitting, for columns coded by level (`re()`
        groups); None for other columns."""
        return self._levels.get(name)

    def _check_kinds(self, data: pd.DataFrame) -> None:
        """The columns the model reads are present and hold the kind of values they held when
        fitting: a date where a number was fitted would be read as nanoseconds."""
        for name, kind in getattr(self, "_kinds", {}).items():
            if name not in data.columns:
                if name in self._context:
                    continue
                terms = [term for term, columns in _term_columns(self.formula) if name in columns]
                raise ValueError(
                    f"data: column '{name}' used by the model is missing (term {terms[0]!r})"
                )
            column = data[name]
            got = _dtype_kind(column)
            if got != kind and column.notna().any():
                raise ValueError(
                    f"data: column '{name}' held {kind} values when fitting; got {got} values "
                    f"(dtype {column.dtype})"
                )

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
            total += _evaluate(expression, data, f"offset({expression})", *self._trust())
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
        return _evaluate(expression, data, expression, *self._trust()), None

    def _trust(self) -> tuple[frozenset[str], dict[str, Any]]:
        return self.formula.trusted, getattr(self, "_context", {})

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


def _formulaic_matrix(terms, data: pd.DataFrame, trusted, context):
    # formulaic raises many exception types (and warns on data problems); any failure is
    # reported against the first term that fails on its own.
    try:
        return _checked_matrix(
            " + ".join(["1", *(t.formula for t in terms)]), data, trusted, context
        )
    except Exception as error:
        whole = error
    for term in terms:
        try:
            _checked_matrix(f"1 + {term.formula}", data, trusted, context)
        except Exception as error:
            raise formula_error(term.label, _short(error)) from error
    labels = " + ".join(term.label for term in terms)
    raise ValueError(f"formula terms {labels}: {_short(whole)}") from whole


def _checked_matrix(text: str, data: pd.DataFrame, trusted, context):
    """formulaic's model matrix of `text`, its every expression checked before it runs."""
    formula = checked_formulaic(text, trusted)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return model_matrix(formula, data, context=context, na_action="ignore")


def _evaluate(expression: str, data: pd.DataFrame, term: str, trusted, context) -> np.ndarray:
    if expression in data.columns:
        return np.asarray(data[expression], dtype=np.float64)
    check_expression(expression, term, trusted)
    try:
        matrix = model_matrix(
            checked_formulaic(f"0 + I({expression})", trusted),
            data,
            context=context,
            na_action="ignore",
        )
    except Exception as error:
        raise formula_error(term, _short(error)) from error
    return np.asarray(matrix, dtype=np.float64)[:, 0]


def _term_columns(formula: ParsedFormula):
    """(term as written, columns it reads) of every term and offset."""
    for term in formula.terms:
        if isinstance(term, SmoothTerm):
            yield term.label, (*term.variables, *([term.by] if term.by else []))
        else:
            yield term.label, term.columns
    for offset in formula.offsets:
        yield f"offset({offset})", check_expression(offset, offset, formula.trusted)


def _dtype_kind(column: pd.Series) -> str:
    """The kind of values a column holds, as far as the model reads them."""
    dtype = column.dtype
    if pd.api.types.is_bool_dtype(dtype):
        return "boolean"
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return "date-time"
    if pd.api.types.is_timedelta64_dtype(dtype):
        return "time-span"
    if pd.api.types.is_numeric_dtype(dtype) and not isinstance(dtype, pd.CategoricalDtype):
        return "numeric"
    return "categorical"


def _unused_categories(formula: ParsedFormula, data: pd.DataFrame) -> dict[str, list]:
    """The categories of each categorical column of the parametric terms that no row holds:
    a coefficient for them could not be estimated, so they are left out (and reported)."""
    unused = {}
    for term in formula.parametric_terms:
        for name in term.columns:
            column = data[name] if name in data.columns else None
            if column is not None and isinstance(column.dtype, pd.CategoricalDtype):
                held = set(pd.unique(column.dropna()))
                missing = [c for c in column.cat.categories if c not in held]
                if missing:
                    unused[name] = missing
    for name, levels in unused.items():
        warnings.warn(
            f"column '{name}': categories {levels} hold no rows and are left out of the model",
            UserWarning,
            stacklevel=4,
        )
    return unused


def _without_categories(data: pd.DataFrame, unused: dict[str, list]) -> pd.DataFrame:
    trimmed = {}
    for name, levels in unused.items():
        column = data[name] if name in data.columns else None
        if column is not None and isinstance(column.dtype, pd.CategoricalDtype):
            kept = [level for level in column.cat.categories if level not in levels]
            if len(kept) < len(column.cat.categories):
                # set_categories keeps the order (and so the reference level) of the rest
                trimmed[name] = column.cat.set_categories(kept)
    return data.assign(**trimmed) if trimmed else data


def _short(error: Exception) -> str:
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


def _is_numeric(column: pd.Series) -> bool:
    return pd.api.types.is_numeric_dtype(column)


def _observed_levels(column: pd.Series) -> np.ndarray:
    if isinstance(column.dtype, pd.CategoricalDtype):
        return np.asarray(column.cat.categories, dtype=object)
    return np.asarray(sorted(pd.unique(column.dropna())), dtype=object)


def _level_codes(column: pd.Series, levels: np.ndarray, name: str) -> np.ndarray:
    # object dtype as given: pandas 1.5 would otherwise infer a numeric index (and warn)
    index = pd.Index(levels, dtype=object)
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

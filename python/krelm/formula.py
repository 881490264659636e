"""Formula → model terms: splits a formula's right-hand side into smooth terms, parametric
terms and offsets.

formulaic parses the formula; this module only reads the arguments of the smooth-term calls
`s()`, `te()`, `ti()`, `re()` and `offset()`, which formulaic must never evaluate itself.
Turning the terms into columns of data is left to `krelm.frame`.
"""

from __future__ import annotations

import ast
import functools
from dataclasses import dataclass

from formulaic import Formula

SMOOTH_FUNCTIONS = ("s", "te", "ti", "re")
UNIVARIATE_BASES = ("cr", "cr_stable", "cc")
DEFAULT_K = 10
DEFAULT_TENSOR_K = (5, 5)
_ALLOWED_OPTIONS = {
    "s": {"k", "basis", "by", "period"},
    "te": {"k"},
    "ti": {"k"},
    "re": set(),
}
_VARIABLE_COUNT = {"s": 1, "te": 2, "ti": 2, "re": 1}


@dataclass(frozen=True)
class SmoothTerm:
    """One smooth term as written: `s(x, k=20)`, `te(a, b)`, `ti(a, b)` or `re(g)`."""

    label: str
    function: str
    variables: tuple[str, ...]
    basis: str
    k: int | tuple[int, int] | None
    by: str | None = None
    period: tuple[float, float] | None = None


@dataclass(frozen=True)
class ParametricTerm:
    """A term that formulaic builds into model-matrix columns (`x`, `C(g)`, `a:b`, ...)."""

    label: str


@dataclass(frozen=True)
class ParsedFormula:
    """The parts of a formula: the response expression, the terms in formula order and the
    offset expressions."""

    text: str
    response: str
    terms: tuple[SmoothTerm | ParametricTerm, ...]
    offsets: tuple[str, ...]

    @property
    def parametric_labels(self) -> list[str]:
        return [term.label for term in self.terms if isinstance(term, ParametricTerm)]


def formula_error(term: str, problem: str) -> ValueError:
    return ValueError(f"formula term '{term}': {problem}")


def parse_formula(text: str) -> ParsedFormula:
    """Splits `text` ("response ~ term + term + ...") into its response, terms and offsets.

    Raises `ValueError` for a formula without a response, a removed intercept, an
    unsupported function or a bad smooth-term argument, naming the term as written.
    """
    if not isinstance(text, str):
        raise TypeError(f"argument 'formula': expected a str; got {type(text).__name__}")
    return _parse_formula(text)


@functools.lru_cache(maxsize=64)  # refits of one formula on new data parse it once
def _parse_formula(text: str) -> ParsedFormula:
    if "~" not in text or not text.split("~", 1)[0].strip():
        raise ValueError(f"formula needs a response: 'response ~ terms'; got {text!r}")
    try:
        parsed = Formula(text)
    except Exception as error:  # formulaic raises several exception types for bad syntax
        raise ValueError(f"formula {text!r} cannot be parsed: {error}") from error
    left = list(parsed.lhs)
    if len(left) != 1:
        raise ValueError(f"formula needs exactly one response term; got {text!r}")
    right = list(parsed.rhs)
    if not any(str(term) == "1" for term in right):
        raise ValueError(
            "formula: the model always has an intercept, so '- 1' and '0 +' cannot be used; "
            f"got {text!r}"
        )
    terms: list[SmoothTerm | ParametricTerm] = []
    offsets: list[str] = []
    for term in right:
        label = str(term)
        if label == "1":
            continue
        calls = [_call_name(factor.expr) for factor in term.factors]
        special = [name for name in calls if name in (*SMOOTH_FUNCTIONS, "offset")]
        if special and len(term.factors) > 1:
            raise formula_error(label, f"{special[0]}() cannot be part of an interaction")
        if calls[0] == "offset":
            offsets.append(_offset_expression(term.factors[0].expr))
        elif calls[0] in SMOOTH_FUNCTIONS:
            terms.append(_smooth_term(term.factors[0].expr))
        else:
            terms.append(ParametricTerm(label))
    if not terms:
        raise ValueError(f"formula needs at least one term besides the intercept; got {text!r}")
    return ParsedFormula(text, str(left[0]), tuple(terms), tuple(offsets))


def expression_names(expression: str) -> set[str]:
    """Every bare name an expression reads (columns, and modules such as `np`)."""
    try:
        tree = ast.parse(expression, mode="eval")
    except SyntaxError:
        return set()
    return {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}


def _call_name(expression: str) -> str | None:
    try:
        node = ast.parse(expression, mode="eval").body
    except SyntaxError:
        return None
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name):
        return node.func.id
    return None


def _offset_expression(expression: str) -> str:
    call = ast.parse(expression, mode="eval").body
    if len(call.args) != 1 or call.keywords:
        raise formula_error(expression, "offset() takes exactly one expression")
    return ast.unparse(call.args[0])


def _smooth_term(expression: str) -> SmoothTerm:
    call = ast.parse(expression, mode="eval").body
    function = call.func.id
    variables = tuple(_variable_name(expression, argument) for argument in call.args)
    if len(variables) != _VARIABLE_COUNT[function]:
        raise formula_error(
            expression,
            f"{function}() takes {_VARIABLE_COUNT[function]} column name(s); got {len(variables)}",
        )
    options: dict[str, object] = {}
    for keyword in call.keywords:
        if keyword.arg not in _ALLOWED_OPTIONS[function]:
            allowed = ", ".join(sorted(_ALLOWED_OPTIONS[function])) or "none"
            raise formula_error(
                expression,
                f"unknown argument {keyword.arg}= for {function}() (accepted: {allowed})",
            )
        if keyword.arg == "by":
            options["by"] = _variable_name(expression, keyword.value)
        else:
            options[keyword.arg] = _literal(expression, keyword)
    if function == "s":
        return _univariate_smooth(expression, variables, options)
    if function == "re":
        return SmoothTerm(f"re({variables[0]})", "re", variables, "re", None)
    k = _tensor_k(expression, options.get("k", DEFAULT_TENSOR_K))
    return SmoothTerm(f"{function}({', '.join(variables)})", function, variables, function, k)


def _univariate_smooth(
    expression: str, variables: tuple[str, ...], options: dict[str, object]
) -> SmoothTerm:
    basis = options.get("basis", "cr")
    if basis not in UNIVARIATE_BASES:
        raise formula_error(
            expression, f"basis must be one of {', '.join(UNIVARIATE_BASES)}; got {basis!r}"
        )
    period = options.get("period")
    if period is not None:
        if basis != "cc":
            raise formula_error(expression, f"period= needs basis='cc'; got basis={basis!r}")
        period = _period(expression, period)
    k = _integer_k(expression, options.get("k", DEFAULT_K))
    by = options.get("by")
    label = f"s({variables[0]})" if by is None else f"s({variables[0]}):{by}"
    return SmoothTerm(label, "s", variables, basis, k, by, period)


def _variable_name(expression: str, node: ast.expr) -> str:
    if isinstance(node, ast.Name):
        return node.id
    raise formula_error(expression, f"expected a column name; got {ast.unparse(node)}")


def _literal(expression: str, keyword: ast.keyword) -> object:
    try:
        return ast.literal_eval(keyword.value)
    except ValueError as error:
        raise formula_error(
            expression, f"{keyword.arg}= must be a literal value; got {ast.unparse(keyword.value)}"
        ) from error


def _integer_k(expression: str, k: object) -> int:
    if not isinstance(k, int) or isinstance(k, bool) or k < 1:
        raise formula_error(expression, f"k must be a positive integer; got k={k!r}")
    return k


def _tensor_k(expression: str, k: object) -> tuple[int, int]:
    if isinstance(k, int) and not isinstance(k, bool):
        k = (k, k)
    if not isinstance(k, tuple) or len(k) != 2:
        raise formula_error(expression, f"k must be an integer or a pair of integers; got k={k!r}")
    return (_integer_k(expression, k[0]), _integer_k(expression, k[1]))


def _period(expression: str, period: object) -> tuple[float, float]:
    if (
        not isinstance(period, tuple)
        or len(period) != 2
        or not all(isinstance(bound, (int, float)) for bound in period)
        or not period[0] < period[1]
    ):
        raise formula_error(
            expression, f"period must be a pair (low, high), low < high; got {period!r}"
        )
    return (float(period[0]), float(period[1]))

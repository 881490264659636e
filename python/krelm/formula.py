"""Formula → model terms: splits a formula's right-hand side into smooth terms, parametric
terms and offsets.

formulaic parses the formula; this module only reads the arguments of the smooth-term calls
`s()`, `te()`, `ti()`, `re()` and `offset()`, which formulaic must never evaluate itself.
Turning the terms into columns of data is left to `krelm.frame`.

Formulas come from web forms, configuration files and shared model specifications, so no
expression of one is evaluated before its syntax tree has been checked: it may read column
names and literals, and call only the functions of `FORMULA_FUNCTIONS`, NumPy's elementwise
functions as `np.name(...)` and contrasts as `contr.name(...)`. A caller's own functions are
allowed by passing them in `env=`, which trusts them.
"""

from __future__ import annotations

import ast
import functools
import re
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np
from formulaic import Formula
from formulaic.parser.algos.tokenize import tokenize
from formulaic.parser.types import Factor, Token

SMOOTH_FUNCTIONS = ("s", "te", "ti", "re")
UNIVARIATE_BASES = ("cr", "cr_stable", "cc", "ps")
DEFAULT_K = 10
DEFAULT_TENSOR_K = (5, 5)
_ALLOWED_OPTIONS = {
    "s": {"k", "basis", "by", "period", "m"},
    "te": {"k"},
    "ti": {"k"},
    "re": set(),
}
_VARIABLE_COUNT = {"s": 1, "te": 2, "ti": 2, "re": 1}

#: Functions a formula may call by name: the smooth constructors and offset (read by krelm),
#: formulaic's categorical coding `C`, identity `I`, quoting `Q` and its data transforms.
FORMULA_FUNCTIONS = frozenset(
    {*SMOOTH_FUNCTIONS, "offset", "C", "I", "Q", "center", "scale", "standardize", "poly", "bs"}
)
#: Contrast codings that `C(g, contr.name(...))` may use.
_CONTRASTS = frozenset({"treatment", "sum", "helmert", "diff", "poly", "custom"})
#: NumPy names read as values (not called) that a formula may use.
_NUMPY_CONSTANTS = frozenset({"pi", "e", "inf", "nan"})
#: NumPy functions beyond the ufuncs that act element by element.
_NUMPY_ELEMENTWISE = frozenset({"clip", "where", "round", "around", "sign", "nan_to_num"})
_BACKTICK = re.compile(r"`([^`]*)`")
_QUOTED_PREFIX = "_krelm_quoted_"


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
    m: int | None = None  # the difference order of a "ps" smooth


@dataclass(frozen=True)
class ParametricTerm:
    """A term that formulaic builds into model-matrix columns (`x`, `C(g)`, `a:b`, ...).

    `formula` is the term as formulaic reads it back (names that are not identifiers
    quoted in backticks); `columns` the data columns it reads."""

    label: str
    formula: str = ""
    columns: tuple[str, ...] = ()


@dataclass(frozen=True)
class ParsedFormula:
    """The parts of a formula: the response expression, the terms in formula order and the
    offset expressions."""

    text: str
    response: str
    terms: tuple[SmoothTerm | ParametricTerm, ...]
    offsets: tuple[str, ...]
    response_columns: tuple[str, ...] = ()
    columns: tuple[str, ...] = ()
    trusted: frozenset[str] = frozenset()

    @property
    def parametric_labels(self) -> list[str]:
        return [term.label for term in self.terms if isinstance(term, ParametricTerm)]

    @property
    def parametric_terms(self) -> list[ParametricTerm]:
        return [term for term in self.terms if isinstance(term, ParametricTerm)]


def formula_error(term: str, problem: str) -> ValueError:
    return ValueError(f"formula term '{term}': {problem}")


def parse_formula(text: str, env: Mapping[str, object] | None = None) -> ParsedFormula:
    """Splits `text` ("response ~ term + term + ...") into its response, terms and offsets.

    Every expression is checked before anything evaluates it (see `check_expression`); the
    names of `env` are the caller's trusted additions.

    Raises `ValueError` for a formula without a response, a removed intercept, an
    unsupported function or a bad smooth-term argument, naming the term as written.
    """
    if not isinstance(text, str):
        raise TypeError(f"argument 'formula': expected a str; got {type(text).__name__}")
    return _parse_formula(text, trusted_names(env))


def trusted_names(env: Mapping[str, object] | None) -> frozenset[str]:
    """The names of `env=`, checked to be a mapping of identifiers."""
    if env is None:
        return frozenset()
    if not isinstance(env, Mapping) or not all(
        isinstance(name, str) and name.isidentifier() for name in env
    ):
        raise TypeError(
            "argument 'env': expected a mapping of names to the functions or values formulas "
            f"may use; got {type(env).__name__}"
        )
    return frozenset(env)


@functools.lru_cache(maxsize=64)  # refits of one formula on new data parse it once
def _parse_formula(text: str, trusted: frozenset[str] = frozenset()) -> ParsedFormula:
    if "~" not in text or not text.split("~", 1)[0].strip():
        raise ValueError(f"formula needs a response: 'response ~ terms'; got {text!r}")
    check_formula_text(text, trusted)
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
    response = _factor_text(left[0].factors[0]) if len(left[0].factors) == 1 else str(left[0])
    response_columns = factor_columns(left[0].factors, str(left[0]), trusted)
    terms: list[SmoothTerm | ParametricTerm] = []
    offsets: list[str] = []
    columns: list[str] = []
    for term in right:
        label = str(term)
        if label == "1":
            continue
        calls = [_call_name(factor) for factor in term.factors]
        special = [name for name in calls if name in (*SMOOTH_FUNCTIONS, "offset")]
        if special and len(term.factors) > 1:
            raise formula_error(label, f"{special[0]}() cannot be part of an interaction")
        if calls[0] == "offset":
            offset, read = _offset_expression(term.factors[0].expr, trusted)
            offsets.append(offset)
            columns += read
        elif calls[0] in SMOOTH_FUNCTIONS:
            smooth = _smooth_term(term.factors[0].expr)
            terms.append(smooth)
            columns += [*smooth.variables, *([smooth.by] if smooth.by else [])]
        else:
            read = factor_columns(term.factors, label, trusted)
            formula = ":".join(_factor_text(factor) for factor in term.factors)
            terms.append(ParametricTerm(label, formula, read))
            columns += read
    if not terms:
        raise ValueError(f"formula needs at least one term besides the intercept; got {text!r}")
    return ParsedFormula(
        text,
        response,
        tuple(terms),
        tuple(offsets),
        response_columns,
        tuple(dict.fromkeys(columns)),
        trusted,
    )


def _factor_text(factor: Factor) -> str:
    """A factor as formulaic reads it back: a looked-up name that is not an identifier is
    quoted in backticks."""
    if factor.eval_method == Factor.EvalMethod.LOOKUP and not factor.expr.isidentifier():
        return f"`{factor.expr}`"
    return factor.expr


def factor_columns(factors, term: str, trusted: frozenset[str]) -> tuple[str, ...]:
    """The columns that formulaic factors read, after checking every Python expression
    among them (a looked-up name or a literal evaluates nothing)."""
    columns: list[str] = []
    for factor in factors:
        if factor.eval_method == Factor.EvalMethod.LOOKUP:
            columns.append(factor.expr)
        elif factor.eval_method == Factor.EvalMethod.PYTHON:
            columns += check_expression(factor.expr, term, trusted)
    return tuple(dict.fromkeys(columns))


def check_formula_text(text: str, trusted: frozenset[str]) -> None:
    """Checks every Python expression of a formula's text (`check_expression`), before
    formulaic parses it: its parser already evaluates the function part of each call to
    find the transforms that keep state."""
    try:
        tokens = list(tokenize(text))
    except Exception as error:  # formulaic raises several exception types for bad syntax
        raise ValueError(f"formula {text!r} cannot be parsed: {error}") from error
    for token in tokens:
        if token.kind == Token.Kind.PYTHON:
            check_expression(token.token, token.token, trusted)


def checked_formulaic(text: str, trusted: frozenset[str]) -> Formula:
    """formulaic's reading of `text`, with every expression it would evaluate checked first."""
    check_formula_text(text, trusted)
    parsed = Formula(text)
    for part in (parsed.lhs, parsed.rhs) if hasattr(parsed, "lhs") else (parsed,):
        for term in part:
            factor_columns(term.factors, str(term), trusted)
    return parsed


def parse_expression(expression: str) -> tuple[ast.expr, dict[str, str]]:
    """The syntax tree of `expression` with each backtick-quoted name replaced by an
    identifier, and those identifiers' names."""
    aliases: dict[str, str] = {}

    def alias(match: re.Match) -> str:
        name = f"{_QUOTED_PREFIX}{len(aliases)}"
        aliases[name] = match.group(1)
        return name

    return ast.parse(_BACKTICK.sub(alias, expression), mode="eval").body, aliases


def check_expression(
    expression: str, term: str, trusted: frozenset[str] = frozenset()
) -> tuple[str, ...]:
    """The columns an expression reads, once its syntax tree shows that it only reads
    column names and literals, combines them with operators and calls allowed functions.

    Refuses (ValueError naming `term`) every other call, attribute access outside `np.`
    and `contr.`, dunder names, subscripts, lambdas and comprehensions. Names in `trusted`
    (the caller's `env=`) may be called and their attributes read.
    """
    try:
        tree, aliases = parse_expression(expression)
    except SyntaxError as error:
        raise formula_error(term, f"cannot be parsed: {error.msg}") from None
    columns: list[str] = []
    _check_node(tree, term, trusted, columns)
    return tuple(dict.fromkeys(aliases.get(name, name) for name in columns))


def _refuse(term: str, node: ast.AST, problem: str) -> ValueError:
    return formula_error(term, f"{problem}; got {ast.unparse(node)}")


def _check_node(node: ast.AST, term: str, trusted: frozenset[str], columns: list[str]) -> None:
    if isinstance(node, ast.Constant):
        return
    if isinstance(node, ast.Name):
        if node.id.startswith("__"):
            raise _refuse(term, node, "formulas cannot read dunder names")
        if node.id == "np":
            raise _refuse(term, node, "np can only be used as np.function(...)")
        if node.id not in trusted:
            columns.append(node.id)
        return
    if isinstance(node, ast.Attribute):
        if _trusted_base(node, trusted):
            return
        if isinstance(node.value, ast.Name) and (
            (node.value.id == "np" and node.attr in _NUMPY_CONSTANTS)
            or (node.value.id == "contr" and node.attr in _CONTRASTS)
        ):
            return
        raise _refuse(
            term,
            node,
            "attribute access is limited to np.function(...), NumPy constants and contr.name",
        )
    if isinstance(node, ast.Call):
        _check_callee(node, term, trusted)
        for argument in node.args:
            if isinstance(argument, ast.Starred):
                raise _refuse(term, argument, "formulas cannot unpack arguments")
            _check_node(argument, term, trusted, columns)
        for keyword in node.keywords:
            if keyword.arg is None or keyword.arg.startswith("__"):
                raise _refuse(term, node, f"bad keyword argument in {ast.unparse(node.func)}()")
            _check_node(keyword.value, term, trusted, columns)
        return
    if isinstance(node, (ast.BinOp, ast.UnaryOp, ast.BoolOp, ast.Compare, ast.IfExp)):
        for child in ast.iter_child_nodes(node):
            if not isinstance(child, (ast.operator, ast.unaryop, ast.boolop, ast.cmpop)):
                _check_node(child, term, trusted, columns)
        return
    if isinstance(node, (ast.List, ast.Tuple)):
        for element in node.elts:
            _check_node(element, term, trusted, columns)
        return
    raise _refuse(
        term, node, f"formulas cannot use Python {type(node).__name__.lower()} expressions"
    )


def _trusted_base(node: ast.expr, trusted: frozenset[str]) -> bool:
    while isinstance(node, ast.Attribute):
        node = node.value
    return isinstance(node, ast.Name) and node.id in trusted


def _check_callee(call: ast.Call, term: str, trusted: frozenset[str]) -> None:
    function = call.func
    if isinstance(function, ast.Name) and (
        function.id in FORMULA_FUNCTIONS or function.id in trusted
    ):
        return
    if _trusted_base(function, trusted):
        return
    if isinstance(function, ast.Attribute) and isinstance(function.value, ast.Name):
        module, name = function.value.id, function.attr
        if module == "np" and _numpy_elementwise(name):
            return
        if module == "contr" and name in _CONTRASTS:
            return
    name = ast.unparse(function)
    raise formula_error(
        term,
        f"function {name}() cannot be used in a formula (allowed: "
        f"{', '.join(sorted(FORMULA_FUNCTIONS))}, NumPy's elementwise np.name(...), "
        "contr.name(...), and the functions passed in env=)",
    )


def _numpy_elementwise(name: str) -> bool:
    return not name.startswith("_") and (
        name in _NUMPY_ELEMENTWISE or isinstance(getattr(np, name, None), np.ufunc)
    )


def _call_name(factor: Factor) -> str | None:
    if factor.eval_method != Factor.EvalMethod.PYTHON:
        return None
    try:
        node, _ = parse_expression(factor.expr)
    except SyntaxError:
        return None
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name):
        return node.func.id
    return None


def _offset_expression(expression: str, trusted: frozenset[str]) -> tuple[str, tuple[str, ...]]:
    call, _ = parse_expression(expression)
    if len(call.args) != 1 or call.keywords:
        raise formula_error(expression, "offset() takes exactly one expression")
    argument = _call_argument_text(expression)
    return argument, check_expression(argument, expression, trusted)


def _call_argument_text(expression: str) -> str:
    """The text between a call's outer parentheses, backtick quotes kept."""
    return expression[expression.index("(") + 1 : expression.rindex(")")].strip()


def _smooth_term(expression: str) -> SmoothTerm:
    call, aliases = parse_expression(expression)
    function = call.func.id
    variables = tuple(_variable_name(expression, argument, aliases) for argument in call.args)
    if len(variables) != _VARIABLE_COUNT[function]:
        raise formula_error(
            expression,
            f"{function}() takes {_VARIABLE_COUNT[function]} column name(s); got {len(variables)}",
        )
    options: dict[str, object] = {}
    for keyword in call.keywords:
        if keyword.arg in options:
            raise formula_error(expression, f"argument {keyword.arg}= is given more than once")
        if keyword.arg not in _ALLOWED_OPTIONS[function]:
            allowed = ", ".join(sorted(_ALLOWED_OPTIONS[function])) or "none"
            raise formula_error(
                expression,
                f"unknown argument {keyword.arg}= for {function}() (accepted: {allowed})",
            )
        if keyword.arg == "by":
            options["by"] = _variable_name(expression, keyword.value, aliases)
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
    m = options.get("m")
    if m is not None:
        if basis != "ps":
            raise formula_error(expression, f"m= needs basis='ps'; got basis={basis!r}")
        if not isinstance(m, int) or isinstance(m, bool) or m < 1:
            raise formula_error(expression, f"m must be a positive integer; got m={m!r}")
    k = _integer_k(expression, options.get("k", DEFAULT_K))
    by = options.get("by")
    label = f"s({variables[0]})" if by is None else f"s({variables[0]}):{by}"
    return SmoothTerm(label, "s", variables, basis, k, by, period, m)


def _variable_name(expression: str, node: ast.expr, aliases: dict[str, str]) -> str:
    if isinstance(node, ast.Name):
        if node.id.startswith("__"):
            raise formula_error(expression, f"expected a column name; got {node.id}")
        return aliases.get(node.id, node.id)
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

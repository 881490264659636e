"""The module surface: names, signatures, docstrings, and the read-only result class."""

import inspect

import krelm
import numpy as np
import pytest
from krelm import _krelm_native as native


def test_module_registers_three_names_in_order():
    assert native.__all__ == ["FittedGam", "fit", "fit_additive"]
    assert native.FittedGam.__module__ == "krelm._krelm_native"


def test_fit_signature_lists_its_parameters_with_defaults():
    signature = inspect.signature(native.fit)
    expected = {
        "family_name": inspect.Parameter.empty,
        "x": inspect.Parameter.empty,
        "y": inspect.Parameter.empty,
        "weights": None,
        "k": 10,
        "design": "cr",
        "theta": None,
        "nu": None,
        "sigma2": None,
        "tweedie_p": None,
        "tweedie_phi": None,
        "r": None,
        "tau": None,
        "elf_sigma": None,
        "elf_lambda": None,
        "method": "default",
        "offset": None,
        "progress": None,
    }
    assert list(signature.parameters) == list(expected)
    for name, default in expected.items():
        assert signature.parameters[name].default == default
        assert signature.parameters[name].kind == inspect.Parameter.POSITIONAL_OR_KEYWORD


@pytest.mark.parametrize(
    "method, parameters",
    [
        ("vcov", "($self)"),
        ("term_col_ranges", "($self)"),
        ("predict", "($self, x_new, offset=None)"),
        ("predict_response", "($self, x_new, offset=None)"),
        ("predict_ci", '($self, x_new, level=0.95, scale="response", offset=None)'),
        ("predict_diff", "($self, x_a, x_b, level=0.95)"),
        ("evaluate_lpmatrix", "($self, x_new)"),
    ],
)
def test_method_signatures_come_from_docstrings(method, parameters):
    assert getattr(native.FittedGam, method).__text_signature__ == parameters


def test_fit_additive_signature():
    signature = inspect.signature(native.fit_additive)
    family_keywords = ["theta", "nu", "sigma2", "tweedie_p", "tweedie_phi", "r", "tau"]
    family_keywords += ["elf_sigma", "elf_lambda"]
    leading = ["family_name", "x", "y", "terms", "weights"]
    trailing = ["method", "offset", "ridge", "progress", "term_labels"]
    assert list(signature.parameters) == [*leading, *family_keywords, *trailing]
    assert signature.parameters["method"].default == "default"
    for name in ["weights", *family_keywords, "offset", "ridge", "progress", "term_labels"]:
        assert signature.parameters[name].default is None


@pytest.mark.parametrize("name", ["fit", "fit_additive"])
def test_package_entries_take_verbose_in_place_of_the_native_progress(name):
    parameters = inspect.signature(getattr(krelm, name)).parameters
    assert "progress" not in parameters
    assert parameters["verbose"].default == 0
    assert parameters["verbose"].kind == inspect.Parameter.KEYWORD_ONLY


def test_fitted_gam_cannot_be_constructed_or_changed(gaussian_data):
    for construct in (native.FittedGam, lambda: native.FittedGam.__new__(native.FittedGam)):
        with pytest.raises(TypeError):
            construct()
    x, y = gaussian_data
    model = krelm.fit("gaussian", x, y, k=6)
    with pytest.raises(AttributeError):
        model.beta = np.zeros(6)
    first = model.beta
    first[0] = 99.0
    assert model.beta[0] != 99.0
    assert model.beta is not model.beta
    assert not hasattr(model, "coef_")
    with pytest.raises(TypeError):
        native.FittedGam.vcov(None)


def test_package_exports_version():
    assert isinstance(krelm.__version__, str)


# The entries bind their arguments by name as Python functions do, and say so in Python's words.
@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda x, y: native.fit("gaussian", x), r"^fit\(\) missing required argument: 'y'$"),
        (
            lambda x, y: native.fit_additive("gaussian", x, y, [(0, "cr", 5)], thta=1.0),
            r"^fit_additive\(\) got an unexpected keyword argument 'thta'$",
        ),
        (
            lambda x, y: native.fit("gaussian", x, y, None, 5, x=x),
            r"^fit\(\) got multiple values for argument 'x'$",
        ),
        (
            lambda x, y: native.fit("gaussian", x, y, *[None] * 16),
            r"^fit\(\) takes at most 18 positional arguments but 19 were given$",
        ),
    ],
    ids=["missing", "unknown keyword", "repeated", "too many"],
)
def test_entries_refuse_arguments_as_python_does(call, message, gaussian_data):
    x, y = gaussian_data
    with pytest.raises(TypeError, match=message):
        call(x, y)


def test_positional_family_options_reach_the_family(gaussian_data):
    x, y = gaussian_data
    counts = np.round(np.exp(y - y.min()))
    # theta is the seventh parameter of fit: given by position it is the keyword's value.
    by_position = native.fit("negbin", x, counts, None, 6, "cr", 3.0)
    by_keyword = native.fit("negbin", x, counts, k=6, theta=3.0)
    np.testing.assert_array_equal(by_position.beta, by_keyword.beta)

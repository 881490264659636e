"""Sphinx configuration of the krelm documentation (built by `make docs`)."""

import re
import sys
from importlib.metadata import version
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "krelm"
author = "the krelm developers"
copyright = "krelm developers"
release = version("krelm")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "examples/README.rst", "**.ipynb_checkpoints"]
templates_path = ["_templates"]

# Nitpicky mode (`-n`) turns every unresolved reference into a warning and `-W` into an
# error. Single backticks in the docstrings name objects, so they are references too.
default_role = "py:obj"
nitpicky = True
# Types of other libraries: the build is offline, so their inventories are not fetched.
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|pandas|pd|scipy|matplotlib|sklearn|dask|distributed)(\..*)?"),
    (r"py:.*", r"(ndarray|array-like|array_like|callable|optional|default|iterable)"),
]

autosummary_generate = True
autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

myst_heading_anchors = 3

html_theme = "pydata_sphinx_theme"
html_title = f"krelm {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_static_path: list[str] = []
html_show_sourcelink = False


sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "gallery",
    "filename_pattern": r"/plot_",
    # Every example runs on every build; one that raises fails the build.
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "within_subsection_order": "FileNameSortKey",
    # The timing pages load scripts from the web; the build log has the times.
    "write_computation_times": False,
    "plot_gallery": "True",
    # krelm's figures are built without pyplot; this scraper finds them in the example.
    "image_scrapers": ("matplotlib", "figure_scraper.figure_scraper"),
}


# The native module's docstrings are plain text, where `name` marks an argument or a
# value, not a cross-reference; read it as literal text there. Docstrings of the Python
# modules are numpydoc, whose single backticks are references and are checked.
_SINGLE_BACKTICKS = re.compile(r"(?<![`:])`([^`]+)`(?!`)")


def _native_docstring_as_text(app, what, name, obj, options, lines):
    if getattr(obj, "__module__", None) != "krelm._krelm_native":
        return
    text = [_SINGLE_BACKTICKS.sub(r"``\1``", line) for line in lines]
    # An indented table after a line ending in a colon (the family names) keeps its layout.
    for index in range(len(text) - 1):
        if text[index].endswith(":") and text[index + 1].startswith("  "):
            text[index] += ":"
            text.insert(index + 1, "")
    lines[:] = text


def _skip_inherited_routing(app, what, name, obj, skip, options):
    # scikit-learn adds set_*_request methods to every estimator; they are its API, not ours.
    if name.startswith("set_") and name.endswith("_request"):
        return True
    return None


# Classes that krelm's functions return, never built by the user: their constructors' arguments
# are internal.
_RETURNED_CLASSES = {
    "krelm.GAM",
    "krelm.summary.GAMSummary",
    "krelm.dask.DaskGAM",
}


def _no_constructor_signature(app, what, name, obj, options, signature, return_annotation):
    if what == "class" and name in _RETURNED_CLASSES:
        return "", None
    return None


def setup(app):
    # Before numpydoc (priority 500) reads the docstring.
    app.connect("autodoc-process-docstring", _native_docstring_as_text, priority=400)
    app.connect("autodoc-process-signature", _no_constructor_signature)
    app.connect("autodoc-skip-member", _skip_inherited_routing)

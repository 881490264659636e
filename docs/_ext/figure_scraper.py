"""Gallery image scraper for figures built without pyplot.

krelm's `GAM.plot` and `GAM.check` return `matplotlib.figure.Figure` objects that pyplot
never sees, so the gallery's pyplot scraper would miss them. This one looks for figures among
the example's variables after each code block and saves those it has not shown yet.
"""

from matplotlib.figure import Figure
from sphinx_gallery.scrapers import figure_rst

_SHOWN = "_krelm_shown_figures"


def figure_scraper(block, block_vars, gallery_conf):
    """Save the figures that appeared in the example's globals during this block."""
    namespace = block_vars["example_globals"]
    shown = namespace.setdefault(_SHOWN, set())
    fresh = [
        value
        for value in list(namespace.values())
        if isinstance(value, Figure) and id(value) not in shown
    ]
    paths = []
    for figure, path in zip(fresh, block_vars["image_path_iterator"], strict=False):
        figure.savefig(path, dpi=90)
        shown.add(id(figure))
        paths.append(path)
    return figure_rst(paths, gallery_conf["src_dir"])

"""Pictures of a fitted `krelm.GAM`: partial-effect panels, one per term, and the four
residual panels of a model check.

Figures are built as `matplotlib.figure.Figure` objects without pyplot, so nothing depends on
a screen or on pyplot's global state; save them with `figure.savefig(path)` or show them in a
notebook. The numbers come from `krelm.diagnostics`. matplotlib is an optional extra.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pandas as pd

from . import diagnostics
from .diagnostics import TermLayout

_CURVE_POINTS = 200
_CONTOUR_POINTS = 40
_PANEL_SIZE = (4.2, 3.4)  # inches per panel
_DATA_COLOUR = "0.55"
_FIT_COLOUR = "tab:blue"


def _figure_class():
    try:
        from matplotlib.figure import Figure
    except ImportError as error:
        raise ImportError(
            "krelm plots need matplotlib, an optional extra: pip install 'krelm[plot]'"
        ) from error
    return Figure


def _normal_multiplier(level: Any) -> float:
    if isinstance(level, bool) or not isinstance(level, (int, float)) or not 0 < level < 1:
        raise ValueError(f"level must be in (0, 1); got level={level!r}")
    from scipy import stats

    return float(stats.norm.ppf(0.5 + level / 2.0))


def _chosen_layouts(gam, terms: list[str] | None) -> list[TermLayout]:
    layouts = diagnostics.term_layouts(gam)
    if terms is None:
        return layouts
    if isinstance(terms, str):
        terms = [terms]
    by_label = {layout.label: layout for layout in layouts}
    unknown = [term for term in terms if term not in by_label]
    if unknown or not terms:
        raise ValueError(f"terms must be labels from {list(by_label)}; got terms={terms!r}")
    return [by_label[term] for term in terms]


def _panel_grid(figure_class, count: int, ncols: int | None):
    if ncols is None:
        ncols = min(count, 3)
    if isinstance(ncols, bool) or not isinstance(ncols, int) or ncols < 1:
        raise ValueError(f"ncols must be a positive integer; got ncols={ncols!r}")
    ncols = min(ncols, count)
    nrows = math.ceil(count / ncols)
    figure = figure_class(
        figsize=(_PANEL_SIZE[0] * ncols, _PANEL_SIZE[1] * nrows), layout="constrained"
    )
    axes = figure.subplots(nrows, ncols, squeeze=False).ravel()
    for unused in axes[count:]:
        unused.set_visible(False)
    return figure, axes[:count]


def plot_terms(
    gam,
    terms: list[str] | None = None,
    level: float = 0.95,
    rug: bool = True,
    residuals: bool = False,
    ncols: int | None = None,
    scale: str = "link",
    ax: Any = None,
):
    """Partial-effect plots of a fitted model, one panel per term.

    Univariate smooths show their contribution to the linear predictor over the data range
    with a pointwise Wald band and a rug of the data; a ``by`` smooth shows the smooth that
    multiplies its ``by`` column; ``te``/``ti`` terms a filled contour with the data locations;
    ``re`` terms a normal QQ plot of the level effects; parametric terms their estimates with
    intervals. Panel titles carry the term label and its effective degrees of freedom.

    Parameters
    ----------
    gam : krelm.GAM
        The fitted model.
    terms : list of str, optional
        Labels of the terms to draw (default: all, in formula order).
    level : float, default 0.95
        Coverage of the bands and intervals.
    rug : bool, default True
        Mark the data values along the x axis of univariate smooths.
    residuals : bool, default False
        Add partial residuals (contribution plus working residual) to univariate smooths.
    ncols : int, optional
        Panels per row (default: up to three).
    scale : {"link", "response"}, default "link"
        "response" draws a smooth's curve and band as g⁻¹(intercept + f(x)): the mean with
        the other terms at zero (a rate for a log link, a probability for a logit link).
    ax : matplotlib Axes or sequence of Axes, optional
        Axes to draw into, one per term drawn (the figure is then the axes' figure).

    Returns
    -------
    matplotlib.figure.Figure

    Partial residuals are thinned to a random (seeded) 3,000 rows beyond that many, so that
    they do not hide the band; a tensor panel draws contour lines of the standard error over
    the fit and greys out the places farther from any data point than a tenth of the panel's
    diagonal; a factor panel shows its reference level at zero.

    Raises
    ------
    ImportError
        Without matplotlib (install the "plot" extra).
    ValueError
        For an unknown term label, a level outside (0, 1) or a bad ``ncols``.
    """
    figure_class = _figure_class()
    multiplier = _normal_multiplier(level)
    if scale not in ("link", "response"):
        raise ValueError(f"scale must be 'link' or 'response'; got scale={scale!r}")
    layouts = _chosen_layouts(gam, terms)
    if ax is None:
        figure, axes = _panel_grid(figure_class, len(layouts), ncols)
    else:
        axes = list(np.ravel(np.asarray(ax, dtype=object)))
        if len(axes) != len(layouts):
            raise ValueError(
                f"ax must hold one Axes per term drawn ({len(layouts)}); got {len(axes)}"
            )
        figure = axes[0].figure
    options = {
        "multiplier": multiplier,
        "rug": rug,
        "residuals": residuals,
        "level": level,
        "scale": scale,
    }
    for axis, layout in zip(axes, layouts, strict=False):
        _DRAWERS[layout.kind](gam, layout, axis, figure, options)
        axis.set_title(_wrapped(_title(layout)), fontsize="medium")
    return figure


_TITLE_WIDTH = 48
_RESIDUAL_POINTS = 3000


def _wrapped(title: str, width: int = _TITLE_WIDTH) -> str:
    """A long title broken over lines, so that it never runs past its panel or figure."""
    import textwrap

    return "\n".join(textwrap.wrap(title, width, break_long_words=True)) or title


def _title(layout: TermLayout) -> str:
    if layout.kind == "by":
        return f"s({layout.variables[0]}) by {layout.by}, edf {layout.edf:.2f}"
    return f"{layout.label}, edf {layout.edf:.2f}"


def _draw_curve(gam, layout: TermLayout, axis, figure, options) -> None:
    x = diagnostics.fit_data(gam)[0]
    data_values = x[:, layout.columns[0]]
    grid_values = np.linspace(data_values.min(), data_values.max(), _CURVE_POINTS)
    if layout.kind == "by":
        # The smooth itself is the contribution where the by column is one.
        values = np.column_stack([grid_values, np.ones_like(grid_values)])
    else:
        values = grid_values
    fit, se = diagnostics.term_contribution(
        gam, layout, diagnostics.design_grid(x, layout.columns, values)
    )
    band = options["multiplier"] * se
    shown = _scale_mapping(gam, options["scale"])
    axis.fill_between(
        grid_values,
        shown(fit - band),
        shown(fit + band),
        color=_FIT_COLOUR,
        alpha=0.25,
        linewidth=0,
    )
    axis.plot(grid_values, shown(fit), color=_FIT_COLOUR)
    if options["residuals"] and layout.kind == "smooth":
        at_data, _ = diagnostics.term_contribution(gam, layout, x)
        partial = at_data + diagnostics.working_residuals(gam)
        rows = np.arange(len(partial))
        if len(rows) > _RESIDUAL_POINTS:
            rows = np.sort(np.random.default_rng(0).choice(rows, _RESIDUAL_POINTS, replace=False))
        axis.scatter(
            data_values[rows],
            shown(partial[rows]),
            s=4,
            color=_DATA_COLOUR,
            alpha=0.6,
            linewidths=0,
        )
    if options["rug"]:
        axis.plot(
            data_values,
            np.zeros_like(data_values),
            "|",
            color="0.2",
            markersize=6,
            alpha=float(np.clip(100.0 / len(data_values), 0.05, 0.5)),  # dense data stays legible
            transform=axis.get_xaxis_transform(),
        )
    axis.set_xlabel(layout.variables[0])
    name = layout.label if layout.kind != "by" else f"s({layout.variables[0]}) by {layout.by}"
    axis.set_ylabel(name if options["scale"] == "link" else f"mean, {name}")


def _scale_mapping(gam, scale: str):
    """The map from a term's contribution to what the panel shows."""
    if scale == "link":
        return lambda values: values
    from .link import inverse_link

    intercept = float(gam.coef.iloc[0])
    inverse = inverse_link(gam.link)
    return lambda values: inverse(intercept + values)


def _draw_contour(gam, layout: TermLayout, axis, figure, options) -> None:
    x = diagnostics.fit_data(gam)[0]
    first, second = x[:, layout.columns[0]], x[:, layout.columns[1]]
    grid_a, grid_b = np.meshgrid(
        np.linspace(first.min(), first.max(), _CONTOUR_POINTS),
        np.linspace(second.min(), second.max(), _CONTOUR_POINTS),
    )
    values = np.column_stack([grid_a.ravel(), grid_b.ravel()])
    fit, se = diagnostics.term_contribution(
        gam, layout, diagnostics.design_grid(x, layout.columns, values)
    )
    filled = axis.contourf(grid_a, grid_b, fit.reshape(grid_a.shape), levels=12, cmap="viridis")
    lines = axis.contour(
        grid_a, grid_b, se.reshape(grid_a.shape), levels=5, colors="white", linewidths=0.6
    )
    axis.clabel(lines, fontsize="x-small", fmt="se %.2g")
    far = _far_from_data(values, np.column_stack([first, second])).reshape(grid_a.shape)
    axis.contourf(grid_a, grid_b, far.astype(float), levels=[0.5, 1.5], colors=["0.85"])
    axis.scatter(first, second, s=3, color="white", edgecolors="0.2", linewidths=0.3, alpha=0.7)
    figure.colorbar(filled, ax=axis, label=layout.label)
    axis.set_xlabel(layout.variables[0])
    axis.set_ylabel(layout.variables[1])


def _far_from_data(points: np.ndarray, data: np.ndarray, share: float = 0.1) -> np.ndarray:
    """Grid points farther from every data point than `share` of the data's box diagonal,
    in coordinates scaled to the box."""
    low, span = data.min(axis=0), np.ptp(data, axis=0)
    span = np.where(span > 0, span, 1.0)
    scaled_points, scaled_data = (points - low) / span, (data - low) / span
    if len(scaled_data) > 2000:
        scaled_data = scaled_data[np.random.default_rng(0).choice(len(scaled_data), 2000, False)]
    nearest = np.full(len(scaled_points), np.inf)
    for start in range(0, len(scaled_data), 500):
        block = scaled_data[start : start + 500]
        distances = ((scaled_points[:, None, :] - block[None, :, :]) ** 2).sum(axis=2)
        nearest = np.minimum(nearest, distances.min(axis=1))
    return np.sqrt(nearest) > share * np.sqrt(2.0)


def _draw_random(gam, layout: TermLayout, axis, figure, options) -> None:
    effects = np.sort(diagnostics.coefficient_estimates(gam, layout)["estimate"].to_numpy())
    scores = diagnostics.normal_scores(len(effects))
    axis.scatter(scores, effects, s=12, color=_FIT_COLOUR)
    spread = np.std(effects)
    axis.plot(scores, scores * spread + np.mean(effects), color="0.3", linewidth=0.8)
    axis.set_xlabel("normal quantiles")
    axis.set_ylabel(f"effects of {layout.variables[0]}")


def _draw_estimates(gam, layout: TermLayout, axis, figure, options) -> None:
    table = diagnostics.coefficient_estimates(gam, layout)
    reference = gam.reference_level(layout.label)
    if reference is not None:
        # the reference level's effect is zero by construction: shown without an interval
        table = pd.concat(
            [pd.DataFrame({"estimate": [0.0], "se": [0.0]}, index=[f"{reference} (ref.)"]), table]
        )
    positions = np.arange(len(table))
    axis.errorbar(
        positions,
        table["estimate"],
        yerr=options["multiplier"] * table["se"],
        fmt="o",
        color=_FIT_COLOUR,
        capsize=3,
    )
    axis.axhline(0.0, color="0.5", linewidth=0.8, linestyle=":")
    axis.set_xticks(positions, [_short_name(layout.label, name) for name in table.index])
    axis.set_xlim(-0.6, len(table) - 0.4)
    axis.set_ylabel(f"estimate, {options['level']:.0%} interval")


def _short_name(label: str, name: str) -> str:
    """ "C(g)[T.b]" reads "b"; a plain column name stays as it is."""
    prefix = f"{label}[T."
    return name[len(prefix) : -1] if name.startswith(prefix) and name.endswith("]") else name


_DRAWERS = {
    "smooth": _draw_curve,
    "by": _draw_curve,
    "tensor": _draw_contour,
    "random": _draw_random,
    "parametric": _draw_estimates,
}


def plot_check(gam, n_simulations: int = 50, seed: int = 0):
    """Four residual panels for judging a fitted model.

    QQ plot of the deviance residuals against reference quantiles simulated from the fitted
    family (normal quantiles for families without a simulator), residuals against the linear
    predictor, a histogram of the residuals, and the response against the fitted values.

    Parameters
    ----------
    gam : krelm.GAM
        The fitted model.
    n_simulations : int, default 50
        Simulated data sets behind the reference quantiles.
    seed : int, default 0
        Seed of the simulations.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ImportError
        Without matplotlib (install the "plot" extra).
    """
    figure_class = _figure_class()
    residual, kind = diagnostics.residuals(gam)
    reference, reference_name = diagnostics.reference_quantiles(gam, n_simulations, seed)
    x, y, _, offset = diagnostics.fit_data(gam)
    eta = diagnostics.linear_predictor(gam, x, offset)
    fitted = gam.response_mean(x, offset)
    figure = figure_class(figsize=(9.0, 7.5), layout="constrained")
    qq, spread, histogram, response = figure.subplots(2, 2).ravel()

    qq.scatter(reference, np.sort(residual), s=5, color=_FIT_COLOUR)
    limits = [min(reference.min(), residual.min()), max(reference.max(), residual.max())]
    qq.plot(limits, limits, color="0.3", linewidth=0.8)
    qq.set(xlabel=reference_name, ylabel=f"{kind} residuals", title="QQ plot of residuals")

    spread.scatter(eta, residual, s=5, color=_DATA_COLOUR)
    spread.axhline(0.0, color="0.3", linewidth=0.8)
    spread.set(
        xlabel="linear predictor", ylabel=f"{kind} residuals", title="Residuals vs linear pred."
    )

    histogram.hist(residual, bins="auto", color=_FIT_COLOUR, alpha=0.8)
    histogram.set(xlabel=f"{kind} residuals", ylabel="count", title="Histogram of residuals")

    response.scatter(fitted, y, s=5, color=_DATA_COLOUR)
    span = [min(fitted.min(), y.min()), max(fitted.max(), y.max())]
    response.plot(span, span, color="0.3", linewidth=0.8)
    response.set(xlabel="fitted values", ylabel="response", title="Response vs fitted values")
    figure.suptitle(_wrapped(f"{gam.family}: {gam.formula}", 90), fontsize="medium")
    return figure

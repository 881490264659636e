"""Pictures and checks of a fitted model: partial-effect panels for every term kind, the four
residual panels, the basis-dimension check, and plotting without matplotlib."""

import sys

import krelm
import numpy as np
import pandas as pd
import pytest

pytest.importorskip("matplotlib")


def _every_term_kind_formula() -> str:
    """Every term kind: smooths in each basis, tensor, random effect, parametric, cyclic,
    `by` and ti terms."""
    terms = ["s(x)", "s(w, basis='cr_stable', k=6)", "te(a, b)", "re(g)", "u", "C(site)"]
    terms += ["s(hour, basis='cc', period=(0, 24))", "s(v, by=z, k=5)", "ti(a, hour)"]
    return "y ~ " + " + ".join(terms)


@pytest.fixture(scope="module")
def every_kind():
    rng = np.random.default_rng(7)
    n = 500
    data = pd.DataFrame(
        {
            "x": rng.uniform(size=n),
            "w": rng.uniform(size=n),
            "v": rng.uniform(size=n),
            "a": rng.uniform(size=n),
            "b": rng.uniform(size=n),
            "z": rng.normal(size=n),
            "u": rng.normal(size=n),
            "hour": rng.uniform(0, 24, size=n),
            "g": rng.choice([f"g{j}" for j in range(8)], size=n),
            "site": rng.choice(["north", "south", "east"], size=n),
        }
    )
    group_effect = dict(zip(sorted(data.g.unique()), rng.normal(size=8), strict=True))
    data["y"] = (
        np.sin(2 * np.pi * data.x)
        + data.w**2
        + data.a * data.b
        + data.g.map(group_effect)
        + 0.3 * data.z * (1 + data.v)
        + 0.5 * data.u
        + np.cos(2 * np.pi * data.hour / 24)
        + rng.normal(scale=0.3, size=n)
    )
    return krelm.gam(_every_term_kind_formula(), data)


def _visible_panels(figure):
    # Colour bars are axes too; panels are the axes that carry a title.
    return [axis for axis in figure.axes if axis.get_visible() and axis.get_title()]


def test_plot_draws_one_titled_panel_per_term_and_saves(every_kind, tmp_path):
    figure = every_kind.plot(residuals=True)
    panels = _visible_panels(figure)
    assert len(panels) == len(every_kind.terms)
    for axis, (label, edf) in zip(panels, every_kind.edf.items(), strict=False):
        assert f"edf {edf:.2f}" in axis.get_title()
        assert label in axis.get_title() or label.split(":")[0] in axis.get_title()
    path = tmp_path / "every_term_kind.png"
    figure.savefig(path, dpi=80)
    assert path.stat().st_size > 10_000


def test_plot_panels_show_what_each_term_kind_needs(every_kind):
    figure = every_kind.plot(terms=["s(x)", "te(a, b)", "re(g)"], rug=True, residuals=True)
    curve, contour, random = _visible_panels(figure)
    n = every_kind.n
    # Curve: the band, the partial residuals (one per row) and a rug of the data.
    assert any(len(c.get_offsets()) == n for c in curve.collections)
    assert any(len(line.get_xdata()) == n for line in curve.get_lines())
    # Contour: filled levels and the data locations.
    assert any(len(c.get_offsets()) == n for c in contour.collections)
    # Random effect: one point per level against normal quantiles.
    assert random.get_xlabel() == "normal quantiles"
    assert len(random.collections[0].get_offsets()) == 8


def test_parametric_panel_shows_each_estimate_with_its_interval(every_kind):
    (panel,) = _visible_panels(every_kind.plot(terms=["C(site)"]))
    labels = [tick.get_text() for tick in panel.get_xticklabels()]
    assert labels == ["east (ref.)", "north", "south"]  # treatment coding against "east"


def test_check_draws_four_panels_and_saves(every_kind, tmp_path):
    figure = every_kind.check()
    titles = [axis.get_title() for axis in _visible_panels(figure)]
    assert titles == [
        "QQ plot of residuals",
        "Residuals vs linear pred.",
        "Histogram of residuals",
        "Response vs fitted values",
    ]
    assert figure.axes[0].get_xlabel() == "simulated reference quantiles"
    path = tmp_path / "check.png"
    figure.savefig(path, dpi=80)
    assert path.stat().st_size > 10_000


@pytest.mark.parametrize(
    ("family", "reference"),
    [
        pytest.param("poisson", "simulated reference quantiles", id="simulated"),
        pytest.param("quasipoisson", "normal quantiles", id="no simulator"),
    ],
)
def test_check_reference_quantiles_follow_the_family(family, reference, rng):
    data = pd.DataFrame({"x": rng.uniform(size=300)})
    data["y"] = rng.poisson(np.exp(1 + np.sin(3 * data.x)))
    figure = krelm.gam("y ~ s(x)", data, family=family).check(n_simulations=20)
    assert figure.axes[0].get_xlabel() == reference


def _wiggly(seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"x": rng.uniform(size=300), "g": rng.choice(list("abcdef"), size=300)})
    data["y"] = np.sin(4 * np.pi * data.x) + rng.normal(scale=0.3, size=300)
    return data


@pytest.mark.parametrize("seed", [1, 2])
def test_basis_check_flags_a_too_small_k_only(seed):
    data = _wiggly(seed)
    small = krelm.gam("y ~ s(x, k=4) + re(g)", data).basis_check()
    ample = krelm.gam("y ~ s(x, k=20) + re(g)", data).basis_check()
    assert small.index.tolist() == ["s(x)"]  # random effects have no k to check
    assert small.loc["s(x)", "p-value"] < 0.05
    assert small.loc["s(x)", "k too small"]
    assert ample.loc["s(x)", "p-value"] > 0.05
    assert not ample.loc["s(x)", "k too small"]
    assert small.loc["s(x)", "k'"] == 3


def test_basis_check_is_repeatable_and_covers_tensors(every_kind):
    first = every_kind.basis_check(n_permutations=50, seed=3)
    pd.testing.assert_frame_equal(first, every_kind.basis_check(n_permutations=50, seed=3))
    assert "te(a, b)" in first.index
    assert "re(g)" not in first.index


@pytest.mark.parametrize(
    ("call", "message"),
    [
        pytest.param(lambda m: m.plot(terms=["s(nope)"]), r"terms must be labels", id="term"),
        pytest.param(lambda m: m.plot(level=1.5), r"level must be in \(0, 1\)", id="level"),
        pytest.param(lambda m: m.plot(ncols=0), r"ncols must be a positive", id="ncols"),
        pytest.param(lambda m: m.check(n_simulations=0), r"n_simulations must", id="sims"),
        pytest.param(lambda m: m.basis_check(n_permutations=0), r"n_permutations", id="perms"),
    ],
)
def test_bad_arguments_are_refused_by_name(every_kind, call, message):
    with pytest.raises(ValueError, match=message):
        call(every_kind)


def test_without_matplotlib_plots_say_which_extra_to_install(every_kind, monkeypatch):
    for name in [name for name in sys.modules if name.startswith("matplotlib")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    for method in (every_kind.plot, every_kind.check):
        with pytest.raises(ImportError, match=r"pip install 'krelm\[plot\]'"):
            method()


def test_plot_options_response_scale_axes_reference_level_and_thinned_residuals(rng):
    from matplotlib.figure import Figure

    n = 4000
    data = pd.DataFrame({"x": rng.uniform(size=n), "g": rng.choice(["lo", "mid", "hi"], n)})
    data["count"] = rng.poisson(np.exp(1 + np.sin(4 * data.x))).astype(float)
    model = krelm.gam("count ~ s(x) + C(g)", data, family="poisson")
    figure = Figure()
    axes = figure.subplots(1, 2)
    assert model.plot(ax=axes, scale="response", residuals=True) is figure
    curve = axes[0].lines[0].get_ydata()
    link = model.plot(terms=["s(x)"]).axes[0].lines[0].get_ydata()
    np.testing.assert_allclose(curve, np.exp(model.coef.iloc[0] + link))
    assert len(axes[0].collections[-1].get_offsets()) == 3000
    labels = [label.get_text() for label in axes[1].get_xticklabels()]
    assert labels == ["hi (ref.)", "lo", "mid"]
    with pytest.raises(ValueError, match="ax must hold one Axes per term drawn"):
        model.plot(ax=axes[0])

"""A pickled GAM predicts to the last bit and keeps its names, levels and formula."""

import pickle

import krelm
import numpy as np
import pandas as pd
import pytest


def test_pickled_model_predicts_identically(rng):
    n = 200
    data = pd.DataFrame(
        {
            "x": rng.uniform(size=n),
            "z": rng.uniform(size=n),
            "w": rng.uniform(size=n),
            "g": pd.Categorical(rng.choice(list("uvw"), n)),
        }
    )
    data["y"] = rng.poisson(np.exp(np.sin(4 * data.x) + data.z)).astype(float)
    model = krelm.gam("y ~ s(x, k=7) + te(z, w, k=(4, 4)) + re(g)", data, family="poisson")
    loaded = pickle.loads(pickle.dumps(model))
    new = data.sample(30, random_state=1)
    for kind in ["response", "link"]:
        np.testing.assert_array_equal(loaded.predict(new, type=kind), model.predict(new, type=kind))
    np.testing.assert_array_equal(loaded.predict(new, level=0.8), model.predict(new, level=0.8))
    assert (loaded.formula, loaded.terms, loaded.family) == (
        model.formula,
        model.terms,
        model.family,
    )
    assert loaded.coef.index.equals(model.coef.index)
    assert loaded.summary().smooth_terms.equals(model.summary().smooth_terms)
    with pytest.raises(ValueError, match=r"level 'x' not seen"):
        loaded.predict(new.assign(g="x"), unseen="error")


def _panel_data(figure):
    """What each panel of a figure draws: its title and the points of its lines and markers."""
    return [
        (
            axis.get_title(),
            [np.asarray(line.get_xydata()) for line in axis.get_lines()],
            [np.asarray(c.get_offsets()) for c in axis.collections],
        )
        for axis in figure.axes
    ]


def _memory_kept_alive(values: np.ndarray) -> int:
    while isinstance(values.base, np.ndarray):
        values = values.base
    return values.nbytes


def test_pickle_keeps_only_the_columns_the_model_reads(rng):
    pytest.importorskip("matplotlib")
    n = 1000
    used = pd.DataFrame({"x": rng.uniform(size=n), "z": rng.uniform(size=n)})
    used["y"] = np.sin(6 * used.x) + used.z + rng.normal(0, 0.3, n)
    used["w"] = rng.uniform(0.5, 1.5, n)
    unused = pd.DataFrame(rng.normal(size=(n, 300)), columns=[f"u{i}" for i in range(300)])
    # One consolidated block, so the response and weights columns are views into all of it.
    wide = pd.concat([unused, used], axis=1).copy()
    formula = "y ~ s(x, k=8) + z"
    narrow_model = krelm.gam(formula, used, weights="w")
    model = krelm.gam(formula, wide, weights="w")

    # 300 unused columns would add 2.4 MB; the arrays the diagnostics read are ~40 kB.
    assert len(pickle.dumps(model)) < 1.05 * len(pickle.dumps(narrow_model))
    # Nor does the live model keep the caller's block of 304 columns alive.
    from krelm import diagnostics

    for values in diagnostics.fit_data(model):
        if values is not None:
            assert _memory_kept_alive(values) <= values.nbytes

    loaded = pickle.loads(pickle.dumps(model))
    pd.testing.assert_frame_equal(
        loaded.basis_check(n_permutations=50), model.basis_check(n_permutations=50)
    )
    for draw in (lambda m: m.check(n_simulations=5), lambda m: m.plot(residuals=True)):
        for got, want in zip(_panel_data(draw(loaded)), _panel_data(draw(model)), strict=True):
            assert got[0] == want[0]
            for got_points, want_points in zip(got[1] + got[2], want[1] + want[2], strict=True):
                np.testing.assert_array_equal(got_points, want_points)

"""A pickled GAM predicts to the last bit and keeps its names, levels and formula."""

import pickle

import krelm
import numpy as np
import pandas as pd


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
    try:
        loaded.predict(new.assign(g="x"))
    except ValueError as error:
        assert "level 'x' not seen" in str(error)
    else:
        raise AssertionError("an unseen level after unpickling must be refused")

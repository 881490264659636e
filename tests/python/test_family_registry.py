"""The family table lives in the core: every entry reads the same names, aliases and options,
and refuses an option its family does not read with one message."""

import krelm
import numpy as np
import pandas as pd
import pytest
from krelm import chunked, families


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.uniform(size=200)
    y = rng.poisson(np.exp(1.0 + np.sin(4 * x))).astype(float)
    return pd.DataFrame({"x": x, "y": y})


def _blocks(frame):
    x, y = frame[["x"]].to_numpy(), frame["y"].to_numpy()
    return lambda: [(x[:100], y[:100]), (x[100:], y[100:])]


ENTRIES = {
    "fit": lambda f, o: krelm.fit("poisson", f[["x"]].to_numpy(), f["y"].to_numpy(), **o),
    "fit_additive": lambda f, o: krelm.fit_additive(
        "poisson", f[["x"]].to_numpy(), f["y"].to_numpy(), [(0, "cr", 10)], **o
    ),
    "gam": lambda f, o: krelm.gam("y ~ s(x)", f, family="poisson", **o),
    "fit_chunked": lambda f, o: chunked.fit_chunked("poisson", _blocks(f), [(0, "cr", 10)], **o),
    "dask.gam": lambda f, o: pytest.importorskip("krelm.dask").gam(
        "y ~ s(x)", f, family="poisson", **o
    ),
}


@pytest.mark.parametrize("entry", ENTRIES)
def test_an_option_the_family_does_not_read_is_refused_alike_everywhere(data, entry):
    with pytest.raises(ValueError) as raised:
        ENTRIES[entry](data, {"theta": 3.0})
    assert str(raised.value) == "family 'poisson' takes no options; got theta"


def test_the_python_table_is_the_core_table(data):
    # Every name the core's fit accepts, aliases too, reaches the same family through gam.
    nb = krelm.gam("y ~ s(x)", data, family="nb", theta=2.0)
    negbin = krelm.gam("y ~ s(x)", data, family="negbin", theta=2.0)
    np.testing.assert_array_equal(nb.native.beta, negbin.native.beta)
    assert set(families.family_names()) >= {"nb", "scat", "tw", "bernoulli", "quantile"}
    tweedie = families.family_info("tw")
    assert (tweedie.name, tweedie.options, tweedie.shape_names) == (
        "tweedie",
        ("tweedie_p", "tweedie_phi"),
        ("p", "phi"),
    )
    assert nb.theta == pytest.approx(np.exp(nb.native.shape_params[0]), rel=1e-15)

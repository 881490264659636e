"""Model terms beyond smooths: linear, factor, cyclic, varying-coefficient and tensor
interaction terms, the overlap checks between terms, and their persistence."""

import pickle

import numpy as np
import pytest
import statsmodels.api as sm
from krelm import FittedGam, fit_additive


@pytest.fixture(scope="module")
def glm_data():
    rng = np.random.default_rng(7)
    n = 400
    x = np.column_stack(
        [rng.normal(size=n), rng.uniform(-1, 1, n), rng.integers(0, 4, n).astype(float)]
    )
    return x, rng


def glm_reference(family, design, y):
    glm_family = sm.families.Gaussian() if family == "gaussian" else sm.families.Poisson()
    return sm.GLM(y, design, family=glm_family).fit(tol=1e-14, maxiter=200)


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_linear_terms_reproduce_the_unpenalised_glm(glm_data, family):
    x, rng = glm_data
    eta = 0.3 + 0.5 * x[:, 0] - 0.4 * x[:, 1]
    y = eta + rng.normal(0, 0.5, len(eta)) if family == "gaussian" else rng.poisson(np.exp(eta))
    y = y.astype(float)
    model = fit_additive(family, x, y, [(0, "linear"), ((1,), "linear")])
    reference = glm_reference(family, sm.add_constant(x[:, :2]), y)
    np.testing.assert_allclose(model.beta, reference.params, rtol=0, atol=1e-8)
    np.testing.assert_allclose(np.sqrt(np.diag(model.vcov())), reference.bse, rtol=0, atol=1e-8)
    assert model.converged and model.n_iters == 0
    assert model.rho.size == 0 and model.edf_per_term.size == 0
    assert model.term_col_ranges() == [(1, 2), (2, 3)]
    np.testing.assert_allclose(
        model.predict(x),
        reference.fittedvalues if family == "gaussian" else np.log(reference.fittedvalues),
        atol=1e-8,
    )


def test_linear_term_next_to_a_smooth_enters_unpenalised(glm_data):
    x, rng = glm_data
    y = 2.0 * x[:, 0] + np.sin(3 * x[:, 1]) + rng.normal(0, 0.2, len(x))
    model = fit_additive("gaussian", x, y, [((0,), "linear"), (1, "cr", 8)])
    assert model.term_col_ranges() == [(1, 2), (2, 9)]
    assert model.beta[1] == pytest.approx(2.0, abs=0.05)
    assert model.rho.size == 1


@pytest.mark.parametrize(
    "terms, message",
    [
        ([(("a",), "linear")], "fit_additive: linear term 0 first element must be a column index"),
        ([((), "linear")], "fit_additive: linear term 0 cols tuple must not be empty"),
        ([(-1, "linear")], "fit_additive: linear term 0 first element must be a column index"),
        ([((0, 3), "linear")], "Additive term 0 reads column 3 but x has only 3 columns"),
        ([((0, 0), "linear")], "linear term: column 0 is listed twice"),
        ([(2, "linear")], "linear term: column 2 has no variation; got every value equal to 5"),
    ],
)
def test_linear_term_errors(glm_data, terms, message):
    x, _ = glm_data
    x = x.copy()
    x[:, 2] = 5.0
    with pytest.raises(ValueError) as raised:
        fit_additive("gaussian", x, x[:, 0], terms)
    assert str(raised.value).startswith(message)


def test_later_kinds_persist_bit_for_bit_in_the_next_format_version(glm_data):
    x, rng = glm_data
    y = x[:, 0] + np.sin(3 * x[:, 1]) + rng.normal(0, 0.2, len(x))
    model = fit_additive("gaussian", x, y, [(0, "linear"), (1, "cr", 6)])
    frame = model.serialize()
    assert int.from_bytes(frame[5:9], "little") == 2
    restored = pickle.loads(pickle.dumps(model))
    assert restored.serialize() == frame
    np.testing.assert_array_equal(restored.predict(x), model.predict(x))
    old = fit_additive("gaussian", x, y, [(1, "cr", 6)]).serialize()
    assert int.from_bytes(old[5:9], "little") == 1
    # A first-version frame cannot hold a later kind.
    with pytest.raises(ValueError, match="frame holds a predictor kind of a later version"):
        FittedGam.deserialize(frame[:5] + (1).to_bytes(4, "little") + frame[9:])

"""Term tests of the summary: calibrated smooth-term p-values, parametric coefficients as a
GLM gives them, and a readable table."""

import krelm
import numpy as np
import pandas as pd
import pytest
from krelm.inference import smooth_wald_test


def null_and_real_p_values(family, replicates, n, k, rng):
    """Smooth-term p-values of a smooth with no effect (x0) next to one with an effect (x1).

    The fits go straight to the native module and the p-values through the summary's own
    test, so that 500 replicates take seconds; the summary's use of it is checked below."""
    null, real = [], []
    terms = [(0, "cr", k), (1, "cr", k)]
    for _ in range(replicates):
        x = rng.uniform(size=(n, 2))
        eta = 0.5 * np.sin(2 * np.pi * x[:, 1])
        if family == "gaussian":
            y = eta + rng.normal(size=n)
        else:
            y = rng.poisson(np.exp(0.5 + eta)).astype(float)
        fitted = krelm.fit_additive(family, x, y, terms)
        residual_df = n - fitted.edf_total if family == "gaussian" else None
        covariance = fitted.vcov()
        p_values = []
        for (first, last), edf in zip(fitted.term_col_ranges(), fitted.edf_per_term, strict=False):
            block = slice(first, last)
            p_values.append(
                smooth_wald_test(fitted.beta[block], covariance[block, block], edf, residual_df)[2]
            )
        null.append(p_values[0])
        real.append(p_values[1])
    return np.array(null), np.array(real)


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
@pytest.mark.filterwarnings("ignore::krelm.ConvergenceWarning")  # 500 small random fits
def test_null_smooth_p_values_are_calibrated(family, rng):
    null, real = null_and_real_p_values(family, replicates=500, n=60, k=6, rng=rng)
    assert 0.03 <= np.mean(null < 0.05) <= 0.08
    assert np.mean(real < 0.05) > np.mean(null < 0.05)
    assert np.all((0 <= null) & (null <= 1))


def test_summary_tables_and_text(rng):
    n = 150
    data = pd.DataFrame({"x": rng.uniform(size=n), "g": rng.choice(list("ab"), n)})
    data["y"] = rng.poisson(np.exp(np.sin(4 * data.x))).astype(float)
    data.loc[3, "x"] = np.nan
    summary = krelm.gam("y ~ s(x) + re(g)", data, family="poisson").summary()
    text = str(summary)
    for fragment in [
        "Family: poisson",
        "y ~ s(x) + re(g)",
        "1 rows with missing",
        "Chi.sq",
        "z value",
        "s(x)",
        "re(g)",
        "(Intercept)",
        "deviance explained",
    ]:
        assert fragment in text
    assert "<table" in summary._repr_html_() and "Chi.sq" in summary._repr_html_()
    assert list(summary.smooth_terms.columns) == ["edf", "ref_df", "statistic", "p_value"]
    assert list(summary.parametric_terms.columns) == [
        "estimate",
        "std_error",
        "statistic",
        "p_value",
    ]
    assert summary.smooth_terms.loc["s(x)", "p_value"] < 1e-4


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_parametric_coefficients_equal_a_glm(family, rng):
    import statsmodels.api as sm
    from formulaic import model_matrix

    n = 300
    data = pd.DataFrame(
        {"a": rng.normal(size=n), "b": rng.uniform(1, 3, n), "g": rng.choice(list("pqr"), n)}
    )
    eta = 0.3 * data.a - 0.2 * np.log(data.b) + data.g.map({"p": 0.0, "q": 0.4, "r": -0.3})
    if family == "gaussian":
        data["y"] = eta + rng.normal(size=n)
        glm_family = sm.families.Gaussian()
    else:
        data["y"] = rng.poisson(np.exp(eta)).astype(float)
        glm_family = sm.families.Poisson()
    formula = "y ~ a + np.log(b) + C(g) + a:C(g)"
    table = krelm.gam(formula, data, family=family).summary().parametric_terms
    design = model_matrix(formula, data)
    glm = sm.GLM(design.lhs, design.rhs, family=glm_family).fit(tol=1e-14)
    np.testing.assert_allclose(
        table.estimate.to_numpy(), glm.params.to_numpy(), rtol=1e-8, atol=1e-10
    )
    np.testing.assert_allclose(table.std_error.to_numpy(), glm.bse.to_numpy(), rtol=1e-8)
    assert list(table.index[1:]) == list(glm.params.index[1:])

"""Progress of a fit: verbose lines on stderr, records on the "krelm" logger, per-pass lines
of chunked fits, the suggestion of method="fast" for a slow default fit, and a silent,
unchanged fit at verbose=0."""

import logging
import re

import krelm
import numpy as np
import pandas as pd
import pytest
from krelm.sklearn import GAMRegressor
from row_blocks import SMOOTH_TERMS, blocks_of, counts

OUTER_LINE = re.compile(
    r"^krelm\.gam: outer (\d+): score (\S+)(, change (\S+))?, \|gradient\| (\S+) \(\S+ s\)$"
)


@pytest.fixture
def poisson_frame():
    rng = np.random.default_rng(5)
    x1, x2 = rng.uniform(size=400), rng.uniform(size=400)
    y = rng.poisson(np.exp(np.sin(6 * x1) + 0.5 * x2)).astype(float)
    return pd.DataFrame({"y": y, "x1": x1, "x2": x2})


def _outer_lines(text):
    return [OUTER_LINE.match(line) for line in text.splitlines() if ": outer " in line]


def test_verbose_one_prints_one_line_per_outer_iteration_with_score_and_change(
    poisson_frame, capsys
):
    model = krelm.gam("y ~ s(x1) + s(x2)", poisson_frame, family="poisson", verbose=1)
    out, err = capsys.readouterr()
    assert out == ""
    lines = _outer_lines(err)
    assert all(lines), err
    # The start, then one line per accepted Newton step.
    assert [int(m.group(1)) for m in lines] == list(range(model.native.n_iters + 1))
    scores = [float(m.group(2)) for m in lines]
    changes = [float(m.group(4)) for m in lines[1:]]
    # Each number is printed to six digits.
    np.testing.assert_allclose(changes, np.diff(scores), atol=2e-5 * max(scores))
    assert scores[-1] == pytest.approx(model.reml, rel=1e-5)  # printed to 6 digits
    assert err.splitlines()[-1].startswith(
        f"krelm.gam: converged after {model.native.n_iters} outer iterations in "
    )
    assert "λ" not in err  # level 2 only


def test_verbose_zero_is_silent_and_reporting_leaves_the_fit_unchanged(
    poisson_frame, capsys, caplog
):
    quiet = krelm.gam("y ~ s(x1) + s(x2)", poisson_frame, family="poisson")
    assert capsys.readouterr() == ("", "")
    assert caplog.records == []
    loud = krelm.gam("y ~ s(x1) + s(x2)", poisson_frame, family="poisson", verbose=2)
    assert "λ = [" in capsys.readouterr().err
    np.testing.assert_array_equal(loud.coef, quiet.coef)
    np.testing.assert_array_equal(loud.native.rho, quiet.native.rho)


@pytest.mark.parametrize(
    ("level", "expected_levels"),
    [
        pytest.param(logging.INFO, {logging.INFO}, id="info"),
        pytest.param(logging.DEBUG, {logging.INFO, logging.DEBUG}, id="debug"),
    ],
)
def test_krelm_logger_receives_the_lines_at_verbose_zero(
    poisson_frame, caplog, capsys, level, expected_levels
):
    caplog.set_level(level, logger="krelm")
    model = krelm.gam("y ~ s(x1) + s(x2)", poisson_frame, family="poisson")
    assert capsys.readouterr() == ("", "")  # verbose=0 prints nothing itself
    records = [r for r in caplog.records if r.name == "krelm"]
    assert {r.levelno for r in records} == expected_levels
    outer = [r for r in records if r.levelno == logging.INFO and ": outer " in r.getMessage()]
    assert len(outer) == model.native.n_iters + 1
    assert "converged after" in records[-1].getMessage()


def test_fast_method_reports_its_iterations(poisson_frame, capsys):
    model = krelm.gam(
        "y ~ s(x1) + s(x2)", poisson_frame, family="poisson", method="fast", verbose=1
    )
    err = capsys.readouterr().err
    iterations = re.findall(r"krelm\.gam: iteration (\d+): penalised deviance", err)
    assert iterations and [int(i) for i in iterations] == list(range(1, len(iterations) + 1))
    assert f"after {model.native.n_iters} passes" in err


def test_chunked_verbose_prints_a_line_per_pass(capsys):
    x, y = counts(1200)
    fitted = krelm.fit_chunked("poisson", blocks_of(x, y, 400), SMOOTH_TERMS, verbose=1)
    err = capsys.readouterr().err
    assert "krelm.fit_chunked: first (distinct values) pass done" in err
    assert "krelm.fit_chunked: second (basis sums) pass done" in err
    passes = re.findall(r"fitting (\d+) pass: deviance ([^, ]+)(, change (\S+))? ", err)
    assert [int(p[0]) for p in passes] == list(range(1, fitted.n_iters + 1))
    deviances = [float(p[1]) for p in passes]
    changes = [float(p[3]) for p in passes[1:]]
    # Each number is printed to six digits.
    np.testing.assert_allclose(changes, np.diff(deviances), atol=2e-5 * max(deviances))
    assert " iteration " not in err  # the fast iterations above the passes are level 2
    assert err.splitlines()[-1].startswith("krelm.fit_chunked: converged after")


def test_chunked_verbose_zero_is_silent_and_equal(capsys):
    x, y = counts(1200)
    quiet = krelm.fit_chunked("poisson", blocks_of(x, y, 400), SMOOTH_TERMS)
    assert capsys.readouterr() == ("", "")
    loud = krelm.fit_chunked("poisson", blocks_of(x, y, 400), SMOOTH_TERMS, verbose=2)
    assert capsys.readouterr().err
    np.testing.assert_array_equal(loud.beta, quiet.beta)


def test_estimators_pass_verbose_through(poisson_frame, capsys):
    X = poisson_frame[["x1", "x2"]].to_numpy()
    GAMRegressor(family="poisson", verbose=1).fit(X, poisson_frame["y"])
    assert "krelm.gam: outer 1: score" in capsys.readouterr().err
    assert GAMRegressor().get_params()["verbose"] == 0


@pytest.mark.parametrize(
    ("verbose", "error"),
    [
        pytest.param(True, TypeError, id="bool"),
        pytest.param("1", TypeError, id="string"),
        pytest.param(1.0, TypeError, id="float"),
        pytest.param(3, ValueError, id="too-large"),
        pytest.param(-1, ValueError, id="negative"),
    ],
)
def test_bad_verbose_is_refused_by_name(poisson_frame, verbose, error):
    with pytest.raises(error, match=r"^verbose must be .*; got verbose="):
        krelm.gam("y ~ s(x1)", poisson_frame, family="poisson", verbose=verbose)
    x, y = counts(300)
    with pytest.raises(error, match=r"^verbose must be "):
        krelm.fit_chunked("poisson", blocks_of(x, y, 100), SMOOTH_TERMS, verbose=verbose)


def _slow_poisson_request(rows):
    """Two k = 10 smooths of `rows` rows whose response the fit refuses at once (a negative
    count): the announcement before the fit runs, without the fit's time."""
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(rows, 2))
    y = np.ones(rows)
    y[0] = -1.0
    return x, y, [(0, "cr", 10), (1, "cr", 10)]


@pytest.mark.parametrize(
    ("family", "rows", "method", "suggested"),
    [
        pytest.param("poisson", 100_000, "default", True, id="large-poisson"),
        pytest.param("poisson", 100_000, "fast", False, id="already-fast"),
        pytest.param("gaussian", 100_000, "default", False, id="gaussian"),
        pytest.param("poisson", 2_000, "default", False, id="small"),
    ],
)
def test_slow_default_fit_suggests_the_fast_method_once(
    caplog, capsys, family, rows, method, suggested
):
    x, y, terms = _slow_poisson_request(rows)
    if family == "gaussian":
        y[0] = np.nan  # refused as well, by every family
    with pytest.raises(ValueError):
        krelm.fit_additive(family, x, y, terms, method=method)
    warnings = [r for r in caplog.records if r.name == "krelm" and r.levelno == logging.WARNING]
    assert len(warnings) == suggested
    if suggested:
        message = warnings[0].getMessage()
        assert 'method="fast"' in message
        assert f"{rows} rows and up to 21 coefficients" in message
    assert capsys.readouterr().out == ""

"""The record a fit keeps of itself: its terms (label, kind, columns, coefficients,
penalties, lambda, edf), its family and options, through frames old and new; and the family's
deviances and likelihoods as the core computes them."""

import itertools
import json
import pickle
import struct

import krelm
import numpy as np
import pandas as pd
import pytest
from krelm import FittedGam, fit, fit_additive
from krelm._krelm_native import _log_likelihood, _unit_deviances
from scipy import special, stats


def _additive_data(n=240, seed=5):
    rng = np.random.default_rng(seed)
    a, b, c = rng.uniform(size=(3, n))
    group = rng.integers(0, 4, n).astype(float)
    level = rng.integers(0, 3, n).astype(float)
    y = (
        np.sin(5 * a)
        + np.cos(3 * b) * c
        + 0.3 * group
        - 0.2 * level
        + 0.4 * c
        + 0.2 * rng.standard_normal(n)
    )
    return np.column_stack([a, b, c, group, level]), y


# factor, linear, s, te, re and a varying-coefficient smooth, in one additive model
_TERMS = [
    (4, "factor"),
    ((2,), "linear"),
    (0, "cr", 6),
    ((0, 1), "te", (4, 4)),
    (3, "re"),
    (1, "cr", 5, {"by": 2}),
]
_LABELS = ["C(level)", "c", "s(a, k=6)", "te(a, b)", "re(group)", "s(b, by=c)"]


@pytest.fixture(scope="module")
def additive_fit():
    x, y = _additive_data()
    return fit_additive("gaussian", x, y, _TERMS, term_labels=_LABELS, ridge=1e-3), x


def test_the_record_tells_the_layout_of_every_kind(additive_fit):
    fitted, x = additive_fit
    records = fitted.terms
    assert [r["label"] for r in records] == _LABELS
    assert [r["kind"] for r in records] == ["factor", "linear", "cr", "te", "re", "cr"]
    assert [r["columns"] for r in records] == [(4,), (2,), (0,), (0, 1), (3,), (1, 2)]
    assert [r["by"] for r in records] == [None, None, None, None, None, 2]
    # coefficient ranges tile 1..p in order, as the lpmatrix lays them out
    ranges = [r["coefficients"] for r in records]
    assert ranges == fitted.term_col_ranges()
    assert ranges[0][0] == 1 and ranges[-1][1] == len(fitted.beta)
    assert all(left[1] == right[0] for left, right in itertools.pairwise(ranges))
    assert [r["coefficients"][1] - r["coefficients"][0] for r in records][:2] == [2, 1]
    # penalties: none for factor and linear, two for te, in term order; λ are the fit's
    assert [r["penalties"] for r in records] == [(), (), (0,), (1, 2), (3,), (4,)]
    lambdas = getattr(fitted, "lambda")
    for record in records:
        np.testing.assert_array_equal(record["lambda"], lambdas[list(record["penalties"])])
    # edf per term: the width for unpenalised terms; the per-penalty edf otherwise, a
    # tensor's two less its width once
    per_penalty = fitted.edf_per_term
    edf = [r["edf"] for r in records]
    assert edf[:2] == [2.0, 1.0]
    assert edf[2] == per_penalty[0] and edf[4] == per_penalty[3] and edf[5] == per_penalty[4]
    te_width = ranges[3][1] - ranges[3][0]
    assert edf[3] == per_penalty[1] + per_penalty[2] - te_width
    # the contributions of the terms' coefficient blocks add up to the prediction
    lp = fitted.evaluate_lpmatrix(x)
    parts = sum(
        lp[:, slice(*r["coefficients"])] @ fitted.beta[slice(*r["coefficients"])] for r in records
    )
    np.testing.assert_allclose(parts + fitted.beta[0], fitted.predict(x), rtol=1e-12)


def test_unlabelled_and_single_smooth_records_name_kind_and_columns():
    x, y = _additive_data(120)
    unlabelled = fit_additive("gaussian", x, y, [(0, "cr", 5), (1, "cr", 5, {"by": 2})]).terms
    assert [r["label"] for r in unlabelled] == ["cr(x0)", "cr(x1, by=x2)"]
    single = fit("poisson", x[:, :1], np.round(np.exp(x[:, 0])), k=6)
    (record,) = single.terms
    assert record["label"] == "cr(x0)" and record["kind"] == "cr"
    assert record["coefficients"] == (1, len(single.beta)) and record["penalties"] == (0,)
    assert record["edf"] == single.edf_per_term[0]
    assert single.family == "poisson" and single.family_options == {}


@pytest.mark.parametrize(
    "labels, error, message",
    [
        (("a", "b"), TypeError, "argument 'term_labels': expected list of str; got tuple"),
        (["a"], ValueError, "term_labels must name each of the 2 terms once; got 1 labels"),
        (["a", 3], TypeError, "argument 'term_labels': expected list of str"),
    ],
)
def test_term_labels_are_checked(labels, error, message):
    x, y = _additive_data(60)
    with pytest.raises(error, match=message):
        fit_additive("gaussian", x, y, [(0, "cr", 5), (1, "linear")], term_labels=labels)


def _assert_same_records(left, right):
    assert left.family == right.family and left.family_options == right.family_options
    assert left.shape_parameters == right.shape_parameters
    assert len(left.terms) == len(right.terms)
    for a, b in zip(left.terms, right.terms, strict=True):
        assert a.keys() == b.keys()
        for key in a:
            np.testing.assert_array_equal(a[key], b[key])


@pytest.mark.parametrize(
    "family, options",
    [
        ("gaussian", {}),
        ("negbin", {"theta": 3.0}),
        ("ocat", {"r": 4}),
        ("tweedie", {"tweedie_p": 1.4}),
    ],
)
def test_frames_carry_the_record_and_the_family(family, options):
    x, _ = _additive_data(200)
    eta = np.sin(5 * x[:, 0]) + 0.2 * x[:, 3]
    rng = np.random.default_rng(3)
    y = {
        "gaussian": eta + 0.2 * rng.standard_normal(200),
        "negbin": rng.negative_binomial(3.0, 3.0 / (3.0 + np.exp(eta))).astype(float),
        "ocat": 1.0 + np.digitize(2 * eta + rng.logistic(size=200), [-0.5, 0.5, 1.5]),
        "tweedie": np.array([rng.gamma(2.0, 0.5, c).sum() for c in rng.poisson(np.exp(eta))]),
    }[family]
    labels = ["s(a)", "g", "C(level)"]
    fitted = fit_additive(
        family, x, y, [(0, "cr", 6), (3, "linear"), (4, "factor")], term_labels=labels, **options
    )
    assert fitted.family == family and fitted.family_options == options
    assert [r["label"] for r in fitted.terms] == labels
    if family == "negbin":
        assert set(fitted.shape_parameters) == {"theta"}
    frame = fitted.serialize()
    assert struct.unpack("<I", frame[5:9])[0] == 3
    for copy in (FittedGam.deserialize(frame), pickle.loads(pickle.dumps(fitted))):
        _assert_same_records(copy, fitted)
        assert copy.serialize() == frame


def test_fits_of_the_first_kinds_keep_their_first_format_frames():
    x, y = _additive_data(120)
    fits = [
        fit_additive("gaussian", x, y, [(0, "cr", 5), (1, "cr", 5)], term_labels=["p", "q"]),
        fit("gaussian", x[:, :1], y, k=6),
    ]
    for fitted in fits:
        assert fitted.family == "gaussian"
        frame = fitted.serialize()
        assert struct.unpack("<I", frame[5:9])[0] == 1
        assert b'"family"' not in frame and b'"term_labels"' not in frame
        loaded = FittedGam.deserialize(frame)
        assert loaded.family is None and loaded.serialize() == frame
        assert loaded.terms[0]["label"] == "cr(x0)"
        for key in ("kind", "columns", "coefficients", "penalties", "lambda", "edf"):
            np.testing.assert_array_equal(loaded.terms[0][key], fitted.terms[0][key])


def test_a_label_that_needs_escaping_round_trips():
    x, y = _additive_data(80)
    labels = ['s(a, k=5) "q"\\', "lin\tü"]
    fitted = fit_additive("gaussian", x, y, [(0, "cr", 5), (1, "linear")], term_labels=labels)
    assert [r["label"] for r in FittedGam.deserialize(fitted.serialize()).terms] == labels


def _without_record(frame: bytes, version: int) -> bytes:
    """`frame` as written before fits kept their record: the same body without the family,
    its options and the labels, under `version` (2 has no checksum trailer)."""
    body = json.loads(frame[17 : 17 + struct.unpack("<Q", frame[9:17])[0]])
    for key in ("family", "family_options", "term_labels"):
        body.pop(key)
    text = json.dumps(body, separators=(",", ":")).encode()
    return frame[:5] + struct.pack("<I", version) + struct.pack("<Q", len(text)) + text


def test_frames_written_before_the_record_load_and_predict_identically(additive_fit):
    fitted, x = additive_fit
    old = FittedGam.deserialize(_without_record(fitted.serialize(), 2))
    assert old.family is None and old.family_options == {} and old.shape_parameters == {}
    np.testing.assert_array_equal(old.predict(x), fitted.predict(x))
    np.testing.assert_array_equal(old.beta, fitted.beta)
    assert [r["label"] for r in old.terms] == [
        "factor(x4)",
        "linear(x2)",
        "cr(x0)",
        "te(x0, x1)",
        "re(x3)",
        "cr(x1, by=x2)",
    ]
    for new_record, old_record in zip(fitted.terms, old.terms, strict=True):
        for key in ("kind", "columns", "by", "coefficients", "penalties", "lambda", "edf"):
            np.testing.assert_array_equal(old_record[key], new_record[key])


def test_a_gam_reads_its_terms_from_the_record():
    rng = np.random.default_rng(2)
    n = 300
    df = pd.DataFrame({name: rng.uniform(size=n) for name in "abcd"})
    df["g"] = rng.choice(list("pqr"), n)
    df["y"] = np.sin(5 * df.a) + df.b * df.c + (df.g == "q") + df.d + 0.2 * rng.standard_normal(n)
    model = krelm.gam("y ~ s(a) + te(b, c) + g + d", df)
    records = model.term_records
    assert [r["label"] for r in records] == model.terms == ["s(a)", "te(b, c)", "g", "d"]
    assert model.native.family == "gaussian"
    assert list(model.edf) == [r["edf"] for r in records]
    summary = model.summary()
    assert list(summary.smooth_terms.index) == ["s(a)", "te(b, c)"]
    assert list(summary.parametric_terms.index) == ["(Intercept)", *model.coef.index[-3:]]
    # a model pickled with a fit whose frame lacks the labels takes them from the formula
    state = model.__getstate__()
    state["native"] = FittedGam.deserialize(_without_record(model.native.serialize(), 2))
    restored = object.__new__(type(model))
    restored.__setstate__(state)
    assert [r["label"] for r in restored.term_records] == model.terms
    pd.testing.assert_series_equal(restored.edf, model.edf)


# The families' statistics as the reference densities give them (scipy), at means inside
# the guards: the core's must agree to rounding.
def _reference_deviance(family, y, mu, shape):
    xlogy_ratio = lambda a, b: special.xlogy(a, a) - special.xlogy(a, b)  # noqa: E731
    if family == "gaussian":
        return (y - mu) ** 2
    if family in ("binomial", "quasibinomial"):
        return 2.0 * (xlogy_ratio(y, mu) + xlogy_ratio(1.0 - y, 1.0 - mu))
    if family in ("poisson", "quasipoisson"):
        return 2.0 * (xlogy_ratio(y, mu) - (y - mu))
    if family == "gamma":
        return 2.0 * (-np.log(y / mu) + (y - mu) / mu)
    if family == "inverse_gaussian":
        return (y - mu) ** 2 / (mu**2 * y)
    if family == "negbin":
        t = shape["theta"]
        return 2.0 * (xlogy_ratio(y, mu) - (y + t) * np.log((y + t) / (mu + t)))
    if family == "tweedie":
        p = shape["p"]
        y_part = y ** (2 - p) / ((1 - p) * (2 - p)) - y * mu ** (1 - p) / (1 - p)
        return 2.0 * (y_part + mu ** (2 - p) / (2 - p))
    return np.full_like(y, np.nan)


def _reference_loglik(family, y, mu, w, scale, shape):
    if family == "gaussian":
        variance = np.sum(w * (y - mu) ** 2) / len(y)
        return np.sum(stats.norm.logpdf(y, mu, np.sqrt(variance / w)))
    if family == "binomial":
        return np.sum(stats.binom.logpmf(np.rint(w * y), w, mu))
    if family == "poisson":
        return np.sum(w * stats.poisson.logpmf(y, mu))
    if family == "gamma":
        return np.sum(stats.gamma.logpdf(y, w / scale, scale=mu * scale / w))
    if family == "inverse_gaussian":
        return np.sum(stats.invgauss.logpdf(y, mu * scale / w, scale=w / scale))
    if family == "negbin":
        t = shape["theta"]
        return np.sum(w * stats.nbinom.logpmf(y, t, t / (t + mu)))
    if family == "tdist":
        return np.sum(w * stats.t.logpdf(y, shape["nu"], loc=mu, scale=np.sqrt(shape["sigma2"])))
    return np.nan


_SHAPES = {
    "negbin": {"theta": 2.5},
    "tweedie": {"p": 1.4, "phi": 1.2},
    "tdist": {"nu": 4.5, "sigma2": 0.7},
}


@pytest.mark.parametrize(
    "family",
    [
        "gaussian",
        "binomial",
        "quasibinomial",
        "poisson",
        "quasipoisson",
        "gamma",
        "inverse_gaussian",
        "negbin",
        "tweedie",
        "tdist",
        "ocat",
        "elf",
    ],
)
def test_core_deviances_and_likelihoods_agree_with_the_reference_densities(family):
    rng = np.random.default_rng(11)
    n = 50
    mu = rng.uniform(0.2, 3.0, n)
    w = rng.uniform(0.5, 2.0, n)
    if family in ("binomial", "quasibinomial"):
        mu = mu / 3.2
        w = rng.integers(1, 6, n).astype(float)
        y = rng.binomial(w.astype(int), mu) / w
        y[:2] = [0.0, 1.0]
    elif family in ("poisson", "quasipoisson", "negbin"):
        y = rng.poisson(mu).astype(float)
        y[0] = 0.0
    elif family in ("gamma", "inverse_gaussian", "tweedie"):
        y = rng.gamma(2.0, mu / 2.0)
    else:
        y = mu + rng.standard_normal(n)
    shape = _SHAPES.get(family, {})
    expected = _reference_deviance(family, y, mu, shape)
    np.testing.assert_allclose(
        _unit_deviances(family, y, mu, shape), expected, rtol=1e-10, atol=1e-13
    )
    scale = 0.8
    expected_loglik = _reference_loglik(family, y, mu, w, scale, shape)
    got = _log_likelihood(family, y, mu, w, scale, shape)
    if np.isnan(expected_loglik):
        assert np.isnan(got)
    else:
        assert got == pytest.approx(expected_loglik, rel=1e-10)

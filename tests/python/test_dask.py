"""Fitting from Dask collections on a two-worker local cluster: the same fit as fit_chunked
or the in-memory fast method on the same rows, formulas with every term form, predictions
as Dask arrays and Series, and errors that name the partition."""

import contextlib
import re

import krelm
import numpy as np
import pytest
from row_blocks import EVERY_KIND_TERMS, SMOOTH_TERMS, blocks_of, counts, every_kind_counts

dask_array = pytest.importorskip("dask.array")
dask_frame = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pandas = pytest.importorskip("pandas")
krelm_dask = pytest.importorskip("krelm.dask")


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as connected,
    ):
        yield connected


def _partitioned(table, npartitions):
    """The table as a Dask DataFrame; a prediction keeps the table's own index."""
    return dask_frame.from_pandas(table, npartitions=npartitions, sort=False)


def test_dask_arrays_equal_chunked_fit_for_every_term_kind(client):
    x, y = every_kind_counts(2000)
    offset = np.full(2000, 0.3)
    chunked = krelm.fit_chunked(
        "poisson", blocks_of(x, y, [1500, 500], offset=offset), EVERY_KIND_TERMS
    )
    fitted = krelm_dask.fit_arrays(
        "poisson",
        dask_array.from_array(x, chunks=(700, 5)),
        dask_array.from_array(y, chunks=700),
        EVERY_KIND_TERMS,
        offset=dask_array.from_array(offset, chunks=1000),
    )
    assert fitted.method == "fast" and fitted.converged and fitted.n == 2000
    np.testing.assert_allclose(fitted.predict(x), chunked.predict(x), rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(fitted.edf_per_term, chunked.edf_per_term, rtol=1e-8)
    lazy = krelm_dask.predict(fitted, dask_array.from_array(x, chunks=(900, 3)), kind="response")
    assert isinstance(lazy, dask_array.Array)
    np.testing.assert_array_equal(lazy.compute(), fitted.predict_response(x))


def test_dask_linear_term_in_calendar_years_equals_in_memory_fast_fit(client):
    generator = np.random.default_rng(19)
    x = generator.uniform(size=(1500, 2))
    y = generator.poisson(np.exp(np.sin(6 * x[:, 0]) + 0.8 * x[:, 1])).astype(float)
    x[:, 1] += 2000.0  # partitions merge the column's moments without losing its spread
    terms = [(0, "cr", 8), (1, "linear")]
    in_memory = krelm.fit_additive("poisson", x, y, terms, method="fast")
    fitted = krelm_dask.fit_arrays(
        "poisson",
        dask_array.from_array(x, chunks=(400, 2)),
        dask_array.from_array(y, chunks=400),
        terms,
    )
    np.testing.assert_allclose(fitted.edf_per_term, in_memory.edf_per_term, rtol=1e-8)
    np.testing.assert_allclose(fitted.predict(x), in_memory.predict(x), rtol=1e-8, atol=1e-8)


def test_dask_frame_fit_with_named_terms_and_series_predictions(client):
    x, y = counts(3000, seed=8)
    table = pandas.DataFrame({"a": x[:, 0], "b": x[:, 1], "g": x[:, 2], "y": y})
    table.index = table.index + 100
    frame = _partitioned(table, 3)
    terms = [("b", "cr", 6), ("a", "cr", 8, {"by": "g"}), (("a", "b"), "ti", (4, 4))]
    fitted = krelm_dask.fit_frame("poisson", frame, terms, "y")
    columns = krelm_dask.frame_columns(terms)
    assert columns == ["b", "a", "g"]
    in_memory = krelm.fit_additive(
        "poisson",
        table[columns].to_numpy(),
        y,
        [(0, "cr", 6), (1, "cr", 8, {"by": 2}), ((1, 0), "ti", (4, 4))],
        method="fast",
    )
    computed = krelm_dask.predict_frame(fitted, frame, columns).compute()
    assert list(computed.index) == list(table.index)
    np.testing.assert_allclose(
        computed.to_numpy(), in_memory.predict(table[columns].to_numpy()), rtol=1e-8, atol=1e-8
    )
    with pytest.raises(ValueError, match=r"^krelm.dask: columns not in the frame: \['z'\]$"):
        krelm_dask.fit_frame("poisson", frame, [("z", "cr")], "y")


def test_dask_errors_name_the_partition(client):
    x, y = counts(600, seed=4)
    y[450] = -1.0
    with pytest.raises(
        ValueError,
        match=r"^krelm.dask: partition 2: Poisson requires y ≥ 0; got y=-1 at row 50$",
    ):
        krelm_dask.fit_arrays(
            "poisson",
            dask_array.from_array(x, chunks=(200, 3)),
            dask_array.from_array(y, chunks=200),
            SMOOTH_TERMS,
        )
    with pytest.raises(TypeError, match=r"^krelm.dask: x and y must be dask arrays"):
        krelm_dask.fit_arrays("poisson", x, y, SMOOTH_TERMS)


FULL_FORMULA = (
    "y ~ s(a, k=6) + s(b, basis='cr_stable', k=5) + s(season, basis='cc', period=(0, 1), k=6)"
    " + s(c, by=z, k=5) + te(d, e, k=(4, 3)) + ti(a, c, k=(4, 4)) + re(group) + C(region)"
    " + shop + x + C(region):x + np.log(size) + offset(np.log(exposure))"
)


@pytest.fixture(scope="module")
def full_table():
    """Every formula term form's columns. "west" and shop "d" appear only in the last
    partition's rows, so their levels must come from a union over partitions; one row has a
    missing value."""
    n = 2000
    generator = np.random.default_rng(21)
    u = generator.uniform(size=(n, 6))
    region = np.where(
        np.arange(n) < 1600, np.array(["north", "south", "east"])[np.arange(n) % 3], "west"
    )
    shop = pandas.Categorical(
        np.where(np.arange(n) < 1700, np.array(["a", "b", "c"])[np.arange(n) % 3], "d"),
        categories=["c", "b", "a", "d"],
    )
    table = pandas.DataFrame(
        {
            "a": u[:, 0],
            "b": u[:, 1],
            "c": u[:, 2],
            "d": u[:, 3],
            "e": u[:, 4],
            "season": u[:, 5],
            "z": generator.uniform(0.5, 1.5, size=n),
            "group": generator.integers(0, 6, size=n).astype(float),
            "region": region,
            "shop": shop,
            "x": generator.normal(size=n),
            "size": generator.uniform(1.0, 3.0, size=n),
            "exposure": generator.uniform(0.5, 2.0, size=n),
        }
    )
    signal = (
        np.sin(5 * table.a)
        + np.cos(4 * table.b)
        + 0.5 * np.sin(2 * np.pi * table.season)
        + table.z * np.sin(4 * table.c)
        + np.sin(3 * table.d) * np.cos(3 * table.e)
        + np.sin(3 * table.a) * np.cos(4 * table.c)
        + 0.3 * (table.group - 3)
        + 0.3 * (table.region == "west")
        + 0.2 * table.x
    )
    mean = np.exp(1.2 * signal - 0.5 + np.log(table.exposure))
    table["y"] = generator.poisson(mean).astype(float)
    table.loc[7, "x"] = np.nan
    return table


def test_dask_formula_with_every_term_form_equals_in_memory_fast_gam(client, full_table):
    frame = _partitioned(full_table, 3)
    model = krelm_dask.gam(FULL_FORMULA, frame, family="poisson")
    in_memory = krelm.gam(FULL_FORMULA, full_table, family="poisson", method="fast")
    assert model.native.method == "fast" and model.native.converged
    assert model.n_dropped == in_memory.n_dropped == 1
    assert model.native.n == in_memory.n
    np.testing.assert_allclose(model.native.rho, in_memory.native.rho, rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(model.native.beta, in_memory.native.beta, rtol=1e-7, atol=1e-8)
    lazy = model.predict(frame)
    assert isinstance(lazy, dask_frame.Series)
    predicted = lazy.compute()
    expected = in_memory.predict(full_table)
    assert list(predicted.index) == list(full_table.index)
    assert np.isnan(predicted.loc[7])
    np.testing.assert_allclose(predicted.to_numpy(), expected.to_numpy(), rtol=1e-8)


@pytest.mark.parametrize(
    ("formula", "message"),
    [
        pytest.param(
            "y ~ s(a) + center(x)",
            r"krelm.dask.gam cannot use transforms that learn from the data \(center\(x\)\)",
            id="stateful-transform",
        ),
        pytest.param("y ~ s(a) + s(nope)", r"unknown column 'nope'", id="unknown-column"),
        pytest.param(
            "y ~ s(a, k=5) + te(a, b)",
            r"^Additive terms overlap: .*tensor interaction",
            id="overlapping-terms",
        ),
    ],
)
def test_dask_formula_errors(client, full_table, formula, message):
    with pytest.raises(ValueError, match=message):
        krelm_dask.gam(formula, _partitioned(full_table, 2), family="poisson")


def _noisy_partition(seed):
    generator = np.random.default_rng(seed)
    fresh = np.random.default_rng()  # unseeded: other values every time it is computed
    table = pandas.DataFrame({"a": generator.uniform(size=400), "b": generator.uniform(size=400)})
    table["y"] = np.sin(6 * table.a) + table.b + fresh.normal(scale=0.05, size=400)
    return table


def test_dask_partitions_that_change_between_passes_are_refused(client):
    import dask

    meta = _noisy_partition(0).iloc[:0]
    frame = dask_frame.from_delayed(
        [dask.delayed(_noisy_partition, pure=False)(seed) for seed in range(3)], meta=meta
    )
    with pytest.raises(
        ValueError, match=r"krelm.dask: partition \d holds other values on the second pass"
    ):
        krelm_dask.gam("y ~ s(a) + s(b)", frame)


def test_dask_gam_reads_a_pandas_frame_as_one_partition(client, full_table):
    formula = "y ~ s(a) + s(b, k=5)"
    model = krelm_dask.gam(formula, full_table, family="poisson")
    same = krelm_dask.gam(formula, _partitioned(full_table, 1), family="poisson")
    np.testing.assert_array_equal(model.native.beta, same.native.beta)
    np.testing.assert_array_equal(
        model.predict(full_table), same.predict(_partitioned(full_table, 1)).compute()
    )
    with pytest.raises(TypeError, match=r"argument 'frame': expected a Dask DataFrame"):
        krelm_dask.gam(formula, full_table.to_dict("list"))


def _with_responses(table):
    """The table with a Gaussian response (both smooths curved, so that no smoothing parameter
    runs off to a flat end of the criterion) and prior weights beside the counts."""
    generator = np.random.default_rng(3)
    return table.assign(
        level=np.sin(5 * table.a)
        + np.cos(4 * table.b)
        + generator.normal(scale=0.3, size=len(table)),
        w=generator.uniform(0.5, 2.0, size=len(table)),
    )


@pytest.mark.parametrize(
    ("formula", "family", "weights"),
    [
        pytest.param(FULL_FORMULA, "poisson", None, id="every-term-form-with-offset"),
        pytest.param("level ~ s(a) + s(b, k=5) + x", "gaussian", "w", id="gaussian-weighted"),
        pytest.param("y ~ s(a) + s(b, k=5) + C(region)", "negbin", None, id="negbin"),
    ],
)
def test_a_dask_fit_is_a_gam_whose_summary_equals_the_in_memory_fast_fit(
    client, full_table, formula, family, weights
):
    table = _with_responses(full_table)
    model = krelm_dask.gam(formula, _partitioned(table, 3), family=family, weights=weights)
    in_memory = krelm.gam(formula, table, family=family, weights=weights, method="fast")
    assert isinstance(model, krelm.GAM)
    summary, expected = model.summary(), in_memory.summary()
    for ours, theirs in [
        (summary.parametric_terms, expected.parametric_terms),
        (summary.smooth_terms, expected.smooth_terms),
    ]:
        pandas.testing.assert_frame_equal(ours, theirs, rtol=1e-8, atol=1e-12)
    for name in ["deviance", "null_deviance", "deviance_explained", "r_squared_adj", "loglik"]:
        np.testing.assert_allclose(getattr(model, name), getattr(in_memory, name), rtol=1e-8)
    pandas.testing.assert_series_equal(model.edf, in_memory.edf, rtol=1e-8)
    assert str(summary).splitlines()[:3] == str(expected).splitlines()[:3]


def test_a_dask_gam_plots_checks_and_pickles_from_its_sample_of_rows(client, full_table):
    import pickle

    pytest.importorskip("matplotlib")
    from krelm.diagnostics import fit_data
    from matplotlib.figure import Figure

    model = krelm_dask.gam("y ~ s(a) + te(d, e, k=(4, 3)) + C(region)", _partitioned(full_table, 4))
    _, y, _, _ = fit_data(model)
    assert len(y) == model.n < krelm_dask.SAMPLE_ROWS  # few rows: all of them are kept
    assert isinstance(model.plot(), Figure) and isinstance(model.check(), Figure)
    assert list(model.basis_check().index) == ["s(a)", "te(d, e)"]
    restored = pickle.loads(pickle.dumps(model))
    assert type(restored) is krelm_dask.DaskGAM
    np.testing.assert_array_equal(restored.predict(full_table), model.predict(full_table))
    assert str(restored.summary()) == str(model.summary())


# Dask releases of early 2023 warn when a local scheduler is chosen while a client is open.
@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler:UserWarning")
def test_a_dask_gam_keeps_an_evenly_spaced_sample_of_many_rows(monkeypatch, full_table):
    from krelm.diagnostics import fit_data

    monkeypatch.setattr(krelm_dask, "SAMPLE_ROWS", 150)
    with_dask = pytest.importorskip("dask")
    with with_dask.config.set(scheduler="sync"):
        model = krelm_dask.gam("y ~ s(a)", _partitioned(full_table, 4))
    x, y, _, _ = fit_data(model)
    assert len(y) == 150
    # rows of every partition, in their order: the first and the last complete rows among them
    complete = full_table.dropna()
    assert x[0, 0] == complete.a.iloc[0] and x[-1, 0] == complete.a.iloc[-1]


# Dask releases of early 2023 warn when a local scheduler is chosen while a client is open.
@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler:UserWarning")
@pytest.mark.parametrize(
    "scheduler",
    [
        pytest.param(None, id="distributed"),  # lines only: its task ends reach no callback
        pytest.param("sync", id="local-with-bar"),
    ],
)
def test_dask_verbose_prints_a_line_per_pass(client, capsys, scheduler):
    import dask

    x, y = counts(1500)
    with dask.config.set(scheduler=scheduler) if scheduler else contextlib.nullcontext():
        fitted = krelm_dask.fit_arrays(
            "poisson",
            dask_array.from_array(x, chunks=(500, 3)),
            dask_array.from_array(y, chunks=500),
            SMOOTH_TERMS,
            verbose=1,
        )
    err = capsys.readouterr().err
    passes = re.findall(r"krelm\.dask: fitting (\d+) pass: deviance", err)
    assert [int(p) for p in passes] == list(range(1, fitted.n_iters + 1))
    assert "krelm.dask: second (basis sums) pass done" in err
    assert ("krelm.dask fitting 1 pass" in err) == (scheduler == "sync")  # the bar's label

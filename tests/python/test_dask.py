"""Fitting from Dask arrays on a two-worker local cluster: the same fit as fit_chunked on
the same rows, predictions as Dask arrays, and errors that name the partition."""

import krelm
import numpy as np
import pytest

dask_array = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
krelm_dask = pytest.importorskip("krelm.dask")

TERMS = [(0, "cr", 8), (1, "cr", 6), (2, "re")]


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as connected,
    ):
        yield connected


def _data(n, seed=4):
    generator = np.random.default_rng(seed)
    x = np.column_stack(
        [generator.uniform(size=n), generator.uniform(size=n), generator.integers(0, 5, n) * 1.0]
    )
    eta = np.sin(6 * x[:, 0]) + np.cos(4 * x[:, 1]) + 0.2 * x[:, 2]
    return x, generator.poisson(np.exp(eta)).astype(float)


def test_dask_fit_equals_chunked_fit(client):
    x, y = _data(4000)
    offset = np.full(4000, 0.3)
    chunked = krelm.fit_chunked(
        "poisson",
        lambda: iter(
            [(x[:1500], y[:1500], None, offset[:1500]), (x[1500:], y[1500:], None, offset[1500:])]
        ),
        TERMS,
    )
    fitted = krelm_dask.fit_arrays(
        "poisson",
        dask_array.from_array(x, chunks=(700, 2)),
        dask_array.from_array(y, chunks=700),
        TERMS,
        offset=dask_array.from_array(offset, chunks=1000),
    )
    assert fitted.method == "fast" and fitted.converged and fitted.n == 4000
    np.testing.assert_allclose(fitted.predict(x), chunked.predict(x), rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(fitted.edf_per_term, chunked.edf_per_term, rtol=1e-8)
    lazy = krelm_dask.predict(fitted, dask_array.from_array(x, chunks=(900, 3)), kind="response")
    assert isinstance(lazy, dask_array.Array)
    np.testing.assert_array_equal(lazy.compute(), fitted.predict_response(x))


def test_dask_frame_fit_and_series_predictions(client):
    dask_frame = pytest.importorskip("dask.dataframe")
    pandas = pytest.importorskip("pandas")
    x, y = _data(3000, seed=8)
    table = pandas.DataFrame({"a": x[:, 0], "b": x[:, 1], "g": x[:, 2], "y": y})
    table.index = table.index + 100  # a prediction keeps the frame's own index
    frame = dask_frame.from_pandas(table, npartitions=3)
    terms = [("b", "cr", 6), ("a", "cr", 8), ("g", "re")]
    fitted = krelm_dask.fit_frame("poisson", frame, terms, "y")
    columns = krelm_dask.frame_columns(terms)
    assert columns == ["b", "a", "g"]
    in_memory = krelm.fit_additive(
        "poisson",
        table[columns].to_numpy(),
        y,
        [(0, "cr", 6), (1, "cr", 8), (2, "re")],
        method="fast",
    )
    lazy = krelm_dask.predict_frame(fitted, frame, columns)
    computed = lazy.compute()
    assert list(computed.index) == list(table.index)
    np.testing.assert_allclose(
        computed.to_numpy(), in_memory.predict(table[columns].to_numpy()), rtol=1e-8, atol=1e-8
    )
    with pytest.raises(ValueError, match=r"^krelm.dask: columns not in the frame: \['z'\]$"):
        krelm_dask.fit_frame("poisson", frame, [("z", "cr")], "y")


def test_dask_errors_name_the_partition(client):
    x, y = _data(600)
    y[450] = -1.0
    with pytest.raises(
        ValueError,
        match=r"^krelm.dask: partition 2: Poisson requires y ≥ 0; "
        r"got y=-1 at row 50$",
    ):
        krelm_dask.fit_arrays(
            "poisson",
            dask_array.from_array(x, chunks=(200, 3)),
            dask_array.from_array(y, chunks=200),
            TERMS,
        )
    with pytest.raises(TypeError, match=r"^krelm.dask: x and y must be dask arrays"):
        krelm_dask.fit_arrays("poisson", x, y, TERMS)


def test_dask_formula_fit_matches_in_memory_fast_gam(client):
    dask_frame = pytest.importorskip("dask.dataframe")
    pandas = pytest.importorskip("pandas")
    x, y = _data(2500, seed=9)
    table = pandas.DataFrame({"a": x[:, 0], "b": x[:, 1], "y": y})
    frame = dask_frame.from_pandas(table, npartitions=4)
    model = krelm_dask.gam("y ~ s(a, k=8) + s(b, basis='cr_stable')", frame, family="poisson")
    in_memory = krelm.gam(
        "y ~ s(a, k=8) + s(b, basis='cr_stable')", table, family="poisson", method="fast"
    )
    assert model.native.method == "fast" and in_memory.native.method == "fast"
    predicted = model.predict(frame).compute()
    np.testing.assert_allclose(
        predicted.to_numpy(), np.asarray(in_memory.predict(table)), rtol=1e-8
    )
    with pytest.raises(ValueError, match=r"^formula term 'te\(a, b\)': krelm.dask.gam fits"):
        krelm_dask.gam("y ~ te(a, b)", frame, family="poisson")

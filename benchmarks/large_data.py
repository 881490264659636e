"""The large-data cases of the fast method, each run in a fresh process.

    speed    poisson, binomial (one smooth) and a three-smooth additive poisson fit at
             n = 10^6: default and fast method, wall time, passes, held-out deviance of
             both, largest relative difference of the fitted values.
    edf      10^5 rows in memory: edf per term of both methods.
    shapes   negbin, tdist or tweedie with three smooths: shape parameters, fitted values
             and time of both methods.
    chunked  2 × 10^7 rows generated block by block: peak RSS against one block; and on
             the first rows that also fit in memory, chunked against the in-memory fast fit.
    dask     10^7 rows as Parquet partitions on a two-worker LocalCluster against the
             chunked fit of the same files: difference, wall time, worker memory.

Prints one JSON object per case. Driven by run_benchmarks.py (`make bench`).
"""

from __future__ import annotations

import argparse
import itertools
import json
import resource
import sys
import tempfile
import time
from pathlib import Path

import krelm
import numpy as np

TERMS3 = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)]


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def generate(family: str, n: int, seed: int, columns: int = 3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, columns))
    eta = np.sin(2 * np.pi * x[:, 0]) + np.cos(3 * x[:, 1]) + (x[:, 2] - 0.5) ** 2
    if family == "poisson":
        y = rng.poisson(np.exp(0.5 * eta + 1.0)).astype(float)
    elif family == "binomial":
        y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    else:
        y = eta + rng.normal(0.0, 0.3, n)
    return x, y


def mean_deviance(family: str, y: np.ndarray, mu: np.ndarray) -> float:
    if family == "poisson":
        ratio = np.where(y > 0, y / mu, 1.0)
        unit = 2 * (y * np.log(ratio) - (y - mu))
    elif family == "binomial":
        mu = np.clip(mu, 1e-15, 1 - 1e-15)
        unit = -2 * (y * np.log(mu) + (1 - y) * np.log1p(-mu))
    else:
        unit = (y - mu) ** 2
    return float(np.mean(unit))


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def fit_both(family: str, x, y, additive: bool, repeat: int = 1):
    """Both fits, with the median wall time of `repeat` runs of each (the machine may be
    shared, so one run can be far off)."""

    def fit(method):
        if additive:
            return krelm.fit_additive(family, x, y, TERMS3, method=method)
        return krelm.fit(family, x[:, :1], y, k=10, method=method)

    def median_run(method):
        runs = [timed(lambda: fit(method)) for _ in range(repeat)]
        return runs[-1][0], float(np.median([seconds for _, seconds in runs]))

    default, default_seconds = median_run("default")
    fast, fast_seconds = median_run("fast")
    return default, default_seconds, fast, fast_seconds


def case_speed(family: str, n: int, additive: bool, repeat: int) -> dict:
    x, y = generate(family, n, seed=1)
    x_out, y_out = generate(family, 200_000, seed=2)
    default, default_seconds, fast, fast_seconds = fit_both(family, x, y, additive, repeat)
    mu_default = default.predict_response(x)
    mu_fast = fast.predict_response(x)
    deviance_default = mean_deviance(family, y_out, default.predict_response(x_out))
    deviance_fast = mean_deviance(family, y_out, fast.predict_response(x_out))
    return {
        "case": "speed",
        "family": family + (" additive" if additive else ""),
        "n": n,
        "repeats": repeat,
        "default_seconds": default_seconds,
        "fast_seconds": fast_seconds,
        "speedup": default_seconds / fast_seconds,
        "fast_passes": fast.n_iters,
        "heldout_deviance_default": deviance_default,
        "heldout_deviance_fast": deviance_fast,
        "heldout_deviance_relative_difference": abs(deviance_fast - deviance_default)
        / deviance_default,
        "fitted_max_relative_difference": float(
            np.max(np.abs(mu_fast - mu_default) / np.abs(mu_default))
        ),
        "converged": bool(fast.converged and default.converged),
    }


def case_edf(n: int) -> dict:
    x, y = generate("poisson", n, seed=3)
    default, _, fast, _ = fit_both("poisson", x, y, additive=True)
    relative = np.abs(fast.edf_per_term - default.edf_per_term) / default.edf_per_term
    return {
        "case": "edf",
        "n": n,
        "edf_default": default.edf_per_term.tolist(),
        "edf_fast": fast.edf_per_term.tolist(),
        "edf_max_relative_difference": float(relative.max()),
    }


def shape_data(family: str, n: int, seed: int):
    """Three covariates and a response with known shapes: negbin θ = 3; scaled t ν = 4,
    σ = 0.5; Tweedie p = 1.5, φ = 1.2."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    eta = np.sin(2 * np.pi * x[:, 0]) + np.cos(3 * x[:, 1]) + (x[:, 2] - 0.5) ** 2
    if family == "negbin":
        mu = np.exp(eta + 1.0)
        return x, rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float)
    if family == "tdist":
        return x, eta + 0.5 * rng.standard_t(4.0, n)
    mu, power, phi = np.exp(eta), 1.5, 1.2
    counts = rng.poisson(mu ** (2 - power) / (phi * (2 - power)))
    shape, scale = (2 - power) / (power - 1), phi * (power - 1) * mu ** (power - 1)
    return x, np.where(counts > 0, rng.gamma(np.maximum(counts, 1) * shape, scale), 0.0)


def case_shapes(family: str, n: int) -> dict:
    """Shape families, three smooths: both methods' shape parameters, fitted values, time."""
    x, y = shape_data(family, n, seed=7)
    default, default_seconds, fast, fast_seconds = fit_both(family, x, y, additive=True)
    mu_default = default.predict_response(x)
    spread = np.abs(mu_default) + np.std(mu_default)  # t means cross zero
    return {
        "case": "shapes",
        "family": family,
        "n": n,
        "default_seconds": default_seconds,
        "fast_seconds": fast_seconds,
        "speedup": default_seconds / fast_seconds,
        "fast_passes": fast.n_iters,
        "shape_params_default": default.shape_params.tolist(),
        "shape_params_fast": fast.shape_params.tolist(),
        "fitted_max_relative_difference": float(
            np.max(np.abs(fast.predict_response(x) - mu_default) / spread)
        ),
        "converged": bool(fast.converged and default.converged),
    }


def generated_blocks(n: int, block: int, family: str = "poisson"):
    """blocks() for fit_chunked: block b is generated from seed b, never all at once."""

    def blocks():
        for b, start in enumerate(range(0, n, block)):
            yield generate(family, min(block, n - start), seed=1000 + b)

    return blocks


def case_chunked_memory(n: int, block: int) -> dict:
    baseline = peak_rss_bytes()
    fit, seconds = timed(lambda: krelm.fit_chunked("poisson", generated_blocks(n, block), TERMS3))
    block_bytes = block * (3 + 1) * 8  # x and y of one block
    model_block_bytes = block * 28 * 8  # the rebuilt model matrix of one block
    growth = peak_rss_bytes() - baseline
    return {
        "case": "chunked-memory",
        "n": n,
        "block_rows": block,
        "seconds": seconds,
        "passes": fit.n_iters + 2,
        "peak_rss_growth_bytes": growth,
        "input_block_bytes": block_bytes,
        "model_block_bytes": model_block_bytes,
        "growth_over_block_plus_model_block": growth / (block_bytes + model_block_bytes),
        "converged": bool(fit.converged),
    }


def case_chunked_equal(n: int, block: int) -> dict:
    blocks = generated_blocks(n, block)
    # Every distinct value kept, so the knots are those of the in-memory fit.
    chunked = krelm.fit_chunked("poisson", blocks, TERMS3, max_distinct=n)
    x = np.concatenate([b[0] for b in blocks()])
    y = np.concatenate([b[1] for b in blocks()])
    in_memory = krelm.fit_additive("poisson", x, y, TERMS3, method="fast")
    eta = in_memory.predict(x)
    return {
        "case": "chunked-equal",
        "n": n,
        "block_rows": block,
        "max_abs_difference_eta": float(np.max(np.abs(chunked.predict(x) - eta))),
        "max_abs_difference_beta": float(np.max(np.abs(chunked.beta - in_memory.beta))),
    }


def write_parquet(directory: Path, n: int, block: int) -> None:
    import pandas as pd

    for b, start in enumerate(range(0, n, block)):
        x, y = generate("poisson", min(block, n - start), seed=5000 + b)
        frame = pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1], "x2": x[:, 2], "y": y})
        frame.to_parquet(directory / f"part-{b:05d}.parquet", index=False)


def case_dask(n: int, block: int) -> dict:
    import dask.dataframe as dd
    import distributed
    import krelm.dask
    import pandas as pd

    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        write_parquet(directory, n, block)
        files = sorted(directory.glob("*.parquet"))

        def parquet_blocks():
            for path in files:
                frame = pd.read_parquet(path)
                yield frame[["x0", "x1", "x2"]].to_numpy(), frame["y"].to_numpy()

        chunked, chunked_seconds = timed(
            lambda: krelm.fit_chunked("poisson", parquet_blocks, TERMS3)
        )
        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, dashboard_address=None
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            frame = dd.read_parquet(str(directory))
            named = [(f"x{col}", basis, k) for col, basis, k in TERMS3]
            fit, seconds = timed(lambda: krelm.dask.fit_frame("poisson", frame, named, "y"))
            memory = client.run(lambda: __import__("psutil").Process().memory_info().rss)
        x_check = np.concatenate([b[0] for b in itertools.islice(parquet_blocks(), 4)])
    return {
        "case": "dask",
        "n": n,
        "partitions": len(files),
        "seconds": seconds,
        "chunked_seconds": chunked_seconds,
        "passes": fit.n_iters + 2,
        "max_abs_difference_eta": float(
            np.max(np.abs(fit.predict(x_check) - chunked.predict(x_check)))
        ),
        "max_abs_difference_beta": float(np.max(np.abs(fit.beta - chunked.beta))),
        "worker_rss_bytes": sorted(memory.values()),
    }


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument(
        "case", choices=["speed", "edf", "shapes", "chunked-memory", "chunked-equal", "dask"]
    )
    parser.add_argument("--family", default="poisson")
    parser.add_argument("--additive", action="store_true")
    parser.add_argument("--n", type=int, required=True)
    parser.add_argument("--block", type=int, default=250_000)
    parser.add_argument("--repeat", type=int, default=1, help="speed: runs per method (median)")
    args = parser.parse_args()
    if args.case == "speed":
        result = case_speed(args.family, args.n, args.additive, args.repeat)
    elif args.case == "edf":
        result = case_edf(args.n)
    elif args.case == "shapes":
        result = case_shapes(args.family, args.n)
    elif args.case == "chunked-memory":
        result = case_chunked_memory(args.n, args.block)
    elif args.case == "chunked-equal":
        result = case_chunked_equal(args.n, args.block)
    else:
        result = case_dask(args.n, args.block)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())

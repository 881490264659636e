"""Calibration of intervals and term tests, family by family, by simulation.

Each replicate draws x ~ U(0, 1) and a response from a known smooth truth on the link
scale, f(x) = 0.5·sin(2πx) + x shifted to a sensible mean for the family, and fits
``y ~ s(x, k=10)``. At 100 grid points it takes the 95% interval of the linear predictor
(``GAM.predict(type="link", level=0.95)``) and records whether it covers the true linear
predictor, the estimate, and the standard error (half the interval width over z₀.₉₇₅).
A second fit adds a covariate z ~ U(0, 1) that has no effect, ``y ~ s(x, k=10) + s(z,
k=10)``, and records the p-value of ``s(z)`` from ``summary().smooth_terms``.

Per cell and n it prints:
- coverage: the share of grid points and replicates whose interval covers the truth;
- SD/SE: at each grid point the standard deviation of the estimate across replicates over
  the mean reported standard error, averaged over the grid (1 for honest standard errors);
- null rejection: the share of replicates whose ``s(z)`` p-value is below 0.05;
- failures: fits that raised or reported no convergence (raised fits are left out of the
  figures, unconverged ones are kept).

What "the truth" is per family: the linear predictor itself for every family, because each
model has an intercept that pins its level. For the ordered categorical cells the data are
drawn with the first cut point at −1, where the family fixes it, so the latent predictor is
identified as it stands and is compared without centring. For the quantile cells the truth
is the conditional τ-quantile of the response, f(x) + s(x)·Φ⁻¹(τ), under the heteroscedastic
normal noise of scale s(x) = 0.3 + 0.4·x. The "×10" cells multiply the response (and the
truth) of the cell they copy by 10: calibration must not depend on units.

Usage:
    python benchmarks/calibration.py                     # 200 replicates, n = 500 and 2000
    python benchmarks/calibration.py --quick             # 20 replicates, n = 500
    python benchmarks/calibration.py --n 2000 --replicates 100 --cells negbin_theta2 tdist
    python benchmarks/calibration.py --json results/calibration.json

This is a measurement, not a test: it asserts nothing and takes minutes to hours.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
import warnings
import zlib
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pandas as pd
from scipy import stats

GRID = np.linspace(0.005, 0.995, 100)
LEVEL = 0.95
NULL_LEVEL = 0.05
K = 10


def truth(x: np.ndarray) -> np.ndarray:
    """The smooth shape shared by every cell, before its shift and scale."""
    return 0.5 * np.sin(2.0 * np.pi * x) + x


def _quantile_scale(x: np.ndarray) -> np.ndarray:
    return 0.3 + 0.4 * x


@dataclass(frozen=True)
class Cell:
    """One family set-up: how to draw y from the true linear predictor, and how to fit."""

    name: str
    family: str
    eta: Callable[[np.ndarray], np.ndarray]  # true linear predictor at x
    draw: Callable[[np.random.Generator, np.ndarray, np.ndarray], np.ndarray]  # (rng, x, eta)
    options: dict = field(default_factory=dict)
    factor: float = 1.0  # response and truth multiplied by this
    data_of: str = ""  # draw the data of this cell (seeded by its name), not of `name`


def _gaussian(rng, x, eta):
    return eta + rng.normal(0.0, 0.5, len(eta))


def _poisson(rng, x, eta):
    return rng.poisson(np.exp(eta)).astype(float)


def _binomial(rng, x, eta):
    return (rng.uniform(size=len(eta)) < 1.0 / (1.0 + np.exp(-eta))).astype(float)


def _gamma(rng, x, eta):
    shape = 4.0
    return rng.gamma(shape, np.exp(eta) / shape)


def _inverse_gaussian(rng, x, eta):
    return rng.wald(np.exp(eta), 8.0)


def _quasipoisson(rng, x, eta):
    # Twice a Poisson count of half the mean: mean μ, variance 2μ.
    return 2.0 * rng.poisson(np.exp(eta) / 2.0).astype(float)


def _tweedie(rng, x, eta, power=1.5, phi=1.0):
    # Compound Poisson–gamma: N ~ Poisson(μ^(2−p) / (φ(2−p))) gamma summands of shape
    # (2−p)/(p−1) and scale φ(p−1)μ^(p−1), so the mean is μ and the variance φμ^p.
    mu = np.exp(eta)
    counts = rng.poisson(mu ** (2.0 - power) / (phi * (2.0 - power)))
    shape = (2.0 - power) / (power - 1.0)
    scale = phi * (power - 1.0) * mu ** (power - 1.0)
    y = np.zeros_like(mu)
    positive = counts > 0
    y[positive] = rng.gamma(shape * counts[positive], scale[positive])
    return y


OCAT_CUTS = np.array([-1.0, 0.5, 2.0])  # the first at −1, where the family fixes it


def _ocat(rng, x, eta):
    latent = eta + rng.logistic(size=len(eta))
    return 1.0 + np.digitize(latent, OCAT_CUTS).astype(float)


def _negbin(theta):
    def draw(rng, x, eta):
        mu = np.exp(eta)
        return rng.negative_binomial(theta, theta / (theta + mu)).astype(float)

    return draw


def _tdist(rng, x, eta):
    return eta + 0.5 * rng.standard_t(4.0, len(eta))


def _quantile_truth(tau):
    shift = stats.norm.ppf(tau)

    def eta(x):
        return truth(x) + shift * _quantile_scale(x)

    def draw(rng, x, eta_tau):
        return truth(x) + _quantile_scale(x) * rng.normal(size=len(x))

    return eta, draw


def _cells() -> dict[str, Cell]:
    def shifted(offset: float, slope: float = 1.0):
        return lambda x: slope * truth(x) + offset

    cells = [
        Cell("gaussian", "gaussian", truth, _gaussian),
        Cell("poisson", "poisson", shifted(1.0), _poisson),
        Cell("binomial", "binomial", shifted(-1.0, 2.0), _binomial),
        Cell("gamma", "gamma", shifted(1.0), _gamma),
        Cell("inverse_gaussian", "inverse_gaussian", truth, _inverse_gaussian),
        Cell("quasipoisson", "quasipoisson", shifted(1.0), _quasipoisson),
        Cell("tweedie", "tweedie", shifted(1.0), _tweedie),
        Cell("ocat", "ocat", shifted(-0.5, 2.0), _ocat, {"r": len(OCAT_CUTS) + 1}),
        Cell("negbin_theta2", "negbin", shifted(1.0), _negbin(2.0)),
        Cell("negbin_theta20", "negbin", shifted(1.0), _negbin(20.0)),
        Cell("tdist", "tdist", truth, _tdist),
        Cell("tdist_x10", "tdist", truth, _tdist, factor=10.0, data_of="tdist"),
    ]
    for tau, name, factor, data_of in [
        (0.1, "quantile_tau0.1", 1.0, ""),
        (0.5, "quantile_tau0.5", 1.0, ""),
        (0.9, "quantile_tau0.9", 1.0, ""),
        (0.5, "quantile_tau0.5_x10", 10.0, "quantile_tau0.5"),
    ]:
        eta, draw = _quantile_truth(tau)
        cells.append(Cell(name, "quantile", eta, draw, {"tau": tau}, factor, data_of))
    return {cell.name: cell for cell in cells}


CELLS = _cells()


def _seed(seed: int, cell: str, n: int, replicate: int) -> np.random.SeedSequence:
    return np.random.SeedSequence([seed, zlib.crc32(cell.encode()), n, replicate])


def _limit_threads() -> None:
    # Replicates run in parallel processes; BLAS threads inside each would only compete.
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return
    threadpool_limits(1)


def _fit(formula, frame, cell):
    import krelm

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return krelm.gam(formula, frame, family=cell.family, **cell.options)


def run_replicate(cell_name: str, n: int, replicate: int, seed: int) -> dict:
    """One data set of one cell: the interval fit and the null-term fit."""
    cell = CELLS[cell_name]
    rng = np.random.default_rng(_seed(seed, cell.data_of or cell_name, n, replicate))
    x = rng.uniform(size=n)
    z = rng.uniform(size=n)
    y = cell.factor * cell.draw(rng, x, cell.eta(x))
    target = cell.factor * cell.eta(GRID)
    frame = pd.DataFrame({"x": x, "z": z, "y": y})
    grid = pd.DataFrame({"x": GRID, "z": np.full_like(GRID, 0.5)})
    result = {"estimate": None, "se": None, "covered": None, "p_null": None}
    result.update(converged=True, error=None, seconds=0.0, null_seconds=0.0)
    start = time.perf_counter()
    try:
        model = _fit(f"y ~ s(x, k={K})", frame, cell)
        interval = model.predict(grid, type="link", level=LEVEL)
        quantile = stats.norm.ppf(0.5 + LEVEL / 2.0)
        result["estimate"] = interval["fit"].to_numpy().tolist()
        result["se"] = ((interval["upper"] - interval["lower"]) / (2.0 * quantile)).tolist()
        covered = (interval["lower"] <= target) & (target <= interval["upper"])
        result["covered"] = covered.to_numpy().tolist()
        result["converged"] = model.converged
    except Exception as error:  # a failed fit is a measured outcome
        result["error"] = f"{type(error).__name__}: {error}"
    result["seconds"] = time.perf_counter() - start
    start = time.perf_counter()
    try:
        null_model = _fit(f"y ~ s(x, k={K}) + s(z, k={K})", frame, cell)
        result["p_null"] = float(null_model.summary().smooth_terms.loc["s(z)", "p_value"])
        result["converged"] = result["converged"] and null_model.converged
    except Exception as error:
        result["null_error"] = f"{type(error).__name__}: {error}"
    result["null_seconds"] = time.perf_counter() - start
    return result


def summarise(cell: str, n: int, replicates: list[dict]) -> dict:
    """Coverage, SD/SE, null rejection and failures of one cell at one n."""
    fitted = [r for r in replicates if r["estimate"] is not None]
    failures = sum(1 for r in replicates if r["error"] or not r["converged"])
    row = {"cell": cell, "n": n, "replicates": len(replicates), "failures": failures}
    row["fit_seconds"] = float(np.mean([r["seconds"] for r in replicates]))
    row["null_fit_seconds"] = float(np.mean([r["null_seconds"] for r in replicates]))
    if len(fitted) >= 2:
        estimate = np.array([r["estimate"] for r in fitted])
        se = np.array([r["se"] for r in fitted])
        covered = np.array([r["covered"] for r in fitted], dtype=float)
        row["coverage"] = float(covered.mean())
        sd_over_se = estimate.std(axis=0, ddof=1) / se.mean(axis=0)
        row["sd_over_se"] = float(np.mean(sd_over_se))
        # Per grid point, for the JSON: where along x the intervals fail.
        row["coverage_by_x"] = np.round(covered.mean(axis=0), 4).tolist()
        row["sd_over_se_by_x"] = np.round(sd_over_se, 4).tolist()
    else:
        row["coverage"] = row["sd_over_se"] = math.nan
    p_values = np.array([r["p_null"] for r in replicates if r["p_null"] is not None])
    row["null_tests"] = len(p_values)
    row["null_rejection"] = float(np.mean(p_values < NULL_LEVEL)) if len(p_values) else math.nan
    errors = [r.get("error") or r.get("null_error") for r in replicates]
    row["first_error"] = next((e for e in errors if e), None)
    return row


def _format(row: dict) -> str:
    return (
        f"{row['cell']:<22}{row['n']:>6}{row['replicates']:>6}{row['coverage']:>10.3f}"
        f"{row['sd_over_se']:>8.2f}{row['null_rejection']:>10.3f}{row['failures']:>6}"
        f"{row['fit_seconds']:>9.3f}{row['null_fit_seconds']:>9.3f}"
    )


HEADER = (
    f"{'cell':<22}{'n':>6}{'reps':>6}{'coverage':>10}{'SD/SE':>8}{'null rej':>10}"
    f"{'fails':>6}{'s/fit':>9}{'s/null':>9}"
)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--replicates", type=int, default=200, help="data sets per cell and n")
    parser.add_argument(
        "--n", type=int, nargs="+", default=[500, 2000], help="sample sizes (default 500 2000)"
    )
    parser.add_argument(
        "--cells",
        nargs="+",
        default=list(CELLS),
        choices=list(CELLS),
        metavar="CELL",
        help=f"cells to run (default all): {', '.join(CELLS)}",
    )
    parser.add_argument(
        "--jobs", type=int, default=os.cpu_count() or 1, help="processes (default: cores)"
    )
    parser.add_argument("--seed", type=int, default=20240601, help="base of every replicate's seed")
    parser.add_argument(
        "--quick", action="store_true", help="smoke test: 20 replicates at n = 500 (overrides both)"
    )
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON")
    args = parser.parse_args(argv)
    if args.quick:
        args.replicates, args.n = 20, [500]
    if args.replicates < 2 or args.jobs < 1 or min(args.n) < 50:
        parser.error("need --replicates >= 2, --jobs >= 1 and every --n >= 50")

    print(
        f"calibration: {args.replicates} replicates, n = {args.n}, {args.jobs} processes, "
        f"seed {args.seed}",
        flush=True,
    )
    print(HEADER, flush=True)
    rows = []
    started = time.perf_counter()
    with ProcessPoolExecutor(max_workers=args.jobs, initializer=_limit_threads) as pool:
        # Everything is queued at once so that no process idles at the end of a cell.
        queued = {
            (n, cell): [
                pool.submit(run_replicate, cell, n, replicate, args.seed)
                for replicate in range(args.replicates)
            ]
            for n in args.n
            for cell in args.cells
        }
        for (n, cell), futures in queued.items():
            row = summarise(cell, n, [future.result() for future in futures])
            rows.append(row)
            print(_format(row), flush=True)
            if row["first_error"]:
                print(f"    first error: {row['first_error'][:160]}", flush=True)
    elapsed = time.perf_counter() - started
    print(f"total {elapsed:.0f} s", flush=True)
    if args.json:
        path = Path(args.json)
        path.parent.mkdir(parents=True, exist_ok=True)
        settings = {key: value for key, value in vars(args).items() if key != "json"}
        report = {"settings": settings, "grid": GRID.tolist(), "seconds": elapsed, "rows": rows}
        path.write_text(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Calibration of the analyst's answers of a fitted `krelm.GAM`, by simulation.

- Prediction intervals: each replicate draws a training set and a held-out set of n rows
  from y ~ s(x) + s(z) (Gaussian: noise SD 0.4; Poisson: mean exp(3 + f), about 7 to
  55), fits ``y ~ s(x) + s(z)``, and records the share of held-out responses inside
  ``predict(held_out, interval="prediction", level=0.95)``.
- `krelm.compare` (its deviance test and its Wald test of the added term): a response
  without any effect of z is fitted as ``y ~ s(x)`` and
  ``y ~ s(x) + s(z)``; the share of replicates whose p-value is below 0.05 is the test's
  size (the target is 0.05; 0.03–0.08 is acceptable for a test on penalised edf). The same
  pair with a real effect of z gives the test's power.

Usage:
    python benchmarks/analyst_calibration.py                 # 100 replicates, n = 400
    python benchmarks/analyst_calibration.py --replicates 20 # a quick look

This is a measurement, not a test: it asserts nothing.
"""

from __future__ import annotations

import argparse
import warnings

import krelm
import numpy as np
import pandas as pd


def _frame(rng, n: int, family: str, z_effect: float) -> pd.DataFrame:
    x, z = rng.uniform(size=n), rng.uniform(size=n)
    f = np.sin(2 * np.pi * x) + z_effect * np.cos(2 * np.pi * z)
    if family == "gaussian":
        y = f + rng.normal(scale=0.4, size=n)
    else:
        y = rng.poisson(np.exp(3.0 + f)).astype(float)
    return pd.DataFrame({"x": x, "z": z, "y": y})


def prediction_coverage(family: str, n: int, replicates: int, seed: int) -> float:
    rng = np.random.default_rng(seed)
    covered = []
    for _ in range(replicates):
        train, held = _frame(rng, n, family, 0.5), _frame(rng, n, family, 0.5)
        model = krelm.gam("y ~ s(x) + s(z)", train, family=family)
        band = model.predict(held, interval="prediction", level=0.95)
        covered.append(np.mean((held.y >= band.lower) & (held.y <= band.upper)))
    return float(np.mean(covered))


def compare_rejection(family: str, n: int, replicates: int, seed: int, z_effect: float):
    rng = np.random.default_rng(seed)
    rejected = []
    for _ in range(replicates):
        data = _frame(rng, n, family, z_effect)
        small = krelm.gam("y ~ s(x)", data, family=family)
        big = krelm.gam("y ~ s(x) + s(z)", data, family=family)
        test = krelm.compare(small, big).iloc[-1]
        rejected.append([test.p_value < 0.05, test.wald_p_value < 0.05])
    return np.mean(rejected, axis=0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replicates", type=int, default=100)
    parser.add_argument("--n", type=int, default=400)
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    warnings.simplefilter("ignore", krelm.ConvergenceWarning)
    n, replicates, seed = arguments.n, arguments.replicates, arguments.seed
    print(f"n = {n}, {replicates} replicates")
    for family in ("gaussian", "poisson"):
        coverage = prediction_coverage(family, n, replicates, seed)
        print(f"{family:9s} prediction interval 95%: held-out coverage {coverage:.3f}")
    for family in ("gaussian", "poisson"):
        size = compare_rejection(family, n, replicates, seed, 0.0)
        power = compare_rejection(family, n, replicates, seed, 0.3)
        for number, test in enumerate(["deviance", "Wald"]):
            print(
                f"{family:9s} compare at 5%, {test} test: rejects a true null "
                f"{size[number]:.3f}, detects z (effect 0.3) {power[number]:.3f}"
            )


if __name__ == "__main__":
    main()

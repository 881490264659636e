"""The time of wide fits against the cost that `krelm.fit` predicts before it starts.

A fit whose predicted time exceeds three minutes is announced with krelm.LongFitWarning.
The prediction is 4.3e-8 s · p² · (p + n / 10) for p model columns over n rows, calibrated on
a gaussian fit of one k = 2000 smooth (346 s). This script times gaussian fits of one smooth
at several k and prints, per fit, the measured seconds and the constant they imply, so the
calibration can be checked on the machine at hand:

    python benchmarks/fit_cost.py --k 200 400 800 --n 4000

Prints one JSON object per fit.
"""

from __future__ import annotations

import argparse
import json
import time

import krelm
import numpy as np


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--k", type=int, nargs="+", default=[200, 400, 800])
    parser.add_argument("--n", type=int, default=4000)
    arguments = parser.parse_args()
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(arguments.n, 1))
    y = np.sin(8.0 * x[:, 0]) + 0.2 * rng.standard_normal(arguments.n)
    for k in arguments.k:
        start = time.perf_counter()
        fitted = krelm.fit("gaussian", x, y, k=k)
        seconds = time.perf_counter() - start
        p = k + 1
        implied = seconds / (p * p * (p + arguments.n / 10.0))
        print(
            json.dumps(
                {
                    "k": k,
                    "n": arguments.n,
                    "seconds": round(seconds, 3),
                    "seconds_per_unit": implied,
                    "predicted_seconds": round(4.3e-8 * p * p * (p + arguments.n / 10.0), 3),
                    "converged": fitted.converged,
                }
            ),
            flush=True,
        )


if __name__ == "__main__":
    main()

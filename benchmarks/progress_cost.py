"""The time of long non-Gaussian fits against the rates of the progress cost model.

A default-method fit of a non-Gaussian family predicted to take more than a few seconds
shows a bar at verbose=1 and logs one WARNING record suggesting method="fast". The
prediction is p² · (4.3e-8 · p + r · n) seconds for p model columns over n rows, with r
about 2.2e-7 for the default method of a non-Gaussian family and 3.8e-8 for the fast
method (bindings/fit_cost.cpp). This script times poisson fits of y ~ s(x1) + s(x2)
(p = 19) by both methods and prints, per fit, the measured seconds and the rate they imply,
so the calibration can be checked on the machine at hand:

    python benchmarks/progress_cost.py --n 20000 100000

Prints one JSON object per fit.
"""

from __future__ import annotations

import argparse
import json
import time

import krelm
import numpy as np
import pandas as pd

_CUBED_RATE = 4.3e-8


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, nargs="+", default=[20_000, 100_000])
    arguments = parser.parse_args()
    for n in arguments.n:
        rng = np.random.default_rng(0)
        x1, x2 = rng.uniform(size=n), rng.uniform(size=n)
        y = rng.poisson(np.exp(np.sin(6 * x1) + 0.5 * np.cos(4 * x2) + 1.0)).astype(float)
        data = pd.DataFrame({"y": y, "x1": x1, "x2": x2})
        for method in ("default", "fast"):
            start = time.perf_counter()
            model = krelm.gam("y ~ s(x1) + s(x2)", data, family="poisson", method=method)
            seconds = time.perf_counter() - start
            p = len(model.coef)
            rate = (seconds / (p * p) - _CUBED_RATE * p) / n
            print(
                json.dumps(
                    {
                        "n": n,
                        "method": method,
                        "seconds": round(seconds, 3),
                        "iterations": model.native.n_iters,
                        "seconds_per_row_width2": rate,
                        "converged": model.converged,
                    }
                ),
                flush=True,
            )


if __name__ == "__main__":
    main()

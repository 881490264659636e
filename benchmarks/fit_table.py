"""A fixed table of fits (every family, every design, additive with te) and their numbers.

Refactors of the core must leave these numbers unchanged. Write a table before a change
and compare after it:

    python benchmarks/fit_table.py write before.json
    python benchmarks/fit_table.py compare before.json

`compare` prints the largest relative difference per quantity and fails if any fit
differs by more than --tolerance (default 0: bit for bit).
"""

from __future__ import annotations

import argparse
import json
import sys

import numpy as np
from krelm import fit, fit_additive


def _data(n: int, seed: int):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 1.0, n)).reshape(-1, 1)
    eta = np.sin(2.0 * np.pi * x[:, 0]) + 0.5 * x[:, 0]
    return rng, x, eta


def _response(family: str, rng, eta):
    n = len(eta)
    if family in ("gaussian",):
        return eta + rng.normal(0.0, 0.3, n)
    if family in ("poisson", "quasipoisson", "negbin", "tweedie"):
        mean = np.exp(eta + 1.0)
        if family == "negbin":
            return rng.negative_binomial(3.0, 3.0 / (3.0 + mean)).astype(float)
        if family == "tweedie":
            counts = rng.poisson(mean**0.5)
            return np.array([rng.gamma(2.0, 0.6, c).sum() for c in counts])
        return rng.poisson(mean).astype(float)
    if family in ("binomial", "quasibinomial"):
        return (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-2.0 * eta))).astype(float)
    if family == "gamma":
        return rng.gamma(4.0, np.exp(eta + 1.0) / 4.0)
    if family == "inverse_gaussian":
        return rng.wald(np.exp(0.5 * eta), 8.0)
    if family == "tdist":
        return eta + 0.3 * rng.standard_t(4.0, n)
    if family == "ocat":
        latent = 2.0 * eta + rng.logistic(size=n)
        return 1.0 + np.digitize(latent, [-1.0, 0.0, 1.0]).astype(float)
    if family == "elf":
        return eta + (0.2 + 0.3 * np.abs(eta)) * rng.normal(size=n)
    raise ValueError(family)


SINGLE = [
    ("gaussian", "cr", {}),
    ("gaussian", "cr_stable", {}),
    ("gaussian", "re", {}),
    ("poisson", "cr", {}),
    ("poisson", "cr_stable", {}),
    ("quasipoisson", "cr", {}),
    ("binomial", "cr", {}),
    ("quasibinomial", "cr", {}),
    ("gamma", "cr", {}),
    ("inverse_gaussian", "cr", {}),
    ("negbin", "cr", {}),
    ("negbin", "cr", {"theta": 3.0}),
    ("tdist", "cr", {}),
    ("tweedie", "cr", {}),
    ("ocat", "cr", {"r": 4}),
    ("elf", "cr", {"tau": 0.5}),
    ("elf", "cr", {"tau": 0.1}),
    ("elf", "cr", {"tau": 0.9, "elf_sigma": 0.05, "elf_lambda": 0.02}),
]

ADDITIVE_FAMILIES = [
    "gaussian",
    "poisson",
    "binomial",
    "gamma",
    "inverse_gaussian",
    "quasipoisson",
]


def _record(model) -> dict:
    return {
        "beta": model.beta.tolist(),
        "rho": model.rho.tolist(),
        "reml_value": model.reml_value,
        "edf_per_term": list(model.edf_per_term),
        "edf_total": model.edf_total,
        "scale": model.scale,
        "n_iters": model.n_iters,
        "converged": model.converged,
        "vcov": model.vcov().ravel().tolist(),
        "shape_params": list(model.shape_params),
    }


def table() -> dict:
    results = {}
    for family, design, options in SINGLE:
        rng, x, eta = _data(400, 11)
        y = _response(family, rng, eta)
        if design == "re":
            x = np.floor(x * 12.0)
        label = f"{family}/{design}/{sorted(options.items())}"
        results[label] = _record(fit(family, x, y, k=10, design=design, **options))
    for family in ADDITIVE_FAMILIES:
        rng = np.random.default_rng(5)
        n = 600
        x = rng.uniform(size=(n, 4))
        x[:, 1] = rng.integers(0, 6, n)
        eta = (
            np.sin(2 * np.pi * x[:, 0])
            + np.linspace(-0.5, 0.5, 6)[x[:, 1].astype(int)]
            + np.cos(3.0 * x[:, 2]) * x[:, 3]
        )
        y = _response(family, rng, 0.6 * eta)
        terms = [(0, "cr", 8), (1, "re"), ((2, 3), "te", (4, 4)), (0, "cr_stable", 6)][:3]
        results[f"additive/{family}"] = _record(fit_additive(family, x, y, terms))
    return results


def _relative_difference(a, b) -> float:
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    if a.shape != b.shape:
        return np.inf
    scale = np.maximum(np.abs(a), np.abs(b))
    diff = np.abs(a - b)
    with np.errstate(invalid="ignore", divide="ignore"):
        rel = np.where(diff == 0.0, 0.0, diff / scale)
    return float(np.max(rel)) if rel.size else 0.0


def compare(before: dict, after: dict, tolerance: float) -> bool:
    worst = 0.0
    ok = True
    for label, old in before.items():
        new = after.get(label)
        if new is None:
            print(f"{label}: missing")
            ok = False
            continue
        for key, value in old.items():
            diff = _relative_difference(value, new[key])
            worst = max(worst, diff)
            if diff > tolerance:
                ok = False
                print(f"{label} {key}: relative difference {diff:.3e}")
    print(f"largest relative difference over {len(before)} fits: {worst:.3e}")
    return ok


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["write", "compare"])
    parser.add_argument("path")
    parser.add_argument("--tolerance", type=float, default=0.0)
    args = parser.parse_args()
    results = table()
    if args.action == "write":
        with open(args.path, "w") as handle:
            json.dump(results, handle)
        print(f"wrote {len(results)} fits to {args.path}")
        return 0
    with open(args.path) as handle:
        before = json.load(handle)
    return 0 if compare(before, results, args.tolerance) else 1


if __name__ == "__main__":
    sys.exit(main())

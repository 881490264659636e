"""The benchmark suite: every case in its own process; prints a table, writes JSON.

Single-smooth fits (k = 10) for gaussian, poisson and binomial at n = 10^3 … 10^6,
three-term additive poisson, negative binomial, Tweedie and scaled t fits at n = 10^5 (the
shape families' cost printed in poisson fits), predict_ci at 10^5 rows, and two threads
fitting two poisson models at 10^6. Ratios printed per fit: overhead = fit time /
(Gram formations × one BLAS Gram product), and scaling = time per n-sized pass at 10^6 /
at 10^5. Run with `make bench` (needs the benchmark build of the extension).

The fast method: edf per term of both methods on 10^5 rows always; with `--large` also the
cases of large_data.py (fast against default at 10^6, chunked fitting of 2 × 10^7 rows,
Dask on a two-worker cluster at 10^7), which take several minutes.

With `--calibration`, the interval and term-test calibration study of calibration.py runs
last in its own process and prints its table (its quick mode under `--quick`); it takes
minutes in quick mode and hours in full.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SIZES = [1_000, 10_000, 100_000, 1_000_000]
FAMILIES = ["gaussian", "poisson", "binomial"]
# Families that estimate shape parameters, timed against poisson on the same design.
SHAPE_FAMILIES = ["negbin", "tweedie", "tdist"]


def run_case(*arguments: str, script: str = "bench_case.py") -> dict:
    command = [sys.executable, str(HERE / script), *arguments]
    output = subprocess.run(command, check=True, capture_output=True, text=True, env=os.environ)
    return json.loads(output.stdout)


def repeats_for(n: int) -> int:
    return 5 if n <= 100_000 else 3


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="sizes up to 10^5 only")
    parser.add_argument("--large", action="store_true", help="also the large-data cases")
    parser.add_argument(
        "--calibration", action="store_true", help="also the calibration study (calibration.py)"
    )
    parser.add_argument("--output", default=str(HERE / "results" / "latest.json"))
    args = parser.parse_args()
    sizes = SIZES[:-1] if args.quick else SIZES
    results = []
    for family in FAMILIES:
        for n in sizes:
            results.append(
                run_case(
                    "single", "--family", family, "--n", str(n), "--repeats", str(repeats_for(n))
                )
            )
            print_fit(results[-1])
    for family in ["poisson", *SHAPE_FAMILIES]:
        results.append(run_case("additive", "--family", family, "--n", "100000", "--repeats", "3"))
        print_fit(results[-1])
    print_shape_costs(results)
    results.append(run_case("predict_ci", "--n", "100000", "--repeats", "5"))
    r = results[-1]
    print(
        f"predict_ci n=100000: {r['median_seconds']:.4f} s, lpmatrix {r['lpmatrix_seconds']:.4f} s,"
        f" ratio {r['ratio_to_lpmatrix']:.2f} (target <= 2)"
    )
    threads_n = str(sizes[-1])
    results.append(run_case("two_threads", "--n", threads_n))
    r = results[-1]
    print(
        f"two poisson fits n={threads_n}: sequential {r['sequential_seconds']:.2f} s, "
        f"two threads {r['threaded_seconds']:.2f} s, speedup {r['speedup']:.2f}, "
        f"identical={r['identical_results']}"
    )
    print_scaling(results, sizes)
    results.extend(run_fast_method_cases(args.large))
    Path(args.output).parent.mkdir(parents=True, exist_ok=True)
    Path(args.output).write_text(json.dumps(results, indent=2))
    print(f"results written to {args.output}")
    if args.calibration:
        run_calibration(args.quick, Path(args.output).with_name("calibration.json"))
    return 0


def run_calibration(quick: bool, output: Path) -> None:
    """The calibration study, its table printed as it goes."""
    command = [sys.executable, str(HERE / "calibration.py"), "--json", str(output)]
    subprocess.run([*command, *(["--quick"] if quick else [])], check=True, env=os.environ)


def run_fast_method_cases(large: bool) -> list[dict]:
    results = [run_case("edf", "--n", "100000", script="large_data.py")]
    r = results[-1]
    print(
        f"fast vs default edf per term, n=100000: max relative difference "
        f"{r['edf_max_relative_difference']:.2e} (target <= 5e-2)"
    )
    if not large:
        return results
    for family in ["negbin", "tdist", "tweedie"]:
        results.append(
            run_case("shapes", "--family", family, "--n", "100000", script="large_data.py")
        )
        r = results[-1]
        print(
            f"fast {family:<8} 3 smooths n=10^5: default {r['default_seconds']:6.2f} s, fast "
            f"{r['fast_seconds']:5.2f} s ({r['fast_passes']} passes); shapes "
            f"{r['shape_params_default']} vs {r['shape_params_fast']}; fitted max rel diff "
            f"{r['fitted_max_relative_difference']:.1e}"
        )
    for family, additive in [("poisson", False), ("binomial", False), ("poisson", True)]:
        extra = ["--additive"] if additive else []
        results.append(
            run_case("speed", "--family", family, "--n", "1000000", *extra, script="large_data.py")
        )
        r = results[-1]
        print(
            f"fast {r['family']:<16} n=10^6: default {r['default_seconds']:7.2f} s, fast "
            f"{r['fast_seconds']:6.2f} s ({r['fast_passes']} passes), speedup {r['speedup']:5.1f}"
            f" (target >= 10); held-out deviance {r['heldout_deviance_default']:.6f} vs "
            f"{r['heldout_deviance_fast']:.6f} (rel {r['heldout_deviance_relative_difference']:.1e}"
            f", target <= 1e-3); fitted max rel diff {r['fitted_max_relative_difference']:.1e}"
            f" (target <= 1e-2)"
        )
    results.append(run_case("chunked-equal", "--n", "2000000", script="large_data.py"))
    r = results[-1]
    print(
        f"chunked vs in-memory fast, n=2*10^6: max |eta diff| {r['max_abs_difference_eta']:.1e},"
        f" max |beta diff| {r['max_abs_difference_beta']:.1e} (target <= 1e-8)"
    )
    results.append(run_case("chunked-memory", "--n", "20000000", script="large_data.py"))
    r = results[-1]
    print(
        f"chunked n=2*10^7 in blocks of {r['block_rows']}: {r['seconds']:.1f} s, "
        f"{r['passes']} passes, peak RSS growth {r['peak_rss_growth_bytes'] / 2**20:.1f} MiB = "
        f"x{r['growth_over_block_plus_model_block']:.2f} of one block's input + model matrix"
    )
    results.append(run_case("dask", "--n", "10000000", script="large_data.py"))
    r = results[-1]
    workers = ", ".join(f"{b / 2**20:.0f} MiB" for b in r["worker_rss_bytes"])
    print(
        f"dask n=10^7 ({r['partitions']} Parquet partitions, 2 workers): {r['seconds']:.1f} s "
        f"(chunked over the same files {r['chunked_seconds']:.1f} s), {r['passes']} passes, "
        f"max |eta diff| to chunked {r['max_abs_difference_eta']:.1e} (target <= 1e-8), "
        f"worker RSS {workers}"
    )
    return results


def print_fit(r: dict) -> None:
    memory_ratio = (r["peak_rss_bytes"] - r["baseline_rss_bytes"]) / max(
        1, r["model_matrix_bytes"] + r["input_bytes"]
    )
    print(
        f"{r['case']:<8} {r['family']:<9} n={r['n']:>8}  median {r['median_seconds']:8.4f} s  "
        f"inner fits {r['inner_fits']:>4}  PIRLS it {r['inner_iterations']:>5}  "
        f"grams {r['gram_products']:>4}  Xb {r['design_products']:>5}  "
        f"gram {r['gram_seconds'] * 1e3:8.3f} ms  overhead {r['overhead']:6.2f}  "
        f"peak {r['peak_rss_bytes'] / 2**20:7.1f} MiB (x{memory_ratio:4.2f} of X+input)"
    )


def print_shape_costs(results: list[dict]) -> None:
    additive = {r["family"]: r for r in results if r["case"] == "additive"}
    poisson = additive["poisson"]
    for family in SHAPE_FAMILIES:
        r = additive[family]
        print(
            f"additive {family} n=100000: {r['median_seconds'] / poisson['median_seconds']:.2f} "
            f"poisson fits, {r['inner_fits']} inner fits against {poisson['inner_fits']}, "
            f"{r['gram_products']} Gram products against {poisson['gram_products']} "
            f"({r['gram_products'] / poisson['gram_products']:.2f}; target <= 3 poisson fits)"
        )


def print_scaling(results: list[dict], sizes: list[int]) -> None:
    if 1_000_000 not in sizes:
        return
    for family in FAMILIES:
        per_pass = {
            r["n"]: r["seconds_per_pass"]
            for r in results
            if r["case"] == "single" and r["family"] == family
        }
        print(
            f"scaling {family}: time per n-sized pass 10^6 / 10^5 = "
            f"{per_pass[1_000_000] / per_pass[100_000]:.2f} (ideal 10)"
        )


if __name__ == "__main__":
    sys.exit(main())

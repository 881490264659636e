"""Demonstration: the Mauna Loa weekly CO2 record as a long-term trend plus a yearly cycle.

Fits ``co2 ~ s(year, k=30) + s(season, basis="cc", period=(0, 1), k=12)`` with `krelm.gam`,
prints the summary and the basis-dimension check, and writes the partial-effect figure and the
model-check figure as PNG files.
"""

from __future__ import annotations

import argparse
import csv
from datetime import date, datetime
from importlib import resources
from pathlib import Path

import numpy as np
import pandas as pd

from .model import gam

TREND = "s(year, k=30)"
SEASON = "s(season, basis='cc', period=(0, 1), k=12)"
FIGURE_NAMES = ("co2_effects.png", "co2_check.png")


def load_co2() -> tuple[np.ndarray, np.ndarray]:
    """Decimal years and CO2 (ppm) of the weeks with a measurement."""
    times: list[float] = []
    values: list[float] = []
    source = resources.files("krelm").joinpath("data", "co2_mauna_loa.csv")
    with source.open("r", encoding="utf-8") as handle:
        reader = csv.reader(handle)
        next(reader)
        for stamp, value in reader:
            if not value:
                continue
            day = datetime.strptime(stamp, "%Y%m%d").date()
            start = date(day.year, 1, 1).toordinal()
            length = date(day.year + 1, 1, 1).toordinal() - start
            times.append(day.year + (day.toordinal() - start) / length)
            values.append(float(value))
    return np.array(times), np.array(values)


def co2_frame() -> pd.DataFrame:
    """The CO2 record as a DataFrame: `year` (decimal), `season` (fraction of the year, in
    [0, 1)) and `co2` (ppm)."""
    years, co2 = load_co2()
    return pd.DataFrame({"year": years, "season": years - np.floor(years), "co2": co2})


def demo_formula() -> str:
    return f"co2 ~ {TREND} + {SEASON}"


def run_demo(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="python -m krelm demo")
    parser.add_argument(
        "--output-dir", default=".", help="folder for co2_effects.png and co2_check.png"
    )
    args = parser.parse_args(argv)

    data = co2_frame()
    formula = demo_formula()
    print(f"Mauna Loa weekly CO2, {data.year.min():.1f} to {data.year.max():.1f}")
    model = gam(formula, data)
    print(model.summary())
    print()
    print("Is k large enough? (a small p-value says the residuals still follow the covariate)")
    print(model.basis_check().round(3).to_string())
    print(
        "Weekly CO2 residuals follow the weather, which lasts longer than a week: neighbouring "
        "residuals agree even when k is ample, so read a low index here as short-range "
        "correlation rather than a lack of basis."
    )
    try:
        effects = model.plot(residuals=False)
        check = model.check()
    except ImportError as error:
        print(f"skipping the figures: {error}")
        return 0
    folder = Path(args.output_dir)
    folder.mkdir(parents=True, exist_ok=True)
    for figure, name in zip((effects, check), FIGURE_NAMES, strict=True):
        figure.savefig(folder / name, dpi=100)
        print(f"figure written to {folder / name}")
    return 0

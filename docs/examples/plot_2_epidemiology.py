"""
Epidemiology: case rates by season and region
=============================================

Monthly case counts from twelve regions over six years. Regions differ in population, so
counts are modelled as Poisson with the log of person-years at risk as an offset: the
smooths then describe the *rate* per person-year. The rate has a yearly cycle (a cyclic
smooth of the month), a slow trend over the years, and a level of its own in each region (a
random effect).
"""

import krelm
import numpy as np
import pandas as pd

rng = np.random.default_rng(7)
regions = [f"R{number:02d}" for number in range(1, 13)]
population = dict(zip(regions, rng.uniform(20_000, 400_000, len(regions)), strict=True))
region_effect = dict(zip(regions, rng.normal(scale=0.3, size=len(regions)), strict=True))

rows = [
    (region, year, month) for region in regions for year in range(2015, 2021) for month in range(12)
]
cases = pd.DataFrame(rows, columns=["region", "year", "month"])
cases["month"] = cases.month + 0.5  # the middle of each month, on [0, 12)
cases["time"] = cases.year + cases.month / 12
cases["person_years"] = cases.region.map(population) / 12
log_rate = (
    np.log(2e-4)
    + 0.6 * np.cos(2 * np.pi * (cases.month - 1) / 12)  # a winter peak
    + 0.3 * np.sin((cases.time - 2015) / 2)
    + cases.region.map(region_effect)
)
cases["cases"] = rng.poisson(cases.person_years * np.exp(log_rate))
print(cases.head())

# %%
# Fitting
# -------
# ``basis="cc"`` with ``period=(0, 12)`` joins December to January; ``re(region)`` gives each
# region a shrunken effect of its own; ``offset(np.log(person_years))`` enters the exposure
# with a fixed coefficient of one.

model = krelm.gam(
    "cases ~ s(month, basis='cc', period=(0, 12), k=8) + s(time, k=8) + re(region)"
    " + offset(np.log(person_years))",
    cases,
    family="poisson",
)
print(model.summary())

# %%
# The seasonal cycle, the trend and the regions
# ---------------------------------------------
# On the log scale; the random-effect panel is a normal QQ plot of the region effects.

effects = model.plot()

# %%
# Rates with intervals
# --------------------
# Predicting with ``person_years = 100_000`` turns the fitted mean into a rate per 100,000
# person-years. The 95% intervals are formed on the log scale and mapped back, so they are
# not symmetric.

grid = pd.DataFrame(
    {"month": np.arange(12) + 0.5, "time": 2018.5, "region": "R01", "person_years": 1e5}
)
rates = model.predict(grid, level=0.95)
rates.index = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
print(rates.round(1))

# %%
# The rate for each region in January 2018, with the region's own effect:

regional = pd.DataFrame(
    {"month": 0.5, "time": 2018.0, "region": regions, "person_years": 1e5}, index=regions
)
print(model.predict(regional, level=0.95).round(1))

"""
Mauna Loa CO2: a trend and a yearly cycle
=========================================

The weekly CO2 record from Mauna Loa (1958 to 2001, bundled with krelm) rises steadily and
swings with the seasons. A smooth of the decimal year captures the trend and a cyclic smooth
of the fraction of the year captures the cycle: its ends meet, so December flows into
January.
"""

import krelm
import krelm.demo
import pandas as pd

data = krelm.demo.co2_frame()
print(data.describe().round(2))

# %%
# Fitting
# -------
# ``k=30`` gives the trend room to bend over four decades; the cyclic smooth of ``season``
# takes its period from ``period=(0, 1)``, not from the data's range.

model = krelm.gam(
    "co2 ~ s(year, k=30) + s(season, basis='cc', period=(0, 1), k=12)",
    data,
)
print(model.summary())

# %%
# Partial effects
# ---------------
# Each panel shows one term's contribution to the linear predictor with a 95% band. The
# trend climbs by some 55 ppm; the seasonal cycle spans about 6 ppm, peaking in May.

effects = model.plot()

# %%
# Predictions with intervals
# --------------------------
# The fitted mean for the first week of May and of October in a few years, with 95% Wald
# intervals.

new = pd.DataFrame({"year": [1970.33, 1970.75, 2000.33, 2000.75]})
new["season"] = new.year % 1
print(model.predict(new, level=0.95).round(2))

# %%
# Model check
# -----------
# QQ plot, residuals against the linear predictor, their histogram and the response against
# the fitted values. Weekly residuals follow the weather, which lasts longer than a week, so
# they are correlated in time; the basis check reads that as a low k-index.

check = model.check()
print(model.basis_check().round(3))

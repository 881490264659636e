"""
Large data with Dask
====================

`krelm.dask.gam` fits a formula to a Dask DataFrame by the fast method: each pass over the
data maps over the partitions, computing small sums where the partitions live, so the rows
are never gathered in one place. The example is small so that it runs in seconds; the same
code fits data spread over many files or machines.

It needs the optional extra: ``pip install 'krelm[dask]'``.
"""

import dask.dataframe as dd
import krelm
import krelm.dask
import numpy as np
import pandas as pd

rng = np.random.default_rng(3)
n = 20_000
frame = pd.DataFrame(
    {
        "age": rng.uniform(18, 80, n),
        "lat": rng.uniform(size=n),
        "lon": rng.uniform(size=n),
        "exposure": rng.uniform(0.5, 2.0, n),
        "region": rng.choice(["north", "south", "east"], n),
    }
)
frame["claims"] = rng.poisson(
    frame.exposure
    * np.exp(-1 + np.sin(frame.age / 10) + frame.lat * frame.lon + 0.3 * (frame.region == "south"))
)
claims = dd.from_pandas(frame, npartitions=4)
print(claims)

# %%
# Fitting
# -------
# Each partition is read once per pass; ``n_iters`` counts the fitting passes.

formula = "claims ~ s(age) + te(lat, lon) + C(region) + offset(np.log(exposure))"
model = krelm.dask.gam(formula, claims, family="poisson")
print(model)
print(f"passes: {model.native.n_iters}, total edf: {model.native.edf_total:.1f}")

# %%
# A Dask fit is a GAM
# -------------------
# The model is a `krelm.GAM`: its summary's deviance, R² and log-likelihood are summed over
# the partitions after the fit; plots and checks read a sample of the rows kept meanwhile.

print(model.summary())

# %%
# Predictions are lazy
# --------------------
# ``predict`` returns a Dask Series, computed partition by partition when asked for.

predictions = model.predict(claims)
print(predictions)
print(predictions.head())

# %%
# The same fit in memory
# ----------------------
# On data that fits in memory, `krelm.gam` with ``method="fast"`` runs the same algorithm
# and gives the same coefficients, up to rounding in the order of the sums.

in_memory = krelm.gam(formula, frame, family="poisson", method="fast")
gap = np.max(np.abs(in_memory.native.beta - model.native.beta))
print(f"largest coefficient difference: {gap:.2e}")

effects = model.plot(terms=["s(age)", "te(lat, lon)"])

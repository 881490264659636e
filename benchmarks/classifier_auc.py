"""GAMClassifier on scikit-learn's bundled data, as a data scientist would try it.

    python benchmarks/classifier_auc.py [--k 10]

Prints the 5-fold cross-validated AUC and total fit time of GAMClassifier (every column a
smooth of basis dimension k, the default 10) and of LogisticRegression (standardised columns)
on `load_breast_cancer`, whose classes the smooths separate; then the fit of GAMClassifier on
`make_classification()` with its defaults, whose redundant columns are linear combinations of
others (convergence, time, training and 5-fold AUC); then GAMRegressor on `load_diabetes`
(5-fold R²). Warnings are counted by category, not shown. CPU seconds are the process's own:
on a shared machine they are steadier than wall-clock seconds.
"""

from __future__ import annotations

import argparse
import collections
import time
import warnings

import numpy as np
from krelm.sklearn import GAMClassifier, GAMRegressor
from sklearn.datasets import load_breast_cancer, load_diabetes, make_classification
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import KFold, StratifiedKFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler


def timed(call):
    """The call's result, its wall and CPU seconds, and its warnings counted by category."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        wall, cpu = time.perf_counter(), time.process_time()
        result = call()
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    counts = collections.Counter(w.category.__name__ for w in caught)
    return result, wall, cpu, dict(counts) or "none"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--k", type=int, default=10, help="basis dimension of each smooth")
    k = parser.parse_args().k
    X, y = load_breast_cancer(return_X_y=True)
    folds = StratifiedKFold(5, shuffle=True, random_state=0)
    gam_auc, wall, cpu, caught = timed(
        lambda: cross_val_score(GAMClassifier(k=k), X, y, cv=folds, scoring="roc_auc")
    )
    logistic = make_pipeline(StandardScaler(), LogisticRegression(max_iter=5000))
    logistic_auc = cross_val_score(logistic, X, y, cv=folds, scoring="roc_auc")
    print(
        f"breast_cancer 5-fold AUC: GAMClassifier(k={k}) {gam_auc.mean():.4f} "
        f"({wall:.1f} s wall, {cpu:.1f} s CPU for 5 fits; warnings: {caught}), "
        f"LogisticRegression {logistic_auc.mean():.4f}, "
        f"difference {gam_auc.mean() - logistic_auc.mean():+.4f}"
    )
    X, y = make_classification(random_state=0)
    model, wall, cpu, caught = timed(lambda: GAMClassifier(k=k).fit(X, y))
    auc = roc_auc_score(y, model.predict_proba(X)[:, 1])
    cv_auc, _, _, _ = timed(
        lambda: cross_val_score(GAMClassifier(k=k), X, y, cv=folds, scoring="roc_auc")
    )
    print(
        f"make_classification() defaults: converged={model.gam_.converged}, "
        f"{wall:.1f} s wall, {cpu:.1f} s CPU, training AUC {auc:.4f}, "
        f"5-fold AUC {cv_auc.mean():.4f}, warnings: {caught}"
    )
    X, y = load_diabetes(return_X_y=True)
    r2, wall, cpu, caught = timed(
        lambda: cross_val_score(GAMRegressor(k=k), X, y, cv=KFold(5, shuffle=True, random_state=0))
    )
    print(
        f"diabetes 5-fold R²: GAMRegressor(k={k}) {r2.mean():.4f} "
        f"({wall:.1f} s wall, {cpu:.1f} s CPU for 5 fits; warnings: {caught})"
    )


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()

"""GAMClassifier on scikit-learn's bundled data, as a data scientist would try it.

    python benchmarks/classifier_auc.py [--k 5]

Prints the 5-fold cross-validated AUC of GAMClassifier (every column a smooth of basis
dimension k; at the default k = 10 each 30-smooth fit takes minutes) and of
LogisticRegression (standardised columns) on `load_breast_cancer`, whose classes the smooths
separate, and the training AUC of GAMClassifier on `make_classification()` with its
defaults, whose redundant columns are linear combinations of others. Separation warnings
are counted, not shown.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
from krelm import ConvergenceWarning, SeparationWarning
from krelm.sklearn import GAMClassifier
from sklearn.datasets import load_breast_cancer, make_classification
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--k", type=int, default=5, help="basis dimension of each smooth")
    k = parser.parse_args().k
    X, y = load_breast_cancer(return_X_y=True)
    folds = StratifiedKFold(5, shuffle=True, random_state=0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", SeparationWarning)
        start = time.perf_counter()
        gam_auc = cross_val_score(GAMClassifier(k=k), X, y, cv=folds, scoring="roc_auc")
        elapsed = time.perf_counter() - start
    separated = sum(issubclass(w.category, SeparationWarning) for w in caught)
    logistic = make_pipeline(StandardScaler(), LogisticRegression(max_iter=5000))
    logistic_auc = cross_val_score(logistic, X, y, cv=folds, scoring="roc_auc")
    print(
        f"breast_cancer 5-fold AUC: GAMClassifier(k={k}) {gam_auc.mean():.4f} "
        f"({elapsed:.1f} s, {separated} of 5 folds separable), "
        f"LogisticRegression {logistic_auc.mean():.4f}, "
        f"difference {gam_auc.mean() - logistic_auc.mean():+.4f}"
    )
    X, y = make_classification(random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # SeparationWarning too
        model = GAMClassifier().fit(X, y)
    auc = roc_auc_score(y, model.predict_proba(X)[:, 1])
    print(
        f"make_classification() defaults: fitted, training AUC {auc:.4f}, "
        f"converged={model.gam_.converged}"
    )


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()

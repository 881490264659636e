"""
Classification in a scikit-learn pipeline
=========================================

`krelm.sklearn.GAMClassifier` is a scikit-learn classifier: it goes into a ``Pipeline``,
clones for cross-validation and reports probabilities. Here it tells malignant from benign
tumours in the breast cancer data set that ships with scikit-learn (569 rows), from four of
its measurements, and cross-validation measures its area under the ROC curve.
"""

from krelm.sklearn import GAMClassifier
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

data = load_breast_cancer(as_frame=True)
columns = ["mean radius", "mean texture", "mean smoothness", "mean concave points"]
X = data.frame[columns]
y = data.target  # 1 = benign
print(X.describe().round(3))

# %%
# The pipeline
# ------------
# Without a formula, every column of X gets a smooth with ``k`` basis functions; a small
# ``k`` keeps each fit quick. The scaler is there to show the pipeline at work: a smooth
# fits the same curve on either scale.

pipeline = Pipeline([("scale", StandardScaler()), ("gam", GAMClassifier(k=5))])
folds = StratifiedKFold(n_splits=5, shuffle=True, random_state=0)
auc = cross_val_score(pipeline, X, y, cv=folds, scoring="roc_auc")
print("AUC by fold:", auc.round(3))
print(f"mean AUC {auc.mean():.3f} (sd {auc.std():.3f})")

# %%
# The fitted model
# ----------------
# After ``fit``, the pipeline's last step holds the `krelm.GAM` in ``gam_``, with its summary
# and plots. Without a formula, its terms name the columns of X by position: ``x0`` is the
# mean radius, ``x3`` the mean concave points, on the standardised scale.

pipeline.fit(X, y)
model = pipeline.named_steps["gam"].gam_
print(model.summary())
print(pipeline.predict_proba(X.head()).round(3))

effects = model.plot(ncols=4)

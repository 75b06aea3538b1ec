"""Data shared by the drift detection model tests: a small slice of the bundled loan data and a
logistic-regression client model over its numeric columns."""
import numpy as np

from datasets import synth

NUMERIC = ["age", "income", "loan_amount", "credit_score"]
CATEGORICAL = ["region", "housing"]
FEATURES = NUMERIC + CATEGORICAL
LABEL = synth.LABEL


def score_with(model):
    def score(batch):
        return model.predict_proba(batch[NUMERIC]), model.predict(batch[NUMERIC])

    return score


def rows(*values):
    return np.array(values, dtype=float)

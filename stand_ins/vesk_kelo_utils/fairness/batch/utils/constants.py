"""Constants of the fairness batch helpers: the kinds of model the indirect-bias search builds."""

# Tags of the correlation identification model; only their being distinct matters to callers.
CLASSIFICATION_MODEL_TYPE = "classification"
REGRESSION_MODEL_TYPE = "regression"

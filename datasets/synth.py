"""Deterministic loan-application data for the example, the tests and the benchmarks.

`make_frame(n_rows, seed, drift)` builds any size; `training_frame()` and `payload_frame()` read
the bundled CSV files that were made with it (`python datasets/synth.py` writes them again).

Columns: numeric (integer and float, one integer column with missing values), categorical,
one boolean, the protected attribute "gender", attributes that stand in for it ("occupation",
"height_cm", "part_time") and the binary label "outcome".
"""
from pathlib import Path

import numpy as np
import pandas as pd

HERE = Path(__file__).resolve().parent
TRAINING_CSV = HERE / "loans_training.csv"
PAYLOAD_CSV = HERE / "loans_payload.csv"

LABEL = "outcome"
LABEL_VALUES = ("repaid", "defaulted")
PROTECTED = "gender"
CATEGORICAL = ["region", "housing", "purpose", "employment_type", "gender", "occupation"]
NUMERIC = ["age", "income", "loan_amount", "loan_term_months", "credit_score", "years_employed",
           "dependents", "height_cm"]
BOOLEAN = ["part_time"]
FEATURES = NUMERIC[:4] + ["region", "housing", "purpose", "credit_score", "employment_type",
                          "years_employed", "dependents", "gender", "occupation", "height_cm",
                          "part_time"]
DTYPES = {"age": "int64", "loan_term_months": "int64", "credit_score": "int64", "dependents": "int64",
          "years_employed": "float64", "part_time": "bool"}


def make_frame(n_rows, seed=7, drift=False):
    rng = np.random.default_rng(seed)
    gender = rng.choice(["female", "male"], size=n_rows, p=[0.42, 0.58])
    female = gender == "female"
    # Proxies of the protected attribute: occupation mix, height and part-time work.
    occupation = np.where(
        female,
        rng.choice(["nurse", "teacher", "clerk", "engineer", "driver"], size=n_rows, p=[0.35, 0.3, 0.2, 0.1, 0.05]),
        rng.choice(["nurse", "teacher", "clerk", "engineer", "driver"], size=n_rows, p=[0.05, 0.1, 0.2, 0.35, 0.3]),
    )
    height = np.round(np.where(female, rng.normal(164, 6, n_rows), rng.normal(178, 7, n_rows)), 1)
    part_time = rng.random(n_rows) < np.where(female, 0.45, 0.1)

    age = rng.integers(19, 76, n_rows)
    if drift:
        age = np.minimum(age + rng.integers(5, 25, n_rows), 95)
    income = np.round(rng.lognormal(10.6, 0.45, n_rows) * (0.7 if drift else 1.0), 2)
    loan_amount = np.round(rng.gamma(2.0, 6000.0 if not drift else 11000.0, n_rows), 2)
    loan_term = rng.choice([12, 24, 36, 48, 60, 72], size=n_rows, p=[0.1, 0.2, 0.3, 0.2, 0.15, 0.05])
    credit_score = np.clip(rng.normal(680, 60, n_rows), 300, 850).astype(np.int64)
    years_employed = rng.integers(0, 40, n_rows).astype(float)
    years_employed[rng.random(n_rows) < 0.05] = np.nan
    dependents = rng.poisson(1.2, n_rows)
    regions = ["north", "south", "east", "west"]
    region = rng.choice(regions, size=n_rows, p=[0.3, 0.3, 0.25, 0.15] if not drift else [0.1, 0.1, 0.2, 0.6])
    housing = np.where(age > 35, rng.choice(["own", "rent", "family"], size=n_rows, p=[0.6, 0.3, 0.1]),
                       rng.choice(["own", "rent", "family"], size=n_rows, p=[0.2, 0.5, 0.3]))
    purposes = ["car", "home", "education", "business", "medical"] + (["holiday"] if drift else [])
    purpose = rng.choice(purposes, size=n_rows)
    employment_type = np.where(part_time, "part_time", rng.choice(["salaried", "self_employed"], size=n_rows, p=[0.75, 0.25]))

    logit = (-0.004 * (credit_score - 680) + 0.00003 * (loan_amount - 12000)
             - 0.000008 * (income - 45000) + 0.015 * (loan_term - 36) - 0.01 * (age - 45) + 0.3 * part_time - 1.0)
    defaulted = rng.random(n_rows) < 1.0 / (1.0 + np.exp(-logit))
    outcome = np.where(defaulted, LABEL_VALUES[1], LABEL_VALUES[0])

    frame = pd.DataFrame({
        "age": age, "income": income, "loan_amount": loan_amount, "loan_term_months": loan_term,
        "region": region, "housing": housing, "purpose": purpose, "credit_score": credit_score,
        "employment_type": employment_type, "years_employed": years_employed, "dependents": dependents,
        "gender": gender, "occupation": occupation, "height_cm": height, "part_time": part_time,
        LABEL: outcome,
    })
    return frame.astype(DTYPES)


def _read(path):
    return pd.read_csv(path, dtype=DTYPES)


def training_frame():
    """4000 training records."""
    return _read(TRAINING_CSV)


def payload_frame():
    """1000 scoring records whose distributions drifted (older applicants, larger loans, lower
    incomes, a new loan purpose, more records from the west)."""
    return _read(PAYLOAD_CSV)


if __name__ == "__main__":
    make_frame(4000, seed=7).to_csv(TRAINING_CSV, index=False)
    make_frame(1000, seed=11, drift=True).to_csv(PAYLOAD_CSV, index=False)
    print(f"wrote {TRAINING_CSV.name} and {PAYLOAD_CSV.name}")

"""Deterministic loan-application data for the example, the tests and the benchmarks.

`make_frame(n_rows, seed, drift)` builds any size; `training_frame()` and `payload_frame()` read
the bundled CSV files that were made with it (`python datasets/synth.py` writes them again).
`wide_dataset(n_rows, n_extra)` writes the frame widened by extra numeric and text columns to
Parquet files, cached, for the benchmarks at scale.

Columns: numeric (integer and float, one integer column with missing values), categorical,
one boolean, the protected attribute "gender", attributes that stand in for it ("occupation",
"height_cm", "part_time") and the binary label "outcome".
"""
import os
import shutil
import tempfile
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


# Where wide_dataset caches its Parquet files (a folder outside the repository).
WIDE_DATA_ENV = "VK_BENCH_DATA"
WIDE_DATA_DEFAULT = Path(tempfile.gettempdir()) / "vk-bench-data"
# Rows made at a time: bounds the generator's memory at any width (about 250 MB at 300 columns).
WIDE_CHUNK_ROWS = 125_000
# Share of the extra columns that are text.
WIDE_TEXT_SHARE = 0.29
# Bump when the generated values change, so that stale caches are not reused.
WIDE_VERSION = 1


def wide_columns(n_extra):
    """(numeric names, text names) of the n_extra columns that wide_dataset adds: 100 gives 71
    numeric and 29 text columns."""
    n_text = round(n_extra * WIDE_TEXT_SHARE)
    return [f"x_num_{i:03}" for i in range(n_extra - n_text)], [f"x_txt_{i:03}" for i in range(n_text)]


def _zipf_codes(rng, n_rows, n_categories, exponent=1.1):
    # Ranks 0..n_categories-1 with probabilities proportional to 1 / (rank + 1)^exponent.
    weights = 1.0 / np.arange(1, n_categories + 1) ** exponent
    cdf = np.cumsum(weights / weights.sum())
    return np.minimum(np.searchsorted(cdf, rng.random(n_rows), side="right"), n_categories - 1)


def make_wide_chunk(n_rows, n_extra, seed=7, chunk=0):
    """One chunk of the widened frame as a pyarrow Table: make_frame's columns (seeded by seed and
    chunk) followed by the wide_columns(n_extra). Numeric columns cycle through normal, lognormal
    and integer values; text column i has 3 + i % 40 Zipf-distributed categories; every other
    column has about 1 % nulls."""
    import pyarrow as pa
    import pyarrow.compute as pc

    base = pa.Table.from_pandas(make_frame(n_rows, seed=seed * 100_003 + chunk), preserve_index=False)
    rng = np.random.default_rng([seed, chunk, n_extra])
    numeric, text = wide_columns(n_extra)
    arrays, names = list(base.columns), list(base.column_names)
    for i, name in enumerate(numeric):
        kind = i % 3
        if kind == 0:
            values = rng.normal(50.0 + i, 5.0 + i % 17, n_rows)
        elif kind == 1:
            values = np.round(rng.lognormal(3.0 + (i % 5) * 0.5, 0.4 + (i % 4) * 0.2, n_rows), 2)
        else:
            values = rng.integers(0, 10 + (i % 11) * 30, n_rows)
        mask = rng.random(n_rows) < 0.01 if i % 2 else None
        arrays.append(pa.array(values, mask=mask))
        names.append(name)
    for i, name in enumerate(text):
        n_categories = 3 + i % 40
        categories = pa.array([f"c{i:03}_{k:02}" for k in range(n_categories)])
        codes = _zipf_codes(rng, n_rows, n_categories)
        mask = rng.random(n_rows) < 0.01 if i % 2 == 0 else None
        arrays.append(pc.take(categories, pa.array(codes, pa.int32(), mask=mask)))
        names.append(name)
    return pa.Table.from_arrays(arrays, names=names)


def wide_dataset(n_rows, n_extra, seed=7, files=8, folder=None):
    """(folder of Parquet files, feature names, categorical names) of the frame of n_rows rows
    widened by n_extra columns (see make_wide_chunk), written in `files` files of about equal
    rows. The files are cached under folder (default: $VK_BENCH_DATA, else vk-bench-data in the
    temporary folder) and reused by later calls with the same arguments. The categorical names
    are make_frame's categorical and boolean columns plus the extra text columns.

    Raises ValueError for n_rows or files below 1 or n_extra below 0."""
    import pyarrow.parquet as pq

    if n_rows < 1 or files < 1 or n_extra < 0:
        raise ValueError("n_rows and files must be at least 1 and n_extra at least 0")
    numeric, text = wide_columns(n_extra)
    features = FEATURES + numeric + text
    categorical = CATEGORICAL + BOOLEAN + text
    root = Path(folder or os.environ.get(WIDE_DATA_ENV) or WIDE_DATA_DEFAULT)
    target = root / f"wide-v{WIDE_VERSION}-{n_rows}x{n_extra}-s{seed}-f{files}"
    if target.is_dir():
        return target, features, categorical
    root.mkdir(parents=True, exist_ok=True)
    # Written beside the target and renamed into place, so an interrupted run leaves no half cache.
    staging = Path(tempfile.mkdtemp(prefix=target.name + ".", dir=root))
    try:
        chunk = 0
        for f in range(files):
            rows = n_rows // files + (1 if f < n_rows % files else 0)
            if rows == 0:
                continue
            out = None
            while rows > 0:
                take = min(rows, WIDE_CHUNK_ROWS)
                table = make_wide_chunk(take, n_extra, seed, chunk)
                out = out or pq.ParquetWriter(staging / f"part-{f:03}.parquet", table.schema)
                out.write_table(table)
                rows -= take
                chunk += 1
            out.close()
        os.rename(staging, target)
    except OSError:
        if not target.is_dir():  # else another process finished the same data first
            raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return target, features, categorical


if __name__ == "__main__":
    make_frame(4000, seed=7).to_csv(TRAINING_CSV, index=False)
    make_frame(1000, seed=11, drift=True).to_csv(PAYLOAD_CSV, index=False)
    print(f"wrote {TRAINING_CSV.name} and {PAYLOAD_CSV.name}")

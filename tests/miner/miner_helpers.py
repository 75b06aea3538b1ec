"""Helpers of the one-pass miner tests: miners over a small generated training set."""
import math
import random

from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner
from vesk_kelo_utils.drift.batch.util.constants import ColumnType

LOGGER = "vesk_kelo_utils.drift.batch.constraints.single_pass_miner"

# Feature columns of the generated rows, then their bucket columns. Names with a dot, a space
# and a backtick are columns like any other.
FEATURES = ["city", "code", "grade", "flag", "x", "y.v", "z `q`"]
BUCKETS = {"x": [(0, 5), (5, 10), (10, 15), (15, 20)],
           "y.v": [(-1.0, 0.5), (0.5, 2.0), (2.0, 3.5)],
           "z `q`": [(0.0, 1.0), (1.0, 2.0)]}
BUCKET_COLUMNS = [f"{name}_buckets" for name in BUCKETS]
COLUMNS = FEATURES + BUCKET_COLUMNS
CATEGORICAL = ["city", "code", "grade", "flag"]
FREQUENT = {"city": ["Bern", "Chur", "Sion"], "code": [7, 8, 9], "grade": [1.5, 2.5],
            "flag": [True, False]}
PAIRS = [("city", "code"), ("code", "city"), ("grade", "flag"), ("city", "flag")]


def numeric_column(name, is_integer):
    column = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    column.is_integer = is_integer
    return column


def make_miner(**overrides):
    """A miner over COLUMNS, as the learner builds it; keyword arguments replace its fields."""
    fields = dict(
        columns=list(COLUMNS),
        bucket_columns=list(BUCKET_COLUMNS),
        buckets={name: list(bounds) for name, bounds in BUCKETS.items()},
        categorical_columns=list(CATEGORICAL),
        categorical_categories={name: list(values) for name, values in FREQUENT.items()},
        numerical_range_columns=[numeric_column("x", True), numeric_column("y.v", False),
                                 numeric_column("z `q`", False)],
        catcat_distribution_columns=list(PAIRS),
    )
    fields.update(overrides)
    return SinglePassMiner(**fields)


def maybe(rng, value, null_share, null=None):
    return null if rng.random() < null_share else value


def random_rows(n, seed, null_share=0.05):
    """Rows of COLUMNS: text, integer, float and boolean categories (rare ones among them), and
    bucket indices held as floats, with None and NaN nulls and the invalid-value bucket."""
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        city = rng.choices(["Bern", "Chur", "Sion", "Aarau", "Zug"], [50, 30, 15, 4, 1])[0]
        code = rng.choices([7, 8, 9, 10, 2**62 + 1], [40, 30, 20, 9, 1])[0]
        if city == "Sion" and code == 8:
            code = 7  # a rare combination
        grade = rng.choice([1.5, 2.5, 3.5])
        flag = rng.random() < 0.7
        x = rng.randrange(0, 20)
        y = rng.uniform(-1.0, 3.5)
        z = rng.uniform(0.0, 2.0)
        x_bucket = float(x // 5)
        y_bucket = float(min(int((y + 1.0) // 1.5), 2))
        # The bucketizer keeps invalid values one past the last bucket.
        z_bucket = float(len(BUCKETS["z `q`"])) if rng.random() < 0.1 else float(int(z))
        rows.append((
            maybe(rng, city, null_share), maybe(rng, code, null_share),
            maybe(rng, grade, null_share, math.nan), maybe(rng, flag, null_share),
            maybe(rng, x, null_share), maybe(rng, y, null_share, math.nan), z,
            maybe(rng, x_bucket, null_share), maybe(rng, y_bucket, null_share, math.nan),
            z_bucket,
        ))
    return rows

"""The one-pass counter alone (the mapInArrow function of the learner's pass) over the record
batches Spark hands it: 10,000 rows a batch, half the columns float64 bucket indices, half text
categories read in place, a categorical pair per two text columns. No Spark: the batches are made
once, and the time is that of counting them into one partition's encoded counts.

    make bench BENCH_ARGS="bench_batch_counter"
"""
import random
from types import SimpleNamespace

from common import best_time, fmt_seconds

SIZES = [(10**5, 24), (10**6, 24), (10**5, 300)]
QUICK_SIZES = [(10**5, 24)]
BATCH_ROWS = 10_000
CATEGORIES = 20
BUCKETS = 50


def counter_and_batches(rows, columns, seed=3):
    """A counter over `columns` columns and the record batches of `rows` rows it counts."""
    import numpy as np
    import pyarrow as pa

    from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner, _BatchCounter

    numeric = [f"x{k}" for k in range(columns // 2)]
    categorical = [f"c{k}" for k in range(columns - len(numeric))]
    miner = SinglePassMiner(
        columns=[*categorical, *(f"{name}_buckets" for name in numeric)],
        bucket_columns=[f"{name}_buckets" for name in numeric],
        buckets={name: [(k, k + 1) for k in range(BUCKETS)] for name in numeric},
        categorical_columns=categorical, categorical_categories={name: [] for name in categorical},
        numerical_range_columns=[SimpleNamespace(name=name, is_integer=True) for name in numeric],
        catcat_distribution_columns=[[categorical[k], categorical[k + 1]]
                                     for k in range(0, len(categorical) - 1, 2)])
    counter = _BatchCounter(miner)
    rng = np.random.default_rng(seed)
    words = np.array([f"value {random.Random(k).random():.6f}" for k in range(CATEGORIES)], dtype=object)
    names = counter.columns()
    batches = []
    for start in range(0, rows, BATCH_ROWS):
        n = min(BATCH_ROWS, rows - start)
        arrays = []
        for name in names:
            if name.endswith("_buckets"):
                arrays.append(pa.array(rng.integers(0, BUCKETS, n).astype(np.float64)))
            else:
                arrays.append(pa.array(words[rng.integers(0, CATEGORIES, n)], pa.string()))
        batches.append(pa.RecordBatch.from_arrays(arrays, names=[f"_{k}" for k in range(len(names))]))
    return counter, batches


def count(counter, batches):
    for _ in counter(iter(batches)):
        pass


def run(quick=False):
    print("one-pass counter over record batches (no Spark)")
    print(f"{'rows x columns':<18}{'counting':>14}")
    for rows, columns in QUICK_SIZES if quick else SIZES:
        counter, batches = counter_and_batches(rows, columns)
        seconds = best_time(lambda: count(counter, batches), repeat=3, min_time=0.0)
        print(f"{f'{rows:.0e} x {columns}':<18}{fmt_seconds(seconds):>14}")


if __name__ == "__main__":
    run()

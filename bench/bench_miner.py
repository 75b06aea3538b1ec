"""One-pass miner: the partition function over generated training rows of 30 columns (10 numeric,
10 categorical, 10 bucket columns, 1 % nulls), the native counting against the straightforward
pandas form, and the size of the partial results that reach the driver as rows grow."""
import gc
import os
import pickle
import random
import sys
import time

from common import Table, fmt_seconds

from tests.miner.pandas_form import pandas_partition

NUMERIC = [f"num_{i}" for i in range(10)]
CATEGORICAL = [f"cat_{i}" for i in range(10)]
BUCKET_COLUMNS = [f"{name}_buckets" for name in NUMERIC]
COLUMNS = NUMERIC + CATEGORICAL + BUCKET_COLUMNS
BUCKETS = {name: [(float(k), float(k + 1)) for k in range(20 + 3 * i)] for i, name in enumerate(NUMERIC)}
# Category counts of the categorical columns: text categories, then integer ones.
CARDINALITY = [3, 5, 8, 12, 20, 4, 6, 10, 15, 40]
NULL_SHARE = 0.01


def category_values(i):
    if i < 5:
        return [f"c{i}_value_{k}" for k in range(CARDINALITY[i])]
    return list(range(100, 100 + CARDINALITY[i]))


def frequent_categories():
    # Skewed draws: the leading categories hold at least 2 % of the rows.
    return {name: sorted(category_values(i)[: max(2, CARDINALITY[i] // 2)]) for i, name in enumerate(CATEGORICAL)}


def make_miner():
    from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
    from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner
    from vesk_kelo_utils.drift.batch.util.constants import ColumnType

    numeric = []
    for name in NUMERIC:
        column = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
        column.is_integer = False
        numeric.append(column)
    pairs = [(s, t) for i, s in enumerate(CATEGORICAL) for t in CATEGORICAL[i + 1:]]
    return SinglePassMiner(list(COLUMNS), list(BUCKET_COLUMNS), BUCKETS, list(CATEGORICAL), frequent_categories(),
                           numeric, pairs)


def generate_rows(n, seed):
    """Rows as Spark delivers them: tuples of fresh objects (texts are new objects, so no row finds
    its text's hash computed already)."""
    rng = random.Random(seed)
    values = [category_values(i) for i in range(len(CATEGORICAL))]
    weights = [[1.0 / (k + 1) for k in range(len(v))] for v in values]
    bucket_counts = [len(BUCKETS[name]) for name in NUMERIC]
    rows = []
    for _ in range(n):
        row = []
        for _ in NUMERIC:
            row.append(None if rng.random() < NULL_SHARE else rng.random() * 100.0)
        for i in range(len(CATEGORICAL)):
            if rng.random() < NULL_SHARE:
                row.append(None)
                continue
            value = rng.choices(values[i], weights[i])[0]
            row.append("".join(value) if i < 5 else value)
        for count in bucket_counts:
            row.append(None if rng.random() < NULL_SHARE else float(int(rng.random() ** 2 * count)))
        rows.append(tuple(row))
    return rows


def deep_size(value, seen=None):
    """Bytes held by a result of plain lists, mappings, texts and numbers."""
    seen = set() if seen is None else seen
    if id(value) in seen:
        return 0
    seen.add(id(value))
    size = sys.getsizeof(value)
    if isinstance(value, dict):
        size += sum(deep_size(k, seen) + deep_size(v, seen) for k, v in value.items())
    elif isinstance(value, (list, tuple)):
        size += sum(deep_size(v, seen) for v in value)
    return size


def timed(fn, rows):
    """Wall time of fn over the rows. An executor holds one batch of rows at a time, not a whole
    partition: the generated rows are moved out of the collector's reach (gc.freeze) so that its
    passes do not walk millions of rows no executor would hold."""
    gc.collect()
    gc.freeze()
    try:
        start, start_cpu = time.perf_counter(), time.thread_time()
        result = fn(iter(rows))
        return time.perf_counter() - start, time.thread_time() - start_cpu, result
    finally:
        gc.unfreeze()


def run(quick=False):
    miner = make_miner()
    sizes = [10**5] if quick else [10**5, 10**6]
    table = Table("one-pass miner partition function, 30 columns (per-row microseconds in the last column)",
                  baseline="pandas form", native="native")
    results = {}
    for n in sizes:
        native_s, native_cpu, pandas_s, lists_s = float("inf"), float("inf"), float("inf"), float("inf")
        native_runs = 3
        pandas_runs = 2 if n <= 10**5 else 1
        for run_index in range(native_runs):
            rows = generate_rows(n, seed=run_index)
            elapsed, cpu, result = timed(miner, rows)
            native_s, native_cpu = min(native_s, elapsed), min(native_cpu, cpu)
            # The same rows handed over as lists, as a caller's own generator may give them.
            as_lists = [list(row) for row in rows]
            elapsed, _, listed = timed(miner, as_lists)
            lists_s = min(lists_s, elapsed)
            assert listed == result
            del as_lists
            if run_index < pandas_runs:
                elapsed, _, expected = timed(lambda data: pandas_partition(miner, data), rows)
                pandas_s = min(pandas_s, elapsed)
                assert result == expected
            results[n] = result
            del rows
        table.row("partition function", n, pandas_s, native_s)
        print(f"{'':<44} {n:>9} native per row: {native_s / n * 1e6:.3f} us wall, "
              f"{native_cpu / n * 1e6:.3f} us on its thread (goal: at least 70x and at most 1 us per row; "
              f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)", flush=True)
        print(f"{'':<44} {n:>9} rows as lists: {fmt_seconds(lists_s)}, {lists_s / native_s:.2f}x the tuples",
              flush=True)

    print("\n## partial results held on the driver (one entry per chunk of 10000 rows and column or pair)")
    print(f"{'rows':>9} {'chunks':>7} {'entries':>8} {'pickled':>12} {'in memory':>12} {'per chunk':>11} "
          f"{'constraints':>12} {'merge time':>12}")
    for n, result in results.items():
        chunks = -(-n // 10000)
        pickled = len(pickle.dumps(result))
        held = deep_size(result)
        start = time.perf_counter()
        constraints = (miner.get_value_span_rules(result, miner.buckets) + miner.get_grouped_span_rules(result)
                       + miner.get_pair_frequency_rules(result))
        merge_s = time.perf_counter() - start
        merged = len(pickle.dumps([c.to_json() for c in constraints]))
        print(f"{n:>9} {chunks:>7} {len(result):>8} {pickled:>12,} {held:>12,} {held // chunks:>11,} "
              f"{merged:>12,} {fmt_seconds(merge_s):>12}", flush=True)

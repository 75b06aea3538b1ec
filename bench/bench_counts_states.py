"""Work on partition counts read back from bytes, per byte of the state: decoding, merging, the
partial results and the three constraint assemblies of the one-pass road.

Counts that cross processes are bounded by their bytes: each use should take time in proportion
to the state, so the microseconds per KB stay about the same as the state grows. For each size
(distinct categories per column): the state's bytes, then per operation its best time and its
microseconds per KB; beside each assembly stands the straightforward form of the same constraints:
the counts' partial results, made anew, handed to the getters.

The last table is a pair of columns whose every combination is met once in a state of growing
size: the rare-combination test looks only at the targets whose expected count lies in the rare
range, so it stays in proportion to the state where a look at every (source, target) would grow
with its square."""
import logging
import random
from types import SimpleNamespace

import pyarrow as pa

from common import best_time, fmt_seconds

SIZES = [10**3, 10**4, 10**5]
QUICK_SIZES = [10**3, 10**4]


def make_counter(pairs=(("c", "d"), ("d", "c")), frequent=None):
    from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner, _BatchCounter

    miner = SinglePassMiner(
        columns=["c", "d", "x_buckets", "y_buckets"], bucket_columns=["x_buckets", "y_buckets"],
        buckets={"x": [(k, k + 1) for k in range(10)], "y": [(k / 4, (k + 1) / 4) for k in range(4)]},
        categorical_columns=["c", "d"], categorical_categories=frequent or {"c": [], "d": []},
        numerical_range_columns=[SimpleNamespace(name="x", is_integer=True),
                                 SimpleNamespace(name="y", is_integer=False)],
        catcat_distribution_columns=[list(pair) for pair in pairs])
    return _BatchCounter(miner)


def counted(counter, columns):
    """The counts of one partition of these columns (c, d, x bucket, y bucket)."""
    names = counter.columns()
    arrays = [pa.array(columns[name]) for name in names]
    batch = pa.RecordBatch.from_arrays(arrays, names=[f"c{k}" for k in range(len(names))])
    return counter.assemble(tuple(row.values()) for out in counter(iter([batch])) for row in out.to_pylist())


def genuine_columns(categories, seed):
    rng = random.Random(seed)
    rows = 20 * categories
    return {"c": [f"v{rng.randrange(categories)}" for _ in range(rows)],
            "d": [rng.randrange(categories) * 7 for _ in range(rows)],
            "x_buckets": [float(rng.randrange(11)) for _ in range(rows)],
            "y_buckets": [float(rng.randrange(4)) for _ in range(rows)]}


def decoded(state):
    from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import _PartitionCounts

    counts = _PartitionCounts.__new__(_PartitionCounts)
    counts.__setstate__(state)
    return counts


def print_row(name, size, seconds, state_bytes):
    per_kb = seconds * 1e6 / (state_bytes / 1024)
    print(f"  {name:38} {size:>8} {state_bytes:>11,} B {fmt_seconds(seconds)} {per_kb:9.1f} us/KB", flush=True)


def genuine_table(sizes):
    print("\nPartition counts read back, genuine states: best time and microseconds per KB of state")
    for categories in sizes:
        frequent = {"c": [f"v{k}" for k in range(0, categories, 10)], "d": list(range(0, 7 * categories, 70))}
        counter = make_counter(frequent=frequent)
        miner = counter.miner
        halves = [counted(counter, genuine_columns(categories, seed)).__getstate__() for seed in (1, 2)]
        state = halves[0]
        counts = decoded(state)

        def merge():
            merged = decoded(halves[0])
            merged += decoded(halves[1])

        repeat = 3 if categories < 10**5 else 1
        timed = {
            "decode": lambda: decoded(state),
            "decode both halves and +=": merge,
            "partials": lambda: counter.partials(counts),
            "value span rules": lambda: counter.value_span_rules(counts, miner.buckets),
            "partials and getters: value span": lambda: miner.get_value_span_rules(
                result=counter.partials(counts), buckets=miner.buckets),
            "grouped span rules": lambda: counter.grouped_span_rules(counts),
            "partials and getters: grouped span": lambda: miner.get_grouped_span_rules(
                result=counter.partials(counts)),
            "pair frequency rules": lambda: counter.pair_frequency_rules(counts),
            "partials and getters: pair frequency": lambda: miner.get_pair_frequency_rules(
                result=counter.partials(counts)),
        }
        for name, fn in timed.items():
            print_row(name, categories, best_time(fn, repeat=repeat, min_time=0.01), len(state))


def crossed_columns(values):
    """Every combination of `values` sources and targets met once, as rows of one partition."""
    rows = values * values
    return {"c": [f"s{k // values}" for k in range(rows)], "d": [k % values for k in range(rows)],
            "x_buckets": [0.0] * rows, "y_buckets": [0.0] * rows}


def crossed_table(sizes):
    print("\nRare combinations of a pair whose every combination is met once")
    for values in sizes:
        counter = make_counter(pairs=(("c", "d"),))
        state = counted(counter, crossed_columns(values)).__getstate__()
        counts = decoded(state)
        seconds = best_time(lambda: counter.pair_frequency_rules(counts), repeat=3, min_time=0.01)
        print_row("pair frequency rules", values, seconds, len(state))


def run(quick=False):
    logging.disable(logging.CRITICAL)
    try:
        genuine_table(QUICK_SIZES if quick else SIZES)
        crossed_table([100, 300] if quick else [100, 300, 1000])
    finally:
        logging.disable(logging.NOTSET)


if __name__ == "__main__":
    run()

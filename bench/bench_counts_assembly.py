"""The driver's side of the learner's one-pass road: the numeric, categorical-numeric and pair
frequency constraints built from the merged counts (_BatchCounter's value_span_rules,
grouped_span_rules, pair_frequency_rules) beside the straightforward form, the counts turned into
partial results (one Python record per category and bucket) and handed to the getters.

For each size: the merged counts' pickled size, buckets counted, then per form its best time, the
peak of Python allocations (tracemalloc) and the driver's RSS growth on its first call, and the
constraints' JSON size. Goal: driver growth follows the constraints, not categories x buckets."""
import gc
import json
import pickle
import sys
import time
import tracemalloc

from bench_one_pass import default_spark, generated_frame, learned_counter, rss_bytes, selected_columns
from common import fmt_seconds

SIZES = [(10**5, 20), (10**5, 100), (10**6, 100)]


def measured(fn):
    """(result, Python allocation peak in MB, RSS growth in MB) of one call."""
    gc.collect()
    rss = rss_bytes()
    tracemalloc.start()
    try:
        out = fn()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return out, peak / 2**20, (rss_bytes() - rss) / 2**20


def best_time(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def run(quick=False):
    spark = default_spark("local[2]", "vk-bench-counts-assembly")
    print("\n## constraints from the merged counts on the driver: assembly vs partial results + getters")
    print(f"{'rows':>9} {'cols':>5} {'counts':>9} {'buckets':>8} {'form':>9} {'time':>12} {'py peak':>10} "
          f"{'rss':>9} {'json':>8}")
    try:
        for n, n_columns in (SIZES[:2] if quick else SIZES):
            learner, counter = learned_counter(*generated_frame(spark, n, n_columns))
            merged = counter.merged(selected_columns(learner.training_data, counter)
                                    .mapInArrow(counter, counter.schema).rdd)
            miner = counter.miner
            buckets = sum(len(bounds) for bounds in miner.buckets.values())

            def assembly():
                return (counter.value_span_rules(merged, miner.buckets) + counter.grouped_span_rules(merged)
                        + counter.pair_frequency_rules(merged))

            def getters():
                result = counter.partials(merged)
                return (miner.get_value_span_rules(result=result, buckets=miner.buckets)
                        + miner.get_grouped_span_rules(result=result)
                        + miner.get_pair_frequency_rules(result=result))

            # The assembly first, so that the getters' growth cannot hide in memory it freed.
            for label, fn in (("assembly", assembly), ("getters", getters)):
                rules, peak, rss = measured(fn)
                seconds = best_time(fn)
                size = sum(len(json.dumps(rule.to_json())) for rule in rules)
                print(f"{n:>9} {n_columns:>5} {len(pickle.dumps(merged)) / 2**20:>7.2f}MB {buckets:>8} {label:>9} "
                      f"{fmt_seconds(seconds):>12} {peak:>8.1f}MB {rss:>7.1f}MB {size / 2**20:>6.2f}MB", flush=True)
    finally:
        spark.stop()


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)

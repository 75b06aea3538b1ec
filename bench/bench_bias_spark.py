"""Indirect bias on Spark: group mapping and group counting on Spark frames, against the
in-memory side on the same data as pandas frames, with the Spark jobs each operation runs.

The Spark side's jobs per operation do not grow with the number of attribute values: the last
table counts them for attributes of 5 to 500 stored values."""
import time

import numpy as np

from common import Table, fmt_seconds, local_spark, timed_jobs
from datasets import synth
from service.runtime.indirect_bias.utils.group_mapper import GroupMapper
from service.runtime.indirect_bias.utils.proxy_bias_helper import ProxyBiasHelper
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_group_counts import ProxyGroupCounts
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search import GroupMappers

PROTECTED = synth.PROTECTED
LABEL = synth.LABEL
CATEGORICAL = ["occupation", "region", "part_time"]
AGE_BINS = [[19, 30], [31, 45], [46, 60], [61, 75]]
INPUTS = {"class_label": LABEL, "favourable_class": ["repaid"], "unfavourable_class": ["defaulted"]}


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def stored_correlations():
    values = {"occupation": ["nurse", "teacher", "clerk", "engineer", "driver"],
              "region": ["north", "south", "east", "west"], "part_time": [True, False]}
    out = [{"feature": a, "values": [{"feature_value": v, "relative_weight": 0.1} for v in values[a]]}
           for a in CATEGORICAL]
    out.append({"feature": "age", "values": [{"feature_value": b, "relative_weight": 0.1} for b in AGE_BINS]})
    return out


def canonical(mapping):
    """Group mappings with equal weights in one order (a Spark aggregation may return ties in
    another order than pandas)."""
    return [[sorted(((v["relative_weight"], str(v["feature_value"])) for v in c["values"]), reverse=True)
             for c in g["correlations"]] for g in mapping]


def totals(spark_counts, memory_records):
    """(value, rows) of both sides' group counts."""
    spark_side = sorted((a, str(r["feature_value"]), r["total_count"]) for a, rs in spark_counts.items() for r in rs)
    memory_side = {}
    for a, rs in memory_records.items():
        for r in rs:
            key = (a, str(r["correlated_feature_value"]))
            memory_side[key] = memory_side.get(key, 0) + r["count"]
    return spark_side, sorted(k + (n,) for k, n in memory_side.items())


def run(quick=False):
    spark = local_spark("vk-bench-bias-spark")
    sizes = [10**5] if quick else [10**5, 10**6]
    table = Table("indirect bias on Spark (side by side with the in-memory side)",
                  baseline="in-memory", native="spark")
    for n in sizes:
        frame = synth.make_frame(n, seed=13)[[PROTECTED, LABEL, "age"] + CATEGORICAL]
        sdf = spark.createDataFrame(frame).cache()
        sdf.count()

        entry = {"feature": PROTECTED, "majority": ["male"], "minority": ["female"]}
        on_spark = GroupMappers.find_correlated_maj_min(sdf, entry, CATEGORICAL)
        in_memory = GroupMapper.get_indirect_majority_minority_for_categorical_attr(
            frame, PROTECTED, CATEGORICAL, ["male"], ["female"])
        assert [canonical(side) for side in on_spark] == [canonical(side) for side in in_memory], "mappings differ"
        spark_s, jobs = timed_jobs(spark, lambda: GroupMappers.find_correlated_maj_min(sdf, entry, CATEGORICAL), 3)
        memory_s = best_of(lambda: GroupMapper.get_indirect_majority_minority_for_categorical_attr(
            frame, PROTECTED, CATEGORICAL, ["male"], ["female"]))
        table.row(f"group mapping, 2 groups x 3 attrs ({jobs} jobs)", n, memory_s, spark_s)

        correlations = stored_correlations()
        config = {"parameters": {"features": [{"feature": PROTECTED, "correlated_minority": [
            {"feature_value": "female", "correlations": correlations}]}]}}
        group_df = sdf.filter(sdf[PROTECTED] == "female")
        fav_df = group_df.filter(group_df[LABEL] == "repaid")
        counts = (group_df.count(), fav_df.count())
        spark_counts, memory_counts = totals(
            ProxyGroupCounts.get_correlated_attr_group_counts("female", correlations, group_df, fav_df, *counts),
            ProxyBiasHelper.compute_correlated_attr_distribution(frame, config, INPUTS, PROTECTED, "female"))
        assert spark_counts == memory_counts, "group counts differ"
        spark_s, jobs = timed_jobs(spark, lambda: ProxyGroupCounts.get_correlated_attr_group_counts(
            "female", correlations, group_df, fav_df, *counts), 3)
        memory_s = best_of(lambda: ProxyBiasHelper.compute_correlated_attr_distribution(
            frame, config, INPUTS, PROTECTED, "female"))
        table.row(f"group counts, 1 group x 4 attrs ({jobs} jobs)", n, memory_s, spark_s)
        sdf.unpersist()

    # Jobs per operation against the number of attribute values.
    print(f"\n{'attribute values':>18} {'mapping jobs':>13} {'counting jobs':>14} {'counting time':>14}")
    n = 10**5
    rng = np.random.default_rng(17)
    for n_values in (5, 50, 500):
        codes = rng.integers(0, n_values, n)
        pdf = synth.make_frame(n, seed=17).assign(code=[f"v{c}" for c in codes], level=codes.astype(float))
        sdf = spark.createDataFrame(pdf[[PROTECTED, LABEL, "code", "level"]]).cache()
        sdf.count()
        entry = {"feature": PROTECTED, "majority": ["male"], "minority": ["female"]}
        _, mapping_jobs = timed_jobs(spark, lambda: GroupMappers.find_correlated_maj_min(sdf, entry, ["code", "level"]))
        correlations = [
            {"feature": "code", "values": [{"feature_value": f"v{i}"} for i in range(n_values)]},
            {"feature": "level", "values": [{"feature_value": [i, i + 0.5]} for i in range(n_values)]}]
        group_df = sdf.filter(sdf[PROTECTED] == "female")
        counting_s, counting_jobs = timed_jobs(spark, lambda: ProxyGroupCounts.get_correlated_attr_group_counts(
            "female", correlations, group_df, group_df, 1, 1), 3)
        print(f"{n_values:>18} {mapping_jobs:>13} {counting_jobs:>14} {fmt_seconds(counting_s):>14}", flush=True)
        sdf.unpersist()
    names_table(spark)
    spark.stop()


def names_table(spark):
    """Finding 300 caller's names among a frame's 300 columns as Spark's select finds them (no
    Spark job): the library's matching beside asking Spark to analyse a select of the names."""
    from pyspark.sql import functions as F

    table = Table("300 column names found as Spark finds them (no job)", baseline="Spark select", native="library")
    for label, columns, asked in (
            ("ASCII, as the frame spells them", [f"col_{i}" for i in range(300)], None),
            ("ASCII, in another case", [f"col_{i}" for i in range(300)], str.upper),
            ("Greek, as the frame spells them", [f"\u03c3\u03c4\u03ae\u03bb\u03b7_{i}" for i in range(300)], None),
            ("Greek, in another case", [f"\u03c3\u03c4\u03ae\u03bb\u03b7_{i}" for i in range(300)], str.upper)):
        frame = spark.createDataFrame([tuple(range(300))], columns)
        names = [asked(c) if asked else c for c in columns]
        # maj_min empty: only the names are resolved, no group is mapped
        library_s = best_of(lambda: GroupMappers.find_maj_min_mapping(frame, names[0], [], names[1:], []), 5)
        spark_s = best_of(lambda: frame.select([F.col("`" + n + "`") for n in names]).columns, 5)
        table.row(label, 300, spark_s, library_s)

"""Batch constraint model: column statistics and bucket splits from a Spark frame, range
constraints learned from a Bucketizer's buckets, a payload check, and the constraints document."""
import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from datasets import synth
from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.entity import RuleCoreSet
from vesk_kelo_utils.drift.batch.constraints.value_span_rule import ValueSpanRule
from vesk_kelo_utils.drift.batch.util.constants import ColumnType
from vesk_kelo_utils.drift.batch.util.constraint_utils import get_max_bins_for_column, get_tail_thresholds

CONTINUOUS = ["income", "loan_amount"]
CATEGORICAL = ["region"]
TAIL_THRESHOLD = 0.01


def spark_session():
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (SparkSession.builder.master("local[2]").appName("vk-example-batch")
             .config("spark.sql.shuffle.partitions", "2").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def summary_frame(frame, columns):
    """The numeric summary the batch learner computes: Spark's statistics plus bin width and count."""
    stats = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max", *get_tail_thresholds(TAIL_THRESHOLD)]
    table = frame.select(columns).summary(*stats).toPandas().set_index("summary").astype(float)
    iqr = table.loc["75%"] - table.loc["25%"]
    table.loc["bin_width"] = 2 * iqr / table.loc["count"] ** (1 / 3) / 3
    table.loc["bins"] = (table.loc["max"] - table.loc["min"]) / table.loc["bin_width"]
    return table


def main():
    from pyspark.ml.feature import Bucketizer

    spark = spark_session()
    training = spark.createDataFrame(synth.training_frame()[CONTINUOUS + CATEGORICAL]).repartition(2)
    total_rows = training.count()
    summary = summary_frame(training, CONTINUOUS)
    distinct = {name: total_rows for name in CONTINUOUS}

    constraint_set = RuleCoreSet()
    for name in CATEGORICAL:
        column = DataColumn(name, ColumnType.CATEGORICAL)
        column.compute_stats(training, total_rows, 100, TAIL_THRESHOLD)
        constraint_set.add_cl(column)
        print(f"{name}: {column.count} values in {len(column.value_counts)} categories")
    for name in CONTINUOUS:
        column = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
        column.summary = summary[name]
        column.compute_stats(training, total_rows, get_max_bins_for_column(name, distinct, 1.0), TAIL_THRESHOLD)
        constraint_set.add_cl(column)
        tails = " (tails discarded)" if column.is_tails_discarded else ""
        print(f"{name}: {len(column.splits) - 1} buckets, inner width {column.bin_width:.2f}, "
              f"from {column.splits[0]:.2f} to {column.splits[-1]:.2f}{tails}")
        training = Bucketizer(splits=list(column.splits), inputCol=name, outputCol=f"{name}_buckets",
                              handleInvalid="keep").transform(training)
        rule = ValueSpanRule()
        rule.learn_constraints(column, training)
        constraint_set.add_ctr(rule)
        print(f"  learned {len(rule.content['ranges'])} bucket counts for constraint {rule.id}")

    payload = synth.payload_frame()
    result = pd.DataFrame({"scoring_id": np.arange(len(payload))})
    for rule in constraint_set.get_value_span_rules().values():
        result[rule.id] = False
        rule._check_violations(payload, result)
        print(f"payload check on {rule.columns[0]}: {int(result[rule.id].sum())} of {len(payload)} records "
              "outside the learned ranges")

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "constraints.json"
        path.write_text(json.dumps(constraint_set.to_json(), indent=1))
        restored = RuleCoreSet()
        restored.from_json(json.loads(path.read_text()))
        same = restored.to_json() == json.loads(path.read_text())
        print(f"constraints document: {path.stat().st_size} bytes, {len(restored.columns)} columns, "
              f"{len(restored.constraints)} constraints, reads back unchanged: {same}")
    spark.stop()


if __name__ == "__main__":
    sys.path[:0] = [str(Path(__file__).resolve().parents[1])]
    main()

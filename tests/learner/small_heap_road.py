"""The one-pass stage on a frame of few rows whose counts are large (every category of many
categorical columns is frequent, each paired with many bucketed columns of 1000 buckets), in a
session of its own whose JVM heap is small: no partition's counts may cross the JVM as one value.
Prints the kinds of the constraints learned and the size of the merged counts' pickle, as JSON."""
import json
import os
import pickle
import sys

import pandas as pd
from pyspark.sql import SparkSession
from pyspark.sql import functions as F

from learner_helpers import CAT, CONT, column, constraint_set

ROWS, NUMERIC, CATEGORICAL, CATEGORIES, BUCKETS = 400, 60, 8, 40, 1000


def stage(spark):
    from vesk_kelo_utils.drift.batch.constraints.learner import ConstraintLearner

    numeric = [f"x{i:02}" for i in range(NUMERIC)]
    categorical = [f"c{i:02}" for i in range(CATEGORICAL)]
    cols = [F.col("id").cast("double").alias(name) for name in numeric]
    cols += [((F.col("id") * (37 + i) + i) % BUCKETS).cast("int").alias(name + "_buckets")
             for i, name in enumerate(numeric)]
    # Each category holds 2.5 % of the rows: all of them are frequent.
    cols += [F.concat(F.lit("v"), ((F.col("id") + i) % CATEGORIES).cast("string")).alias(name)
             for i, name in enumerate(categorical)]
    frame = spark.range(ROWS, numPartitions=2).select(*cols)
    ctrset = constraint_set(*[column(name, CAT, approx=CATEGORIES) for name in categorical],
                            *[column(name, CONT, approx=ROWS) for name in numeric])
    shares = pd.Series({f"v{k}": ROWS // CATEGORIES for k in range(CATEGORIES)}, dtype="int64", name="frequency")
    for name in categorical:
        ctrset.columns[name].value_counts = shares
    bounds = {name: [(float(k), float(k + 1)) for k in range(BUCKETS)] for name in numeric}
    learner = ConstraintLearner(ctrset, frame, categorical + numeric, [], lambda *a, **k: None)
    return learner, [name + "_buckets" for name in numeric], bounds, ctrset


def main():
    from vesk_kelo_utils.drift.batch.constraints import learner as learner_module

    spark = (SparkSession.builder.master("local[2]").appName("vk-small-heap-road")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.memory", "512m")
             .config("spark.executorEnv.PYTHONPATH", os.environ.get("PYTHONPATH", ""))
             .getOrCreate())
    spark.sparkContext.setLogLevel("OFF")
    sizes = []

    class Spy(learner_module._BatchCounter):
        def partials(self, counts):
            sizes.append(len(pickle.dumps(counts)))
            return super().partials(counts)

    learner_module._BatchCounter = Spy
    try:
        learner, bucket_columns, bounds, ctrset = stage(spark)
        # Pairs of 40 x 40 categories pass no limit of 5: the counts are the categorical-numeric ones.
        learner.learn_constraints(bucket_columns, bounds, True, 5)
        kinds = sorted({c.name.value for c in ctrset.constraints.values()})
        print(json.dumps({"kinds": kinds, "pickled": sizes, "constraints": len(ctrset.constraints)}))
    finally:
        spark.stop()


if __name__ == "__main__":
    sys.exit(main())

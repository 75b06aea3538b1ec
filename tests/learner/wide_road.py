"""The one-pass road on a frame of 100 feature columns, in a session of its own whose
spark.driver.maxResultSize is 32 MB (the per-chunk lists of this frame would be hundreds of MB).
Prints the number of features and the kinds of the constraints learned, as JSON."""
import json
import os
import sys

from pyspark.sql import SparkSession
from pyspark.sql import functions as F


def wide_frame(spark, rows=20000, continuous=70, categorical=15, discrete=15):
    cols, names = [], []
    for i in range(continuous):
        cols.append((F.rand(i) * (10 + i) + F.randn(1000 + i) * 3).alias(f"num_{i:03}"))
    for i in range(categorical):
        cols.append(F.concat(F.lit("v"), F.floor(F.rand(2000 + i) * (3 + i % 6)).cast("int")).alias(f"cat_{i:03}"))
        names.append(f"cat_{i:03}")
    for i in range(discrete):
        cols.append(F.floor(F.rand(3000 + i) * (2 + i % 5)).cast("int").alias(f"disc_{i:03}"))
    return spark.range(rows, numPartitions=2).select(*cols), names


def main():
    from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

    spark = (SparkSession.builder.master("local[2]").appName("vk-wide-road")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.maxResultSize", "32m")
             .config("spark.executorEnv.PYTHONPATH", os.environ.get("PYTHONPATH", ""))
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    try:
        frame, categorical = wide_frame(spark)
        learner = RuleCoreLearner(frame, list(frame.columns), categorical, lambda *a, **k: None)
        ctrset = learner.learn_constraints_v2(True, 0.5, 10**6, 5.0, 0.01)
        kinds = sorted({c.name.value for c in ctrset.constraints.values()})
        print(json.dumps({"features": len(frame.columns), "kinds": kinds}))
    finally:
        spark.stop()


if __name__ == "__main__":
    sys.exit(main())

"""A batch job for spark-submit: learns a constraint set from a training CSV file with the batch
learner's one-pass road on whatever master spark-submit names, and writes the constraints document.

    spark-submit --master spark://host:7077 examples/learn_constraints_job.py TRAINING_CSV OUTPUT_JSON

The driver reads the file (the executors need no access to it) and Spark ships its rows to the
executors, whose Python workers run the one-pass miner. Before learning, one small job imports the
library on every executor, so that an executor environment that lacks it is reported at once, by
name, rather than by the first job that needs the executors' Python, after the column statistics.
Exits with status 1 when the executors cannot run the library or nothing was learned.
"""
import json
import sys

# What an executor's Python worker imports to run the learner's one pass over Arrow batches.
EXECUTOR_MODULES = (
    "pandas",
    "pyarrow",
    "vesk_kelo_utils.drift.batch.constraints.learner",
    "vesk_kelo_utils.drift.batch.constraints.single_pass_miner",
)


def _import_all(_):
    import importlib

    for name in EXECUTOR_MODULES:
        try:
            importlib.import_module(name)
        except ImportError as error:
            yield f"{name}: {type(error).__name__}: {error}"


def executor_problems(spark):
    """What the executors' Python workers fail to import, one text per distinct failure; a failure
    to start a worker at all (a PYSPARK_PYTHON that the executors do not have) as its first line."""
    from py4j.protocol import Py4JJavaError

    sc = spark.sparkContext
    slots = max(sc.defaultParallelism, 1)
    try:
        return sorted(set(sc.parallelize(range(slots), slots).mapPartitions(_import_all).collect()))
    except Py4JJavaError as error:
        lines = str(error.java_exception).splitlines() or ["the executors' Python workers did not start"]
        return [lines[0]]


def main(training_csv, output_json):
    import pandas as pd
    from pyspark.sql import SparkSession

    from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

    spark = SparkSession.builder.appName("vk-learn-constraints").getOrCreate()
    try:
        problems = executor_problems(spark)
        if problems:
            print("the executors cannot run the library; their Python workers report:", file=sys.stderr)
            for problem in problems:
                print(f"  {problem}", file=sys.stderr)
            return 1

        training = pd.read_csv(training_csv)
        # Text and boolean columns are learned as categories, numbers as continuous columns.
        categorical = [name for name, kind in training.dtypes.items()
                       if pd.api.types.is_bool_dtype(kind) or not pd.api.types.is_numeric_dtype(kind)]
        frame = spark.createDataFrame(training).repartition(max(spark.sparkContext.defaultParallelism, 2))
        learner = RuleCoreLearner(frame, list(training.columns), categorical, lambda *args, **kwargs: None)
        constraint_set = learner.learn_constraints_v2(enable_two_col_learner=True, categorical_unique_threshold=0.5,
                                                      max_distinct_categories=1000, max_ranges_modifier=1.0,
                                                      tail_discard_threshold=0.01)
        document = constraint_set.to_json()
        with open(output_json, "w") as out:
            json.dump(document, out)
        print(f"learned {len(document['constraints'])} constraints on {len(document['columns'])} columns "
              f"of {len(training)} rows; written to {output_json}")
        return 0 if document["constraints"] else 1
    finally:
        spark.stop()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(f"usage: spark-submit [options] {sys.argv[0]} TRAINING_CSV OUTPUT_JSON", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))

"""The miner on Spark: a generated training frame, the partition function run by mapPartitions and
the getters' constraints as JSON. Run as a script, it does the same on a Spark master of its own
(a separate process, so that the test run's session stays as it is) and prints the JSON."""
import json
import os
import sys

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from miner_helpers import COLUMNS, make_miner, random_rows
from pandas_form import pandas_partition
from spark_cluster import cluster_session


def schema():
    from pyspark.sql import types as T

    kinds = {"city": T.StringType(), "code": T.LongType(), "grade": T.DoubleType(),
             "flag": T.BooleanType(), "x": T.LongType()}
    return T.StructType([T.StructField(name, kinds.get(name, T.DoubleType())) for name in COLUMNS])


def quoted(name):
    return "`" + name.replace("`", "``") + "`"


def constraints_json(miner, result):
    """Every constraint the learner's one-pass road adds, as JSON text, in the getters' order."""
    rules = (miner.get_value_span_rules(result, miner.buckets) + miner.get_grouped_span_rules(result)
             + miner.get_pair_frequency_rules(result=result))
    # NaN never reaches a constraint; JSON text makes key types and orders part of the comparison.
    return [json.dumps(rule.to_json(), allow_nan=False) for rule in rules]


def spark_result(spark, rows, partitions):
    miner = make_miner()
    frame = spark.createDataFrame(spark.sparkContext.parallelize(rows, partitions), schema())
    selected = frame.select(*[quoted(name) for name in miner.columns])
    return miner, selected.rdd.mapPartitions(miner).collect()


def spark_constraints(spark, rows, partitions):
    miner, result = spark_result(spark, rows, partitions)
    return constraints_json(miner, result)


def pandas_constraints(rows):
    miner = make_miner()
    return constraints_json(miner, pandas_partition(miner, iter(rows)))


def training_rows():
    return random_rows(25000, 31, null_share=0.02)


def main(master):
    with cluster_session(master, "vk-miner-cluster") as (session, executors):
        _, result = spark_result(session, training_rows(), 4)
        print(json.dumps({"constraints": constraints_json(make_miner(), result), "executors": executors}))


if __name__ == "__main__":
    main(sys.argv[1])

"""The one-pass road on the bundled loan data. Run as a script, it learns on a Spark master of its
own (a separate process, so that the test run's session stays as it is) and prints the result as
JSON; the test compares it with the same road on the test session."""
import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
for path in (ROOT, ROOT / "tests"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

from datasets import synth  # noqa: E402
from spark_cluster import cluster_session  # noqa: E402

CATEGORICAL = synth.CATEGORICAL + synth.BOOLEAN


def loans_frame(spark, partitions=2):
    """The training data with the same two partitions on every master."""
    from pyspark.sql import types as T

    frame = synth.training_frame()[synth.FEATURES]
    kinds = {"int64": T.LongType(), "float64": T.DoubleType(), "bool": T.BooleanType()}
    schema = T.StructType([T.StructField(n, kinds.get(str(t), T.StringType())) for n, t in frame.dtypes.items()])
    records = [tuple(None if v != v else v.item() if hasattr(v, "item") else v for v in row)
               for row in frame.itertuples(index=False)]
    return spark.createDataFrame(spark.sparkContext.parallelize(records, partitions), schema)


def learned(spark):
    """What the one-pass road learns, without the parts that vary from run to run (the set's id)
    or with the order in which partial sums meet (means and deviations)."""
    from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

    learner = RuleCoreLearner(loans_frame(spark), list(synth.FEATURES), CATEGORICAL, lambda *a, **k: None)
    doc = learner.learn_constraints_v2(True, 0.5, 1000, 1.0, 0.01).to_json()
    columns = [{k: c.get(k) for k in ("name", "dtype", "count", "approx_count_distinct", "skip_learning", "min",
                                      "max", "bin_width")} for c in doc["columns"]]
    return json.loads(json.dumps({"columns": columns, "constraints": doc["constraints"]}))


def main(master):
    with cluster_session(master, "vk-learner-cluster", {"spark.sql.shuffle.partitions": "2"}) as (session, executors):
        print(json.dumps({"learned": learned(session), "executors": executors}))


if __name__ == "__main__":
    main(sys.argv[1])

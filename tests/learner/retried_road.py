"""The one-pass road when a Python worker dies in the middle of the pass: on a master that retries
failed tasks, the first attempt at one partition kills its worker after reading a batch. Prints
whether the learned constraints equal those of an undisturbed road in the same session, and
whether the worker was killed, as JSON."""
import json
import os
import sys
import tempfile

from pyspark import TaskContext
from pyspark.sql import SparkSession

from test_counted_pass import CATEGORICAL, FEATURES, learned_by_road, spread, typed_rows
from vesk_kelo_utils.drift.batch.constraints import learner as learner_module
from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

ARGS = dict(categorical_unique_threshold=0.5, max_distinct_categories=1000, max_ranges_modifier=5.0,
            tail_discard_threshold=0.01)
MARKER = os.path.join(tempfile.mkdtemp(prefix="vk-retried-"), "killed")


class KillingCounter(learner_module._BatchCounter):
    """The learner's counter, but the first attempt at partition 2 dies after one batch."""

    def __call__(self, batches):
        context = TaskContext.get()
        if context.partitionId() == 2 and context.attemptNumber() == 0:
            next(iter(batches))
            open(MARKER, "w").close()
            os._exit(1)
        return super().__call__(batches)


def learned(frame):
    learner = RuleCoreLearner(frame, list(FEATURES), list(CATEGORICAL), lambda *a, **k: None)
    return learned_by_road(learner.learn_constraints_v2(True, **ARGS))


def main():
    spark = (SparkSession.builder.master("local[2,2]").appName("vk-retried-road")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.executorEnv.PYTHONPATH", os.environ.get("PYTHONPATH", ""))
             .getOrCreate())
    spark.sparkContext.setLogLevel("OFF")
    try:
        frame = spread(spark, typed_rows(25000), 3)
        undisturbed = learned(frame)
        learner_module._BatchCounter = KillingCounter
        disturbed = learned(frame)
        print(json.dumps({"equal": disturbed == undisturbed, "killed": os.path.exists(MARKER),
                          "constraints": len(undisturbed)}))
    finally:
        spark.stop()


if __name__ == "__main__":
    sys.exit(main())

"""The one-pass road when a Python worker dies in the middle of the pass, or in the middle of the
merge of the counts: on a master that retries failed tasks, the first attempt at one partition
kills its worker after reading a batch (or a piece). Prints whether the learned constraints equal
those of an undisturbed road in the same session, and whether the workers were killed, as JSON."""
import importlib
import json
import os
import sys
import tempfile

from pyspark import TaskContext
from pyspark.sql import SparkSession

from test_counted_pass import CATEGORICAL, FEATURES, learned_by_road, spread, typed_rows
from vesk_kelo_utils.drift.batch.constraints import learner as learner_module
from vesk_kelo_utils.drift.batch.constraints import single_pass_miner
from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

ARGS = dict(categorical_unique_threshold=0.5, max_distinct_categories=1000, max_ranges_modifier=5.0,
            tail_discard_threshold=0.01)
MARKER = os.path.join(tempfile.mkdtemp(prefix="vk-retried-"), "killed")
MERGE_MARKER = MARKER + "-merge"


class KillingCounter(learner_module._BatchCounter):
    """The learner's counter, but the first attempt at partition 2 dies after one batch."""

    def __call__(self, batches):
        context = TaskContext.get()
        if context.partitionId() == 2 and context.attemptNumber() == 0:
            next(iter(batches))
            open(MARKER, "w").close()
            os._exit(1)
        return super().__call__(batches)


class KillingMerger:
    """The merger of the counts, but the first attempt at the last level's partition dies after
    reading one piece from the shuffle. The real merger is looked up in the worker, whose module
    is not patched."""

    def __init__(self, groups, keyed=False):
        self.groups, self.keyed = groups, keyed

    def __call__(self, split, iterator):
        if self.keyed and self.groups == 0 and TaskContext.get().attemptNumber() == 0:
            iterator = iter(iterator)
            next(iterator)
            open(MERGE_MARKER, "w").close()
            os._exit(1)
        module = importlib.import_module(single_pass_miner.__name__)
        return module._CountsMerger(self.groups, self.keyed)(split, iterator)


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
        learner_module._BatchCounter = KillingCounter.__mro__[1]
        single_pass_miner._CountsMerger = KillingMerger
        merge_disturbed = learned(frame)
        print(json.dumps({"equal": disturbed == undisturbed, "killed": os.path.exists(MARKER),
                          "merge_equal": merge_disturbed == undisturbed,
                          "merge_killed": os.path.exists(MERGE_MARKER), "constraints": len(undisturbed)}))
    finally:
        spark.stop()


if __name__ == "__main__":
    sys.exit(main())

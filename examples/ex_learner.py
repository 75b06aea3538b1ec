"""Batch constraint learner: the one-pass road on the bundled loan data as a Spark frame, the
constraint set's summary statistics and constraints, and its constraints document."""
import json
import sys
from collections import Counter
from pathlib import Path

from datasets import synth
from vesk_kelo_utils.drift.batch.constraints.entity import RuleCoreSet
from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

# The boolean part_time has no numeric summary: it is learned as a category.
CATEGORICAL = synth.CATEGORICAL + synth.BOOLEAN


def main():
    from ex_batch import spark_session

    spark = spark_session()
    training = spark.createDataFrame(synth.training_frame()[synth.FEATURES]).repartition(2)
    statuses = []
    learner = RuleCoreLearner(training, list(synth.FEATURES), CATEGORICAL,
                              lambda *args, status=None: statuses.append(status or args[0]))
    constraint_set = learner.learn_constraints_v2(enable_two_col_learner=True, categorical_unique_threshold=0.5,
                                                  max_distinct_categories=1000, max_ranges_modifier=1.0,
                                                  tail_discard_threshold=0.01)
    print(f"progress: {len(statuses)} reports, the last: {statuses[-1]}")

    summary = constraint_set.summary_stats
    print(f"summary statistics of the {len(summary.columns)} numerical columns (a few rows):")
    print(summary.loc[["count", "mean", "min", "max", "bins"]].round(2).to_string())

    for name, column in constraint_set.columns.items():
        note = f" (skipped: {column.skip_learning_reason})" if column.skip_learning else ""
        buckets = f", {len(column.splits) - 1} buckets" if len(column.splits) else ""
        print(f"  {name:<17} {column.dtype.value:<19} ~{column.approx_count_distinct} distinct{buckets}{note}")
    kinds = Counter(c.name.value for c in constraint_set.constraints.values())
    print("constraints learned in one pass: " + ", ".join(f"{n} {k}" for k, n in kinds.items()))

    document = json.loads(json.dumps(constraint_set.to_json()))
    restored = RuleCoreSet()
    restored.from_json(document)
    print(f"constraints document: {len(json.dumps(document))} bytes, {len(restored.constraints)} constraints read "
          f"back, inputs recorded: {sorted(document['user_inputs'])}")
    spark.stop()


if __name__ == "__main__":
    sys.path[:0] = [str(Path(__file__).resolve().parents[1])]
    main()

"""Batch constraint learner on local Spark: both roads on generated frames, each road's wall time
and Spark jobs side by side with one summary() pass over the same frame (the statistics both
roads need anyway).

Goal: the one-pass road's job count does not grow with the number of constraints (only with the
number of categorical columns, whose value counts the column statistics need) and its time stays
within 3 times the summary pass. The per-constraint road runs Spark jobs for every constraint;
with two-column learning it is run at the smallest size only."""
import sys
import time

from common import executor_seconds, fmt_seconds, local_spark, timed_jobs
from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner
from vesk_kelo_utils.drift.batch.util.constraint_utils import get_tail_thresholds

# Up to 500 buckets per range, so the continuous columns of these sizes are learned, not skipped.
ARGS = dict(categorical_unique_threshold=0.5, max_distinct_categories=1000, max_ranges_modifier=5.0,
            tail_discard_threshold=0.01)


# (rows, columns) of the generated frames
SIZES = [(10**5, 20), (10**5, 100), (10**6, 20), (10**6, 100)]


def generated_frame(spark, n_rows, n_columns):
    """70 % continuous, 15 % categorical text, 15 % discrete integer columns, cached."""
    from pyspark.sql import functions as F

    n_cat = max(1, n_columns * 15 // 100)
    n_disc = max(1, n_columns * 15 // 100)
    n_cont = n_columns - n_cat - n_disc
    cols, categorical = [], []
    for i in range(n_cont):
        cols.append((F.rand(i) * (10 + i) + F.randn(1000 + i) * 3).alias(f"num_{i:03}"))
    for i in range(n_cat):
        name = f"cat_{i:03}"
        cols.append(F.concat(F.lit("v"), F.floor(F.rand(2000 + i) * (3 + i % 6)).cast("int")).alias(name))
        categorical.append(name)
    for i in range(n_disc):
        cols.append(F.floor(F.rand(3000 + i) * (2 + i % 5)).cast("int").alias(f"disc_{i:03}"))
    frame = spark.range(n_rows, numPartitions=4).select(*cols).cache()
    frame.count()
    return frame, [c for c in frame.columns], categorical


def summary_pass(frame, numerical):
    stats = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max", *get_tail_thresholds(0.01)]
    return frame.select(numerical).summary(stats).toPandas()


def bookkeeping(sizes):
    """Pair building, pair selection and per-pair bookkeeping of the two-column stage on the
    driver, with every constraint forbidden so that no Spark job runs: time per pair stays flat."""
    from vesk_kelo_utils.drift.batch.constraints import learner as module
    from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
    from vesk_kelo_utils.drift.batch.constraints.entity import RuleCoreSet
    from vesk_kelo_utils.drift.batch.util.constants import ColumnType

    print("\n## two-column pair selection and bookkeeping on the driver (no Spark job)")
    print(f"{'categorical + continuous columns':<34} {'pairs':>8} {'time':>12} {'per pair':>12}")
    allowed = module.check_user_override
    module.check_user_override = lambda **kwargs: (False, False)
    try:
        for n in sizes:
            ctrset = RuleCoreSet()
            for i in range(n):
                cat = DataColumn(f"c{i:04}", ColumnType.CATEGORICAL)
                cat.approx_count_distinct = 3
                ctrset.add_cl(cat)
                ctrset.add_cl(DataColumn(f"x{i:04}", ColumnType.NUMERIC_CONTINUOUS))
            stage = module.TwoColCtrLearner(ctrset, None, [], [], lambda **kwargs: None)
            start = time.perf_counter()
            stage.learn_constraints(10, 10**9)
            seconds = time.perf_counter() - start
            pairs = n * n + n * (n - 1) // 2
            print(f"{f'{n} + {n}':<34} {pairs:>8} {fmt_seconds(seconds):>12} {fmt_seconds(seconds / pairs):>12}",
                  flush=True)
    finally:
        module.check_user_override = allowed


def summary_step(spark, sizes, rounds=3):
    """The road's summary step (the learner's own summary of the numerical columns) beside one
    summary() pass over the same columns with the same statistics, in alternating rounds: the same
    Spark query, so the same executor CPU time; their wall times on a shared machine differ by more
    than the queries do."""
    print("\n## summary step of the roads against one summary() pass (means of alternating rounds)")
    print(f"{'query':<34} {'rows':>8} {'cols':>5} {'wall':>12} {'executor CPU':>14}")
    for n, n_columns in sizes:
        frame, features, categorical = generated_frame(spark, n, n_columns)
        numerical = [c for c in features if c not in categorical]
        learner = RuleCoreLearner(frame, features, categorical, lambda *a, **k: None)
        queries = {"summary() pass": lambda: summary_pass(frame, numerical),
                   "the roads' summary step": lambda: learner._RuleCoreLearner__compute_summary_df(0.01)}
        for query in queries.values():
            query()
        measured = {name: [] for name in queries}
        for _ in range(rounds):
            for name, query in queries.items():
                measured[name].append(executor_seconds(spark, query))
        for name, runs in measured.items():
            wall = sum(w for w, _ in runs) / rounds
            cpu = sum(c for _, c in runs) / rounds
            print(f"{name:<34} {n:>8} {n_columns:>5} {fmt_seconds(wall):>12} {fmt_seconds(cpu):>14}", flush=True)
        frame.unpersist()


def run(quick=False):
    bookkeeping([25, 50] if quick else [25, 50, 100, 200])
    spark = local_spark("vk-bench-learner", "3g")
    sizes = SIZES[:1] if quick else SIZES
    print("\n## batch constraint learner on local[2] (ratio: road time / one summary() pass)")
    print(f"{'road':<34} {'rows':>8} {'cols':>5} {'time':>12} {'jobs':>6} {'constraints':>12} {'ratio':>8}")

    def line(label, n, cols, seconds, jobs, constraints, base):
        print(f"{label:<34} {n:>8} {cols:>5} {fmt_seconds(seconds):>12} {jobs:>6} {constraints:>12} "
              f"{seconds / base:>7.2f}x", flush=True)

    summary_step(spark, sizes)
    warm, warm_features, warm_categorical = generated_frame(spark, 10**4, 10)
    RuleCoreLearner(warm, warm_features, warm_categorical, lambda *a, **k: None).learn_constraints_v2(True, **ARGS)
    warm.unpersist()
    for n, n_columns in sizes:
        frame, features, categorical = generated_frame(spark, n, n_columns)
        numerical = [c for c in features if c not in categorical]
        base, base_jobs = timed_jobs(spark, lambda: summary_pass(frame, numerical), repeat=2)
        line("summary() pass", n, n_columns, base, base_jobs, "", base)
        for two in (False, True):
            learner = RuleCoreLearner(frame, features, categorical, lambda *a, **k: None)
            holder = {}
            seconds, jobs = timed_jobs(spark, lambda: holder.update(s=learner.learn_constraints_v2(two, **ARGS)))
            line(f"one-pass road, two-column {'on' if two else 'off'}", n, n_columns, seconds, jobs,
                 len(holder["s"].constraints), base)
        for two in (False, True):
            if two and (n, n_columns) != sizes[0]:
                print(f"{'per-constraint road, two-column on':<34} {n:>8} {n_columns:>5} {'not run':>12}", flush=True)
                continue
            learner = RuleCoreLearner(frame, features, categorical, lambda *a, **k: None)
            holder = {}
            seconds, jobs = timed_jobs(spark, lambda: holder.update(s=learner.learn_constraints(two, **ARGS)))
            line(f"per-constraint road, two-column {'on' if two else 'off'}", n, n_columns, seconds, jobs,
                 len(holder["s"].constraints), base)
        frame.unpersist()
    spark.stop()


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)

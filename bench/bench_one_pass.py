"""The learner's one-pass road at the scale it exists for, under Spark's default memory settings
(local[2], driver memory 1g, spark.driver.maxResultSize 1g).

1. The whole road (two-column learning on) at 10^5 to 10^7 rows: its wall time as a ratio to one
   summary() pass over the same frame, its Spark jobs, the driver Python process's and the driver
   JVM's peak memory during the road, and what the pass moves: the largest piece that crosses
   the JVM, the encoded counts of the largest partition, which the tree merge starts from, and of
   the merged result, which reaches the driver in pieces. The
   learner chooses narrower bins for more rows, so the buckets counted (shown) grow with the
   rows, and with them what the pass moves.
2. The pass with the same counting (the buckets and categories of the 10^5-row road) over 10^5 to
   10^7 rows: driver peaks and bytes moved stay flat, as they follow only what is counted.
   Goal of 1 and 2: completes at every size under default settings; flat in rows in 2.
3. The pass alone on local[1], over the cached selected columns, against the Arrow floor: a
   mapInArrow function over the same frame that only touches every column of every batch. The
   pass is the Spark job up to the merged counts on the driver; turning them into the getters'
   partial results is timed beside it.
   Goal: at most 1.5 times the floor at 10^6 x 24 and 10^6 x 100."""
import os
import sys
import threading
import time

from common import fmt_seconds, timed_jobs

ARGS = dict(categorical_unique_threshold=0.5, max_distinct_categories=1000, max_ranges_modifier=5.0,
            tail_discard_threshold=0.01)
ROAD_SIZES = [(10**5, 20), (10**5, 100), (10**6, 20), (10**6, 100), (10**7, 20)]
PASS_SIZES = [(10**6, 24), (10**6, 100)]


def default_spark(master, app_name, conf=None):
    """A session with Spark's own memory settings; only the UI and logging are turned down, and
    conf adds settings of the caller's (memory ones only where a benchmark's user asks for them,
    as bench_wide_road's --conf does)."""
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    builder = (SparkSession.builder.master(master).appName(app_name)
               .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false"))
    for key, value in (conf or {}).items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def generated_frame(spark, n_rows, n_columns, partitions=4):
    """70 % continuous, 15 % categorical text, 15 % discrete integer columns, with nulls; written
    once to parquet so that every size reads its rows from storage rather than the cache."""
    from pyspark.sql import functions as F

    n_cat = max(1, n_columns * 15 // 100)
    n_disc = max(1, n_columns * 15 // 100)
    n_cont = n_columns - n_cat - n_disc
    cols, categorical = [], []
    for i in range(n_cont):
        value = F.rand(i) * (10 + i) + F.randn(1000 + i) * 3
        cols.append(F.when(F.rand(5000 + i) < 0.01, F.lit(None)).otherwise(value).alias(f"num_{i:03}"))
    for i in range(n_cat):
        name = f"cat_{i:03}"
        value = F.concat(F.lit("v"), F.floor(F.rand(2000 + i) * (3 + i % 6)).cast("int"))
        cols.append(F.when(F.rand(6000 + i) < 0.01, F.lit(None)).otherwise(value).alias(name))
        categorical.append(name)
    for i in range(n_disc):
        cols.append(F.floor(F.rand(3000 + i) * (2 + i % 5)).cast("int").alias(f"disc_{i:03}"))
    path = f"/tmp/vk-bench-one-pass-{n_rows}-{n_columns}.parquet"
    if not os.path.exists(path):
        spark.range(n_rows, numPartitions=partitions).select(*cols).write.parquet(path)
    frame = spark.read.parquet(path)
    return frame, list(frame.columns), categorical


def summary_pass(frame, numerical):
    from vesk_kelo_utils.drift.batch.util.constraint_utils import get_tail_thresholds

    stats = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max", *get_tail_thresholds(0.01)]
    return frame.select(numerical).summary(stats).toPandas()


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PeakWatch:
    """Samples the driver's Python RSS and JVM heap while a block runs; reports the growth of each
    above its level at the start."""

    def __init__(self, spark):
        self.memory = spark.sparkContext._jvm.java.lang.management.ManagementFactory.getMemoryMXBean()
        self.stop = threading.Event()
        # Set while the benchmark itself allocates (measuring what the code under test made).
        self.paused = threading.Event()

    def heap(self):
        return self.memory.getHeapMemoryUsage().getUsed()

    def __enter__(self):
        self.rss0, self.heap0 = rss_bytes(), self.heap()
        self.rss, self.jvm = self.rss0, self.heap0

        def sample():
            while not self.stop.wait(0.05):
                if self.paused.is_set():
                    continue
                self.rss = max(self.rss, rss_bytes())
                try:
                    self.jvm = max(self.jvm, self.heap())
                except Exception:  # the gateway is busy or closing: skip this sample
                    pass

        self.thread = threading.Thread(target=sample, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def report(self):
        return (self.rss - self.rss0) / 2**20, (self.jvm - self.heap0) / 2**20


def learned_counter(frame, features, categorical):
    """(learner, the counter of its one-pass road) after the road has learned on the frame."""
    from vesk_kelo_utils.drift.batch.constraints import learner as module
    from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

    spy = MinerSpy(module)
    module._BatchCounter = spy
    try:
        learner = RuleCoreLearner(frame, features, categorical, lambda *a, **k: None)
        learner.learn_constraints_v2(True, **ARGS)
    finally:
        module._BatchCounter = spy.real
    return learner, spy.counter


class MinerSpy:
    """Stands in for the learner's counter factory, keeping the counter of the last road."""

    def __init__(self, module):
        self.module, self.real, self.counter = module, module._BatchCounter, None

    def __call__(self, miner):
        self.counter = self.real(miner)
        return self.counter


def moved_bytes(frame_with_buckets, counter):
    """(partitions, bytes of the largest piece, of the largest partition's encoded counts and of
    the merged counts' encoding)."""
    selected = selected_columns(frame_with_buckets, counter)
    pieces = selected.mapInArrow(counter, counter.schema).rdd.map(lambda row: (row.source, len(row.data))).collect()
    per_source = {}
    for source, size in pieces:
        per_source[source] = per_source.get(source, 0) + size
    merged = one_pass_counts(selected, counter)
    return (len(per_source), max(size for _, size in pieces), max(per_source.values()),
            len(merged.__getstate__()))


def one_pass_counts(selected, counter):
    """The pass as the learner runs it: counted in pieces, merged on the executors."""
    return counter.merged(selected.mapInArrow(counter, counter.schema).rdd)


def selected_columns(frame, counter):
    from pyspark.sql import functions as F

    return frame.select(*[F.col("`" + name.replace("`", "``") + "`").alias(f"c{i}", metadata={})
                          for i, name in enumerate(counter.columns())])


def road(quick):
    from vesk_kelo_utils.drift.batch.constraints import learner as module
    from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

    spark = default_spark("local[2]", "vk-bench-one-pass")
    print("\n## one-pass road, two-column learning on, local[2] with Spark's default memory settings")
    print(f"{'rows':>9} {'cols':>5} {'summary':>12} {'road':>12} {'ratio':>7} {'jobs':>5} "
          f"{'driver py':>10} {'driver jvm':>11} {'parts':>5} {'piece':>9} {'largest':>9} {'merged':>9} {'buckets':>8} "
          f"{'constraints':>12}")
    spy = MinerSpy(module)
    module._BatchCounter = spy
    try:
        for n, n_columns in (ROAD_SIZES[:2] if quick else ROAD_SIZES):
            frame, features, categorical = generated_frame(spark, n, n_columns)
            numerical = [c for c in features if c not in categorical]
            base, _ = timed_jobs(spark, lambda: summary_pass(frame, numerical))
            learner = RuleCoreLearner(frame, features, categorical, lambda *a, **k: None)
            holder = {}
            with PeakWatch(spark) as watch:
                seconds, jobs = timed_jobs(spark, lambda: holder.update(s=learner.learn_constraints_v2(True, **ARGS)))
            py_mb, jvm_mb = watch.report()
            parts, piece, largest, merged = moved_bytes(learner.training_data, spy.counter)
            buckets = sum(len(bounds) for bounds in spy.counter.miner.buckets.values())
            print(f"{n:>9} {n_columns:>5} {fmt_seconds(base):>12} {fmt_seconds(seconds):>12} {seconds / base:>6.2f}x "
                  f"{jobs:>5} {py_mb:>8.1f}MB {jvm_mb:>9.1f}MB {parts:>5} {piece / 2**20:>7.2f}MB {largest / 2**20:>7.2f}MB "
                  f"{merged / 2**20:>7.2f}MB {buckets:>8} {len(holder['s'].constraints):>12}", flush=True)
    finally:
        module._BatchCounter = spy.real
        spark.stop()


def bucketed_like(frame, miner):
    """The frame with the bucket columns of the miner's bounds, as the learner's bucketizers make
    them (invalid values kept in a bucket of their own)."""
    from pyspark.ml.feature import Bucketizer

    for name, bounds in miner.buckets.items():
        splits = [float(lower) for lower, _ in bounds] + [float(bounds[-1][1])]
        splits[0], splits[-1] = float("-inf"), float("inf")
        frame = Bucketizer(splits=splits, inputCol=name, outputCol=f"{name}_buckets",
                           handleInvalid="keep").transform(frame)
    return frame


def same_counting(quick):
    spark = default_spark("local[2]", "vk-bench-one-pass-same")
    print("\n## the pass with the counting of the 10^5-row road, local[2], default memory settings")
    print(f"{'rows':>9} {'cols':>5} {'pass':>12} {'driver py':>10} {'driver jvm':>11} {'parts':>5} {'piece':>9} "
          f"{'largest':>9} {'merged':>9}")
    _, counter = learned_counter(*generated_frame(spark, 10**5, 20))
    for n in ([10**5, 10**6] if quick else [10**5, 10**6, 10**7]):
        big, _, _ = generated_frame(spark, n, 20)
        selected = selected_columns(bucketed_like(big, counter.miner), counter)

        def one_pass():
            counter.partials(one_pass_counts(selected, counter))

        with PeakWatch(spark) as watch:
            seconds, _ = timed_jobs(spark, one_pass)
        py_mb, jvm_mb = watch.report()
        parts, piece, largest, merged = moved_bytes(bucketed_like(big, counter.miner), counter)
        print(f"{n:>9} {20:>5} {fmt_seconds(seconds):>12} {py_mb:>8.1f}MB {jvm_mb:>9.1f}MB {parts:>5} "
              f"{piece / 2**20:>7.2f}MB {largest / 2**20:>7.2f}MB {merged / 2**20:>7.2f}MB", flush=True)
    spark.stop()


def touch_every_column(batches):
    """The Arrow floor: every column of every batch is read once, nothing is counted."""
    import pyarrow as pa
    import pyarrow.compute as pc

    rows = 0
    for batch in batches:
        for column in batch.columns:
            pc.count(column)
        rows += batch.num_rows
    yield pa.RecordBatch.from_arrays([pa.array([rows], pa.int64())], names=["rows"])


def pass_alone(quick):
    spark = default_spark("local[1]", "vk-bench-one-pass-alone")
    print("\n## the pass alone on local[1] against the Arrow floor (same cached columns)")
    print(f"{'rows':>9} {'cols':>5} {'read':>5} {'floor':>12} {'pass':>12} {'ratio':>7} {'partials':>12}")
    try:
        for n, n_columns in (PASS_SIZES[:1] if quick else PASS_SIZES):
            learner, counter = learned_counter(*generated_frame(spark, n, n_columns))
            selected = selected_columns(learner.training_data, counter).cache()
            selected.count()

            def floor():
                selected.mapInArrow(touch_every_column, "rows long").collect()

            def one_pass():
                return one_pass_counts(selected, counter)

            floor()
            merged = one_pass()
            times = {"floor": [], "pass": [], "partials": []}
            for _ in range(3):
                for label, fn in (("floor", floor), ("pass", one_pass), ("partials", lambda: counter.partials(merged))):
                    start = time.perf_counter()
                    fn()
                    times[label].append(time.perf_counter() - start)
            f, p, d = min(times["floor"]), min(times["pass"]), min(times["partials"])
            print(f"{n:>9} {n_columns:>5} {len(counter.columns()):>5} {fmt_seconds(f):>12} {fmt_seconds(p):>12} "
                  f"{p / f:>6.2f}x {fmt_seconds(d):>12}", flush=True)
            selected.unpersist()
    finally:
        spark.stop()


def run(quick=False):
    road(quick)
    same_counting(quick)
    pass_alone(quick)


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)

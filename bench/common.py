"""Small timing helpers shared by the benchmarks: best-of-N wall time and a side-by-side table."""
import time


def best_time(fn, repeat=5, min_time=0.05):
    """Best wall time of one call of fn, in seconds (calls repeated until min_time per round)."""
    best = float("inf")
    for _ in range(repeat):
        calls, start = 0, time.perf_counter()
        while True:
            fn()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / calls)
    return best


def fmt_seconds(s):
    if s < 1e-3:
        return f"{s * 1e6:9.1f} us"
    if s < 1:
        return f"{s * 1e3:9.2f} ms"
    return f"{s:9.3f} s "


class Table:
    """Prints rows of (operation, size, baseline time, native time, ratio) as they come."""

    def __init__(self, title, baseline="per-value", native="native"):
        self.title = title
        print(f"\n## {title}")
        print(f"{'operation':<44} {'n':>9} {baseline:>13} {native:>13} {'ratio':>9}")

    def row(self, operation, n, baseline_s, native_s):
        """baseline_s None: the baseline was not run at this size (it would not finish in time)."""
        if baseline_s is None:
            print(f"{operation:<44} {n:>9} {'not run':>13} {fmt_seconds(native_s):>13} {'':>9}", flush=True)
            return
        ratio = baseline_s / native_s if native_s > 0 else float("inf")
        print(f"{operation:<44} {n:>9} {fmt_seconds(baseline_s):>13} {fmt_seconds(native_s):>13} {ratio:>8.1f}x",
              flush=True)


def local_spark(app_name, driver_memory="2g"):
    """One local[2] session on the loopback interface, its workers on this interpreter."""
    import os
    import sys

    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (SparkSession.builder.master("local[2]").appName(app_name)
             .config("spark.sql.shuffle.partitions", "2").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false").config("spark.driver.memory", driver_memory)
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def timed_jobs(spark, fn, repeat=1):
    """(best wall time of fn, Spark jobs of one call), the jobs counted through a job group."""
    import uuid

    sc = spark.sparkContext
    best, jobs = float("inf"), None
    for _ in range(repeat):
        group = f"vk-bench-{uuid.uuid4().hex}"
        sc.setJobGroup(group, "benchmark call")
        start = time.perf_counter()
        try:
            fn()
        finally:
            sc.setLocalProperty("spark.jobGroup.id", None)
        best = min(best, time.perf_counter() - start)
        jobs = len(sc.statusTracker().getJobIdsForGroup(group))
    return best, jobs


def executor_seconds(spark, fn):
    """(wall time of one call of fn, executor CPU seconds of the Spark jobs it ran). On a shared
    machine the CPU time of the tasks varies far less than the wall time, so two queries are
    compared by it."""
    import uuid

    sc = spark.sparkContext
    store = sc._jsc.sc().statusStore()
    no_quantiles = sc._gateway.new_array(sc._jvm.double, 0)
    group = f"vk-bench-{uuid.uuid4().hex}"
    sc.setJobGroup(group, "benchmark call")
    start = time.perf_counter()
    try:
        fn()
    finally:
        sc.setLocalProperty("spark.jobGroup.id", None)
    wall = time.perf_counter() - start
    cpu_ns = 0
    for job in sc.statusTracker().getJobIdsForGroup(group):
        for stage in sc.statusTracker().getJobInfo(job).stageIds:
            attempts = store.stageData(stage, False, None, False, no_quantiles)  # a Scala Seq
            cpu_ns += sum(attempts.apply(i).executorCpuTime() for i in range(attempts.size()))
    return wall, cpu_ns / 1e9

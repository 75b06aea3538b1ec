"""The learner's one-pass road on wide frames, under Spark's default memory settings unless --conf
gives others: the bundled loan frame widened by 100 or 300 columns (datasets/synth.py's
wide_dataset: about 70 % numeric, 30 % Zipf-distributed text of 3 to 42 categories, with nulls),
read from cached Parquet files.

Every configuration (master, rows, extra columns) runs in a child process of its own, so that one
that fails (an OutOfMemoryError, results above spark.driver.maxResultSize) is a row with its error
and the run goes on. A child times one summary() pass over the numerical columns, then the whole
road, learn_constraints_v2 with two-column learning on and the max_ranges_modifier the learner's
docstring advises for the row count (ceil(rows^(1/3) / 15)). When the road hands its pass to
mapInArrow (seen through spies on the learner module's _BatchCounter and on DataFrame.mapInArrow),
the benchmark first runs that same function over the same frame with a wrapper that keeps only
the sizes of what the function emits (so a pass that fails is still sized), then lets the road go
on; that job and its time are left out of the road's figures.

What is measured:
  road / summary  wall times and their ratio; Spark jobs of the road (job group).
  pass, assemble  from the road's mapInArrow call to the return of the counter's merged() (the
                  Spark job of the pass, merge included), and from there to the road's end (the
                  driver building the constraints). count: the sizing job, i.e. the pass's
                  function alone with its output reduced to sizes on the executors.
  drv py          growth of the driver Python process's RSS during the road (sampled /proc).
  drv heap        peak used heap of the driver JVM during the road (py4j, MemoryMXBean); drv max:
                  the most heap that JVM may use (Runtime.maxMemory, spark.driver.memory less
                  what the JVM keeps back).
  exec heap       peak JVMHeapMemory of Spark's executor metrics (polled every 200 ms, sent
                  every second), over the child's whole run (summary included); on local[N]
                  the executor is the driver's JVM, so the driver's figure is shown again.
  wrk max / sum   peak RSS of the largest Python worker process and peak of the sum over all
                  of them (descendants of the child found in /proc every 100 ms; RSS counts the
                  pages that forked workers share in each of them).
  value / part    the largest single binary value the pass's function emits and the most bytes
                  it emits from one partition (all its output columns); pieces: the most rows
                  one partition emits.
  counts          size of the merged counts merged() returns: their nbytes when they have
                  one, else the bytes and numbers of their pickled state (a native estimate).
  failures        for a step that failed (summary, road, ...): the wall time from its start to
                  the error (the road's includes the sizing job when the pass had started), the
                  lines of the error's text (a Py4JJavaError carries the Java stack trace) and
                  its first line that names memory, if any.

Goals: every configuration completes under the default memory settings (under --conf's, when
given); driver Python growth at most twice the merged counts' size; the road at most 2.0 x
summary() at 10^6 x 100; the pass at most 1.5 x the Arrow floor (a mapInArrow over the same input
that only touches every column) at 10^6 x 100 on local[1].

    python bench/run.py bench_wide_road [--quick] [--huge] [--masters local[2],...] [--sizes 1e5x100,...]
                        [--conf key=value ...] [--compare [merged]] [--no-pass] [--timeout seconds]
    make bench BENCH_ARGS="bench_wide_road --quick"

--compare: after each road (its figures already taken), the per-chunk road over the same bucketed
frame: the partition function's chunk-by-chunk list, fetched a partition at a time, through the
getters; the road's constraints of the kinds the pass learns must be the same JSON text. That
list holds a Python record per chunk, column pair, category and bucket: at 10^6 rows x 100 it
outgrows default memory (a Python worker passed 8 GB on one partition). --compare merged compares
with the getters over the merged counts' partial results instead (the chunk list merged, which the
getters reduce to the same constraints), whose size follows the counts, not the rows.

--conf key=value (repeatable) goes to every child's session builder, after the benchmark's own
settings, so it may set memory: spark.executor.memory for local-cluster's executors (default
1g here), spark.driver.memory for local[N], where the executor is the driver's JVM (the child is a
fresh process, so the setting reaches its JVM at launch). A local-cluster's worker memory is the
third number of its master, local-cluster[workers,cores,MB], which must hold spark.executor.memory:

    make bench BENCH_ARGS="bench_wide_road --sizes 1e6x300 --no-pass --masters local-cluster[2,1,2048] \\
        --conf spark.executor.memory=2g"

--quick: 10^5 x 100 on local[2] and on local-cluster, 10^6 x 100 on local[2] and the pass against
the floor at 10^5 x 100. --huge adds 10^7 x 100. Data is cached under $VK_BENCH_DATA (default
vk-bench-data in the temporary folder)."""
import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
for _path in (HERE, ROOT):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

from common import fmt_seconds  # noqa: E402

LOCAL = "local[2]"
CLUSTER = "local-cluster[2,1,1024]"
PASS_MASTER = "local[1]"
MASTERS = (LOCAL, CLUSTER)
SIZES = [(10**5, 100), (10**5, 300), (10**6, 100), (10**6, 300)]
HUGE = (10**7, 100)
QUICK = [(LOCAL, 10**5, 100), (CLUSTER, 10**5, 100), (LOCAL, 10**6, 100)]
PASS_SIZE, PASS_SIZE_QUICK = (10**6, 100), (10**5, 100)
ROAD_ARGS = dict(categorical_unique_threshold=0.5, max_distinct_categories=1000, tail_discard_threshold=0.01)
# Executor metrics (heap, process tree) often enough to see a pass's peak; no memory setting.
METRICS_CONF = {"spark.executor.metrics.pollingInterval": "200ms", "spark.executor.heartbeatInterval": "1s",
                "spark.executor.processTreeMetrics.enabled": "true"}
RESULT_MARK = "VK-WIDE-ROAD-RESULT "
MB = 2**20


def advised_modifier(n_rows):
    """The learner's advice: about rows^(1/3) / 15 (7 at 10^6 rows, 15 at 10^7)."""
    return float(math.ceil(n_rows ** (1 / 3) / 15 - 1e-9))


# ---------------------------------------------------------------------------------------------
# Child: one configuration in this process


def first_line(error):
    """The first line of an error, the Java exception's own for a Py4J error."""
    java = getattr(error, "java_exception", None)
    text = None
    if java is not None:
        try:
            text = str(java.toString())
        except Exception:  # the gateway is gone with the JVM
            text = None
    text = text or f"{type(error).__name__}: {error}"
    lines = [line.strip() for line in text.splitlines() if line.strip()] or [type(error).__name__]
    line = lines[0]
    if line.endswith(":") and len(lines) > 1:  # a Python worker's error: its last line says what
        line = f"{line} {lines[-1]}"
    # A failed stage names its task's error at the end of its first line.
    task = re.search(r"most recent failure: Lost task .*?\): (.*)", line)
    return (f"task failed: {task.group(1)}" if task else line)[:160]


def state_size(value):
    """Bytes of a pickled state: byte strings and text by length, numbers at 8 bytes."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return len(value)
    if isinstance(value, str):
        return len(value.encode())
    if isinstance(value, (list, tuple, set, frozenset)):
        return sum(state_size(v) for v in value)
    if isinstance(value, dict):
        return sum(state_size(k) + state_size(v) for k, v in value.items())
    if value is None:
        return 0
    if isinstance(value, (int, float, bool)):
        return 8
    nbytes = getattr(value, "nbytes", None)
    if isinstance(nbytes, int):
        return nbytes
    if hasattr(value, "__getstate__"):
        state = value.__getstate__()
        if state is not value and not isinstance(state, type(value)):
            return state_size(state)
    return 0


def counts_size(counts):
    nbytes = getattr(counts, "nbytes", None)
    if callable(nbytes):
        nbytes = nbytes()
    return int(nbytes) if isinstance(nbytes, int) else state_size(counts)


class WorkerWatch:
    """Peak RSS of the Python processes below this one (Spark's Python workers and daemons; the
    JVMs are left out), sampled from /proc."""

    def __init__(self, interval=0.1):
        self.interval, self.stop = interval, threading.Event()
        self.largest = self.total = 0

    @staticmethod
    def python_descendants(root):
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            ppid = int(stat[stat.rfind(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        found, todo = [], list(children.get(root, []))
        while todo:
            pid = todo.pop()
            todo.extend(children.get(pid, []))
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    program = f.read().split(b"\0")[0]
            except OSError:
                continue
            if b"python" in os.path.basename(program):
                found.append(pid)
        return found

    @staticmethod
    def rss(pid):
        try:
            with open(f"/proc/{pid}/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except OSError:
            return 0

    def __enter__(self):
        def sample():
            root = os.getpid()
            while not self.stop.wait(self.interval):
                sizes = [self.rss(pid) for pid in self.python_descendants(root)]
                if sizes:
                    self.largest, self.total = max(self.largest, max(sizes)), max(self.total, sum(sizes))

        self.thread = threading.Thread(target=sample, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class RoadSpy:
    """Keeps, for one road, the learner's counter (through the module's _BatchCounter), the frame
    and schema the road hands to mapInArrow with it, when that happened, and when and with what
    counts the counter's merged() returned. The counter itself is the real one, so the
    road runs and ships exactly what it would."""

    def __init__(self, module, frame_class, watch_holder):
        self.module, self.frame_class, self.watch_holder = module, frame_class, watch_holder
        self.real = module._BatchCounter
        self.counter = self.frame = self.schema = self.counts = None
        self.mapped_at = self.partials_at = None
        self.counts_bytes, self.measure_s = None, 0.0
        self.sizes, self.sizes_s, self.sizes_error = None, 0.0, None

    def size_pass(self, func):
        """Per partition of the pass: (rows emitted, largest binary value, bytes emitted), from
        the pass's own function run over the same frame; None when that job fails."""
        try:
            return [(r["pieces"], r["largest"], r["total"]) for r in self.frame.mapInArrow(
                measuring(func), "partition int, pieces long, largest long, total long").collect()]
        except Exception as error:  # the road's pass then meets the same failure and reports it
            self.sizes_error = error
            return None

    def __call__(self, miner):
        self.counter = self.real(miner)
        return self.counter

    def __enter__(self):
        spy = self
        self.module._BatchCounter = self
        self.had_map = "mapInArrow" in vars(self.frame_class)
        real_map = self.frame_class.mapInArrow

        def map_in_arrow(frame, func, schema, *args, **kwargs):
            # The counter itself, or one of its methods, is the pass's function.
            passes = func is spy.counter or getattr(func, "__self__", None) is spy.counter
            if spy.counter is not None and passes and spy.frame is None:
                # Sized before the road's own pass runs, so that a pass that fails is still sized.
                spy.frame, spy.schema = frame, schema
                start = time.perf_counter()
                watch = spy.watch_holder.get("watch")
                if watch is not None:
                    watch.paused.set()
                try:
                    spy.sizes = spy.size_pass(func)
                finally:
                    if watch is not None:
                        watch.paused.clear()
                spy.sizes_s = time.perf_counter() - start
                spy.mapped_at = time.perf_counter()
            return real_map(frame, func, schema, *args, **kwargs)

        self.real_map = real_map
        self.frame_class.mapInArrow = map_in_arrow
        # The road's pass ends when the counter hands back the merged counts.
        self.real_merged = vars(self.real).get("merged")
        if self.real_merged is not None:
            real_merged = self.real_merged

            def merged(counter, pieces, *args, **kwargs):
                counts = real_merged(counter, pieces, *args, **kwargs)
                spy.partials_at = time.perf_counter()
                spy.counts = counts
                watch = spy.watch_holder.get("watch")
                # The size is measured with the driver's sampling paused: the state it builds
                # is the benchmark's allocation, not the road's.
                if watch is not None:
                    watch.paused.set()
                    time.sleep(0.06)
                try:
                    spy.counts_bytes = counts_size(counts)
                except Exception:
                    spy.counts_bytes = None
                finally:
                    if watch is not None:
                        watch.paused.clear()
                spy.measure_s = time.perf_counter() - spy.partials_at
                return counts

            self.real.merged = merged
        return self

    def __exit__(self, *exc):
        self.module._BatchCounter = self.real
        if self.had_map:
            self.frame_class.mapInArrow = self.real_map
        else:
            del self.frame_class.mapInArrow
        if self.real_merged is not None:
            self.real.merged = self.real_merged


def measuring(func):
    """A mapInArrow function that runs func over a partition's batches and emits only the sizes
    of what func emitted: one row (partition, rows emitted, largest binary value, total bytes)."""

    def measure(batches):
        import pyarrow as pa
        import pyarrow.compute as pc
        from pyspark import TaskContext

        pieces = largest = total = 0
        for out in func(batches):
            pieces += out.num_rows
            for column in out.columns:
                kind = column.type
                if pa.types.is_binary(kind) or pa.types.is_large_binary(kind) or pa.types.is_string(kind):
                    lengths = pc.binary_length(column)
                    largest = max(largest, pc.max(lengths).as_py() or 0)
                    total += pc.sum(lengths).as_py() or 0
                else:
                    total += column.nbytes
        yield pa.RecordBatch.from_arrays(
            [pa.array([TaskContext.get().partitionId()], pa.int32()), pa.array([pieces], pa.int64()),
             pa.array([largest], pa.int64()), pa.array([total], pa.int64())],
            names=["partition", "pieces", "largest", "total"])

    return measure


def executor_heap_peak(spark):
    """Peak JVMHeapMemory of the executors from Spark's executor metrics, in bytes, or None when
    Spark has none."""
    time.sleep(1.5)  # one more heartbeat carries the last peaks
    store = spark.sparkContext._jsc.sc().statusStore()
    peak = None
    executors = store.executorList(False).iterator()
    while executors.hasNext():
        executor = executors.next()
        if executor.id() == "driver":
            continue
        metrics = executor.peakMemoryMetrics()
        if metrics.isDefined():
            value = metrics.get().getMetricValue("JVMHeapMemory")
            peak = value if peak is None else max(peak, value)
    return peak


ROAD_KINDS = {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}


def compare_with_chunks(reference, learner, counter, counts, learned):
    """The road's constraints of the kinds the pass learns against the getters', as JSON text. The
    getters take the partition function's chunk-by-chunk list over the same bucketed frame,
    fetched a partition at a time ("chunks"), or the merged counts' partial results ("merged").
    Returns (same, constraints compared, seconds of the reference)."""
    start = time.perf_counter()
    miner = counter.miner
    if reference == "merged":
        result = counter.partials(counts)
    else:
        names = ["`" + c.replace("`", "``") + "`" for c in miner.columns]
        result = list(learner.training_data.select(*names).rdd.mapPartitions(miner).toLocalIterator())
    rules = (miner.get_value_span_rules(result=result, buckets=miner.buckets)
             + miner.get_grouped_span_rules(result=result) + miner.get_pair_frequency_rules(result=result))
    reference = [json.dumps(rule.to_json(), allow_nan=False) for rule in rules]
    elapsed = time.perf_counter() - start
    road = [json.dumps(c.to_json(), allow_nan=False) for c in learned.constraints.values()
            if c.name.value in ROAD_KINDS]
    return road == reference, len(road), elapsed


def child(spec):
    """Measures one configuration; returns the row as a dict (error: first line of the first
    failure; the steps after a failure are still tried)."""
    from bench_one_pass import PeakWatch, default_spark, rss_bytes, summary_pass, touch_every_column
    from common import timed_jobs
    from datasets import synth

    master, n_rows, n_extra = spec["master"], spec["rows"], spec["columns"]
    row = dict(spec, modifier=advised_modifier(n_rows))
    path, features, categorical = synth.wide_dataset(n_rows, n_extra)
    row["features"] = len(features)
    local = master.startswith("local[")
    conf = spec.get("conf") or {}
    if local:
        spark = default_spark(master, "vk-bench-wide-road", {**METRICS_CONF, **conf})
        session = None
    else:
        from tests.spark_cluster import cluster_session

        # The tests' executors get 512m; here Spark's default executor memory, unless --conf sets it.
        session = cluster_session(master, "vk-bench-wide-road",
                                  {"spark.executor.memory": "1g", **METRICS_CONF, **conf})
        spark, _ = session.__enter__()
    row["driver_max_mb"] = spark.sparkContext._jvm.java.lang.Runtime.getRuntime().maxMemory() / MB
    errors = []

    failures = row["failures"] = []

    def attempt(step, fn):
        start = time.perf_counter()
        try:
            return fn()
        except Exception as error:  # reported as the row's error; the next steps still run
            errors.append(f"{step}: {first_line(error)}")
            # What a user is shown: how long until it fails, how long the error is, whether it
            # says that memory ran out.
            lines = str(error).splitlines()
            named = [line.strip() for line in lines if "memory" in line.lower()]
            failures.append(dict(step=step, after_s=time.perf_counter() - start, lines=len(lines),
                                 memory=named[0][:200] if named else None))
            print(f"{step} failed: {error}", file=sys.stderr, flush=True)
            return None

    try:
        from pyspark.sql import DataFrame

        from vesk_kelo_utils.drift.batch.constraints import learner as module
        from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

        frame = spark.read.parquet(str(path))
        row["partitions"] = frame.rdd.getNumPartitions()
        numerical = [c for c in features if c not in categorical]
        if spec["mode"] == "road":
            timed = attempt("summary", lambda: timed_jobs(spark, lambda: summary_pass(frame, numerical)))
            row["summary_s"] = timed[0] if timed else None

        args = dict(ROAD_ARGS, max_ranges_modifier=row["modifier"])
        holder = {}
        frame_class = type(frame)
        learner = RuleCoreLearner(frame, features, categorical, lambda *a, **k: None)
        rss0 = rss_bytes()
        with RoadSpy(module, frame_class, holder) as spy, WorkerWatch() as workers:
            with PeakWatch(spark) as watch:
                holder["watch"] = watch
                timed = attempt("road", lambda: timed_jobs(
                    spark, lambda: holder.update(result=learner.learn_constraints_v2(True, **args))))
                ended = time.perf_counter()
            if timed:
                # Without the benchmark's own sizing job and sizing of the counts.
                row["road_s"], row["jobs"] = timed[0] - spy.measure_s - spy.sizes_s, timed[1] - (spy.frame is not None)
                row["constraints"] = len(holder["result"].constraints)
            row["driver_py_mb"] = (watch.rss - watch.rss0) / MB
            row["driver_heap_mb"] = watch.jvm / MB
            row["driver_rss_mb"] = rss0 / MB
            if spy.mapped_at is not None and spy.partials_at is not None:
                row["pass_s"] = spy.partials_at - spy.mapped_at
                if timed:
                    row["assemble_s"] = ended - spy.partials_at - spy.measure_s
            if spy.counts_bytes is not None:
                row["counts_mb"] = spy.counts_bytes / MB
        row["worker_max_mb"], row["worker_sum_mb"] = workers.largest / MB, workers.total / MB
        if local:  # the executor is the driver's JVM
            row["exec_heap_mb"] = row["driver_heap_mb"]
        else:
            heap = attempt("executor metrics", lambda: executor_heap_peak(spark))
            row["exec_heap_mb"] = heap / MB if heap is not None else None

        if spec.get("compare") and timed and spy.counter is not None:
            compared = attempt("compare", lambda: compare_with_chunks(
                spec["compare"], learner, spy.counter, spy.counts, holder["result"]))
            if compared is not None:
                row["same_json"], row["compared"], row["reference_s"] = compared
        if spy.sizes is not None:
            row["count_s"], row["pass_partitions"] = spy.sizes_s, len(spy.sizes)
            row["pieces"] = max(pieces for pieces, _, _ in spy.sizes)
            row["value_mb"] = max(largest for _, largest, _ in spy.sizes) / MB
            row["part_mb"] = max(total for _, _, total in spy.sizes) / MB
        elif spy.sizes_error is not None:
            errors.append(f"sizes: {first_line(spy.sizes_error)}")
        if spy.frame is not None:
            if spec["mode"] == "pass":
                def floor():
                    best = float("inf")
                    for _ in range(2):
                        start = time.perf_counter()
                        spy.frame.mapInArrow(touch_every_column, "rows long").collect()
                        best = min(best, time.perf_counter() - start)
                    return best

                row["floor_s"] = attempt("floor", floor)
        elif spec["mode"] == "pass" or not errors:
            errors.append("sizes: the road never reached the pass's mapInArrow")
    finally:
        row["error"] = errors[0] if errors else None
        row["errors"] = errors
        try:
            if session is not None:
                session.__exit__(None, None, None)
            else:
                spark.stop()
        except Exception:  # a JVM that died with the road is not stopped again
            pass
    return row


# ---------------------------------------------------------------------------------------------
# Parent: one child per configuration, then the tables and the goals


def run_child(spec, timeout):
    env = dict(os.environ)
    # The executors' Python workers import this folder's modules too (the Arrow floor's function).
    env["PYTHONPATH"] = os.pathsep.join(p for p in [env.get("PYTHONPATH", ""), str(ROOT), str(HERE)] if p)
    env.setdefault("PYSPARK_PYTHON", sys.executable)
    env.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    with tempfile.TemporaryFile("w+") as err:
        try:
            done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", json.dumps(spec)],
                                  stdout=subprocess.PIPE, stderr=err, text=True, env=env, timeout=timeout,
                                  cwd=str(ROOT))
        except subprocess.TimeoutExpired:
            return dict(spec, error=f"timed out after {timeout} s")
        for line in reversed(done.stdout.splitlines()):
            if line.startswith(RESULT_MARK):
                return json.loads(line[len(RESULT_MARK):])
        err.seek(0)
        lines = [line.strip() for line in err.read().splitlines() if line.strip()]
        causes = [line for line in lines if "Error" in line or "Exception" in line]
        cause = (causes or lines or [f"exit status {done.returncode}"])[0][:200]
        return dict(spec, error=f"child exited ({done.returncode}): {cause}")


def fmt_mb(value):
    return f"{value:8.1f}" if isinstance(value, (int, float)) else f"{'-':>8}"


def fmt_s(value):
    return fmt_seconds(value) if isinstance(value, (int, float)) else f"{'-':>12}"


def ratio(a, b):
    return a / b if isinstance(a, (int, float)) and isinstance(b, (int, float)) and b > 0 else None


def fmt_ratio(value):
    return f"{value:6.2f}x" if value is not None else f"{'-':>7}"


def label(row):
    bundled = row["features"] - row["columns"] if "features" in row else "?"
    return f"{row['master']:<24} {row['rows']:>9} {row['columns']:>4}+{bundled:<2}"


def print_tables(rows, pass_row, conf):
    settings = " ".join(f"{k}={v}" for k, v in conf.items()) or "default memory settings"
    print(f"\n## one-pass road on wide frames: time ({settings}; columns: extra + bundled)")
    print(f"{'master':<24} {'rows':>9} {'cols':>7} {'mod':>4} {'parts':>5} {'summary':>12} {'road':>12} "
          f"{'ratio':>7} {'jobs':>5} {'pass':>12} {'assemble':>12} {'count':>12}  status")
    for r in rows:
        print(f"{label(r)} {r.get('modifier', 0):>4.0f} {r.get('partitions', '-'):>5} {fmt_s(r.get('summary_s'))} "
              f"{fmt_s(r.get('road_s'))} {fmt_ratio(ratio(r.get('road_s'), r.get('summary_s')))} "
              f"{r.get('jobs', '-'):>5} {fmt_s(r.get('pass_s'))} {fmt_s(r.get('assemble_s'))} "
              f"{fmt_s(r.get('count_s'))}  {r.get('error') or 'ok'}")
    print("\n## one-pass road on wide frames: memory and what the pass moves (MB)")
    print(f"{'master':<24} {'rows':>9} {'cols':>7} {'drv py':>8} {'drv heap':>8} {'exec hp':>8} "
          f"{'wrk max':>8} {'wrk sum':>8} {'value':>8} {'part':>8} {'pieces':>6} {'counts':>8} {'py/cnt':>7} "
          f"{'drv max':>8}")
    for r in rows:
        print(f"{label(r)} {fmt_mb(r.get('driver_py_mb'))} {fmt_mb(r.get('driver_heap_mb'))} "
              f"{fmt_mb(r.get('exec_heap_mb'))} {fmt_mb(r.get('worker_max_mb'))} {fmt_mb(r.get('worker_sum_mb'))} "
              f"{fmt_mb(r.get('value_mb'))} {fmt_mb(r.get('part_mb'))} {r.get('pieces', '-'):>6} "
              f"{fmt_mb(r.get('counts_mb'))} {fmt_ratio(ratio(r.get('driver_py_mb'), r.get('counts_mb')))} "
              f"{fmt_mb(r.get('driver_max_mb'))}")
    compared = [r for r in rows if "same_json" in r]
    if compared:
        print("\n## constraints of the road against the getters' reference, as JSON text")
        for r in compared:
            print(f"{label(r)} {'same' if r['same_json'] else 'DIFFERENT':>9} ({r['compared']} constraints; "
                  f"{r['compare']} reference {fmt_s(r.get('reference_s')).strip()})")
    failed = [(r, f) for r in rows for f in r.get("failures") or []]
    if failed:
        print("\n## failures: time from the step's start, length of the error's text, its first line that "
              "names memory")
        for r, f in failed:
            print(f"{label(r)} {f['step']:<16} after {fmt_s(f['after_s']).strip():>10}  {f['lines']:>5} lines  "
                  f"memory: {f['memory'] or 'not named'}")
    if pass_row is not None:
        r = pass_row
        print(f"\n## the pass against the Arrow floor on {r['master']} (same input frame, read from Parquet)")
        print(f"{'rows':>9} {'cols':>7} {'floor':>12} {'pass':>12} {'ratio':>7} {'count':>12} {'ratio':>7}  status")
        print(f"{label(r)[25:]} {fmt_s(r.get('floor_s'))} {fmt_s(r.get('pass_s'))} "
              f"{fmt_ratio(ratio(r.get('pass_s'), r.get('floor_s')))} {fmt_s(r.get('count_s'))} "
              f"{fmt_ratio(ratio(r.get('count_s'), r.get('floor_s')))}  {r.get('error') or 'ok'}")


def verdict(checked, failed):
    if not checked:
        return "not measured"
    return "met" if not failed else f"NOT met ({', '.join(failed)})"


def print_goals(rows, pass_row, conf):
    def name(r):
        return f"{r['master']} {r['rows']:.0e}x{r['columns']}"

    print("\n## goals")
    failed = [name(r) for r in rows + ([pass_row] if pass_row else []) if r.get("error")]
    settings = "the given settings" if conf else "default memory"
    print(f"completes at every size under {settings}: {verdict(rows, failed)}")
    checked = [r for r in rows if r.get("driver_py_mb") is not None and r.get("counts_mb")]
    failed = [name(r) for r in checked if r["driver_py_mb"] > 2 * r["counts_mb"]]
    print(f"driver Python growth <= 2 x merged counts' size: {verdict(checked, failed)}")
    at = [r for r in rows if r["rows"] == 10**6 and r["columns"] == 100]
    checked = [r for r in at if ratio(r.get("road_s"), r.get("summary_s")) is not None]
    failed = [name(r) for r in at if r not in checked] + [
        name(r) for r in checked if ratio(r["road_s"], r["summary_s"]) > 2.0]
    print(f"road <= 2.0 x summary() at 10^6 x 100: {verdict(at, failed)}")
    if pass_row is not None:
        value = ratio(pass_row.get("pass_s"), pass_row.get("floor_s"))
        met = value is not None and value <= 1.5
        print(f"pass <= 1.5 x Arrow floor at {pass_row['rows']:.0e} x {pass_row['columns']}: "
              f"{'met' if met else 'NOT met'} ({fmt_ratio(value).strip()})")


def memory_mb(text):
    """A Spark memory setting (512m, 2g; a bare number is MiB, as Spark reads it) in MB."""
    units = {"k": 1 / 1024, "m": 1, "g": 1024, "t": 1024**2}
    text = text.strip().lower().rstrip("b")
    return float(text[:-1]) * units[text[-1]] if text[-1] in units else float(text)


def check_cluster_memory(masters, conf):
    """Refuses a local-cluster master whose worker memory cannot hold one executor: its executors
    would never start and the child would wait out its timeout."""
    executor_mb = memory_mb(conf.get("spark.executor.memory", "1g"))
    for master in masters:
        found = re.fullmatch(r"local-cluster\[\s*\d+\s*,\s*\d+\s*,\s*(\d+)\s*\]", master)
        if found and int(found.group(1)) < executor_mb:
            raise SystemExit(f"{master}: worker memory {found.group(1)} MB is less than "
                             f"spark.executor.memory ({executor_mb:.0f} MB)")


def configurations(quick, huge, masters):
    if quick:
        specs = [(m, n, c) for m, n, c in QUICK if m in masters]
        pass_size = PASS_SIZE_QUICK
    else:
        sizes = SIZES + ([HUGE] if huge else [])
        specs = [(m, n, c) for n, c in sizes for m in masters]
        pass_size = PASS_SIZE
    roads = [dict(mode="road", master=m, rows=n, columns=c) for m, n, c in specs]
    return roads, dict(mode="pass", master=PASS_MASTER, rows=pass_size[0], columns=pass_size[1])


def run(quick=False, argv=()):
    parser = argparse.ArgumentParser(prog="bench_wide_road", description="the one-pass road on wide frames")
    parser.add_argument("--huge", action="store_true", help="also 10^7 rows x 100 columns")
    parser.add_argument("--masters", default=",".join(MASTERS), help="comma-separated masters (default: %(default)s)")
    parser.add_argument("--sizes", default=None,
                        help="ROWSxEXTRA,... in place of the mode's sizes, on every master (e.g. 20000x20)")
    parser.add_argument("--no-pass", action="store_true", help="skip the pass against the Arrow floor")
    parser.add_argument("--timeout", type=float, default=None, help="seconds per configuration")
    parser.add_argument("--compare", nargs="?", const="chunks", choices=["chunks", "merged"], default=None,
                        help="after each road, its constraints as JSON text against the getters' over the "
                             "per-chunk road's list (chunks, the default) or the merged counts' partial results")
    parser.add_argument("--conf", action="append", default=[], metavar="KEY=VALUE",
                        help="a Spark setting for every child's session (repeatable), e.g. spark.driver.memory=2g")
    args = parser.parse_args(list(argv))
    conf = {}
    for item in args.conf:
        key, sep, value = item.partition("=")
        if not sep or not key.strip():
            parser.error(f"--conf takes key=value, got {item!r}")
        conf[key.strip()] = value.strip()
    # Commas inside a master's brackets (local-cluster[2,1,1024]) do not separate masters.
    masters = [m.strip() for m in re.split(r",(?![^\[]*\])", args.masters) if m.strip()]
    check_cluster_memory(masters, conf)
    roads, pass_spec = configurations(quick, args.huge, masters)
    if args.sizes:
        sizes = [tuple(int(float(v)) for v in size.lower().split("x")) for size in args.sizes.split(",")]
        roads = [dict(mode="road", master=m, rows=n, columns=c) for n, c in sizes for m in masters]
    timeout = args.timeout or (300 if quick else 1800)
    from datasets import synth

    print(f"\n## one-pass road on wide frames ({'quick' if quick else 'full'}); data under "
          f"{os.environ.get(synth.WIDE_DATA_ENV) or synth.WIDE_DATA_DEFAULT}", flush=True)
    rows = []
    specs = roads + ([] if args.no_pass else [pass_spec])
    for spec in specs:
        spec["conf"] = conf
        spec["compare"] = args.compare if spec["mode"] == "road" else None
        start = time.perf_counter()
        synth.wide_dataset(spec["rows"], spec["columns"])  # generated once, outside the timed child
        made = time.perf_counter() - start
        print(f"  {spec['mode']:<4} {spec['master']:<24} {spec['rows']:>9} x {spec['columns']:<3} "
              f"(data {made:.0f} s) ...", end="", flush=True)
        start = time.perf_counter()
        row = run_child(spec, timeout)
        print(f" {time.perf_counter() - start:.0f} s: {row.get('error') or 'ok'}", flush=True)
        rows.append(row)
    pass_row = None if args.no_pass else rows.pop()
    print_tables(rows, pass_row, conf)
    print_goals(rows, pass_row, conf)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--child":
        result = child(json.loads(sys.argv[2]))
        print(RESULT_MARK + json.dumps(result), flush=True)
    else:
        run(quick="--quick" in sys.argv, argv=[a for a in sys.argv[1:] if a != "--quick"])

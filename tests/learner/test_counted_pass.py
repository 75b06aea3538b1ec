"""The one-pass road's pass: partitions read as Arrow batches and counted into running tallies that
Spark merges on the executors. What it learns must be what the getters build from the partition
function's chunk-by-chunk list, for every Spark type the learner takes, any partitioning and any
merge tree; and what reaches the driver must not grow with the rows."""
import datetime
import decimal
import json
import logging
import operator
import os
import pickle
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

from vesk_kelo_utils.drift.batch.constraints import learner as learner_module
from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner
from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import _BatchCounter, _CountsMerger, _PartitionCounts

HERE = Path(__file__).resolve().parent
ARGS = dict(categorical_unique_threshold=0.5, max_distinct_categories=1000, max_ranges_modifier=5.0,
            tail_discard_threshold=0.01)
SCHEMA = ("txt string, num_i int, big long, dec decimal(10,2), flag boolean, day date, ts timestamp, "
          "grade double, x double, f float, n long")
CATEGORICAL = ["txt", "num_i", "big", "dec", "flag", "day", "ts", "grade"]
FEATURES = CATEGORICAL + ["x", "f", "n"]


def typed_rows(n, seed=7):
    """Every type the learner takes, with nulls; NaN and +-inf in a categorical double column,
    rare categories and a rare combination, and values that make bucket ties."""
    rng = random.Random(seed)
    day0 = datetime.date(2024, 2, 27)
    ts0 = datetime.datetime(2024, 3, 30, 23, 59, 58)

    def maybe(value, share=0.03):
        return None if rng.random() < share else value

    rows = []
    for _ in range(n):
        txt = rng.choices(["Bern", "Chur", "Sion", "Zug", "Aarau"], [45, 30, 20, 4, 1])[0]
        num_i = rng.choices([7, 8, 9, -3], [50, 30, 19, 1])[0]
        if txt == "Sion" and num_i == 8:
            num_i = 7
        grade = rng.choices([1.5, 2.5, float("nan"), float("inf"), float("-inf")], [50, 30, 10, 6, 4])[0]
        rows.append((
            maybe(txt), maybe(num_i), maybe(rng.choice([2**62 + 1, -(2**40), 5])),
            maybe(decimal.Decimal(rng.choice(["1.50", "2.25", "-0.10"]))), maybe(rng.random() < 0.7),
            maybe(day0 + datetime.timedelta(days=rng.randrange(4))),
            maybe(ts0 + datetime.timedelta(microseconds=rng.choice([0, 1, 250000]), seconds=rng.randrange(3))),
            maybe(grade), maybe(rng.gauss(50, 15)), maybe(rng.uniform(0, 1)), maybe(rng.randrange(0, 1000)),
        ))
    return rows


def spread(spark, rows, partitions):
    """A frame of the rows over the given number of partitions, every third one of them empty."""
    groups = [[] for _ in range(partitions)]
    filled = [k for k in range(partitions) if partitions == 1 or k % 3 != 1]
    size = -(-len(rows) // len(filled))
    for j, k in enumerate(filled):
        groups[k] = rows[j * size:(j + 1) * size]
    rdd = spark.sparkContext.parallelize(groups, partitions).flatMap(lambda group: group)
    return spark.createDataFrame(rdd, SCHEMA)


class CounterSpy:
    """The learner's counter factory, keeping the counter of the road."""

    def __init__(self):
        self.real, self.counter = learner_module._BatchCounter, None

    def __call__(self, miner):
        self.counter = self.real(miner)
        return self.counter


def quoted(name):
    return "`" + name.replace("`", "``") + "`"


def chunkwise(learner, miner):
    """The partition function's chunk-by-chunk list over the learner's bucketed frame, through
    the getters, as the constraints' JSON text."""
    result = learner.training_data.select(*[quoted(c) for c in miner.columns]).rdd.mapPartitions(miner).collect()
    rules = (miner.get_value_span_rules(result=result, buckets=miner.buckets)
             + miner.get_grouped_span_rules(result=result) + miner.get_pair_frequency_rules(result=result))
    return [json.dumps(rule.to_json(), allow_nan=False) for rule in rules]


def learned_by_road(ctrset):
    kinds = {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}
    return [json.dumps(c.to_json(), allow_nan=False) for c in ctrset.constraints.values() if c.name.value in kinds]


@pytest.fixture(scope="module")
def rows():
    return typed_rows(25000)


MINER_LOGGER = "vesk_kelo_utils.drift.batch.constraints.single_pass_miner"


def getter_lines(records):
    """The getters' log lines of the miner's logger, times left out; the categorical distribution
    block (built from column statistics on both roads) is dropped."""
    lines, inside = [], False
    for record in records:
        if record.name != MINER_LOGGER:
            continue
        text = re.sub(r", \d{4}-\d\d-\d\dT[\d:.]+\.$", ".", record.getMessage())
        if text.startswith("Adding categorical distribution constraints"):
            inside = text.endswith("Start.")
            continue
        if not inside and text.startswith(("Processing results for", "Processing constraint for")):
            lines.append(text)
    return lines


@pytest.mark.parametrize("partitions", [1, 3, 8])
def test_road_learns_what_the_chunkwise_list_gives(spark, rows, partitions, monkeypatch, caplog):
    """The road assembles its constraints from the merged counts: the same constraints, in the
    same order, with the same log lines as the getters give on the chunk-by-chunk list."""
    spy = CounterSpy()
    monkeypatch.setattr(learner_module, "_BatchCounter", spy)
    learner = RuleCoreLearner(spread(spark, rows, partitions), list(FEATURES), list(CATEGORICAL), lambda *a, **k: None)
    caplog.set_level(logging.INFO, logger=MINER_LOGGER)
    ctrset = learner.learn_constraints_v2(True, **ARGS)
    road_lines = getter_lines(caplog.records)
    learned = learned_by_road(ctrset)
    kinds = {json.loads(text)["name"] for text in learned}
    assert kinds == {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}
    caplog.clear()
    assert learned == chunkwise(learner, spy.counter.miner)
    assert road_lines == getter_lines(caplog.records)
    assert any(line.startswith("Processing constraint for columns") for line in road_lines)


def test_road_counts_timestamps_and_durations_past_pandas_range(spark, monkeypatch):
    """Categories past pandas' nanoseconds (9999-12-31, the usual "valid until" of warehouse
    tables): the frequent categories taken from the column statistics keep Python's values, and the
    road learns what the getters give."""
    far_ts, far_ntz, far_d = datetime.datetime(9999, 12, 31, 23, 59, 59), datetime.datetime(2300, 1, 1), \
        datetime.timedelta(days=-1000000)
    rows = [("ab"[i % 2], far_ts if i % 3 else datetime.datetime(2024, 5, 1), far_ntz if i % 4 else None,
             far_d if i % 5 else datetime.timedelta(hours=3), i * 0.5) for i in range(90)]
    frame = spark.createDataFrame(rows, "c string, ts timestamp, ntz timestamp_ntz, d interval day to second, "
                                        "x double").repartition(3)
    spy = CounterSpy()
    monkeypatch.setattr(learner_module, "_BatchCounter", spy)
    learner = RuleCoreLearner(frame, ["c", "ts", "ntz", "d", "x"], ["c", "ts", "ntz", "d"], lambda *a, **k: None)
    ctrset = learner.learn_constraints_v2(True, **ARGS)
    frequent = spy.counter.miner.categorical_categories
    assert (frequent["ts"], frequent["ntz"], frequent["d"]) == (
        [datetime.datetime(2024, 5, 1), far_ts], [far_ntz], [far_d, datetime.timedelta(hours=3)])
    learned = learned_by_road(ctrset)
    assert {json.loads(text)["columns"][0] for text in learned if '"grouped_span_rule"' in text} == {
        "c", "ts", "ntz", "d"}
    assert learned == chunkwise(learner, spy.counter.miner)


@pytest.fixture(scope="module")
def partition_counts(spark, rows):
    """The pieces of the counts of each of 8 partitions as the pass emits them, and the counter
    that made them."""
    spy = CounterSpy()
    learner_module._BatchCounter = spy
    try:
        learner = RuleCoreLearner(spread(spark, rows, 8), list(FEATURES), list(CATEGORICAL), lambda *a, **k: None)
        learner.learn_constraints_v2(True, **ARGS)
    finally:
        learner_module._BatchCounter = spy.real
    counter = spy.counter
    selected = learner.training_data.select(
        *[learner.training_data[quoted(name)].alias(f"c{i}") for i, name in enumerate(counter.columns())])
    pieces = {}
    for row in selected.mapInArrow(counter, counter.schema).collect():
        pieces.setdefault(row.source, []).append(tuple(row))
    return counter, [pieces[k] for k in sorted(pieces)]


def partial_text(partials):
    """Every key, value, type and order of the partial results."""
    return repr(partials)


def test_any_merge_tree_gives_the_same_partials(partition_counts):
    counter, pieces = partition_counts
    assert len(pieces) == 8
    blobs = [pickle.dumps(counter.assemble(p)) for p in pieces]

    def fold_left(order):
        counts = pickle.loads(blobs[order[0]])
        for k in order[1:]:
            counts += pickle.loads(blobs[k])
        return counts

    def tree(order):
        level = [pickle.loads(blobs[k]) for k in order]
        while len(level) > 1:
            level = [operator.iadd(level[i], level[i + 1]) if i + 1 < len(level) else level[i]
                     for i in range(0, len(level), 2)]
        return level[0]

    expected = partial_text(counter.partials(fold_left(list(range(8)))))
    assert expected == partial_text(counter.partials(counter.assemble(p for source in pieces for p in source)))
    rng = random.Random(3)
    for _ in range(4):
        order = list(range(8))
        rng.shuffle(order)
        assert partial_text(counter.partials(fold_left(order))) == expected
        # A merged result travels between merge stages as a pickle.
        assert partial_text(counter.partials(pickle.loads(pickle.dumps(tree(order))))) == expected


def shuffled_merge(pieces, groups, rng, piece_bytes=None):
    """The executors' merge tree run in this process: each level's mergers take their pieces in a
    random order, sources interleaved, and cut their result for a shuffle into `groups[0]`
    partitions, and so on down to the last level."""
    level = {split: list(p) for split, p in enumerate(pieces)}
    keyed = False
    for next_groups in groups + [0]:
        out = {}
        for split in rng.sample(sorted(level), len(level)):
            items = level[split]
            rng.shuffle(items)
            for item in _CountsMerger(next_groups, keyed, piece_bytes)(split, iter(items)):
                key, piece = item if next_groups else (0, item)
                out.setdefault(key, []).append(piece if next_groups == 0 else (key, piece))
        level, keyed = out, True
    return [piece for items in level.values() for piece in items]


def test_shuffled_merge_trees_give_the_same_partials(partition_counts):
    """Pieces cut small, reordered and interleaved at every level of the tree, any source at any
    place of it: the same partial results, and every piece within its bound."""
    counter, pieces = partition_counts
    expected = partial_text(counter.partials(counter.assemble(p for source in pieces for p in source)))
    rng = random.Random(5)
    for groups, piece_bytes in (([1], None), ([2, 1], 7), ([300, 1], None), ([3, 2, 1], 100)):
        order = rng.sample(range(8), 8)
        final = shuffled_merge([pieces[k] for k in order], groups, rng, piece_bytes)
        assert final and max(len(p[3]) for p in final) <= (piece_bytes or 1 << 20)
        rng.shuffle(final)
        assert partial_text(counter.partials(counter.assemble(final))) == expected


@pytest.mark.parametrize("partitions", [20, 70])
def test_spark_merges_in_levels_of_shuffled_pieces(spark, partition_counts, count_spark_jobs, partitions):
    """Pieces spread over 20 (or 70) partitions merge in three levels (20, 3, 1; 70, 9, 2, 1) of
    one Spark job, most partitions holding no piece at all."""
    counter, pieces = partition_counts
    expected = partial_text(counter.partials(counter.assemble(p for source in pieces for p in source)))
    rdd = spark.sparkContext.parallelize([p for source in pieces for p in source], partitions)
    merged, jobs = count_spark_jobs(counter.merged, rdd)
    assert jobs == 1
    assert partial_text(counter.partials(merged)) == expected


def test_malformed_or_foreign_counts_are_refused(partition_counts):
    counter, pieces = partition_counts
    counts = counter.assemble(pieces[0])
    state = counts.__getstate__()
    with pytest.raises(TypeError, match="merged partition counts"):
        counter.partials({"value_span_rule": "[]"})
    bad = _PartitionCounts.__new__(_PartitionCounts)
    # states of an older layout, of other types, truncated or with bytes past the end
    for broken in [("1", [], [], [], []), [0, [], [], [], []], (0, [], [], [], []), "secret", None,
                   bytearray(state), state[:-1], state + b"\x00", b"", state[:5]]:
        with pytest.raises(ValueError, match="^Malformed partition counts$"):
            bad.__setstate__(broken)
    other = _BatchCounter(type(counter.miner)(
        columns=["a"], bucket_columns=[], buckets={}, categorical_columns=[], categorical_categories={},
        numerical_range_columns=[], catcat_distribution_columns=[]))
    with pytest.raises(ValueError, match="different miners"):
        counter.partials(pickle.loads(pickle.dumps(other_counts(other))))
    with pytest.raises(ValueError, match="different miners"):
        counts += other_counts(other)
    for build in (lambda c: counter.value_span_rules(c, counter.miner.buckets), counter.grouped_span_rules,
                  counter.pair_frequency_rules):
        with pytest.raises(TypeError, match="merged partition counts"):
            build({"value_span_rule": "[]"})
        with pytest.raises(ValueError, match="different miners"):
            build(other_counts(other))
    # Wrong calls are told in Python's words, without the values passed.
    with pytest.raises(TypeError, match=r"^_PartitionCounts.__iadd__\(\) takes 2 positional arguments but 3 were given$"):
        counts.__iadd__(counts, "secret")


def test_corrupted_states_are_refused_as_malformed(partition_counts):
    """Random corruptions of a valid state: refused with ValueError, or counts that are sound to
    use (their partial results, or a ValueError for counts no longer of this miner) and that hold
    no more than their bytes spell out, whatever sizes the bytes claim."""
    counter, pieces = partition_counts
    state = counter.assemble(pieces[2]).__getstate__()
    rng = random.Random(17)
    refused = 0
    for trial in range(400):
        broken = bytearray(state)
        kind = trial % 4
        if kind == 0:
            for _ in range(rng.randint(1, 3)):
                broken[rng.randrange(len(broken))] = rng.randrange(256)
        elif kind == 1:
            del broken[rng.randrange(len(broken)):]
        elif kind == 2:
            at = rng.randrange(len(broken))
            broken[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        else:
            at = rng.randrange(len(broken))
            del broken[at:at + rng.randint(1, 4)]
        counts = _PartitionCounts.__new__(_PartitionCounts)
        try:
            counts.__setstate__(bytes(broken))
        except ValueError as error:
            assert str(error) == "Malformed partition counts"
            refused += 1
            continue
        assert counts.nbytes() < 64 * len(broken)
        try:
            counter.partials(counts)
        except ValueError as error:
            assert str(error) == "Partition counts of different miners cannot be merged"
    assert refused > 300


@pytest.mark.parametrize("change", [
    "a piece missing", "a piece twice", "another total", "a negative offset", "an empty piece",
    "a text for bytes", "a float offset", "three fields", "pieces overlapping",
])
def test_malformed_pieces_are_refused(partition_counts, change):
    counter, pieces = partition_counts
    cut = [item for item in _CountsMerger(1, False, 50)(0, iter(pieces[2]))]
    cut = [piece for _, piece in cut]
    assert len(cut) > 2
    source, offset, total, data = cut[1]
    broken = {
        "a piece missing": cut[:1] + cut[2:],
        "a piece twice": cut + [cut[1]],
        "another total": cut[:1] + [(source, offset, total + 1, data)] + cut[2:],
        "a negative offset": cut + [(source, -1, total, data)],
        "an empty piece": cut + [(source, offset, total, b"")],
        "a text for bytes": cut[:1] + [(source, offset, total, "x" * len(data))] + cut[2:],
        "a float offset": cut[:1] + [(source, float(offset), total, data)] + cut[2:],
        "three fields": cut[:1] + [(source, offset, data)] + cut[2:],
        "pieces overlapping": cut[:1] + [(source, offset - 1, total, data[:1])] + [(source, offset, total, data[1:])]
        + cut[2:],
    }[change]
    with pytest.raises(ValueError, match="^Malformed partition counts$"):
        counter.assemble(broken)


def other_counts(counter):
    import pyarrow as pa

    batch = pa.RecordBatch.from_arrays([pa.array([1.0, 2.0])], names=["c0"])
    return counter.assemble(tuple(row.values()) for out in counter(iter([batch])) for row in out.to_pylist())


def test_hundred_columns_learn_within_a_small_result_size(spark):
    """100 feature columns on a small frame whose chunk-by-chunk list would exceed a 32 MB
    spark.driver.maxResultSize many times over."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ["PYTHONPATH"]]))
    proc = subprocess.run([sys.executable, str(HERE / "wide_road.py")], capture_output=True, text=True,
                          timeout=900, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["features"] == 100
    assert {"grouped_span_rule", "label_share_rule", "value_span_rule"} <= set(out["kinds"])


def test_large_counts_of_few_rows_learn_in_a_small_heap(spark):
    """Counts of hundreds of MB as dense tallies, in a JVM of 512 MB: they cross it only in pieces."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ["PYTHONPATH"]]))
    proc = subprocess.run([sys.executable, str(HERE / "small_heap_road.py")], capture_output=True, text=True,
                          timeout=900, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["kinds"] == ["grouped_span_rule", "label_share_rule", "value_span_rule"]
    # one value span per bucketed column, one grouped span per categorical-numeric pair
    assert out["constraints"] >= 60 + 8 * 60


def test_a_worker_killed_mid_pass_or_mid_merge_changes_nothing(spark):
    """Spark retries the task of a Python worker that died inside the pass or inside the merge of
    the counts; the retried partition is counted once."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ["PYTHONPATH"]]))
    proc = subprocess.run([sys.executable, str(HERE / "retried_road.py")], capture_output=True, text=True,
                          timeout=900, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["killed"] and out["merge_killed"] and out["constraints"] > 0
    assert out["equal"] and out["merge_equal"]


# ---- The assembly from merged counts against the getters, on small partitions counted in-process

INT_BOUNDS = [(0, 4), (4, 7), (7, 10), (10, 23)]  # a span of 23: 2.3 rounded up to 3 for integers
FLOAT_BOUNDS = [(0.0, 0.25), (0.25, 0.5), (0.5, 0.75), (0.75, 1.0)]
ARROW_TYPES = {"c": "string", "d": "int64", "x_buckets": "float64", "y_buckets": "float64"}


class TaskOf:
    """Spark's task context of a partition, for counting partitions outside Spark."""

    def __init__(self, index):
        self.index = index

    def partitionId(self):
        return self.index


def mined_rows(n, seed=5, x=lambda rng: rng.choices(range(5), [40, 30, 20, 9, 1])[0],
               y=lambda rng: rng.choice([0.0, 1.0, 2.0, 3.0, None]), sources=("a", "b", "e", None),
               weights=(80, 15, 4, 1), lone=True):
    """(c, d, x bucket, y bucket) rows where d = 2 seldom comes with c = "a" or "A": a rare
    combination from 200 rows on. Bucket 4 of x is its invalid-value bucket. "b" has no row in
    bucket 1 of x (its buckets 0 and 2 lie 3 apart); with `lone`, d = 2 has one row in bucket 3, far
    from the others in bucket 0 (a range too small to keep)."""
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        c = rng.choices(sources, weights)[0]
        d = rng.choices([1, 2, 3, None], [85, 10, 4, 1])[0]
        if c in ("a", "A") and d == 2 and rng.random() < 0.998:
            d = 1
        bucket = x(rng)
        if c == "b" and bucket == 1:
            bucket = 2
        if d == 2:
            bucket, lone = (3 if lone else 0), False
        rows.append((c, d, bucket, y(rng)))
    return rows


SCALE_2 = {1: decimal.Decimal("0.75"), 2: decimal.Decimal("2.00"), 3: decimal.Decimal("12.50"), None: None}
# the rare 2 shares its nearest float with the frequent 1
PAST_2_53 = {1: decimal.Decimal(2**53), 2: decimal.Decimal(2**53 + 1), 3: decimal.Decimal(2**53 + 2), None: None}


def with_decimal_d(rows, to=SCALE_2):
    """The rows with the categories of d as decimals, as Spark hands over a DecimalType column."""
    return [(c, to[d], x, y) for c, d, x, y in rows]


def miner_of(categories=None, pairs=(("c", "d"),), numeric=(("x", True), ("y", False)),
             buckets=None):
    from types import SimpleNamespace

    from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner

    return SinglePassMiner(
        columns=["c", "d", "x_buckets", "y_buckets"], bucket_columns=["x_buckets", "y_buckets"],
        buckets=buckets or {"x": INT_BOUNDS, "y": FLOAT_BOUNDS}, categorical_columns=["c", "d"],
        categorical_categories={"c": ["a", "b"], "d": [1, 2]} if categories is None else categories,
        numerical_range_columns=[SimpleNamespace(name=name, is_integer=flag) for name, flag in numeric],
        catcat_distribution_columns=[list(pair) for pair in pairs])


def merged_counts(miner, partitions, monkeypatch):
    """The counts of each partition as its Spark task makes them, merged."""
    import pyarrow as pa
    import pyspark

    counter = _BatchCounter(miner)
    read = counter.columns()
    merged = None
    for index, rows in enumerate(partitions):
        monkeypatch.setattr(pyspark.TaskContext, "get", staticmethod(lambda index=index: TaskOf(index)))
        columns = [[row[miner.columns.index(name)] for row in rows] for name in read]
        # a column of decimals of scale s as Spark's DecimalType(38, s) hands it over
        scales = [{-v.as_tuple().exponent for v in values if isinstance(v, decimal.Decimal)} for values in columns]
        arrays = [pa.array(values, type=pa.decimal128(38, scale.pop()) if scale else ARROW_TYPES[name])
                  for name, values, scale in zip(read, columns, scales)]
        batches = [pa.RecordBatch.from_arrays(arrays, names=[f"c{k}" for k in range(len(read))])] if rows else []
        counts = counter.assemble(tuple(row.values()) for batch in counter(iter(batches))
                                  for row in batch.to_pylist())
        merged = counts if merged is None else operator.iadd(merged, counts)
    return counter, merged


def built(make, caplog):
    """The constraints' JSON text and the log lines of one build, or the error it raised."""
    caplog.clear()
    try:
        rules = make()
    except Exception as error:  # the two builds must fail alike
        return type(error), str(error)
    return [json.dumps(rule.to_json()) for rule in rules], getter_lines(caplog.records)


def odd_index(rng):
    return rng.choice([0.0, 1.5, -0.5, -0.99999999999, 2.99999999999, float("inf"), -1.0, 1e16, 3.0])


ASSEMBLY_CASES = {
    # name: (miner, partitions, kinds the getters give)
    # "A" first occurs after "a" and last occurs with it: the rare combinations follow the first.
    "partitions of several chunks, one empty": (
        miner_of(), [mined_rows(12000, 1), [], mined_rows(9000, 2, sources=("A", "a", "b", None),
                                                          weights=(40, 45, 14, 1), lone=False)],
        {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}),
    "no rows": (miner_of(), [[], []], set()),
    "no frequent category among the rows": (
        miner_of(categories={"c": ["zz"], "d": [99]}), [mined_rows(3000)],
        {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}),
    "fewer than 200 rows: no combination is rare": (
        miner_of(), [mined_rows(120, 3), mined_rows(79, 4)], {"value_span_rule", "grouped_span_rule"}),
    "a bucket column no chunk counted, the invalid-value bucket counted": (
        miner_of(), [mined_rows(2000, y=lambda rng: None, x=lambda rng: rng.choice([0.0, 4.0, 4.0]))],
        {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}),
    "bucket indices with fractions, exponents and infinities": (
        miner_of(), [mined_rows(3000, x=odd_index), mined_rows(500, 8, x=odd_index)],
        {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}),
    "bounds beyond doubles and repeated bounds": (
        miner_of(buckets={"x": [(0, 5), (5, 5), (5, 5), (5, 2**60)], "y": [(0.0, 0.5), (0.5, 0.5), (0.5, 1.0),
                                                                       (1.0, float("inf"))]}),
        [mined_rows(3000)], {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}),
    "an integer column of infinite span": (
        miner_of(numeric=(("y", True),), buckets={"x": INT_BOUNDS, "y": [(0.0, 1.0), (1.0, float("inf"))]}),
        [mined_rows(3000, y=lambda rng: rng.choice([0.0, 1.0]))], None),
    "a pair and a numeric column named twice": (
        miner_of(pairs=(("c", "d"), ("d", "c"), ("c", "d")), numeric=(("x", True), ("y", False), ("x", False))),
        [mined_rows(5000, 6), mined_rows(5000, 7)],
        {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}),
    "decimal categories, rare as source and as target": (
        miner_of(categories={"c": ["a", "b"], "d": [decimal.Decimal("0.75"), decimal.Decimal("2.00")]},
                 pairs=(("c", "d"), ("d", "c"))),
        [with_decimal_d(mined_rows(5000, 6)), with_decimal_d(mined_rows(5000, 7))],
        {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}),
    "decimal(38,0) categories past 2^53, rare as source and as target": (
        miner_of(categories={"c": ["a", "b"], "d": [PAST_2_53[1], PAST_2_53[2]]}, pairs=(("c", "d"), ("d", "c"))),
        [with_decimal_d(mined_rows(5000, 6), PAST_2_53), with_decimal_d(mined_rows(5000, 7), PAST_2_53)],
        {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}),
}


@pytest.mark.parametrize("case", list(ASSEMBLY_CASES))
def test_assembly_from_counts_is_what_the_getters_give(case, monkeypatch, caplog):
    """The constraints assembled from merged counts, their order and log lines, equal what the
    getters give on the chunk-by-chunk list of the same partitions (or fail alike)."""
    miner, partitions, kinds = ASSEMBLY_CASES[case]
    counter, counts = merged_counts(miner, partitions, monkeypatch)
    result = [partial for rows in partitions for partial in miner(iter(rows))]
    caplog.set_level(logging.INFO, logger=MINER_LOGGER)
    pairs = [(lambda: miner.get_value_span_rules(result=result, buckets=miner.buckets),
              lambda: counter.value_span_rules(counts, miner.buckets)),
             (lambda: miner.get_grouped_span_rules(result=result), lambda: counter.grouped_span_rules(counts)),
             (lambda: miner.get_pair_frequency_rules(result=result), lambda: counter.pair_frequency_rules(counts))]
    outcomes = [(built(getters, caplog), built(assembly, caplog)) for getters, assembly in pairs]
    for expected, assembled in outcomes:
        assert assembled == expected
    if kinds is None:
        assert outcomes[1][0][0] is OverflowError
    else:
        learned = {json.loads(text)["name"] for texts, _ in (o[0] for o in outcomes) for text in texts}
        assert learned == kinds


@pytest.mark.parametrize("case, to, written", [
    ("decimal categories, rare as source and as target", SCALE_2, '"2.00"'),
    ("decimal(38,0) categories past 2^53, rare as source and as target", PAST_2_53, '"9007199254740993"'),
])
def test_decimal_categories_of_rare_combinations_are_written_as_their_texts(case, to, written, monkeypatch):
    """JSON takes no decimal: in a rare combination a decimal category is its text with the
    column's scale, as the per-constraint road and the category keys write it (not the float 2.0,
    which 2^53 + 1 shares with 2^53); texts stay as counted. A payload's decimals, as toPandas()
    gives them, meet it by their values: the rare pair is marked, the frequent one is not."""
    import pandas as pd

    from service.core.constraints.pair_frequency_rule import PairFrequencyRule

    miner, partitions, _ = ASSEMBLY_CASES[case]
    counter, counts = merged_counts(miner, partitions, monkeypatch)
    documents = [rule.to_json() for rule in counter.pair_frequency_rules(counts)]
    assert json.dumps([document["content"]["rare_combinations"] for document in documents]) == (
        f'[[{{"source_value": "a", "target_values": [{written}]}}], '
        f'[{{"source_value": {written}, "target_values": ["a"]}}]]')
    payload = pd.DataFrame([(c, d, n) for n, (c, d) in enumerate((c, to[d]) for c in "ab" for d in (1, 2, 3))],
                           columns=["c", "d", "scoring_id"])
    for document in documents:
        rule = PairFrequencyRule()
        rule.from_json(json.loads(json.dumps(document, allow_nan=False)))
        result = payload[["scoring_id"]].copy()
        rule.check_violations(payload, result)
        marked = (result[rule.id] == 1).to_numpy() if rule.id in result else []
        assert payload.loc[marked, ["c", "d"]].to_numpy().tolist() == [["a", to[2]]]


def test_batches_not_of_pyarrow_or_whose_texts_lie_outside_their_buffers_are_refused():
    """The counter reads buffers in place: what it is handed must be pyarrow's own batches whose
    offsets stay within their texts."""
    import numpy as np
    import pyarrow as pa

    counter = _BatchCounter(miner_of())
    arrays = {name: pa.array([None, None], type=ARROW_TYPES[name]) for name in counter.columns()}

    def batch(**replaced):
        columns = [replaced.get(name, array) for name, array in arrays.items()]
        return pa.RecordBatch.from_arrays(columns, names=list(arrays))

    # offsets 0, 100, 5 over five bytes: both ends check out, the middle one runs far past them
    offsets = pa.py_buffer(np.array([0, 100, 5], dtype=np.int32))
    texts = pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"hello")])
    for given, error, text in ((batch().to_pylist(), TypeError, "pyarrow.RecordBatch"),
                               (batch(c=texts), ValueError, "offsets run outside its values")):
        with pytest.raises(error, match=text):
            list(counter(iter([given])))
    assert list(counter(iter([batch()])))  # the same columns, as pyarrow made them


# ---- Hostile batches: whatever road a column takes, a lie in its buffers is refused before any of
# its values is read. Each runs in a child interpreter, where a wild read crashes only the child.

HOSTILE_PRELUDE = '''
import struct
import numpy as np
import pyarrow as pa
from types import SimpleNamespace
from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner, _BatchCounter

miner = SinglePassMiner(
    columns=["c", "d", "x_buckets", "y_buckets"], bucket_columns=["x_buckets", "y_buckets"],
    buckets={"x": [(0, 4), (4, 10)], "y": [(0.0, 0.5), (0.5, 1.0)]}, categorical_columns=["c", "d"],
    categorical_categories={"c": ["a"], "d": [1]},
    numerical_range_columns=[SimpleNamespace(name="x", is_integer=True), SimpleNamespace(name="y", is_integer=False)],
    catcat_distribution_columns=[["c", "d"]])
counter = _BatchCounter(miner)
TYPES = {"c": pa.string(), "d": pa.int64(), "x_buckets": pa.float64(), "y_buckets": pa.float64()}

def batch(**given):
    rows = len(next(iter(given.values())))
    names = counter.columns()
    return pa.RecordBatch.from_arrays([given.get(name, pa.array([None] * rows, TYPES[name])) for name in names],
                                      names=names)

def lying(type, width=np.int32):
    # Both ends of the offsets check out; the middle one points far past the five bytes.
    offsets = pa.py_buffer(np.array([0, 1 << 30, 5], dtype=width))
    return pa.Array.from_buffers(type, 2, [None, offsets, pa.py_buffer(b"hello")])

def lying_view():
    # A text longer than a view holds inline, placed far past the one data buffer.
    views = struct.pack("<i12s", 1, b"a") + struct.pack("<i4sii", 20, b"abcd", 0, 1 << 30)
    return pa.Array.from_buffers(pa.string_view(), 2, [None, pa.py_buffer(views), pa.py_buffer(b"x" * 30)])

def coded(indices):
    return pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()), pa.array(["a", "b"]), safe=False)

def counts(batches):
    return counter.assemble(tuple(row.values()) for piece in counter(iter(batches))
                            for row in piece.to_pylist()).__getstate__()

DOUBLES = struct.pack("<3d", 1.0, 7.5, 3.0)
SAME = None  # batches that must count alike, if any
ASKED = []  # what a caller's extension column was asked by the count

def extension(storage, lie=None):
    """A column of a caller's extension type over `storage`: the type claims the storage type's
    id, and its array class answers `lie` ("buffers" or "offset") truly only the first time."""
    class Claiming(pa.ExtensionType):
        def __init__(self):
            super().__init__(storage.type, "claiming")

        def __arrow_ext_serialize__(self):
            return b""

        @classmethod
        def __arrow_ext_deserialize__(cls, storage_type, serialized):
            return cls()

        @property
        def id(self):
            return storage.type.id

        def __arrow_ext_class__(self):
            ASKED.append("class")
            return Lying

    class Lying(pa.ExtensionArray):
        def buffers(self):
            ASKED.append("buffers")
            real = self.storage.buffers()
            if lie != "buffers" or ASKED.count("buffers") == 1:
                return real
            return [real[0], pa.py_buffer(np.array([0] + [1 << 30] * len(self), np.int32)), real[2]]

        @property
        def offset(self):
            ASKED.append("offset")
            return 1 << 20 if lie == "offset" and ASKED.count("offset") > 1 else 0

    return pa.ExtensionArray.from_storage(Claiming(), storage)
'''
HOSTILE_COUNT = '''
ASKED.clear()
try:
    state = counts(BATCHES)
except Exception as error:
    print(type(error).__name__, error, *ASKED)
else:
    print("counted" if SAME is None else "counted alike" if state == counts(SAME) else "counted otherwise")
'''

OFFSETS = ("ValueError", "A record batch column's offsets run outside its values")
INDICES = ("ValueError", "A record batch dictionary column's indices fall outside its dictionary")
LAYOUT = ("TypeError", "A record batch column's type has a layout the counter does not read")
HOSTILE_BATCHES = {
    # name: (the batches counted, the error they must raise)
    "a bucket column given as text": ("[batch(x_buckets=lying(pa.string()))]", OFFSETS),
    "a binary category column": ("[batch(c=lying(pa.binary()))]", OFFSETS),
    "a text category column read in place": ("[batch(c=lying(pa.string()))]", OFFSETS),
    "a text category column past 4,096 texts, then as large_string": (
        "[batch(c=pa.array([f't{i}' for i in range(5000)])), batch(c=lying(pa.large_string(), np.int64))]",
        OFFSETS),
    "a text view category column": ("[batch(c=lying_view())]", OFFSETS),
    "a dictionary category column's values": (
        "[batch(c=pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int8()), lying(pa.string())))]", OFFSETS),
    "dictionary indices past the dictionary": ("[batch(c=coded([0, 2]))]", INDICES),
    "dictionary indices below zero": ("[batch(c=coded([-1, 0]))]", INDICES),
    "a bucket column's dictionary indices past the dictionary": (
        "[batch(x_buckets=pa.DictionaryArray.from_arrays(pa.array([0, 9]), pa.array([1.0]), safe=False))]",
        INDICES),
    # Arrow only recommends aligned buffers: one byte off, the doubles count as they do aligned.
    "a bucket column's values one byte off their doubles": (
        "[batch(x_buckets=pa.Array.from_buffers(pa.float64(), 3, [None, pa.py_buffer(b'_' + DOUBLES)[1:]]))]",
        ("counted", "alike"), "[batch(x_buckets=pa.array([1.0, 7.5, 3.0]))]"),
    "a category column of lists": ("[batch(c=pa.array([['a'], ['b']]))]", LAYOUT),
    # A caller's extension column is refused by its class, before its array is made or asked.
    "an extension category column whose type claims to be a text": (
        "[batch(c=extension(pa.array(['ab'] * 12)))]", LAYOUT),
    "an extension category column whose array lies about its buffers": (
        "[batch(c=extension(pa.array(['ab'] * 12), 'buffers'))]", LAYOUT),
    "an extension category column whose array lies about its offset": (
        "[batch(c=extension(pa.array(['ab'] * 12), 'offset'))]", LAYOUT),
    "an extension bucket column": ("[batch(x_buckets=extension(pa.array([1.0, 7.5])))]", LAYOUT),
    "a dictionary of an extension type's values": (
        "[batch(c=pa.DictionaryArray.from_arrays(pa.array([0, 0], pa.int8()), extension(pa.array(['ab']))))]",
        LAYOUT),
    "a batch narrower than the counter reads": (
        "[pa.RecordBatch.from_arrays([pa.array(['a'])], names=['c'])]",
        ("ValueError", "A record batch has fewer columns than the counter reads")),
}


def counted_in_child(source):
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout.strip()


@pytest.mark.parametrize("case", list(HOSTILE_BATCHES))
def test_hostile_batches_are_refused_with_a_python_error(case):
    batches, (error, message), *same = HOSTILE_BATCHES[case]
    source = HOSTILE_PRELUDE + f"BATCHES = {batches}\n" + "".join(f"SAME = {s}\n" for s in same) + HOSTILE_COUNT
    assert counted_in_child(source) == f"{error} {message}"


def test_offsets_rewritten_while_a_batch_is_read_are_refused():
    # A frequent category's == runs while the texts are read, and writes into the array under the
    # offsets that were checked before: the next text read must not follow the new offset.
    source = HOSTILE_PRELUDE + '''
offsets = np.array([0, 2, 4], dtype=np.int32)

class Rewriting(str):
    def __eq__(self, other):
        offsets[2] = 1 << 30
        return str.__eq__(self, other)
    __hash__ = str.__hash__

miner = SinglePassMiner(
    columns=["c", "x_buckets"], bucket_columns=["x_buckets"], buckets={"x": [(0, 4)]},
    categorical_columns=["c"], categorical_categories={"c": [Rewriting("ab")]},
    numerical_range_columns=[SimpleNamespace(name="x", is_integer=True)], catcat_distribution_columns=[])
counter = _BatchCounter(miner)
texts = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(offsets), pa.py_buffer(b"abcd")])
BATCHES = [pa.RecordBatch.from_arrays([texts, pa.array([0.0, 0.0])], names=["c", "x_buckets"])]
assert counter.columns() == ["c", "x_buckets"]
''' + HOSTILE_COUNT
    assert counted_in_child(source) == (
        "ValueError A record batch column's offsets changed while it was read and now run outside its values")


# A caller's code may run between the counter's check of a column and pyarrow's compute over it: a
# garbage collection calls finalisers and gc.callbacks, which may rewrite the caller's buffers. The
# k-th collection after the batch is handed in rewrites what decides where a read goes (a middle
# offset, to point far past the texts; a null row's validity, whose view points far past its
# data), for every k up to the collections the call makes: each call refuses the column or counts
# what it checked.
REWRITTEN_SWEEP = '''
import gc

def texts(type, n, distinct=False):
    words = [f"t{i:05}".encode() if distinct else b"7" for i in range(n)]
    offsets = np.cumsum([0] + [len(word) for word in words], dtype=np.int32)
    return offsets, pa.Array.from_buffers(type, n, [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(words))])

def in_dictionary(made):
    writable, values = made
    return writable, pa.DictionaryArray.from_arrays(pa.array([0, 1, 2], pa.int8()), values)

def null_view():
    # row 1 is null: its view, never checked, points far past the data buffer
    validity = np.array([0b101], dtype=np.uint8)
    views = struct.pack("<i12s", 1, b"a") + struct.pack("<i4sii", 20, b"abcd", 0, 1 << 30) + struct.pack("<i12s", 1, b"b")
    return validity, pa.Array.from_buffers(pa.string_view(), 3, [pa.py_buffer(validity), pa.py_buffer(views),
                                                                 pa.py_buffer(b"x" * 30)])

def swept(k):
    writable, column = MAKE()
    collections = 0

    def rewrite(phase, info):
        nonlocal collections
        if phase == "start":
            collections += 1
            if collections == k:
                writable[AT] = TO

    batches = [batch(**{NAME: column})]
    gc.callbacks.append(rewrite)
    gc.set_threshold(1)
    try:
        counts(batches)
        print("counted")
    except ValueError as error:
        print(type(error).__name__, error)
    finally:
        gc.set_threshold(700, 10, 10)
        gc.callbacks.remove(rewrite)
    return collections >= k
'''
REWRITTEN_RUN = '''
k = 1
while swept(k):
    k += 1
print("swept", k > 10)
'''
REWRITTEN_ROADS = {
    # name: (column, its writable buffer and array, the entry rewritten and its new value)
    "a bucket column given as text (cast)": ("x_buckets", "lambda: texts(pa.string(), 3)", 1, 1 << 30),
    "a binary category column (dictionary encoded)": ("c", "lambda: texts(pa.binary(), 3)", 1, 1 << 30),
    # the first chunk's 10,000 texts are read in place; the rest of the batch is dictionary encoded
    "a text category column past 4,096 texts within a batch": (
        "c", "lambda: texts(pa.string(), 10003, True)", 10001, 1 << 30),
    "a dictionary category column's values": (
        "c", "lambda: in_dictionary(texts(pa.string(), 3))", 1, 1 << 30),
    "a text view category column's validity": ("c", "null_view", 0, 0b111),
}


@pytest.mark.parametrize("road", list(REWRITTEN_ROADS))
def test_buffers_rewritten_by_a_garbage_collection_during_a_call_are_never_followed(road):
    name, make, at, to = REWRITTEN_ROADS[road]
    source = HOSTILE_PRELUDE + REWRITTEN_SWEEP + f"NAME, MAKE, AT, TO = {name!r}, {make}, {at}, {to}\n" + REWRITTEN_RUN
    *outcomes, last = counted_in_child(source).splitlines()
    assert last == "swept True"
    # refused while the rewrite comes before the counter's copy, counted once it comes after
    assert set(outcomes) == {"counted", " ".join(OFFSETS)}


def test_batches_one_byte_off_count_as_aligned():
    """A stream read from within a larger message hands out every buffer one byte off its values,
    as Arrow allows: they count as the aligned batches do, on every road."""
    import pyarrow as pa

    rows = mined_rows(12000, 9)
    many = [(f"t{i}",) + row[1:] for i, row in enumerate(rows)]  # past 4,096 texts within a batch

    def batch(rows, c=None):
        columns = {"c": c if c is not None else pa.array([row[0] for row in rows]),
                   "d": pa.array([row[1] for row in rows], pa.int64()),
                   "x_buckets": pa.array([row[2] for row in rows], pa.float64()),
                   "y_buckets": pa.array([row[3] for row in rows], pa.float64())}
        return pa.RecordBatch.from_pydict(columns)

    def one_byte_off(batch):
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, batch.schema) as writer:
            writer.write_batch(batch)
        data = b"_" + sink.getvalue().to_pybytes()
        return pa.ipc.open_stream(pa.py_buffer(memoryview(data)[1:])).read_next_batch()

    aligned = [batch(rows[:3000]), batch(many), batch(rows[3000:5000], pa.array([row[0] for row in rows[3000:5000]])
                                                      .dictionary_encode())]
    shifted = [one_byte_off(b) for b in aligned]
    addresses = [buffer.address for b in shifted for column in b.columns for buffer in column.buffers() if buffer]
    assert all(address % 8 == 1 for address in addresses)
    counter = _BatchCounter(miner_of())

    def state(batches):
        return counter.assemble(tuple(row.values()) for piece in counter(iter(batches))
                                for row in piece.to_pylist())

    counted = state(shifted)
    assert counted.__getstate__() == state(aligned).__getstate__()
    assert partial_text(counter.partials(counted)) == partial_text(counter.partials(state(aligned)))

"""The one-pass road's pass: partitions read as Arrow batches and counted into running tallies that
Spark merges on the executors. What it learns must be what the getters build from the partition
function's chunk-by-chunk list, for every Spark type the learner takes, any partitioning and any
merge tree; and what reaches the driver must not grow with the rows."""
import datetime
import decimal
import json
import operator
import os
import pickle
import random
import subprocess
import sys
from pathlib import Path

import pytest

from vesk_kelo_utils.drift.batch.constraints import learner as learner_module
from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner
from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import _BatchCounter, _PartitionCounts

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


@pytest.mark.parametrize("partitions", [1, 3, 8])
def test_road_learns_what_the_chunkwise_list_gives(spark, rows, partitions, monkeypatch):
    spy = CounterSpy()
    monkeypatch.setattr(learner_module, "_BatchCounter", spy)
    learner = RuleCoreLearner(spread(spark, rows, partitions), list(FEATURES), list(CATEGORICAL), lambda *a, **k: None)
    ctrset = learner.learn_constraints_v2(True, **ARGS)
    learned = learned_by_road(ctrset)
    kinds = {json.loads(text)["name"] for text in learned}
    assert kinds == {"value_span_rule", "grouped_span_rule", "pair_frequency_rule"}
    assert learned == chunkwise(learner, spy.counter.miner)


@pytest.fixture(scope="module")
def partition_counts(spark, rows):
    """The pickled counts of each of 8 partitions, and the counter that made them."""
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
    blobs = [bytes(row[0]) for row in selected.mapInArrow(counter, "counts binary").collect()]
    return counter, blobs


def partial_text(partials):
    """Every key, value, type and order of the partial results."""
    return repr(partials)


def test_any_merge_tree_gives_the_same_partials(partition_counts):
    counter, blobs = partition_counts
    assert len(blobs) == 8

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
    rng = random.Random(3)
    for _ in range(4):
        order = list(range(8))
        rng.shuffle(order)
        assert partial_text(counter.partials(fold_left(order))) == expected
        # A merged result travels between merge stages as a pickle.
        assert partial_text(counter.partials(pickle.loads(pickle.dumps(tree(order))))) == expected


def test_malformed_or_foreign_counts_are_refused(partition_counts):
    counter, blobs = partition_counts
    counts = pickle.loads(blobs[0])
    state = counts.__getstate__()
    with pytest.raises(TypeError, match="merged partition counts"):
        counter.partials({"value_span_rule": "[]"})
    broken = list(state)
    broken[3] = [(99, 1, b"", b"")]  # a categorical-numeric tally of a column that does not exist
    bad = _PartitionCounts.__new__(_PartitionCounts)
    with pytest.raises(ValueError, match="Malformed partition counts"):
        bad.__setstate__(tuple(broken))
    cells = list(state[4][0])
    cells[5] = (b"\xff" * 8, b"\x01" + b"\x00" * 7, b"\x00" * 8, b"\x00" * 4)  # a cell past the ids
    broken = list(state)
    broken[4] = [tuple(cells)] + list(state[4][1:])
    with pytest.raises(ValueError, match="Malformed partition counts"):
        bad.__setstate__(tuple(broken))
    other = _BatchCounter(type(counter.miner)(
        columns=["a"], bucket_columns=[], buckets={}, categorical_columns=[], categorical_categories={},
        numerical_range_columns=[], catcat_distribution_columns=[]))
    with pytest.raises(ValueError, match="different miners"):
        counter.partials(pickle.loads(pickle.dumps(other_counts(other))))
    with pytest.raises(ValueError, match="different miners"):
        counts += other_counts(other)
    # Wrong calls are told in Python's words, without the values passed.
    with pytest.raises(TypeError, match=r"^_PartitionCounts.__iadd__\(\) takes 2 positional arguments but 3 were given$"):
        counts.__iadd__(counts, "secret")
    with pytest.raises(ValueError, match="^Malformed partition counts$"):
        bad.__setstate__("secret")


def other_counts(counter):
    import pyarrow as pa

    batch = pa.RecordBatch.from_arrays([pa.array([1.0, 2.0])], names=["c0"])
    return pickle.loads(next(iter(counter(iter([batch])))).column(0)[0].as_py())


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

"""A caller's code that empties or grows a list or dict while a native loop reads it gets Python's
own answer (an exception, or a result from what the container held), never a crash. Each case
runs in a child interpreter under PYTHONMALLOC=debug, where a read of freed memory fails loudly
rather than silently reading what happens to be there."""
import os
import subprocess
import sys
import textwrap

import pytest

# Shared by every case. `meddle(container)` does to a list or dict what the case's HOW says:
# "clear" empties it, "grow" adds 5,000 items (which moves a list's item array). `outcome` runs
# the call and reports which Python answer it gave; anything else propagates and fails the child.
PRELUDE = r'''
import sys
import pandas as pd
from pyspark.sql import DataFrame
from pyspark.sql.types import LongType, StringType, StructField, TimestampType

def meddle(container):
    if HOW == "clear":
        container.clear()
    elif isinstance(container, list):
        container.extend(f"grown {i}" for i in range(5000))
    else:
        container.update((f"grown {i}", i) for i in range(5000))

def outcome(call, *allowed):
    try:
        result = call()
    except allowed as error:
        print("raised", type(error).__name__)
        return error
    print("returned")
    return result

class Schema:
    def __init__(self, fields):
        self.fields = fields

class Counted(DataFrame):
    """A counted frame without a JVM: its schema's fields, its columns and a pandas frame."""
    def __new__(cls, *args, **kwargs):
        return object.__new__(cls)

    def __init__(self, fields, frame, on_to_pandas=None):
        self._fields, self._frame, self._on_to_pandas = fields, frame, on_to_pandas

    @property
    def schema(self):
        return Schema(self._fields)

    @property
    def columns(self):
        return [field.name for field in list(self._fields)]

    def toPandas(self):
        if self._on_to_pandas is not None:
            self._on_to_pandas()
        return self._frame.copy()

class MeddlingField(StructField):
    """A field whose dataType meddles with the list of fields it stands in."""
    @property
    def dataType(self):
        meddle(self.fields)
        return StringType()

    @dataType.setter
    def dataType(self, value):
        pass

class MeddlingKey(str):
    """A dict key equal to its text whose == meddles with the dict it keys."""
    def __eq__(self, other):
        meddle(self.mapping)
        return str(self) == other

    __hash__ = str.__hash__

def counted_values(fields):
    return Counted(fields, pd.DataFrame({"v": ["a", "b"], "count": [1, 2]}))
'''

HOWS = ("clear", "grow")

# (case, code): the code runs after the prelude with HOW set, calls the site through `outcome`
# with the exceptions it may answer, and checks what it can of a result.
CASES = [
    # ---- counted frames brought to the driver
    ("counted_to_pandas: a field's dataType meddles with the fields", '''
        from vesk_kelo_utils.drift.batch.util import constraint_utils as cu
        fields = [StructField("v", StringType()), StructField("count", LongType())]
        fields[0] = MeddlingField("v", StringType())
        fields[0].fields = fields
        got = outcome(lambda: cu.counted_to_pandas(counted_values(fields)))
        assert got["count"].tolist() == [1, 2]
        '''),
    ("counted_to_pandas: toPandas() meddles with the fields", '''
        from vesk_kelo_utils.drift.batch.util import constraint_utils as cu
        fields = [StructField("v", StringType()), StructField("count", LongType())]
        frame = Counted(fields, pd.DataFrame({"v": ["a", "b"], "count": [1, 2]}), lambda: meddle(fields))
        got = outcome(lambda: cu.counted_to_pandas(frame, folds={"count": "sum"}))
        assert got["count"].tolist() == [1, 2]
        '''),
    ("counted_to_pandas: a folds key's == meddles with the folds", '''
        from vesk_kelo_utils.drift.batch.util import constraint_utils as cu
        fields = [StructField("v", StringType()), StructField("count", LongType())]
        folds = {}
        key = MeddlingKey("count")
        key.mapping = folds
        folds[key] = "sum"
        del key  # the dict holds it alone
        got = outcome(lambda: cu.counted_to_pandas(counted_values(fields), folds=folds))
        assert got["count"].tolist() == [1, 2]
        '''),
    # ---- service core: constraints and the shift detector
    ("CategoricalValueSpanRule.check_violations: a ranges key's int() meddles with the ranges", '''
        from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
        class MeddlingNumber:
            """A stored category key whose integer value meddles with the mapping it keys."""
            def __init__(self, value):
                self.value = value
            def __int__(self):
                meddle(self.mapping)
                return self.value
            __index__ = __int__
            def __hash__(self):
                return hash(self.value)
            def __eq__(self, other):
                return other == self.value
        ranges = {}
        key = MeddlingNumber(1)
        key.mapping = ranges
        ranges[key] = [{"min": 0, "max": 10, "count": 2}]
        ranges["".join(["2"])] = [{"min": 0, "max": 10, "count": 1}]
        del key  # the dict holds it alone
        rule = CategoricalValueSpanRule()
        rule.from_json({"id": "gs-1", "kind": "two_column", "columns": ["s", "t"],
                        "content": {"source_column": "s", "target_column": "t", "ranges": ranges}})
        payload = pd.DataFrame({"s": [1, 1, 2], "t": [5, 500, 700], "scoring_id": [0, 1, 2]})
        result = payload[["scoring_id"]].copy()
        got = outcome(lambda: rule.check_violations(payload, result), KeyError)
        if not isinstance(got, KeyError):
            # The key's text names no number: it selects no row, whatever its int() gives.
            assert result.loc[result[rule.id] == 1, "scoring_id"].tolist() == [2]
        '''),
    ("PairFrequencyRule lift: a support's product meddles with the supports", '''
        from service.core.constraints.pair_frequency_rule import PairFrequencyRule
        class MeddlingShare(float):
            """A support whose product meddles with the mapping it stands in."""
            def __mul__(self, other):
                meddle(self.mapping)
                return float(self) * other
        source = {}
        share = MeddlingShare(0.5)
        share.mapping = source
        source["".join(["a"])] = share
        source["".join(["b"])] = 0.25
        del share  # the dict holds it alone
        lift = PairFrequencyRule()._PairFrequencyRule__get_lift
        got = outcome(lambda: lift(source, {"x": 0.5, "y": 0.25}))
        assert got == {"a": {"x": 0.25, "y": 0.125}, "b": {"x": 0.125, "y": 0.0625}}
        '''),
    ("a kind's check: a stored key's == replaces the payload value it meets", '''
        from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
        class Key(str):
            """A stored category whose == replaces, in place, the payload value it meets."""
            def __eq__(self, other):
                if isinstance(other, Odd):
                    payload["s"].values[0] = None if HOW == "clear" else "".join(["grown"])
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        class Odd:
            def __eq__(self, other):
                return NotImplemented
            def __hash__(self):
                return hash("a")
        payload = pd.DataFrame({"s": pd.Series([None] * 3, dtype=object), "t": [5.5, 500.5, 7.5],
                                "scoring_id": [0, 1, 2]})
        payload["s"].values[:] = [Odd(), "a", "a"]  # the Odd value is held by the payload alone
        rule = CategoricalValueSpanRule()
        rule.from_json({"id": "gs", "kind": "two_column", "columns": ["s", "t"],
                        "content": {"source_column": "s", "target_column": "t",
                                    "ranges": {Key("a"): [{"min": 0.0, "max": 10.0, "count": 2}]}}})
        result = payload[["scoring_id"]].copy()
        outcome(lambda: rule.check_violations(payload, result))
        assert result[rule.id].tolist()[1] == 1
        '''),
    ("a kind's check: a stored key's == frees a value remembered by address", '''
        from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
        calls = [0]
        class Key(str):
            """A stored category whose == frees a payload value the check remembers by address and
            puts a new text of the same size in the column, where it may take that address."""
            def __eq__(self, other):
                calls[0] += 1
                if calls[0] == 2:
                    column = payload["s"].values
                    column[0] = None if HOW == "clear" else 0  # neither allocates
                    column[2] = "".join(["x", "y"])
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        payload = pd.DataFrame({"s": pd.Series([None] * 3, dtype=object), "t": [5.5, 5.5, 500.5],
                                "scoring_id": [0, 1, 2]})
        # Two equal texts, each held by the column alone.
        payload["s"].values[:] = ["".join(["a", "b"]), "".join(["a", "b"]), "c"]
        rule = CategoricalValueSpanRule()
        rule.from_json({"id": "gs", "kind": "two_column", "columns": ["s", "t"],
                        "content": {"source_column": "s", "target_column": "t",
                                    "ranges": {Key("ab"): [{"min": 0.0, "max": 10.0, "count": 2}]}}})
        result = payload[["scoring_id"]].copy()
        outcome(lambda: rule.check_violations(payload, result))
        # The new text is no key: its row is never taken for the one whose address it got.
        assert "gs" not in result or result["gs"].isna().all()
        '''),
    # ---- service runtime: indirect bias
    ("GroupMapper.get_bins_mapping: a bin's item access meddles with the bins", '''
        from service.runtime.indirect_bias.utils.group_mapper import GroupMapper
        class MeddlingBin(list):
            """A [lo, hi] bin whose item access meddles with the list of bins it stands in."""
            def __getitem__(self, index):
                meddle(self.bins)
                return list.__getitem__(self, index)
        bins = [MeddlingBin([0, 5]), [6, 9], [10, 20]]
        bins[0].bins = bins
        frame = pd.DataFrame({"x": [1, 2, 7, 12, 15]})
        got = outcome(lambda: GroupMapper.get_bins_mapping(frame, "x", bins=bins))
        assert [(r["feature_value"], r["relative_weight"]) for r in got] == [
            ([0, 5], 0.4), ([6, 9], 0.2), ([10, 20], 0.4)]
        '''),
    ("ProxyBiasHelper.compute_correlated_attr_distribution: a class label's hash meddles with "
     "the favourable classes", '''
        from service.runtime.indirect_bias.utils.proxy_bias_helper import ProxyBiasHelper
        class MeddlingLabel(str):
            """A class label whose hash meddles with the list of labels it stands in."""
            def __hash__(self):
                meddle(self.labels)
                return str.__hash__(self)
        favourable = [MeddlingLabel("yes"), "maybe"]
        favourable[0].labels = favourable
        data = pd.DataFrame({"g": ["m", "m", "m", "f"], "a": ["x", "x", "z", "x"],
                             "y": ["yes", "maybe", "no", "yes"]})
        mapping = {"feature_value": "m",
                   "correlations": [{"feature": "a", "values": [{"feature_value": "x"}]}]}
        config = {"parameters": {"features": [
            {"feature": "g", "majority": ["m"], "minority": ["f"], "correlated_majority": [mapping]}]}}
        inputs = {"class_label": "y", "favourable_class": favourable, "unfavourable_class": ["no"]}
        got = outcome(lambda: ProxyBiasHelper.compute_correlated_attr_distribution(
            data, config, inputs, "g", "m", True))
        assert [(r["label"], r["count"]) for r in got["a"]] == [("yes", 1), ("maybe", 1)]
        '''),
    # ---- drift batch: the one-pass miner
    ("SinglePassMiner(rows): a bucket index's float() meddles with its row", '''
        from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
        from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner
        from vesk_kelo_utils.drift.batch.util.constants import ColumnType

        class Bucket:
            def __float__(self):
                meddle(self.row)
                return 0.0

        x = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
        x.is_integer = True
        miner = SinglePassMiner(["x_buckets", "c"], ["x_buckets"], {"x": [(0, 5)]}, ["c"],
                                {"c": ["a"]}, [x], [("c", "c")])
        row = [Bucket(), "".join(["a", "b"])]  # the category is held by the row alone
        row[0].row = row
        got = outcome(lambda: miner(iter([row])))
        assert got[0] == {"value_span_rule": '[{"x_buckets":0.0,"counts":1}]'}
        assert got[-1]["pair_frequency_rule"]["src_unique_counts"] == {"ab": 1}
        '''),
    ("SinglePassMiner(rows): a category met in an earlier row meddles with a later row", '''
        from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
        from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner
        from vesk_kelo_utils.drift.batch.util.constants import ColumnType

        class Category(str):
            """Equal to its text; its == meddles with the row of plain values it is compared in."""
            def __eq__(self, other):
                meddle(later)
                return str.__eq__(self, other)
            __hash__ = str.__hash__

        x = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
        x.is_integer = True
        miner = SinglePassMiner(["x_buckets", "c", "d"], ["x_buckets"], {"x": [(0, 5)]}, ["c", "d"],
                                {"c": ["a"], "d": ["a"]}, [x], [("c", "d")])
        # Plain values, each text held by the row alone; "cd" is read after the == has run.
        later = [0, "".join(["a", "b"]), "".join(["c", "d"])]
        got = outcome(lambda: miner(iter([[0, Category("ab"), "cd"], later])))
        assert got[-1]["pair_frequency_rule"]["actual_joint_counts"] == {"ab": {"cd": 2}}
        '''),
    ("get_label_share_rule: a category's str() meddles with the value counts", '''
        from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner

        class Category:
            def __str__(self):
                meddle(counts)
                return "cat"

        class ValueCounts:
            def to_dict(self):
                return counts  # one it keeps

        class Column:
            name = "c"
            value_counts = ValueCounts()

        many = [int("1" + "0" * 20 + str(i)) for i in range(2)]  # held by the counts alone
        counts = {Category(): many.pop(), "b": many.pop()}
        miner = SinglePassMiner([], [], {}, [], {}, [], [])
        got = outcome(lambda: miner.get_label_share_rule([Column()]))
        assert got[0].content["frequency_distribution"] == {"cat": 10**21 + 1, "b": 10**21}
        '''),
    ("get_pair_frequency_rules: a source value's == meddles with the joint counts' items", '''
        from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner

        class KeptItems:
            def __init__(self, pairs):
                self.kept = pairs

            def items(self):
                return self.kept

        source = MeddlingKey("a")
        pairs = [(source, {"x": 1}), ("b", {"x": 1000, "y": 4000})]
        source.mapping = pairs
        partial = {"pair_frequency_rule": {
            "source_column": "s", "target_column": "t", "src_unique_counts": {"a": 5000, "b": 5000},
            "trgt_unique_counts": {"x": 2000, "y": 8000}, "actual_joint_counts": KeptItems(pairs),
            "row_count": 10000}}
        del source
        miner = SinglePassMiner([], [], {}, [], {}, [], [])
        got = outcome(lambda: miner.get_pair_frequency_rules([partial]))
        assert got[0].content["rare_combinations"] == [{"source_value": "a", "target_values": ["x"]}]
        '''),
    ("_BatchCounter(batches): a stand-in batch whose dictionary values' == meddles with them", '''
        import types
        import pyarrow as pa
        from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import (
            SinglePassMiner, _BatchCounter)

        values = [MeddlingKey("a"), MeddlingKey("a"), "b"]
        for value in values[:2]:
            value.mapping = values

        class Column:
            # Neither a text nor a timestamp type: read through its dictionary.
            type = types.SimpleNamespace(id=-1)

            def slice(self, start, length):
                return self

            def dictionary_encode(self):
                dictionary = types.SimpleNamespace(type=self.type, to_pylist=lambda: values)
                return types.SimpleNamespace(dictionary=dictionary,
                                             indices=pa.array([0, 1, 2], pa.int32()))

        batch = types.SimpleNamespace(num_rows=3, column=lambda k: Column())
        miner = SinglePassMiner(["c"], [], {}, ["c"], {}, [], [("c", "c")])
        # Its buffers would be read in place: only pyarrow's own batches are read at all.
        error = outcome(lambda: _BatchCounter(miner)(iter([batch])), TypeError)
        assert "pyarrow.RecordBatch" in str(error)
        '''),
    # ---- drift batch: learner, columns, entity, ranges and the shift pipeline
    ("ValueSpanRule._check_violations: a stored key's int() meddles with the keys list", '''
        from vesk_kelo_utils.drift.batch.constraints.value_span_rule import ValueSpanRule

        class Stored(dict):
            def keys(self):
                return self.kept

        class Bound:
            def __init__(self, value, kept):
                self.value, self.kept = value, kept

            def __int__(self):
                meddle(self.kept)
                return self.value

        stored = Stored({0: 5, 10: 5, 20: 5})
        stored.kept = []
        stored.kept.extend(Bound(v, stored.kept) for v in (0, 10, 20))  # the list holds them alone
        rule = ValueSpanRule()
        rule.columns = ["x"]
        rule.generate_id()
        rule.content["ranges"] = stored
        payload = pd.DataFrame({"x": [5, 1000]})
        result = pd.DataFrame({rule.id: [False, False]})
        outcome(lambda: rule._check_violations(payload, result))
        assert result[rule.id].tolist() == [False, True]
        '''),
    ("ValueSpanRule._check_violations: the payload's column is not its index's length", '''
        from vesk_kelo_utils.drift.batch.constraints.value_span_rule import ValueSpanRule
        rows = 100_000
        class Payload(pd.DataFrame):
            def __getitem__(self, key):
                column = super().__getitem__(key)
                return column.iloc[:2] if HOW == "clear" else pd.concat([column, column])
        rule = ValueSpanRule()
        rule.columns = ["x"]
        rule.generate_id()
        rule.content["ranges"] = {0: 5, 10: 5}
        payload = Payload({"x": [5] * rows})
        result = pd.DataFrame({rule.id: [False] * rows})
        error = outcome(lambda: rule._check_violations(payload, result), ValueError)
        assert isinstance(error, ValueError)
        '''),
    ("ConstraintLearner.learn_constraints: a read column's str() meddles with the counter's list", '''
        import pyspark.sql.functions as functions
        from vesk_kelo_utils.drift.batch.constraints import learner
        from vesk_kelo_utils.drift.batch.constraints.entity import RuleCoreSet

        class Column:
            def alias(self, *args, **kwargs):
                return self

        functions.col = lambda ref: Column()  # no JVM in the child

        class Name(str):
            def __str__(self):
                meddle(read)
                return str.__str__(self)

        read = []
        read.extend(Name(c) for c in "abc")  # the list holds them alone

        class Counter:
            schema = "c0 binary"

            def __init__(self, miner):
                pass

            def columns(self):
                return read

            def merged(self, rdd):
                return None

            def value_span_rules(self, merged, buckets):
                return []

        class Frame:
            rdd = None

            def select(self, selected):
                self.selected = selected
                return self

            def mapInArrow(self, counter, schema):
                return self

        learner._BatchCounter = Counter
        frame = Frame()
        stage = learner.ConstraintLearner(RuleCoreSet(), frame, ["a", "b", "c"], [], lambda *a, **k: None)
        outcome(lambda: stage.learn_constraints([], {}, False, 10))
        assert len(frame.selected) == 3
        '''),
    # ---- security, fairness and the shared glue
    ("get_aggregate_coefficients: a coefficient's abs() meddles with the matrix", '''
        from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search import ProxySearch
        class Coefficient(float):
            def __abs__(self):
                meddle(matrix)
                return float.__abs__(self)
        matrix = [[Coefficient(-1.0), 2.0], [3.0, -4.0]]
        got = outcome(lambda: ProxySearch.get_aggregate_coefficients(matrix))
        assert got == [4.0, 6.0]
        '''),
    ("a kind's check: a payload object's str() overwrites its own cell", '''
        from service.core.constraints.label_share_rule import LabelShareRule
        class Label:
            def __str__(self):
                payload.iloc[0, 0] = None if HOW == "clear" else "grown"
                return "b"
        rule = LabelShareRule()
        rule.from_json({"id": "ls", "kind": "single_column", "columns": ["c"],
                        "content": {"frequency_distribution": {"a": 1}}})
        # The null keeps rows by position; the label is held by the payload alone.
        payload = pd.DataFrame({"c": [Label(), None, "a"], "scoring_id": [0, 1, 2]})
        result = payload[["scoring_id"]].copy()
        outcome(lambda: rule.check_violations(payload, result))
        assert result["ls"].tolist()[0] == 1 and result["ls"].count() == 1
        '''),
    ("a kind's check: a repeated label's column read meddles with the positions handed out", '''
        import numpy as np
        from service.core.constraints.label_share_rule import LabelShareRule
        class Handed(np.ndarray):
            """Positions whose tolist() is a list the labels keep."""
            def tolist(self):
                return Labels.kept
        class Labels(pd.Index):
            kept = None
            def get_indexer_for(self, target):
                indexer = pd.Index.get_indexer_for(self, target)
                Labels.kept = indexer.tolist()
                return indexer.view(Handed)
        class Payload(pd.DataFrame):
            @property
            def columns(self):
                return Labels._simple_new(pd.DataFrame.columns.__get__(self)._values)
            def _ixs(self, i, axis=0):
                meddle(Labels.kept)
                return super()._ixs(i, axis)
        payload = Payload([["a", "b", 0], [None, "a", 1], ["z", "z", 2]])
        pd.DataFrame.columns.__set__(payload, pd.Index(["c", "c", "scoring_id"]))
        rule = LabelShareRule()
        rule.from_json({"id": "ls", "kind": "single_column", "columns": ["c"],
                        "content": {"frequency_distribution": {"a": 1}}})
        result = pd.DataFrame({"scoring_id": [0, 1, 2]})
        # A repeated label reads a frame, which has no dtype: pandas' own answer, as for any frame.
        outcome(lambda: rule.check_violations(payload, result), AttributeError)
        '''),
    ("a kind's check: a payload object's str() rewrites the kept positions being read", '''
        import numpy as np
        from service.core.constraints.label_share_rule import LabelShareRule
        kept = np.array([0, 2], dtype=np.int64)  # the rows the check reads, the caller's array
        class Label:
            def __str__(self):
                kept[1] = -1 if HOW == "clear" else 10**9
                return "b"
        rule = LabelShareRule()
        rule.from_json({"id": "ls", "kind": "single_column", "columns": ["c"],
                        "content": {"frequency_distribution": {"a": 1}}})
        payload = pd.DataFrame({"c": [Label(), None, "a"], "scoring_id": [0, 1, 2]})
        result = payload[["scoring_id"]].copy()
        outcome(lambda: rule._check_kept_rows(payload, result, kept), IndexError)
        '''),
    ("a kind's check: the payload's len() is not its columns' length", '''
        from service.core.constraints.label_share_rule import LabelShareRule
        rows = 100_000
        class Payload(pd.DataFrame):
            def __len__(self):
                return 1 if HOW == "clear" else 2 * rows
        rule = LabelShareRule()
        rule.from_json({"id": "ls", "kind": "single_column", "columns": ["c"],
                        "content": {"frequency_distribution": {"a": 1}}})
        payload = Payload({"c": ["a", "b"] + [None] * (rows - 2), "scoring_id": range(rows)})
        result = pd.DataFrame({"scoring_id": range(rows)})
        outcome(lambda: rule.check_violations(payload, result), IndexError, ValueError, KeyError)
        '''),
]


def run_child(code, how):
    source = f"HOW = {how!r}\n" + PRELUDE + textwrap.dedent(code)
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300,
                          env=env)


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("code", [pytest.param(code, id=case) for case, code in CASES])
def test_caller_code_meddling_with_a_container_gets_a_python_answer(code, how):
    proc = run_child(code, how)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.split()[:1] in (["returned"], ["raised"]), proc.stdout


# ---- Collections: any allocation of a container may start a collection of the cyclic garbage
# collector, which runs finalisers, weakref callbacks and gc.callbacks of unrelated objects, a
# caller's code however the native loop got there (an error raised and cleared, a copy). Each case
# runs its call once for every collection that native code starts directly under it, with the
# case's `meddle` run at that collection by a gc callback standing in for any finaliser, and checks
# every result.
COLLECTION_PRELUDE = r'''
import gc
import sys
import pandas as pd

def at_each_collection(make):
    """make() gives a fresh (call, meddle). Runs call() once per collection that native code starts
    while call's own frame is the innermost, meddling at that one, until a run meets none. Each
    collection leaves new containers behind, more than the frees before the next allocation, so
    that the next container allocated, however briefly, starts another collection."""
    results = []
    for k in range(1, 10_000):
        call, meddle = make()
        met = [0]
        left = []
        def callback(phase, info):
            if phase == "stop":
                left.extend([] for _ in range(50))
                return
            frame = sys._getframe().f_back
            if frame is None or frame.f_code is not call.__code__:
                return
            met[0] += 1
            if met[0] == k:
                meddle()
        gc.callbacks.append(callback)
        threshold = gc.get_threshold()
        gc.set_threshold(1)
        try:
            result = call()
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(callback)
        if met[0] < k:
            return results
        results.append(result)

def fresh(text):
    return "".join(list(text))  # a text object of its own, held by whoever it is handed to

def lone_surrogate():
    return chr(0xD800) + "x"  # as json.loads gives "\ud800x": its strict UTF-8 read raises
'''

LABEL_SHARE_COLLECTIONS = '''
from service.core.constraints.label_share_rule import LabelShareRule

class Label:
    def __str__(self):
        return "zz"

def reuse_its_address(cells):
    freed = id(cells[0])
    cells[0] = "aa"  # frees the payload's own "aa"
    # New unseen texts of its size, until one takes its address (the allocator hands out the
    # blocks of a few pools first), which goes into a later row.
    made = [None] * 100_000
    for i in range(len(made)):
        made[i] = chr(97 + i % 26) + chr(98 + i // 26 % 26)
        if id(made[i]) == freed:
            cells[2] = made[i]
            return
    cells[2] = "zz"

# values, what meddle does to the payload column's cells, the marks that are right whatever the
# moment it does so
SCENARIOS = {
    # A new unseen text may take the address of a remembered one.
    "remembered text replaced": (lambda: [fresh("aa"), lone_surrogate(), fresh("qq")],
                                 reuse_its_address, [False, True, True]),
    # The text whose read raised is freed under the loop.
    "text being read replaced": (lambda: [lone_surrogate(), fresh("aa"), fresh("qq")],
                                 lambda cells: cells.__setitem__(0, fresh("zz")),
                                 [True, False, True]),
    # A later value of another type has every remembered text held.
    "remembered text replaced before a held one": (lambda: [fresh("aa"), lone_surrogate(), Label()],
                                                   lambda cells: cells.__setitem__(0, "aa"),
                                                   [False, True, True]),
}

rule = LabelShareRule()
rule.from_json({"id": "ls", "kind": "single_column", "columns": ["c"],
                "content": {"frequency_distribution": {"aa": 1}}})
for dtype in ("object", "string[python]"):
    values, replace, right = SCENARIOS[SCENARIO]

    def make():
        payload = pd.DataFrame({"c": pd.Series(values(), dtype=dtype), "scoring_id": [0, 1, 2]})
        result = payload[["scoring_id"]].copy()
        cells = payload["c"].to_numpy() if dtype == "object" else payload["c"].array._ndarray

        def call():
            rule.check_violations(payload, result)
            return [mark == 1.0 for mark in result["ls"].tolist()]

        return call, lambda: replace(cells)

    results = at_each_collection(make)
    assert results and all(marks == right for marks in results), (dtype, results)
print("ok")
'''

COLLECTION_CASES = {
    **{f"a kind's check: {scenario}": f"SCENARIO = {scenario!r}\n" + LABEL_SHARE_COLLECTIONS
       for scenario in ("remembered text replaced", "text being read replaced",
                        "remembered text replaced before a held one")},
    "SinglePassMiner(rows): a list row's copy meets a collection that empties it": '''
from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner
from vesk_kelo_utils.drift.batch.util.constants import ColumnType

class Bucket(float):
    """Not a plain float: its row is read from a copy."""

x = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
x.is_integer = True
# Wide enough that the copy's tuple is allocated anew, not taken from the interpreter's free list.
padding = [f"p{i}" for i in range(30)]
miner = SinglePassMiner(["x_buckets", "c", *padding], ["x_buckets"], {"x": [(0, 5)]}, ["c"],
                        {"c": ["a"]}, [x], [("c", "c")])

def make():
    row = [Bucket(0.0), fresh("ab"), *map(fresh, padding)]  # the values are held by the row alone

    def call():
        try:
            return miner(iter([row]))[-1]["pair_frequency_rule"]["src_unique_counts"]
        except ValueError:  # emptied before it was read: a row of the wrong length
            return "refused"

    return call, row.clear

results = at_each_collection(make)
assert results and set(map(str, results)) <= {"{'ab': 1}", "refused"}, results
print("ok")
''',
    "SinglePassMiner(rows): a list row's finaliser sees the collector as the caller left it": '''
import numpy as np
from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner
from vesk_kelo_utils.drift.batch.util.constants import ColumnType

class Row(list):
    """Dropped by the miner once read: its finaliser runs then."""
    seen = []
    turn_off = False

    def __del__(self):
        Row.seen.append(gc.isenabled())
        if Row.turn_off:
            gc.disable()

x = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
x.is_integer = True
miner = SinglePassMiner(["x_buckets", "c"], ["x_buckets"], {"x": [(0, 5)]}, ["c"], {"c": ["a"]},
                        [x], [("c", "c")])

def rows(first=np.int64(7)):
    # A numpy scalar first, so that every row is read from a copy; a float, so that every row is
    # read in place.
    yield Row([first, "a"])
    for i in range(49):
        yield Row([float(i % 5), "ab"[i % 2]])

for first in (np.int64(7), 7.0):
    Row.seen.clear()
    Row.turn_off = False
    miner(rows(first))
    assert Row.seen == [True] * 50, Row.seen
    Row.seen.clear()
    Row.turn_off = True
    miner(rows(first))
    assert Row.seen == [True] + [False] * 49 and not gc.isenabled(), Row.seen
    gc.enable()
print("ok")
''',
    "SinglePassMiner(rows): a column name of the caller's is formatted with the collector running": '''
from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner
from vesk_kelo_utils.drift.batch.util.constants import ColumnType

class Name(str):
    """A column name whose formatting is the caller's code (as a StrEnum member's is)."""
    seen = []

    def __str__(self):
        Name.seen.append(gc.isenabled())
        gc.disable()
        return str.__str__(self)

    def __format__(self, spec):
        return format(str(self), spec)

x = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
bucket = Name("x_buckets")
miner = SinglePassMiner([bucket, "c"], [bucket], {"x": [(0, 5)]}, ["c"], {"c": ["a"]}, [x], [])
for row in (["a", "a"], [1.0, "a"], [None, "a"]):  # a text in the bucket column: read in place
    Name.seen.clear()
    try:
        miner(iter([[0.0, "a"], row, ["text", "a"]]))
    except TypeError as e:
        assert str(e) == "Bucket column x_buckets holds a value that is not a number", e
    else:
        raise AssertionError("a text bucket index was counted")
    assert Name.seen and all(Name.seen) and not gc.isenabled(), Name.seen
    gc.enable()
print("ok")
''',
}


@pytest.mark.parametrize("case", list(COLLECTION_CASES))
def test_caller_code_run_by_a_collection_changes_no_result(case):
    source = COLLECTION_PRELUDE + textwrap.dedent(COLLECTION_CASES[case])
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.split() == ["ok"], proc.stdout

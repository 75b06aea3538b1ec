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
    # ---- service runtime: indirect bias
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
    ("_BatchCounter(batches): a dictionary value's == meddles with the values listed", '''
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
        # Every value is counted; only then is a text subclass refused, as the counts are encoded.
        error = outcome(lambda: _BatchCounter(miner)(iter([batch])), TypeError)
        assert "cannot leave its partition" in str(error)
        '''),
    # ---- drift batch: learner, columns, entity, ranges and the shift pipeline
    # ---- security, fairness and the shared glue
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

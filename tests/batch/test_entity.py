"""RuleCoreSet: ordered columns and constraints, group queries and the constraints document."""
import json
import uuid
from collections import OrderedDict

import pytest

from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.entity import RuleCoreSet
from vesk_kelo_utils.drift.batch.constraints.grouped_span_rule import CategoricalValueSpanRule
from vesk_kelo_utils.drift.batch.constraints.label_share_rule import LabelShareRule
from vesk_kelo_utils.drift.batch.constraints.pair_frequency_rule import PairFrequencyRule
from vesk_kelo_utils.drift.batch.constraints.value_span_rule import ValueSpanRule
from vesk_kelo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName

from batch_helpers import summary


class Fake:
    def __init__(self, id, name=ConstraintName.LABEL_SHARE_RULE, kind=ConstraintKind.SINGLE_COLUMN,
                 columns=("c",), learned=True, doc=True):
        self.id, self.name, self.kind, self.columns = id, name, kind, list(columns)
        self.constraint_learned = learned
        self.doc = doc
        self.to_json_calls = 0

    def to_json(self):
        self.to_json_calls += 1
        return {"name": self.name.value, "id": self.id} if self.doc else None


def test_new_set():
    a, b = RuleCoreSet(), RuleCoreSet()
    assert isinstance(a.id, uuid.UUID) and a.id.version == 4 and a.id != b.id
    assert (a.version, a.summary_stats, a.user_inputs) == ("0.02_batch", None, {})
    assert isinstance(a.columns, OrderedDict) and not a.columns and not a.constraints
    assert a.to_json() == {"id": str(a.id), "version": "0.02_batch", "columns": [], "constraints": [],
                           "user_inputs": {}}


def test_add_and_delete_keep_order():
    s = RuleCoreSet()
    unlearned = Fake("a", learned=False)
    s.add_ctr(unlearned)
    assert not s.constraints
    unlearned.constraint_learned = True
    for ct in (unlearned, Fake("b"), Fake("c")):
        s.add_ctr(ct)
    replacement = Fake("a")
    s.add_ctr(replacement)
    assert list(s.constraints) == ["a", "b", "c"] and s.constraints["a"] is replacement
    s.del_ctr("a")
    s.add_ctr(replacement)
    assert list(s.constraints) == ["b", "c", "a"]

    first, second = DataColumn("x", ColumnType.CATEGORICAL), DataColumn("x", ColumnType.CATEGORICAL)
    s.add_cl(first)
    s.add_cl(DataColumn("y", ColumnType.CATEGORICAL))
    s.add_cl(second)
    assert list(s.columns) == ["x", "y"] and s.columns["x"] is second
    with pytest.raises(KeyError):
        s.del_ctr("zz")
    with pytest.raises(KeyError):
        s.del_cl(name="zz")
    assert list(s.constraints) == ["b", "c", "a"] and list(s.columns) == ["x", "y"]


def test_queries():
    s = RuleCoreSet()
    assert all(q() == {} for q in (s.single_column_constraints, s.two_column_constraints, s.get_label_share_rules,
                                  s.get_value_span_rules, s.get_pair_frequency_rules, s.get_grouped_span_rules))
    assert s.get_constraints_for_column("any") == {}
    cts = [
        Fake("ls", ConstraintName.LABEL_SHARE_RULE, columns=["Age"]),
        Fake("vs", ConstraintName.VALUE_SPAN_RULE, columns=["wage"]),
        Fake("pf", ConstraintName.PAIR_FREQUENCY_RULE, ConstraintKind.TWO_COLUMN, ["age", "income"]),
        Fake("gs", ConstraintName.GROUPED_SPAN_RULE, ConstraintKind.TWO_COLUMN, ["straße", "x"]),
        Fake("text", "label_share_rule", "single_column"),  # texts instead of members
    ]
    for ct in cts:
        s.add_ctr(ct)
    assert list(s.single_column_constraints()) == ["ls", "vs"]
    assert list(s.two_column_constraints()) == ["pf", "gs"]
    assert list(s.get_label_share_rules()) == ["ls"] and list(s.get_value_span_rules()) == ["vs"]
    assert list(s.get_pair_frequency_rules()) == ["pf"] and list(s.get_grouped_span_rules()) == ["gs"]
    assert list(s.get_constraints_for_column("AGE")) == ["ls", "pf"]
    assert s.get_constraints_for_column("STRASSE") == {}
    assert s.get_constraints_for_name(ConstraintName.GROUPED_SPAN_RULE)["gs"] is cts[3]
    assert s.get_constraints_for_name(ConstraintName.VALUE_SHAPE_RULE) is None
    result = s.get_label_share_rules()
    del result["ls"]
    assert "ls" in s.constraints


def test_document_skips_constraints_without_json():
    s = RuleCoreSet()
    with_doc, without = Fake("a"), Fake("b", doc=False)
    s.add_ctr(with_doc)
    s.add_ctr(without)
    s.user_inputs = {"max_ranges_modifier": 1.0}
    doc = s.to_json()
    assert [c["id"] for c in doc["constraints"]] == ["a"] and doc["user_inputs"] is s.user_inputs
    assert (with_doc.to_json_calls, without.to_json_calls) == (2, 1)


@pytest.mark.parametrize("version", ["0.02_Batch", "0.02_batch ", None])
def test_unsupported_version(version):
    s = RuleCoreSet()
    before = s.id
    doc = {} if version is None else {"version": version}
    with pytest.raises(Exception, match=f"This version of constraints json - {version} - is not supported."):
        s.from_json(doc)
    assert s.id == before


def test_version_not_text_and_missing_keys():
    with pytest.raises(AttributeError):
        RuleCoreSet().from_json({"version": 2})
    s = RuleCoreSet()
    s.from_json({"version": "anything batch"})
    assert s.id is None and s.to_json()["id"] == "None"
    assert (s.columns, s.constraints, s.user_inputs) == ({}, {}, {})


def learned_set():
    s = RuleCoreSet()
    cont = DataColumn("income", ColumnType.NUMERIC_CONTINUOUS)
    cont.summary = summary()
    cont.set_numeric_stats(10, 0.01)
    s.add_cl(cont)
    for name, dtype in (("region", ColumnType.CATEGORICAL), ("kids", ColumnType.NUMERIC_DISCRETE)):
        s.add_cl(DataColumn(name, dtype))
    span = ValueSpanRule()
    span.columns = ["income"]
    span.generate_id()
    span.content["ranges"] = {0.0: 4, 2.5: 6}
    span.constraint_learned = True
    label = LabelShareRule()
    label.columns, label.content = ["region"], {"frequency_distribution": {"north": 3}}
    label.generate_id()
    label.constraint_learned = True
    pair = PairFrequencyRule()
    pair.columns = ["region", "kids"]
    pair.content = {"source_column": "region", "target_column": "kids",
                    "rare_combinations": [{"source_value": "north", "target_values": ["3"]}]}
    pair.generate_id()
    pair.constraint_learned = True
    grouped = CategoricalValueSpanRule()
    grouped.columns = ["region", "income"]
    grouped.content = {"source_column": "region", "target_column": "income",
                       "ranges": {"north": [{"min": 1.0, "max": 2.0, "count": 3}]}}
    grouped.generate_id()
    grouped.constraint_learned = True
    for ct in (span, label, pair, grouped):
        s.add_ctr(ct)
    s.user_inputs = {"enable_two_col_learner": True, "categorical_unique_threshold": 0.1,
                     "max_distinct_categories": 100, "max_ranges_modifier": 1.0,
                     "tail_discard_threshold": 0.01, "user_overrides": []}
    return s


def test_document_round_trip():
    s = learned_set()
    text = json.dumps(s.to_json())
    back = RuleCoreSet()
    assert back.from_json(json.loads(text)) is None
    assert json.dumps(back.to_json()) == text
    assert back.id == str(s.id) and list(back.columns) == ["income", "region", "kids"]
    assert [type(c) for c in back.constraints.values()] == [ValueSpanRule, LabelShareRule, PairFrequencyRule,
                                                          CategoricalValueSpanRule]
    income = back.columns["income"]
    assert income.dtype is ColumnType.NUMERIC_CONTINUOUS and income.splits == [] and income.count_actual is None
    assert back.columns["kids"].min is None and not hasattr(back.columns["region"], "min")


def test_reader_skips_in_memory_kinds_and_unlearned():
    doc = {"version": "0.02_batch", "id": "s", "constraints": [
        {"name": "value_shape_rule", "id": "x"},
        {"name": "grouped_shape_rule", "id": "y"},
        {"name": "label_share_rule", "id": "l", "kind": "single_column", "columns": ["a"], "content": {}},
    ]}
    s = RuleCoreSet()
    s.from_json(doc)
    assert list(s.constraints) == ["l"]
    with pytest.raises(ValueError):
        RuleCoreSet().from_json({"version": "batch", "constraints": [{"name": "nope"}]})
    with pytest.raises(ValueError):
        RuleCoreSet().from_json({"version": "batch", "columns": [{"name": "a", "dtype": "text"}]})
    with pytest.raises(TypeError, match="Argument 'name'"):
        RuleCoreSet().from_json({"version": "batch", "columns": [{"dtype": "categorical"}]})


def test_set_learned_on_spark_round_trips(spark):
    """The stand-in kinds learn on a real frame and come back from the document."""
    from pyspark.ml.feature import Bucketizer

    rows = [("north", 1.0, "own"), ("north", 2.0, "rent"), ("south", 7.5, "own"), ("south", 9.0, "own")]
    frame = spark.createDataFrame(rows, "region string, income double, housing string").repartition(2)
    s = RuleCoreSet()
    region, housing = DataColumn("region", ColumnType.CATEGORICAL), DataColumn("housing", ColumnType.CATEGORICAL)
    for col in (region, housing):
        col.compute_stats(frame, 4, 10)
        s.add_cl(col)
    income = DataColumn("income", ColumnType.NUMERIC_CONTINUOUS)
    income.summary = summary()
    income.set_numeric_stats(10, 0.01)
    assert list(income.splits) == [0.0, 2.5, 5.0, 7.5, 10.0]
    s.add_cl(income)
    frame = Bucketizer(splits=list(income.splits), inputCol="income", outputCol="income_buckets").transform(frame)
    for ct, kwargs in (
        (LabelShareRule(), {"column": region, "training_data": frame}),
        (ValueSpanRule(), {"column": income, "training_data": frame}),
        (PairFrequencyRule(), {"source_column": region, "target_column": housing, "training_data": frame,
                               "total_rows": 4}),
        (CategoricalValueSpanRule(), {"source_column": region, "target_column": income, "training_data": frame,
                                      "total_rows": None}),
    ):
        ct.learn_constraints(**kwargs)
        s.add_ctr(ct)
    assert [c.name for c in s.constraints.values()] == [ConstraintName.LABEL_SHARE_RULE,
                                                        ConstraintName.VALUE_SPAN_RULE,
                                                        ConstraintName.PAIR_FREQUENCY_RULE,
                                                        ConstraintName.GROUPED_SPAN_RULE]
    assert s.get_value_span_rules().popitem()[1].content["ranges"] == {0.0: 2, 7.5: 2}
    text = json.dumps(s.to_json())
    back = RuleCoreSet()
    back.from_json(json.loads(text))
    assert json.dumps(back.to_json()) == text

"""ValueSpanRule: learning from a real Bucketizer's buckets, checking payloads, JSON and pickling."""
import json
import pickle

import numpy as np
import pandas as pd
import pytest

from vesk_kelo_utils.drift.batch.constraints import value_span_rule as vsr_module
from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.rule_core import RuleCore
from vesk_kelo_utils.drift.batch.constraints.span_algebra import Range, merge_ranges
from vesk_kelo_utils.drift.batch.constraints.value_span_rule import ValueSpanRule
from vesk_kelo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName
from vesk_kelo_utils.drift.batch.util.constraint_utils import get_limits_with_buffer


def rule(ranges, column="x"):
    r = ValueSpanRule()
    r.columns = [column]
    r.generate_id()
    r.content["ranges"] = ranges
    r.constraint_learned = True
    return r


def check(r, values, marked=None, index=None, result_index=None):
    payload = pd.DataFrame({r.columns[0]: values}, index=index)
    result = pd.DataFrame({r.id: False}, index=payload.index if result_index is None else result_index)
    if marked is not None:
        result.loc[marked, r.id] = True
    r._check_violations(payload, result)
    return result[r.id].tolist()


def test_construction():
    r = ValueSpanRule()
    assert isinstance(r, RuleCore)
    assert r.name is ConstraintName.VALUE_SPAN_RULE and r.kind is ConstraintKind.SINGLE_COLUMN
    assert r.content == {} and r.constraint_learned is False


def bucketed(spark, values, splits, dtype="double"):
    from pyspark.ml.feature import Bucketizer

    frame = spark.createDataFrame([(v,) for v in values], f"x {dtype}").repartition(2)
    bucketizer = Bucketizer(splits=splits, inputCol="x", outputCol="x_buckets", handleInvalid="keep")
    return bucketizer.transform(frame)


def learned(frame, splits):
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.splits = splits
    r = ValueSpanRule()
    r.learn_constraints(col, frame)
    return r


def test_learns_bucket_counts_from_bucketizer(spark):
    # Buckets 0 and 2 only; NaN goes to the extra bucket, null has no bucket: both left out.
    frame = bucketed(spark, [1.0, 2.0, 4.9, 10.0, 14.0, float("nan"), None], [0.0, 5.0, 10.0, 15.0])
    r = learned(frame, np.array([0.0, 5.0, 10.0, 15.0]))
    assert r.constraint_learned and r.columns == ["x"] and r.id
    assert r.content["ranges"] == {0.0: 3, 10.0: 2} and list(r.content["ranges"]) == [0.0, 10.0]
    assert all(type(k) is float for k in r.content["ranges"])

    ints = bucketed(spark, [0, 1, 7, 8, 9], [0.0, 3.0, 6.0, 9.0], dtype="bigint")
    r = learned(ints, np.array([0, 3, 6, 9]))
    assert r.content["ranges"] == {0: 2, 6: 3} and all(type(k) is int for k in r.content["ranges"])


def test_no_bucketed_row_leaves_it_unlearned(spark):
    frame = bucketed(spark, [float("nan"), None], [0.0, 5.0, 10.0])
    r = learned(frame, [0.0, 5.0, 10.0])
    assert r.constraint_learned is False and r.content == {}
    assert r.columns == ["x"] and r.id is not None


def test_missing_bucket_column_fails_before_content(spark):
    frame = spark.createDataFrame([(1.0,)], "x double")
    r = ValueSpanRule()
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.splits = [0.0, 1.0, 2.0]
    with pytest.raises(Exception):
        r.learn_constraints(col, frame)
    assert r.columns == ["x"] and r.content == {} and not r.constraint_learned


@pytest.mark.parametrize("ranges, ranges_in", [
    ({"0": 5, "10": 5, "20": 5}, [(0, 10), (10, 20), (20, 30)]),
    ({"0.5": 5, "1": 5, "1.5": 5}, [(0.5, 1.0), (1.0, 1.5), (1.5, 2.0)]),
    ({0.5: 5, 1.0: 5, 1.5: 5}, [(0.5, 1.0), (1.0, 1.5), (1.5, 2.0)]),
    ({"12.0": 5, "13": 5}, [(12.0, 13.0), (13.0, 14.0)]),
    ({0: 5, 10: 5, 30: 5}, [(0, 10), (10, 20), (30, 40)]),
    ({"5": 3}, [(5, 5)]),  # one key: a zero-width range
    # as stores hand keys back: sorted as texts, or by length then bytes
    ({"-5": 5, "0": 5, "10": 5, "5": 5}, [(-5, 0), (0, 5), (5, 10), (10, 15)]),
    ({"0": 5, "5": 5, "-5": 5, "10": 5}, [(-5, 0), (0, 5), (5, 10), (10, 15)]),
    ({"1.5": 5, "0.5": 5, "1": 5}, [(0.5, 1.0), (1.0, 1.5), (1.5, 2.0)]),
])
def test_check_builds_ranges_from_keys(monkeypatch, ranges, ranges_in):
    seen = []

    def spy(ranges_arg, **kwargs):
        seen.append(([(r.min, r.max) for r in ranges_arg], kwargs))
        return merge_ranges(ranges_arg, **kwargs)

    monkeypatch.setattr(vsr_module, "merge_ranges", spy)
    check(rule(ranges), [1.0])
    (built, kwargs), = seen
    assert built == ranges_in and kwargs == {"discard": True}
    assert [type(lo) for lo, _ in built] == [type(lo) for lo, _ in ranges_in]


def test_check_marks_values_outside_buffered_ranges():
    r = rule({"0": 5, "10": 5, "20": 5, "100": 5})
    # merged: [0, 30] and [100, 110]; integer buffers 2 and 1 give [-2, 32] and [99, 111]
    values = [-3, -2, 0, 32, 33, 98, 99, 111, 112, np.nan, 50.5]
    assert check(r, values) == [True, False, False, False, True, True, False, False, True, True, True]


def test_reordered_document_marks_as_written():
    ranges = {str(k): 5 for k in range(-50, 60, 5)}
    del ranges["20"]
    values = [-56, -55, -3, 0, 21, 22.5, 55, 60, 61, np.nan]
    want = check(rule(ranges), values)
    for keys in (sorted(ranges), sorted(ranges, key=lambda k: (len(k), k.encode()))):
        assert check(rule({k: ranges[k] for k in keys}), values) == want
    assert want.count(True) not in (0, len(values))


def test_check_keeps_marked_rows_and_matches_rows_by_label():
    r = rule({"0": 5, "10": 5})
    assert check(r, [5.0, 5.0, 500.0], marked=[1]) == [False, True, True]
    # result rows 7 and 9 have no payload row: outside; payload row 3 has no result row: ignored
    got = check(r, [5.0, 500.0, 5.0], index=[5, 3, 7], result_index=[5, 7, 9])
    assert got == [False, False, True]


def test_check_with_no_ranges_names_the_constraint():
    r = rule({})
    with pytest.raises(Exception, match=f"Constraint {r.id} \\(value_span_rule\\) on column x holds no learned"):
        check(r, [1.0])


def test_all_ranges_discarded_marks_everything():
    r = rule({"0": 0, "10": 0})
    assert check(r, [0.0, 5.0]) == [True, True]


def test_failure_midway_leaves_result_untouched(monkeypatch):
    r = rule({"0": 5, "10": 5})
    monkeypatch.setattr(vsr_module, "get_limits_with_buffer", lambda lo, hi: (lo, hi, 0))
    payload = pd.DataFrame({"x": [500.0, 5.0]})
    result = pd.DataFrame({r.id: [False, True]})
    with pytest.raises(ValueError):
        r._check_violations(payload, result)
    assert result[r.id].tolist() == [False, True]


@pytest.mark.parametrize("ranges, payload", [
    ({"0": 10, "10": 10, "50": 1000, "60": 10, "500": 10}, pd.Series(np.r_[np.linspace(-20, 600, 2000), np.nan])),
    ({"0": 10, "10": 10, "50": 1000, "500": 10}, pd.Series(np.arange(-20, 600), dtype="int64")),
    ({"0": 10, "10": 10, "500": 10}, pd.Series(np.arange(-20, 600), dtype="int32")),
    ({"0.5": 10, "1.0": 10, "7.5": 10}, pd.Series(np.arange(-20, 20), dtype="int64")),
    ({"0.5": 10, "1.0": 10, "7.5": 10}, pd.Series(np.linspace(-2, 10, 500), dtype="float32")),
    # values on the limits 0.45, 1.55, 7.475 and 8.025: pandas compares narrow floats in their own width
    ({"0.5": 10, "1.0": 10, "7.5": 10}, pd.Series([0.45, 0.449, 1.55, 7.475, 8.025, 8.03], dtype="float32")),
    ({"0.5": 10, "1.0": 10, "7.5": 10}, pd.Series([0.45, 0.449, 1.55, 7.475, 8.025, 8.03], dtype="float16")),
    ({"0": 10, "10": 10, "500": 10}, pd.Series([-5, 3, None, 505, 700], dtype="Int64")),
    ({"0": 10, "10": 10, "500": 10}, pd.Series([-5, 3, 505, 700], dtype="object")),
])
def test_check_matches_per_range_pandas_form(ranges, payload):
    r = rule(ranges)
    result = pd.DataFrame({r.id: np.zeros(len(payload), dtype=bool)})
    r._check_violations(pd.DataFrame({"x": payload}), result)

    keys = list(ranges)
    try:
        numbers = [int(k) for k in keys]
    except ValueError:
        numbers = [float(k) for k in keys]
    step = np.diff(numbers).min()
    merged = merge_ranges([Range(bounds=(k, k + step), count=n) for k, n in zip(numbers, ranges.values())],
                          discard=True)
    within = pd.Series(False, index=payload.index)
    for m in merged:
        lo, hi = get_limits_with_buffer(m.min, m.max)
        within = within | payload.between(lo, hi).fillna(False).astype(bool)
    assert result[r.id].tolist() == (~within).tolist()


def test_json_and_pickle_round_trips():
    r = rule({0.5: 3, 1.0: 4})
    doc = r.to_json()
    assert list(doc) == ["name", "id", "kind", "columns", "content"]
    assert doc["name"] == "value_span_rule" and doc["kind"] == "single_column"
    assert doc["columns"] is r.columns and doc["content"] is r.content

    back = ValueSpanRule()
    assert back.from_json(json.loads(json.dumps(doc))) is None
    assert back.constraint_learned and back.id == r.id and back.content == {"ranges": {"0.5": 3, "1.0": 4}}
    assert check(back, [0.75, 3.0]) == check(r, [0.75, 3.0]) == [False, True]

    clone = pickle.loads(pickle.dumps(r))
    assert type(clone) is ValueSpanRule and clone.name is r.name and clone.kind is r.kind
    assert vars(clone) == vars(r)

import json
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from kind_checks import marked_ids, restored, run_check, stands_for
from service.core.constraints import util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule

def one_by_one(rule, payload):
    """The straightforward check: key by key, row by row, with the scalar range test."""
    source, target = payload[rule.source_column], payload[rule.target_column]
    sources = (list(source.to_numpy()) if isinstance(source.dtype, np.dtype)
               else source.to_numpy(dtype=object))
    targets = target.to_numpy(dtype=object)
    keys = list(rule.content["ranges"])
    flagged = set()
    for i, value in enumerate(sources):
        k = stands_for(value, keys)
        if k is None:
            continue
        if all(util.is_min_max_outlier(targets[i], col_min=r["min"], col_max=r["max"])
               for r in rule.content["ranges"][keys[k]]):
            flagged.add(i)
    return sorted(flagged)


def learned(frame, source="s", target="t"):
    rule = CategoricalValueSpanRule()
    rule.learn_constraints(DataColumn(source, frame), DataColumn(target, frame), frame)
    return rule


def with_ranges(ranges, source="s", target="t"):
    rule = CategoricalValueSpanRule()
    rule.from_json({"id": "gs-1", "kind": "two_column", "columns": [source, target],
                    "content": {"source_column": source, "target_column": target, "ranges": ranges}})
    return rule


def test_learns_ranges_of_frequent_categories():
    frame = pd.DataFrame({
        "s": ["a"] * 30 + ["b"] * 18 + ["c"] * 1 + ["d"] * 1,
        "t": list(range(10)) + list(range(100, 120)) + [5.0] * 17 + [np.nan] + [7.0, np.nan],
    })
    rule = learned(frame)
    assert (rule.name, rule.kind, rule.columns, rule.source_column, rule.target_column) == (
        ConstraintName.GROUPED_SPAN_RULE, ConstraintKind.TWO_COLUMN, ["s", "t"], "s", "t")
    assert list(rule.content) == ["source_column", "target_column", "ranges"] and rule.constraint_learned
    ranges = rule.content["ranges"]
    # 50 rows: a category of one row holds exactly 2 % and stays; "d" has no target value.
    assert list(ranges) == ["a", "b", "c"]
    for key in ranges:
        assert ranges[key] == util.get_numeric_ranges(frame.loc[frame.s == key, "t"].dropna())
    assert ranges["a"] == [{"min": 0.0, "max": 9.0, "count": 10}, {"min": 100.0, "max": 119.0, "count": 20}]
    # Rows are taken by position: repeated row labels change nothing.
    assert learned(frame.set_axis([0] * len(frame))).content["ranges"] == ranges
    document = rule.to_json()
    assert list(document) == ["name", "id", "kind", "columns", "content"]
    assert (document["name"], document["kind"], document["columns"]) == ("grouped_span_rule", "two_column", ["s", "t"])
    copy = restored(rule)
    assert copy.to_json() == {**document, "content": {**document["content"], "ranges": {
        "a": ranges["a"], "b": ranges["b"], "c": ranges["c"]}}}
    assert (copy.source_column, copy.target_column) == ("s", "t")


def test_rare_categories_get_no_ranges():
    frame = pd.DataFrame({"s": ["a"] * 99 + ["z"], "t": range(100)})
    assert list(learned(frame).content["ranges"]) == ["a"]
    rule = learned(frame.assign(s=[f"c{i}" for i in range(100)]))
    assert rule.content == {"source_column": "s", "target_column": "t", "ranges": {}}
    assert not rule.constraint_learned
    assert run_check(restored(rule), frame)[0] == {}


def test_categories_counted_elsewhere_but_absent_from_the_frame_get_no_key():
    frame = pd.DataFrame({"s": ["a", "a"], "t": [1, 2]})
    source = DataColumn("s", value_counts=pd.Series({"a": 2, "ghost": 5}))
    rule = CategoricalValueSpanRule()
    rule.learn_constraints(source, DataColumn("t"), frame)
    assert list(rule.content["ranges"]) == ["a"]


def drifted_frames(seed, source_kind, n_categories, n_rows=3000):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, n_categories, n_rows)
    centre = codes * 10.0
    training_target = np.where(rng.random(n_rows) < 0.5, centre, centre + 3) + rng.integers(0, 3, n_rows)
    payload_target = training_target + rng.normal(0, 2, n_rows).round()
    source = {
        "int": codes,
        "float": codes.astype(float),
        "object": np.array([f"k{c}" for c in codes], dtype=object),
        "bool": codes % 2 == 0,
    }[source_kind]
    training = pd.DataFrame({"s": source, "t": training_target.astype(np.int64)})
    payload = pd.DataFrame({"s": source[::-1], "t": payload_target})
    return training, payload


@pytest.mark.parametrize("source_kind", ["int", "float", "object", "bool"])
@pytest.mark.parametrize("payload_target", ["int64", "float64"])
def test_check_matches_the_key_by_key_form(source_kind, payload_target):
    training, payload = drifted_frames(3, source_kind, 12)
    payload["t"] = payload["t"].astype(payload_target)
    rule = learned(training)
    for constraint in (rule, restored(rule)):
        info, result = run_check(constraint, payload)
        expected = one_by_one(constraint, payload)
        assert expected, "the fixture should hold violations"
        assert marked_ids(constraint, result) == expected
        assert info[constraint.id]["code"] == "KZVDD9005E"
        assert info[constraint.id]["message"] == (
            "For the s feature the value of the t feature is outside of its typical value ranges.")


@pytest.mark.parametrize("ranges, source, marked", [
    # keys written from an integer column that nulls had widened to floats
    ({"1.0": [{"min": 0, "max": 10, "count": 5}]}, pd.Series([1, 1, 2], dtype="int64"), [1]),
    ({1.0: [{"min": 0, "max": 10, "count": 5}]}, pd.Series([1, 1, 2], dtype="int64"), [1]),
    # a non-integral key selects no integer (it is not truncated)
    ({"1.5": [], 1.5: []}, pd.Series([1, 1, 2], dtype="int64"), []),
    # integer keys select the rows of a widened payload column
    ({"1": [{"min": 0, "max": 10, "count": 5}]}, pd.Series([1.0, 1.0, 2.0]), [1]),
    # booleans after JSON, in a boolean column and in an object column
    ({"true": [{"min": 0, "max": 10, "count": 5}], "false": []}, pd.Series([True, True, False]), [1, 2]),
    ({"true": [{"min": 0, "max": 10, "count": 5}]}, pd.Series([True, True, "true"], dtype=object), [1, 2]),
    # 1 stands for true where no key names the number 1
    ({"true": [{"min": 0, "max": 10, "count": 5}]}, pd.Series([True, 1, "yes"], dtype=object), [1]),
    # in an object column a text key selects the texts and the numbers it names: 3 and 3.0
    ({"3": []}, pd.Series(["3", 3, 3.0], dtype=object), [0, 1, 2]),
    # pandas extension types are typed by the values they hold
    ({"1.0": [{"min": 0, "max": 10, "count": 5}]}, pd.Series([1, 1, 2], dtype="Int64"), [1]),
    ({"a": [{"min": 0, "max": 10, "count": 5}]}, pd.Series(["a", "a", "b"], dtype="category"), [1]),
    # categorical columns: keys are typed by the categories
    ({"1": [{"min": 0, "max": 10, "count": 5}]}, pd.Series([1, 1, 2], dtype="category"), [1]),
    ({"2": [], "1.5": [{"min": 0, "max": 10, "count": 5}]}, pd.Series([1.5, 1.5, 2.0], dtype="category"), [1, 2]),
    ({"true": []}, pd.Series([True, False, True], dtype="category"), [0, 2]),
    ({"a": [{"min": 0, "max": 10, "count": 5}]}, pd.Series(["a", "a", "b"], dtype="string"), [1]),
])
def test_keys_select_rows_by_the_source_type(ranges, source, marked):
    rule = with_ranges(ranges)
    payload = pd.DataFrame({"s": source, "t": [5, 50, 50]})
    _, result = run_check(rule, payload)
    assert marked_ids(rule, result) == marked == one_by_one(rule, payload)


def test_buffer_edges_and_empty_range_lists():
    # min 10, max 30: b = ceil(0.05 * 20) = 1 for integer bounds, 1.0 for float bounds
    ranges = {"a": [{"min": 10, "max": 30, "count": 9}], "b": [{"min": 10.0, "max": 30.0, "count": 9}],
              "c": [{"min": 5, "max": 5, "count": 1}, {"min": 100, "max": 200, "count": 3}], "d": []}
    payload = pd.DataFrame({
        "s": ["a", "a", "a", "a", "b", "b", "c", "c", "c", "c", "d", "e"],
        "t": [9, 31, 8, 32, 9.0, 31.5, 5, 4, 95, 205, 1, 10**9]})
    rule = with_ranges(ranges)
    _, result = run_check(rule, payload)
    assert marked_ids(rule, result) == [2, 3, 5, 7, 10] == one_by_one(rule, payload)


@pytest.mark.parametrize("source", [
    pd.Series([2**63, 2**63, 1], dtype="uint64"),        # beyond int64: key by key
    pd.Series([1 + 0j, 1 + 0j, 2 + 0j]),
])
def test_columns_outside_the_native_pass_give_the_same_result(source):
    rule = with_ranges({str(source.iloc[0].real if source.dtype.kind == "c" else source.iloc[0]):
                        [{"min": 0, "max": 10, "count": 2}]})
    payload = pd.DataFrame({"s": source, "t": [5, 50, 50]})
    _, result = run_check(rule, payload)
    assert marked_ids(rule, result) == [1] == one_by_one(rule, payload)


def test_marks_every_violating_row_despite_repeated_labels():
    rule = with_ranges({"a": [{"min": 0, "max": 10, "count": 3}]})
    payload = pd.DataFrame({"s": ["a", "a", "a"], "t": [5, 500, 600], "scoring_id": [1, 2, 3]}, index=[4, 4, 5])
    _, result = run_check(rule, payload)
    assert marked_ids(rule, result) == [2, 3]


def test_earlier_keys_stay_marked_when_a_later_key_fails():
    rule = with_ranges({"1": [{"min": 0, "max": 1, "count": 1}], "abc": [], "2": []})
    payload = pd.DataFrame({"s": [1, 2], "t": [50, 50], "scoring_id": [7, 8]})
    result = payload[["scoring_id"]].copy()
    with pytest.raises(ValueError, match="invalid literal for int"):
        rule.check_violations(payload, result)
    assert result[rule.id].fillna(0).tolist() == [1, 0]


def test_failures_without_marking():
    payload = pd.DataFrame({"s": ["a"], "t": ["text"]})
    result = pd.DataFrame({"scoring_id": [0]})
    with pytest.raises(ValueError, match="^The values of column 't' must be numbers"):
        with_ranges({"a": [{"min": 0, "max": 1, "count": 1}]}).check_violations(payload.assign(scoring_id=0), result)
    with pytest.raises(KeyError):
        with_ranges({"a": [{"max": 1, "count": 1}]}).check_violations(payload.assign(t=5, scoring_id=0), result)
    with pytest.raises(KeyError):  # nothing to mark by: the payload has no scoring_id
        with_ranges({"a": []}).check_violations(payload.assign(t=5), result)
    assert list(result) == ["scoring_id"]


def test_restored_without_ranges_checks_clean():
    rule = with_ranges(None)
    del rule.content["ranges"]
    for rule in (rule, restored(rule)):
        assert run_check(rule, pd.DataFrame({"s": ["a"], "t": [1]}))[0] == {}


def test_restore_keeps_the_kind_name_and_pickles():
    rule = with_ranges({"a": [{"min": 0, "max": 1, "count": 2}]})
    rule.from_json({**rule.to_json(), "name": "value_shape_rule"})
    assert rule.name is ConstraintName.GROUPED_SPAN_RULE
    copy = pickle.loads(pickle.dumps(rule))
    assert type(copy) is CategoricalValueSpanRule and copy.to_json() == rule.to_json()

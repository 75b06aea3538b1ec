"""SinglePassMiner's driver-side getters: partial results merged into constraint objects."""
import collections
import copy
import json
import logging

import numpy as np
import pandas as pd
import pytest

from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.util.constants import ColumnType, ConstraintName
from vesk_kelo_utils.drift.batch.util.constraint_utils import get_constraint_id

from miner_helpers import LOGGER, make_miner


@pytest.fixture
def miner():
    return make_miner()


def messages(caplog):
    return [r.getMessage().rsplit(", ", 1)[0] if ": Start, " in r.getMessage() or ": Complete, " in r.getMessage()
            else r.getMessage() for r in caplog.records if r.name == LOGGER]


def span(column, *records):
    return {"value_span_rule": json.dumps([{column: float(k), "counts": n} for k, n in records])}


def check_envelope(constraint, name, columns):
    assert constraint.name is name and constraint.columns == columns
    assert constraint.id == get_constraint_id(constraint_name=name, columns=columns)
    assert constraint.constraint_learned is True


# ------------------------------------------------------------------------------------------------
# Numeric ranges and categorical distributions

def test_value_spans_sum_buckets_in_ascending_order_following_buckets(miner, caplog):
    result = [span("y_buckets", (2, 1)), {"grouped_span_rule": {}}, span("x_buckets", (2, 3), (0, 4)),
              {"value_span_rule": "[]"}, {"value_span_rule": None}, {}, span("x_buckets", (1, 5), (2, 2)),
              span("y_buckets", (0, 2**62), (0, 2**62))]
    buckets = {"x": [(np.int64(0), np.int64(5)), (np.int64(5), np.int64(10)), (np.int64(10), np.int64(15))],
               "y": [(0.5, 1.5), (1.5, 2.5), (2.5, 3.5)]}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        x_rule, y_rule = miner.get_value_span_rules(result, buckets)
    check_envelope(x_rule, ConstraintName.VALUE_SPAN_RULE, ["x"])
    assert list(x_rule.content) == ["ranges"]
    assert list(x_rule.content["ranges"].items()) == [(0, 4), (5, 5), (10, 5)]
    assert all(type(k) is int for k in x_rule.content["ranges"])
    assert list(y_rule.content["ranges"].items()) == [(0.5, 2**63), (2.5, 1)]
    assert messages(caplog) == [
        "Processing results for numeric range constraints: Start",
        "Processing constraint for column: x", "Processing constraint for column: y",
        "Processing results for numeric range constraints: Complete"]


def test_value_spans_skip_invalid_buckets_and_columns_never_counted(miner):
    # Bucket 3 is the bucketizer's invalid-value bucket (one past the last pair); -1 has no pair.
    result = [span("x_buckets", (3, 7), (1, 2), (-1, 1)), span("z_buckets", (3, 9))]
    buckets = {"x": [(0, 5), (5, 10), (10, 15)], "never": [(0, 1)], "z": [(0, 1), (1, 2), (2, 3)]}
    (rule,) = miner.get_value_span_rules(result, buckets)
    assert rule.columns == ["x"] and rule.content["ranges"] == {5: 2}
    assert miner.get_value_span_rules([], {}) == [] and miner.get_value_span_rules([], buckets) == []
    with pytest.raises(AttributeError):
        miner.get_value_span_rules(result, None)


@pytest.mark.parametrize("index", [float("inf"), float("-inf"), 1e300, 2**63, -2**63 - 1, float("nan"), None])
def test_value_spans_leave_out_indices_that_name_no_bucket(miner, index):
    # A partial's JSON writes an infinite index as null; a kept partial may hold anything.
    text = json.dumps([{"x_buckets": index, "counts": 7}, {"x_buckets": 1.0, "counts": 2}])
    (rule,) = miner.get_value_span_rules([{"value_span_rule": text}], {"x": [(0, 5), (5, 10)]})
    assert rule.content["ranges"] == {5: 2}


@pytest.mark.parametrize("count, error", [
    (-5, ValueError), (2.7, ValueError), (float("nan"), ValueError), (float("inf"), ValueError),
    ("5", TypeError), (None, TypeError), (True, TypeError), ([5], TypeError),
])
def test_value_spans_refuse_counts_that_are_no_row_numbers(miner, count, error):
    text = json.dumps([{"x_buckets": 0.0, "counts": 3}, {"x_buckets": 1.0, "counts": count}])
    with pytest.raises(error, match="'counts'") as caught:
        miner.get_value_span_rules([{"value_span_rule": text}], {"x": [(0, 5), (5, 10)]})
    assert str(count) not in str(caught.value)


def test_value_spans_take_whole_float_counts_as_ints(miner):
    text = json.dumps([{"x_buckets": 0.0, "counts": 3.0}, {"x_buckets": 0.0, "counts": 0}])
    (rule,) = miner.get_value_span_rules([{"value_span_rule": text}], {"x": [(0, 5)]})
    assert rule.content["ranges"] == {0: 3} and type(rule.content["ranges"][0]) is int


def test_label_share_rules_from_value_counts(miner, caplog):
    def categorical(name, counts):
        column = DataColumn(name, ColumnType.CATEGORICAL)
        column.value_counts = pd.Series(counts, name="frequency", dtype="int64").rename_axis(name)
        return column

    columns = [categorical("city", {"Bern": 5, "Chur": 2}), categorical("code", {1: 4, "1": 6, 2: 1}),
               categorical("empty", {})]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        city, code, empty = miner.get_label_share_rule(columns)
    check_envelope(city, ConstraintName.LABEL_SHARE_RULE, ["city"])
    assert city.content == {"frequency_distribution": {"Bern": 5, "Chur": 2}}
    # 1 and "1" share one key: the later category's count stands.
    assert code.content["frequency_distribution"] == {"1": 6, "2": 1}
    assert empty.content["frequency_distribution"] == {} and empty.constraint_learned
    assert messages(caplog)[0] == "Adding categorical distribution constraints: Start"
    assert messages(caplog)[-1] == "Adding categorical distribution constraints: Complete"
    assert miner.get_label_share_rule([]) == []
    with pytest.raises(AttributeError):
        miner.get_label_share_rule([DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)])


# ------------------------------------------------------------------------------------------------
# Categorical-numeric ranges

def grouped(source, target, ranges, is_integer=None):
    content = {"source_column": source, "ranges": ranges, "target_column": target}
    if is_integer is not None:
        content["is_integer"] = is_integer
    return {"grouped_span_rule": content}


def r(lo, hi, count):
    return {"min": lo, "max": hi, "count": count}


@pytest.mark.parametrize("records, is_integer, merged", [
    ([r(3, 7, 1)], False, [r(3, 7, 1)]),
    ([r(3, 7, 0), r(9, 12, 0)], False, []),
    ([r(4, 4, 2), r(4, 4, 3)], False, [r(4, 4, 5)]),
    ([r(0, 10, 50), r(11, 20, 50)], False, [r(0, 20, 100)]),
    ([r(0, 10, 50), r(12, 20, 50)], False, [r(0, 20, 100)]),
    ([r(0, 10, 50), r(13, 20, 50)], False, [r(0, 10, 50), r(13, 20, 50)]),
    ([r(0, 5, 10), r(7, 12, 10)], True, [r(0, 12, 20)]),
    ([r(0, 5, 10), r(7, 12, 10)], False, [r(0, 5, 10), r(7, 12, 10)]),
    ([r(0.5, 3.0, 1), r(5.0, 13.0, 1)], True, [r(0.5, 13.0, 2)]),
    ([r(100, 101, 1), r(0, 1, 994), r(50, 51, 5)], False, [r(0, 1, 994)]),
    ([r(0, 1, 993), r(50, 51, 6), r(100, 101, 1)], False, [r(0, 1, 993), r(50, 51, 6)]),
    ([r(0, 5, 3), r(0, 9, 4)], False, [r(0, 9, 7)]),
    ([r(0, 10, 1), r(2, 3, 1)], False, [r(0, 10, 2)]),
    ([r(-14, -10, 1), r(-20, -15, 1)], False, [r(-20, -10, 2)]),
])
def test_category_ranges_merge(miner, records, is_integer, merged):
    snapshot = json.dumps(records)
    (rule,) = miner.get_grouped_span_rules([grouped("c", "x", {"k": records}, is_integer)])
    assert rule.content["ranges"] == {"k": merged}
    assert json.dumps(records) == snapshot  # the partial results are not changed


def test_grouped_spans_gather_pairs_and_categories_in_first_appearance_order(miner, caplog):
    result = [
        grouped("c", "x", {"a": [r(0, 5, 10)], "b": []}, is_integer=False),
        {"value_span_rule": "[]"}, {"grouped_span_rule": None}, {"grouped_span_rule": {}},
        grouped("c", "y", {}),
        grouped("x", "c", {"a": [r(0, 1, 1)]}, is_integer=True),
        grouped("c", "x", {"b": [r(20, 25, 4)], "d": [r(0, 5, 1)], "a": [r(0, 5, 5), r(6, 9, 1)]},
                is_integer=True),
        grouped("c", "y", {"a": []}, is_integer=False),
    ]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cx, cy, xc = miner.get_grouped_span_rules(result)
    check_envelope(cx, ConstraintName.GROUPED_SPAN_RULE, ["c", "x"])
    assert (cx.source_column, cx.target_column) == ("c", "x")
    assert list(cx.content) == ["source_column", "target_column", "ranges"]
    # The first partial's flag (false): [0, 5] and [6, 9] stay apart (threshold 0.9).
    assert list(cx.content["ranges"].items()) == [
        ("a", [r(0, 5, 15), r(6, 9, 1)]), ("b", [r(20, 25, 4)]), ("d", [r(0, 5, 1)])]
    assert cy.content["ranges"] == {"a": []}
    assert xc.columns == ["x", "c"]
    assert messages(caplog) == [
        "Processing results for categorical-numeric range constraints: Start",
        "Processing constraint for columns: c, x", "Processing constraint for columns: c, y",
        "Processing constraint for columns: x, c",
        "Processing results for categorical-numeric range constraints: Complete"]
    assert miner.get_grouped_span_rules([]) == []


def test_grouped_spans_leave_the_partials_unchanged_and_give_the_same_answer_again(miner):
    result = [grouped("c", "x", {"a": [r(0, 5, 7)], "b": [r(6, 9, 2)]}, True),
              grouped("c", "x", {"a": [r(0, 5, 4)], "b": [r(6, 9, 1)]}, True),
              grouped("c", "x", {"a": [r(0, 5, 4)]}, True)]
    before = copy.deepcopy(result)
    answers = [[rule.to_json() for rule in miner.get_grouped_span_rules(result)] for _ in range(3)]
    assert result == before
    assert answers[1] == answers[0] and answers[2] == answers[0]
    assert answers[0][0]["content"]["ranges"] == {"a": [r(0, 5, 15)], "b": [r(6, 9, 3)]}


def test_grouped_spans_take_the_flag_of_the_first_partial_carrying_one(miner):
    result = [grouped("c", "x", {}), grouped("c", "x", {"a": [r(0, 5, 10), r(7, 12, 10)]}, True)]
    (rule,) = miner.get_grouped_span_rules(result)
    assert rule.content["ranges"] == {"a": [r(0, 12, 20)]}


def test_grouped_span_counts_are_python_ints(miner):
    big = np.int32(2**31 - 1)
    result = [grouped("c", "x", {"a": [r(0, 5, big)]}, False), grouped("c", "x", {"a": [r(0, 5, big)]}, False)]
    (rule,) = miner.get_grouped_span_rules(result)
    assert rule.content["ranges"]["a"][0]["count"] == 2**32 - 2


@pytest.mark.parametrize("partial, key", [
    ({"ranges": {}, "target_column": "x"}, "source_column"),
    ({"source_column": "c", "target_column": "x", "ranges": {"a": [{"min": 0, "count": 1}]}}, "max"),
])
def test_grouped_spans_missing_keys(miner, partial, key):
    with pytest.raises(KeyError, match=key):
        miner.get_grouped_span_rules([{"grouped_span_rule": partial}])


@pytest.mark.parametrize("record, error, field", [
    (r(5, 3, 1), ValueError, "'min'"),
    (r(float("nan"), 3, 1), ValueError, "'min'"),
    (r(0, float("nan"), 1), ValueError, "'max'"),
    (r(None, 3, 1), TypeError, "'min'"),
    (r(0, "3", 1), TypeError, "'max'"),
    (r(0, True, 1), TypeError, "'max'"),
    (r(0, 3, -4), ValueError, "'count'"),
    (r(0, 3, 1.5), ValueError, "'count'"),
    (r(0, 3, "1"), TypeError, "'count'"),
])
def test_grouped_spans_refuse_impossible_range_records(miner, record, error, field):
    # The bad record comes after valid ones of the same category, as a later partial would bring it.
    result = [grouped("c", "x", {"a": [r(0, 5, 10), r(6, 9, 4)]}, False), grouped("c", "x", {"a": [record]}, False)]
    with pytest.raises(error, match=field) as caught:
        miner.get_grouped_span_rules(result)
    text = str(caught.value)
    assert not any(str(v) in text for v in record.values() if v not in (0, 1))


# ------------------------------------------------------------------------------------------------
# Rare category combinations

def pair(src, trgt, joint, rows, source="s", target="t"):
    return {"pair_frequency_rule": {"source_column": source, "target_column": target, "src_unique_counts": src,
                                    "trgt_unique_counts": trgt, "actual_joint_counts": joint, "row_count": rows}}


WORKED = pair({"a": 900, "b": 100}, {"x": 950, "y": 50}, {"a": {"x": 898, "y": 2}, "b": {"x": 52, "y": 48}}, 1000)
# The worked case cut into two chunks.
WORKED_HALVES = [
    pair({"a": 540, "b": 60}, {"x": 570, "y": 30}, {"a": {"x": 539, "y": 1}, "b": {"x": 31, "y": 29}}, 600),
    pair({"b": 40, "a": 360}, {"y": 20, "x": 380}, {"b": {"y": 19, "x": 21}, "a": {"x": 359, "y": 1}}, 400),
]


def test_pair_frequency_worked_case(miner, caplog):
    for result in ([WORKED], WORKED_HALVES, [{}, {"pair_frequency_rule": {}}] + WORKED_HALVES):
        with caplog.at_level(logging.INFO, logger=LOGGER):
            (rule,) = miner.get_pair_frequency_rules(result=result)
        check_envelope(rule, ConstraintName.PAIR_FREQUENCY_RULE, ["s", "t"])
        assert (rule.source_column, rule.target_column) == ("s", "t")
        assert list(rule.content.items()) == [
            ("source_column", "s"), ("target_column", "t"),
            ("rare_combinations", [{"source_value": "a", "target_values": ["y"]}])]
    assert messages(caplog)[:3] == [
        "Processing results for categorical-categorical distribution constraints: Start",
        "Processing constraint for columns: s, t",
        "Processing results for categorical-categorical distribution constraints: Complete"]


@pytest.mark.parametrize("rows, src, trgt, observed, rare", [
    # expected = int(s/N * t/N * 0.1 * N); rare when 2 < expected < int(0.02 N) and observed < expected
    (1000, 600, 50, 2, True),    # expected 3, observed 2
    (1000, 600, 50, 3, False),   # observed equal to expected
    (1000, 400, 50, 0, False),   # expected 2 is never rare
    (1000, 1000, 200, 0, False),  # expected 20 reaches the upper threshold 20
    (199, 199, 199, 0, False),   # N < 200: upper threshold 3, nothing is rare
    # ((120/264 x 88/264) x 0.1) x 264 is 3.9999999999999996 in double precision: expected 3
    (264, 120, 88, 3, False),
    (264, 120, 88, 2, True),
])
def test_pair_frequency_thresholds(miner, rows, src, trgt, observed, rare):
    joint = {"a": {"y": observed} if observed else {}}
    result = [pair({"a": src}, {"y": trgt}, joint, rows)]
    rules = miner.get_pair_frequency_rules(result)
    assert [rule.content["rare_combinations"] for rule in rules] == (
        [[{"source_value": "a", "target_values": ["y"]}]] if rare else [])


def test_pair_frequency_sources_in_first_appearance_order_and_targets_sorted(miner):
    result = [
        pair({"b": 450, "c": 50}, {"x": 450, "y": 50}, {"b": {"x": 450}, "c": {"y": 50}}, 500),
        pair({"a": 450, "c": 50}, {"x": 450, "y": 50}, {"a": {"x": 450}, "c": {"y": 50}}, 500),
        pair({"a": 1}, {"x": 1}, {"a": {"x": 1}}, 1, source="t", target="s"),
    ]
    (rule,) = miner.get_pair_frequency_rules(result)
    assert rule.content["rare_combinations"] == [
        {"source_value": "b", "target_values": ["y"]}, {"source_value": "c", "target_values": ["x"]},
        {"source_value": "a", "target_values": ["y"]}]
    many = pair({1: 1000}, {30: 100, 10: 100, 20: 100, 40: 150}, {1: {}}, 1000)
    (rule,) = miner.get_pair_frequency_rules([many])
    assert rule.content["rare_combinations"] == [{"source_value": 1, "target_values": [10, 20, 30, 40]}]


def test_pair_frequency_counts_are_summed_as_python_ints(miner):
    # Each chunk's counts fit in 32 bits, their sums do not.
    k = 4_000_000
    half = pair({"a": np.int32(450 * k), "b": np.int32(50 * k)}, {"x": np.int32(475 * k), "y": np.int32(25 * k)},
                {"a": {"x": np.int32(449 * k), "y": np.int32(k)}, "b": {"x": np.int32(26 * k), "y": np.int32(24 * k)}},
                500 * k)
    (rule,) = miner.get_pair_frequency_rules([half, half])
    assert rule.content["rare_combinations"] == [{"source_value": "a", "target_values": ["y"]}]


def test_pair_frequency_errors(miner):
    bad_type = pair(collections.OrderedDict(a=900), {"x": 950}, {"a": {"x": 898}}, 1000)
    with pytest.raises(TypeError, match=r"expected dict, got .*OrderedDict"):
        miner.get_pair_frequency_rules([bad_type])
    with pytest.raises(TypeError, match="expected int, got numpy"):
        miner.get_pair_frequency_rules([pair({"a": 1}, {"x": 1}, {}, np.int64(1))])
    no_rows = {"pair_frequency_rule": dict(WORKED["pair_frequency_rule"])}
    del no_rows["pair_frequency_rule"]["row_count"]
    with pytest.raises(KeyError, match="row_count"):
        miner.get_pair_frequency_rules([no_rows])
    with pytest.raises(KeyError):
        miner.get_pair_frequency_rules([pair({"b": 1}, {"x": 1}, {"a": {"x": 1}}, 1)])
    with pytest.raises(TypeError):
        miner.get_pair_frequency_rules([pair({"a": 900}, {1: 50, "y": 50}, {"a": {}}, 1000)])
    assert miner.get_pair_frequency_rules([]) == []
    assert miner.get_pair_frequency_rules([pair({}, {}, {}, 0)]) == []

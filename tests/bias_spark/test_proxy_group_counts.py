"""Group counts on Spark frames: categorical and numeric counts, percentages, the dispatcher,
row flattening, and agreement with the in-memory distribution."""
import datetime
import json
import logging
import math
import sys
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F

from vesk_kelo_utils.fairness.batch.utils.indirect_bias import proxy_group_counts
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_group_counts import ProxyGroupCounts
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search import GroupMappers

MODULE = proxy_group_counts.__name__


class Unequal(str):
    def __eq__(self, other):
        return False

    def __hash__(self):
        return 0


def mapping(feature, *values):
    return {"feature": feature, "values": [{"feature_value": v, "relative_weight": 0.1} for v in values]}


def cat_counts(details, group_df, fav_df, group_count, fav_count):
    return ProxyGroupCounts._get_group_counts_for_cat_correlated_attr(details, group_df, fav_df, group_count, fav_count)


def num_counts(details, group_df, group_count, fav_df=None, fav_count=0):
    return ProxyGroupCounts._get_group_counts_for_num_correlated_attr(
        details, group_df, fav_df if fav_df is not None else group_df, group_count, fav_count)


@pytest.fixture(scope="module")
def group(spark):
    """74 rows, 19 favourable: "a" 30 rows (8 favourable), "b" 1 row, "c" 23 rows only among the
    unfavourable, None 10 rows (1 favourable), "d" 10 favourable rows."""
    rows = ([("a", True)] * 8 + [("a", False)] * 22 + [("b", False)] + [("c", False)] * 23
            + [(None, True)] * 1 + [(None, False)] * 9 + [("d", True)] * 10)
    frame = spark.createDataFrame(rows, "occupation string, fav boolean")
    return frame, frame.filter("fav")


def test_categorical_counts_follow_the_stored_values(group):
    frame, fav = group
    fav_count = fav.count()
    assert (frame.count(), fav_count) == (74, 19)
    details = mapping("occupation", "a", "b", "zzz", "c", None, "a")
    got = cat_counts(details, frame, fav, 74, fav_count)
    assert got == [
        {"feature_value": "a", "fav_count": 8, "total_count": 30, "row_percent": 40.54},
        {"feature_value": "b", "fav_count": 0, "total_count": 1, "row_percent": 1.35},
        {"feature_value": "c", "fav_count": 0, "total_count": 23, "row_percent": 31.08},
        {"feature_value": None, "fav_count": 1, "total_count": 10, "row_percent": 13.51},
        {"feature_value": "a", "fav_count": 8, "total_count": 30, "row_percent": 40.54},
    ]
    # Plain Python numbers, ready for JSON.
    assert all(type(r["fav_count"]) is int and type(r["total_count"]) is int for r in got)
    json.dumps(got)
    # A stored value of a subclass is the value it is, whatever its own __eq__ and __hash__ say.
    assert [r["total_count"] for r in cat_counts(mapping("occupation", Unequal("a")), frame, fav, 74, fav_count)] == [30]


@pytest.mark.parametrize("rows, group_count, expected", [
    (23, 160, 14.37), (1, 32, 3.12), (3, 32, 9.38), (7, 25, 28.0), (30, 74, 40.54),
])
def test_percentages_divide_first_and_round_half_even(spark, rows, group_count, expected):
    frame = spark.createDataFrame([("v",)] * rows, "x string")
    got = cat_counts(mapping("x", "v"), frame, frame, group_count, 0)
    assert got[0]["row_percent"] == expected


def test_no_group_rows_gives_integer_zero_and_unread_favourable_frame(spark, count_spark_jobs):
    frame = spark.createDataFrame([("v",), ("v",)], "x string")
    broken_fav = spark.createDataFrame([(1,)], "other int")  # reading it would fail
    got = cat_counts(mapping("x", "v"), frame, broken_fav, 0, 0)
    assert got == [{"feature_value": "v", "fav_count": 0, "total_count": 2, "row_percent": 0}]
    assert type(got[0]["row_percent"]) is int
    got = num_counts(mapping("y", [0, 5]), spark.createDataFrame([(1.0,)], "y double"), 1, broken_fav, -3)
    assert got[0]["fav_count"] == 0


VALUES = [5, 10, 15, 20, 20.5, 21, 25, 30, 35, None, float("nan")]


@pytest.mark.parametrize("bins, values, expected", [
    # A value equal to the largest high bound (30) counts for the top bin; a value between two
    # bins counts for the lower one; values below the first bin or above the last count nowhere.
    ([[10, 20], [21, 30]], VALUES, {(10, 20): 4, (21, 30): 3}),
    ([[21, 30], [10, 20]], VALUES, {(21, 30): 3, (10, 20): 4}),
    ([[1, 1], [2, 2]], [1, 1.5, 2, 2.05, 2.1], {(1, 1): 2, (2, 2): 2}),
    ([[7, 7]], [6.9, 7, 7.05, 7.1], {(7, 7): 2}),
    ([[1, 5], [6, 10]], [5, 10, 10.5], {(1, 5): 1, (6, 10): 1}),
    ([[0, 100], [10, 20]], [5, 50], {(0, 100): 1, (10, 20): 1}),
    ([[0.5, 1.5]], [1.5, 1.5000001], {(0.5, 1.5): 1}),
    # Beyond 2^50, v + 0.1 is v: the top bin of one value still gets a bucket, one double wide.
    ([[1.7e15, 1.7e15]], [1.7e15 - 1, 1.7e15, 1.7e15, 1.7e15 + 0.25], {(1.7e15, 1.7e15): 2}),
    ([[7, 7], [1.7e15, 1.7e15]], [7, 7.05, 1.7e15, 1.7e15 + 0.25], {(7, 7): 2, (1.7e15, 1.7e15): 1}),
    # bins a store hands back as Decimals or numpy scalars count as the numbers they are
    ([[Decimal("10"), Decimal("20")], [Decimal("21.0"), Decimal("30")]], VALUES, {(10, 20): 4, (21, 30): 3}),
    ([[Decimal("7"), Decimal("7")]], [6.9, 7, 7.05, 7.1], {(7, 7): 2}),
    ([[np.int64(1), np.float32(5)], [np.float64(6), 10]], [5, 10, 10.5], {(1, 5): 1, (6, 10): 1}),
])
def test_numeric_bins(spark, bins, values, expected):
    frame = spark.createDataFrame([(None if v is None else float(v),) for v in values], "y double")
    got = num_counts(mapping("y", *bins), frame, len(values))
    assert [(tuple(r["feature_value"]), r["total_count"]) for r in got] == list(expected.items())
    assert got[0]["feature_value"] is bins[0] or tuple(bins[0]) not in expected


MAX = sys.float_info.max
INF = float("inf")


@pytest.mark.parametrize("bins, values, expected", [
    # A top bound of the largest double: the top bucket reaches +inf, a value equal to that bound
    # counts for the top bin and +inf, above it, for none.
    ([[0, 10], [10, MAX]], [5, 10, 1e308, MAX, INF, -INF], {(0, 10): 1, (10, MAX): 3}),
    ([[0, 10], [10, 20], [MAX, MAX]], [5, 15, 1e308, MAX, INF], {(0, 10): 1, (10, 20): 2, (MAX, MAX): 1}),
    ([[MAX, MAX]], [1e308, MAX, INF], {(MAX, MAX): 1}),
    # A top bound of +inf itself takes +inf.
    ([[0, 10], [10, INF]], [5, MAX, INF], {(0, 10): 1, (10, INF): 2}),
    # The low end: a first low bound of -inf opens the first bin to -inf itself.
    ([[-INF, 0], [0, 10]], [-INF, -MAX, 0, 10, 11], {(-INF, 0): 2, (0, 10): 2}),
    ([[-INF, -INF]], [-INF, -MAX, 0], {(-INF, -INF): 1}),
    ([[-MAX, -1e308], [-1e308, -9e307]], [-INF, -MAX, -1.5e308, -1e308, -9e307, -8e307],
     {(-MAX, -1e308): 2, (-1e308, -9e307): 2}),
    ([[-MAX, -MAX]], [-INF, -MAX, -1.7976931348623155e308], {(-MAX, -MAX): 1}),
])
def test_numeric_bins_at_the_ends_of_the_doubles(spark, bins, values, expected):
    frame = spark.createDataFrame([(float(v),) for v in values], "y double")
    got = num_counts(mapping("y", *bins), frame, len(values), frame, len(values))
    assert [(tuple(r["feature_value"]), r["total_count"], r["fav_count"]) for r in got] == [
        (bin_, n, n) for bin_, n in expected.items()]


def test_numeric_counts_with_favourable_rows_and_integer_column(spark):
    frame = spark.createDataFrame([(v, v % 2 == 0) for v in range(1, 11)], "y bigint, fav boolean")
    got = num_counts(mapping("y", [1, 5], [6, 10]), frame, 10, frame.filter("fav"), 5)
    assert got == [
        {"feature_value": [1, 5], "fav_count": 2, "total_count": 5, "row_percent": 50.0},
        {"feature_value": [6, 10], "fav_count": 3, "total_count": 5, "row_percent": 50.0},
    ]


def test_numeric_attribute_without_stored_bins_maps_to_nothing_without_a_job(spark, count_spark_jobs):
    frame = spark.createDataFrame([(1.0,)], "y double")
    got, jobs = count_spark_jobs(num_counts, mapping("y"), frame, 1)
    assert (got, jobs) == ([], 0)


def test_group_counts_dispatch_by_column_type(spark, caplog):
    frame = spark.createDataFrame(
        [(True, 1, 2.5, "p"), (False, 2, 3.5, "q"), (True, 3, 4.5, "p")],
        "flag boolean, n bigint, x double, s string")
    correlations = [mapping("flag", True, False), mapping("n", [1, 2], [3, 3]), mapping("x", [2.5, 4.5]),
                    mapping("s", "p"), mapping("flag", True)]
    with caplog.at_level(logging.INFO, logger=MODULE):
        got = ProxyGroupCounts.get_correlated_attr_group_counts("grp", correlations, frame, frame, 3, 0)
    assert list(got) == ["flag", "n", "x", "s"]
    assert got["flag"] == [{"feature_value": True, "fav_count": 0, "total_count": 2, "row_percent": 66.67}]
    assert [r["total_count"] for r in got["n"]] == [2, 1]
    assert [r["total_count"] for r in got["x"]] == [3]
    assert got["s"][0]["total_count"] == 2
    messages = [r.getMessage() for r in caplog.records if r.name == MODULE]
    assert messages[0] == "Calculating correlated attributes group counts for the protected attribute group grp"
    assert messages[1].startswith("Time taken to calculate correlated attributes group counts for the "
                                  "protected attribute group grp is ")


def test_empty_correlations_and_elapsed_time(spark, monkeypatch, caplog):
    readings = iter([1000, 3500])
    monkeypatch.setattr(proxy_group_counts.DateUtil, "current_milli_time", lambda: next(readings))
    frame = spark.createDataFrame([(1,)], "n int")
    with caplog.at_level(logging.INFO, logger=MODULE):
        assert ProxyGroupCounts.get_correlated_attr_group_counts([18, 25], [], frame, frame, 1, 1) == {}
    assert caplog.records[-1].getMessage() == (
        "Time taken to calculate correlated attributes group counts for the protected attribute group "
        "[18, 25] is 2.5 seconds.")


@pytest.mark.parametrize("call, name", [
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts("g", (), f, f, 1, 1), "group_correlations"),
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts("g", [], f, f, True, 1), "group_count"),
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts("g", [], f, f, 1, 1.0), "group_fav_count"),
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts("g", [], f, f, 1, 1), "group_df"),
    (lambda f: cat_counts([("feature", "x")], f, f, 1, 1), "correlated_attr_details"),
    (lambda f: num_counts({"feature": "x", "values": []}, f, None), "group_count"),
    (lambda f: ProxyGroupCounts.get_correlated_attr_dist_values(None, "g", {}, "reference"), "protected_attr"),
    (lambda f: ProxyGroupCounts.get_correlated_attr_dist_values("p", "g", [], "reference"), "correlated_attr_counts"),
    (lambda f: ProxyGroupCounts.get_correlated_attr_dist_values("p", "g", {}, b"x"), "protected_attr_group_type"),
    # a stored name that is no text, which Spark's select refuses too
    (lambda f: cat_counts(mapping(["x"], "v"), f, f, 1, 0), "correlated_attr_details"),
    (lambda f: num_counts(mapping(1.5, [0, 1]), f, 1), "correlated_attr_details"),
    # stored "values" that are no list of records
    (lambda f: cat_counts({"feature": "x", "values": {"feature_value": "v"}}, f, f, 1, 0), "correlated_attr_details"),
])
def test_argument_types(call, name, caplog):
    with caplog.at_level(logging.INFO, logger=MODULE), pytest.raises(TypeError, match=f"Argument '{name}'"):
        call(object())
    assert not caplog.records


@pytest.mark.parametrize("bins", [
    [[1, 2], [1, 3]],                              # two bins with one low bound
    [[2**60, 2**60], [2**60 + 1, 2**60 + 1]],      # two low bounds that round to one double
    [[0, 1], [float("inf"), float("inf")]],        # no bucket starts at +inf
])
def test_stored_bins_whose_low_bounds_are_one_double_are_refused(spark, bins):
    frame = spark.createDataFrame([(2**60,)], "y bigint")
    with pytest.raises(ValueError, match="^Stored bins of the correlated attribute 'y' cannot be counted"):
        num_counts(mapping("y", *bins), frame, 1)


def test_group_frames_must_be_spark_frames_where_they_are_read(spark, caplog):
    frame = spark.createDataFrame([("v",)], "x string")
    with caplog.at_level(logging.INFO, logger=MODULE), pytest.raises(
            TypeError, match=r"Argument 'group_fav_df' has incorrect type \(expected a Spark DataFrame, got "
                             r"pandas\.core\.frame\.DataFrame\)"):
        ProxyGroupCounts.get_correlated_attr_group_counts("g", [mapping("x", "v")], frame, pd.DataFrame(), 1, 1)
    assert not caplog.records
    # without favourable rows the favourable frame is never read, and need not be one
    got = ProxyGroupCounts.get_correlated_attr_group_counts("g", [mapping("x", "v")], frame, None, 1, 0)
    assert got == {"x": [{"feature_value": "v", "fav_count": 0, "total_count": 1, "row_percent": 100.0}]}


def test_stored_values_without_feature_value_are_refused_before_any_count(spark, count_spark_jobs):
    frame = spark.createDataFrame([(1.0, "v")], "y double, x string")
    correlations = [mapping("x", "v"), {"feature": "y", "values": [{"feature_value": [0, 1]}, {"relative_weight": 1.0}]}]

    def refused():
        with pytest.raises(ValueError, match=r"^Argument 'group_correlations': value 1 of the \"values\" of entry 1 "
                                             r"\(the correlated attribute 'y'\) has no \"feature_value\"$"):
            ProxyGroupCounts.get_correlated_attr_group_counts("g", correlations, frame, frame, 1, 0)

    assert count_spark_jobs(refused)[1] == 0
    with pytest.raises(ValueError, match=r"^Argument 'correlated_attr_details': value 0 of the \"values\" of the "
                                         r"correlated attribute 'y' has no \"feature_value\"$"):
        num_counts({"feature": "y", "values": [{"relative_weight": 1.0}]}, frame, 1)


def test_flattening_into_distribution_rows():
    counts = {
        "a": [{"feature_value": f"v{i}", "fav_count": 8, "total_count": 30, "row_percent": 40.54} for i in range(5)],
        "b": [{"feature_value": [1, 2], "fav_count": 0, "total_count": 3, "row_percent": 4.05}] * 3,
        "c": [],
    }
    rows = ProxyGroupCounts.get_correlated_attr_dist_values("gender", "female", counts, "monitored")
    assert len(rows) == 8
    assert rows[0] == ["gender", "female", "a", "v0", 8, 22, 40.54, "monitored"]
    assert rows[5] == ["gender", "female", "b", [1, 2], 0, 3, 4.05, "monitored"]
    partial = ProxyGroupCounts.get_correlated_attr_dist_values("g", 1, {"a": [{"fav_count": 1, "total_count": 2}]}, "r")
    assert partial == [["g", 1, "a", None, 1, 1, None, "r"]]
    with pytest.raises(TypeError):
        ProxyGroupCounts.get_correlated_attr_dist_values("g", 1, {"a": [{"fav_count": 1}]}, "r")


def test_spark_jobs_do_not_grow_with_the_number_of_values(spark, count_spark_jobs):
    def jobs_for(n_values):
        frame = spark.createDataFrame([(f"v{i % n_values}", float(i % n_values)) for i in range(200)], "c string, y double")
        correlations = [mapping("c", *[f"v{i}" for i in range(n_values)]),
                        mapping("y", *[[i, i + 0.5] for i in range(n_values)])]
        got, jobs = count_spark_jobs(ProxyGroupCounts.get_correlated_attr_group_counts,
                                     "g", correlations, frame, frame, 200, 200)
        assert len(got["c"]) == len(got["y"]) == n_values
        return jobs

    assert jobs_for(3) == jobs_for(40)


def test_agrees_with_the_in_memory_distribution(spark):
    from datasets import synth
    from service.runtime.indirect_bias.utils.proxy_bias_helper import ProxyBiasHelper

    payload = synth.payload_frame().head(400)[["gender", "occupation", "part_time", "age", "outcome"]]
    correlations = [mapping("occupation", "nurse", "teacher", "clerk", "engineer", "driver", "pilot"),
                    mapping("part_time", True, False), mapping("age", [19, 40], [41, 60], [61, 95])]
    config = {"parameters": {"features": [{"feature": "gender", "correlated_minority": [
        {"feature_value": "female", "correlations": correlations}]}]}}
    inputs = {"class_label": "outcome", "favourable_class": ["repaid"], "unfavourable_class": ["defaulted"]}
    in_memory = ProxyBiasHelper.compute_correlated_attr_distribution(payload, config, inputs, "gender", "female")

    frame = spark.createDataFrame(payload)
    group_df = frame.filter(frame.gender == "female")
    fav_df = group_df.filter(group_df.outcome == "repaid")
    on_spark = ProxyGroupCounts.get_correlated_attr_group_counts(
        "female", correlations, group_df, fav_df, group_df.count(), fav_df.count())

    assert list(on_spark) == list(in_memory)
    for attribute, records in on_spark.items():
        expected = {}
        for r in in_memory[attribute]:
            key = json.dumps(r["correlated_feature_value"])
            total, fav = expected.get(key, (0, 0))
            expected[key] = (total + r["count"], fav + (r["count"] if r["is_favourable"] else 0))
        assert {json.dumps(r["feature_value"]): (r["total_count"], r["fav_count"]) for r in records} == expected
        for r in records:
            assert math.isclose(r["row_percent"], next(
                m["total_rows_percent"] for m in in_memory[attribute]
                if m["correlated_feature_value"] == r["feature_value"]), abs_tol=0.5)


def test_timestamps_and_durations_past_pandas_range_are_mapped_and_counted(spark):
    # 9999-12-31 is the usual "valid until" of warehouse tables; pandas' nanoseconds end in 2262
    far, near = datetime.datetime(9999, 12, 31, 23, 59, 59), datetime.datetime(2024, 5, 1)
    long_ago, lately = datetime.timedelta(days=-1000000), datetime.timedelta(hours=3)
    frame = spark.createDataFrame([(far, long_ago, True)] * 3 + [(near, lately, False)],
                                  "valid_to timestamp, age interval day to second, fav boolean")
    fav = frame.filter("fav")
    for attribute, values in (("valid_to", [far, near]), ("age", [long_ago, lately])):
        mapped = GroupMappers.get_mapping_for_categorical_corr_attr(frame, attribute)
        assert [(v["feature_value"], v["relative_weight"]) for v in mapped] == [(values[0], 0.75), (values[1], 0.25)]
        got = cat_counts({"feature": attribute, "values": mapped}, frame, fav, 4, 3)
        assert [(r["feature_value"], r["fav_count"], r["total_count"]) for r in got] == [
            (values[0], 3, 3), (values[1], 0, 1)]


def test_instants_sharing_a_wall_time_are_one_value_with_all_their_rows(spark, zone_apart_from_workers):
    # 05:30 and 06:30 UTC on 2021-11-07 are both 01:30 in New York, where clocks go back at 02:00
    utc = datetime.timezone.utc
    first, second = datetime.datetime(2021, 11, 7, 5, 30, tzinfo=utc), datetime.datetime(2021, 11, 7, 6, 30, tzinfo=utc)
    frame = spark.createDataFrame([(first, True)] * 2 + [(second, False)] * 4 + [(datetime.datetime(2024, 1, 1, tzinfo=utc), True)] * 2,
                                  "seen timestamp, fav boolean")
    mapped = GroupMappers.get_mapping_for_categorical_corr_attr(frame, "seen")
    repeated, other = datetime.datetime(2021, 11, 7, 1, 30), datetime.datetime(2023, 12, 31, 19)
    assert [(v["feature_value"], v["relative_weight"]) for v in mapped] == [(repeated, 0.75), (other, 0.25)]
    got = cat_counts({"feature": "seen", "values": mapped}, frame, frame.filter("fav"), 8, 4)
    assert [(r["feature_value"], r["fav_count"], r["total_count"]) for r in got] == [(repeated, 2, 6), (other, 2, 2)]


@pytest.fixture(scope="module")
def plain(spark):
    """Occupations that differ in case only, and amounts no double holds exactly."""
    rows = [("a", 0.1, True), ("A", 0.1, False), ("a", 0.3, False), ("b", 0.3, True), ("B", 0.7, True)]
    frame = spark.createDataFrame(rows, "occupation string, amount double, fav boolean")
    return frame, frame.filter("fav")


def collated(frame):
    return frame.selectExpr("collate(occupation, 'UTF8_LCASE') as occupation", "amount", "fav")


def counts_of(correlations):
    return lambda frame, fav: ProxyGroupCounts.get_correlated_attr_group_counts("g", correlations, frame, fav, 5, 3)


@pytest.mark.parametrize("variant, count", [
    # a case-insensitive collation would count "A" with "a" and "B" with "b"
    (collated, counts_of([mapping("occupation", "a", "A", "B")])),
    (collated, lambda frame, fav: cat_counts(mapping("occupation", "a", "A", "B"), frame, fav, 5, 3)),
    # a decimal attribute counts as the same column cast to double, whose values and bins were stored
    (lambda f: f.withColumn("amount", f.amount.cast("decimal(10,2)")),
     lambda frame, fav: cat_counts(mapping("amount", 0.1, 0.3, 0.7), frame, fav, 5, 3)),
    # stored names in another case than the frame's: the result keeps the stored names
    (lambda f: f.toDF(*(c.upper() for c in f.columns)),
     counts_of([mapping("occupation", "a", "B"), mapping("amount", [0.1, 0.2], [0.3, 0.7])])),
])
def test_counted_as_the_plain_frame_is(plain, variant, count):
    frame, fav = plain
    expected = count(frame, fav)
    changed = variant(frame)
    got = count(changed, changed.filter("fav"))
    assert got == expected
    assert json.dumps(got) == json.dumps(expected)
    # no stored value left uncounted, so that the comparison says something
    assert all(expected.values()) if isinstance(expected, dict) else len(expected) == 3


def test_texts_differing_in_case_are_counted_apart(spark):
    rows = [("a", True), ("A", False), ("a", False), ("b", True), ("B", True)]
    binary = spark.createDataFrame(rows, "occupation string, fav boolean")
    correlations = [mapping("occupation", "a", "A", "B")]
    expected = ProxyGroupCounts.get_correlated_attr_group_counts("g", correlations, binary, binary.filter("fav"), 5, 3)
    assert [(r["feature_value"], r["fav_count"], r["total_count"]) for r in expected["occupation"]] == [
        ("a", 1, 2), ("A", 0, 1), ("B", 1, 1)]


@pytest.mark.parametrize("names", [
    # names Spark ML would parse: a struct field, a name it cannot read at all
    {"occupation": "occ.upation", "amount": "amount`eur", "fav": "fav"},
    # the working names of the counts and of the bucketing, and a frame's own bucket column
    {"occupation": "count", "amount": "value", "fav": "amount_buckets"},
    {"occupation": "value_buckets", "amount": "missing", "fav": "fav"},
    {"occupation": "min", "amount": "count", "fav": "max"},
])
def test_counted_under_every_name_a_frame_can_hold(plain, names):
    frame, fav = plain
    correlations = [mapping("occupation", "a", "A", "B"), mapping("amount", [0.1, 0.2], [0.3, 0.7])]
    expected = counts_of(correlations)(frame, fav)
    renamed = frame.toDF(*(names[c] for c in frame.columns))
    stored = [{**m, "feature": names[m["feature"]]} for m in correlations]
    got = counts_of(stored)(renamed, renamed.filter(F.col("`" + names["fav"] + "`")))
    assert got == {names[k]: v for k, v in expected.items()}
    assert all(expected.values())


def test_missing_values_are_the_category_none_whatever_the_columns_type(spark):
    # a number column comes to pandas as floats, its nulls as NaN; a float's NaN is a value Spark
    # counts apart from its nulls; an integer column's categories stay exact ints, past 2^53 too
    big = 2**53 + 1
    frame = spark.createDataFrame([(1, 1.5, True)] * 3 + [(None, None, True)] * 2 + [(big, float("nan"), False)],
                                  "n bigint, x double, fav boolean")
    fav = frame.filter("fav")
    for attribute, values in (("n", [1, None, big]), ("x", [1.5, None, float("nan")])):
        mapped = GroupMappers.get_mapping_for_categorical_corr_attr(frame, attribute)
        got = sorted(((v["feature_value"], v["relative_weight"]) for v in mapped), key=lambda p: -p[1])
        assert got[:2] == [(values[0], 0.5), (None, 0.3333)]
        assert got[2][1] == 0.1667 and (got[2][0] == values[2] or math.isnan(got[2][0]))
        if attribute == "n":
            assert [type(v) for v, _ in got] == [int, type(None), int]
        # the stored categories, a NaN read back from JSON among them, find their rows
        stored = json.loads(json.dumps(mapped))
        counted = cat_counts({"feature": attribute, "values": stored}, frame, fav, 6, 5)
        assert sorted(r["total_count"] for r in counted) == [1, 2, 3]
        assert sorted(r["fav_count"] for r in counted) == [0, 2, 3]
    # a category stored as a float finds the rows of its integer
    counted = cat_counts(mapping("n", 1.0), frame, fav, 6, 5)
    assert [(r["feature_value"], r["total_count"]) for r in counted] == [(1.0, 3)]


def test_stored_names_that_are_no_text_name_no_column(spark, caplog):
    # the frame holds columns whose names are the texts of the stored values
    frame = spark.createDataFrame([("v", "w")], ["1", "None"])
    with caplog.at_level(logging.INFO, logger=MODULE), pytest.raises(
            TypeError, match=r"^Argument 'group_correlations' has a column name of incorrect type \(expected str, "
                             r"got int\)$"):
        ProxyGroupCounts.get_correlated_attr_group_counts("g", [mapping(1, "v")], frame, frame, 1, 0)
    assert not caplog.records
    # a stored mapping without "feature" names no column
    with pytest.raises(ValueError, match="The frame has no column named by a NoneType object"):
        ProxyGroupCounts.get_correlated_attr_group_counts("g", [{"values": []}], frame, frame, 1, 0)

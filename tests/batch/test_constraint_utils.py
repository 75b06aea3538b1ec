"""Batch helper functions: user overrides, bin limits, tail statistics, limits, ids, keys and counted
frames brought to the driver."""
import datetime
import decimal
import json

import numpy as np
import pandas as pd
import pytest

from vesk_kelo_utils.drift.batch.util import constraint_utils as cu
from vesk_kelo_utils.drift.batch.util.constants import ConstraintKind, ConstraintName

SINGLE = ConstraintKind.SINGLE_COLUMN.value
TWO = ConstraintKind.TWO_COLUMN.value


def single(features, dist=None, rng=None, **extra):
    record = {"constraint_type": "single", "features": features, **extra}
    if dist is not None:
        record["learn_distribution_constraint"] = dist
    if rng is not None:
        record["learn_range_constraint"] = rng
    return record


def double(features, dist=None, rng=None):
    return {"constraint_type": "double", "features": features,
            "learn_distribution_constraint": dist, "learn_range_constraint": rng}


@pytest.mark.parametrize("names, kind, overrides, expected", [
    (["AGE"], SINGLE, None, (True, True)),
    ([1], SINGLE, [], (True, True)),  # names are not looked at without overrides
    (["AGE"], SINGLE, [single(["age", "Income"], dist=False)], (False, True)),
    (["A"], SINGLE, [single(["A"], False, False), single(["a"], True, True)], (False, False)),
    (["A", "C"], SINGLE, [single(["A", "B"], False, False)], (True, True)),
    ([], SINGLE, [single(["X"], False, 0)], (False, False)),
    (["a", "b"], TWO, [double([["B", "A"]], False, False), double([["a", "b"]], True, True),
                       double([["x", "y"]], False, False)], (True, True)),
    (["a", "b"], TWO, [double([["A"]], False, None)], (False, True)),
    (["a", "b"], TWO, [double([["A", "C"]], False, False)], (True, True)),
    (["a", "b"], "Single_column", [double([["a"]], 0, 1)], (False, True)),
    (["age"], SINGLE, [single("age", False, False)], (True, True)),  # text features: characters
    (["a"], SINGLE, [{"constraint_type": "Single", "features": ["a"],
                      "learn_distribution_constraint": False}], (True, True)),
    (["a"], SINGLE, [single(["a"], "true", None)], (False, True)),
])
def test_check_user_override(names, kind, overrides, expected):
    given = list(names)
    assert cu.check_user_override(column_names=names, constraint_kind=kind, user_overrides=overrides) == expected
    assert names == given


@pytest.mark.parametrize("kwargs, arg", [
    ({"column_names": ("a",), "constraint_kind": SINGLE}, "column_names"),
    ({"column_names": ["a"], "constraint_kind": ConstraintKind.SINGLE_COLUMN}, "constraint_kind"),
    ({"column_names": ["a"], "constraint_kind": SINGLE, "user_overrides": ({},)}, "user_overrides"),
])
def test_check_user_override_types(kwargs, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        cu.check_user_override(**kwargs)


def test_tail_thresholds_name_summary_percentiles():
    assert cu.get_tail_thresholds(0.01) == ["1%", "99%"]
    assert cu.get_tail_thresholds(0.005) == ["0.5%", "99.5%"]
    assert cu.get_tail_thresholds(0.01) == cu.get_tail_thresholds(0.01)
    for bad in (0.5, -0.1, float("nan")):
        # the text alone: a threshold never reaches a log
        with pytest.raises(ValueError, match=r"^tail_discard_threshold must be at least 0 and below 0\.5\.$"):
            cu.get_tail_thresholds(bad)


@pytest.mark.parametrize("counts, modifier, expected", [
    ({"x": 10_000}, 1.0, 100),
    ({"x": 10_000}, 2, 200),
    ({"x": 10_000}, {"x": 0.5}, 50),
    ({"x": 10_000}, {"other": 0.5}, 100),  # a mapping without the column: the default
    ({"x": 40}, 1.0, 40),  # no more buckets than distinct values
    ({"x": 1}, 1.0, 3),  # never fewer than a bucketizer needs
    ({"x": 0}, 0.001, 3),
])
def test_max_bins_for_column(counts, modifier, expected):
    bins = cu.get_max_bins_for_column("x", counts, modifier)
    assert bins == expected and type(bins) is int


@pytest.mark.parametrize("modifier", [0, -1.0, float("inf"), True, "2", {"x": None}])
def test_max_bins_refuses_bad_modifier(modifier):
    with pytest.raises(ValueError, match=r"^max_ranges_modifier for column x must be a positive finite number\.$"):
        cu.get_max_bins_for_column("x", {"x": 10}, modifier)


@pytest.mark.parametrize("low, high, expected", [
    (0, 10, (-1, 11)),  # 0.5 rounded up for integer bounds
    (0.0, 10.0, (-0.5, 10.5)),
    (np.int64(3), np.int64(3), (3, 3)),  # zero width: no widening
    (10, 20.0, (9.5, 20.5)),
])
def test_limits_with_buffer(low, high, expected):
    assert cu.get_limits_with_buffer(low, high) == pytest.approx(expected)


def test_constraint_ids_are_stable_and_distinct():
    ids = {
        cu.get_constraint_id(constraint_name=name, columns=columns)
        for name in (ConstraintName.VALUE_SPAN_RULE, ConstraintName.LABEL_SHARE_RULE)
        for columns in (["a_b", "c"], ["a", "b_c"], ["a"], ["A"])
    }
    assert len(ids) == 8
    assert cu.get_constraint_id(constraint_name=ConstraintName.VALUE_SPAN_RULE, columns=["a"]) == \
        cu.get_constraint_id(constraint_name=ConstraintName.VALUE_SPAN_RULE, columns=["a"])


@pytest.mark.parametrize("value, expected", [
    (3, 3), (2.5, 2.5), (np.int64(3), 3), (np.float32(0.5), 0.5), (np.bool_(True), True),
    # Spark's decimals: the nearest float, integral or not, past a double's digits too
    (decimal.Decimal("49.95"), 49.95), (decimal.Decimal("147"), 147.0),
    (decimal.Decimal("1234567890.1234567891"), 1234567890.1234567891),
])
def test_primitive_value(value, expected):
    plain = cu.get_primitive_value(value)
    assert plain == expected and type(plain) is type(expected)


def test_primitive_value_refuses_plain_bool():
    with pytest.raises(AttributeError):
        cu.get_primitive_value(True)


@pytest.mark.parametrize("value, expected", [
    ("a", "a"), (3, "3"), (np.int64(3), "3"), (np.float64(1.5), "1.5"), (True, "True"), (None, "None"),
])
def test_processed_key_is_a_json_key(value, expected):
    key = cu.get_processed_key(value)
    assert key == expected
    assert json.loads(json.dumps({key: 1})) == {expected: 1}


# ---- Counted frames on the driver

D, T = datetime.datetime, datetime.timedelta
# the last microseconds of pandas' nanosecond range, and nulls
NEAR = [(D(2024, 1, 1, 1, 2, 3, 4), D(1677, 9, 21, 0, 12, 43, 145225), T(days=3, microseconds=-7)),
        (None, D(2262, 4, 11, 23, 47, 16, 854775), None),
        (D(1678, 1, 1), None, T(days=-106751, seconds=-85636, microseconds=-854775))]
# one microsecond past it, and the values of warehouse tables far past it
FAR = [(D(9999, 12, 31, 23, 59, 59), D(1677, 9, 21, 0, 12, 43, 145224), T(days=-1000000)),
       (D(2300, 1, 1), D(2262, 4, 11, 23, 47, 16, 854776), T(days=106752)),
       (D(2024, 1, 1), D(1, 1, 1), T(days=1))]
# a dotted name and a repeated one: the frame's names are never parsed
TEMPORAL = "`a.b` timestamp, count timestamp_ntz, d interval day to second"


@pytest.fixture(params=["false", "true"], ids=["rows", "arrow"])
def to_pandas_conf(spark, request):
    """toPandas() without and with Arrow, in a session time zone that is not the driver's own."""
    keys = {"spark.sql.execution.arrow.pyspark.enabled": request.param,
            "spark.sql.session.timeZone": "America/New_York"}
    before = {key: spark.conf.get(key) for key in keys}
    for key, value in keys.items():
        spark.conf.set(key, value)
    yield
    for key, value in before.items():
        spark.conf.set(key, value)


def counted(spark, rows):
    return spark.createDataFrame(rows, TEMPORAL).groupBy("`a.b`", "count", "d").count().sort("d")


def test_counted_frame_within_pandas_range_is_what_to_pandas_gives(spark, to_pandas_conf, count_spark_jobs):
    frame = counted(spark, NEAR)
    expected, own_jobs = count_spark_jobs(frame.toPandas)
    got, jobs = count_spark_jobs(cu.counted_to_pandas, frame)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert [str(t) for t in got.dtypes] == ["datetime64[ns]", "datetime64[ns]", "timedelta64[ns]", "int64"]
    assert type(got.index) is type(expected.index) and jobs == own_jobs
    plain = spark.createDataFrame([("a", 1.5), ("b", None)], "s string, f double").groupBy("s", "f").count()
    pd.testing.assert_frame_equal(cu.counted_to_pandas(plain), plain.toPandas(), check_exact=True)


def test_values_past_pandas_range_come_back_as_python_values(spark, to_pandas_conf, count_spark_jobs):
    got, jobs = count_spark_jobs(cu.counted_to_pandas, counted(spark, NEAR + FAR))
    # the jobs of toPandas() on a frame of the same plan
    _, own_jobs = count_spark_jobs(counted(spark, NEAR).toPandas)
    assert jobs == own_jobs and list(got.columns) == ["a.b", "count", "d", "count"]
    assert [str(t) for t in got.dtypes] == ["object", "object", "object", "int64"]
    # rows by d, nulls first: NEAR's three among FAR's; instants as the session's wall time (New York), as
    # toPandas() gives the others
    near = counted(spark, NEAR).toPandas()
    assert [[None if v is pd.NaT else v for v in got.iloc[:, k]] for k in range(3)] == [
        [None, D(9999, 12, 31, 18, 59, 59), near.iloc[1, 0], D(2023, 12, 31, 19), near.iloc[2, 0],
         D(2299, 12, 31, 19)],
        [near.iloc[0, 1], D(1677, 9, 21, 0, 12, 43, 145224), None, D(1, 1, 1), near.iloc[2, 1],
         D(2262, 4, 11, 23, 47, 16, 854776)],
        [None, T(days=-1000000), near.iloc[1, 2], T(days=1), near.iloc[2, 2], T(days=106752)],
    ]
    # pandas' own types where pandas holds the value, Python's where it cannot
    assert [type(v) for v in got["d"]] == [type(pd.NaT), T, pd.Timedelta, pd.Timedelta, pd.Timedelta, T]
    assert got.iloc[:, 3].tolist() == [1] * 6


def test_timestamp_past_python_years_is_refused_naming_the_column(spark):
    frame = spark.range(1).selectExpr("make_timestamp_ntz(10000, 1, 2, 3, 4, 5) as `valid to`").groupBy(
        "`valid to`").count()
    with pytest.raises(ValueError, match=r"^Column 'valid to' holds a timestamp outside the years 1 to 9999.*"
                                         r"cast the column to string") as caught:
        cu.counted_to_pandas(frame)
    assert "10000" not in str(caught.value) and isinstance(caught.value.__context__, OverflowError)
    with pytest.raises(TypeError, match="Argument 'counted_frame' has incorrect type"):
        cu.counted_to_pandas(pd.DataFrame({"count": [1]}))


UTC = datetime.timezone.utc


def test_instants_within_a_day_of_pandas_range_are_the_wall_time_to_pandas_gives(spark, to_pandas_conf):
    # New York then kept local mean time, 4:56:02 behind UTC, which pandas' zone rounds to minutes
    instants = [D(1677, 9, 21, 6, 12, 43, tzinfo=UTC), D(2262, 4, 11, 0, 0, 1, tzinfo=UTC),
                D(2024, 7, 1, 12, tzinfo=UTC)]
    frame = spark.createDataFrame([(t,) for t in instants], "t timestamp")
    got = cu.counted_to_pandas(frame.groupBy("t").count().sort("t"))["t"].tolist()
    expected = [pd.Timestamp(t).to_pydatetime() for t in frame.sort("t").toPandas()["t"]]
    assert got == expected and got[0] == D(1677, 9, 21, 1, 16, 43)
    assert [type(t) for t in got] == [D, pd.Timestamp, D]


@pytest.mark.parametrize("zone, expression", [
    ("UTC", "CAST(timestamp_micros({}) AS timestamp_ntz)"),
    ("America/New_York", "timestamp_micros({})"),
], ids=["wall time", "instant"])
@pytest.mark.parametrize("micros", ["-9223372036854775807", "9223372036854775807"], ids=["least", "greatest"])
def test_timestamps_at_sparks_own_extremes_are_refused_by_name(spark, zone, expression, micros):
    key = "spark.sql.session.timeZone"
    before = spark.conf.get(key)
    spark.conf.set(key, zone)
    try:
        frame = spark.range(1).selectExpr(expression.format(micros + "L") + " as `valid to`")
        with pytest.raises(ValueError, match=r"^Column 'valid to' holds a timestamp outside the years 1 to 9999"):
            cu.counted_to_pandas(frame.groupBy("`valid to`").count())
    finally:
        spark.conf.set(key, before)


@pytest.fixture
def session_zone(spark):
    """Sets the session's time zone for one test."""
    key = "spark.sql.session.timeZone"
    before = spark.conf.get(key)
    yield lambda zone: spark.conf.set(key, zone)
    spark.conf.set(key, before)


def test_an_instant_near_pandas_upper_bound_is_its_true_wall_time_east_of_utc(spark, session_zone):
    # 13 hours east of UTC the wall time passes pandas' upper bound, where pandas' own tz_convert
    # (and so toPandas() with Arrow) wraps it into 1677.
    session_zone("Pacific/Apia")
    frame = spark.createDataFrame([(D(2262, 4, 11, 11, 47, 16, 854775, tzinfo=UTC),)], "t timestamp")
    got = cu.counted_to_pandas(frame.groupBy("t").count())["t"].tolist()
    assert got == [D(2262, 4, 12, 0, 47, 16, 854775)]


def test_an_instant_whose_wall_time_falls_before_the_year_1_is_refused_saying_so(spark, session_zone):
    session_zone("America/New_York")
    # 0001-01-01T00:00Z: within the years as an instant, in 0000 on New York's clock
    frame = spark.range(1).selectExpr("timestamp_micros(-62135596800000000L) as `valid to`")
    with pytest.raises(ValueError, match=r"^Column 'valid to' holds a timestamp whose wall time in the "
                                         r"session's time zone falls outside the years 1 to 9999.*cast") as caught:
        cu.counted_to_pandas(frame.groupBy("`valid to`").count())
    assert isinstance(caught.value.__context__, OverflowError)


def test_rows_of_instants_sharing_a_wall_time_fold_as_asked(spark, zone_apart_from_workers):
    # 05:30 and 06:30 UTC on 2021-11-07 are both 01:30 in New York, where clocks go back at 02:00
    rows = [(D(2021, 11, 7, 5, 30, tzinfo=UTC), 1.0), (D(2021, 11, 7, 6, 30, tzinfo=UTC), 5.0),
            (D(2021, 11, 7, 6, 30, tzinfo=UTC), 2.0), (D(2024, 1, 1, 12, tzinfo=UTC), 3.0)]
    from pyspark.sql import functions as F

    counted = spark.createDataFrame(rows, "v timestamp, x double").groupBy("v").agg(
        F.min("x").alias("min"), F.max("x").alias("max"), F.count("*").alias("count")).sort("v")
    assert cu.counted_to_pandas(counted)["v"].tolist() == [D(2021, 11, 7, 1, 30)] * 2 + [D(2024, 1, 1, 7)]
    got = cu.counted_to_pandas(counted, folds={"min": "min", "max": "max", "count": "sum"})
    assert got.values.tolist() == [[pd.Timestamp(2021, 11, 7, 1, 30), 1.0, 5.0, 3],
                                   [pd.Timestamp(2024, 1, 1, 7), 3.0, 3.0, 1]]
    assert [str(t) for t in got.dtypes] == ["datetime64[ns]", "float64", "float64", "int64"]
    # the instants folded too: the keys left are no instants, which never come back equal
    assert len(cu.counted_to_pandas(counted, folds={"count": "sum", "v": "sum"})) == 3
    for folds, error in (({"count": "mean"}, "to 'sum', 'min' or 'max'"), ({"n": "sum"}, "exactly once")):
        with pytest.raises(ValueError, match=error):
            cu.counted_to_pandas(counted, folds=folds)
    with pytest.raises(TypeError, match="folds"):
        cu.counted_to_pandas(counted, folds=[("count", "sum")])


def test_a_float_keys_null_and_nan_stay_apart_when_instants_fold(spark, zone_apart_from_workers):
    # Both come back NaN, yet Spark counted them apart: only the instants' shared wall time folds
    rows = [(t, f) for t in (D(2021, 11, 7, 5, 30, tzinfo=UTC), D(2021, 11, 7, 6, 30, tzinfo=UTC))
            for f in (float("nan"), None, None)]
    counted = spark.createDataFrame(rows, "v timestamp, f double").groupBy("v", "f").count()
    got = cu.counted_to_pandas(counted, folds={"count": "sum"}).sort_values("count")
    assert got["v"].tolist() == [pd.Timestamp(2021, 11, 7, 1, 30)] * 2
    assert got["f"].isna().all() and got["count"].tolist() == [2, 4]

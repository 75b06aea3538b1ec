"""The summary statistics frame: one Spark summary of the numerical columns and the bin rows
derived from it on the driver."""
import json
import logging
import math

import numpy as np
import pytest

from vesk_kelo_utils.drift.batch.constraints import learner as M
from vesk_kelo_utils.drift.batch.constraints.learner import RuleCoreLearner

from learner_helpers import LOGGER, messages

ROWS = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max", "1%", "99%",
        "width", "iqr", "bin_width", "bins", "expected"]


def summary_of(learner, *args):
    return learner._RuleCoreLearner__compute_summary_df(*args)


@pytest.fixture(scope="module")
def frame(spark):
    # x: min 0, max 100, quartiles 25 and 75 over 1000 values; flat: one repeated value;
    # empty: no value at all
    rows = [(0.0 if i == 0 else 100.0 if i == 999 else 25.0 if i < 500 else 75.0, 5, None) for i in range(1000)]
    return spark.createDataFrame(rows, "x double, flat int, empty double")


def test_rows_columns_and_derived_values(frame, caplog, count_spark_jobs):
    learner = RuleCoreLearner(frame, ["x", "flat", "empty", "c"], ["c"], None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        caplog.clear()
        df, jobs = count_spark_jobs(summary_of, learner)
    assert list(df.index) == ROWS and df.index.name == "summary"
    assert list(df.columns) == ["empty", "flat", "x"] and all(t == np.float64 for t in df.dtypes)
    x = df["x"]
    assert (x["width"], x["iqr"], x["bin_width"], x["bins"], x["expected"]) == (
        100.0, 50.0, 3.333333333333334, 29.999999999999996, 3.0)
    # equal quartiles: no error, IEEE results
    flat = df["flat"]
    assert flat["iqr"] == 0 and flat["bin_width"] == 0 and math.isnan(flat["bins"]) and math.isnan(flat["expected"])
    assert df["empty"]["count"] == 0 and df["empty"].drop("count").isna().all()
    logged = json.loads(messages(caplog)[-1].replace("NaN", "null"))
    assert logged["index"] == ROWS and logged["columns"] == ["empty", "flat", "x"]
    assert jobs >= 1


def test_no_numerical_column_runs_nothing(frame, caplog, count_spark_jobs, monkeypatch):
    monkeypatch.setattr(M, "get_tail_thresholds", lambda *a: pytest.fail("not called"))
    learner = RuleCoreLearner(frame, ["c"], ["c"], None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        caplog.clear()
        df, jobs = count_spark_jobs(summary_of, learner, 0.05)
    assert df.empty and list(df.columns) == [] and df.index.name is None
    assert jobs == 0 and messages(caplog) == []


def test_threshold_reaches_tail_names_as_float(frame, monkeypatch):
    seen = []
    monkeypatch.setattr(M, "get_tail_thresholds", lambda t: seen.append(t) or ["10%", "90%"])
    learner = RuleCoreLearner(frame, ["x"], [], None)
    df = summary_of(learner, 1)
    assert seen == [1.0] and type(seen[0]) is float
    assert list(df.index[8:10]) == ["10%", "90%"]
    summary_of(learner)
    assert seen[-1] == 0.01
    with pytest.raises(TypeError, match="Argument 'tail_discard_threshold'"):
        summary_of(learner, "0.1")


def test_columns_named_like_spark_internals_and_repeated_names(spark):
    frame = spark.createDataFrame([(float(i), float(2 * i), float(i)) for i in range(10)],
                                  ["summary", "a.b", "q`t"])
    learner = RuleCoreLearner(frame, ["summary", "a.b", "q`t", "summary"], [], None)
    df = summary_of(learner)
    # the repeated feature appears once; every name keeps its own statistics
    assert list(df.columns) == ["a.b", "q`t", "summary"]
    assert (df["summary"]["max"], df["a.b"]["max"], df["q`t"]["count"]) == (9.0, 18.0, 10.0)


@pytest.mark.parametrize("schema, value, shown", [
    ("flag boolean", True, "boolean"),
    ("day date", "2024-01-02", "date"),
    ("at timestamp", "2024-01-02 10:00:00", "timestamp"),
    # an amount read as text: Spark would summarise it, the conversion to numbers would fail
    ("amount string", "10,399.99", "string"),
])
def test_types_without_summary_are_refused_by_name(spark, count_spark_jobs, schema, value, shown):
    name = schema.split()[0]
    frame = spark.createDataFrame([(value,)], "v string").selectExpr(f"cast(v as {shown}) as {name}")
    learner = RuleCoreLearner(frame, [name], [], None)
    caught, jobs = count_spark_jobs(pytest.raises, ValueError, summary_of, learner)
    caught.match(f"Feature column '{name}' has the Spark type {shown}")
    assert jobs == 0 and str(value) not in str(caught.value)


def test_every_feature_without_summary_is_named_in_one_error(spark, count_spark_jobs):
    frame = spark.createDataFrame([(1.0, "a", "b", True)], "x double, t1 string, t2 string, flag boolean")
    learner = RuleCoreLearner(frame, ["x", "t2", "flag", "t1"], [], None)
    caught, jobs = count_spark_jobs(pytest.raises, ValueError, summary_of, learner)
    caught.match(r"^Feature columns 'flag' \(boolean\), 't1' \(string\), 't2' \(string\) have Spark types without "
                 r"a numeric summary: declare them categorical")
    assert jobs == 0


@pytest.mark.parametrize("schema, values, expected", [
    # Spark sums a decimal(38, 18) in 38 digits: two values near the largest overflow it
    ("decimal(38,18)", ["99999999999999999999.5", "99999999999999999998.5", "99999999999999999997.5"],
     {"count": 3.0, "min": 99999999999999999997.5, "max": 99999999999999999999.5, "mean": 1e20}),
    # narrower decimals keep their exact statistics: a mean of doubles would be 0.20000000000000004
    ("decimal(10,2)", ["0.1", "0.2", "0.3"], {"count": 3.0, "min": 0.1, "max": 0.3, "mean": 0.2, "50%": 0.2}),
])
def test_decimal_statistics(spark, schema, values, expected):
    from decimal import Decimal

    frame = spark.createDataFrame([(Decimal(v),) for v in values], f"d {schema}")
    df = summary_of(RuleCoreLearner(frame, ["d"], [], None))
    assert {k: df["d"][k] for k in expected} == expected


def test_plain_names_reach_the_summary_unrenamed(spark, monkeypatch):
    # a renamed column is a projection Spark cannot fold into the scan: only the names the summary
    # would misread get placeholders, which keep clear of the names kept (c0 here)
    frame = spark.createDataFrame([(float(i), 2.0 * i, 3.0 * i, 4.0 * i, 5.0 * i) for i in range(10)],
                                  "`a.b` double, c0 double, summary double, x double, f float")
    seen = []
    real = type(frame).summary
    monkeypatch.setattr(type(frame), "summary", lambda self, *stats: seen.append(self.columns) or real(self, *stats))
    df = summary_of(RuleCoreLearner(frame, ["x", "summary", "c0", "a.b", "f"], [], None))
    assert seen == [["c1", "c0", "f", "c2", "x"]]
    assert list(df.columns) == ["a.b", "c0", "f", "summary", "x"]
    assert [df[c]["max"] for c in df.columns] == [9.0, 18.0, 45.0, 27.0, 36.0]

"""DataColumn: construction, statistics and splits, JSON form and shipping to Spark executors."""
import logging
import pickle

import numpy as np
import pandas as pd
import pytest

from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.util.constants import ColumnType

from batch_helpers import summary

LOGGER = "vesk_kelo_utils.drift.batch.constraints.column"
CONT = ColumnType.NUMERIC_CONTINUOUS


def continuous(is_integer=False, **rows):
    col = DataColumn("x", CONT)
    col.is_integer = is_integer
    col.summary = summary(**rows)
    return col


def test_defaults_and_name_type():
    col = DataColumn(name="age", dtype=CONT)
    assert list(vars(col)) == ["name", "dtype", "sparse", "skip_learning", "summary", "splits", "is_integer",
                               "count", "approx_count_distinct", "is_tails_discarded", "tail_thresholds",
                               "skip_learning_reason"]
    assert col.splits == [] and col.count == 0 and col.summary is None
    with pytest.raises(AttributeError):
        col.value_counts
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        DataColumn(None, CONT)


@pytest.mark.parametrize("is_integer, rows, splits, bin_width, tails", [
    (False, {}, [0, 2.5, 5, 7.5, 10], 2.5, False),
    (True, {}, [0, 3, 6, 9, 12], 3, False),  # the last split may lie above the maximum
    (False, {"min": -100.0, "max": 100.0, "bin_width": 2.0, "bins": 100.0, "p1": -10.0, "p99": 10.0},
     [-100.0, *np.linspace(-10, 10, 10).tolist(), 100.0], 20 / 9, True),
    (False, {"min": -10.0, "max": 100.0, "bin_width": 2.0, "bins": 55.0, "p1": -10.0, "p99": 10.0},
     [*np.linspace(-10, 10, 10).tolist(), 100.0], 20 / 9, True),  # lower cut at the minimum
    # integer grid past the maximum after the upper cut: the maximum is not appended after it
    (True, {"min": 0.0, "max": 9.0, "bins": 100.0, "p1": 1.0, "p99": 8.0}, [0.0, 1, 4, 7, 10], 3, True),
])
def test_splits(is_integer, rows, splits, bin_width, tails):
    col = continuous(is_integer, **rows)
    col.set_numeric_stats(10, 0.01)
    assert col.splits == pytest.approx(splits)
    assert np.all(np.diff(col.splits) > 0)
    assert col.bin_width == pytest.approx(bin_width)
    assert col.is_tails_discarded is tails and not col.skip_learning
    assert isinstance(col.splits, list) is tails
    assert (col.min, col.max) == (col.summary["min"], col.summary["max"])


def test_bins_equal_to_limit_keep_tails():
    col = continuous(bins=4.2)
    col.set_numeric_stats(5, 0.01)
    assert not col.is_tails_discarded and len(col.splits) == 5


def test_sparse_column_is_skipped_with_statistics(caplog):
    col = continuous(**{"25%": 3.0, "75%": 3.0})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        col.set_numeric_stats(10, 0.01)
    assert col.sparse is True and col.skip_learning is True
    assert col.skip_learning_reason == "Sparse data. 25th and 75th percentiles are same."
    assert col.splits == [] and not hasattr(col, "bin_width")
    assert col.percentiles == [3.0, 5.0, 3.0] and col.tail_thresholds == {"1%": 0.0, "99%": 10.0}
    assert [r.getMessage() for r in caplog.records] == ["x is sparse. Skipping learning.", col.skip_learning_reason]


def test_too_many_bins_after_tails():
    col = continuous(bins=100.0, bin_width=0.1, p1=1.0, p99=9.0)
    col.set_numeric_stats(10, 0.01)
    assert col.skip_learning and col.splits == [] and not hasattr(col, "bin_width")
    assert col.skip_learning_reason == (
        "Total bins[80] are more than the specified limit[10] even after discarding off tails. "
        "Please consider changing the tail_discard_threshold parameter.")


@pytest.mark.filterwarnings("ignore:divide by zero")
@pytest.mark.parametrize("rows, reason", [
    # all null: every statistic NaN
    ({"min": np.nan, "max": np.nan, "mean": np.nan, "25%": np.nan, "50%": np.nan, "75%": np.nan,
      "bins": np.nan, "bin_width": np.nan, "p1": np.nan, "p99": np.nan}, "not finite"),
    # NaN values: Spark puts NaN above every number
    ({"75%": np.nan, "max": np.nan, "bins": np.nan, "p99": np.nan}, "NaN or infinite values"),
    ({"max": np.inf, "bins": np.inf}, "not finite"),
    ({"bins": 100.0, "bin_width": 0.0}, "not finite"),  # tail bins divide by zero
    ({"bins": 1.0}, "1 bucket boundaries"),
    ({"bins": 2.0}, "2 bucket boundaries"),
])
def test_unusable_statistics_skip_the_column(rows, reason):
    col = continuous(**rows)
    col.set_numeric_stats(10, 0.01)
    assert col.skip_learning and reason in col.skip_learning_reason
    assert col.splits == [] and not hasattr(col, "bin_width")
    assert col.count == 100 and list(col.tail_thresholds) == ["1%", "99%"]


@pytest.mark.parametrize("kwargs, arg", [
    ({"total_rows": True, "max_bins_for_range_constraint": 5}, "total_rows"),
    ({"total_rows": 5, "max_bins_for_range_constraint": np.int64(5)}, "max_bins_for_range_constraint"),
    ({"total_rows": 5.0, "max_bins_for_range_constraint": 5}, "total_rows"),
])
def test_compute_stats_argument_types(kwargs, arg):
    col = DataColumn("x", CONT)
    col.skip_learning = True
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        col.compute_stats(None, **kwargs)
    with pytest.raises(TypeError):
        col.compute_stats(None, 5, 5, tail_discard_threshold=None)


@pytest.fixture(scope="module")
def frame(spark):
    rows = [("a", 3, 1, 0.5, None), ("a", 1, 2, 1.5, None), ("a", 3, 3, 2.5, None),
            ("b", 2, 4, 3.5, None), (None, 1, 5, 4.5, None), (None, None, 6, 5.5, None)]
    schema = "cat string, disc int, ints bigint, floats double, nulls string"
    return spark.createDataFrame(rows, schema=schema).repartition(2)


def test_compute_stats_categorical_and_discrete(frame, count_spark_jobs):
    cat = DataColumn("cat", ColumnType.CATEGORICAL)
    _, jobs = count_spark_jobs(cat.compute_stats, frame, 6, 10)
    assert jobs >= 1
    assert cat.value_counts.to_dict() == {"a": 3, "b": 1} and cat.value_counts.name == "frequency"
    assert cat.value_counts.index.name == "cat" and cat.count == 4 and type(cat.count) is int
    disc = DataColumn("disc", ColumnType.NUMERIC_DISCRETE)
    disc.compute_stats(frame, 6, 10)
    assert list(disc.value_counts.index) == [1, 2, 3] and disc.count == 5
    assert not hasattr(disc, "min") and disc.splits == []
    empty = DataColumn("nulls", ColumnType.CATEGORICAL)
    empty.compute_stats(frame, 6, 10)
    assert empty.value_counts.empty and empty.count == 0


def test_compute_stats_skipped_column_only_counts(frame, count_spark_jobs):
    col = DataColumn("floats", CONT)
    col.skip_learning = True
    _, jobs = count_spark_jobs(col.compute_stats, frame, 6, 10)
    assert jobs == 0 and col.count == 6 and col.splits == [] and not hasattr(col, "min")


@pytest.mark.parametrize("name, is_integer", [("ints", True), ("floats", False)])
def test_compute_stats_continuous_reads_schema_only(frame, count_spark_jobs, name, is_integer):
    col = DataColumn(name, CONT)
    col.summary = summary()
    _, jobs = count_spark_jobs(col.compute_stats, frame, 6, 10)
    assert jobs == 0
    assert col.is_integer is is_integer and len(col.splits) == 5 and col.count == 100


def test_json_forms():
    col = continuous()
    col.set_numeric_stats(10, 0.01)
    col.approx_count_distinct = np.int64(7)
    doc = col.to_json()
    assert list(doc) == ["name", "dtype", "count", "approx_count_distinct", "sparse", "skip_learning", "min", "max",
                         "mean", "std", "percentiles", "bin_width", "is_tails_discarded", "tail_thresholds"]
    assert doc["dtype"] == "numeric_continuous" and type(doc["approx_count_distinct"]) is int
    assert type(doc["min"]) is float and doc["tail_thresholds"] is col.tail_thresholds

    sparse = continuous(**{"25%": 3.0, "75%": 3.0})
    sparse.set_numeric_stats(10, 0.01)
    assert list(sparse.to_json()) == ["name", "dtype", "count", "approx_count_distinct", "sparse",
                                      "skip_learning", "skip_learning_reason"]

    back = DataColumn("x", CONT)
    back.from_json(doc)
    assert (back.min, back.bin_width, back.count_actual, back.approx_count_distinct) == (0.0, 2.5, None, 0)
    assert back.splits == [] and back.is_tails_discarded is False

    discrete = DataColumn("d", ColumnType.NUMERIC_DISCRETE)
    discrete.from_json({"count": 3, "sparse": False, "skip_learning": False})
    assert (discrete.min, discrete.percentiles, discrete.count_actual) == (None, None, None)
    categorical = DataColumn("c", ColumnType.CATEGORICAL)
    categorical.from_json({"count": 3, "is_tails_discarded": True})
    assert not hasattr(categorical, "min") and categorical.is_tails_discarded is True


def fields(col):
    out = {k: v for k, v in vars(col).items() if k not in ("summary", "splits", "value_counts")}
    out["summary"] = None if col.summary is None else col.summary.to_dict()
    out["splits"] = list(col.splits)
    return out


def test_pickles_with_every_field():
    col = continuous(is_integer=True)
    col.set_numeric_stats(10, 0.01)
    clone = pickle.loads(pickle.dumps(col))
    assert type(clone) is DataColumn and clone.dtype is CONT
    assert fields(clone) == fields(col) and list(vars(clone)) == list(vars(col))


def test_columns_travel_through_map_partitions(spark):
    """What the one-pass road ships to executors comes back intact through pyspark's serializer."""
    from vesk_kelo_utils.drift.batch.constraints.span_algebra import Range
    from vesk_kelo_utils.drift.batch.constraints.value_span_rule import ValueSpanRule

    cols = []
    for name, is_integer in (("a", True), ("b", False)):
        col = continuous(is_integer)
        col.name = name
        col.set_numeric_stats(10, 0.01)
        cols.append(col)
    rule = ValueSpanRule()
    rule.columns = ["b"]
    rule.generate_id()
    rule.content["ranges"] = {0.0: 3, 2.5: 4}
    rule.constraint_learned = True
    span = Range((np.float64(0.5), 2), 3)
    frame = spark.range(0, 40, numPartitions=4)

    def ship(rows):
        # Runs on the executors: the objects arrive pickled with the closure and go back pickled.
        yield sum(1 for _ in rows), cols, rule, span

    results = frame.rdd.mapPartitions(ship).collect()
    assert len(results) == 4 and sum(r[0] for r in results) == 40
    for _, shipped, rule_back, span_back in results:
        for clone, col in zip(shipped, cols):
            assert type(clone) is DataColumn and clone.dtype is col.dtype
            assert fields(clone) == fields(col) and list(vars(clone)) == list(vars(col))
        assert type(rule_back) is ValueSpanRule and vars(rule_back) == vars(rule)
        assert rule_back.name is rule.name and rule_back.kind is rule.kind
        assert type(span_back) is Range and vars(span_back) == vars(span)


def test_tail_discarded_integer_splits_fit_a_bucketizer(spark):
    """The maximum is not appended after an integer grid point that already passes it."""
    from pyspark.ml.feature import Bucketizer

    col = continuous(True, min=0.0, max=9.0, bins=100.0, p1=1.0, p99=8.0)
    col.set_numeric_stats(10, 0.01)
    frame = spark.createDataFrame([(float(v),) for v in range(10)], "x double")
    bucketed = Bucketizer(splits=[float(s) for s in col.splits], inputCol="x", outputCol="b").transform(frame)
    assert sorted(r.b for r in bucketed.collect()) == [0.0, 1.0, 1.0, 1.0, 2.0, 2.0, 2.0, 3.0, 3.0, 3.0]

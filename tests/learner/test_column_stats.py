"""Column statistics stage: one distinct-count query, the type rule, the skip rule with its
reasons, progress texts and the order of effects."""
import logging

import pandas as pd
import pytest
from pyspark.sql import Row

from vesk_kelo_utils.drift.batch.constraints import learner as M
from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.entity import RuleCoreSet
from vesk_kelo_utils.drift.batch.constraints.learner import ColStatsComputer

from learner_helpers import CAT, CONT, DISC, LOGGER, Recorder, messages


class CountsFrame:
    """Answers the distinct-count query with fixed counts and records it."""

    def __init__(self, counts):
        self.counts = counts
        self.selects = []

    def select(self, columns):
        self.selects.append(columns)
        return self

    def collect(self):
        return [Row(**self.counts)]


@pytest.fixture
def computed(monkeypatch, spark):
    """Columns record their compute_stats call instead of querying Spark."""
    calls = []

    class Col(DataColumn):
        def compute_stats(self, *args):
            calls.append((self.name, args))

    monkeypatch.setattr(M, "DataColumn", Col)
    return calls


def run(counts, total_rows, features, categorical=(), cut=0.8, max_categories=100, summary=None, callback=None):
    ctrset = RuleCoreSet()
    if summary is None:
        summary = pd.DataFrame({n: [1.0] for n in features if n not in categorical}, index=["count"])
    stage = ColStatsComputer(ctrset, CountsFrame(counts), summary, list(features), list(categorical),
                             callback or Recorder())
    stage.compute_stats(total_rows, cut, max_categories, 1.0, 0.01)
    return ctrset, stage


@pytest.mark.parametrize("rows, raw, dtype", [
    (1000, 50, DISC), (1000, 51, CONT), (1, 0, DISC), (1, 1, CONT), (2, 5, DISC), (100, 36, CONT),
])
def test_type_rule(computed, rows, raw, dtype):
    ctrset, _ = run({"x": raw}, rows, ["x"], cut=0.99999, max_categories=10 ** 6)
    col = ctrset.columns["x"]
    assert col.dtype is dtype and col.approx_count_distinct == max(raw, 1)
    assert col.summary.to_dict() == {"count": 1.0}


def test_categorical_columns_and_order_of_effects(computed, caplog, monkeypatch):
    bins = []
    monkeypatch.setattr(M, "get_max_bins_for_column", lambda *a: bins.append(a) or 7)
    callback = Recorder()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        ctrset, stage = run({"n": 5, "c": 0}, 100, ["c", "n"], ["c", "other"], callback=callback)
    col = ctrset.columns["c"]
    # a listed name is categorical whatever its values; a raw count of 0 is stored as 1
    assert col.dtype is CAT and col.summary is None and col.approx_count_distinct == 1
    assert [b[0] for b in bins] == ["c", "n"] and bins[0][1] == {"n": 5, "c": 0} and bins[0][2] == 1.0
    assert computed == [("c", (stage.training_data, 100, 7, 0.01)), ("n", (stage.training_data, 100, 7, 0.01))]
    assert callback.calls == [(("Computing stats for column: c",), {}), (("Computing stats for column: n",), {}),
                              ((), {"status": "Data Drift: Column Stats calculated."})]
    assert messages(caplog) == ["[SPARK-OP] Calculating approx distinct count in feature columns.",
                                "[SPARK-OP] Calculated approx distinct count in feature columns. {'n': 5, 'c': 0}"]
    assert len(stage.training_data.selects) == 1 and len(stage.training_data.selects[0]) == 2


@pytest.mark.parametrize("distinct, cut, max_categories, reason", [
    (950, 0.8, 10000, "The number of unique values[950] is too high for total count [1000]. Try to reduce the "
                      "number of unique values in the column or increase the categorical_unique_threshold [0.8]."),
    (800, 0.8, 10000, None),  # a share equal to the threshold passes
    (300, 0.8, 200, "The number of unique values[300] is too high. Try to reduce the number of unique values in "
                    "the column or increase the max_distinct_categories [200]."),
    (200, 0.8, 200, None),
    (950, 0.8, 10, "too high for total count"),  # both limits broken: the share is named
])
def test_skip_rule(computed, caplog, distinct, cut, max_categories, reason):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        ctrset, _ = run({"c": distinct}, 1000, ["c"], ["c"], cut=cut, max_categories=max_categories)
    col = ctrset.columns["c"]
    assert col.skip_learning is (reason is not None)
    if reason:
        assert reason in col.skip_learning_reason
        assert f"c: {col.skip_learning_reason}" in messages(caplog)
    # skipped or not, the column is computed and added
    assert [name for name, _ in computed] == ["c"]


@pytest.mark.parametrize("cut, max_categories, error", [
    (0, 5, "categorical_unique_threshold must be between 0 and 1"),
    (1, 5, "categorical_unique_threshold must be between 0 and 1"),
    (float("nan"), 5, "categorical_unique_threshold must be between 0 and 1"),
    (0.5, 0, "max_distinct_categories must be greater than 0"),
])
def test_limits_fail_at_the_first_categorical_column(computed, cut, max_categories, error):
    callback = Recorder()
    ctrset = RuleCoreSet()
    stage = ColStatsComputer(ctrset, CountsFrame({"a": 500, "b": 2, "c": 3}), pd.DataFrame({"a": [1.0]}),
                             ["a", "b", "c"], ["b"], callback)
    with pytest.raises(ValueError, match=error):
        stage.compute_stats(1000, cut, max_categories, 1.0, 0.01)
    assert list(ctrset.columns) == ["a"] and callback.statuses == []
    # with no categorical or discrete column the limits are never tested
    only_continuous = ColStatsComputer(RuleCoreSet(), CountsFrame({"a": 500}), pd.DataFrame({"a": [1.0]}), ["a"],
                                       [], Recorder())
    only_continuous.compute_stats(1000, cut, max_categories, 1.0, 0.01)


def test_validate_params_bounds():
    validate = ColStatsComputer(None, None, None, [], [], None)._ColStatsComputer__validate_params
    validate(0.999, 1)
    validate(0.001, 1)
    with pytest.raises(ValueError):
        validate(float("inf"), 1)


def test_no_rows_and_no_features(computed):
    with pytest.raises(ValueError, match="The training data has no rows"):
        run({"x": 0}, 0, ["x"])
    callback = Recorder()
    frame = CountsFrame({})
    stage = ColStatsComputer(RuleCoreSet(), frame, pd.DataFrame(), [], [], callback)
    stage.compute_stats(10, 0.5, 5, 1.0, 0.01)
    # no column to count: no query
    assert frame.selects == [] and callback.statuses == ["Data Drift: Column Stats calculated."]


def test_real_frame_counts_and_statistics(spark, count_spark_jobs):
    frame = spark.createDataFrame([(float(i), ["a", "b"][i % 2], i % 3) for i in range(200)],
                                  "x double, c string, k int")
    learner = M.RuleCoreLearner(frame, ["x", "c", "k"], ["c"], None)
    summary = learner._RuleCoreLearner__compute_summary_df()
    ctrset = RuleCoreSet()
    stage = ColStatsComputer(ctrset, frame, summary, learner.feature_columns, learner.categorical_columns, Recorder())
    stage.compute_stats(200, 0.5, 10, 1.0, 0.01)
    cols = ctrset.columns
    assert list(cols) == ["c", "k", "x"]
    assert [cols[n].dtype for n in cols] == [CAT, DISC, CONT]
    assert cols["c"].value_counts.to_dict() == {"a": 100, "b": 100} and cols["k"].count == 200
    assert cols["x"].splits[0] == 0.0 and cols["x"].summary is not None and not cols["x"].skip_learning


@pytest.mark.parametrize("unread", [(), ("collate(t, 'UTF8_LCASE') as d",) * 2], ids=["alone", "unread-pair"])
def test_collated_texts_are_counted_by_their_values(spark, unread):
    # UTF8_LCASE makes one group of a and A: each is a category of its own all the same. Two
    # collated columns of one name, which no reference can reach, are never read.
    frame = spark.createDataFrame([(["a", "A", "b"][i % 3],) for i in range(30)], "t string").selectExpr(
        "collate(t, 'UTF8_LCASE') as c", *unread)
    ctrset = RuleCoreSet()
    ColStatsComputer(ctrset, frame, pd.DataFrame(), ["c"], ["c"], Recorder()).compute_stats(30, 0.5, 10, 1.0, 0.01)
    column = DataColumn("c", CAT)
    column.compute_stats(frame, 30, 10)
    for counted in (ctrset.columns["c"], column):
        assert counted.value_counts.to_dict() == {"A": 10, "a": 10, "b": 10} and counted.count == 30
    assert ctrset.columns["c"].approx_count_distinct == 3

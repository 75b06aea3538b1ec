"""The one-pass stage: frequent categories, categorical pairs, what the miner is built with and
which rows it sees."""
import logging

import pandas as pd
import pytest

from vesk_kelo_utils.drift.batch.constraints import learner as M
from vesk_kelo_utils.drift.batch.constraints.learner import ConstraintLearner

from learner_helpers import CAT, CONT, DISC, LOGGER, Recorder, column, constraint_set, messages


@pytest.fixture
def built(monkeypatch):
    """Records the keywords of every miner the stage builds."""
    made = []

    class Recording(M.SinglePassMiner):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(M, "SinglePassMiner", Recording)
    return made


@pytest.fixture(scope="module")
def frame(spark):
    # c: 'a' 97 rows, 'b' 2 rows (2 % of 100 counted rows), 'z' 1 row, one null;
    # k: discrete 0/1; e: only nulls; x: continuous with its bucket column
    rows = [("a" if i < 97 else "b" if i < 99 else "z" if i < 100 else None, i % 2, None, float(i), i // 26)
            for i in range(101)]
    return spark.createDataFrame(rows, "c string, k int, e string, x double, x_buckets int")


def stage_for(frame, callback=None):
    ctrset = constraint_set(column("c", CAT, approx=3), column("e", CAT, approx=1), column("k", DISC, approx=2),
                            column("s", CAT, sparse=True), column("x", CONT))
    for col, counts in (("c", {"a": 97, "b": 2, "z": 1}), ("e", {}), ("k", {0: 51, 1: 50})):
        ctrset.columns[col].value_counts = pd.Series(counts, dtype="int64", name="frequency")
    # the sparse column is in the set, not among the frame's features
    return ConstraintLearner(ctrset, frame, ["c", "e", "k", "x"], [], callback or Recorder()), ctrset


BUCKETS = {"x": [(0.0, 26.0), (26.0, 52.0), (52.0, 78.0), (78.0, 101.0)]}


def test_miner_arguments_and_frequent_categories(frame, built, caplog):
    callback = Recorder()
    stage, ctrset = stage_for(frame, callback)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        stage.learn_constraints(bucket_columns=["x_buckets"], buckets=BUCKETS, enable_two_col_learner=True,
                                max_distinct_categories=5)
    kwargs = built[0]
    assert kwargs["columns"] == ["c", "e", "k", "x", "x_buckets"]
    assert kwargs["categorical_columns"] == ["c", "e", "k"]
    assert kwargs["categorical_categories"] == {"c": ["a", "b"], "e": [], "k": [0, 1]}
    assert kwargs["numerical_range_columns"] == [ctrset.columns["x"]]
    # 3 x 1 and 1 x 2 pass a limit of 5; 3 x 2 does not
    assert kwargs["catcat_distribution_columns"] == [("c", "e"), ("e", "k")]
    assert kwargs["buckets"] is BUCKETS and callback.calls == []
    lines = messages(caplog)
    assert "Categorical Columns identified: ['c', 'e', 'k']" in lines and "Numerical Columns identified: ['x']" in lines
    assert "Skipping combination '('c', 'k')' from constraint learning process as it has 6 unique values." in lines
    assert lines[-1] == "Complete!!!"
    names = [c.name.value for c in ctrset.constraints.values()]
    assert names[:4] == ["label_share_rule"] * 3 + ["value_span_rule"]
    assert set(names[4:]) <= {"grouped_span_rule", "pair_frequency_rule"}


def test_without_two_column_learning(frame, built, caplog, count_spark_jobs):
    stage, ctrset = stage_for(frame)
    overrides = [{"constraint_type": "single", "features": ["c", "k", "x"], "learn_distribution_constraint": False,
                  "learn_range_constraint": False}]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        _, jobs = count_spark_jobs(stage.learn_constraints, ["x_buckets"], BUCKETS, 0, 5, overrides)
    kwargs = built[0]
    assert kwargs["categorical_categories"] == {} and kwargs["catcat_distribution_columns"] == []
    assert kwargs["categorical_columns"] == ["c", "e", "k"]
    assert [c.name.value for c in ctrset.constraints.values()] == ["label_share_rule"] * 3 + ["value_span_rule"]
    lines = messages(caplog)
    assert lines.count("Combinations identified: {}") == 1 and lines.count("Combinations identified: []") == 1
    assert not any(m.startswith("******** CatCat") for m in lines)
    assert jobs >= 1


def test_no_bucket_columns(frame, built):
    stage, ctrset = stage_for(frame)
    stage.learn_constraints([], {}, False, 5)
    assert built[0]["columns"] == ["c", "e", "k", "x"]
    assert [c.name.value for c in ctrset.constraints.values()] == ["label_share_rule"] * 3

"""The learner's constructor, the stage constructors and the argument checks every method makes
on entry."""
import logging

import pytest

from vesk_kelo_utils.drift.batch.constraints import learner as M
from vesk_kelo_utils.drift.batch.constraints.learner import (ColStatsComputer, ConstraintLearner, RuleCoreLearner,
                                                             SingleColCtrLearner, TwoColCtrLearner)

from learner_helpers import LOGGER, messages


def test_module_shape_and_no_spark_at_load():
    import subprocess
    import sys

    probe = ("import sys; import vesk_kelo_utils.drift.batch.constraints.learner as m; "
             "print(any(k.startswith('pyspark') for k in sys.modules), m.logger.name)")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout.split()
    assert out == ["False", LOGGER]
    for cls in (ColStatsComputer, SingleColCtrLearner, TwoColCtrLearner, ConstraintLearner):
        assert cls.__mro__[1] is RuleCoreLearner and cls.__module__ == M.__name__
    assert hasattr(RuleCoreLearner, "_RuleCoreLearner__compute_summary_df")
    assert hasattr(ColStatsComputer, "_ColStatsComputer__validate_params")
    assert hasattr(ConstraintLearner, "_ConstraintLearner__add_constraints_to_set")
    assert "learn_constraints" not in vars(ColStatsComputer)


def test_constructor_sorts_copies_and_logs(caplog):
    features = ["b", "age", "B", "a", "Age", "x", "x"]
    categorical = ["Age", "zeta", "a"]
    callback = object()
    frame = object()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        learner = RuleCoreLearner(training_data=frame, feature_columns=features,
                                  categorical_columns=categorical, callback=callback)
    assert list(vars(learner)) == ["training_data", "feature_columns", "categorical_columns", "callback",
                                   "numerical_columns"]
    assert learner.training_data is frame and learner.callback is callback
    assert learner.feature_columns == ["Age", "B", "a", "age", "b", "x", "x"]
    assert learner.categorical_columns == ["Age", "a", "zeta"]
    # age is numerical although Age is categorical; x is listed twice
    assert learner.numerical_columns == ["B", "age", "b", "x", "x"]
    features.append("late")
    assert "late" not in learner.feature_columns and features[0] == "b"
    assert messages(caplog) == ["******** Numerical Columns [5]: ['B', 'age', 'b', 'x', 'x'] ********"]


def test_constructor_with_no_numerical_column(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        learner = RuleCoreLearner(None, ["c"], ["c"], None)
    assert learner.numerical_columns == []
    assert messages(caplog) == ["******** Numerical Columns [0]: [] ********"]


@pytest.mark.parametrize("features, categorical, named", [
    (("a",), [], "feature_columns"),
    (["a"], None, "categorical_columns"),
    (None, None, "feature_columns"),
    (["a"], type("L", (list,), {})(), "categorical_columns"),
    # names that are no text, which Spark's select refuses too
    (["a", None], [], "feature_columns"),
    (["a"], [b"a"], "categorical_columns"),
])
def test_list_arguments_are_exact_lists(features, categorical, named):
    message = f"Argument '{named}' has (a column name of )?incorrect type"
    with pytest.raises(TypeError, match=message):
        RuleCoreLearner(None, features, categorical, None)
    with pytest.raises(TypeError, match=message):
        ColStatsComputer(None, None, None, features, categorical, None)
    for stage in (SingleColCtrLearner, TwoColCtrLearner, ConstraintLearner):
        with pytest.raises(TypeError, match=message):
            stage(None, None, features, categorical, None)


def test_names_that_cannot_be_ordered_refuse_construction():
    with pytest.raises(TypeError, match=r"^Argument 'feature_columns' has a column name of incorrect type \(expected "
                                        r"str, got int\)$"):
        RuleCoreLearner(None, ["a", 1], [], None)


def test_stages_share_what_they_are_given():
    learner = RuleCoreLearner(object(), ["b", "a"], ["a"], print)
    ctrset, summary = object(), object()
    stats = ColStatsComputer(ctrset, learner.training_data, summary, learner.feature_columns,
                             learner.categorical_columns, learner.callback)
    assert list(vars(stats)) == ["constraint_set", "training_data", "summary_df", "feature_columns",
                                 "categorical_columns", "callback"]
    assert stats.feature_columns is learner.feature_columns and stats.summary_df is summary
    for stage_cls in (SingleColCtrLearner, TwoColCtrLearner, ConstraintLearner):
        stage = stage_cls(ctrset, learner.training_data, learner.feature_columns, learner.categorical_columns,
                          learner.callback)
        assert list(vars(stage)) == ["constraint_set", "training_data", "feature_columns", "categorical_columns",
                                     "callback"]
        assert stage.constraint_set is ctrset and stage.categorical_columns is learner.categorical_columns


@pytest.mark.parametrize("kwargs, error", [
    ({"max_distinct_categories": True}, "Argument 'max_distinct_categories' has incorrect type"),
    ({"max_distinct_categories": 10.0}, "Argument 'max_distinct_categories' has incorrect type"),
    ({"max_distinct_categories": None}, "Argument 'max_distinct_categories' has incorrect type"),
    ({"categorical_unique_threshold": "0.5"}, "Argument 'categorical_unique_threshold' has incorrect type"),
    ({"tail_discard_threshold": None}, "Argument 'tail_discard_threshold' has incorrect type"),
    # the thresholds are converted before the integer test
    ({"tail_discard_threshold": "x", "max_distinct_categories": None}, "'tail_discard_threshold'"),
])
@pytest.mark.parametrize("road", ["learn_constraints", "learn_constraints_v2"])
def test_road_entry_checks_leave_the_learner_untouched(road, kwargs, error):
    calls = []
    learner = RuleCoreLearner(object(), ["a"], [], lambda **kw: calls.append(kw))
    before = dict(vars(learner))
    args = {"enable_two_col_learner": True, "categorical_unique_threshold": 0.5, "max_distinct_categories": 5,
            "max_ranges_modifier": 1.0, "tail_discard_threshold": 0.01, **kwargs}
    with pytest.raises(TypeError, match=error):
        getattr(learner, road)(**args)
    assert vars(learner) == before and calls == []


@pytest.mark.parametrize("road", ["learn_constraints", "learn_constraints_v2"])
def test_roads_need_a_spark_frame(road):
    import pandas as pd

    calls = []
    learner = RuleCoreLearner(pd.DataFrame({"a": [1.0, 2.0]}), ["a"], [], lambda *a, **kw: calls.append(kw))
    before = dict(vars(learner))
    with pytest.raises(TypeError, match=r"Argument 'training_data' has incorrect type \(expected a Spark DataFrame, "
                                        r"got pandas\.core\.frame\.DataFrame\)"):
        getattr(learner, road)(True, 0.5, 5, 1.0, 0.01)
    assert vars(learner) == before and calls == []


def test_road_docs_explain_the_thresholds_and_where_skips_are_told():
    for road in (RuleCoreLearner.learn_constraints, RuleCoreLearner.learn_constraints_v2):
        doc = road.__doc__
        for name in ("categorical_unique_threshold", "max_distinct_categories", "max_ranges_modifier",
                     "tail_discard_threshold", "skip_learning_reason"):
            assert name in doc, (road.__name__, name)
        # the rows at which the default modifier stops fitting continuous columns
        assert "10^6" in doc or "1,000,000" in doc


@pytest.mark.parametrize("call, named", [
    (lambda: ColStatsComputer(None, None, None, [], [], None).compute_stats(5.0, 0.5, 5, 1.0, 0.01), "total_rows"),
    (lambda: ColStatsComputer(None, None, None, [], [], None).compute_stats(5, 0.5, False, 1.0, 0.01),
     "max_distinct_categories"),
    (lambda: TwoColCtrLearner(None, None, [], [], None).learn_constraints(True, 5), "total_rows"),
    (lambda: TwoColCtrLearner(None, None, [], [], None).learn_constraints(5, 5.0), "max_distinct_categories"),
    (lambda: ConstraintLearner(None, None, [], [], None).learn_constraints([], {}, True, None),
     "max_distinct_categories"),
])
def test_stage_integer_checks(call, named):
    with pytest.raises(TypeError, match=f"Argument '{named}' has incorrect type"):
        call()


def test_wrong_calls_get_pythons_words():
    learner = RuleCoreLearner(None, [], [], None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        learner.learn_constraints(True, 0.5, 5, 1.0, 0.01, x=1)
    with pytest.raises(TypeError):
        learner.learn_constraints(True, 0.5, 5, 1.0)
    with pytest.raises(TypeError):
        RuleCoreLearner(None, [], [])

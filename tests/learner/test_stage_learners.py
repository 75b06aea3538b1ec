"""The per-constraint stages: which columns and pairs get which constraint, override gates,
per-item lines, progress statuses and the distinct-count limit on categorical pairs."""
import logging
import re

import pytest

from vesk_kelo_utils.drift.batch.constraints import learner as M
from vesk_kelo_utils.drift.batch.constraints.learner import (ConstraintLearner, SingleColCtrLearner,
                                                             TwoColCtrLearner)

from learner_helpers import CAT, CONT, DISC, LOGGER, Recorder, column, constraint_set, messages, patch_kinds

FRAME = object()


def stage(cls, ctrset, callback=None):
    return cls(ctrset, FRAME, [], [], callback or Recorder())


def test_single_column_selection_and_lines(monkeypatch, caplog):
    kinds = patch_kinds(monkeypatch)
    ctrset = constraint_set(column("x", CONT), column("b", CAT), column("sp", CAT, sparse=True),
                            column("sk", CONT, skip=True), column("d", DISC))
    callback = Recorder()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert stage(SingleColCtrLearner, ctrset, callback).learn_constraints() is None
    assert list(ctrset.constraints) == ["label_share_rule:b", "label_share_rule:d", "value_span_rule:x"]
    # single-column kinds learn from the column and the stage's frame, by position
    assert kinds["LabelShareRule"].calls[0] == ((ctrset.columns["b"], FRAME), {})
    lines = messages(caplog)
    assert lines[0] == "(#/total) : Column,Constraint,Time(ms)" and lines[3] == lines[0]
    assert re.fullmatch(r"\(1/2\) : b,label_share_rule,\d+\.\d+(e-\d+)?", lines[1])
    assert re.fullmatch(r"\(1/1\) : x,value_span_rule,\d+\.\d+(e-\d+)?", lines[4])
    assert callback.statuses == ["Data Drift: (2/2) LabelShareRule columns processed",
                                 "Data Drift: (1/1) ValueSpanRule columns processed"]


@pytest.mark.parametrize("count, statuses", [
    (0, ["(0/0)"]), (7, ["(5/7)", "(7/7)"]), (10, ["(5/10)", "(10/10)", "(10/10)"]),
])
def test_single_column_statuses(monkeypatch, count, statuses):
    patch_kinds(monkeypatch)
    ctrset = constraint_set(*[column(f"c{i:02}", CAT) for i in range(count)])
    callback = Recorder()
    stage(SingleColCtrLearner, ctrset, callback).learn_constraints([])
    label = [s for s in callback.statuses if "LabelShareRule" in s]
    assert label == [f"Data Drift: {s} LabelShareRule columns processed" for s in statuses]
    assert callback.statuses[-1] == "Data Drift: (0/0) ValueSpanRule columns processed"


def test_single_column_overrides_gate_each_kind(monkeypatch, caplog):
    kinds = patch_kinds(monkeypatch)
    seen = []

    def override(column_names, constraint_kind, user_overrides):
        seen.append((column_names, constraint_kind, user_overrides))
        return (False, True) if column_names == ["b"] else (True, False)

    monkeypatch.setattr(M, "check_user_override", override)
    ctrset = constraint_set(column("b", CAT), column("c", CAT), column("x", CONT))
    overrides = [{"any": "record"}]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        stage(SingleColCtrLearner, ctrset).learn_constraints(user_overrides=overrides)
    assert list(ctrset.constraints) == ["label_share_rule:c"]
    assert seen == [(["b"], "single_column", overrides), (["c"], "single_column", overrides),
                    (["x"], "single_column", overrides)]
    assert len(kinds["LabelShareRule"].calls) == 1 and kinds["ValueSpanRule"].calls == []
    # a forbidden constraint still has its line
    assert any(m.startswith("(1/2) : b,label_share_rule,") for m in messages(caplog))


@pytest.mark.parametrize("answer, error", [((True,), "not enough values to unpack"),
                                           ((True, True, True), "too many values to unpack")])
def test_override_answer_must_be_a_pair(monkeypatch, answer, error):
    patch_kinds(monkeypatch)
    monkeypatch.setattr(M, "check_user_override", lambda **kw: answer)
    with pytest.raises(ValueError, match=error):
        stage(SingleColCtrLearner, constraint_set(column("b", CAT))).learn_constraints()
    with pytest.raises(ValueError, match=error):
        stage(TwoColCtrLearner, constraint_set(column("b", CAT), column("x", CONT))).learn_constraints(1, 5)


def test_helpers_learn_only_when_allowed(monkeypatch):
    kinds = patch_kinds(monkeypatch)
    ctrset = constraint_set(column("a", CAT), column("x", CONT))
    single = stage(SingleColCtrLearner, ctrset)
    kept = kinds["LabelShareRule"]()
    assert single._learn_constraints_helper(ctrset.columns["a"], kept, None) is kept
    assert not kept.constraint_learned and not ctrset.constraints
    two = stage(TwoColCtrLearner, ctrset)
    untouched = kinds["PairFrequencyRule"]()
    # names missing from the set are not even looked up when learning is not allowed
    assert two._learn_constraints_helper("nope", "none", untouched) is untouched
    learned = two._learn_constraints_helper("a", "x", kinds["CategoricalValueSpanRule"](), is_learn_constraint=1)
    assert ctrset.constraints["grouped_span_rule:a/x"] is learned
    assert kinds["CategoricalValueSpanRule"].calls == [((), {
        "source_column": ctrset.columns["a"], "target_column": ctrset.columns["x"], "training_data": FRAME,
        "total_rows": None})]
    unlearned = patch_kinds(monkeypatch, learns=False)["LabelShareRule"]()
    single._learn_constraints_helper(column=ctrset.columns["a"], constraint=unlearned, is_learn_constraint=True)
    assert list(ctrset.constraints) == ["grouped_span_rule:a/x"]


def test_two_column_pairs_limit_and_order(monkeypatch, caplog):
    kinds = patch_kinds(monkeypatch)
    ctrset = constraint_set(column("y", CONT), column("b", CAT, approx=4), column("a", CAT, approx=5),
                            column("c", DISC, approx=6), column("x", CONT), column("s", CAT, skip=True))
    callback = Recorder()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        stage(TwoColCtrLearner, ctrset, callback).learn_constraints(total_rows=99, max_distinct_categories=24)
    assert list(ctrset.constraints) == [
        "grouped_span_rule:a/x", "grouped_span_rule:a/y", "grouped_span_rule:b/x", "grouped_span_rule:b/y",
        "grouped_span_rule:c/x", "grouped_span_rule:c/y", "pair_frequency_rule:a/b", "pair_frequency_rule:b/c"]
    assert kinds["PairFrequencyRule"].calls[0][1]["total_rows"] == 99
    lines = messages(caplog)
    assert lines[0] == ("******** CatNum Range Columns [6]: [('a', 'x'), ('a', 'y'), ('b', 'x'), ('b', 'y'), "
                        "('c', 'x'), ('c', 'y')] ********")
    assert lines[1] == "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"
    assert re.fullmatch(r"\(1/6\) : a,x,grouped_span_rule,\d+\.\d+(e-\d+)?", lines[2])
    # 5 x 4 = 20 and 4 x 6 = 24 pass a limit of 24; 5 x 6 = 30 does not
    assert lines[8:12] == [
        "******** CatCat Distribution Columns [3]: [('a', 'b'), ('a', 'c'), ('b', 'c')] ********",
        "Skipping combination '('a', 'c')' from constraint learning process as it has 30 unique values.",
        "******** CatCat Distribution Columns [2]: [('a', 'b'), ('b', 'c')] ********",
        "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"]
    assert callback.statuses == ["Data Drift: (5/6) CategoricalValueSpanRule columns processed",
                                 "Data Drift: (6/6) CategoricalValueSpanRule columns processed",
                                 "Data Drift: (2/2) PairFrequencyRule columns processed"]


def test_two_column_with_nothing_to_pair(monkeypatch, caplog):
    patch_kinds(monkeypatch)
    callback = Recorder()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        stage(TwoColCtrLearner, constraint_set(column("a", CAT)), callback).learn_constraints(10, 5, [])
    assert messages(caplog) == [
        "******** CatNum Range Columns [0]: [] ********",
        "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)",
        "******** CatCat Distribution Columns [0]: [] ********",
        "******** CatCat Distribution Columns [0]: [] ********",
        "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"]
    assert callback.statuses == ["Data Drift: (0/0) CategoricalValueSpanRule columns processed",
                                 "Data Drift: (0/0) PairFrequencyRule columns processed"]


def test_two_column_overrides(monkeypatch):
    patch_kinds(monkeypatch)
    monkeypatch.setattr(M, "check_user_override",
                        lambda column_names, constraint_kind, user_overrides: (column_names != ["a", "b"], False))
    ctrset = constraint_set(column("a", CAT), column("b", CAT), column("c", CAT), column("x", CONT))
    stage(TwoColCtrLearner, ctrset).learn_constraints(10, 100)
    assert list(ctrset.constraints) == ["pair_frequency_rule:a/c", "pair_frequency_rule:b/c"]


def test_adding_constraints_to_the_set(monkeypatch):
    kinds = patch_kinds(monkeypatch)
    ctrset = constraint_set(column("a", CAT), column("b", CAT))
    learner = stage(ConstraintLearner, ctrset)
    add = learner._ConstraintLearner__add_constraints_to_set
    first, second, later = kinds["LabelShareRule"](), kinds["LabelShareRule"](), kinds["LabelShareRule"]()
    for rule, col in ((first, "a"), (second, "b"), (later, "a")):
        rule.learn_constraints(ctrset.columns[col], None)
    unlearned = kinds["PairFrequencyRule"]()
    add([])
    add(constraints=[first, unlearned, second])
    add([later])
    assert list(ctrset.constraints.values()) == [later, second]
    with pytest.raises(AttributeError):
        add([object()])

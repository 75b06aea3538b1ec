import json
import pickle

import numpy as np
import pandas as pd
import pytest

from kind_checks import marked_ids, restored, run_check
from datasets import synth
from service.core.constraints import util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.value_shape_rule import ValueShapeRule


def with_distribution(name, loc, scale, **extra):
    rule = ValueShapeRule()
    rule.from_json({"id": "vs-1", "kind": "single_column", "columns": ["x"],
                    "content": {"distribution": {"name": name, "parameters": {"loc": loc, "scale": scale},
                                                 "p-value": 0.5, **extra}}})
    return rule


def one_by_one(values, distribution):
    """The straightforward form: the scalar test value by value."""
    return [i for i, v in enumerate(values) if util.is_distribution_outlier(v, distribution)]


@pytest.fixture(scope="module")
def training():
    return synth.training_frame()


def test_learns_a_distribution_and_survives_json(training):
    rule = ValueShapeRule()
    assert (rule.name, rule.kind, rule.columns, rule.content, rule.distribution, rule.constraint_learned) == (
        ConstraintName.VALUE_SHAPE_RULE, ConstraintKind.SINGLE_COLUMN, [], {}, {}, False)
    rule.learn_constraints(DataColumn("credit_score", training), training)
    assert rule.constraint_learned and rule.columns == ["credit_score"]
    distribution = rule.content["distribution"]
    assert distribution is rule.distribution
    assert list(distribution) == ["name", "parameters", "p-value"]
    assert distribution["name"] == "norm" and list(distribution["parameters"]) == ["loc", "scale"]

    document = rule.to_json()
    assert list(document) == ["name", "id", "kind", "columns", "content"]
    assert (document["name"], document["kind"]) == ("value_shape_rule", "single_column")
    copy = restored(rule)
    assert copy.to_json() == document and copy.distribution == distribution and copy.constraint_learned


def test_learning_without_values_or_without_a_fit_learns_nothing():
    nulls = pd.DataFrame({"x": [np.nan, np.nan]})
    rule = ValueShapeRule()
    rule.learn_constraints(DataColumn("x", percentiles=[0, 0, 0]), nulls)
    assert (rule.columns, rule.content, rule.distribution, rule.constraint_learned) == (["x"], {}, {}, False)
    assert rule.to_json()["content"] == {}

    # Two far-apart clusters fit none of the candidates.
    bimodal = pd.DataFrame({"x": np.r_[np.zeros(200), np.full(200, 100.0)] + np.tile(np.linspace(0, 1, 200), 2)})
    rule.learn_constraints(DataColumn("x", bimodal), bimodal)
    assert (rule.content, rule.distribution, rule.constraint_learned) == ({}, None, False)


def test_outlier_fences_come_from_the_column_statistics():
    frame = pd.DataFrame({"x": np.linspace(0.0, 10.0, 101)})
    rule = ValueShapeRule()
    # Fences at -5 and 15 keep everything; fences from [4, 6] drop values below 1 and above 9.
    rule.learn_constraints(DataColumn("x", percentiles=[4.0, 5.0, 6.0]), frame)
    assert rule.content["distribution"]["name"] == "uniform"
    assert rule.content["distribution"]["parameters"]["loc"] == pytest.approx(1.0)
    assert rule.content["distribution"]["parameters"]["loc"] + rule.content["distribution"]["parameters"]["scale"] == pytest.approx(9.0)


@pytest.mark.parametrize("name, loc, scale, inside, outside", [
    ("norm", 10.0, 2.0, [-2.0, 22.0, 10], [-2.000001, 22.000001, -3]),
    ("uniform", 1.0, 4.0, [1.0, 5.0, 3], [0.999, 5.001, 6]),
    ("expon", 0.0, 10.0, [-1.0, 92.1, 0], [-1.0001, 92.2, 93]),
    ("norm", 3, 1, [-3, 9, 9.0], [-4, 10, 9.5]),          # integer parameters from a hand-written document
])
def test_band_edges_match_the_scalar_test(name, loc, scale, inside, outside):
    rule = with_distribution(name, loc, scale)
    values = inside + outside
    for column in (pd.Series(values, dtype=float), pd.Series(values, dtype=object)):
        info, result = run_check(rule, pd.DataFrame({"x": column}))
        expected = one_by_one(values, rule.content["distribution"])
        assert expected == list(range(len(inside), len(values)))
        assert marked_ids(rule, result) == expected
        assert info[rule.id]["code"] == "KZVDD9002E"
        assert info[rule.id]["message"] == "The x feature value falls outside of the training data distribution."


def test_integers_beyond_double_precision_are_compared_exactly():
    big = 2**53
    rule = with_distribution("uniform", float(big), 0.0)
    info, result = run_check(rule, pd.DataFrame({"x": np.array([big, big + 1, big - 1], dtype=np.int64)}))
    assert marked_ids(rule, result) == [1, 2] == one_by_one([big, big + 1, big - 1], rule.content["distribution"])


def test_beta_and_missing_distribution_mark_nothing():
    payload = pd.DataFrame({"x": [1e9, -1e9]})
    for rule in (with_distribution("beta", 0.0, 1.0), restored(ValueShapeRule())):
        info, result = run_check(rule, payload)
        assert info == {} and list(result) == ["scoring_id"]


def test_errors_of_the_check_leave_the_result_untouched():
    rule = with_distribution("norm", 0.0, 1.0)
    _, result = None, pd.DataFrame({"scoring_id": [0, 1]})
    with pytest.raises(ValueError, match="^The values of column 'x' must be numbers"):
        rule.check_violations(pd.DataFrame({"x": [100.0, "a"], "scoring_id": [0, 1]}), result)
    with pytest.raises(Exception, match="^Unknown distribution gamma encountered$"):
        run_check(with_distribution("gamma", 0.0, 1.0), pd.DataFrame({"x": [1.0]}))
    broken = with_distribution("norm", 0.0, 1.0)
    del broken.content["distribution"]["parameters"]["scale"]
    with pytest.raises(KeyError):
        run_check(broken, pd.DataFrame({"x": [1.0]}))
    # No scoring_id: a key error only when something is to be marked.
    assert rule.check_violations(pd.DataFrame({"x": [0.5]}), result) == {}
    with pytest.raises(KeyError):
        rule.check_violations(pd.DataFrame({"x": [50.0]}), result)
    assert list(result) == ["scoring_id"]


# Columns the column statistics give no quartiles: numbers in objects have those of their numbers,
# anything else is no numeric column.
@pytest.mark.parametrize("make, refused", [
    (lambda v: pd.Series([int(x) for x in v], dtype=object), None),
    (lambda v: pd.Series([None, *[int(x) for x in v[1:]]], dtype=object), None),
    (lambda v: pd.Series([str(x) for x in v], dtype=object), "values of dtype object"),
    (lambda v: pd.Series([*v[:-1], "a"], dtype=object), "values of dtype object"),
    (lambda v: pd.Series(pd.to_datetime(v, unit="s")), r"values of dtype datetime64\[ns\]"),
    (lambda v: pd.Series(v > 5000), "values of dtype bool"),
])
def test_columns_without_quartiles(make, refused):
    values = np.random.default_rng(7).normal(5000, 300, 300).round()
    frame = pd.DataFrame({"x": make(values)})
    column = DataColumn("x", frame)
    assert column.percentiles == []
    rule = ValueShapeRule()
    if refused:
        with pytest.raises(ValueError, match=f"^Column 'x' holds {refused}, not numbers"):
            rule.learn_constraints(column, frame)
        assert not rule.constraint_learned
        return
    rule.learn_constraints(column, frame)
    plain = pd.DataFrame({"x": frame["x"].dropna().astype("int64")})
    expected = ValueShapeRule()
    expected.learn_constraints(DataColumn("x", plain), plain)
    assert rule.constraint_learned and rule.content == expected.content


@pytest.mark.parametrize("ids", [[10, 11, 12, 13, 99], ["s10", "s11", "s12", "s13", "s99"]])
def test_marking_follows_scoring_ids_and_row_positions(ids):
    rule = with_distribution("norm", 0.0, 1.0)
    # Repeated row labels: the violating row shares label 7 with a row that does not violate.
    payload = pd.DataFrame({"x": [0.0, 50.0, np.nan, -50.0], "scoring_id": ids[:4]}, index=[7, 7, 8, 9])
    result = pd.DataFrame({"scoring_id": [ids[1], ids[1], ids[0], ids[3], ids[4]], "other": list("abcde")})
    result[rule.id] = [np.nan, 0, 0, np.nan, 5]
    info, result = run_check(rule, payload, result)
    assert result[rule.id].tolist()[:4] == [1, 1, 0, 1] and result[rule.id].iloc[4] == 5
    assert result["other"].tolist() == list("abcde")
    assert list(info) == [rule.id]


def test_a_new_result_column_holds_missing_values_where_nothing_was_marked():
    rule = with_distribution("uniform", 0.0, 1.0)
    info, result = run_check(rule, pd.DataFrame({"x": [0.5, 2.0]}))
    assert result[rule.id].iloc[1] == 1 and np.isnan(result[rule.id].iloc[0])


def test_restore_keeps_the_kind_name_and_pickles():
    rule = ValueShapeRule()
    rule.from_json({"name": "label_share_rule", "id": "a", "kind": "single_column", "columns": ["x"],
                    "content": {}})
    assert rule.name is ConstraintName.VALUE_SHAPE_RULE and rule.distribution is None and rule.constraint_learned
    copy = pickle.loads(pickle.dumps(rule))
    assert type(copy) is ValueShapeRule and copy.to_json() == rule.to_json()
    assert json.loads(json.dumps(copy.to_json()))["name"] == "value_shape_rule"

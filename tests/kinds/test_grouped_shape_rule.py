"""Per-category distributions of a numeric column: learning, the JSON document, and the payload
check against the per-value outlier test."""
import collections
import json
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from pair_frames import columns_of, marked_ids, result_frame, with_scoring_ids, rng  # noqa: F401 (fixture)
from service.core.constraints import util
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule

NORM = {"name": "norm", "parameters": {"loc": 10.0, "scale": 1.0}, "p-value": 0.5}
UNIFORM = {"name": "uniform", "parameters": {"loc": 0.0, "scale": 10.0}, "p-value": 0.5}
EXPON = {"name": "expon", "parameters": {"loc": 1.0, "scale": 10.0}, "p-value": 0.5}


def learned(frame, source="src", target="tgt"):
    rule = CategoricalValueShapeRule()
    rule.learn_constraints(*columns_of(frame, source, target), frame)
    return rule


def restored(distribution, columns=("src", "tgt"), doc_id="c1"):
    rule = CategoricalValueShapeRule()
    rule.from_json(json.loads(json.dumps({
        "name": "grouped_shape_rule", "id": doc_id, "kind": "two_column", "columns": list(columns),
        "content": {"source_column": columns[0], "target_column": columns[1], "distribution": distribution},
    })))
    return rule


def check(rule, payload):
    result = result_frame(payload)
    return rule.check_violations(payload, result), result


def category_frame(rng, sizes, null_rows=0):
    """Normal target values per category, plus rows whose source is null."""
    parts = [pd.DataFrame({"src": [c] * n, "tgt": rng.normal(50 + 10 * i, 3, n)}) for i, (c, n) in enumerate(sizes.items())]
    parts.append(pd.DataFrame({"src": [None] * null_rows, "tgt": rng.normal(0, 1, null_rows)}))
    return pd.concat(parts, ignore_index=True)


# --- learning ------------------------------------------------------------------------------------


def test_threshold_counts_every_row_and_keeps_equal_counts(rng):
    # 1000 rows in all, nulls included: the threshold is 20.0.
    frame = category_frame(rng, {"a": 20, "b": 19, "c": 200}, null_rows=761)
    rule = learned(frame)
    assert list(rule.content) == ["source_column", "target_column", "distribution"]
    assert list(rule.content["distribution"]) == ["c", "a"]  # the value-count order
    assert rule.constraint_learned is True and rule.columns == ["src", "tgt"]
    for category in ("a", "c"):
        values = frame.loc[frame["src"] == category, "tgt"].reset_index(drop=True)
        kept = util.remove_outliers(values, np.percentile(values, [25, 50, 75]))
        assert rule.content["distribution"][category] == util.get_best_distribution(kept)


def test_categories_without_values_or_fit_get_no_entry(rng):
    frame = pd.DataFrame({
        "src": ["nulls"] * 50 + ["split"] * 100,
        # Half at 0 and half at 100: neither uniform, exponential nor normal fits.
        "tgt": [np.nan] * 50 + [0.0] * 50 + [100.0] * 50,
    })
    rule = learned(frame)
    assert rule.content == {"source_column": "src", "target_column": "tgt", "distribution": {}}
    assert rule.constraint_learned is False
    # Learning again overwrites in place and never clears the flag.
    content = rule.content
    rule.learn_constraints(*columns_of(category_frame(rng, {"a": 100})), category_frame(rng, {"a": 100}))
    assert rule.content is content and list(content["distribution"]) == ["a"]
    rule.learn_constraints(*columns_of(frame), frame)
    assert content["distribution"] == {} and rule.constraint_learned is True


def test_repeated_training_labels_remove_only_the_outliers(rng):
    frame = category_frame(rng, {"a": 300})
    frame.loc[5, "tgt"] = 1e6  # an outlier sharing its label with others below
    relabelled = frame.set_axis([i % 10 for i in range(len(frame))])
    assert learned(relabelled).content == learned(frame).content


# --- document ------------------------------------------------------------------------------------


def test_document_round_trip(rng):
    rule = learned(category_frame(rng, {"a": 100, "b": 100}))
    doc = rule.to_json()
    assert list(doc) == ["name", "id", "kind", "columns", "content"]
    assert (doc["name"], doc["kind"], doc["columns"]) == ("grouped_shape_rule", "two_column", ["src", "tgt"])
    assert doc["content"] is rule.content

    copy = CategoricalValueShapeRule()
    copy.from_json(json.loads(json.dumps(doc)), collections.OrderedDict())
    assert copy.to_json() == json.loads(json.dumps(doc))
    assert copy.name is ConstraintName.GROUPED_SHAPE_RULE and copy.kind is ConstraintKind.TWO_COLUMN
    assert (copy.source_column, copy.target_column, copy.constraint_learned) == ("src", "tgt", True)

    new = CategoricalValueShapeRule()
    assert new.to_json()["columns"] == [None, None] and new.to_json()["content"] == {}
    assert pickle.loads(pickle.dumps(rule)).to_json() == doc


# --- payload check ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, source_values, marked",
    [
        # Integer payload column: "3" selects 3; a widened "3.0" still does; "3.5" selects nothing.
        ("3", [3, 3, 4], [True, False, False]),
        ("3.0", [3, 3, 4], [True, False, False]),
        ("3.5", [3, 3, 4], [False, False, False]),
        # Float payload column: "3" selects 3.0.
        ("3", [3.0, 3.0, 4.0], [True, False, False]),
        # Text column: only the same text.
        ("3", ["3", "3", "03"], [True, False, False]),
        # Boolean column: a key written by JSON or by str() selects the booleans.
        ("true", [True, True, False], [True, False, False]),
        ("True", [True, True, False], [True, False, False]),
        ("false", [False, False, True], [True, False, False]),
        ("yes", [True, True, False], [False, False, False]),
    ],
)
def test_keys_after_json_select_payload_values_of_the_column_type(key, source_values, marked):
    rule = restored({key: NORM})
    # Target 100 lies outside norm(10, 1); 10 does not.
    payload = with_scoring_ids(pd.DataFrame({"src": source_values, "tgt": [100.0, 10.0, 100.0]}))
    info, result = check(rule, payload)
    assert marked_ids(result, "c1") == [i for i, m in zip(payload["scoring_id"], marked) if m]
    assert bool(info) is any(marked)


@pytest.mark.parametrize(
    "keys, source_values, marked",
    [
        # Booleans or integers with a null arrive as objects; the nulls are dropped, the values
        # still meet the keys in their own type, and a key of another kind matches nothing.
        (["true", "abc"], [True, None, False, True], [True, False, False, False]),
        (["3.0", "abc"], [3, None, 4, 3], [True, False, False, False]),
    ],
)
def test_object_columns_of_booleans_or_integers(keys, source_values, marked):
    rule = restored({key: NORM for key in keys})
    payload = with_scoring_ids(pd.DataFrame({"src": pd.Series(source_values, dtype=object),
                                             "tgt": [100.0, 100.0, 100.0, 10.0]}))
    info, result = check(rule, payload)
    assert marked_ids(result, "c1") == [i for i, m in zip(payload["scoring_id"], marked) if m]
    assert bool(info) is any(marked)


def test_widened_integer_columns_match_both_ways():
    train = pd.DataFrame({"src": [1] * 60 + [2] * 60 + [None] * 5, "tgt": np.r_[np.linspace(0, 10, 60), np.linspace(0, 10, 60), np.zeros(5)]})
    assert train["src"].dtype == np.float64
    rule = learned(train)
    rule = restored(json.loads(json.dumps(rule.to_json()))["content"]["distribution"])
    assert list(rule.content["distribution"]) == ["1.0", "2.0"]
    payload = with_scoring_ids(pd.DataFrame({"src": [1, 2, 3, 1], "tgt": [50.0, 5.0, 50.0, 5.0]}))
    _, result = check(rule, payload)
    assert marked_ids(result, "c1") == ["r0"]


def reference_marks(rule, payload):
    """The per-value test of every selected row, key by key."""
    distributions = rule.content["distribution"]
    complete = payload.dropna(subset=["src", "tgt"])
    marks = set()
    for key, distribution in distributions.items():
        value = key
        if pd.api.types.is_integer_dtype(complete["src"]):
            value = float(key)
            if not value.is_integer():
                continue
            value = int(value)
        elif pd.api.types.is_float_dtype(complete["src"]):
            value = float(key)
        for sid, s, t in zip(complete["scoring_id"], complete["src"], complete["tgt"]):
            if s == value and util.is_distribution_outlier(t, distribution):
                marks.add(sid)
    return sorted(marks)


@pytest.mark.parametrize("target_dtype", ["float64", "int64", "object"])
def test_check_marks_exactly_the_outliers_of_each_category(rng, target_dtype):
    rule = restored({"0": NORM, "1": UNIFORM, "2": EXPON, "4": {"name": "beta", "p-value": 0.5}})
    n = 2000
    payload = pd.DataFrame({"src": rng.integers(0, 6, n), "tgt": np.round(rng.normal(8, 12, n))})
    # Values on the bounds are not outliers.
    payload.loc[:5, ["src", "tgt"]] = [[0, 16], [0, 4], [1, 0], [1, 10], [2, 0], [2, 93]]
    payload["tgt"] = payload["tgt"].astype(target_dtype)
    payload = with_scoring_ids(payload)
    # Repeated row labels: every violating row is marked, no other.
    payload.index = [i % 4 for i in range(n)]
    info, result = check(rule, payload)
    expected = reference_marks(rule, payload)
    assert expected and not set(expected) & {"r0", "r1", "r2", "r3", "r4", "r5"}
    assert sorted(marked_ids(result, "c1")) == expected
    assert list(info) == ["c1"] and info["c1"]["code"] == "KZVDD9004E"
    assert info["c1"]["message"] == "For the src feature the value of tgt feature falls outside of the training data distribution."


def test_every_result_row_of_a_violating_scoring_id_is_marked():
    rule = restored({"a": NORM})
    payload = with_scoring_ids(pd.DataFrame({"src": ["a", "a", "b"], "tgt": [100.0, 10.0, 100.0]}), ids=[1, 2, 3])
    result = pd.DataFrame({"scoring_id": [1, 2, 1, 3], "c1": [0, 0, np.nan, 7]})
    rule.check_violations(payload, result)
    assert result["c1"].tolist() == [1, 0, 1, 7]


@pytest.mark.parametrize(
    "bad, error, message",
    [
        ({"name": "gamma", "parameters": {"loc": 0, "scale": 1}}, Exception, "Unknown distribution gamma encountered"),
        ({"name": "norm"}, KeyError, "loc"),
    ],
)
@pytest.mark.parametrize("target_dtype", ["float64", "object"])
def test_a_failing_key_keeps_the_marks_of_the_keys_before_it(bad, error, message, target_dtype):
    rule = restored({"a": NORM, "b": bad, "c": NORM})
    payload = with_scoring_ids(pd.DataFrame({"src": ["a", "b", "c"], "tgt": [100.0, 100.0, 100.0]}))
    payload["tgt"] = payload["tgt"].astype(target_dtype)
    result = result_frame(payload)
    with pytest.raises(error, match=message):
        rule.check_violations(payload, result)
    assert marked_ids(result, "c1") == ["r0"]


def test_key_that_is_no_number_fails_against_a_numeric_column():
    rule = restored({"1": NORM, "abc": NORM})
    payload = with_scoring_ids(pd.DataFrame({"src": [1, 2], "tgt": [100.0, 100.0]}))
    result = result_frame(payload)
    with pytest.raises(ValueError):
        rule.check_violations(payload, result)
    assert marked_ids(result, "c1") == ["r0"]


def test_ordered_mapping_distribution_is_a_type_error():
    rule = restored({"a": NORM})
    rule.content["distribution"]["a"] = collections.OrderedDict(NORM)
    payload = with_scoring_ids(pd.DataFrame({"src": ["a"], "tgt": [1.0]}))
    with pytest.raises(TypeError, match="distribution"):
        check(rule, payload)


@pytest.mark.parametrize("content", [None, {}, {"source_column": "src", "target_column": "tgt"},
                                     {"source_column": "src", "target_column": "tgt", "distribution": {}}])
def test_documents_that_learned_nothing_check_clean(content):
    doc = {"id": "c1", "kind": "two_column", "columns": ["src", "tgt"]}
    if content is not None:
        doc["content"] = content
    rule = CategoricalValueShapeRule()
    rule.from_json(doc)
    rule.source_column, rule.target_column = "src", "tgt"
    payload = with_scoring_ids(pd.DataFrame({"src": ["a"], "tgt": [1e9]}))
    info, result = check(rule, payload)
    assert info == {} and list(result) == ["scoring_id"]


def test_learned_on_shipped_data_flags_drifted_payload():
    from datasets import synth

    train, payload = synth.training_frame(), with_scoring_ids(synth.payload_frame())
    rule = learned(train, "dependents", "age")
    rule = restored(json.loads(json.dumps(rule.to_json()))["content"]["distribution"], columns=("dependents", "age"))
    info, result = check(rule, payload)
    complete = payload.dropna(subset=["dependents", "age"]).rename(columns={"dependents": "src", "age": "tgt"})
    ref = CategoricalValueShapeRule()
    ref.content = rule.content
    assert sorted(marked_ids(result, "c1")) == reference_marks(ref, complete)
    assert info

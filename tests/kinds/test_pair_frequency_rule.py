"""Rare category pairs: learning against the per-pair definition, the JSON document, and the
payload check with its result-frame marks."""
import collections
import json
import math

import numpy as np
import pandas as pd
import pytest

from pair_frames import columns_of, frame_from_pairs, marked_ids, result_frame, with_scoring_ids, rng  # noqa: F401 (fixture)
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.pair_frequency_rule import CATEGORY_PROPORTION_THRESHOLD, PairFrequencyRule


def reference_rare_combinations(frame, source="src", target="tgt"):
    """The per-pair definition, written out plainly (rows paired by position)."""
    n = len(frame)
    src_counts = frame[source].value_counts().sort_index().to_dict()
    tgt_counts = frame[target].value_counts().sort_index().to_dict()
    upper = int(0.02 * n)
    observed = collections.defaultdict(collections.Counter)
    for s, t in zip(frame[source].tolist(), frame[target].tolist()):
        if pd.isna(s):
            continue
        observed[s]  # a group exists even when every target is null
        if not pd.isna(t):
            observed[s][t] += 1
    rare = []
    for s in sorted(observed):
        rare_t = []
        for t, ct in tgt_counts.items():
            e = int((((src_counts[s] / n) * (ct / n)) * 0.1) * n)
            if 2 < e < upper and observed[s].get(t, 0) < e:
                rare_t.append(t)
        if rare_t:
            rare.append({"source_value": s, "target_values": sorted(rare_t)})
    return rare


def learned(frame, source="src", target="tgt"):
    rule = PairFrequencyRule()
    rule.learn_constraints(*columns_of(frame, source, target), frame)
    return rule


def round_trip(rule):
    restored = PairFrequencyRule()
    restored.from_json(json.loads(json.dumps(rule.to_json())))
    return restored


def dependent_frame(rng, n, n_src=6, n_tgt=5, nulls=0.03):
    """Categorical pair with a strong dependence, so that some pairs are rare and others not."""
    src = rng.integers(0, n_src, n)
    shift = rng.random(n) < 0.9
    tgt = np.where(shift, src % n_tgt, rng.integers(0, n_tgt, n))
    frame = pd.DataFrame({"src": [f"s{v}" for v in src], "tgt": tgt.astype(float)})
    frame.loc[rng.random(n) < nulls, "src"] = None
    frame.loc[rng.random(n) < nulls, "tgt"] = np.nan
    return frame


# --- learning ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "pairs, expected",
    [
        # 1000 rows; "a" 100 times, "x" 400 times: E = 4 and the upper threshold is 20.
        ({("a", "x"): 3, ("a", "y"): 97, ("b", "x"): 397, ("b", "y"): 503}, [{"source_value": "a", "target_values": ["x"]}]),
        ({("a", "x"): 4, ("a", "y"): 96, ("b", "x"): 396, ("b", "y"): 504}, []),
        # "a" 175 times: the product lies just below 7, so E = 6 and 6 joint rows are not rare.
        ({("a", "x"): 5, ("a", "y"): 170, ("b", "x"): 395, ("b", "y"): 430}, [{"source_value": "a", "target_values": ["x"]}]),
        ({("a", "x"): 6, ("a", "y"): 169, ("b", "x"): 394, ("b", "y"): 431}, []),
        # 199 rows: the upper threshold is 3, no expected count lies strictly between 2 and 3.
        ({("a", "x"): 0, ("a", "y"): 99, ("b", "x"): 100}, []),
        # A source whose targets are all null: every target in range is rare for it (E = 4 and 5).
        ({("a", None): 100, ("b", "x"): 400, ("b", "y"): 500}, [{"source_value": "a", "target_values": ["x", "y"]}]),
    ],
)
def test_learns_exactly_the_pairs_below_their_expected_count(pairs, expected):
    frame = frame_from_pairs(pairs)
    rule = learned(frame)
    assert rule.rare_combinations == expected == reference_rare_combinations(frame)
    assert rule.constraint_learned is bool(expected)
    assert rule.columns == ["src", "tgt"] and (rule.src_col_name, rule.trgt_col_name) == ("src", "tgt")
    if expected:
        assert list(rule.content) == ["source_column", "target_column", "rare_combinations"]
        assert rule.content["rare_combinations"] == expected
        assert rule.content["rare_combinations"] is not rule.rare_combinations
    else:
        assert rule.content == {}


def test_expected_count_truncates_the_double_product():
    rule = PairFrequencyRule()
    expected = rule._PairFrequencyRule__get_expected_joint_counts({"a": 175, "b": 825}, {"x": 400, "y": 600}, 1000)
    assert expected == {"a": {"x": 6, "y": 10}, "b": {"x": 33, "y": 49}}
    assert rule._PairFrequencyRule__get_support({"a": 1, "b": 3}, 4) == {"a": 0.25, "b": 0.75}
    assert rule._PairFrequencyRule__get_lift({"a": 0.5}, {"x": 0.5, "y": 0.25}) == {"a": {"x": 0.25, "y": 0.125}}
    assert CATEGORY_PROPORTION_THRESHOLD == 0.1


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda r: r._PairFrequencyRule__get_support([("a", 1)], 4), "category_counts"),
        (lambda r: r._PairFrequencyRule__get_support({"a": 1}, 4.0), "totals_rows"),
        (lambda r: r._PairFrequencyRule__get_lift(collections.OrderedDict(), {}), "src_col_support"),
        (lambda r: r._PairFrequencyRule__get_expected_joint_counts({}, None, 4), "trgt_unique_counts"),
        (lambda r: r._PairFrequencyRule__get_expected_joint_counts({}, {}, True), "total_rows"),
    ],
)
def test_private_steps_check_their_argument_types(call, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        call(PairFrequencyRule())


@pytest.mark.parametrize("n", [1000, 5000])
def test_random_dependent_frames_match_the_definition(rng, n):
    frame = dependent_frame(rng, n)
    rule = learned(frame)
    assert rule.rare_combinations, "fixture should produce rare pairs"
    assert rule.rare_combinations == reference_rare_combinations(frame)
    assert [c["source_value"] for c in rule.content["rare_combinations"]] == sorted(
        c["source_value"] for c in rule.rare_combinations
    )


def test_repeated_row_labels_pair_rows_by_position(rng):
    frame = dependent_frame(rng, 2000)
    expected = learned(frame).rare_combinations
    relabelled = frame.set_axis([i % 7 for i in range(len(frame))])
    assert learned(relabelled).rare_combinations == expected == reference_rare_combinations(frame)


def test_nullable_columns_learn_a_document_that_json_can_write():
    # Nullable integer and boolean columns: the counts' index iterates as numpy scalars, which a
    # JSON writer rejects. 1000 rows, one null source: E(1, True) = 4 and 3 joint rows are rare.
    frame = frame_from_pairs({(1, True): 3, (1, False): 97, (2, True): 397, (2, False): 502, (None, False): 1})
    frame = frame.astype({"src": "Int64", "tgt": "boolean"})
    rule = learned(frame)
    assert rule.rare_combinations == [{"source_value": 1, "target_values": [True]}]
    assert type(rule.rare_combinations[0]["source_value"]) is int
    assert type(rule.rare_combinations[0]["target_values"][0]) is bool
    restored = round_trip(rule)
    payload = with_scoring_ids(frame.iloc[[0, 3, 500]])
    result = result_frame(payload)
    assert restored.check_violations(payload, result)
    assert marked_ids(result, restored.id) == ["r0"]


def test_relearning_without_a_rare_pair_clears_the_old_content():
    rule = learned(frame_from_pairs({("a", "x"): 3, ("a", "y"): 97, ("b", "x"): 397, ("b", "y"): 503}))
    content = rule.content
    assert rule.constraint_learned and content["rare_combinations"]
    rule.learn_constraints(*columns_of(frame_from_pairs({("a", "x"): 40, ("b", "y"): 60})),
                           frame_from_pairs({("a", "x"): 40, ("b", "y"): 60}))
    assert rule.content == {} and rule.content is content
    assert rule.rare_combinations == [] and rule.constraint_learned is False
    assert rule.to_json()["content"] == {}


def test_mixed_categories_learn_in_a_fixed_order():
    # Integer and text categories cannot be sorted together. "c" appears first in the frame
    # although 1 is counted more often: the combinations follow first appearance.
    frame = frame_from_pairs({("c", "x"): 2, ("c", "y"): 98, (1, "x"): 2, (1, "y"): 108,
                              ("b", "x"): 396, ("b", "y"): 404, ("b", 7): 1})
    runs = [learned(frame).to_json()["content"] for _ in range(3)]
    assert runs[0]["rare_combinations"] == [{"source_value": "c", "target_values": ["x"]},
                                            {"source_value": 1, "target_values": ["x"]}]
    assert runs[0] == runs[1] == runs[2]


@pytest.mark.parametrize(
    "rare, common, marked",
    [
        # A stored text category that writes a number is also met by that number.
        ("10", 10, ["r0", "r1"]),
        # A number category is met by numbers alone.
        (10, "10", ["r1"]),
    ],
)
def test_texts_and_numbers_writing_one_text_stay_apart(rare, common, marked):
    # The document keeps each category's JSON type: unlike the grouped kinds, these are two.
    frame = frame_from_pairs({(rare, "x"): 3, (rare, "y"): 97, (common, "x"): 397, (common, "y"): 503})
    rule = learned(frame)
    assert rule.rare_combinations == [{"source_value": rare, "target_values": ["x"]}]
    payload = with_scoring_ids(pd.DataFrame({"src": pd.Series(["10", 10, "10", 10], dtype=object),
                                             "tgt": ["x", "x", "y", "y"]}))
    for constraint in (rule, round_trip(rule)):
        assert type(constraint.rare_combinations[0]["source_value"]) is type(rare)
        result = result_frame(payload)
        constraint.check_violations(payload, result)
        assert marked_ids(result, constraint.id) == marked


def test_precondition_failures_raise():
    frame = frame_from_pairs({("a", "x"): 300, ("b", "y"): 700})
    src, tgt = columns_of(frame)
    src.value_counts = src.value_counts.drop("b")
    with pytest.raises(KeyError, match="'b'"):
        PairFrequencyRule().learn_constraints(src, tgt, frame)

    rule = PairFrequencyRule()
    with pytest.raises(ZeroDivisionError):
        rule.learn_constraints(*columns_of(frame), frame.iloc[:0])
    assert rule.columns == ["src", "tgt"] and rule.content == {} and not rule.constraint_learned


# --- document ------------------------------------------------------------------------------------


def test_document_round_trip_keeps_content_and_identity(rng):
    rule = learned(dependent_frame(rng, 3000))
    doc = rule.to_json()
    assert list(doc) == ["name", "id", "kind", "columns", "content"]
    assert (doc["name"], doc["kind"]) == ("pair_frequency_rule", "two_column")
    assert doc["content"] is rule.content

    restored = round_trip(rule)
    assert restored.to_json() == json.loads(json.dumps(doc))
    assert restored.name is ConstraintName.PAIR_FREQUENCY_RULE and restored.kind is ConstraintKind.TWO_COLUMN
    assert restored.constraint_learned is True
    assert restored.rare_combinations is restored.content["rare_combinations"]
    assert (restored.src_col_name, restored.trgt_col_name) == ("src", "tgt")


def test_new_rule_document_and_strict_restore():
    rule = PairFrequencyRule()
    assert (rule.src_col_name, rule.trgt_col_name, rule.rare_combinations) == (None, None, [])
    assert rule.to_json()["content"] == {} and rule.to_json()["columns"] == []
    for bad in (None, collections.OrderedDict(rule.to_json()), json.dumps(rule.to_json())):
        with pytest.raises(TypeError, match="Argument 'json_obj' has incorrect type"):
            PairFrequencyRule().from_json(bad)


# --- payload check ------------------------------------------------------------------------------


def reference_marks(rule, payload):
    pairs = [(c["source_value"], t) for c in rule.rare_combinations for t in c["target_values"]]
    complete = payload.dropna(subset=["src", "tgt"])
    hits = complete.apply(lambda r: any(r["src"] == s and r["tgt"] == t for s, t in pairs), axis=1)
    return sorted(complete.loc[hits.to_numpy(), "scoring_id"])


def test_check_after_json_marks_exactly_the_rows_showing_a_rare_pair(rng):
    rule = round_trip(learned(dependent_frame(rng, 4000)))
    payload = with_scoring_ids(dependent_frame(np.random.default_rng(5), 3000, nulls=0.05))
    # Repeated row labels must not widen or narrow the marks.
    payload.index = [i % 3 for i in range(len(payload))]
    result = result_frame(payload)
    info = rule.check_violations(payload, result)
    expected = reference_marks(rule, payload)
    assert expected
    assert sorted(marked_ids(result, rule.id)) == expected
    assert result[rule.id].isna().sum() == len(result) - len(expected)
    assert info == {rule.id: {
        "name": "pair_frequency_rule", "code": "KZVDD9001E", "parameters": ["src", "tgt"],
        "columns": ["src", "tgt"],
        "message": "The values of the src and tgt features rarely occur together.",
    }}


@pytest.mark.parametrize(
    "payload_values, marked",
    [
        ([1, 1.0, "1", 2], [True, True, False, False]),
        ([1.0, 3.0], [True, False]),
    ],
)
def test_stored_values_compare_by_value_not_type(payload_values, marked):
    rule = PairFrequencyRule()
    rule.from_json({"id": "c1", "kind": "two_column", "columns": ["src", "tgt"], "content": {
        "source_column": "src", "target_column": "tgt",
        "rare_combinations": [{"source_value": 1, "target_values": [True]}]}})
    payload = with_scoring_ids(pd.DataFrame({"src": pd.Series(payload_values, dtype=object if any(isinstance(v, str) for v in payload_values) else None), "tgt": [True] * len(payload_values)}))
    result = result_frame(payload)
    info = rule.check_violations(payload, result)
    assert marked_ids(result, "c1") == [i for i, m in zip(payload["scoring_id"], marked) if m]
    assert bool(info) is any(marked)


def test_marks_every_result_row_of_a_scoring_id_and_keeps_other_marks():
    rule = PairFrequencyRule()
    rule.from_json({"id": "c1", "kind": "two_column", "columns": ["src", "tgt"], "content": {
        "source_column": "src", "target_column": "tgt",
        "rare_combinations": [{"source_value": "a", "target_values": ["x", "y"]}]}})
    payload = with_scoring_ids(pd.DataFrame({"src": ["a", "a", "b"], "tgt": ["y", "z", "x"]}), ids=[7, 8, 9])
    result = pd.DataFrame({"scoring_id": [7, 8, 7, 9], "c1": [np.nan, 0, 0, 5]})
    rule.check_violations(payload, result)
    assert result["c1"].tolist()[:3] == [1, 0, 1] and result["c1"].iloc[3] == 5


@pytest.mark.parametrize(
    "content",
    [
        None,
        {},
        {"source_column": "src", "target_column": "tgt"},
        {"source_column": "src", "target_column": "tgt", "rare_combinations": [{"source_value": "a"}]},
    ],
    ids=["no-content", "empty", "no-combinations", "no-targets"],
)
def test_documents_that_learned_nothing_check_clean(content):
    doc = {"id": "c1", "kind": "two_column", "columns": ["src", "tgt"]}
    if content is not None:
        doc["content"] = content
    rule = PairFrequencyRule()
    rule.from_json(doc)
    payload = with_scoring_ids(pd.DataFrame({"src": ["a"], "tgt": ["x"]}))
    result = result_frame(payload)
    assert rule.check_violations(payload, result) == {}
    assert list(result) == ["scoring_id"]


def test_no_violation_leaves_the_result_frame_alone():
    rule = learned(frame_from_pairs({("a", "x"): 3, ("a", "y"): 97, ("b", "x"): 397, ("b", "y"): 503}))
    payload = with_scoring_ids(pd.DataFrame({"src": ["a", "b", None], "tgt": ["y", "x", "x"]}))
    result = result_frame(payload)
    before = result.copy()
    assert rule.check_violations(payload, result) == {}
    pd.testing.assert_frame_equal(result, before)
    with pytest.raises(KeyError):
        rule.check_violations(payload.drop(columns="tgt"), result)


def test_rule_pickles_by_its_dotted_path(rng):
    import pickle

    rule = learned(dependent_frame(rng, 2000))
    copy = pickle.loads(pickle.dumps(rule))
    assert type(copy) is PairFrequencyRule and vars(copy) == vars(rule)

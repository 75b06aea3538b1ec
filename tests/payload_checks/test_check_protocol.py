"""The payload check of every kind against the pandas form of the protocol: drop the rows with a
null in the constraint's columns, find the violating rows, then mark the result rows whose
"scoring_id" is among theirs with isin. Random payloads with nulls, repeated ids, ids of mixed
types and result frames that hold other ids or the same ids in another order."""
import zlib

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
from service.core.constraints.label_share_rule import LabelShareRule
from service.core.constraints.pair_frequency_rule import PairFrequencyRule
from service.core.constraints.value_shape_rule import ValueShapeRule

NORM = {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0}, "p-value": 0.5}
UNIFORM = {"name": "uniform", "parameters": {"loc": -2.0, "scale": 4.0}, "p-value": 0.5}


def restored(cls, kind, columns, content):
    rule = cls()
    rule.from_json({"name": "", "id": f"rule-{cls.__name__}", "kind": kind, "columns": columns,
                    "content": content})
    return rule


def rules():
    return [
        restored(ValueShapeRule, "single_column", ["x"], {"distribution": NORM}),
        restored(LabelShareRule, "single_column", ["c"], {"frequency_distribution": {"a": 5, "b": 3, "1": 2}}),
        restored(PairFrequencyRule, "two_column", ["c", "d"], {
            "source_column": "c", "target_column": "d",
            "rare_combinations": [{"source_value": "a", "target_values": ["u"]},
                                  {"source_value": "b", "target_values": ["v", "w"]},
                                  {"source_value": 1, "target_values": ["inf", 1.0]}]}),
        restored(CategoricalValueShapeRule, "two_column", ["c", "x"], {
            "source_column": "c", "target_column": "x",
            "distribution": {"a": NORM, "b": UNIFORM, "1": UNIFORM, "2.5": NORM}}),
        restored(CategoricalValueSpanRule, "two_column", ["c", "t"], {
            "source_column": "c", "target_column": "t",
            "ranges": {"a": [{"min": 0, "max": 10, "count": 5}],
                       "b": [{"min": -5, "max": 0, "count": 3}, {"min": 20, "max": 30, "count": 3}],
                       "1": [{"min": 5, "max": 15, "count": 3}], "true": []}}),
    ]


def ids_of(kind, n, rng):
    """Scoring ids of one kind of payload, repeats included."""
    if kind == "unique integers":
        return np.arange(n, dtype=np.int64) * 3
    if kind == "repeated integers":
        return rng.integers(0, n // 3 + 1, n).astype(np.int64)
    if kind == "texts":
        return np.array([f"id{v}" for v in rng.integers(0, n // 2 + 1, n)], dtype=object)
    if kind in ("mixed", "mixed with other objects"):
        pool = [1, 1.0, True, False, 2.5, "1", "a", "é", None, float("nan"), np.nan, -0.0,
                0, 4, "4", 2**62, float(2**62), 2**53 + 1, float(2**53)]
        if kind == "mixed with other objects":
            pool += ["\ud800", 2**70, np.int64(4), np.float64("nan"), np.str_("a")]
        return np.array([pool[i] for i in rng.integers(0, len(pool), n)], dtype=object)
    if kind == "floats":
        return rng.choice([0.5, 1.0, np.nan, 2.0], n)
    raise AssertionError(kind)


CATEGORIES = {
    "texts": (["a", "b", "z", None, np.nan, "a"], ["u", "v", "w", "q", None]),
    "mixed": (["a", "b", None, np.nan, 1, 1.0, True, 2.5, float("inf"), "1"],
              ["u", "v", None, 1, 1.0, True, "inf", float("inf")]),
    "integers as objects": ([1, 2, 3, None, np.nan], [1, 2, None]),
    "other objects": (["a", np.str_("b"), pd.NA, 1, np.int64(1), None], ["u", np.str_("v"), pd.NaT, 1.0]),
}


def payload_of(n, rng, ids, categories="texts"):
    sources, targets = CATEGORIES[categories]
    c = np.array(sources + [None], dtype=object)[:-1][rng.integers(0, len(sources), n)]
    d = np.array(targets + [None], dtype=object)[:-1][rng.integers(0, len(targets), n)]
    x = rng.normal(0.0, 3.0, n)
    x[rng.random(n) < 0.1] = np.nan
    t = rng.integers(-10, 35, n).astype(float)
    t[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({"scoring_id": ids, "c": c, "other": rng.random(n), "d": d, "x": x, "t": t,
                         "note": np.where(rng.random(n) < 0.5, None, "n")},
                        index=rng.integers(0, n // 2 + 1, n))


def result_of(payload, shape, rng):
    ids = payload["scoring_id"].to_numpy()
    if shape == "same order":
        return pd.DataFrame({"scoring_id": ids.copy()})
    if shape == "shuffled, some missing, some extra":
        kept = ids[rng.permutation(len(ids))[: len(ids) * 3 // 4]]
        extra = ids_of("mixed", 5, rng) if ids.dtype == object else ids[:5]
        return pd.DataFrame({"scoring_id": np.concatenate([kept, extra])})
    if shape == "as objects":
        return pd.DataFrame({"scoring_id": ids.astype(object)})
    if shape == "with an earlier mark":
        result = pd.DataFrame({"scoring_id": ids.copy(), "other": 7})
        result["rule-ValueShapeRule"] = 0.0
        result["rule-PairFrequencyRule"] = 0
        return result
    raise AssertionError(shape)


NUMPY_SCALARS = {str: np.str_, bool: np.bool_, int: np.int64, float: np.float64}


def general_objects(frame):
    """The frame with its plain values as numpy scalars: equal values, but object columns that
    the kinds no longer read in place, so that their general road serves as the oracle."""
    out = frame.copy()
    for name in out.columns.drop("scoring_id"):
        if out[name].dtype == object:
            values = [NUMPY_SCALARS[type(v)](v) if type(v) in NUMPY_SCALARS else v for v in out[name]]
            out[name] = pd.Series(np.array(values + [None], dtype=object)[:-1], index=out.index)
    return out


def pandas_protocol(rule, payload, result_df):
    """The protocol with pandas: dropna, the kind's own test, isin on "scoring_id"."""
    kept = payload.dropna(subset=rule.columns)
    if len(kept) == 0:
        return {}
    # The kind's test alone: positions as ids, so that only the violating rows are marked.
    probe = general_objects(kept).assign(scoring_id=np.arange(len(kept)))
    scratch = pd.DataFrame({"scoring_id": np.arange(len(kept))})
    info = type(rule)._check_violations(rule, probe, scratch)
    if not info:
        return info
    violating = (scratch[rule.id] == 1).to_numpy()
    ids = kept["scoring_id"].to_numpy()[violating]
    result_df.loc[result_df["scoring_id"].isin(ids), rule.id] = 1
    return info


@pytest.mark.parametrize("id_kind", ["unique integers", "repeated integers", "texts", "mixed",
                                     "mixed with other objects", "floats"])
@pytest.mark.parametrize("shape", ["same order", "shuffled, some missing, some extra", "as objects",
                                   "with an earlier mark"])
def test_checks_match_the_pandas_protocol(id_kind, shape):
    rng = np.random.default_rng(zlib.crc32(f"{id_kind}/{shape}".encode()))
    for n, categories in ((1, "texts"), (7, "mixed"), (300, "texts"), (300, "mixed"),
                          (300, "integers as objects"), (300, "other objects")):
        payload = payload_of(n, rng, ids_of(id_kind, n, rng), categories)
        original = payload.copy()
        result = result_of(payload, shape, rng)
        expected_result = result.copy()
        for rule in rules():
            expected = pandas_protocol(rule, payload, expected_result)
            assert rule.check_violations(payload, result) == expected
        pd.testing.assert_frame_equal(result, expected_result)
        pd.testing.assert_frame_equal(payload, original)


def test_payload_whose_rows_all_hold_nulls_leaves_the_result_untouched():
    payload = pd.DataFrame({"scoring_id": [1, 2], "c": [None, np.nan], "d": ["u", "u"],
                            "x": [np.nan, np.nan], "t": [1.0, np.nan]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    for rule in rules():
        assert rule.check_violations(payload, result) == {}
    assert list(result.columns) == ["scoring_id"]


def outcome(check):
    """What a check returns, or the type and text of what it raises."""
    try:
        return check()
    except Exception as error:  # noqa: BLE001 - any error is part of the answer
        return type(error), str(error)


REPEATED_BASE = pd.DataFrame({"scoring_id": np.arange(6), "x": [0.1, 0.2, np.nan, 0.2, -0.3, 9.0],
                              "c": ["a", "z", "b", None, "a", "b"], "d": ["u", "v", "w", "u", None, "v"],
                              "t": [1.0, 50.0, 3.0, np.nan, 5.0, 6.0]})


@pytest.mark.filterwarnings("ignore:factorize with argument:FutureWarning")
@pytest.mark.parametrize("rule", rules(), ids=lambda rule: type(rule).__name__)
def test_payload_repeating_a_constraint_column_is_checked_as_its_dropped_frame(rule):
    # payload[name] is then a two-column frame: the kind reads it as pandas does, never through
    # positions it would outrun.
    for name in rule.columns:
        payload = pd.concat([REPEATED_BASE, REPEATED_BASE[[name]]], axis=1)
        result, expected_result = (pd.DataFrame({"scoring_id": np.arange(6)}) for _ in range(2))
        expected = outcome(lambda: type(rule)._check_violations(
            rule, payload.dropna(subset=rule.columns), expected_result))
        assert outcome(lambda: rule.check_violations(payload, result)) == expected
        pd.testing.assert_frame_equal(result, expected_result)


def test_repeated_column_of_twice_as_many_flags_raises_as_numpy_indexing():
    rule = rules()[0]
    payload = pd.concat([REPEATED_BASE, REPEATED_BASE[["x"]]], axis=1)
    with pytest.raises(IndexError, match="^boolean index did not match indexed array along dimension 0; "
                                         "dimension is 5 but corresponding boolean dimension is 10$"):
        rule.check_violations(payload, pd.DataFrame({"scoring_id": np.arange(6)}))


@pytest.mark.parametrize("kept", [[0, 3], [2**40], [-1]])
@pytest.mark.parametrize("rule", rules(), ids=lambda rule: type(rule).__name__)
def test_kept_positions_outside_the_payload_are_refused(rule, kept):
    payload = pd.DataFrame({"scoring_id": [1, 2, 3], "c": ["a", "z", "b"], "d": ["u", "v", "w"],
                            "x": [0.1, 9.0, 0.2], "t": [1.0, 50.0, 3.0]}).astype({"c": object, "d": object})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    with pytest.raises(IndexError, match="kept row positions must lie within the payload's rows"):
        rule._check_kept_rows(payload, result, np.array(kept, dtype=np.int64))
    assert list(result.columns) == ["scoring_id"]


KEPT_PAYLOAD = pd.DataFrame({"scoring_id": [1, 2, 3], "c": ["a", "z", "b"], "d": ["u", "v", "w"],
                             "x": [0.1, 9.0, 0.2], "t": [1.0, 50.0, 3.0]}).astype({"c": object, "d": object})


@pytest.mark.parametrize("kept, refused", [
    (np.array([0, 2], dtype=np.float64), "float64"),
    (np.array([0, 2], dtype=np.uint64), "uint64"),
    (np.array([0, 2], dtype=object), "O"),
    (np.array([0, 2], dtype=np.int64), None),
    (np.array([0, 2], dtype=np.int32), None),
    (np.array([0, 9, 2], dtype=np.int64)[::2], None),   # strided
    ([0, 2], None),
], ids=lambda v: str(getattr(v, "dtype", v)))
@pytest.mark.parametrize("rule", rules(), ids=lambda rule: type(rule).__name__)
def test_kept_positions_of_other_dtypes(rule, kept, refused):
    # numpy's safe casting decides, as it does for take(): positions that do not cast to int64
    # without loss are a TypeError that names the dtypes only.
    result, expected_result = (pd.DataFrame({"scoring_id": [1, 2, 3]}) for _ in range(2))
    if refused:
        with pytest.raises(TypeError, match=f"^Cannot cast array data from dtype\\('{refused}'\\) to "
                                            f"dtype\\('int64'\\) according to the rule 'safe'$"):
            rule._check_kept_rows(KEPT_PAYLOAD, result, kept)
        assert list(result.columns) == ["scoring_id"]
        return
    expected = rule._check_kept_rows(KEPT_PAYLOAD, expected_result, np.array([0, 2], dtype=np.int64))
    assert rule._check_kept_rows(KEPT_PAYLOAD, result, kept) == expected
    pd.testing.assert_frame_equal(result, expected_result)


class Recording(LabelShareRule):
    """A kind whose hook is overridden in Python: it must see the frame dropna gives."""

    def _check_violations(self, payload, result_df):
        self.seen = payload
        return super()._check_violations(payload, result_df)


class Plain(LabelShareRule):
    pass


@pytest.mark.parametrize("cls", [Recording, Plain, LabelShareRule])
def test_python_overrides_get_the_dropped_frame_and_every_road_marks_alike(cls):
    rng = np.random.default_rng(8)
    payload = payload_of(200, rng, ids_of("texts", 200, rng))
    rule = restored(cls, "single_column", ["c"], {"frequency_distribution": {"a": 5, "b": 3}})
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    expected_result = result.copy()
    expected = pandas_protocol(rule, payload, expected_result)
    assert rule.check_violations(payload, result) == expected
    pd.testing.assert_frame_equal(result, expected_result)
    if cls is Recording:
        pd.testing.assert_frame_equal(rule.seen, payload.dropna(subset=["c"]))


def test_hook_patched_on_the_instance_gets_the_dropped_frame():
    payload = pd.DataFrame({"scoring_id": [1, 2, 3], "c": ["a", None, "z"]})
    rule = restored(LabelShareRule, "single_column", ["c"], {"frequency_distribution": {"a": 5}})
    seen = []
    rule._check_violations = lambda p, r: seen.append(p) or {"patched": len(p)}
    assert rule.check_violations(payload, None) == {"patched": 2}
    pd.testing.assert_frame_equal(seen[0], payload.dropna(subset=["c"]))


def test_null_removal_overridden_in_a_subclass_is_used():
    class FirstRows(LabelShareRule):
        def _RuleCore__preprocess(self, payload):
            return payload.iloc[:2]

    payload = pd.DataFrame({"scoring_id": [1, 2, 3], "c": ["z", "a", "z"]})
    rule = restored(FirstRows, "single_column", ["c"], {"frequency_distribution": {"a": 5}})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    assert rule.check_violations(payload, result)
    assert result[rule.id].tolist()[0] == 1 and result[rule.id].iloc[1:].isna().all()


def test_hook_patched_on_the_kind_gets_the_dropped_frame(monkeypatch):
    payload = pd.DataFrame({"scoring_id": [1, 2, 3], "c": ["a", None, "z"]})
    seen = []
    monkeypatch.setattr(LabelShareRule, "_check_violations", lambda self, p, r: seen.append(p) or {})
    rule = restored(LabelShareRule, "single_column", ["c"], {"frequency_distribution": {"a": 5}})
    assert rule.check_violations(payload, None) == {}
    pd.testing.assert_frame_equal(seen[0], payload.dropna(subset=["c"]))


def test_kinds_read_the_remaining_rows_without_a_dropped_frame(monkeypatch):
    rng = np.random.default_rng(3)
    payload = payload_of(200, rng, ids_of("texts", 200, rng))
    expected_result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    expected = [pandas_protocol(rule, payload, expected_result) for rule in rules()]

    def refuse(*args, **kwargs):
        raise AssertionError("the payload was copied by dropna")

    monkeypatch.setattr(pd.DataFrame, "dropna", refuse)
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    assert [rule.check_violations(payload, result) for rule in rules()] == expected
    pd.testing.assert_frame_equal(result, expected_result)

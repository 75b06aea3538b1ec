"""The in-memory constraint base: fields, JSON envelope, payload check, violation report."""
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import constants as mem_constants
from service.core.constraints.rule_core import RuleCore
from vesk_kelo_utils.drift.batch.util.constants import ConstraintKind, ConstraintName

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class RecordingKind(RuleCore):
    """A minimal kind: remembers what the hook got, flags rows whose "x" is negative."""

    def __init__(self):
        super().__init__(ConstraintName.VALUE_SHAPE_RULE, ConstraintKind.SINGLE_COLUMN)
        self.calls = []

    def to_json(self):
        return {"name": self.name.value, "id": self.id, "kind": self.kind.value,
                "columns": self.columns, "content": self.content}

    def _check_violations(self, payload, result_df):
        self.calls.append((payload, result_df))
        bad = payload[payload["x"] < 0]
        if bad.empty:
            return {}
        result_df.loc[result_df["scoring_id"].isin(bad["scoring_id"]), self.id] = 1
        return self.get_violation_info("KZVDD9002E", ["x"])


def test_constructor_fields_in_order_with_fresh_identity():
    a, b = RuleCore(), RuleCore(ConstraintName.LABEL_SHARE_RULE, ConstraintKind.TWO_COLUMN)
    assert list(vars(a)) == ["name", "id", "kind", "columns", "content", "constraint_learned"]
    assert (a.name, a.kind, a.columns, a.content, a.constraint_learned) == (None, None, [], {}, False)
    assert (b.name, b.kind) == (ConstraintName.LABEL_SHARE_RULE, ConstraintKind.TWO_COLUMN)
    assert type(a.id) is str and UUID4.match(a.id) and UUID4.match(b.id) and a.id != b.id
    # Mutable fields are per instance.
    a.columns.append("x")
    assert b.columns == [] and RuleCore().columns == []
    assert RuleCore.__module__ == "service.core.constraints.rule_core"
    assert RuleCore.__bases__ == (object,)
    assert callable(RuleCore._RuleCore__preprocess)  # class-private, stored mangled


@pytest.mark.parametrize("call", [
    lambda c: c.learn_constraints(),
    lambda c: c.to_json(),
    lambda c: c._check_violations(pd.DataFrame({"a": [1]}), pd.DataFrame()),
])
def test_base_operations_are_not_implemented(call):
    with pytest.raises(NotImplementedError) as info:
        call(RuleCore())
    assert info.value.args == ()


def test_from_json_restores_envelope_and_round_trips():
    doc = {"name": "label_share_rule", "id": "abc", "kind": "two_column",
           "columns": ["a", "b"], "content": {"k": [1, 2]}}
    c = RecordingKind()
    assert c.from_json(doc) is None
    assert (c.id, c.kind, c.columns, c.content, c.constraint_learned) == (
        "abc", ConstraintKind.TWO_COLUMN, ["a", "b"], {"k": [1, 2]}, True)
    assert c.name is ConstraintName.VALUE_SHAPE_RULE  # "name" is never read
    out = c.to_json()
    assert list(out) == ["name", "id", "kind", "columns", "content"]
    assert out == dict(doc, name="value_shape_rule")
    c2 = RecordingKind()
    c2.from_json(json_obj={"kind": "single_column"})
    assert (c2.id, c2.columns, c2.content, c2.constraint_learned) == (None, None, None, True)


@pytest.mark.parametrize("doc", [{"id": "new", "kind": "bogus"}, {"id": "new"}])
def test_from_json_bad_kind_fails_after_id(doc):
    c = RecordingKind()
    c.columns, before = ["x"], c.content
    with pytest.raises(ValueError):
        c.from_json(doc)
    assert (c.id, c.kind, c.columns, c.content, c.constraint_learned) == (
        "new", ConstraintKind.SINGLE_COLUMN, ["x"], before, False)


def test_from_json_on_non_mapping_is_attribute_error():
    with pytest.raises(AttributeError):
        RuleCore().from_json(["id", "x"])


@pytest.fixture
def payload():
    return pd.DataFrame({"scoring_id": ["s1", "s2", "s3", "s4"],
                         "x": [1.0, -2.0, np.nan, -4.0],
                         "other": [np.nan, 1.0, 1.0, np.nan]})


def test_check_violations_drops_only_rows_null_in_own_columns(payload):
    c = RecordingKind()
    c.columns = ["x"]
    result = pd.DataFrame({"scoring_id": ["s1", "s2", "s2", "s4", "zz"]})
    original = payload.copy()
    info = c.check_violations(payload, result)
    [(seen, seen_result)] = c.calls
    assert list(seen["scoring_id"]) == ["s1", "s2", "s4"]  # null in "other" only: kept
    assert seen_result is result
    pd.testing.assert_frame_equal(payload, original)
    # Duplicated scoring ids are all marked; unmatched rows hold a missing value.
    assert result[c.id].tolist()[:4] == [pytest.approx(np.nan, nan_ok=True), 1, 1, 1]
    assert list(info) == [c.id]
    assert list(info[c.id]) == ["name", "code", "parameters", "columns", "message"]
    assert info[c.id]["message"] == "The x feature value falls outside of the training data distribution."


@pytest.mark.parametrize("columns, kept", [
    ([], ["s1", "s2", "s3", "s4"]),
    # A restored document without "columns" leaves None: no column is tested, no row dropped.
    (None, ["s1", "s2", "s3", "s4"]),
    (["x", "other"], ["s2"]),
])
def test_check_violations_column_sets(payload, columns, kept):
    c = RecordingKind()
    c.columns = columns
    c.check_violations(payload, pd.DataFrame({"scoring_id": ["s1"]}))
    assert list(c.calls[0][0]["scoring_id"]) == kept


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"scoring_id": [], "x": []}),
    pd.DataFrame({"scoring_id": ["a", "b"], "x": [np.nan, None]}),
])
def test_check_violations_without_complete_rows_skips_hook(frame):
    c = RecordingKind()
    c.columns = ["x"]
    result = pd.DataFrame({"scoring_id": ["a"]})
    out = c.check_violations(frame, result)
    assert out == {} and type(out) is dict and c.calls == []
    assert list(result.columns) == ["scoring_id"]


def test_check_violations_missing_column_is_key_error(payload):
    c = RecordingKind()
    c.columns = ["x", "absent"]
    with pytest.raises(KeyError, match="absent"):
        c.check_violations(payload, pd.DataFrame())
    assert c.calls == []


def test_check_violations_dispatches_by_attribute_lookup(payload):
    c = RuleCore()
    c.columns = ["x"]
    with pytest.raises(NotImplementedError):
        c.check_violations(payload, None)
    c._check_violations = lambda p, r: ("patched", len(p), r)
    assert c.check_violations(payload=payload, result_df="R") == ("patched", 3, "R")


MESSAGES = {
    "KZVDD9001E": "The values of the A and B features rarely occur together.",
    "KZVDD9002E": "The A feature value falls outside of the training data distribution.",
    "KZVDD9003E": "The A feature values are typically between the range of B.",
    "KZVDD9004E": "For the A feature the value of B feature falls outside of the training data distribution.",
    "KZVDD9005E": "For the A feature the value of the B feature is outside of its typical value ranges.",
    "KZVDD9006E": "The A feature value is unexpected.",
    "KZVDD9007E": ("The A and B feature values are causing a drop in accuracy. The A feature has a large "
                   "impact on drift. The B feature has some impact on drift. The feature values are similar "
                   "to those in the training data, but the model is known to provide incorrect predictions "
                   "for similar transactions in the training data."),
    "KZVDD9008E": ("Review the A and B feature values to determine why the model may be providing incorrect "
                   "predictions. Supplement the training data with similar records with corrected "
                   "predictions and retrain the model."),
    "KZVDD9009E": ("The A and B feature values are unexpected compared to the training data. The feature "
                   "values exhibit the following inconsistencies."),
    "KZVDD9010E": ("These transactions are not causing drift so no action may be needed. Review the A and B "
                   "features to determine why their values are not consistent with the training data. If a "
                   "value is unexpected, a data entry or data processing problem may exist or the type of "
                   "data the model is processing may be slowly changing."),
}


@pytest.mark.parametrize("code", sorted(MESSAGES))
def test_violation_message_table(code):
    c = RuleCore(ConstraintName.PAIR_FREQUENCY_RULE, ConstraintKind.TWO_COLUMN)
    c.columns = ["colA", "colB"]
    params = ["A", "B"]
    info = c.get_violation_info(code, params)
    assert info == {c.id: {"name": "pair_frequency_rule", "code": code, "parameters": params,
                           "columns": ["colA", "colB"], "message": MESSAGES[code]}}
    assert info[c.id]["parameters"] is params and info[c.id]["columns"] is c.columns


def test_violation_message_filling():
    c = RuleCore(ConstraintName.LABEL_SHARE_RULE)
    fill = lambda code, params: c.get_violation_info(code=code, parameters=params)[c.id]["message"]
    # Parameters are filled once: text they bring in is not scanned again.
    assert fill("KZVDD9001E", ["{1}", "b"]) == "The values of the {1} and b features rarely occur together."
    assert fill("KZVDD9006E", ["x", "y"]) == "The x feature value is unexpected."
    assert fill("KZVDD9006E", [3.5]) == "The 3.5 feature value is unexpected."
    # Column names decoded with surrogateescape are texts like any other.
    assert fill("KZVDD9001E", ["caf\udce9", "ä"]) == "The values of the caf\udce9 and ä features rarely occur together."
    with pytest.raises(IndexError):
        fill("KZVDD9001E", ["only"])


@pytest.mark.parametrize("code, params, arg, got", [
    (b"KZVDD9001E", ["a", "b"], "code", "bytes"),
    (None, ["a", "b"], "code", "NoneType"),
    ("KZVDD9001E", ("a", "b"), "parameters", "tuple"),
    ("KZVDD9001E", None, "parameters", "NoneType"),
    (ConstraintName.VALUE_SPAN_RULE, None, "code", "ConstraintName"),
])
def test_violation_info_type_checks(code, params, arg, got):
    expected = "list" if arg == "parameters" else "str"
    with pytest.raises(TypeError) as info:
        RuleCore(ConstraintName.LABEL_SHARE_RULE).get_violation_info(code, params)
    assert str(info.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


def test_violation_info_failures():
    for code in ("KZVDD9999E", "KZVDD9006E\udc80", "kzvdd9006e"):
        with pytest.raises(AttributeError, match="No violation message is defined for code"):
            RuleCore(ConstraintName.LABEL_SHARE_RULE).get_violation_info(code, ["a"])
    with pytest.raises(AttributeError):
        RuleCore().get_violation_info("KZVDD9006E", ["a"])  # no name to report


def test_pickle_round_trip_keeps_class_fields_and_enum_identity():
    c = RecordingKind()
    c.from_json({"id": "i1", "kind": "two_column", "columns": ["a", "b"], "content": {"d": 1}})
    base = RuleCore(ConstraintName.GROUPED_SPAN_RULE, ConstraintKind.SINGLE_COLUMN)
    for obj in (c, base):
        back = pickle.loads(pickle.dumps(obj))
        assert type(back) is type(obj) and vars(back).keys() == vars(obj).keys()
        assert back.kind is obj.kind and back.name is obj.name and back.id == obj.id
    assert pickle.loads(pickle.dumps(RuleCore)) is RuleCore


@pytest.mark.parametrize("enum_name", ["ColumnType", "ConstraintKind", "ConstraintName"])
def test_constant_enums_are_shared_and_survive_pickling(enum_name):
    enum_cls = getattr(mem_constants, enum_name)
    from vesk_kelo_utils.drift.batch.util import constants as batch_constants
    assert enum_cls is getattr(batch_constants, enum_name)
    for member in enum_cls:
        assert pickle.loads(pickle.dumps(member)) is member
        assert enum_cls(member.value) is member
    assert mem_constants.RANGE_BUFFER_CONSTANT == 0.05

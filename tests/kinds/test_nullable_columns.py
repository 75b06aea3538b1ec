"""Nullable pandas columns (Int64, Float64, boolean) learn documents that JSON can hold, and
check payloads as their plain numpy counterparts do."""
import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
from service.core.constraints.label_share_rule import LabelShareRule
from service.core.constraints.util import get_numeric_ranges


@pytest.mark.parametrize("nullable, plain", [
    (pd.array([1, 2, 4, None, 100], dtype="Int64"), [1, 2, 4, 100]),
    (pd.array([1.5, 2, 4, None, 100], dtype="Float64"), [1.5, 2.0, 4.0, 100.0]),
])
def test_numeric_ranges_of_nullable_columns(nullable, plain):
    ranges = get_numeric_ranges(data=pd.Series(nullable))
    assert ranges == get_numeric_ranges(data=pd.Series(np.array(plain)))
    assert all(type(r["min"]) is type(plain[0]) for r in ranges)


def restored(kind, *columns, frame):
    learned = kind()
    learned.learn_constraints(*[DataColumn(c, frame) for c in columns], frame)
    document = json.loads(json.dumps(learned.to_json()))
    constraint = kind()
    constraint.from_json(document)
    return constraint


def marked(constraint, payload):
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    constraint.check_violations(payload, result)
    return sorted(result.loc[result.get(constraint.id, pd.Series(dtype=float)) == 1, "scoring_id"]) \
        if constraint.id in result else []


def test_nullable_boolean_categories():
    training = pd.DataFrame({"flag": pd.array([True, False, None, True], dtype="boolean")})
    constraint = restored(LabelShareRule, "flag", frame=training)
    assert constraint.content["frequency_distribution"] == {"false": 1, "true": 2}
    payload = pd.DataFrame({"scoring_id": ["a", "b"], "flag": pd.array([True, False], dtype="boolean")})
    assert marked(constraint, payload) == []


def test_nullable_integer_targets():
    training = pd.DataFrame({"group": ["x", "y"] * 150,
                             "amount": pd.array(list(range(150)) * 2, dtype="Int64")})
    training.loc[3, "amount"] = None
    constraint = restored(CategoricalValueSpanRule, "group", "amount", frame=training)
    payload = pd.DataFrame({"scoring_id": ["in", "out"], "group": ["x", "y"],
                            "amount": pd.array([10, 5000], dtype="Int64")})
    assert marked(constraint, payload) == ["out"]

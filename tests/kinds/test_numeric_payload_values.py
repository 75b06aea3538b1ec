"""Payload values compared with learned numeric bounds: a number of any type stands for its value,
and anything else is refused naming the column, alike for a constraint as learned and as read
back from its JSON document."""
import json
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from kind_checks import restored
from service.core.constraints.column import DataColumn
from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
from service.core.constraints.value_shape_rule import ValueShapeRule
from vesk_kelo_utils.drift.batch.constraints.value_span_rule import ValueSpanRule

NOT_NUMBERS = "The values of column 'x' must be numbers to be compared with its learned bounds"

_rng = np.random.default_rng(20261217)
TRAINING = pd.DataFrame({
    "c": np.repeat(["a", "b"], 200),
    "x": np.r_[_rng.normal(100, 5, 200), _rng.normal(500, 5, 200)].round(),
})


def arrow(values, arrow_type):
    return pd.Series(pa.array(values, type=arrow_type), dtype=pd.ArrowDtype(arrow_type))


def in_memory(kind, *names, rows=slice(None)):
    frame = TRAINING.iloc[rows].reset_index(drop=True)
    rule = kind()
    rule.learn_constraints(*[DataColumn(n, frame) for n in names], frame)
    assert rule.constraint_learned
    return rule


def value_span(ranges):
    # What the Spark learner leaves: float keys from the splits of a double column, integer keys
    # from those of an integer column.
    rule = ValueSpanRule()
    rule.columns = ["x"]
    rule.generate_id()
    rule.content["ranges"] = ranges
    rule.constraint_learned = True
    return rule


# name: (learned rule, payload values of "x" (source "c" is a, a, b, b), marked rows, whether a
# null is marked: the in-memory kinds leave out rows with nulls, the batch range marks them)
KINDS = {
    "value shape": (lambda: in_memory(ValueShapeRule, "x", rows=slice(0, 200)),
                    [101, 150, 500, 1000], [1, 2, 3], False),
    "grouped span": (lambda: in_memory(CategoricalValueSpanRule, "c", "x"),
                     [101, 150, 500, 1000], [1, 3], False),
    "grouped shape": (lambda: in_memory(CategoricalValueShapeRule, "c", "x"),
                      [101, 150, 500, 1000], [1, 3], False),
    # merged [0, 30]: a float buffer of 1.5 for float keys, an integer buffer of 2 for integers
    "batch span, float keys": (lambda: value_span({0.0: 5, 10.0: 5, 20.0: 5}), [5, 32, 40, 31], [1, 2], True),
    "batch span, integer keys": (lambda: value_span({0: 5, 10: 5, 20: 5}), [5, 32, 40, 31], [2], True),
}

# name: (payload column from the values, whether it holds a trailing null)
FORMS = {
    "int64": (lambda v: pd.Series(v, dtype="int64"), False),
    "float64": (lambda v: pd.Series(v, dtype="float64"), False),
    "float32": (lambda v: pd.Series(v, dtype="float32"), False),
    "Int64": (lambda v: pd.Series(pd.array([*v, None], dtype="Int64")), True),
    "Float64": (lambda v: pd.Series(pd.array([*v, None], dtype="Float64")), True),
    "Decimal from JSON": (lambda v: pd.Series(json.loads(json.dumps([float(x) for x in v] + [None]),
                                                         parse_float=Decimal)), True),
    "numpy scalars in objects": (lambda v: pd.Series([np.int32(v[0]), np.float32(v[1]), np.float64(v[2]),
                                                      np.uint16(v[3])], dtype=object), False),
    "Python numbers in objects": (lambda v: pd.Series([v[0], float(v[1]), v[2], float(v[3])], dtype=object),
                                  False),
    "int64 categories": (lambda v: pd.Series(v, dtype="int64").astype("category"), False),
    "uint64 categories": (lambda v: pd.Series(v, dtype="uint64").astype("category"), False),
    "float32 categories": (lambda v: pd.Series(v, dtype="float32").astype("category"), False),
    "float categories and a null": (lambda v: pd.Series([*v, None], dtype="float64").astype("category"), True),
    "integer categories and a null": (lambda v: pd.Series(pd.Categorical([*v, None], categories=sorted(set(v)))),
                                      True),
    "Int64 categories and a null": (lambda v: pd.Series(pd.array([*v, None], dtype="Int64")).astype("category"),
                                    True),
    "decimal128[pyarrow]": (lambda v: arrow([*map(Decimal, v), None], pa.decimal128(10, 1)), True),
    "uint64[pyarrow]": (lambda v: arrow([*v, None], pa.uint64()), True),
    "double[pyarrow]": (lambda v: arrow([*map(float, v), None], pa.float64()), True),
    "texts": (lambda v: pd.Series([str(x) for x in v], dtype=object), False),
    "a date among numbers": (lambda v: pd.Series([*v[:3], pd.Timestamp("2031-05-07")], dtype=object), False),
    "lists": (lambda v: pd.Series([[x] for x in v], dtype=object), False),
    "list[pyarrow]": (lambda v: arrow([[x] for x in v], pa.list_(pa.int64())), False),
}
REFUSED = {"texts": NOT_NUMBERS, "a date among numbers": NOT_NUMBERS,
           "lists": "Column 'x' holds lists, which no constraint kind reads",
           "list[pyarrow]": "Column 'x' holds lists, which no constraint kind reads"}


def outcome(rule, column):
    """The payload rows the rule marks, or the type and message of the error it raises."""
    n = len(column)
    payload = pd.DataFrame({"c": (["a", "a", "b", "b"] + ["a"] * n)[:n], "x": column, "scoring_id": range(n)})
    try:
        if isinstance(rule, ValueSpanRule):
            result = pd.DataFrame({rule.id: False}, index=payload.index)
            rule._check_violations(payload, result)
            return [i for i, hit in enumerate(result[rule.id]) if hit]
        result = payload[["scoring_id"]].copy()
        rule.check_violations(payload, result)
        return sorted(result.loc[result[rule.id] == 1, "scoring_id"]) if rule.id in result else []
    except Exception as error:  # noqa: BLE001 - the error is the outcome compared
        return type(error), str(error)


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_numbers_of_any_type_stand_for_their_value(kind, form):
    learn, values, marked, null_marked = KINDS[kind]
    make, with_null = FORMS[form]
    column = make(values)
    if form in REFUSED:
        # the batch range reads every payload column as numbers alone
        expected = (ValueError, NOT_NUMBERS if kind.startswith("batch") else REFUSED[form])
    else:
        expected = marked + ([len(values)] if with_null and null_marked else [])
    rule = learn()
    assert outcome(rule, column) == expected
    assert outcome(restored(rule), column) == expected


@pytest.mark.parametrize("kind", list(KINDS))
def test_decimals_past_a_doubles_range_lie_beyond_every_bound(kind):
    # 8 bytes of JSON each: judged at once, never made an integer
    learn, values, marked, _ = KINDS[kind]
    huge = [json.loads(text, parse_float=Decimal) for text in ("1e400000", "-1e400000")]
    column = pd.Series([Decimal(values[0]), huge[0], Decimal(values[2]), huge[1]], dtype=object)
    expected = sorted({row for row in marked if row not in (1, 3)} | {1, 3})
    rule = learn()
    assert outcome(rule, column) == expected
    assert outcome(restored(rule), column) == expected


@pytest.mark.parametrize("ranges, values, marked", [
    # a Decimal compares as the float nearest it (31.5), not exactly
    ({0.0: 5, 10.0: 5, 20.0: 5},
     [Decimal("31.5000000000000000001"), Decimal("31.5000001"), Decimal("-1.5"), Decimal("0.1")], [1]),
    # integers beyond a double's precision compare exactly, whatever else the column holds
    ({2**60: 1}, [Decimal(2**60), Decimal(2**60 + 1), 2**60 - 1, 0.5], [1, 2, 3]),
    # 2**53 + 1 is the first integer a double rounds (to 2**53); a category of integers with a
    # null, which pandas makes floats of, is read as its integers too
    ({2**53: 1}, [2**53, 2**53 + 1, 2**53 - 1, 0.5], [1, 2, 3]),
    ({2**53: 1}, pd.Series([2**53, 2**53 + 1, None, 2**53], dtype="category"), [1, 2]),
    ({2**53: 1}, pd.Series([2**53, 2**53 + 1, None, 2**53], dtype="Int64"), [1, 2]),
])
def test_values_compare_as_the_numbers_they_stand_for(ranges, values, marked):
    rule = value_span(ranges)
    column = values if isinstance(values, pd.Series) else pd.Series(values, dtype=object)
    assert outcome(rule, column) == marked
    assert outcome(restored(rule), column) == marked


def test_float32_scalars_in_objects_compare_as_a_float32_column():
    # values on the buffered limits 0.45, 1.55, 7.475 and 8.025, which float32 rounds
    rule = value_span({"0.5": 10, "1.0": 10, "7.5": 10})
    values = [0.45, 0.449, 1.55, 7.475, 8.025, 8.03]
    narrow = outcome(rule, pd.Series(values, dtype="float32"))
    # widened to double, the float32 values at the lower limits fall below them
    assert narrow != outcome(rule, pd.Series(values, dtype="float32").astype("float64"))
    assert outcome(rule, pd.Series([np.float32(v) for v in values], dtype=object)) == narrow
    # float32 categories read one by one are Python floats: the widened values
    widened = outcome(rule, pd.Series(values, dtype="float32").astype("float64"))
    assert outcome(rule, pd.Series(values, dtype="float32").astype("category")) == widened

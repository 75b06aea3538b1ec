"""Every in-memory kind, learned from each column dtype pandas offers for its role, writes a
document of plain Python values that strict JSON takes, and checks a payload of the same dtype
alike before and after the document has been written and read back."""
import json
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
from service.core.constraints.label_share_rule import LabelShareRule
from service.core.constraints.pair_frequency_rule import PairFrequencyRule
from service.core.constraints.value_shape_rule import ValueShapeRule

PLAIN = (str, int, float, bool, type(None))
TEXTS = np.array(["a", "b", "c", "d"], dtype=object)
MIXED = np.array(["a", 7, 2.5, "d"], dtype=object)
DATES = pd.to_datetime(["1970-01-01", "1971-01-01", "1972-01-01", "1973-01-01"])

# Category codes 0..3 as a column of each dtype (booleans: code 0 is True, all others False).
CATEGORICAL = {
    "int64": lambda c: pd.Series(c, dtype="int64"),
    "Int64": lambda c: pd.Series(pd.array(c, dtype="Int64")),
    "float64": lambda c: pd.Series(c + 0.5),
    "Float64": lambda c: pd.Series(pd.array(c + 0.5, dtype="Float64")),
    "bool": lambda c: pd.Series(c == 0),
    "boolean": lambda c: pd.Series(pd.array(c == 0, dtype="boolean")),
    "object of texts": lambda c: pd.Series(TEXTS[c]),
    "object of mixed Python values": lambda c: pd.Series(MIXED[c]),
    "object of numpy integers": lambda c: pd.Series([np.int64(v) for v in c], dtype=object),
    "object of numpy floats": lambda c: pd.Series([np.float64(v) + 0.25 for v in c], dtype=object),
    "object of numpy booleans": lambda c: pd.Series([np.bool_(v == 0) for v in c], dtype=object),
    "category": lambda c: pd.Series(pd.Categorical(TEXTS[c])),
    "category of integers": lambda c: pd.Series(pd.Categorical(c)),
    "datetime64": lambda c: pd.Series(DATES[c]),
    "timedelta64": lambda c: pd.Series(pd.to_timedelta(c, unit="D")),
}
BOOLEAN = {"bool", "boolean", "object of numpy booleans"}
NUMERIC = {
    "int64": lambda v: pd.Series(v.round().astype("int64")),
    "Int64": lambda v: pd.Series(pd.array(v.round().astype("int64"), dtype="Int64")),
    "float64": lambda v: pd.Series(v),
    "Float64": lambda v: pd.Series(pd.array(v, dtype="Float64")),
}
# Each categorical dtype with one numeric target dtype, so every dtype meets both two-column kinds.
PAIRS = [(c, list(NUMERIC)[i % len(NUMERIC)]) for i, c in enumerate(CATEGORICAL)]


def assert_plain(document):
    if isinstance(document, dict):
        for key, value in document.items():
            assert type(key) in PLAIN, (key, type(key))
            assert_plain(value)
    elif isinstance(document, list):
        for value in document:
            assert_plain(value)
    else:
        assert type(document) in PLAIN, (document, type(document))


def written_and_read(rule):
    document = rule.to_json()
    assert_plain(document)
    restored = type(rule)()
    restored.from_json(json.loads(json.dumps(document, allow_nan=False)))
    return restored


def marked(rule, payload):
    payload = payload.assign(scoring_id=range(len(payload)))
    result = payload[["scoring_id"]].copy()
    info = rule.check_violations(payload, result)
    ids = sorted(result.loc[result[rule.id] == 1, "scoring_id"]) if rule.id in result else []
    return ids, sorted(info)


def assert_same_checks(rule, payload):
    before = marked(rule, payload)
    assert before[0], "the payload should violate the learned constraint"
    after_rule = written_and_read(rule)
    assert marked(after_rule, payload) == ([*before[0]], [after_rule.id])


def learned(kind, frame, *names):
    rule = kind()
    rule.learn_constraints(*[DataColumn(n, frame) for n in names], frame)
    return rule


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


@pytest.mark.parametrize("dtype", list(NUMERIC))
def test_value_shape_rule(dtype, rng):
    make = NUMERIC[dtype]
    training = pd.DataFrame({"x": make(rng.normal(5000, 500, 400))})
    rule = learned(ValueShapeRule, training, "x")
    assert rule.constraint_learned
    payload = pd.DataFrame({"x": make(np.array([5000.0, 4900.0, 50000.0, -40000.0]))})
    assert_same_checks(rule, payload)


@pytest.mark.parametrize("dtype", list(CATEGORICAL))
def test_label_share_rule(dtype, rng):
    make = CATEGORICAL[dtype]
    training = pd.DataFrame({"c": make(rng.integers(0, 3, 200))})
    rule = learned(LabelShareRule, training, "c")
    # the fourth category (for booleans: False) was never seen
    unseen = 0 if dtype in BOOLEAN else 3
    payload = pd.DataFrame({"c": make(np.array([0, 1, 2, unseen, 1]))})
    if dtype in BOOLEAN:
        training = pd.DataFrame({"c": make(np.ones(50, dtype=int))})
        rule = learned(LabelShareRule, training, "c")
    assert_same_checks(rule, payload)


@pytest.mark.parametrize("dtype", list(CATEGORICAL))
def test_pair_frequency_rule(dtype, rng):
    make = CATEGORICAL[dtype]
    # Each target follows its source but for a few rows, which make the pairs (k, k) rare.
    source = rng.integers(0, 4, 2000)
    target = (source + 1) % 4
    target[:8] = source[:8]
    rule = learned(PairFrequencyRule, pd.DataFrame({"s": make(source), "t": make(target)}), "s", "t")
    assert rule.constraint_learned
    payload = pd.DataFrame({"s": make(np.array([0, 1, 2, 3, 0])), "t": make(np.array([0, 2, 2, 0, 1]))})
    assert_same_checks(rule, payload)


@pytest.mark.parametrize("kind", [CategoricalValueSpanRule, CategoricalValueShapeRule])
@pytest.mark.parametrize("dtype, target_dtype", PAIRS)
def test_category_and_number_rules(kind, dtype, target_dtype, rng):
    make, make_target = CATEGORICAL[dtype], NUMERIC[target_dtype]
    n_categories = 2 if dtype in BOOLEAN else 4
    codes = rng.integers(0, n_categories, 600)
    values = rng.normal(50, 3, 600) + 100 * codes
    rule = learned(kind, pd.DataFrame({"c": make(codes), "t": make_target(values)}), "c", "t")
    assert rule.constraint_learned
    payload_codes = np.array([0, 1, 0, 1])
    payload = pd.DataFrame({"c": make(payload_codes),
                            "t": make_target(np.array([50.0, 150.0, 5000.0, -5000.0]))})
    assert_same_checks(rule, payload)


def test_one_infinite_training_value_leaves_ranges_and_distributions_finite(rng):
    values = rng.normal(50, 5, 300)
    frame = pd.DataFrame({"c": ["a"] * 301, "t": np.append(values, np.inf)})
    payload = pd.DataFrame({"c": ["a", "a"], "t": [50.0, 5000.0]})
    for kind in (CategoricalValueSpanRule, CategoricalValueShapeRule):
        rule = learned(kind, frame, "c", "t")
        assert "Infinity" not in json.dumps(rule.to_json())
        assert marked(rule, payload)[0] == [1]
        assert marked(written_and_read(rule), payload)[0] == [1]
    ranges = learned(CategoricalValueSpanRule, frame, "c", "t").content["ranges"]["a"]
    assert [r["max"] for r in ranges] == [max(values)]
    rule = learned(ValueShapeRule, frame, "t")
    assert rule.constraint_learned
    assert marked(written_and_read(rule), payload)[0] == [1]


# The column statistics' own percentiles of such a column warn.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_only_infinite_values_learn_nothing():
    frame = pd.DataFrame({"c": ["a"] * 4, "t": [np.inf, -np.inf, np.inf, np.nan]})
    span = learned(CategoricalValueSpanRule, frame, "c", "t")
    assert (span.constraint_learned, span.content["ranges"]) == (False, {})
    shape = learned(ValueShapeRule, frame, "t")
    assert (shape.constraint_learned, shape.content) == (False, {})


@pytest.mark.parametrize("kind", [CategoricalValueSpanRule, CategoricalValueShapeRule])
def test_categories_writing_one_key_are_learned_as_one(kind, rng):
    # The text "10" and the number 10 are two categories to pandas but one key in the document;
    # "7" and 7 hold 1 % of the rows each, 2 % together.
    sources = ["10"] * 150 + [10] * 150 + ["x"] * 288 + ["7"] * 6 + [7] * 6
    values = np.concatenate([rng.normal(50, 3, 150), rng.normal(56, 3, 150),
                             rng.normal(500, 30, 288), rng.normal(20, 1, 12)])
    frame = pd.DataFrame({"c": pd.Series(sources, dtype=object), "t": values})
    rule = learned(kind, frame, "c", "t")
    as_texts = learned(kind, frame.assign(c=frame["c"].astype(str)), "c", "t")
    assert json.loads(json.dumps(rule.to_json()["content"])) == as_texts.to_json()["content"]
    # Training values of one member of a group, each under the other member too.
    payload = pd.DataFrame({"c": pd.Series(["10", 10, "10", 10, "7", 7, "x"], dtype=object),
                            "t": [values[150], values[0], values[1], values[151], values[-1],
                                  5000.0, 5000.0]})
    assert_same_checks(rule, payload)
    assert marked(rule, payload)[0] == [5, 6]


@pytest.mark.parametrize("text, other", [("10", 10), ("true", True), ("1.5", 1.5),
                                         ("2024-01-01 00:00:00", pd.Timestamp("2024-01-01"))])
def test_categories_writing_one_key_share_their_ranges(text, other):
    # Each category alone would mark the rows of the other's range.
    frame = pd.DataFrame({"c": pd.Series([text] * 10 + [other] * 10, dtype=object),
                          "t": list(range(10)) + list(range(100, 110))})
    rule = learned(CategoricalValueSpanRule, frame, "c", "t")
    assert rule.content["ranges"] == {text: [{"min": 0.0, "max": 9.0, "count": 10},
                                             {"min": 100.0, "max": 109.0, "count": 10}]}
    payload = pd.DataFrame({"c": pd.Series([text, text, other, other, other], dtype=object),
                            "t": [5, 105, 5, 105, 500]})
    assert_same_checks(rule, payload)
    assert marked(rule, payload)[0] == [4]



def _arrow(values, arrow_type):
    return pd.Series(pa.array(values, type=arrow_type), dtype=pd.ArrowDtype(arrow_type))


def _decimals(values):
    return [None if np.isnan(v) else Decimal(repr(v)) for v in values]


def _integers(values, offset=0):
    return [None if np.isnan(v) else offset + int(v) for v in values]


# A numeric target of another dtype, with a null, and the numpy dtype whose document it writes.
TARGET_FORMS = {
    "Decimals in objects": (lambda v: pd.Series(_decimals(v), dtype=object), "float64"),
    "decimal128[pyarrow]": (lambda v: _arrow(_decimals(v), pa.decimal128(12, 2)), "float64"),
    "int64[pyarrow]": (lambda v: _arrow(_integers(v), pa.int64()), "int64"),
    # the bias side's rule of an object column of numbers: ints, and json.loads(...,
    # parse_float=Decimal)'s ints for whole numbers and Decimals for the rest
    "ints in objects": (lambda v: pd.Series(_integers(v), dtype=object), "int64"),
    "ints and Decimals in objects": (lambda v: pd.Series(
        [int(d) if d is not None and d == d.to_integral_value() else d for d in _decimals(v)], dtype=object),
        "float64"),
    # past int64's range, where a double rounds: numpy's uint64 learns them exactly
    "uint64[pyarrow] past 2**63": (lambda v: _arrow(_integers(v, 2**63), pa.uint64()), "uint64"),
}


@pytest.mark.parametrize("form", list(TARGET_FORMS))
@pytest.mark.parametrize("kind", [ValueShapeRule, CategoricalValueSpanRule, CategoricalValueShapeRule])
def test_numeric_targets_of_other_dtypes_learn_what_numpy_columns_learn(kind, form, rng):
    make, plain = TARGET_FORMS[form]
    if plain == "uint64" and kind is not CategoricalValueSpanRule:
        pytest.skip("a distribution is fitted to floats: only the ranges tell such integers apart")
    # one category for the single-column kind, whose values then follow one distribution
    codes = np.repeat([0, kind is not ValueShapeRule], 150)
    values = (rng.normal(5000, 300, 300) + 10000 * codes).round(0 if plain != "float64" else 2)
    values[7] = np.nan
    names = ("t",) if kind is ValueShapeRule else ("c", "t")
    rule = learned(kind, pd.DataFrame({"c": TEXTS[codes], "t": make(values)}), *names)
    assert rule.constraint_learned
    # The same numbers in numpy's dtype; an integer column holds no null, so its row goes.
    kept = slice(None) if plain == "float64" else ~np.isnan(values)
    numbers = values[kept].astype(plain)
    if plain == "uint64":
        numbers += np.uint64(2**63)
    expected = learned(kind, pd.DataFrame({"c": TEXTS[codes[kept]], "t": numbers}), *names)
    assert json.loads(json.dumps(rule.to_json()["content"])) == expected.to_json()["content"]
    payload = pd.DataFrame({"c": TEXTS[[0, 1, 0, 1]], "t": make(np.array([5000.0, 15000.0, 50000.0, 5.0]))})
    expected_rows = marked(expected, payload)[0]
    assert expected_rows
    assert marked(rule, payload)[0] == marked(written_and_read(rule), payload)[0] == expected_rows


# Columns no kind reads, as the four values 0, 1, 2, 3, and what the refusal says they hold.
UNREADABLE = {
    "lists in objects": (lambda c: pd.Series([[v] for v in c], dtype=object), "lists"),
    "mappings in objects": (lambda c: pd.Series([{"k": v} for v in c], dtype=object), "mappings"),
    "unhashable values in objects": (lambda c: pd.Series([bytearray([v]) for v in c], dtype=object),
                                     "bytearray values"),
    "list[pyarrow]": (lambda c: _arrow([[v] for v in c], pa.list_(pa.int64())), "lists"),
    "struct[pyarrow]": (lambda c: _arrow([{"k": v} for v in c], pa.struct([("k", pa.int64())])), "structs"),
    "halffloat[pyarrow]": (lambda c: _arrow(np.asarray(c, dtype=np.float16), pa.float16()),
                           "half-precision floats"),
}
# (kind, column names, which of them is unreadable)
ROLES = [(ValueShapeRule, ("t",), 0), (PairFrequencyRule, ("c", "t"), 0), (PairFrequencyRule, ("c", "t"), 1),
         (CategoricalValueSpanRule, ("c", "t"), 0), (CategoricalValueSpanRule, ("c", "t"), 1),
         (CategoricalValueShapeRule, ("c", "t"), 0), (CategoricalValueShapeRule, ("c", "t"), 1)]


def _training(kind, rng):
    if kind is PairFrequencyRule:
        # each target follows its source but for a few rows, which make the pairs (k, k) rare
        codes = rng.integers(0, 4, 2000)
        targets = (codes + 1) % 4
        targets[:8] = codes[:8]
        return pd.DataFrame({"c": TEXTS[codes], "t": TEXTS[targets]})
    codes = np.repeat([0, kind is not ValueShapeRule], 150)
    return pd.DataFrame({"c": TEXTS[codes], "t": rng.normal(50, 3, 300) + 100 * codes})


@pytest.mark.parametrize("form", list(UNREADABLE))
@pytest.mark.parametrize("kind, names, bad", ROLES)
def test_columns_no_kind_reads_are_refused_by_name(kind, names, bad, form, rng):
    make_bad, holds = UNREADABLE[form]
    name = names[bad]
    message = f"^Column '{name}' holds {holds}, which no constraint kind reads$"
    frame = _training(kind, rng)
    # Learning: the column statistics are those of the readable column, so the refusal is the kind's.
    columns = [DataColumn(n, frame) for n in names]
    with pytest.raises(ValueError, match=message):
        kind().learn_constraints(*columns, frame.assign(**{name: make_bad(np.arange(len(frame)) % 4)}))
    # Checking, with the constraint as learned and as read back; the result frame stays as it was.
    rule = learned(kind, frame, *names)
    assert rule.constraint_learned
    payload = frame.iloc[:4].assign(**{name: make_bad(np.arange(4))}, scoring_id=range(4))
    for constraint in (rule, written_and_read(rule)):
        result = payload[["scoring_id"]].copy()
        with pytest.raises(ValueError, match=message):
            constraint.check_violations(payload, result)
        assert list(result.columns) == ["scoring_id"]


@pytest.mark.parametrize("form", ["list[pyarrow]", "struct[pyarrow]", "halffloat[pyarrow]"])
def test_categories_no_kind_reads_are_refused_by_name(form):
    make_bad, holds = UNREADABLE[form]
    counts = pd.Series([3, 2], index=pd.Index(make_bad(np.arange(2))))
    with pytest.raises(ValueError, match=f"^Column 'c' holds {holds}, which no constraint kind reads$"):
        LabelShareRule().learn_constraints(DataColumn("c", value_counts=counts), None)


@pytest.mark.parametrize("target", [
    pd.Series(pd.to_timedelta(np.arange(300), unit="s")),
    _arrow(pd.to_timedelta(np.arange(300), unit="s"), pa.duration("s")),
])
@pytest.mark.parametrize("kind", [ValueShapeRule, CategoricalValueSpanRule, CategoricalValueShapeRule])
def test_a_duration_is_no_numeric_target(kind, target):
    frame = pd.DataFrame({"c": TEXTS[np.repeat([0, 1], 150)], "t": target})
    names = ("t",) if kind is ValueShapeRule else ("c", "t")
    message = "^Column 't' holds durations, not numbers: it cannot be learned as a numeric column$"
    with pytest.raises(ValueError, match=message):
        learned(kind, frame, *names)

"""Payloads arrive decoded by someone else: a column's values often come in another type than the
training frame's. Every category kind, as learned and as read back from its JSON document, finds
the same trained category for such a value, and marks the same records."""
import datetime
import json
import zoneinfo
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from dateutil import tz

from kind_checks import document_text, marked_ids, restored, run_check, stands_for
from service.core.constraints.column import DataColumn
from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
from service.core.constraints.label_share_rule import LabelShareRule
from service.core.constraints.pair_frequency_rule import PairFrequencyRule

D1, D2 = datetime.date(2020, 1, 1), datetime.date(2021, 6, 1)
LONG_2_63 = np.longdouble(2**62) * 2  # a long double holds 2**63 + 1 exactly, a double does not


class Label(str):
    pass


def objects(*values):
    return pd.Series(list(values), dtype=object)


TOKYO = [pd.Timestamp("2024-03-01 12:00", tz="Asia/Tokyo"), pd.Timestamp("2024-03-02 12:00", tz="Asia/Tokyo")]


def at_tokyo_noons(zone):
    """The instants of noon in Tokyo on March 2, 1 and 3 (the last no category), in `zone`."""
    return [datetime.datetime(2024, 3, day, 3, tzinfo=datetime.timezone.utc).astimezone(zone) for day in (2, 1, 3)]


# training categories (two of them) -> payload columns, each holding the two categories in
# another representation and one value that stands for neither (the last).
CASES = {
    "bool as texts": ([True, False], objects("True", "false", "x")),
    "bool as lower texts": ([True, False], objects("true", "False", "yes")),
    "bool as 1/0": ([True, False], pd.Series([1, 0, 2])),
    "bool as 1.0/0.0": ([True, False], pd.Series([1.0, 0.0, 0.5])),
    "bool as numpy booleans": ([True, False], objects(np.bool_(True), np.bool_(False), "x")),
    "bool as nullable": ([True, False], pd.Series(pd.array([True, False, True], dtype="boolean"))),
    "0/1 as booleans": ([0, 1], objects(True, False, "x")),
    "int as floats": ([1, 10], pd.Series([10.0, 1.0, 10.5])),
    "int as texts": ([1, 10], objects("10", "1", "11")),
    "int as Decimals": ([1, 10], objects(Decimal("10"), Decimal("1.0"), Decimal("10.5"))),
    "int as numpy int32": ([1, 10], pd.Series([10, 1, 3], dtype="int32")),
    "int as Int64": ([1, 10], pd.Series(pd.array([10, 1, 3], dtype="Int64"))),
    "int as float32": ([1, 10], pd.Series([10, 1, 3], dtype="float32")),
    "int as uint8": ([1, 10], pd.Series([10, 1, 3], dtype="uint8")),
    "float as float32": ([0.1, 1.5], pd.Series([0.1, 1.5, 0.2], dtype="float32")),
    "float as Decimals": ([0.1, 1.5], objects(*json.loads("[0.1, 1.50, 0.2]", parse_float=Decimal))),
    "float as Float64": ([0.1, 1.5], pd.Series(pd.array([0.1, 1.5, 0.2], dtype="Float64"))),
    "float as numpy floats": ([0.1, 1.5], objects(np.float64(0.1), np.float32(1.5), np.float16(0.2))),
    "float as texts": ([0.1, 1.5], objects("0.1", "1.5", "0.10")),
    "Decimal as floats": ([Decimal("1.50"), Decimal("0.1")], pd.Series([1.5, 0.1, 0.2])),
    "Decimal as Decimals": ([Decimal("1.50"), Decimal("0.1")], objects(Decimal("1.5"), Decimal("0.10"), Decimal("2"))),
    "text as string dtype": (["a", "b"], pd.Series(["b", "a", "c"], dtype="string")),
    "text as category": (["a", "b"], pd.Series(["b", "a", "c"], dtype="category")),
    "texts beyond ASCII": (["café", "東京"], objects("東京", "café", "cafe\u0301")),
    "texts as a str subclass": (["a", "b"], objects(Label("b"), Label("a"), Label("true"))),
    "str subclass categories": ([Label("a"), Label("é")], objects("é", "a", "true")),
    "a lone surrogate": (["\ud800", "b"], objects("b", "\ud800", "\udc00")),
    "zero-padded codes": (["007", "7.5"], pd.Series([7.5, 7, 7.0])),
    "date as Timestamps": ([D1, D2], pd.Series(pd.to_datetime(["2021-06-01", "2020-01-01", "2022-01-01"]))),
    "date as dates": ([pd.Timestamp(D1), pd.Timestamp(D2)], objects(D2, D1, datetime.date(2022, 1, 1))),
    # a value stands for the key it equals before one it only rounds to, in every column form
    "decimals one double holds": ([Decimal("0.100000000000000000"), Decimal("0.100000000000000001")],
                                  objects(Decimal("0.100000000000000001"), Decimal("0.1"), Decimal("0.2"))),
    "float32 of two keys": ([16777217, 16777216], pd.Series([16777216, 16777217, 3], dtype="float32")),
    "float32 zero": ([1e-50, 0.0], objects(np.float32(0.0), np.float32(1e-50), np.float32(0.5))),
    "whole floats past 2**63": ([1e20, -2.0**63], pd.Series([-2.0**63, 1e20, 2.5])),
    "whole floats as Float64": ([1e20, 2.5], pd.Series(pd.array([2.5, 1e20, 3.5], dtype="Float64"))),
    "time in another zone": ([pd.Timestamp("2024-03-01 12:00", tz="Europe/Berlin"), pd.Timestamp("2024-03-02 12:00", tz="Europe/Berlin")],
                             pd.Series(pd.to_datetime(["2024-03-02 11:00", "2024-03-01 11:00", "2024-03-01 12:00"], utc=True))),
    "Decimal far past any key": ([1, 10], objects(Decimal("1E+1"), Decimal("1"), json.loads("1e400000", parse_float=Decimal))),
    "Decimals past a double's range": ([Decimal("1E-400"), Decimal("1E+400")],
                                       objects(Decimal("1E+400"), Decimal("1.0E-400"), Decimal("1E-330"))),
    "Decimal a double rounds to zero": ([Decimal("1E-400"), 0], objects(0.0, Decimal("1E-400"), Decimal("1E-300"))),
    "numbers of long exponents": (["1E+100000000", "-1E-100000000"],
                                  objects(Decimal("-1E-100000000"), Decimal("10E+99999999"), Decimal("1E+99999999"))),
    "int category with a null": ([2**53 + 1, 2**53], pd.Series([2**53, 2**53 + 1, None], dtype="category")),
    "long doubles of two keys": ([2**63 + 1, 2**63], pd.Series(np.array([LONG_2_63, LONG_2_63 + 1, 3], dtype=np.longdouble))),
    "long doubles as objects": ([2**63 + 1, 2**63], objects(LONG_2_63, LONG_2_63 + 1, np.longdouble(0.5))),
    "long double finer than a double": ([Decimal("0.1000000000000000000013552527156068805425093160010874271392822265625"), 0.1],
                                        objects(np.float64(0.1), np.longdouble("0.1"), np.longdouble("0.2"))),
    # past 2**53 an integer is not the double nearest it (-9223372036854774784)
    "integers no double holds": ([-9223372036854775000, 1], objects(1, -9223372036854775000, -9.223372036854775e18)),
    "integers no double holds, as floats": ([-9223372036854775000, 1], pd.Series([1.0, 2.0, -9.223372036854775e18])),
    # pandas cannot convert times in dateutil's zones: each reads as the zoneinfo zone of its name
    # would, else at its own offset
    "time in a dateutil zone": (TOKYO, objects(*at_tokyo_noons(tz.gettz("Asia/Tokyo")))),
    "time in an unnamed dateutil zone": (TOKYO, objects(*at_tokyo_noons(tz.tzstr("JST-9")))),
    "time in another dateutil zone": (TOKYO, objects(*at_tokyo_noons(tz.gettz("Europe/Berlin")))),
}
# The rows (of the three) that stand for a trained category.
KNOWN = {"zero-padded codes": [0], "bool as nullable": [0, 1, 2], "integers no double holds, as floats": [0]}
# The category constraint compares text forms: a time in another zone is another category there.
# A null is no value to mark.
UNKNOWN_TO_THE_CATEGORY_CONSTRAINT = {"time in another zone": [0, 1, 2], "int category with a null": [],
                                      "time in another dateutil zone": [0, 1, 2]}
# Which category (by its position in the training categories) each known row stands for.
JUDGED_UNDER = {"decimals one double holds": [1, 0], "float32 of two keys": [1, 1], "float32 zero": [1, 1],
                "whole floats past 2**63": [1, 0], "whole floats as Float64": [1, 0],
                "time in another zone": [1, 0], "Decimal far past any key": [1, 0],
                "Decimals past a double's range": [1, 0], "Decimal a double rounds to zero": [1, 0],
                "numbers of long exponents": [1, 0], "int category with a null": [1, 0],
                "long doubles of two keys": [1, 0], "long doubles as objects": [1, 0],
                "long double finer than a double": [1, 0],
                "integers no double holds": [1, 0], "time in a dateutil zone": [1, 0],
                "time in an unnamed dateutil zone": [1, 0], "time in another dateutil zone": [1, 0]}
ROWS = 100


def training(categories):
    source = pd.Series([categories[i % 2] for i in range(ROWS)], dtype=object)
    try:
        source = source.infer_objects()
    except TypeError:
        pass
    # each category's targets lie apart from the other's: 0..8 and 101..109
    return pd.DataFrame({"s": source, "t": [float(i % 10 + 100 * (i % 2)) for i in range(ROWS)]})


def learned_kinds(frame):
    columns = {name: DataColumn(name, frame) for name in frame}
    label = LabelShareRule()
    label.learn_constraints(columns["s"], frame)
    span = CategoricalValueSpanRule()
    span.learn_constraints(columns["s"], columns["t"], frame)
    shape = CategoricalValueShapeRule()
    shape.learn_constraints(columns["s"], columns["t"], frame)
    return {"label": label, "span": span, "shape": shape}


@pytest.mark.parametrize("case", CASES)
def test_every_kind_finds_the_trained_category_as_learned_and_as_stored(case):
    categories, values = CASES[case]
    known = KNOWN.get(case, [0, 1])
    # The target lies far outside every range and distribution: the grouped kinds mark exactly
    # the rows whose category they find, the category constraint the rows it does not.
    payload = pd.DataFrame({"s": values, "t": [1000.0] * len(values)})
    for name, rule in learned_kinds(training(categories)).items():
        keys = list(rule.content["frequency_distribution" if name == "label" else
                                  "ranges" if name == "span" else "distribution"])
        assert len(keys) == 2, (name, keys)
        answers = []
        for constraint in (rule, restored(rule)):
            info, result = run_check(constraint, payload)
            answers.append((marked_ids(constraint, result), sorted(info)))
        assert answers[0] == answers[1], name
        expected = known if name != "label" else UNKNOWN_TO_THE_CATEGORY_CONSTRAINT.get(
            case, [i for i in range(len(values)) if i not in known])
        assert answers[0][0] == expected, name


@pytest.mark.parametrize("case", JUDGED_UNDER)
def test_each_value_is_judged_under_the_category_it_stands_for(case):
    categories, values = CASES[case]
    judged = JUDGED_UNDER[case]
    # each known row's target lies within its own category's values only: a row judged under the
    # other category would be marked (the kinds find every known row: see above)
    payload = pd.DataFrame({"s": values, "t": [4.0 + 101.0 * k for k in judged] + [1000.0]})
    frame = training(categories)
    for name, rule in learned_kinds(frame).items():
        if name == "label":
            continue
        for constraint in (rule, restored(rule)):
            _, result = run_check(constraint, payload)
            assert marked_ids(constraint, result) == [], name
    keys = list(learned_kinds(frame)["label"].content["frequency_distribution"])
    items = list(values.to_numpy()) if isinstance(values.dtype, np.dtype) else list(values.astype(object))
    found = [stands_for(v, keys) for v in items[:len(judged)]]
    assert [document_text(keys[k]) for k in found] == [document_text(categories[k]) for k in judged]


@pytest.mark.parametrize("case", CASES)
def test_the_straightforward_form_agrees(case):
    categories, values = CASES[case]
    keys = list(learned_kinds(training(categories))["label"].content["frequency_distribution"])
    items = list(values.to_numpy()) if isinstance(values.dtype, np.dtype) else list(values.astype(object))
    found = [i for i, v in enumerate(items) if stands_for(v, keys) is not None]
    assert found == KNOWN.get(case, [0, 1])


@pytest.mark.parametrize("zone, same", [
    (tz.gettz("Asia/Tokyo"), zoneinfo.ZoneInfo("Asia/Tokyo")),
    (tz.gettz("Europe/Berlin"), zoneinfo.ZoneInfo("Europe/Berlin")),
    (tz.tzstr("JST-9"), datetime.timezone(datetime.timedelta(hours=9))),
], ids=["Tokyo", "Berlin", "unnamed"])
def test_times_in_a_dateutil_zone_answer_as_in_the_zoneinfo_zone_of_that_name(zone, same):
    rules = learned_kinds(training(TOKYO))
    # a column of objects, and one of pandas' datetime64 in that zone (which pandas cannot read)
    for form in (objects, lambda *times: pd.Series(list(times))):
        def marks(constraint, in_zone):
            payload = pd.DataFrame({"s": form(*at_tokyo_noons(in_zone)), "t": [1000.0] * 3})
            return marked_ids(constraint, run_check(constraint, payload)[1])

        for rule in rules.values():
            for constraint in (rule, restored(rule)):
                assert marks(constraint, zone) == marks(constraint, same), (form, constraint)


# Stored values keep their JSON type: a number meets numbers of any type, a text only the same
# text. A text that writes a number (a decimal category's "2.250", any category of the
# per-constraint road) is also met by numbers of its value, and one that writes a boolean (that
# road's "True") by that boolean, in every column form.
@pytest.mark.parametrize("source, targets, s, t, marked", [
    (0.1, [True, "10"], objects(Decimal("0.1"), np.float32(0.1), "0.1", 0.1, 0.1),
     objects("True", 1, True, 10, "10"), [0, 1, 3, 4]),
    ("True", ["2.250", "3"], objects(True, np.bool_(True), "True", "true", True, False),
     objects(2.25, Decimal("3"), "3", 3, np.float32(2.25), 3), [0, 1, 2, 4]),
    ("True", ["2.250", "3"], pd.Series([True, True, False, True]), pd.Series([2.25, 3.0, 3.0, 2.5]), [0, 1]),
    ("False", ["3"], pd.Series(pd.array([False, True, False], dtype="boolean")),
     pd.Series(pd.array([3, 3, 4], dtype="Int64")), [0]),
    ("True", ["3"], pd.Series(pd.Categorical([True, False])), pd.Series([3, 3], dtype="uint8"), [0]),
    ("1E-400", ["1E+400"], objects(Decimal("1E-400"), 0.0, "1E-400", Decimal("1E-400")),
     objects(Decimal("1E+400"), Decimal("1E+400"), "1E+400", 10**400), [0, 2, 3]),
], ids=["numbers and texts", "objects", "bool and float64", "nullable", "category and uint8",
        "past a double's range"])
def test_pair_constraint_meets_stored_values_by_their_json_type(source, targets, s, t, marked):
    rule = PairFrequencyRule()
    rule.from_json({"id": "c1", "kind": "two_column", "columns": ["s", "t"], "content": {
        "source_column": "s", "target_column": "t",
        "rare_combinations": [{"source_value": source, "target_values": targets}]}})
    payload = pd.DataFrame({"s": s, "t": t})
    for constraint in (rule, restored(rule)):
        _, result = run_check(constraint, payload)
        assert marked_ids(constraint, result) == marked


def test_a_zone_aware_time_meets_the_pair_of_its_instant():
    rule = PairFrequencyRule()
    rule.from_json({"id": "c1", "kind": "two_column", "columns": ["s", "t"], "content": {
        "source_column": "s", "target_column": "t",
        "rare_combinations": [{"source_value": "2024-03-01 12:00:00+01:00", "target_values": ["a"]}]}})
    payload = pd.DataFrame({"s": pd.to_datetime(["2024-03-01 11:00", "2024-03-01 12:00", "2024-03-01 11:00"], utc=True),
                            "t": ["a", "a", "b"]})
    for constraint in (rule, restored(rule)):
        _, result = run_check(constraint, payload)
        assert marked_ids(constraint, result) == [0]

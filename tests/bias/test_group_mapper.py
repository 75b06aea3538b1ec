"""Value weights of correlated attributes, natural-breaks bins and group mapping."""
import datetime
import decimal
import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from service.runtime.utils import general_utils
from service.runtime.indirect_bias.utils.group_mapper import GroupMapper


def weights(values):
    return [(v["feature_value"], v["relative_weight"]) for v in values]


def test_categorical_weights_keep_missing_rows_in_the_denominator():
    frame = pd.DataFrame({"c": ["a"] * 5 + ["b"] * 3 + [None] * 2})
    [mapping] = GroupMapper.get_mapping_for_co_related_attributes(frame, ["c"])
    assert mapping == {"feature": "c", "values": [{"feature_value": "a", "relative_weight": 0.5},
                                                  {"feature_value": "b", "relative_weight": 0.3}]}


def test_categorical_weights_cut_to_ten_before_dropping_zero_shares():
    # 9 frequent values, then 3 values of one row each in 30000 rows: the 10th kept value rounds
    # to 0 and is dropped, leaving 9 although more values exist.
    values = [f"v{i}" for i in range(9) for _ in range(3333)] + ["r1", "r2", "r3"]
    frame = pd.DataFrame({"c": values})
    [mapping] = GroupMapper.get_mapping_for_co_related_attributes(frame, ["c"])
    assert len(mapping["values"]) == 9
    assert len(GroupMapper.get_mapping_for_co_related_attributes(
        pd.DataFrame({"c": list("abcdefghijkl")}), ["c"])[0]["values"]) == 10


@pytest.mark.parametrize("series", [
    pd.Series([True, False, True, True]),
    pd.Series([1, 2, 1, 1], dtype="int32"),
    pd.Series([1.5, 2.5, 1.5, 1.5], dtype="float32"),
    pd.Series([True, 2, True, True], dtype=object),  # booleans are no numbers: no bins
])
def test_narrow_dtypes_are_weighed_as_categories_with_plain_values(series):
    [mapping] = GroupMapper.get_mapping_for_co_related_attributes(pd.DataFrame({"c": series}), ["c"])
    assert [w for _, w in weights(mapping["values"])] == [0.75, 0.25]
    # Plain Python values, so that the mapping goes to JSON and still equals the column's values.
    assert all(type(v) in (bool, int, float) for v, _ in weights(mapping["values"]))
    json.dumps(mapping)


def test_bins_count_shared_bounds_twice_and_missing_values_nowhere():
    frame = pd.DataFrame({"x": [0, 5, 10, 10, 15, 20, 25, np.nan]})
    assert GroupMapper.get_bins_mapping(frame, "x", bins=[[0, 10], [10, 20]]) == [
        {"feature_value": [0.0, 10.0], "relative_weight": 0.5},
        {"feature_value": [10.0, 20.0], "relative_weight": 0.5}]


def test_bins_of_integer_columns_record_truncated_bounds():
    frame = pd.DataFrame({"x": [1, 3, 5, 9, 10]})
    assert weights(GroupMapper.get_bins_mapping(frame, "x", bins=[[2.7, 9.2], (-1, 0)])) == [([2, 9], 0.6)]


def test_bins_with_negligible_weight_are_left_out_in_order():
    frame = pd.DataFrame({"x": np.concatenate([[0.0], np.full(29999, 5.0)])})
    result = GroupMapper.get_bins_mapping(frame, "x", bins=[[5, 6], [0, 0], [-3, -1], [4.999, 5.001]])
    assert weights(result) == [([5.0, 6.0], 1.0), ([5.0, 5.0], 1.0)]


def test_bins_need_enough_rows_and_ask_the_platform_only_without_bins(monkeypatch):
    calls = []

    def fake_bins(df, column):
        calls.append(len(df))
        return iter([[1, 2], [3, 4]])  # walked once

    monkeypatch.setattr(general_utils, "get_numerical_bins", fake_bins)
    three = pd.DataFrame({"x": [1, 2, 3]})
    four = pd.DataFrame({"x": [1, 2, 3, 4]})
    assert GroupMapper.get_bins_mapping(three, "x") == []
    assert weights(GroupMapper.get_bins_mapping(four, "x")) == [([1, 2], 0.5), ([3, 4], 0.5)]
    assert GroupMapper.get_bins_mapping(four, "x", bins=[]) == []
    assert calls == [4]
    with pytest.raises(ZeroDivisionError):
        GroupMapper.get_bins_mapping(four.iloc[:0], "x", bins=[[0, 1]], bins_count=0)


def test_bins_map_applies_to_numeric_attributes_only(monkeypatch):
    monkeypatch.setattr(general_utils, "get_numerical_bins", lambda df, column: [[0, 100]])
    frame = pd.DataFrame({"n": [1, 2, 3, 4], "m": [1.0, 2.0, 3.0, 4.0], "c": list("aabb")})
    result = GroupMapper.get_mapping_for_co_related_attributes(
        frame, ["n", "m", "c"], numerical_bins_map={"n": [[1, 2]], "c": [[0, 1]]})
    assert [weights(r["values"]) for r in result] == [
        [([1, 2], 0.5)], [([0.0, 100.0], 1.0)], [("a", 0.5), ("b", 0.5)]]


def test_empty_group_looks_at_no_column():
    assert GroupMapper.get_mapping_for_co_related_attributes(pd.DataFrame({"x": []}), ["x", "nope"]) == [
        {"feature": "x", "values": []}, {"feature": "nope", "values": []}]
    with pytest.raises(KeyError):
        GroupMapper.get_mapping_for_co_related_attributes(pd.DataFrame({"x": [1]}), ["nope"])


def test_natural_breaks_cover_every_value():
    frame = pd.DataFrame({
        "i": [1, 2, 3, 4, 8, 9, 12, 12],
        "f": [1.0, 2.0, 3.0, 4.0, 8.0, 9.0, 12.0, np.nan],
        "c": list("abcdefgh"),
        "few": [7, 7, 7, 9, 9, 9, 9, 9],
    })
    bins = GroupMapper.get_numerical_bins(frame, ["i", "f", "c", "few"], bins_count=3)
    assert list(bins) == ["i", "f", "few"]
    assert bins["i"] == [[1, 4], [5, 9], [10, 12]]          # integer bins open one above a break
    assert bins["f"] == [[1.0, 4.0], [4.0, 9.0], [9.0, 12.0]]  # float bins share the break
    assert bins["few"] == [[7, 7], [8, 9]]                  # capped at the distinct values
    assert {type(b) for bins_ in bins.values() for bin_ in bins_ for b in bin_} == {int, float}
    for name in ("i", "f"):
        column = frame[name].dropna()
        covered = sum(((column >= lo) & (column <= hi)) for lo, hi in bins[name]) > 0
        assert covered.all()
    assert GroupMapper.get_numerical_bins(pd.DataFrame({"x": [np.nan]}), ["x"]) == {"x": []}


GROUPS = pd.DataFrame({
    "pa": ["f", "m", "f", None, "m", "f"],
    "age": [18, 25, 30, 40, 25, 61],
    "occ": ["a", "b", "a", "c", "b", "b"],
    "other": [0, 0, 0, 0, 0, 0],
})


def test_categorical_groups_map_each_configured_group():
    majority, minority = ["m", "f", "m"], [float("nan"), "x"]
    before = GROUPS.copy()
    maj, mino = GroupMapper.get_indirect_majority_minority_for_categorical_attr(
        GROUPS, "pa", ["occ"], majority, minority)
    assert [g["feature_value"] for g in maj] == ["m", "f", "m"]
    assert maj[0] == maj[2] and maj[0] is not maj[2]
    assert weights(maj[0]["correlations"][0]["values"]) == [("b", 1.0)]
    assert weights(maj[1]["correlations"][0]["values"]) == [("a", 0.6667), ("b", 0.3333)]
    # A missing value is in no group, even a group that is itself missing.
    assert [g["correlations"] for g in mino] == [[{"feature": "occ", "values": []}]] * 2
    pd.testing.assert_frame_equal(GROUPS, before)
    json.dumps([maj, mino[1:]])


def test_numerical_groups_select_inclusive_ranges_and_keep_the_group_as_given():
    ranges = [[18, 25], (25, 25), [70.5, 80]]
    maj, mino = GroupMapper.get_indirect_majority_minority_for_numerical_attr(
        GROUPS, "age", ["occ"], ranges, [])
    assert mino == []
    assert [g["feature_value"] is r for g, r in zip(maj, ranges)] == [True, True, True]
    assert [weights(g["correlations"][0]["values"]) for g in maj] == [
        [("b", 0.6667), ("a", 0.3333)], [("b", 1.0)], []]


# A careless group is refused by the protected attribute's name and the group's place, never
# mapped: on a numeric column a group is one value or a [low, high] range of two numbers, neither
# NaN, low <= high; on a boolean column one value. No value shows in the message.
CARELESS = pd.DataFrame({"age": [18, 30, 1234567, 7654321], "flag": [True, False, True, True],
                         "occ": ["a", "b", "a", "b"],
                         "when": pd.to_datetime(["2020-01-01", "2020-02-01", "2020-03-01", None])})
JAN, FEB, MAR = datetime.date(2020, 1, 1), datetime.date(2020, 2, 1), datetime.date(2020, 3, 1)
FIRST = {"age": 18, "flag": True, "when": [JAN, FEB]}


@pytest.mark.parametrize("attribute, group", [
    ("age", [7654321, 1234567]),
    ("age", [float("nan"), 7654321]),
    ("age", [1234567, 7654321, 9999999]),
    ("age", [None, 7654321]),
    ("age", [1234567, "7654321"]),
    ("age", (decimal.Decimal("NaN"), 7654321)),
    ("age", [1234567]),
    ("age", {1234567, 7654321}),
    ("age", np.array([7654321, 1234567])),
    ("age", "[7654321, 1234567]"),
    ("age", "1234567 + 7654321"),
    ("flag", [True, False]),
    ("flag", (1234567,)),
    ("when", [JAN, FEB, MAR]),
    ("when", [JAN]),
    ("when", (MAR, JAN)),
    ("when", [JAN, 1234567]),
    ("when", {JAN, FEB}),
], ids=["reversed", "NaN bound", "three numbers", "null bound", "text bound", "Decimal NaN", "one bound", "set",
        "reversed array", "reversed text", "text of no number", "boolean list", "boolean tuple", "three dates",
        "one date", "reversed dates", "number for a date", "set of dates"])
@pytest.mark.parametrize("entry", ["categorical", "numerical"])
def test_careless_groups_are_refused_by_name_and_place(attribute, group, entry):
    mapper = getattr(GroupMapper, f"get_indirect_majority_minority_for_{entry}_attr")
    first = [18, 30] if attribute == "age" and entry == "numerical" else FIRST[attribute]
    with pytest.raises(ValueError) as err:
        mapper(CARELESS, attribute, ["occ"], [first, group], [])
    message = str(err.value)
    assert repr(attribute) in message and "majority[1]" in message
    assert not any(v in message for v in ("1234567", "7654321", "9999999"))
    with pytest.raises(ValueError) as err:
        mapper(CARELESS, attribute, ["occ"], [first], [group])
    assert "minority[0]" in str(err.value)


def test_groups_read_as_the_group_counts_read_them():
    # A range on a numeric column maps its range through either entry point, one value its rows; a
    # list group of a text column stands for its text.
    frame = pd.DataFrame({"age": [18, 30, 40, 30], "pa": ["['m', 'f']", "m", "f", "['m', 'f']"],
                          "occ": ["a", "b", "a", "c"]})
    by_value, by_range = GroupMapper.get_indirect_majority_minority_for_categorical_attr(
        frame, "age", ["occ"], [30], [[18, 30]])
    assert sorted(weights(by_value[0]["correlations"][0]["values"])) == [("b", 0.5), ("c", 0.5)]
    assert sorted(weights(by_range[0]["correlations"][0]["values"])) == [("a", 0.3333), ("b", 0.3333), ("c", 0.3333)]
    [one], _ = GroupMapper.get_indirect_majority_minority_for_numerical_attr(frame, "age", ["occ"], [40], [])
    assert weights(one["correlations"][0]["values"]) == [("a", 1.0)]
    [listed], _ = GroupMapper.get_indirect_majority_minority_for_categorical_attr(
        frame, "pa", ["occ"], [["m", "f"]], [])
    assert listed["feature_value"] == ["m", "f"]
    assert sorted(weights(listed["correlations"][0]["values"])) == [("a", 0.5), ("c", 0.5)]


# A group in another form maps the rows of the value or range it holds, as the group counts read
# it, through either entry point; the record keeps the group as given.
@pytest.mark.parametrize("column, group, same_as", [
    (GROUPS["age"], "25", 25),
    (GROUPS["age"], "[18, 25]", [18, 25]),
    (GROUPS["age"], np.array([18, 25]), [18, 25]),
    (GROUPS["age"], pd.Series([18, 25]), [18, 25]),
    (GROUPS["age"], (18, 25), [18, 25]),
    (GROUPS["age"], np.int64(25), 25),
    (pd.Series([1, 2, None, 1, 3, 2]), [decimal.Decimal(1), 2.0], [1, 2]),
    (pd.Series([1, 2, None, 1, 3, 2], dtype="category"), "[1, 2]", [1, 2]),
    (pd.Series([True, False, None, True, True, False], dtype="boolean"), "True", True),
    (pd.Series(pd.to_datetime(["2020-01-01", "2020-02-01", None, "2020-01-01", "2020-03-01", "2020-02-01"])),
     np.array(["2020-01-01", "2020-02-01"], dtype="datetime64[D]"), [datetime.date(2020, 1, 1), datetime.date(2020, 2, 1)]),
    (pd.Series(pd.to_timedelta([1, 2, None, 1, 3, 2], unit="D")), (pd.Timedelta(days=1), pd.Timedelta(days=2)),
     [pd.Timedelta(days=1), pd.Timedelta(days=2)]),
], ids=["number text", "range text", "numpy array", "Series", "tuple", "numpy number", "Decimal bound with a null",
        "category of numbers", "boolean text", "array of dates", "range of durations"])
@pytest.mark.parametrize("entry", ["categorical", "numerical"])
def test_groups_in_other_forms_map_the_values_they_hold(column, group, same_as, entry):
    mapper = getattr(GroupMapper, f"get_indirect_majority_minority_for_{entry}_attr")
    frame = GROUPS.assign(g=column)
    [got], _ = mapper(frame, "g", ["occ"], [group], [])
    [expected], _ = mapper(frame, "g", ["occ"], [same_as], [])
    assert got["feature_value"] is group
    assert expected["correlations"][0]["values"] and got["correlations"] == expected["correlations"]


def test_no_correlated_attribute_and_bad_arguments():
    maj, mino = GroupMapper.get_indirect_majority_minority_for_categorical_attr(GROUPS, "pa", [], ["m"], ["f"])
    assert maj == [{"feature_value": "m", "correlations": []}]
    with pytest.raises(KeyError):
        GroupMapper.get_indirect_majority_minority_for_categorical_attr(GROUPS, "pa", ["nope"], ["m"], [])
    with pytest.raises(TypeError):
        GroupMapper.get_indirect_majority_minority_for_categorical_attr(GROUPS, "pa", ("occ",), ["m"], [])
    with pytest.raises(ValueError):
        GroupMapper.get_indirect_majority_minority_for_numerical_attr(GROUPS, "age", ["occ"], [[18]], [])


def test_operations_go_through_the_class():
    class Tagged(GroupMapper):
        @classmethod
        def get_correlated_maj_min(cls, maj_min_value, correlations):
            return {"tagged": maj_min_value}

    assert Tagged.get_indirect_majority_minority_for_categorical_attr(GROUPS, "pa", ["occ"], ["m"], []) == (
        [{"tagged": "m"}], [])


def test_native_bin_counts_match_pandas_on_random_data():
    rng = np.random.default_rng(3)
    for dtype in ("int64", "float64"):
        values = rng.integers(-50, 50, 5000).astype(dtype)
        frame = pd.DataFrame({"x": values})
        if dtype == "float64":
            frame.loc[::17, "x"] = np.nan
        edges = sorted(rng.integers(-60, 60, 6).tolist())
        bins = [[lo, hi] for lo, hi in zip(edges[:-1], edges[1:])] + [[np.float64(2.5), np.float64(10.5)], [np.int64(3), 3]]
        got = GroupMapper.get_bins_mapping(frame, "x", bins=bins)
        expected = []
        for lo, hi in bins:
            w = round(len(frame[(frame["x"] >= lo) & (frame["x"] <= hi)]) / len(frame), 4)
            if w > 0:
                bound = (lambda b: int(b)) if dtype == "int64" else (lambda b: round(float(b), 2))
                expected.append({"feature_value": [bound(lo), bound(hi)], "relative_weight": w})
        assert got == expected
    assert all(type(b) in (int, float) for r in got for b in r["feature_value"])


def test_bins_of_strided_columns_are_counted_row_by_row():
    # One 2-D array behind the frame: each column is a strided view.
    rng = np.random.default_rng(4)
    frame = pd.DataFrame(rng.integers(0, 5, (400, 3)).astype(float), columns=["g", "x", "z"])
    bins = [[0, 1], [2, 4]]
    for rows in (frame, frame[frame["g"] == 1]):
        expected = [round(len(rows[(rows["x"] >= lo) & (rows["x"] <= hi)]) / len(rows), 4) for lo, hi in bins]
        assert [w for _, w in weights(GroupMapper.get_bins_mapping(rows, "x", bins=bins))] == expected


def test_example_runs_end_to_end(capsys):
    from examples import ex_bias
    ex_bias.main()
    out = capsys.readouterr().out
    assert '{"feature": "occupation"' in out and "distribution of the minority group" in out


# A numeric correlated attribute gets the bins of the same values as numpy holds them, whatever
# dtype pandas gave it: int64 without nulls, float64 with one or for Decimals.
D = decimal.Decimal
VALUES = [1, 3, 5, 9, 10, 12]


def arrow(values, type_):
    return pd.Series(pd.array(values, dtype=pd.ArrowDtype(type_)))


@pytest.mark.parametrize("column, numpy_column", [
    (pd.Series(VALUES, dtype="Int64"), pd.Series(VALUES)),
    (pd.Series(VALUES, dtype="int64[pyarrow]"), pd.Series(VALUES)),
    (pd.Series(VALUES + [None], dtype="Int64"), pd.Series(VALUES + [np.nan])),
    (pd.Series(VALUES + [None], dtype="int64[pyarrow]"), pd.Series(VALUES + [np.nan])),
    (pd.Series([v / 2 for v in VALUES], dtype="Float64"), pd.Series([v / 2 for v in VALUES])),
    (pd.Series([v / 2 for v in VALUES] + [None], dtype="double[pyarrow]"), pd.Series([v / 2 for v in VALUES] + [np.nan])),
    (arrow([D(v) / 2 for v in VALUES] + [None], pa.decimal128(6, 1)), pd.Series([v / 2 for v in VALUES] + [np.nan])),
    (pd.Series([D(v) / 2 for v in VALUES], dtype=object), pd.Series([v / 2 for v in VALUES])),
    (pd.Series(VALUES, dtype=object), pd.Series(VALUES)),
    # json.loads(..., parse_float=Decimal), numpy scalars from tolist()-less code
    (pd.Series([1, D("1.5"), np.int64(5), 4.5, 10, None], dtype=object), pd.Series([1, 1.5, 5, 4.5, 10, np.nan])),
], ids=["Int64", "int64[pyarrow]", "Int64 with a null", "int64[pyarrow] with a null", "Float64", "double[pyarrow]",
        "decimal128[pyarrow]", "Decimal objects", "int objects", "ints, floats and Decimals"])
def test_numbers_of_every_dtype_get_the_bins_of_numpy_dtypes(column, numpy_column):
    expected = GroupMapper.get_mapping_for_co_related_attributes(pd.DataFrame({"c": numpy_column}), ["c"])
    assert all(isinstance(v["feature_value"], list) for v in expected[0]["values"])
    assert GroupMapper.get_mapping_for_co_related_attributes(pd.DataFrame({"c": column}), ["c"]) == expected
    assert GroupMapper.get_numerical_bins(pd.DataFrame({"c": column}), ["c"]) == \
        GroupMapper.get_numerical_bins(pd.DataFrame({"c": numpy_column}), ["c"])


@pytest.mark.parametrize("ages", [
    pd.Series([18, 25, 30, 40, 25, 61], dtype="int64[pyarrow]"),
    pd.Series([D(18), D(25), D(30), D(40), D(25), D(61)], dtype=object),
    arrow([D(18), D(25), D(30), D(40), D(25), D(61)], pa.decimal128(4, 0)),
    pd.Series([18, 25, 30, 40, 25, 61], dtype=object),
], ids=["int64[pyarrow]", "Decimal objects", "decimal128[pyarrow]", "int objects"])
def test_numerical_groups_of_every_dtype(ages):
    expected = GroupMapper.get_indirect_majority_minority_for_numerical_attr(GROUPS, "age", ["occ"], [[18, 25]], [[26, 70]])
    assert GroupMapper.get_indirect_majority_minority_for_numerical_attr(
        GROUPS.assign(age=ages), "age", ["occ"], [[18, 25]], [[26, 70]]) == expected


def test_ranges_of_times_and_list_groups_of_categories():
    frame = GROUPS.assign(when=pd.Series(pd.to_datetime(["2020-01-01", "2020-02-01", "2020-03-01", None,
                                                          "2020-02-01", "2020-06-01"])).astype("date32[pyarrow]"))
    maj, _ = GroupMapper.get_indirect_majority_minority_for_numerical_attr(
        frame, "when", ["occ"], [[datetime.date(2020, 1, 15), pd.Timestamp("2020-03-01")]], [])
    assert weights(maj[0]["correlations"][0]["values"]) == [("b", 0.6667), ("a", 0.3333)]
    # A list group on a category of texts stands for its text, as on a text column, never compared
    # with as many rows; on a category of other values it is refused.
    two = pd.DataFrame({"pa": pd.Categorical(["['m', 'f']", "f"]), "occ": ["a", "b"]})
    _, [listed] = GroupMapper.get_indirect_majority_minority_for_categorical_attr(two, "pa", ["occ"], ["m"], [["m", "f"]])
    assert weights(listed["correlations"][0]["values"]) == [("a", 1.0)]
    two = pd.DataFrame({"pa": pd.Categorical([3j, 2j]), "occ": ["a", "b"]})
    with pytest.raises(ValueError) as err:
        GroupMapper.get_indirect_majority_minority_for_categorical_attr(two, "pa", ["occ"], [3j], [[3j, 2j]])
    assert "'pa'" in str(err.value) and "minority[0]" in str(err.value) and "3j" not in str(err.value)


@pytest.mark.parametrize("dtype", ["int64[pyarrow]", "Int64", "float64"])
def test_a_null_of_the_protected_attribute_is_in_no_group(dtype):
    frame = pd.DataFrame({"pa": pd.Series([1, 2, None, 1], dtype=dtype), "occ": ["a", "b", "c", "a"]})
    maj, mino = GroupMapper.get_indirect_majority_minority_for_categorical_attr(frame, "pa", ["occ"], [1], [2])
    assert weights(maj[0]["correlations"][0]["values"]) == [("a", 1.0)]
    assert weights(mino[0]["correlations"][0]["values"]) == [("b", 1.0)]

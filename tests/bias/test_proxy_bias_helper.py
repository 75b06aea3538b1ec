"""Fairness configuration helpers, correlation information and the group distribution."""
import ast
import copy
import datetime
import decimal
import io
import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from service.runtime.utils import general_utils
from service.runtime.indirect_bias.utils.proxy_bias_helper import ProxyBiasHelper as H


# --- protected attributes and the configuration ------------------------------------------------

def subscription(*fields):
    return {"entity": {"asset_properties": {"output_data_schema": {"fields": list(fields)}}}}


META = {"metadata": {"modeling_role": "meta-field"}}


def test_protected_attributes_follow_features_and_the_first_field_of_a_name():
    params = {"features": [{"feature": "A"}, {"feature": "B"}, {"feature": "A"}, {"feature": "C"},
                           {"feature": "D"}, {"feature": "E"}, {"feature": "F"}]}
    sub = subscription({"name": "B", **META}, {"name": "A", **META},
                       {"name": "C"}, {"name": "C", **META},                 # first field wins
                       {"name": "D", "metadata": {"modeling_role": "Meta-Field"}},
                       {"name": "E", "metadata": {}})
    assert H.get_protected_attributes(params, sub) == ["A", "B", "A"]


def entry(name, **kw):
    return {"feature": name, "majority": ["m"], "minority": ["f"], **kw}


def valid_entry(name):
    corr = [{"feature": "occ", "correlation_value": 0.6}]
    mapping = [{"feature": "occ", "values": []}]
    return entry(name, correlated_attributes=corr,
                 correlated_majority=[{"feature_value": "m", "correlations": mapping}],
                 correlated_minority=[{"feature_value": "f", "correlations": mapping}])


@pytest.mark.parametrize("flag, forced", [
    (True, True), ("TRUE", True), ("tRuE", True),
    ("yes", False), (1, False), (False, False), (" true", False), (None, False),
])
def test_flag_forces_the_analysis_without_writing(flag, forced):
    config = {"parameters": {"features": [valid_entry("A")], "process_indirect_bias": flag}}
    sub = subscription({"name": "A", **META})
    before = copy.deepcopy(config)
    answer = H.process_indirect_bias(config, sub)
    if forced:
        assert answer is True and config == before
    else:
        assert answer is False and config["parameters"]["protected_attributes"] == ["A"]


def test_process_stops_at_the_first_attribute_without_information():
    config = {"parameters": {"features": [entry("A"), valid_entry("B")]}}
    sub = subscription({"name": "A", **META}, {"name": "B", **META})
    assert H.process_indirect_bias(config, sub) is True
    params = config["parameters"]
    assert params["protected_attributes"] == ["A", "B"]
    assert params["features"][0]["is_protected_attribute"] is True
    assert "is_protected_attribute" not in params["features"][1]


def test_process_without_protected_attributes_keeps_the_earlier_list():
    config = {"parameters": {"features": [], "protected_attributes": ["old"]}}
    assert H.process_indirect_bias(config, subscription()) is False
    assert config["parameters"]["protected_attributes"] == ["old"]


def test_config_modification_and_carry_over():
    stored = {"protected_attributes": ["A", "B"],
              "features": [valid_entry("A"), entry("B", majority=[[18, 25]], extra="kept")]}
    stored["features"][0]["is_protected_attribute"] = True
    new = {"features": [entry("A", minority=["f"], note="new"), entry("B", majority=[[18.0, 25.0]])]}
    assert H.is_protected_attr_config_modified(stored, new, ["B", "A"]) is False
    a_old, a_new = stored["features"][0], new["features"][0]
    assert a_new["correlated_attributes"] is a_old["correlated_attributes"]
    assert a_new["is_protected_attribute"] is True and a_new["note"] == "new"
    assert new["features"][1]["extra"] == "kept"

    changed = {"features": [entry("A"), entry("B", majority=[[18, 30]])]}
    assert H.is_protected_attr_config_modified(stored, changed, ["A", "B"]) is True
    assert H.is_protected_attr_config_modified(stored, new, ["A", "C"]) is True
    assert H.is_protected_attr_config_modified({"features": []}, new, ["A"]) is True
    assert H.is_protected_attr_config_modified(stored, new, []) is False
    assert "protected_attributes" not in stored


@pytest.mark.parametrize("correlated, majority_maps, valid", [
    ([], None, True),                                       # analysed, nothing correlates
    (None, None, False),
    ([{"feature": "occ", "correlation_value": 0}], "ok", True),
    ([{"feature": "occ"}], "ok", False),
    ([{"feature": "occ", "correlation_value": None}], "ok", False),
    (["occ"], "ok", False),
    ([{"feature": "occ", "correlation_value": 0.5}], None, False),
])
def test_correlation_information(correlated, majority_maps, valid):
    e = entry("A", majority=["m", "n"])
    if correlated is not None:
        e["correlated_attributes"] = correlated
    maps = [{"feature": "occ", "values": []}]
    if majority_maps == "ok":
        e["correlated_majority"] = [{"feature_value": "n", "correlations": maps},
                                    {"feature_value": "m", "correlations": maps}]
        e["correlated_minority"] = [{"feature_value": "f", "correlations": maps}]
    assert H.does_correlation_information_exist(e) is valid


TWO = [{"feature": "x", "correlation_value": 0.5}, {"feature": "y", "correlation_value": 0.5}]


def group(value, *names):
    return {"feature_value": value, "correlations": [{"feature": n, "values": []} for n in names]}


@pytest.mark.parametrize("mappings, groups, valid", [
    ([group("a", "x", "y")], ["a", "b"], False),
    ([group("b", "y", "x"), group("a", "x", "y")], ["a", "b"], True),
    ([group("a", "x", "y"), group("z", "x", "y")], ["a", "b"], False),
    ([group("a", "x", "y", "z")], ["a"], False),
    ([group("a", "x", "x")], ["a"], False),
    ([group([18.0, 25.0], "x", "y")], [[18, 25]], True),
    ([group([25, 18], "x", "y")], [[18, 25]], False),
    (None, ["a"], False),
])
def test_group_mapping_validation(mappings, groups, valid):
    assert H.validate_maj_min_mapping(mappings, groups, TWO) is valid


def test_lookups_and_perturbation_predicates():
    first, second = group("a", "x"), group("a", "y")
    assert H.get_correlations_for_maj_min_group([first, second], "a") is first["correlations"]
    assert H.get_correlations_for_maj_min_group(None, "a") is None
    ranged, forty = {"feature_value": [30, 50], "correlations": []}, {"feature_value": 40, "correlations": [1]}
    for scalar in (np.int64(40), np.float64(40.0), np.float32(40)):
        assert H.get_correlations_for_maj_min_group([ranged, forty], scalar) is forty["correlations"]
    assert H.get_correlations_for_maj_min_group([forty, ranged], np.array([30, 50])) is ranged["correlations"]
    config = {"parameters": {"protected_attributes": ["A", "B"],
                             "features": [valid_entry("A"), entry("B", correlated_attributes=[]),
                                          entry("C", correlated_attributes=TWO)]}}
    assert H.get_feature_details("B", config["parameters"]["features"]) is config["parameters"]["features"][1]
    assert [H.co_related_attributes_exist(config, n, {}) for n in "ABCZ"] == [True, False, True, False]
    assert [H.skip_perturbation(config, n) for n in "ABC"] == [False, True, False]
    assert H.is_protected_attribute(config, "C") is False
    assert H.skip_perturbation({"parameters": {"features": []}}, "A") is False


# --- range texts -------------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("18-25", [18, 25]), ("10.0-20.5", [10, 20.5]), (" 1 - 2 - 3 ", [1, 2]),
    ("-5-3", [-5, 3]), ("-5--3", [-5, -3]), ("1e-05-2E+03", [1e-05, 2000]), ("-1.5e-3-0", [-0.0015, 0]),
])
def test_range_texts_parse_back(text, expected):
    result = H.get_numerical_range(text)
    assert result == expected and [type(v) for v in result] == [type(v) for v in expected]


@pytest.mark.parametrize("bounds", [[18, 25], [0.5, 2.25], [-5, 3], [1e-05, -2e-07], [-7.5, -1]])
def test_formatted_ranges_round_trip(bounds):
    assert H.get_numerical_range(H.get_formatted_range(bounds)) == bounds


@pytest.mark.parametrize("text, error", [("5", IndexError), ("", ValueError), ("a-b", ValueError),
                                         ("1-", ValueError)])
def test_bad_range_texts(text, error):
    with pytest.raises(error):
        H.get_numerical_range(text)


def test_numeric_value():
    assert H.get_numeric_value("7.0") == 7 and type(H.get_numeric_value("7.0")) is int
    assert H.get_numeric_value(" 7.5 ") == 7.5


# --- group distribution ------------------------------------------------------------------------

INPUTS = {"class_label": "y", "favourable_class": ["ok"], "unfavourable_class": ["no"]}
BIG = 2**53  # BIG + 1 is the first integer a double rounds (to BIG)
D = decimal.Decimal


def arrow(values, type_):
    return pd.Series(pd.array(values, dtype=pd.ArrowDtype(type_)))


def config_for(attribute, side, groups):
    return {"parameters": {"features": [{"feature": attribute, side: groups}]}}


def test_distribution_records_and_percentages():
    n = 100
    data = pd.DataFrame({"g": ["f"] * n, "occ": ["a"] * 29 + ["b"] * 71,
                         "y": ["ok"] * 20 + ["no"] * 9 + ["ok"] * 71})
    cfg = config_for("g", "correlated_minority",
                     [{"feature_value": "f", "correlations": [{"feature": "occ", "values": [
                         {"feature_value": "a", "relative_weight": 0.29},
                         {"feature_value": "zz", "relative_weight": 0.1},
                         {"feature_value": "b", "relative_weight": 0.71}]}]}])
    result = H.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", "f")
    assert result == {"occ": [
        {"correlated_feature_value": "a", "count": 20, "label": "ok", "total_rows_percent": 28.999999999999996, "is_favourable": True},
        {"correlated_feature_value": "a", "count": 9, "label": "no", "total_rows_percent": 28.999999999999996, "is_favourable": False},
        {"correlated_feature_value": "b", "count": 71, "label": "ok", "total_rows_percent": 71.0, "is_favourable": True}]}
    assert list(result["occ"][0]) == ["correlated_feature_value", "count", "label", "total_rows_percent", "is_favourable"]
    json.dumps(result)


@pytest.mark.parametrize("rows, expected", [(41, 41.0), (57, 56.99999999999999)])
def test_percentages_of_a_hundred_rows(rows, expected):
    data = pd.DataFrame({"g": ["f"] * 100, "occ": ["a"] * rows + ["b"] * (100 - rows), "y": "ok"})
    cfg = config_for("g", "correlated_majority", [{"feature_value": "f", "correlations": [{"feature": "occ", "values": [{"feature_value": "a"}]}]}])
    [record] = H.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", "f", is_majority=True)["occ"]
    assert record["total_rows_percent"] == expected


def test_numeric_and_bool_groups_are_converted_from_text():
    data = pd.DataFrame({"age": [18, 20, 25, 26], "flag": [True, False, True, True],
                         "h": [1.0, 2.0, 3.0, 4.0], "y": [1, 0, 1, 1]})
    inputs = {"class_label": "y", "favourable_class": [[1, 5]], "unfavourable_class": [0, 0]}
    maps = [{"feature": "h", "values": [{"feature_value": [1.0, 2.0]}, {"feature_value": [2.0, 3.0]}, {"feature_value": 3}]}]
    cfg = {"parameters": {"features": [
        {"feature": "age", "correlated_minority": [{"feature_value": [18, 25], "correlations": maps}]},
        {"feature": "flag", "correlated_minority": [{"feature_value": True, "correlations": maps}]}]}}
    by_age = H.compute_correlated_attr_distribution(data, cfg, inputs, "age", "[18, 25]")
    assert [(r["correlated_feature_value"], r["count"], r["label"], r["total_rows_percent"]) for r in by_age["h"]] == [
        ([1.0, 2.0], 1, [1, 5], 67.0), ([1.0, 2.0], 1, 0, 67.0), ([1.0, 2.0], 1, 0, 67.0),
        ([2.0, 3.0], 1, [1, 5], 67.0), ([2.0, 3.0], 1, 0, 67.0), ([2.0, 3.0], 1, 0, 67.0),
        (3, 1, [1, 5], 33.0)]
    # The stored bin and the class entry are the configuration's own objects.
    assert by_age["h"][0]["correlated_feature_value"] is maps[0]["values"][0]["feature_value"]
    assert by_age["h"][0]["label"] is inputs["favourable_class"][0]
    assert H.compute_correlated_attr_distribution(data, cfg, inputs, "flag", "True")["h"][0]["count"] == 1
    assert H.compute_correlated_attr_distribution(data, cfg, inputs, "flag", "true") == {}


def test_empty_results():
    data = pd.DataFrame({"g": ["f", "m"], "occ": ["a", "b"], "y": ["ok", "no"]})
    stored = [{"feature_value": "f", "correlations": [{"feature": "occ", "values": []}]}]
    cfg = config_for("g", "correlated_minority", stored)
    assert H.compute_correlated_attr_distribution(data, {}, INPUTS, "g", "zz") == {}   # no group rows
    assert H.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", "f", True) == {}  # key absent
    assert H.compute_correlated_attr_distribution(data, cfg, INPUTS, "occ", "a") == {}  # no entry
    # A group without a stored mapping has nothing to count against.
    assert H.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", "m") == {}
    empty = config_for("g", "correlated_minority", [{"feature_value": "f", "correlations": []}])
    assert H.compute_correlated_attr_distribution(data, empty, INPUTS, "g", "f") == {}
    with pytest.raises(KeyError):
        H.compute_correlated_attr_distribution(data, cfg, {"class_label": "y"}, "g", "f")


# On a column of objects a value is in the group it meets by the key rule of stored categories:
# a boolean in True and "True", an int in 2 and "2", a text only in its own text (the number 25
# stands for the text "25"); nulls in none. The stored mapping is found the same way.
JSON_FLAGS = pd.DataFrame([{"s": True}, {"s": None}, {"s": False}, {"s": True}])["s"]


@pytest.mark.parametrize("column, group, stored, rows", [
    (["25", 25, "25", "x"], 25, "25", [0, 1, 2]),
    (["25", 25, "25", "x"], "25", 25, [0, 1, 2]),
    (JSON_FLAGS, True, True, [0, 3]),
    (JSON_FLAGS, "True", True, [0, 3]),
    (JSON_FLAGS, False, "False", [2]),
    (pd.Series([2, 3, 2, None], dtype=object), 2, 2, [0, 2]),
    (pd.Series([2, 3, 2, None], dtype=object), "2", 2, [0, 2]),
    (pd.Series(["True", "true", "True", None], dtype=object), "true", "true", [1]),
    (pd.Series(["True", "true", "True", None], dtype="string"), "True", "True", [0, 2]),
], ids=["number for its text", "text for a number", "JSON booleans", "JSON booleans by text", "stored as text",
        "ints", "ints by text", "a text only its own", "string"])
def test_object_group_columns_meet_groups_by_the_key_rule(column, group, stored, rows):
    data = pd.DataFrame({"g": column, "a": ["p", "q", "r", "s"], "y": ["ok", "no", "no", "ok"]})
    cfg = config_for("g", "correlated_minority", [{"feature_value": "other", "correlations": []}, {
        "feature_value": stored, "correlations": [{"feature": "a", "values": []}]}])
    for helper in (H, per_value_oracle()):
        result = helper.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", group)
        assert [r["correlated_feature_value"] for r in result["a"]] == [data["a"][i] for i in rows]


@pytest.mark.parametrize("column, group", [
    (pd.Series([40, 10, 40, 45]), np.int64(40)),
    (pd.Series([40, 10, 40, 45]), np.float64(40.0)),
    (pd.Series([True, False, True, False]), np.bool_(True)),
    (pd.Series([1, 2, 1, None], dtype="category"), [1, 1]),
    (pd.Series([1, 2, 1, None], dtype="category"), "[1, 1]"),
    (pd.Series([1.0, 2.0, 1.0, 5.0], dtype="category"), 1),
    (pd.Series([BIG + 1, BIG, BIG + 1, None], dtype="category"), [BIG + 1, BIG + 1]),
    (pd.Series([BIG + 1, BIG, BIG + 1, None], dtype="category"), f"[{BIG + 1}, {BIG + 1}]"),
    (pd.Series([BIG + 1, BIG, BIG + 1, None], dtype="category"), BIG + 1),
    (pd.Series([BIG + 1, BIG, BIG + 1, None], dtype="Int64"), [BIG + 1, BIG + 1]),
    (pd.Series([BIG + 1, BIG, BIG + 1, None], dtype=object), BIG + 1),
], ids=["numpy int", "numpy float", "numpy bool", "category range", "category range text", "category number",
        "category range past 2**53", "category range text past 2**53", "category number past 2**53",
        "Int64 range past 2**53", "objects past 2**53"])
def test_groups_beside_stored_ranges(column, group):
    # A numpy scalar group is the Python value it holds, a category of numbers is read as its
    # numbers (integers as their exact values, nulls or not); neither is compared with a stored
    # [low, high] mapping as an array.
    data = pd.DataFrame({"g": column, "a": ["p", "q", "r", "s"], "y": ["ok", "no", "no", "ok"]})
    python_group = group.item() if isinstance(group, np.generic) else group
    stored = ast.literal_eval(group) if isinstance(group, str) else python_group
    cfg = config_for("g", "correlated_minority", [{"feature_value": [100, 200], "correlations": []}, {
        "feature_value": stored, "correlations": [{"feature": "a", "values": []}]}])
    for helper in (H, per_value_oracle()):
        result = helper.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", group)
        assert [(r["correlated_feature_value"], r["label"]) for r in result["a"]] == [("p", "ok"), ("r", "no")]


def test_distinct_values_of_small_groups_and_bins_of_larger_ones(monkeypatch):
    small = pd.DataFrame({"n": [3, 1, 3, np.nan], "c": ["b", None, "b", "a"]})
    assert H.get_distinct_attribute_values(small, "c") == [{"feature_value": "b"}, {"feature_value": None}, {"feature_value": "a"}]
    # a missing text is None in every string dtype, as in an object column
    with pd.option_context("future.infer_string", True):  # pandas 3's str dtype
        inferred = pd.Series(["a"]).dtype
    for dtype in ("string", "string[pyarrow]", inferred):
        texts = small.astype({"c": dtype})
        assert H.get_distinct_attribute_values(texts, "c") == H.get_distinct_attribute_values(small, "c")
    values = H.get_distinct_attribute_values(small, "n")
    assert [v["feature_value"] for v in values][:2] == [3.0, 1.0] and np.isnan(values[2]["feature_value"])
    monkeypatch.setattr(general_utils, "get_numerical_bins", lambda df, column: [[0, 1], [1, 9]])
    assert H.get_distinct_attribute_values(pd.DataFrame({"n": [1, 2, 3, 4, 5]}), "n") == [
        {"feature_value": [0, 1]}, {"feature_value": [1, 9]}]


def per_value_oracle():
    """The same class with its record operation replaced: every value takes the pandas road."""
    class PerValue(H):
        @classmethod
        def get_attr_value_disribution(cls, *args, **kwargs):
            return super().get_attr_value_disribution(*args, **kwargs)
    return PerValue


def random_frame(rng, n):
    return pd.DataFrame({
        "g": rng.choice(["f", "m"], n),
        "obj": rng.choice(["a", "b", "c", None], n),
        "i64": rng.integers(0, 20, n),
        "f64": np.where(rng.random(n) < 0.1, np.nan, rng.normal(10, 3, n).round(1)),
        "flag": rng.random(n) < 0.3,
        "i32": rng.integers(0, 4, n).astype("int32"),
        "cat": pd.Categorical(rng.choice(["u", "v"], n)),
        "y": rng.choice(["ok", "no", "maybe"], n),
        "score": rng.integers(0, 10, n),
        # float32 cells equal 0.1 only in the column's own precision, which hashing does not see
        "f32": rng.choice([0.1, 0.2, 0.3], n).astype("float32"),
    })


@pytest.mark.parametrize("seed", [0, 1])
def test_native_counting_matches_the_per_value_form(seed):
    rng = np.random.default_rng(seed)
    data = random_frame(rng, 3000)
    maps = [
        {"feature": "obj", "values": [{"feature_value": v} for v in ["a", "c", None, "zz", float("nan")]]},
        {"feature": "i64", "values": [{"feature_value": v} for v in [[0, 5], [5, 10], [7.5, 30], 3, 4.0, "3"]]},
        {"feature": "f64", "values": []},
        {"feature": "flag", "values": [{"feature_value": True}, {"feature_value": 0}]},
        {"feature": "i32", "values": [{"feature_value": 1}, {"feature_value": 2.5}, {"feature_value": "1"}]},
        {"feature": "cat", "values": []},
        {"feature": "obj", "values": [{"feature_value": "b"}]},
        {"feature": "f32", "values": [{"feature_value": v} for v in [0.1, 0.2, 0.7]]},
    ]
    cfg = config_for("g", "correlated_majority", [{"feature_value": "m", "correlations": maps}])
    for inputs in (
        {"class_label": "y", "favourable_class": ["ok", "maybe"], "unfavourable_class": ["no", "ok"]},
        {"class_label": "score", "favourable_class": [[0, 4], 7], "unfavourable_class": [[5, 9], 7.0]},
        {"class_label": "f32", "favourable_class": [0.1], "unfavourable_class": [0.3]},
        # class entries read as their label column holds values
        {"class_label": "flag", "favourable_class": ["True", 1], "unfavourable_class": ["False", "true"]},
        {"class_label": "score", "favourable_class": ["3", "[0, 4]", "x"], "unfavourable_class": ["7.0"]},
        {"class_label": "i32", "favourable_class": ["1"], "unfavourable_class": [2, "2"]},
    ):
        native = H.compute_correlated_attr_distribution(data, cfg, inputs, "g", "m", True)
        oracle = per_value_oracle().compute_correlated_attr_distribution(data, cfg, inputs, "g", "m", True)
        assert list(native) == ["obj", "i64", "f64", "flag", "i32", "cat", "f32"]
        assert native == oracle
        assert native["f32"]
        json.dumps(native)


def test_native_counting_reads_strided_columns():
    # A frame built from one 2-D array keeps it column-major: the rows of a group are then
    # strided views, not contiguous runs.
    rng = np.random.default_rng(5)
    data = pd.DataFrame(np.column_stack([rng.integers(0, 2, 400), rng.integers(0, 5, 400),
                                         rng.integers(0, 2, 400)]).astype(float), columns=["g", "x", "y"])
    maps = [{"feature": "x", "values": [{"feature_value": v} for v in [0.0, 1.0, 2.0, [3, 4]]]}]
    cfg = config_for("g", "correlated_majority", [{"feature_value": [1, 1], "correlations": maps}])
    inputs = {"class_label": "y", "favourable_class": [1.0], "unfavourable_class": [0.0]}
    native = H.compute_correlated_attr_distribution(data, cfg, inputs, "g", [1, 1], True)
    assert native == per_value_oracle().compute_correlated_attr_distribution(data, cfg, inputs, "g", [1, 1], True)


# A correlated attribute given in another type than its stored values: categories are read as
# the training data was, bins compare numbers of any type; both roads count alike.
@pytest.mark.parametrize("column, values, expected", [
    (["True", "false", "true", "x"], [True, False], [(True, 2, "ok"), (False, 1, "no")]),
    (["10", 10.0, 10, "11"], [10], [(10, 2, "ok"), (10, 1, "no")]),
    (pd.array([1, 5, None, 9], dtype="Int64"), [[0, 4], [5, 9]], [([0, 4], 1, "ok"), ([5, 9], 1, "ok"), ([5, 9], 1, "no")]),
    (np.array([0.5, 2.0, np.nan, 2.5], dtype="float32"), [[0, 2], [2.5, 4]], [([0, 2], 1, "ok"), ([0, 2], 1, "no"), ([2.5, 4], 1, "ok")]),
    ([decimal.Decimal("1.5"), np.int32(2), None, 3.0], [[0, 1.5], [2, 4]], [([0, 1.5], 1, "ok"), ([2, 4], 1, "ok"), ([2, 4], 1, "no")]),
    # the value a category equals before one it rounds to; whole floats past 2**63; instants
    ([decimal.Decimal("0.100000000000000000"), decimal.Decimal("0.100000000000000001"), None, decimal.Decimal("0.1")],
     [decimal.Decimal("0.100000000000000001"), decimal.Decimal("0.100000000000000000")],
     [(decimal.Decimal("0.100000000000000001"), 1, "no"), (decimal.Decimal("0.100000000000000000"), 2, "ok")]),
    (np.array([16777216, 2, 16777216, 5], dtype="float32"), [16777217, 16777216], [(16777216, 2, "ok")]),
    (pd.array([1e20, -2.0**63, None, 1e20], dtype="Float64"), [-2.0**63, 1e20], [(-2.0**63, 1, "no"), (1e20, 2, "ok")]),
    (pd.Series(pd.to_datetime(["2024-03-01 11:00", "2024-03-02 11:00", None, "2024-03-01 12:00"], utc=True)),
     ["2024-03-01 12:00:00+01:00"], [("2024-03-01 12:00:00+01:00", 1, "ok")]),
    ([json.loads("1e400000", parse_float=decimal.Decimal), 1, None, 1.0], [1], [(1, 1, "ok"), (1, 1, "no")]),
    ([decimal.Decimal("1E-400"), decimal.Decimal("1E+400"), None, 0.0],
     [0, decimal.Decimal("1E-400"), decimal.Decimal("1E+400")],
     [(0, 1, "ok"), (decimal.Decimal("1E-400"), 1, "ok"), (decimal.Decimal("1E+400"), 1, "no")]),
    (np.array([2**63, 2**63 + 1, 3, 2**63], dtype=np.longdouble), [2**63 + 1, 2**63],
     [(2**63 + 1, 1, "no"), (2**63, 2, "ok")]),
    # integers a double rounds, in bins: as their exact values, a null in none
    (pd.Series([BIG + 1, BIG, None, BIG + 1], dtype="category"), [[BIG + 1, BIG + 1], [BIG, BIG]],
     [([BIG + 1, BIG + 1], 2, "ok"), ([BIG, BIG], 1, "no")]),
    (pd.Series([BIG + 1, BIG, 7, BIG + 1], dtype="category"), [[BIG + 1, BIG + 1], [0, BIG]],
     [([BIG + 1, BIG + 1], 2, "ok"), ([0, BIG], 1, "ok"), ([0, BIG], 1, "no")]),
    (pd.Series([BIG + 1, BIG, None, BIG + 1], dtype=object), [[BIG + 1, BIG + 1], [BIG, BIG]],
     [([BIG + 1, BIG + 1], 2, "ok"), ([BIG, BIG], 1, "no")]),
    (pd.Series(pd.Categorical.from_codes([0, 1, -1, 0], np.array([2**64 - 1, 2**64 - 2], dtype="uint64"))),
     [[2**64 - 1, 2**64 - 1], [0, 2**64 - 2]], [([2**64 - 1, 2**64 - 1], 2, "ok"), ([0, 2**64 - 2], 1, "no")]),
], ids=["bool as texts", "int as float and text", "Int64 bins", "float32 bins", "Decimal and numpy bins",
        "Decimals one double holds", "float32 of two values", "whole floats past 2**63", "time in another zone",
        "Decimal past any value", "Decimals past a double's range", "long doubles of two values",
        "category past 2**53 with a null", "category past 2**53", "objects past 2**53", "uint64 category with a null"])
def test_attribute_values_in_other_types(column, values, expected):
    data = pd.DataFrame({"g": ["f"] * 4, "a": column, "y": ["ok", "no", "ok", "ok"]})
    cfg = config_for("g", "correlated_minority", [{"feature_value": "f", "correlations": [
        {"feature": "a", "values": [{"feature_value": v} for v in values]}]}])
    for helper in (H, per_value_oracle()):
        records = helper.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", "f")["a"]
        got = [(r["correlated_feature_value"], r["count"], r["label"]) for r in records]
        assert got == expected


@pytest.mark.parametrize("helper", [H, per_value_oracle()], ids=["native", "per value"])
def test_value_that_is_no_number_against_a_bin_names_the_column(helper):
    data = pd.DataFrame({"g": ["f"] * 3, "height": [150.5, "1.6 m", None], "y": ["ok"] * 3})
    cfg = config_for("g", "correlated_minority", [{"feature_value": "f", "correlations": [
        {"feature": "height", "values": [{"feature_value": [100, 200]}]}]}])
    with pytest.raises(ValueError) as err:
        helper.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", "f")
    assert "'height'" in str(err.value) and "1.6 m" not in str(err.value)


@pytest.mark.parametrize("dtype", ["Int64", "float32", "UInt8", "Float64"])
def test_numeric_group_of_a_protected_attribute_in_other_dtypes(dtype):
    # A range group selects the same rows whatever numeric dtype holds the protected attribute;
    # a null lies in no range.
    values = [20, 30, 40, None] if dtype[0].isupper() else [20, 30, 40, 50]
    data = pd.DataFrame({"g": pd.Series(values, dtype=dtype), "a": ["x", "y", "x", "x"],
                         "y": ["ok", "no", "ok", "ok"]})
    cfg = config_for("g", "correlated_minority", [{"feature_value": [15, 35], "correlations": [
        {"feature": "a", "values": [{"feature_value": "x"}, {"feature_value": "y"}]}]}])
    expected = H.compute_correlated_attr_distribution(data.astype({"g": "float64"}), cfg, INPUTS, "g", [15, 35])
    assert [(r["correlated_feature_value"], r["count"]) for r in expected["a"]] == [("x", 1), ("y", 1)]
    for helper in (H, per_value_oracle()):
        assert helper.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", [15, 35]) == expected


# A protected attribute as payload files hand it over: pandas' text dtypes are read as object
# columns are, a numeric column's group is one number (or a [low, high] range) and a boolean one's
# the text "True"; nulls are in no group, and the stored mapping is found by the group as read or
# as configured.
with pd.option_context("future.infer_string", True):
    INFERRED_TEXTS = pd.Series(["1", "2", "1", None])  # pandas' coming default for texts


@pytest.mark.parametrize("column, group, stored", [
    (pd.Series(["1", "2", "1", None], dtype="string"), "1", "1"),
    (pd.Series(["1", "2", "1", None], dtype="string[pyarrow]"), "1", "1"),
    (INFERRED_TEXTS, "1", "1"),
    (arrow(["1", "2", "1", None], pa.dictionary(pa.int32(), pa.string())), "1", "1"),
    (pd.Series([1, 2, 1, None], dtype="int64[pyarrow]"), "1", 1),
    (arrow([D(1), D(2), D(1), None], pa.decimal128(3, 0)), "1", 1),
    (pd.Series([True, False, True, None], dtype="bool[pyarrow]"), "True", True),
    (pd.Series(["1", "2", "1", None], dtype="category"), 1, "1"),
    (pd.read_csv(io.StringIO("g\n1\n2\n1\n3\n"))["g"], "1", "1"),
    (pd.Series([1.0, 2.0, 1.0, np.nan]), "1", 1),
    (pd.Series([1, 2, 1, None], dtype="Int64"), np.int8(1), 1),
    (pd.Series([True, False, True, None], dtype="boolean"), "True", True),
], ids=["string", "string[pyarrow]", "str", "dictionary[pyarrow]", "int64[pyarrow]", "decimal128[pyarrow]",
        "bool[pyarrow]", "category", "int64 codes", "float64", "Int64", "boolean"])
def test_groups_of_protected_attributes_as_files_hand_them_over(column, group, stored):
    data = pd.DataFrame({"g": column, "a": ["x", "y", "z", "x"], "y": ["ok", "no", "no", "ok"]})
    cfg = config_for("g", "correlated_minority", [{"feature_value": "other", "correlations": []}, {
        "feature_value": stored, "correlations": [{"feature": "a", "values": []}]}])
    for helper in (H, per_value_oracle()):
        result = helper.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", group)
        assert [(r["correlated_feature_value"], r["count"], r["label"]) for r in result["a"]] == [
            ("x", 1, "ok"), ("z", 1, "no")]


@pytest.mark.parametrize("group", ["1 + secret", "'secret'", {"secret": 1}, [7], ["secret", 9], b"secret"])
def test_a_numeric_group_that_is_no_number_or_range_names_the_column(group):
    data = pd.DataFrame({"age": [18, 30], "y": ["ok", "no"]})
    with pytest.raises(ValueError) as err:
        H.compute_correlated_attr_distribution(data, {}, INPUTS, "age", group)
    assert "'age'" in str(err.value) and "secret" not in str(err.value)


# A class entry that is one value is read against the label column as a group is against its
# column, and still meets the rows equal to it as given; a [low, high] entry is a range, as a
# tuple, a numpy array or a Series of two bounds too (the record keeps it as given).
TIME_LABELS = pd.Series(pd.to_datetime(["2020-01-01", "2020-02-01", "2020-03-01", None]))


def listed(label):
    return label.tolist() if isinstance(label, (np.ndarray, pd.Series)) else label


@pytest.mark.parametrize("labels, favourable, unfavourable, expected", [
    (["True", "False", "True", "False"], [True], [False, "true"], [(True, 2), (False, 2)]),
    ([True, False, True, False], ["True"], ["False", "true"], [("True", 2), ("False", 2)]),
    (pd.read_csv(io.StringIO("y\n1\n0\n1\n0\n"))["y"], ["1"], [0, [0, 0], "no"], [("1", 2), (0, 2), ([0, 0], 2)]),
    (pd.Series(["1", "0", None, "1"], dtype="string"), [1], ["0"], [(1, 2), ("0", 1)]),
    (pd.Series([1, "1", True, None], dtype=object), [1], [True], [(1, 3), (True, 2)]),
    (["true", "false", "true", "false"], [True], [False, "True"], [(True, 2), (False, 2)]),
    ([1, 0, 1, 0], ["[1, 1]"], ["[0, 0]", "[0"], [("[1, 1]", 2), ("[0, 0]", 2)]),
    (pd.Series([1, 0, 1, 0], dtype="category"), ["[1, 1]", "1"], [[0, 0]], [("[1, 1]", 2), ("1", 2), ([0, 0], 2)]),
    (pd.Series([BIG + 1, BIG, None, BIG + 1], dtype="category"), [[BIG + 1, BIG + 1], str(BIG + 1)],
     [f"[{BIG}, {BIG}]", BIG], [([BIG + 1, BIG + 1], 2), (str(BIG + 1), 2), (f"[{BIG}, {BIG}]", 1), (BIG, 1)]),
    (pd.Series(["a", "b", "d", None], dtype="string"), [("a", "c")], [np.array(["c", "e"])],
     [(("a", "c"), 2), (["c", "e"], 1)]),
    (TIME_LABELS, [(datetime.date(2020, 1, 1), "2020-02-01")], [(pd.Timestamp("2020-03-01"),) * 2],
     [((datetime.date(2020, 1, 1), "2020-02-01"), 2), ((pd.Timestamp("2020-03-01"),) * 2, 1)]),
    ([1, 0, 1, 0], [(1, 1)], [pd.Series([0, 0])], [((1, 1), 2), ([0, 0], 2)]),
], ids=["texts for booleans", "booleans for texts", "int64 for texts", "string for numbers", "objects",
        "lower-case texts for booleans", "range texts", "category of numbers", "category past 2**53",
        "string ranges as tuple and array", "time ranges as tuples", "number ranges as tuple and Series"])
def test_class_entries_are_read_as_the_label_column_holds_values(labels, favourable, unfavourable, expected):
    data = pd.DataFrame({"g": ["f"] * 4, "a": ["x"] * 4, "y": labels})
    cfg = config_for("g", "correlated_minority", [{"feature_value": "f", "correlations": [{"feature": "a", "values": []}]}])
    inputs = {"class_label": "y", "favourable_class": favourable, "unfavourable_class": unfavourable}
    for helper in (H, per_value_oracle()):
        records = helper.compute_correlated_attr_distribution(data, cfg, inputs, "g", "f")["a"]
        assert [(listed(r["label"]), r["count"]) for r in records] == expected


# --- one answer for one set of values, whatever dtype pandas hands them over in -----------------

# [20, 30, 40, null] in the dtypes that convert_dtypes(), pyarrow-backed reads and databases give;
# each is held to the same values as numpy's float64.
NUMBER_FORMS = {
    "Int64": pd.Series([20, 30, 40, None], dtype="Int64"),
    "Float64": pd.Series([20, 30, 40, None], dtype="Float64"),
    "int64[pyarrow]": pd.Series([20, 30, 40, None], dtype="int64[pyarrow]"),
    "int8[pyarrow]": pd.Series([20, 30, 40, None], dtype="int8[pyarrow]"),
    "uint8[pyarrow]": pd.Series([20, 30, 40, None], dtype="uint8[pyarrow]"),
    "double[pyarrow]": pd.Series([20, 30, 40, None], dtype="double[pyarrow]"),
    "whole floats to pyarrow": pd.Series([20.0, 30.0, 40.0, None]).convert_dtypes(dtype_backend="pyarrow"),
    "decimal128[pyarrow]": arrow([D(20), D("30.0"), D(40), None], pa.decimal128(10, 2)),
    "Decimal objects": pd.Series([D(20), D("30.0"), D(40), None], dtype=object),
    # json.loads(..., parse_float=Decimal): ints for whole numbers, Decimals for the rest
    "ints and Decimals": pd.Series([20, D("30.0"), 40, None], dtype=object),
    "int objects": pd.Series([20, 30, 40, None], dtype=object),
    "numpy numbers and floats": pd.Series([np.int32(20), 30.0, np.float32(40), np.nan], dtype=object),
}
NUMBER_GROUPS = [[15, 35], 30, "[15, 35]", [D(15), D("35.5")], np.int64(40)]


@pytest.mark.parametrize("form", list(NUMBER_FORMS))
@pytest.mark.parametrize("group", NUMBER_GROUPS, ids=["range", "number", "range text", "Decimal range", "numpy number"])
def test_group_counts_read_numbers_of_every_dtype_as_float64(form, group):
    column = NUMBER_FORMS[form]
    # The protected attribute, a correlated attribute and the label column, all in the one form.
    data = pd.DataFrame({"g": column, "a": column, "y": column})
    stored = [{"feature_value": g, "correlations": [{"feature": "a", "values": [
        {"feature_value": [15, 25]}, {"feature_value": [26, 45]}, {"feature_value": 30}]}]}
        for g in ([15, 35], 30, [D(15), D("35.5")], 40)]
    cfg = config_for("g", "correlated_minority", stored)
    inputs = {"class_label": "y", "favourable_class": [[25, 45]], "unfavourable_class": [20, "[0, 20]"]}
    expected = H.compute_correlated_attr_distribution(data.astype("float64"), cfg, inputs, "g", group)
    assert expected["a"]
    for helper in (H, per_value_oracle()):
        assert helper.compute_correlated_attr_distribution(data, cfg, inputs, "g", group) == expected


# Dates and times; a [low, high] range of them counts the rows within it, bounds in any form.
TIME_FORMS = {
    "datetime64": pd.Series(pd.to_datetime(["2020-01-01", "2020-02-01", "2020-03-01", None])),
    "date32[pyarrow]": arrow([datetime.date(2020, 1, 1), datetime.date(2020, 2, 1), datetime.date(2020, 3, 1), None],
                             pa.date32()),
    "timestamp[us][pyarrow]": arrow([datetime.datetime(2020, 1, 1), datetime.datetime(2020, 2, 1),
                                     datetime.datetime(2020, 3, 1), None], pa.timestamp("us")),
    # as Series.dt.date and database drivers hand them over
    "date objects": pd.Series([datetime.date(2020, 1, 1), datetime.date(2020, 2, 1), datetime.date(2020, 3, 1), None]),
    "datetime objects": pd.Series([datetime.datetime(2020, 1, 1), datetime.datetime(2020, 2, 1),
                                   datetime.datetime(2020, 3, 1), None], dtype=object),
    # the 9999-12-31 that stores write for "no end", past pandas' nanoseconds
    "date32[pyarrow] past 2262": arrow([datetime.date(2020, 1, 1), datetime.date(2020, 2, 1), datetime.date(2020, 3, 1),
                                        datetime.date(9999, 12, 31)], pa.date32()),
    "timestamp[s][pyarrow] past 2262": arrow([datetime.datetime(2020, 1, 1), datetime.datetime(2020, 2, 1),
                                              datetime.datetime(2020, 3, 1), datetime.datetime(9999, 12, 31)],
                                             pa.timestamp("s")),
    "date objects past 2262": pd.Series([datetime.date(2020, 1, 1), datetime.date(2020, 2, 1), datetime.date(2020, 3, 1),
                                         datetime.date(9999, 12, 31)]),
}
TIME_GROUPS = {
    "dates": [datetime.date(2020, 1, 15), datetime.date(2020, 3, 1)],
    "datetimes": (datetime.datetime(2020, 1, 15, 12), datetime.datetime(2020, 3, 1)),
    "datetime64": [np.datetime64("2020-01-15"), np.datetime64("2020-03-01")],
    "Timestamps": [pd.Timestamp("2020-01-15"), pd.Timestamp("2020-03-01")],
    "text": "['2020-01-15', '2020-03-01']",
    "single date": datetime.date(2020, 2, 1),
    "single date text": "2020-02-01",
}


@pytest.mark.parametrize("form", list(TIME_FORMS))
@pytest.mark.parametrize("group", list(TIME_GROUPS))
def test_a_range_of_times_counts_the_rows_within_it(form, group):
    data = pd.DataFrame({"t": TIME_FORMS[form], "a": ["x", "y", "z", "x"], "y": ["ok", "no", "ok", "ok"]})
    cfg = config_for("t", "correlated_minority", [{"feature_value": "other", "correlations": []}, {
        "feature_value": TIME_GROUPS[group], "correlations": [{"feature": "a", "values": []}]}])
    # One date counts its own rows, in whatever form the column holds dates.
    within = [("y", 1, "no")] if group.startswith("single") else [("y", 1, "no"), ("z", 1, "ok")]
    for helper in (H, per_value_oracle()):
        result = helper.compute_correlated_attr_distribution(data, cfg, INPUTS, "t", TIME_GROUPS[group])
        assert [(r["correlated_feature_value"], r["count"], r["label"]) for r in result["a"]] == within


# As many rows as the list has items: a list is never compared with the rows one by one. One time
# is the instant it names, whatever type holds it and the column.
@pytest.mark.parametrize("column, group, rows", [
    (pd.Series([True, False]), [True, False], None),
    (pd.Series([True, None], dtype="boolean"), ["True", "True"], None),
    (pd.Series([D(1), D(5)], dtype=object), [0, 2], [0]),
    (arrow([D(1), D(5)], pa.decimal128(5, 1)), [4, 6], [1]),
    (pd.Series(pd.to_datetime(["2020-01-01", "2020-05-01"])), [datetime.date(2020, 4, 1), datetime.date(2020, 6, 1)], [1]),
    (pd.Series(pd.to_datetime(["2020-01-01", "2020-05-01"])), [datetime.date(2020, 4, 1)] * 3, None),
    (pd.Series(pd.to_datetime(["2020-01-01", "2020-05-01"])), ["2020-04-01", 7], None),
    (pd.Series(pd.to_datetime(["2020-01-01", "2020-05-01"], utc=True)), ["2020-04-01", "2020-06-01"], None),
    (pd.Series(pd.to_datetime(["2020-01-01", "2020-05-01"])), datetime.date(2020, 5, 1), [1]),
    (arrow([datetime.date(2020, 1, 1), datetime.date(2020, 5, 1)], pa.date32()), "2020-05-01", [1]),
    (pd.Series(pd.to_datetime(["2020-01-01", "2020-05-01"])), "no time", None),
], ids=["bool", "boolean", "Decimal objects", "decimal128[pyarrow]", "datetime64", "three dates", "number for a date",
        "plain bounds for zoned times", "one date of datetimes", "one date text of dates", "text of no time"])
def test_a_list_group_is_never_compared_row_by_row(column, group, rows):
    data = pd.DataFrame({"g": column, "a": ["x", "y"], "y": ["ok", "ok"]})
    cfg = config_for("g", "correlated_minority", [{"feature_value": python_group, "correlations": [
        {"feature": "a", "values": []}]} for python_group in ([0, 2], [4, 6], group)])
    if rows is None:
        with pytest.raises(ValueError) as err:
            H.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", group)
        assert "'g'" in str(err.value) and "maj_min" in str(err.value)
        assert "2020" not in str(err.value) and "True" not in str(err.value)
    else:
        result = H.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", group)
        assert [r["correlated_feature_value"] for r in result["a"]] == [["x", "y"][i] for i in rows]


# A careless group or class entry is refused by name and place, never answered: on a numeric
# column an entry is one value or a [low, high] range of two numbers, neither NaN, low <= high;
# on a boolean column one value; on a text label a range is two texts its labels compare with.
# The values below (1234567, 7654321) must not show in the message.
NAN = float("nan")
CARELESS_GROUPS = [
    ("age", [7654321, 1234567]),
    ("age", [NAN, 7654321]),
    ("age", [1234567, 7654321, 9999999]),
    ("age", [None, 7654321]),
    ("age", [1234567, "7654321"]),
    ("age", (decimal.Decimal("NaN"), 7654321)),
    ("age", [np.float64(NAN), 7654321]),
    ("age", []),
    ("flag", [True, False]),
    ("flag", (1234567,)),
]
CARELESS_GROUP_IDS = ["reversed", "NaN bound", "three numbers", "null bound", "text bound",
                      "Decimal NaN", "numpy NaN", "empty", "boolean list", "boolean tuple"]
CARELESS_FRAME = pd.DataFrame({"age": [18, 30, 1234567, 7654321], "flag": [True, False, True, True],
                               "occ": ["a", "b", "a", "b"], "y": ["ok", "no", "ok", "no"]})


def assert_refused(err, name, place):
    message = str(err.value)
    assert repr(name) in message and place in message
    assert not any(v in message for v in ("1234567", "7654321", "9999999"))


@pytest.mark.parametrize("attribute, group", CARELESS_GROUPS, ids=CARELESS_GROUP_IDS)
def test_careless_groups_are_refused_in_the_group_counts(attribute, group):
    cfg = config_for(attribute, "correlated_minority", [{"feature_value": group, "correlations": []}])
    with pytest.raises(ValueError) as err:
        H.compute_correlated_attr_distribution(CARELESS_FRAME, cfg, INPUTS, attribute, group)
    assert_refused(err, attribute, "maj_min")


def repeating(name):
    """CARELESS_FRAME with a second column named `name`."""
    return pd.concat([CARELESS_FRAME, CARELESS_FRAME[[name]]], axis=1)


def find_stand_ins(frame, protected, target):
    from service.runtime.indirect_bias.utils.association_finder import AssociationFinder
    return AssociationFinder.find_co_related_attributes(frame, protected, target)


def mappings(entry):
    from service.runtime.indirect_bias.utils.group_mapper import GroupMapper
    return getattr(GroupMapper, entry)


# A name the frame holds twice reads no one column: refused by name wherever an entry reads it.
@pytest.mark.parametrize("name, call", [
    ("age", lambda f: H.compute_correlated_attr_distribution(f, {}, INPUTS, "age", [18, 30])),
    ("y", lambda f: H.compute_correlated_attr_distribution(f, {}, INPUTS, "age", [18, 30])),
    ("occ", lambda f: H.compute_correlated_attr_distribution(f, config_for("age", "correlated_minority", [
        {"feature_value": [18, 30], "correlations": [{"feature": "occ", "values": [{"feature_value": "a"}]}]}]),
        INPUTS, "age", [18, 30])),
    ("occ", lambda f: H.get_distinct_attribute_values(f, "occ")),
    ("age", lambda f: mappings("get_indirect_majority_minority_for_numerical_attr")(f, "age", ["occ"], [[18, 30]], [])),
    ("flag", lambda f: mappings("get_indirect_majority_minority_for_categorical_attr")(f, "flag", ["occ"], [True], [])),
    ("occ", lambda f: mappings("get_indirect_majority_minority_for_categorical_attr")(f, "flag", ["occ"], [True], [])),
    ("age", lambda f: mappings("get_mapping_for_co_related_attributes")(f, ["age"])),
    ("age", lambda f: mappings("get_bins_mapping")(f, "age", [[0, 50]])),
    ("age", lambda f: mappings("get_numerical_bins")(f, ["age"])),
    ("flag", lambda f: find_stand_ins(f, "flag", "y")),
    ("y", lambda f: find_stand_ins(f, "flag", "y")),
], ids=["counts: group", "counts: label", "counts: correlated", "distinct values", "numerical mapping",
        "categorical mapping", "mapping: correlated", "value weights", "bin weights", "natural breaks",
        "search: protected", "search: target"])
def test_a_repeated_column_name_is_refused_by_name(name, call):
    with pytest.raises(ValueError) as err:
        call(repeating(name))
    assert repr(name) in str(err.value) and "repeated" in str(err.value)


def test_careless_range_texts_are_refused_in_the_group_counts():
    for text in ("[7654321, 1234567]", "[1234567, 7654321, 9999999]", "(7654321,)"):
        with pytest.raises(ValueError) as err:
            H.compute_correlated_attr_distribution(CARELESS_FRAME, {}, INPUTS, "age", text)
        assert_refused(err, "age", "maj_min")


@pytest.mark.parametrize("labels, entry", [
    ([1, 0, 1, 0], [7654321, 1234567]),
    ([1, 0, 1, 0], [NAN, 7654321]),
    ([1, 0, 1, 0], [1234567]),
    ([1.0, 0.0, 1.0, 0.0], [0, 1234567, 7654321]),
    ([1, 0, 1, 0], "[7654321, 1234567]"),
    ([1, 0, 1, 0], "[1234567, 7654321, 9999999]"),
    ([1, 0, 1, 0], (7654321, 1234567)),
    ([1, 0, 1, 0], ["1234567", 7654321]),
    ([True, False, True, False], [True, False]),
    (pd.Series([True, False, None, True], dtype="boolean"), (True,)),
    (["ok", "no", "ok", "no"], []),
    (["ok", "no", "ok", "no"], ["a", "m", "z"]),
    (["ok", "no", "ok", "no"], [1234567, 7654321]),
    (pd.Series(["ok", "no", None, "no"], dtype="string"), [1234567, 7654321]),
    (pd.Series(["ok", "no", "ok", "no"], dtype="category"), ["a", "z"]),
    ([1, 0, 1, 0], np.array([7654321, 1234567])),
    (pd.Series(["ok", "no", None, "no"], dtype="string"), {"a", "z"}),
    (["ok", "no", "ok", "no"], {"a": "z"}),
    (pd.Series(["ok", "no", None, "no"], dtype="string"), ("a", "m", "z")),
    (TIME_LABELS, [datetime.date(2020, 1, 1)] * 3),
    (TIME_LABELS, (datetime.date(2020, 3, 1), datetime.date(2020, 1, 1))),
    (TIME_LABELS, [datetime.date(2020, 1, 1), 1234567]),
    (TIME_LABELS, {datetime.date(2020, 1, 1)}),
    (pd.Series(pd.to_datetime(["2020-01-01", None, "2020-03-01", "2020-02-01"], utc=True)), ["2020-01-01", "2020-02-01"]),
], ids=["reversed", "NaN bound", "one bound", "three bounds", "reversed text", "three bounds text", "reversed tuple",
        "text bound", "boolean list", "boolean tuple", "text label empty", "text label three bounds",
        "text label numbers", "string label numbers", "unordered category range", "reversed array",
        "string label set", "text label dict", "string label tuple of three", "three dates", "reversed dates",
        "number for a date", "set of dates", "plain bounds for zoned times"])
def test_careless_class_entries_are_refused_by_label_column_and_place(labels, entry):
    data = pd.DataFrame({"g": ["f"] * 4, "a": ["x"] * 4, "y": labels})
    cfg = config_for("g", "correlated_minority", [{"feature_value": "f", "correlations": [{"feature": "a", "values": []}]}])
    inputs = {"class_label": "y", "favourable_class": [1], "unfavourable_class": [0, entry]}
    for helper in (H, per_value_oracle()):
        with pytest.raises(ValueError) as err:
            helper.compute_correlated_attr_distribution(data, cfg, inputs, "g", "f")
        assert_refused(err, "y", "unfavourable_class[1]")
    # Refused whether or not the group has rows.
    with pytest.raises(ValueError):
        H.compute_correlated_attr_distribution(data, cfg, inputs, "g", "nobody")


def test_list_entries_that_keep_their_reading():
    # A list group of a text attribute is its text; a range of two texts on a text label, and a
    # range of numbers on a column of objects holding numbers, compare as before.
    data = pd.DataFrame({"g": ["['a', 'b']", "x", "['a', 'b']", "y"], "a": ["p", "q", "r", "s"],
                         "y": ["ok", "no", "no", "ok"], "n": pd.Series([1, 5, 3, 9], dtype=object)})
    cfg = config_for("g", "correlated_minority", [{"feature_value": ["a", "b"], "correlations": [
        {"feature": "a", "values": []}]}])
    inputs = {"class_label": "y", "favourable_class": [["nz", "ol"]], "unfavourable_class": [["a", "nz"]]}
    result = H.compute_correlated_attr_distribution(data, cfg, inputs, "g", ["a", "b"])
    assert [(r["correlated_feature_value"], r["label"]) for r in result["a"]] == [("p", ["nz", "ol"]), ("r", ["a", "nz"])]
    inputs = {"class_label": "n", "favourable_class": [[0, 2]], "unfavourable_class": [[3, 9]]}
    result = H.compute_correlated_attr_distribution(data, cfg, inputs, "g", ["a", "b"])
    assert [(r["correlated_feature_value"], r["label"]) for r in result["a"]] == [("p", [0, 2]), ("r", [3, 9])]


# A group finds the stored mapping it equals by value, whichever of the two is written as a text:
# every number type of one value alike, never a value it only rounds to. A range meets a stored
# range bound by bound, as JSON hands it back (a tuple as a list, a date as its ISO text).
TIMES = pd.Series(pd.to_datetime(["2020-01-01", "2020-02-01", "2020-01-01", "2020-03-01"]))
@pytest.mark.parametrize("column, stored, group, found", [
    ([3, 4, 3, 5], "3", 3, True),
    ([3, 4, 3, 5], "3", np.int64(3), True),
    ([3, 4, 3, 5], "3", 3.0, True),
    ([3, 4, 3, 5], "3", "3", True),
    ([3, 4, 3, 5], "3", decimal.Decimal("3"), True),
    ([3, 4, 3, 5], "3", np.float32(3), True),
    ([3, 4, 3, 5], 3, "3", True),
    ([3, 4, 3, 5], 3, "3.0", True),
    ([3, 4, 3, 5], 3.0, decimal.Decimal("3.00"), True),
    ([3, 4, 3, 5], "3.0", 3, True),
    ([3, 4, 3, 5], "3", decimal.Decimal("3.0000000000000000001"), False),
    ([3, 4, 3, 5], 3, decimal.Decimal("3.0000000000000000001"), False),
    ([3, 4, 3, 5], "03", 3, False),
    ([0.1, 0.2, 0.1, 0.3], "0.1", 0.1, True),
    ([0.1, 0.2, 0.1, 0.3], "0.1", decimal.Decimal("0.1"), True),
    ([0.1, 0.2, 0.1, 0.3], "0.1", decimal.Decimal("0.1000000000000000055"), False),
    ([0.1, 0.2, 0.1, 0.3], 0.1, "0.1", True),
    (pd.Series([3, 4, 3, None], dtype="Int64"), "3", 3, True),
    (pd.Series(["3", "4", "3", None], dtype=object), 3, "3", True),
    ([3, 4, 3, 5], [3, 3], (3, 3), True),
    ([3, 4, 3, 5], [3.0, "3"], np.array([3, 3]), True),
    ([3, 4, 3, 5], [3, 3], "(3, 3)", True),
    ([3, 4, 3, 5], [3, 3], [3, D("3.0000000000000000001")], False),
    ([3, 4, 3, 5], [3, 3, 3], [3, 3], False),
    (TIMES, ["2020-01-01", "2020-01-01"], [datetime.date(2020, 1, 1)] * 2, True),
    (TIMES, ["2020-01-01", "2020-01-01 00:00:00"], (pd.Timestamp("2020-01-01"), datetime.datetime(2020, 1, 1)), True),
    (TIMES, ["2020-01-01", "2020-01-02"], [datetime.date(2020, 1, 1)] * 2, False),
], ids=["int", "numpy int", "float", "text", "Decimal", "float32", "stored int, text group", "stored int, float text",
        "stored float, Decimal", "stored float text", "Decimal rounding to the text", "Decimal rounding to the int",
        "code", "float", "Decimal of the float's text", "Decimal rounding to the float", "stored float, text group",
        "Int64", "object texts", "range as tuple", "range as array", "range as tuple text", "bound rounding",
        "three bounds", "dates as texts", "times as texts", "other dates"])
def test_stored_mappings_are_met_by_value(column, stored, group, found):
    data = pd.DataFrame({"g": column, "a": ["p", "q", "r", "s"], "y": ["ok", "no", "no", "ok"]})
    cfg = config_for("g", "correlated_minority", [{"feature_value": "other", "correlations": []}, {
        "feature_value": stored, "correlations": [{"feature": "a", "values": []}]}])
    for helper in (H, per_value_oracle()):
        result = helper.compute_correlated_attr_distribution(data, cfg, INPUTS, "g", group)
        if found:
            assert [(r["correlated_feature_value"], r["label"]) for r in result["a"]] == [("p", "ok"), ("r", "no")]
        else:
            assert result == {}


def test_mappings_of_range_groups_are_found_through_json():
    data = pd.DataFrame({"age": [20, 50, 40, 60], "when": TIMES, "a": ["p", "q", "r", "s"],
                         "y": ["ok", "no", "no", "ok"]})
    from service.runtime.indirect_bias.utils.group_mapper import GroupMapper
    for attribute, group in (("age", (20, 40)), ("when", [datetime.date(2020, 1, 1), datetime.date(2020, 1, 1)])):
        _, minority = GroupMapper.get_indirect_majority_minority_for_numerical_attr(data, attribute, ["a"], [], [group])
        cfg = config_for(attribute, "correlated_minority", json.loads(json.dumps(minority, default=str)))
        result = H.compute_correlated_attr_distribution(data, cfg, INPUTS, attribute, group)
        assert [(r["correlated_feature_value"], r["label"]) for r in result["a"]] == [("p", "ok"), ("r", "no")]

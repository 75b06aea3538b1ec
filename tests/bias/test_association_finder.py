"""Correlated-attribute search: frame preparation, the association model and the selection."""
import decimal
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from service.runtime.indirect_bias.utils import proxy_bias_limits
from service.runtime.indirect_bias.utils.association_finder import AssociationFinder


def mixed_frame():
    return pd.DataFrame({
        "p": pd.Series(["x", "y", "x", "y"], dtype=object),
        "a": pd.Series([1, 2, 3, 4], dtype="int64"),
        "b": [True, False, True, False],
        "t": pd.Series([0, 1, 0, 1], dtype="int64"),
        "d": pd.Series([0.5, 1.5, 2.5, 3.5], dtype="float64"),
        "c": pd.Series(["b", "a", None, "b"], dtype=object),
        "e": pd.Series([1, 2, 3, 4], dtype="int32"),
    })


def test_preparation_keeps_numeric_and_codes_object_columns():
    frame = mixed_frame()
    before = frame.copy()
    final, headers, obj_headers = AssociationFinder.pre_processing_df(frame, "p", "t")
    assert list(final.columns) == ["a", "t", "d", "p", "c"]
    assert headers == ["p", "a", "b", "d", "c", "e"]
    assert obj_headers == ["p", "c"]
    assert final["c"].tolist() == [1, 0, -1, 1]
    pd.testing.assert_frame_equal(frame, before)
    assert AssociationFinder.category_finder("p", obj_headers) == "categorical"
    assert AssociationFinder.category_finder("a", obj_headers) == "continuous"


def test_preparation_of_a_missing_target_fails():
    with pytest.raises(ValueError):
        AssociationFinder.pre_processing_df(mixed_frame(), "p", "nope")


def linear_frame(n, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = rng.normal(size=n)
    return pd.DataFrame({"a": a, "b": b, "noise": rng.normal(size=n), "t": rng.integers(0, 2, n),
                         "pa": 3 * a - b + rng.normal(scale=0.1, size=n)})


def test_continuous_model_uses_the_unshuffled_split():
    frame = linear_frame(11)
    coef, figure = AssociationFinder.find_correlation_coefficient(frame, "pa", "t", "continuous")
    # Plain floats (numpy's are a float subclass), so the figures go to JSON as they are.
    assert len(coef) == 3 and all(type(c) is float and c >= 0 for c in coef) and type(figure) is float
    # Oracle: the training part is the first 8 rows, the test part the last 3.
    from sklearn.linear_model import LinearRegression
    x, y = frame[["a", "b", "noise"]], frame["pa"]
    model = LinearRegression().fit(x[:8], y[:8])
    rmse = np.sqrt(np.mean((model.predict(x[8:]) - y[8:]) ** 2))
    assert coef == pytest.approx(np.abs(model.coef_).tolist())
    assert figure == pytest.approx(rmse / statistics.stdev(y[8:]))
    assert AssociationFinder.find_correlation_coefficient(frame, "pa", "t", "other") is None


def test_categorical_model_fits_every_row_and_scores_the_tail():
    rng = np.random.default_rng(1)
    n = 200
    signal = rng.normal(size=n)
    frame = pd.DataFrame({"s": signal, "z": rng.normal(size=n), "t": 0,
                          "pa": np.where(signal > 0, 1, 0)})
    coef, accuracy = AssociationFinder.find_correlation_coefficient(frame, "pa", "t", "categorical")
    assert len(coef) == 2 and coef[0] > coef[1]
    assert type(accuracy) is float and accuracy >= 0.9


@pytest.mark.parametrize("rows, error", [(5, statistics.StatisticsError), (1, ValueError)])
def test_continuous_model_needs_enough_rows(rows, error):
    with pytest.raises(error):
        AssociationFinder.find_correlation_coefficient(linear_frame(rows), "pa", "t", "continuous")


class Fixed(AssociationFinder):
    """Selection on given coefficients: the model step is replaced through the class."""
    coef = []
    figure = 1.0
    pa_type = "continuous"

    @classmethod
    def find_correlation_coefficient(cls, dataset, protected_attribute, target, pa_type):
        assert pa_type == cls.pa_type
        return list(cls.coef), cls.figure


def select(coef, figure=1.0, pa_type="continuous"):
    names = [chr(ord("a") + i) for i in range(len(coef))]
    frame = pd.DataFrame({**{n: [0.0] for n in names}, "pa": ["v" if pa_type == "categorical" else 0.0],
                          "t": [0]})
    frame = frame[["pa"] + names + ["t"]]
    cls = type("Case", (Fixed,), {"coef": coef, "figure": figure, "pa_type": pa_type})
    obj_headers = ["pa"] if pa_type == "categorical" else []
    result = cls.co_related_attributes_identifier(frame, None, obj_headers, "pa", "t")
    json.dumps(result)
    return [(r["feature"], r["correlation_value"]) for r in result]


@pytest.mark.parametrize("coef, expected", [
    ([4, 3, 1, 1, 0.5, 0.5], [("a", 0.4), ("b", 0.3)]),
    ([9, 1], []),                                   # tau above every share
    ([6, 4], [("a", 0.6), ("b", 0.4)]),
    ([1, 1, 1, 1], []),                             # sigma 0: nothing strictly above the mean
    ([5, 4, 4, 4, 4, 3, 1], [("a", 0.2), ("b", 0.16), ("c", 0.16), ("d", 0.16), ("e", 0.16)]),
    ([24, 24, 24, 14, 14], []),                     # cumulative total stays at 0.72
    ([2.4, 2.4, 2.4, 2.4, 0.4], [("a", 0.24), ("b", 0.24), ("c", 0.24), ("d", 0.24)]),
    ([3, 2, 2, 1, 1, 1], [("a", 0.3)]),             # single threshold wins over cumulative
    ([1, 3, 3], [("b", 0.4286), ("c", 0.4286)]),    # ties keep candidate order
    ([0.24996, 0.15004, 0.15, 0.15, 0.15, 0.15], [("a", 0.25)]),  # rounded share reaches 0.25
])
def test_selection_arithmetic(coef, expected):
    assert select(coef) == expected


@pytest.mark.parametrize("coef", [[7.0], [0.0, 0.0, 0.0], []])
def test_degenerate_coefficients_give_no_attribute(coef):
    assert select(coef) == []


@pytest.mark.parametrize("figure, pa_type, passes", [
    (0.75, "categorical", True), (0.7499, "categorical", False),
    (1.0, "continuous", True), (1.0001, "continuous", False),
    (float("inf"), "continuous", False), (float("nan"), "continuous", True),
])
def test_quality_gate(figure, pa_type, passes):
    assert (select([6, 4], figure, pa_type) != []) is passes


def test_thresholds_are_read_at_each_comparison(monkeypatch):
    assert select([3, 2, 2, 1, 1, 1]) == [("a", 0.3)]
    monkeypatch.setattr(proxy_bias_limits, "CO_RELATED_ATTR_COEFF_THRESHOLD", 0.35)
    monkeypatch.setattr(proxy_bias_limits, "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", 0.5)
    assert select([3, 2, 2, 1, 1, 1]) == [("a", 0.3), ("b", 0.2)]
    monkeypatch.setattr(proxy_bias_limits, "MODEL_ACCURACY_THRESHOLD", 0.9)
    assert select([6, 4], 0.8, "categorical") == []


def test_record_helpers():
    assert AssociationFinder.get_co_relation_information({}) == []
    assert AssociationFinder.get_co_relation_information({"x": 0.5, "y": 0.25}) == [
        {"feature": "x", "correlation_value": 0.5}, {"feature": "y", "correlation_value": 0.25}]
    assert AssociationFinder.get_co_related_attributes_list(
        [{"feature": "x", "correlation_value": 1.0}, {"correlation_value": 0.2}]) == ["x", None]


def test_finds_the_stand_ins_of_gender_on_the_bundled_data():
    from datasets import synth
    frame = synth.training_frame()[["gender", "occupation", "height_cm", "region", "housing", "outcome"]]
    found = AssociationFinder.find_co_related_attributes(dataset=frame, protected_attribute="gender",
                                                         target="outcome")
    assert all(type(r["correlation_value"]) is float for r in found)
    names = AssociationFinder.get_co_related_attributes_list(found)
    assert names and set(names) <= {"occupation", "height_cm"}
    values = [r["correlation_value"] for r in found]
    assert values == sorted(values, reverse=True)


# The same values in the dtypes pandas hands over: pandas' own integer, float and text dtypes are
# picked as int64, float64 and object columns are, a column of Decimals as float64, a pyarrow
# dictionary left out as a category is. Each form is held to the answer on numpy's dtypes.
def synth_rows():
    from datasets import synth
    return synth.training_frame()[["gender", "occupation", "height_cm", "age", "region", "part_time",
                                   "outcome"]].head(800)


def decimals(column):
    return column.map(lambda v: decimal.Decimal(str(v))).astype(object)


def json_numbers(column):
    return column.map(lambda v: int(v) if float(v).is_integer() else decimal.Decimal(str(v))).astype(object)


DICTIONARY = pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string()))
FORMS = {
    "masked": ({"gender": "string", "occupation": "string", "height_cm": "Float64", "age": "Int64",
                "part_time": "boolean"}, {}),
    "pyarrow": ({"gender": "string[pyarrow]", "occupation": "string[pyarrow]", "height_cm": "double[pyarrow]",
                 "age": "int64[pyarrow]", "part_time": "bool[pyarrow]", "region": DICTIONARY}, {"region": "category"}),
    "Decimals": ({"height_cm": decimals}, {}),
    # json.loads(..., parse_float=Decimal): ints for whole numbers, Decimals for the rest
    "json numbers": ({"age": lambda c: c.astype(object), "height_cm": json_numbers}, {}),
}


@pytest.mark.parametrize("protected", ["gender", "age"])
@pytest.mark.parametrize("form", list(FORMS) + ["str"])
def test_the_search_reads_every_dtype_as_numpy_holds_the_values(form, protected):
    frame = synth_rows()
    if form == "str":
        changed = frame.copy()
        with pd.option_context("future.infer_string", True):  # pandas' coming default for texts
            for name in ("gender", "occupation"):
                changed[name] = pd.Series(frame[name].tolist(), index=frame.index)
        reference = frame
    else:
        to, as_numpy = FORMS[form]
        changed = frame.copy()
        for name, dtype in to.items():
            changed[name] = dtype(frame[name]) if callable(dtype) else frame[name].astype(dtype)
        reference = frame.astype(as_numpy)
    assert not changed.dtypes.equals(reference.dtypes)
    expected = AssociationFinder.find_co_related_attributes(reference, protected, "outcome")
    assert expected
    assert AssociationFinder.find_co_related_attributes(changed, protected, "outcome") == expected


def test_a_dictionary_with_nulls_is_left_out_as_a_category():
    frame = synth_rows()
    changed = frame.copy()
    with_nulls = frame["region"].where(frame.index % 7 != 0).tolist()
    changed["region"] = pd.Series(pd.array(with_nulls, dtype=DICTIONARY), index=frame.index)
    final, _, obj_headers = AssociationFinder.pre_processing_df(changed, "gender", "outcome")
    assert "region" not in final.columns and "region" not in obj_headers
    assert AssociationFinder.find_co_related_attributes(changed, "gender", "outcome") == \
        AssociationFinder.find_co_related_attributes(frame.astype({"region": "category"}), "gender", "outcome")


def test_main_paths_answer_alike_under_pandas_future_string_inference():
    """pandas 3 infers texts to its str dtype; users turn that on ahead of it. The library's own
    columns keep the dtype it chose, so the search, the group counts and mappings, the bundled
    example and the drift model's text labels answer as with the option off."""
    root = Path(__file__).resolve().parents[2]
    chosen = ["tests/bias/test_association_finder.py", "tests/bias/test_group_mapper.py",
              "tests/bias/test_proxy_bias_helper.py", "tests/drift/test_generate.py::test_text_labels_of_any_dtype_train_as_objects_do",
              "tests/drift/test_generate.py::test_text_labels_are_compared_without_case",
              # these build their own str-dtype frame as the changed side, and this test itself
              "-k", "not str-gender and not str-age and not future_string_inference"]
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-x", *chosen], cwd=root,
                         env={**os.environ, "VK_INFER_STRING": "1"}, capture_output=True, text=True, timeout=600)
    assert "pandas future.infer_string: on" in run.stdout
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]

"""Correlated-attribute search on Spark: the model builder on real Spark ML, and the choice of
attributes from a model result (the builder replaced through the class)."""
import json
import logging
import math
import re
import subprocess
import sys

import pandas as pd
import pytest

from vesk_kelo_utils.fairness.batch.utils import constants
from vesk_kelo_utils.fairness.batch.utils.indirect_bias import proxy_search
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search import ProxySearch

MODULE = proxy_search.__name__
CLASSIFICATION = constants.CLASSIFICATION_MODEL_TYPE
REGRESSION = constants.REGRESSION_MODEL_TYPE


class Name(str):
    pass


def search_with(model_result):
    """A ProxySearch whose model builder returns `model_result` and records its arguments."""

    class Search(ProxySearch):
        calls = []

        @classmethod
        def build_correlation_identification_model(cls, data, features, categorical_features, label_column):
            cls.calls.append((data.columns, features, categorical_features, label_column))
            return dict(model_result)

    return Search


@pytest.fixture(scope="module")
def wide(spark):
    """A frame with the protected attribute "p" and ten candidate features f0..f9."""
    names = [f"f{i}" for i in range(10)]
    return spark.createDataFrame([tuple(range(10)) + ("x",)], ", ".join(f"{n} int" for n in names) + ", p string")


def classification(coefficients, accuracy=0.9):
    names = [f"f{i}" for i in range(len(coefficients))]
    return {"model_type": CLASSIFICATION, "accuracy": accuracy, "training_features": names,
            "feature_coefficients": coefficients}


def find(wide, model_result):
    names = model_result["training_features"]
    search = search_with(model_result)
    details = {"feature_columns": list(names), "categorical_columns": []}
    return search.find_correlated_attributes(wide, details, "p"), search


@pytest.mark.parametrize("coefficients, expected", [
    ([7, -2, 1], [("f0", 0.7), ("f1", 0.2)]),
    ([18, 1, -1], [("f0", 0.9)]),
    ([3, 9, 3, 8, 20, 30, 6, 1], [("f5", 0.375)]),
    ([0.15] * 6 + [0.1], [(f"f{i}", 0.15) for i in range(5)]),
    ([0.13, 0.07] * 5, [(f"f{i}", 0.13) for i in range(0, 10, 2)]),
    ([1, 1], []),
    ([0.5], []),  # a single candidate: no share can stand out
    ([0, 0, 0], []),  # no weight at all
])
def test_choice_of_attributes(wide, coefficients, expected):
    got, _ = find(wide, classification(coefficients))
    assert [(r["feature"], r["correlation_value"]) for r in got] == expected
    assert all(type(r["correlation_value"]) is float for r in got)


def test_shares_round_by_scaling(wide):
    # 49/160 lies just above 0.30625; scaled by 10000 it is exactly 3062.5 and goes to the even
    # 3062, where rounding its exact value would give 0.3063.
    got, _ = find(wide, classification([49, 111]))
    assert got == [{"feature": "f1", "correlation_value": 0.6938}, {"feature": "f0", "correlation_value": 0.3062}]


@pytest.mark.parametrize("model_type, figure, passes", [
    (CLASSIFICATION, 0.75, True), (CLASSIFICATION, 0.7499, False), (CLASSIFICATION, float("nan"), False),
    (CLASSIFICATION, None, False), (REGRESSION, 1, True), (REGRESSION, 0, True),
    (REGRESSION, 1.0001, False), (REGRESSION, float("nan"), False), ("other", None, True),
])
def test_quality_gate(wide, caplog, model_type, figure, passes):
    key = "accuracy" if model_type == CLASSIFICATION else "normalized_rmse"
    result = {"model_type": model_type, key: figure, "training_features": ["f0", "f1", "f2"],
              "feature_coefficients": [7, 2, 1]}
    with caplog.at_level(logging.INFO, logger=MODULE):
        got, _ = find(wide, result)
    messages = [r.getMessage() for r in caplog.records if r.name == MODULE]
    assert bool(got) is passes
    rejected = ("The quality of the generated correlation identification model is below threshold. Hence "
                "returning empty correlations for the protected attribute p")
    assert (rejected in messages) is not passes
    assert any(m.startswith("Time taken to find correlated attributes") for m in messages) is passes


def test_search_calls_and_log_lines(wide, monkeypatch, caplog):
    readings = iter([1000, 3500])
    monkeypatch.setattr(proxy_search.DateUtil, "current_milli_time", lambda: next(readings))
    with caplog.at_level(logging.INFO, logger=MODULE):
        got, search = find(wide, classification([1, 1]))
    assert got == []
    assert search.calls == [(["f0", "f1", "p"], ["f0", "f1"], [], "p")]
    assert [r.getMessage() for r in caplog.records if r.name == MODULE] == [
        "Identifying correlated attributes for p",
        "There are no correlated attributes for protected attribute 'p'",
        "Time taken to find correlated attributes for the protected attribute p is 2.5 seconds.",
    ]


@pytest.mark.parametrize("args, error, name", [
    (lambda f: (f, [], "p"), TypeError, "model_details"),
    (lambda f: (f, {"feature_columns": ["f0"]}, b"p"), TypeError, "protected_attribute"),
    (lambda f: (pd.DataFrame({"f0": [1], "p": ["x"]}), {"feature_columns": ["f0"]}, "p"), TypeError,
     r"Argument 'training_data' has incorrect type \(expected a Spark DataFrame, got pandas\.core\.frame\.DataFrame\)"),
    # a name that is no text, which Spark's select refuses too
    (lambda f: (f, {"feature_columns": ["f0", None]}, "p"), TypeError,
     r"Argument 'model_details' has a column name of incorrect type \(expected str, got NoneType\)"),
    (lambda f: (f, {"feature_columns": ["f0"], "categorical_columns": [0]}, "p"), TypeError, "'model_details'"),
])
def test_search_argument_types(wide, caplog, args, error, name):
    with caplog.at_level(logging.INFO, logger=MODULE), pytest.raises(error, match=name):
        ProxySearch.find_correlated_attributes(*args(wide))
    assert not caplog.records


def test_frame_without_rows_is_refused_before_the_model(wide):
    search = search_with(classification([7, 2, 1]))
    empty = wide.limit(0)
    with pytest.raises(ValueError, match="The training data has no rows"):
        search.find_correlated_attributes(empty, {"feature_columns": ["f0", "f1", "f2"], "categorical_columns": []}, "p")
    assert search.calls == []


@pytest.mark.parametrize("details, key, got", [
    ({"categorical_columns": []}, "feature_columns", "NoneType"),
    # a text is no list of names, which would otherwise be concatenated or taken apart
    ({"feature_columns": "f0", "categorical_columns": []}, "feature_columns", "str"),
    ({"feature_columns": ["f0"], "categorical_columns": "f0"}, "categorical_columns", "str"),
    ({"feature_columns": ("f0", "f1"), "categorical_columns": []}, "feature_columns", "tuple"),
])
def test_feature_lists_that_are_no_lists_fail_after_the_start_line_before_the_model(wide, caplog, details, key, got):
    search = search_with(classification([1, 1]))
    with caplog.at_level(logging.INFO, logger=MODULE), \
            pytest.raises(TypeError, match=rf"^Argument 'model_details' has an entry '{key}' of incorrect type "
                                           rf"\(expected list, got {got}\)$"):
        search.find_correlated_attributes(wide, details, "p")
    assert [r.getMessage() for r in caplog.records if r.name == MODULE] == ["Identifying correlated attributes for p"]
    assert search.calls == []


@pytest.mark.parametrize("matrix, expected", [
    ([[1, -2], [-3, 4]], [4, 6]),
    ([[-1.5, 0, 2]], [1.5, 0, 2]),
])
def test_aggregate_coefficients(matrix, expected):
    assert ProxySearch.get_aggregate_coefficients(matrix) == expected


# --- the model builder on real Spark ML (few fits: each costs seconds) -------------------------

def test_classification_model_on_indexed_text_and_boolean_columns(spark, caplog):
    import numpy as np

    rng = np.random.default_rng(3)
    rows = []
    for _ in range(300):
        label = bool(rng.random() < 0.5)
        rows.append(("big" if label else "small", bool(rng.random() < (0.9 if label else 0.1)),
                     float(rng.normal(10 if label else 0, 1)), float(rng.normal()), label))
    frame = spark.createDataFrame(rows, "b string, a boolean, x double, y double, label boolean")
    features, categorical = ["x", "a", "y", "x", "b"], ["b", "a"]
    with caplog.at_level(logging.INFO, logger=MODULE):
        got = ProxySearch.build_correlation_identification_model(frame, features, categorical, "label")
    assert (features, categorical) == (["x", "a", "y", "x", "b"], ["b", "a"])  # arguments unchanged
    assert list(got) == ["model_type", "accuracy", "training_features", "feature_coefficients"]
    assert got["model_type"] == CLASSIFICATION
    assert got["training_features"] == ["b", "a", "x", "y"]
    assert len(got["feature_coefficients"]) == 4
    assert all(type(c) is float and c >= 0 for c in got["feature_coefficients"])
    assert got["accuracy"] > 0.75
    json.dumps(got)
    messages = [r.getMessage() for r in caplog.records if r.name == MODULE]
    assert messages[:2] == [
        "Started building correlation identification model for the protected attribute label",
        "Building logistic regression model to identify correlated attributes for label"]
    assert messages[2].startswith("Time taken to build correlation identification model for the protected "
                                  "attribute label is ")


def test_regression_model_with_a_constant_label(spark, caplog):
    frame = spark.createDataFrame([(float(i), float(i % 3), 5) for i in range(60)], "x double, y double, label int")
    with caplog.at_level(logging.INFO, logger=MODULE):
        got = ProxySearch.build_correlation_identification_model(frame, ["x", "y"], [], "label")
    assert list(got) == ["model_type", "normalized_rmse", "training_features", "feature_coefficients"]
    assert got["model_type"] == REGRESSION
    # No spread of the test labels: the figure is 0, not a division.
    assert got["normalized_rmse"] == 0 and type(got["normalized_rmse"]) is int
    assert got["training_features"] == ["x", "y"]
    assert all(type(c) is float for c in got["feature_coefficients"])
    assert "Building linear regression model to identify correlated attributes for label" in caplog.messages


@pytest.mark.parametrize("args, name", [
    (lambda f: (f, ("x",), [], "l"), "features"),
    (lambda f: (f, ["x"], None, "l"), "categorical_features"),
    (lambda f: (f, ["x"], [], 1), "label_column"),
    (lambda f: (f, ["f0", 1], [], "p"), "features"),
    (lambda f: (f, ["f0"], [None], "p"), "categorical_features"),
])
def test_builder_argument_types(wide, caplog, args, name):
    with caplog.at_level(logging.INFO, logger=MODULE), pytest.raises(TypeError, match=f"Argument '{name}'"):
        ProxySearch.build_correlation_identification_model(*args(wide))
    assert not caplog.records


def test_bundled_data_finds_height_for_gender(spark):
    from datasets import synth

    frame = spark.createDataFrame(synth.training_frame().head(1500))
    details = {"feature_columns": ["occupation", "height_cm", "part_time", "region", "age", "income"],
               "categorical_columns": ["occupation", "part_time", "region"]}
    got = ProxySearch.find_correlated_attributes(frame, details, "gender")
    assert 1 <= len(got) <= 5
    assert got[0]["feature"] == "height_cm"
    values = [r["correlation_value"] for r in got]
    assert values == sorted(values, reverse=True) and all(0 < v <= 1 for v in values)
    json.dumps(got)


# Spark prints what its Python workers write to stderr, in the driver's own stderr, so the search
# runs in a session of its own in a child process.
LOCAL_DATA_SEARCH = r"""
from pyspark.sql import SparkSession
from datasets import synth
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search import GroupMappers, ProxySearch

spark = (SparkSession.builder.master("local[2]").config("spark.sql.shuffle.partitions", "2")
         .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
         .config("spark.sql.execution.arrow.pyspark.enabled", "false").getOrCreate())
spark.sparkContext.setLogLevel("ERROR")
frame = spark.createDataFrame(synth.training_frame())
details = {"feature_columns": ["occupation", "height_cm", "region", "age"], "categorical_columns": ["occupation", "region"]}
found = ProxySearch.find_correlated_attributes(frame, details, "gender")
entry = {"feature": "gender", "majority": ["male"], "minority": ["female"]}
majority, minority = GroupMappers.find_correlated_maj_min(frame, entry, ["height_cm", "occupation"])
print("FOUND", found[0]["feature"], len(majority[0]["correlations"]))
spark.stop()
"""


def test_frame_of_local_data_without_arrow_leaves_no_worker_trace():
    # Python workers feed such a frame; a job that stops reading one of them mid-partition makes
    # its writes fail, and Spark prints each broken pipe's trace.
    proc = subprocess.run([sys.executable, "-c", LOCAL_DATA_SEARCH], capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    assert "FOUND height_cm 2" in proc.stdout.splitlines()
    assert "Traceback" not in proc.stderr and "BrokenPipe" not in proc.stderr, proc.stderr

def test_numeric_features_with_null_nan_or_infinite_values_are_named(spark):
    rows = [(float(i), "a" if i % 2 else "b", i, float(i % 5), float(i), "m" if i % 2 else "f") for i in range(40)]
    rows[3] = (float("nan"),) + rows[3][1:]
    rows[7] = rows[7][:2] + (None,) + rows[7][3:]
    rows[9] = rows[9][:4] + (float("-inf"),) + rows[9][5:]
    frame = spark.createDataFrame(rows, "x double, c string, n int, z double, y double, s string")
    details = {"feature_columns": ["x", "c", "n", "z", "y"], "categorical_columns": ["c"]}
    named = r"\['x', 'n', 'y'\] hold a null, NaN or infinite value"
    # The search looks for them before any fit.
    with pytest.raises(ValueError, match=named) as caught:
        ProxySearch.find_correlated_attributes(frame, details, "s")
    assert caught.value.__cause__ is None
    # The builder's fit refuses them; Spark's own failure is kept as the cause.
    with pytest.raises(ValueError, match=named) as caught:
        ProxySearch.build_correlation_identification_model(frame, details["feature_columns"], ["c"], "s")
    cause = caught.value.__cause__
    assert cause is not None and not isinstance(cause, ValueError)
    assert type(cause).__module__.split(".")[0] in ("py4j", "pyspark")


@pytest.fixture(scope="module")
def gaps(spark):
    """40 rows; "c", "s" (texts), "d" (double) and "flag" (boolean) each lack one value, the double
    "e" holds a NaN and "g" an infinity, the texts "cc" and "ss" hold every value."""
    def lacking(i, at, value, missing=None):
        return missing if i == at else value

    rows = [(float(i), "a" if i % 3 else "b", "m" if i % 2 else "f", lacking(i, 3, "a" if i % 3 else "b"),
             lacking(i, 5, "m" if i % 2 else "f"), lacking(i, 7, float(i % 2)), lacking(i, 9, i % 2 == 0),
             lacking(i, 11, float(i % 2), math.nan), lacking(i, 13, float(i % 2), -math.inf))
            for i in range(40)]
    return spark.createDataFrame(
        rows, "x double, cc string, ss string, c string, s string, d double, flag boolean, e double, g double")


def search(frame, features, categorical, protected):
    return ProxySearch.find_correlated_attributes(
        frame, {"feature_columns": features, "categorical_columns": categorical}, protected)


def only_in_test_part(self, weights, seed=None):
    """A split that fits on the rows holding every value and measures on all of them."""
    from pyspark.sql import functions as F

    complete = self.dropna().filter(~F.col("label").cast("string").isin("Infinity", "-Infinity"))
    return [complete, self]


@pytest.mark.parametrize("call, message, before_fit", [
    (lambda f: search(f, ["x", "c"], ["c"], "ss"),
     r"Argument 'model_details' names in 'categorical_columns' the column 'c', which holds a null value: .*", True),
    (lambda f: search(f, ["x", "cc"], ["cc"], "s"),
     r"Argument 'protected_attribute' names the column 's', which holds a null value: .*", True),
    (lambda f: search(f, ["x"], [], "d"),
     r"Argument 'protected_attribute' names the column 'd', which holds a null, NaN or infinite value: .*", True),
    (lambda f: search(f, ["x", "cc"], ["cc"], "e"),
     r"Argument 'protected_attribute' names the column 'e', which holds a null, NaN or infinite value: .*", True),
    (lambda f: ProxySearch.build_correlation_identification_model(f, ["x"], [], "flag"),
     r"Argument 'label_column' names the column 'flag', which holds a null value: .*", False),
    (lambda f: ProxySearch.build_correlation_identification_model(f, ["x", "c", "flag"], ["c", "flag", "c"], "ss"),
     r"Argument 'categorical_features' names the columns 'c', 'flag', which hold a null value: .*", False),
    (lambda f: ProxySearch.build_correlation_identification_model(f, ["x", "cc"], ["cc"], "g"),
     r"Argument 'label_column' names the column 'g', which holds a null, NaN or infinite value: .*", False),
])
@pytest.mark.parametrize("split", ["random", "refused values measured only"])
def test_missing_values_spark_ml_refuses_name_the_callers_argument_and_column(gaps, count_spark_jobs, monkeypatch,
                                                                             split, call, message, before_fit):
    # Where the split puts a row decides whether the fit meets its value; the answer is the same.
    if split != "random":
        monkeypatch.setattr(type(gaps), "randomSplit", only_in_test_part)

    def refused():
        with pytest.raises(ValueError) as caught:
            call(gaps)
        return caught.value

    error, jobs = count_spark_jobs(refused)
    assert re.fullmatch(message + r"drop or fill those values first\.", str(error))
    context = error.__context__
    if before_fit:
        # the search tells it from the aggregation that counts the rows, before any fit
        assert jobs == count_spark_jobs(gaps.count)[1] and context is None
    else:
        # Spark's own refusal stays attached where the fit refused
        assert context is None or type(context).__module__.split(".")[0] in ("py4j", "pyspark")


@pytest.mark.parametrize("label_type, test_rows", [("string", 0), ("double", 0), ("double", 1)])
def test_model_measured_on_too_few_test_rows_is_rejected(spark, monkeypatch, caplog, label_type, test_rows):
    rows = [(float(i), float(i % 4), "a" if i % 2 else "b") for i in range(40)]
    frame = spark.createDataFrame(rows, "x double, y double, s string")
    # The split leaves test_rows rows for measuring.
    monkeypatch.setattr(type(frame), "randomSplit", lambda self, weights, seed=None: [self, self.limit(test_rows)])
    if label_type == "double":
        frame = frame.withColumn("label", frame.x * 2)
    else:
        frame = frame.withColumn("label", frame.s)
    details = {"feature_columns": ["x", "y"], "categorical_columns": []}
    with caplog.at_level(logging.INFO, logger=MODULE):
        assert ProxySearch.find_correlated_attributes(frame, details, "label") == []
    assert any(m.startswith("The quality of the generated correlation identification model is below threshold")
               for m in caplog.messages)


@pytest.mark.parametrize("variant, names", [
    # The label and a categorical feature hold texts that differ in case only, which a
    # case-insensitive collation would take for one value (and the label for no text at all).
    (lambda f: f.selectExpr("collate(label, 'UTF8_LCASE') as label", "collate(c, 'UTF8_LCASE') as c", "x", "y"), {}),
    # The frame spells its columns otherwise than the caller: the text label still gives a
    # logistic model, and the result names the features as the caller does.
    (lambda f: f.toDF(*(n.upper() for n in f.columns)), {}),
    # Names Spark ML would parse (a struct field, no name at all), and the names of its working
    # columns, given by the caller.
    (None, {"label": "Species.Name", "c": "c`at", "x": "Sepal.Length", "y": "a.b`c"}),
    (None, {"label": "encoded_label", "c": "features", "x": "cIndex", "y": "vectorized_features"}),
    (None, {"label": "category_0", "c": "label", "x": "numeric_1", "y": "numeric_0"}),
    # the columns the models add when they predict, and the count of an aggregation
    (None, {"label": "prediction", "c": "probability", "x": "rawPrediction", "y": "count"}),
    # names of a str subclass, which Spark takes as their text
    (None, {n: Name(n) for n in ["label", "c", "x", "y"]}),
])
@pytest.mark.parametrize("label", ["label", "y"], ids=["logistic", "linear"])
def test_model_is_that_of_the_plain_frame(spark, monkeypatch, variant, names, label):
    rows = [(["low", "Low", "high"][i % 3], ["a", "A", "b"][i % 3] if i % 5 else "B", (i % 3) * 0.3 + (i % 5) / 10,
             float(i % 7)) for i in range(60)]
    binary = spark.createDataFrame(rows, "label string, c string, x double, y double")
    split = type(binary).randomSplit
    # One split for both frames: the models differ only if their inputs do.
    monkeypatch.setattr(type(binary), "randomSplit", lambda self, weights, seed=None: split(self, weights, 7))
    features = [n for n in ["c", "x", "y", "label"] if n != label]
    categorical = [n for n in ["c", "label"] if n != label]
    model = ProxySearch.build_correlation_identification_model(binary, features, categorical, label)
    if label == "label":
        assert model["model_type"] == CLASSIFICATION and model["accuracy"] > 0.75
    else:
        assert model["model_type"] == REGRESSION and len(model["feature_coefficients"]) == 3
    name = lambda n: names.get(n, n)
    frame = variant(binary) if variant else binary.toDF(*map(name, binary.columns))
    got = ProxySearch.build_correlation_identification_model(frame, [name(n) for n in features],
                                                             [name(n) for n in categorical], name(label))
    assert got == {**model, "training_features": [name(n) for n in model["training_features"]]}

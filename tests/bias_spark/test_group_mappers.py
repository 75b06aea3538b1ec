"""Majority and minority mapping on Spark frames: categorical and numeric value weights, group
filters, groups and attributes without usable rows, and agreement with the in-memory mapping."""
import datetime
import json
import logging
import re

import pytest

from vesk_kelo_utils.fairness.batch.utils.indirect_bias import proxy_search
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_group_counts import ProxyGroupCounts
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search import GroupMappers, ProxySearch

MODULE = proxy_search.__name__


class Name(str):
    pass


class Loud(str):
    """A name whose own methods would change any message they reach."""

    def __radd__(self, other):
        return "changed"

    def __repr__(self):
        return "changed"

    def __str__(self):
        return "changed"

    def __format__(self, spec):
        return "changed"


class Unmeasured(list):
    """A range whose length its own code fails to tell."""

    def __len__(self):
        raise RuntimeError("no length")


def weights(values):
    return [(v["feature_value"], v["relative_weight"]) for v in values]


def test_categorical_weights_top_ten_with_missing_values(spark):
    # 12 categories: c0 40 rows, c1 30 rows, then 10 rows each for c2..c11, 10 missing rows.
    rows = [("c0",)] * 40 + [("c1",)] * 30 + [(f"c{i}",) for i in range(2, 12) for _ in range(10)] + [(None,)] * 10
    frame = spark.createDataFrame(rows, "c string")
    got = weights(GroupMappers.get_mapping_for_categorical_corr_attr(frame, "c"))
    assert len(got) == 10
    assert got[:2] == [("c0", 0.2222), ("c1", 0.1667)]
    assert all(w == 0.0556 for _, w in got[2:])
    assert {v for v, _ in got[2:]} < {f"c{i}" for i in range(2, 12)} | {None}
    assert all(type(w) is float for _, w in got)


def test_categorical_weights_of_booleans_and_tiny_shares(spark):
    frame = spark.createDataFrame([(True,)] * 3 + [(False,)] + [(None,)], "flag boolean")
    got = weights(GroupMappers.get_mapping_for_categorical_corr_attr(frame, "flag"))
    assert got == [(True, 0.6), (False, 0.2), (None, 0.2)] or got == [(True, 0.6), (None, 0.2), (False, 0.2)]
    assert all(type(v) in (bool, type(None)) for v, _ in got)
    # 1 row of 20001 rounds to 0 at 4 places and is left out.
    tiny = spark.createDataFrame([("x",)] * 20000 + [("y",)], "c string")
    assert weights(GroupMappers.get_mapping_for_categorical_corr_attr(tiny, "c")) == [("x", 1.0)]


def test_numeric_weights(spark):
    frame = spark.createDataFrame([(7,)] * 4 + [(None,)] * 2, "n bigint")
    assert GroupMappers.get_mapping_for_numerical_corr_attr(frame, "n") == [
        {"feature_value": [7, 7], "relative_weight": 1.0}]
    values = [float(v) / 4 for v in range(400)] + [None] * 50
    frame = spark.createDataFrame([(v,) for v in values], "x double")
    got = GroupMappers.get_mapping_for_numerical_corr_attr(frame, "x")
    assert 5 <= len(got) <= 10
    assert sum(r["relative_weight"] for r in got) == pytest.approx(1.0, abs=1e-3)
    counts = [r["relative_weight"] for r in got]
    assert counts == sorted(counts, reverse=True)
    ranges = sorted(r["feature_value"] for r in got)
    assert ranges[0][0] == 0.0 and ranges[-1][1] == 99.75
    assert all(a[1] < b[0] for a, b in zip(ranges, ranges[1:]))  # no overlap


def test_bins_count_is_read_at_each_call(spark, monkeypatch):
    frame = spark.createDataFrame([(float(v),) for v in range(100)], "x double")
    monkeypatch.setattr(proxy_search, "BINS_COUNT", 3)
    assert len(GroupMappers.get_mapping_for_numerical_corr_attr(frame, "x")) == 3


def test_attribute_without_usable_values_maps_to_nothing(spark):
    frame = spark.createDataFrame([(None, "a"), (float("nan"), "a")], "x double, c string")
    assert GroupMappers.get_mapping_for_numerical_corr_attr(frame, "x") == []
    empty = frame.filter("c = 'zzz'")
    assert GroupMappers.get_mapping_for_numerical_corr_attr(empty, "x") == []
    assert GroupMappers.get_mapping_for_categorical_corr_attr(empty, "c") == []
    with pytest.raises(Exception):
        GroupMappers.get_mapping_for_numerical_corr_attr(frame, "no_such_column")


@pytest.fixture(scope="module")
def people(spark):
    rows = [("f", 20, "nurse", 160.0, True), ("f", 30, "nurse", 165.0, True), ("f", 40, "clerk", None, False),
            ("m", 50, "driver", 180.0, False), ("m", 60, "driver", 185.0, False), ("m", 70, "clerk", 175.0, True)]
    return spark.createDataFrame(rows, "gender string, age int, job string, height double, part boolean")


def test_categorical_protected_attribute(people, caplog):
    details = {"feature": "gender", "majority": ["m"], "minority": ["f", "x"]}
    with caplog.at_level(logging.INFO):
        majority, minority = GroupMappers.find_correlated_maj_min(people, details, ["job", "height", "part"])
    assert majority == [{"feature_value": "m", "correlations": [
        {"feature": "job", "values": [{"feature_value": "driver", "relative_weight": 0.6667},
                                      {"feature_value": "clerk", "relative_weight": 0.3333}]},
        {"feature": "height", "values": weights_of(majority, "height")},
        {"feature": "part", "values": [{"feature_value": False, "relative_weight": 0.6667},
                                       {"feature_value": True, "relative_weight": 0.3333}]}]}]
    assert sorted(v["feature_value"] for v in majority[0]["correlations"][1]["values"]) == [
        [175.0, 175.0], [180.0, 180.0], [185.0, 185.0]]
    # A group that matches no row: every attribute maps to [].
    assert minority[1] == {"feature_value": "x", "correlations": [
        {"feature": "job", "values": []}, {"feature": "height", "values": []}, {"feature": "part", "values": []}]}
    # The missing height is in no bucket and not in the divisor.
    assert sum(v["relative_weight"] for v in minority[0]["correlations"][1]["values"]) == 1.0
    assert minority[0]["feature_value"] is details["minority"][0]
    json.dumps([majority, minority])
    root = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert root == ["Started finding correlated majority/minority for the protected attribute gender"]
    assert any(r.name == MODULE and r.getMessage().startswith(
        "Time taken to find correlated majority/minority for the protected attribute gender is ")
        for r in caplog.records)


def weights_of(mapping, feature):
    return next(c["values"] for c in mapping[0]["correlations"] if c["feature"] == feature)


def test_numeric_protected_attribute_uses_ranges(people):
    details = {"feature": "age", "majority": [[35, 70]], "minority": [[18, 30]]}
    majority, minority = GroupMappers.find_correlated_maj_min(people, details, ["job"])
    assert sorted(weights(majority[0]["correlations"][0]["values"])) == [("clerk", 0.5), ("driver", 0.5)]
    assert minority[0]["correlations"][0]["values"] == [{"feature_value": "nurse", "relative_weight": 1.0}]


def test_no_attributes_or_no_groups_run_no_spark_job(people, count_spark_jobs):
    details = {"feature": "gender", "majority": ["m"], "minority": []}
    got, jobs = count_spark_jobs(GroupMappers.find_correlated_maj_min, people, details, [])
    assert got == ([{"feature_value": "m", "correlations": []}], [])
    assert jobs == 0


def test_missing_group_list_is_a_type_error(people):
    with pytest.raises(TypeError, match="maj_min"):
        GroupMappers.find_correlated_maj_min(people, {"feature": "gender", "majority": ["m"]}, ["job"])


@pytest.mark.parametrize("call, name", [
    (lambda f: GroupMappers.find_correlated_maj_min(f, [], []), "protected_attribute_details"),
    (lambda f: GroupMappers.find_correlated_maj_min(f, {}, ("job",)), "correlated_attributes"),
    (lambda f: GroupMappers.find_correlated_maj_min(f.toPandas(), {}, []), "training_data"),
    (lambda f: GroupMappers.find_maj_min_mapping(f, None, [], [], []), "protected_attribute"),
    (lambda f: GroupMappers.find_maj_min_mapping(f, "g", [], [], ()), "categorical_columns"),
    (lambda f: GroupMappers.get_mapping_for_categorical_corr_attr(f, 1), "correlated_attribute"),
    (lambda f: GroupMappers.get_mapping_for_numerical_corr_attr(f, None), "correlated_attribute"),
    (lambda f: GroupMappers.get_formatted_correlation_values([("a", 1)]), "correlation_info"),
    # a name that is no text, which Spark's select refuses too, wherever a name is taken
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "gender"}, [None, "job"]), "correlated_attributes"),
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": 1}, ["job"]), "protected_attribute_details"),
    (lambda f: GroupMappers.find_maj_min_mapping(f, "gender", ["m"], ["job", 1], []), "correlated_attributes"),
    (lambda f: GroupMappers.find_maj_min_mapping(f, "gender", ["m"], ["job"], [b"job"]), "categorical_columns"),
])
def test_argument_types(people, caplog, call, name):
    with caplog.at_level(logging.INFO), pytest.raises(TypeError, match=f"Argument '{name}'"):
        call(people)
    assert not caplog.records


def test_formatted_values_keep_order_and_weights():
    assert GroupMappers.get_formatted_correlation_values({"b": 0.5, None: 0.25}) == [
        {"feature_value": "b", "relative_weight": 0.5}, {"feature_value": None, "relative_weight": 0.25}]


def test_agrees_with_the_in_memory_mapping_of_categorical_attributes(spark):
    from datasets import synth
    from service.runtime.indirect_bias.utils.group_mapper import GroupMapper

    training = synth.training_frame().head(800)
    attributes = ["occupation", "region", "part_time"]
    in_memory = GroupMapper.get_indirect_majority_minority_for_categorical_attr(
        training, "gender", attributes, ["male"], ["female"])
    frame = spark.createDataFrame(training[["gender"] + attributes + ["age"]])
    on_spark = GroupMappers.find_correlated_maj_min(
        frame, {"feature": "gender", "majority": ["male"], "minority": ["female"]}, attributes)

    def canonical(side):
        # Equal weights may come in another order from a Spark aggregation.
        return [{"feature_value": g["feature_value"], "correlations": [
            {"feature": c["feature"], "values": sorted(c["values"], key=lambda v: (-v["relative_weight"], str(v["feature_value"])))}
            for c in g["correlations"]]} for g in side]

    assert canonical(on_spark[0]) == canonical(in_memory[0])
    assert canonical(on_spark[1]) == canonical(in_memory[1])


def test_group_values_and_column_names_are_never_read_as_sql(spark):
    tricky = "x' OR '1'='1"
    rows = [(tricky, "p", 1.0), (tricky, "q", 2.0), ("y", "q", 3.0), ("x", "r", 4.0)]
    frame = spark.createDataFrame(rows, "`grp.name` string, `job.title` string, size_cm double")
    details = {"feature": "grp.name", "majority": [tricky], "minority": ["zzz"]}
    majority, minority = GroupMappers.find_correlated_maj_min(frame, details, ["job.title", "size_cm"])
    job, size = majority[0]["correlations"]
    assert sorted(weights(job["values"])) == [("p", 0.5), ("q", 0.5)]
    assert sorted(v["feature_value"] for v in size["values"]) == [[1.0, 1.0], [2.0, 2.0]]
    assert [c["values"] for c in minority[0]["correlations"]] == [[], []]


def test_group_filters_come_from_the_fairness_helpers_at_call_time(people, monkeypatch):
    real = proxy_search.SQLUtils
    calls = []

    class Recording:
        @staticmethod
        def get_cat_filter_query(*args):
            calls.append(("cat",) + args)
            return real.get_cat_filter_query(*args)

        @staticmethod
        def get_num_filter_query(*args):
            calls.append(("num",) + args)
            return real.get_num_filter_query(*args)

    monkeypatch.setattr(proxy_search, "SQLUtils", Recording)
    GroupMappers.find_correlated_maj_min(people, {"feature": "gender", "majority": ["m"], "minority": ["f"]}, [])
    GroupMappers.find_correlated_maj_min(people, {"feature": "age", "majority": [[35, 70]], "minority": []}, [])
    assert calls == [("cat", "gender", "==", ["m"]), ("cat", "gender", "==", ["f"]), ("num", "age", [[35, 70]])]


@pytest.fixture(scope="module")
def cased(spark):
    """Group and job texts that differ in case only, which a case-insensitive collation groups;
    heights no double holds exactly."""
    rows = [("f", "nurse", 1.1), ("F", "Nurse", 2.2), ("f", "Nurse", 3.3), ("m", "nurse", 4.4), ("m", "clerk", 5.5),
            ("M", "Clerk", 6.6)]
    return spark.createDataFrame(rows, "g string, job string, h double")


def collate(*names):
    return lambda frame: frame.selectExpr(*(f"collate(`{c}`, 'UTF8_LCASE') as `{c}`" if c in names else f"`{c}`"
                                            for c in frame.columns))


def as_decimal(frame):
    return frame.withColumn("h", frame.h.cast("decimal(10,2)"))


def upper_case(frame):
    return frame.toDF(*(c.upper() for c in frame.columns))


@pytest.mark.parametrize("variant, call", [
    # the protected attribute, then a correlated attribute, in a non-binary collation
    (collate("g"), lambda f: GroupMappers.find_correlated_maj_min(
        f, {"feature": "g", "majority": ["m"], "minority": ["f", "F"]}, ["job", "h"])),
    (collate("job"), lambda f: GroupMappers.find_correlated_maj_min(
        f, {"feature": "g", "majority": ["m"], "minority": ["F"]}, ["job"])),
    (collate("g", "job"), lambda f: GroupMappers.find_maj_min_mapping(f, "g", ["f"], ["job"], ["g", "job"])),
    # named as Spark resolves it, regardless of case
    (collate("job"), lambda f: GroupMappers.get_mapping_for_categorical_corr_attr(f, "JOB")),
    # a name of a str subclass, which Spark takes as its text
    (upper_case, lambda f: GroupMappers.get_mapping_for_categorical_corr_attr(f, Name("job"))),
    # a decimal proxy or protected attribute gives what the same column cast to double gives
    (as_decimal, lambda f: GroupMappers.find_correlated_maj_min(
        f, {"feature": "g", "majority": ["m"], "minority": ["f", "F"]}, ["job", "h"])),
    (as_decimal, lambda f: GroupMappers.find_maj_min_mapping(f, "g", ["f", "m"], ["job", "h"], ["g", "job", "h"])),
    (as_decimal, lambda f: GroupMappers.find_correlated_maj_min(
        f, {"feature": "h", "majority": [[1, 3.3]], "minority": [[4.4, 7]]}, ["job"])),
    # the frame spells its columns otherwise than the caller, and its categorical columns as it does
    (upper_case, lambda f: GroupMappers.find_maj_min_mapping(
        f, "g", ["f", "m"], ["job", "h"], [c for c in f.columns if c.lower() != "h"])),
    (upper_case, lambda f: GroupMappers.find_correlated_maj_min(
        f, {"feature": "g", "majority": ["m"], "minority": ["F"]}, ["job", "h"])),
])
def test_mapped_as_the_plain_frame_is(cased, variant, call):
    expected = call(cased)
    got = call(variant(cased))
    assert got == expected
    # plain values, as the double column and the texts as they are give them
    assert json.dumps(got) == json.dumps(expected)
    assert "Nurse" in json.dumps(expected)


@pytest.fixture
def names_by_case(spark):
    spark.conf.set("spark.sql.caseSensitive", "true")
    yield
    spark.conf.unset("spark.sql.caseSensitive")


def counted(name):
    return [{"feature": name, "values": [{"feature_value": "nurse", "relative_weight": 1.0}]}]


@pytest.mark.parametrize("sensitive, call, message", [
    # with spark.sql.caseSensitive on, a name in another case names no column
    (True, lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "G", "majority": ["m"], "minority": []}, ["job"]),
     "The frame has no column 'G' (spark.sql.caseSensitive is true"),
    (True, lambda f: GroupMappers.find_maj_min_mapping(f, "g", ["f"], ["JOB"], ["g", "job"]),
     "The frame has no column 'JOB' (spark.sql.caseSensitive is true"),
    (True, lambda f: GroupMappers.get_mapping_for_numerical_corr_attr(f, "H"),
     "The frame has no column 'H' (spark.sql.caseSensitive is true"),
    (True, lambda f: ProxySearch.build_correlation_identification_model(f, ["h"], [], "G"),
     "The frame has no column 'G' (spark.sql.caseSensitive is true"),
    (True, lambda f: ProxyGroupCounts.get_correlated_attr_group_counts("g", counted("JOB"), f, f, 6, 0),
     "The frame has no column 'JOB' (spark.sql.caseSensitive is true"),
    # without it, a name that two columns answer to is ambiguous, and one that none does is missing
    (False, lambda f: ProxyGroupCounts.get_correlated_attr_group_counts(
        "g", counted("job"), f.select("*", f.job.alias("JOB")), f, 6, 0),
     "The column name 'job' is ambiguous: the frame has more than one column of that name"),
    (False, lambda f: GroupMappers.get_mapping_for_categorical_corr_attr(f, "title"),
     "The frame has no column 'title' in any case (spark.sql.caseSensitive is false)"),
])
def test_names_that_answer_to_no_column_or_to_several(request, cased, sensitive, call, message):
    if sensitive:
        request.getfixturevalue("names_by_case")
    with pytest.raises(ValueError) as caught:
        call(cased)
    assert str(caught.value).startswith(message)


def renamed_back(result, back):
    """`result` of find_correlated_maj_min with each attribute's name mapped through `back`."""
    return tuple([{**group, "correlations": [{**c, "feature": back[c["feature"]]} for c in group["correlations"]]}
                  for group in side] for side in result)


@pytest.mark.parametrize("names", [
    # names Spark ML would parse: a struct field, a name it cannot read at all
    {"g": "grp.name", "job": "job`title", "h": "height.cm"},
    # the working names of the bucketing and of the counts, and a frame's own bucket column
    {"g": "value", "job": "count", "h": "value_buckets"},
    {"g": "h_buckets", "job": "missing", "h": "h"},
    # the aggregates of the bucketing
    {"g": "min", "job": "max", "h": "count"},
    # names of a str subclass, the protected attribute's handed on alone
    {c: Name(c) for c in ("g", "job", "h")},
])
@pytest.mark.parametrize("details", [
    {"feature": "g", "majority": ["m"], "minority": ["f", "F"]},
    {"feature": "h", "majority": [[1, 3.3]], "minority": [[4.4, 7]]},
])
def test_mapped_under_every_name_a_frame_can_hold(cased, names, details):
    attributes = [c for c in ["g", "job", "h"] if c != details["feature"]]
    expected = GroupMappers.find_correlated_maj_min(cased, details, attributes)
    renamed = cased.toDF(*(names[c] for c in cased.columns))
    got = GroupMappers.find_correlated_maj_min(
        renamed, {**details, "feature": names[details["feature"]]}, [names[a] for a in attributes])
    assert renamed_back(got, {v: k for k, v in names.items()}) == expected
    # both kinds of attribute, each with values, so that the comparison says something
    assert {len(c["values"]) > 0 for c in expected[0][0]["correlations"]} == {True}


# (the frame's column, the name asked for, whether Spark's select finds it). Spark takes a name for
# a column when both lower-case alike under Java's rules and Java's equalsIgnoreCase holds: Python's
# str.lower() agrees with neither everywhere.
SPARK_CASE_RULES = [
    ("i\u0307d", "\u0130d", False),  # "İd" lower-cases to "i̇d" in Python and Java, but is shorter
    ("id", "\u0130d", False),
    ("\u00df", "SS", False),
    ("\u03c3", "\u03c2", False),  # σ, ς
    ("\u00b5", "\u03bc", False),  # micro sign, mu
    ("\u00df", "\u1e9e", True),  # ß, capital sharp s
    ("k", "\u212a", True),  # Kelvin sign
    ("\u03bf\u03b4\u03bf\u03c2", "\u039f\u0394\u039f\u03a3", True),  # οδος, ΟΔΟΣ
    ("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", True),  # a capital sigma lower-cased in the joined call
    ("\u1f80", "\u1f88", True),
    # a sigma before "_" is a final sigma to Python's lower(), not to Java's toLowerCase()
    ("\u03c6\u03c5\u03bb\u03bf\u03c3_\u03c0", "\u03a6\u03a5\u039b\u039f\u03a3_\u03a0", True),
    ("\u03c6\u03c5\u03bb\u03bf\u03c2_\u03c0", "\u03a6\u03a5\u039b\u039f\u03a3_\u03a0", False),
    # after a supplementary cased letter (Deseret), a capital sigma is final when the text stands
    # alone, and Java's lower case of a longer string holding it makes it medial
    ("\U00010400\u03a3", "\U00010428\u03c3", False),
    ("\U00010400\u03a3", "\U00010428\u03c2", True),
]


@pytest.mark.parametrize("others", [["\u540d\u524d", "\u03a9\u03bc\u03ad\u03b3\u03b1"], ["\u540d\u524d", "two\nlines"]],
                         ids=["keys-in-one-call", "keys-one-by-one"])
def test_names_are_found_exactly_as_sparks_select_finds_them(spark, others):
    from pyspark.errors import AnalysisException
    from pyspark.sql import functions as F

    for column, asked, found in SPARK_CASE_RULES:
        # the column between the others, so that its key is never the first of a joined call
        frame = spark.createDataFrame([(1, "v", 2)], ["a", "b", "c"]).toDF(others[0], column, others[1])
        try:
            frame.select(F.col("`" + asked + "`"))
            spark_finds = True
        except AnalysisException:
            spark_finds = False
        assert spark_finds == found, (column, asked)
        if found:
            assert GroupMappers.get_mapping_for_categorical_corr_attr(frame, asked) == [
                {"feature_value": "v", "relative_weight": 1.0}]
        else:
            with pytest.raises(ValueError, match="The frame has no column"):
                GroupMappers.get_mapping_for_categorical_corr_attr(frame, asked)


def test_a_list_of_names_is_found_as_spark_finds_each_name(spark):
    # "\U00010400\u03a3" asked after another text must still find the column Spark finds, "\U00010428\u03c2"
    frame = spark.createDataFrame(
        [("m", "x", "s", "a"), ("m", "x", "s", "a"), ("f", "y", "s", "b"), ("f", "y", "t", "b")],
        ["p", "\u03c9", "\U00010428\u03c3", "\U00010428\u03c2"])
    details = {"feature": "p", "majority": ["m"], "minority": ["f"]}
    expected = GroupMappers.find_correlated_maj_min(frame, details, ["\u03c9", "\U00010428\u03c2"])
    got = GroupMappers.find_correlated_maj_min(frame, details, ["\u03a9", "\U00010400\u03a3"])
    assert renamed_back(got, {"\u03a9": "\u03c9", "\U00010400\u03a3": "\U00010428\u03c2"}) == expected
    assert expected[0][0]["correlations"][1]["values"] != GroupMappers.find_correlated_maj_min(
        frame, details, ["\u03c9", "\U00010428\u03c3"])[0][0]["correlations"][1]["values"]


@pytest.fixture(scope="module")
def kinds(spark):
    rows = [(["a", "b"][i % 2], datetime.date(2020, 1, 1 + i % 3), bytes([i % 2]), [i], float(i), float(i % 4))
            for i in range(12)]
    return spark.createDataFrame(rows, "g string, born date, photo binary, tags array<int>, x double, y double")


def stored(feature, *values):
    return [{"feature": feature, "values": [{"feature_value": v, "relative_weight": 0.5} for v in values]}]


DAY = datetime.date(2020, 1, 1)


@pytest.mark.parametrize("call, error, message", [
    # Spark ML's refusals of a column's type, in Spark's words, under the caller's column names
    (lambda f: ProxySearch.build_correlation_identification_model(f, ["x", "born"], [], "y"), "illegal",
     r"Data type date of column born is not supported\."),
    (lambda f: ProxySearch.build_correlation_identification_model(f, ["born", "x"], ["born"], "g"), "illegal",
     r"requirement failed: The input column born must be either string type or numeric type, but got DateType\."),
    (lambda f: ProxySearch.build_correlation_identification_model(f, ["x"], [], "photo"), "illegal",
     r"requirement failed: Column photo must be of type numeric but was actually of type binary\."),
    (lambda f: GroupMappers.get_mapping_for_numerical_corr_attr(f, "tags"), "illegal",
     r"requirement failed: Column tags must be of type numeric but was actually of type array<int>\."),
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts("g", stored("born", [1, 2]), f, f, 12, 0), "illegal",
     r"requirement failed: Column born must be of type numeric but was actually of type date\."),
    # a timestamp no Python datetime holds is told under the caller's column
    (lambda f: GroupMappers.get_mapping_for_categorical_corr_attr(
        f.selectExpr("make_timestamp_ntz(10000, 1, 2, 3, 4, 5) as `valid to`"), "valid to"), ValueError,
     r"Column 'valid to' holds a timestamp outside the years 1 to 9999, .*"),
    # a list is no category
    (lambda f: GroupMappers.get_mapping_for_categorical_corr_attr(f, "tags"), ValueError,
     r"Argument 'correlated_attribute' names the column 'tags' of type array<int>, whose values are no categories.*"),
    # a numeric protected attribute's groups are ranges, on either side and through either entry
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "x", "majority": [3.0], "minority": [[5.0, 9.0]]},
                                                    ["g"]), ValueError,
     r"The numeric protected attribute 'x' takes \[low, high\] ranges as groups, but "
     r"protected_attribute_details\['majority'\]\[0\] is a float"),
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "born", "majority": [[DAY, DAY]], "minority": [DAY]},
                                                    ["g"]), ValueError,
     r".* but protected_attribute_details\['minority'\]\[0\] is a date"),
    (lambda f: GroupMappers.find_maj_min_mapping(f, "photo", [b"\x00\x01"], ["g"], ["g"]), ValueError,
     r"The binary protected attribute 'photo' takes \[low, high\] ranges as groups, but maj_min\[0\] is a bytes"),
    # categories stored for a numeric column are no bins, and bins stored for a text column no categories
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts(
        "g", stored("x", *(v["feature_value"] for v in GroupMappers.get_mapping_for_categorical_corr_attr(f, "x"))),
        f, f, 12, 0), ValueError,
     r"Stored bins of the correlated attribute 'x' cannot be counted: a numeric attribute's stored values are "
     r"\[low, high\] bins of numbers, but value 0 of its \"values\" is a float"),
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts("g", stored("g", "a", [0, 1]), f, f, 12, 0),
     ValueError, r"Stored values of the correlated attribute 'g' cannot be counted: .* value 1 of its \"values\" is a "
                 r"list"),
    # a str subclass is read as its text wherever an error names it: its own methods never run
    (lambda f: GroupMappers.get_mapping_for_numerical_corr_attr(f, Loud("tags")), "illegal",
     r"requirement failed: Column tags must be of type numeric but was actually of type array<int>\."),
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts("g", stored(Loud("x"), "a"), f, f, 12, 0), ValueError,
     r"Stored bins of the correlated attribute 'x' cannot be counted: .* value 0 of its \"values\" is a str"),
    # a label column without any value
    (lambda f: ProxySearch.build_correlation_identification_model(f.selectExpr("*", "cast(null as string) as nul"),
                                                                  ["x"], [], "nul"), ValueError,
     r"Argument 'label_column' names the column 'nul', which holds no value: the model learns the label from the rows "
     r"that hold one"),
    (lambda f: ProxySearch.build_correlation_identification_model(f.where("x < 0"), ["x"], [], "y"), ValueError,
     r"Argument 'label_column' names the column 'y', which holds no value: the model learns the label from the rows "
     r"that hold one"),
    # a numeric protected attribute's bounds are numbers, a categorical one's groups single values
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "x", "majority": [["a", "b"]], "minority": []},
                                                    ["g"]), ValueError,
     r".* but protected_attribute_details\['majority'\]\[0\] is a list holding a str"),
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "g", "majority": ["a"], "minority": [["a", "b"]]},
                                                    ["x"]), ValueError,
     r"The categorical protected attribute 'g' takes single values as groups, but "
     r"protected_attribute_details\['minority'\]\[0\] is a list of 2"),
    # stored "values" that are no list of records, told before any entry is counted
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts(
        "g", stored("x", [0, 1]) + [{"feature": "g", "values": "ab"}], f, f, 12, 0), TypeError,
     r"Argument 'group_correlations': entry 1 \(the correlated attribute 'g'\) has \"values\" of incorrect type "
     r"\(expected list, got str\)"),
    # an ML vector is no category, and no Python value holds an interval of months
    (lambda f: GroupMappers.get_mapping_for_categorical_corr_attr(
        f.select(__import__("pyspark.ml.functions").ml.functions.array_to_vector("tags").alias("v")), "v"), ValueError,
     r"Argument 'correlated_attribute' names the column 'v' of type vector, whose values are no categories.*"),
    (lambda f: GroupMappers.get_mapping_for_categorical_corr_attr(f.selectExpr("make_ym_interval(1, 2) as span"),
                                                                  "span"), ValueError,
     r"Argument 'correlated_attribute' names the column 'span' of type interval year to month, whose values no "
     r"Python value holds: .*"),
    # groups a boolean, date or timestamp column cannot hold, and numbers Spark cannot take, on any column
    (lambda f: GroupMappers.find_correlated_maj_min(f.selectExpr("*", "g = 'a' as flag"),
                                                    {"feature": "flag", "majority": ["yes", "maybe"], "minority": [1]},
                                                    ["x"]), ValueError,
     r"The protected attribute 'flag' is a column of type boolean, which cannot hold "
     r"protected_attribute_details\['majority'\]\[1\]: a str that Spark reads as no boolean \(it takes .*\)"),
    (lambda f: GroupMappers.find_correlated_maj_min(f.selectExpr("*", "g = 'a' as flag"),
                                                    {"feature": "flag", "majority": [True], "minority": [1]}, ["x"]),
     ValueError, r".* cannot hold protected_attribute_details\['minority'\]\[0\]: an int, which Spark does not "
                 r"compare with a boolean"),
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "born", "majority": [["2020-01-01", "2020-01-02"]],
                                                        "minority": [["a", "b"]]}, ["g"]), ValueError,
     r"The protected attribute 'born' is a column of type date, which cannot hold "
     r"protected_attribute_details\['minority'\]\[0\]: its bound 0 is a str that Spark reads as no date \(.*\)"),
    # a text Spark cannot read is told before a later bound that is no real number, or a later group whose own code
    # fails
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "born", "majority": [["2020-01-01", "a"]],
                                                        "minority": [Unmeasured()]}, ["g"]), ValueError,
     r".* 'born' is a column of type date, which cannot hold protected_attribute_details\['majority'\]\[0\]: its "
     r"bound 1 is a str that Spark reads as no date \(.*\)"),
    (lambda f: GroupMappers.find_maj_min_mapping(f, "born", [["2020-01-01", "2020-01-02"], ["a", 1j]], ["g"], ["g"]),
     ValueError, r".* 'born' is a column of type date, which cannot hold maj_min\[1\]: its bound 0 is a str that "
                 r"Spark reads as no date \(.*\)"),
    (lambda f: GroupMappers.find_maj_min_mapping(f.selectExpr("*", "cast(born as timestamp) as at"), "at",
                                                 [[DAY, "2020-01-01 08:30"], ["12:00", "2020-02-30"]], ["g"], ["g"]),
     ValueError, r"The protected attribute 'at' is a column of type timestamp, which cannot hold maj_min\[1\]: its "
                 r"bound 1 is a str that Spark reads as no timestamp \(.*\)"),
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "x", "majority": [[0, 1j]], "minority": []}, ["g"]),
     ValueError, r"The protected attribute 'x' is a column of type double, which cannot hold "
                 r"protected_attribute_details\['majority'\]\[0\]: its bound 1 is a complex, which is no real number "
                 r"Spark takes"),
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "g", "majority": ["a", 1j], "minority": []}, ["x"]),
     ValueError, r".* 'g' is a column of type string, which cannot hold protected_attribute_details\['majority'\]\[1\]: "
                 r"a complex, which is no real number Spark takes"),
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "g", "majority": [], "minority": [DAY, "\udfff"]},
                                                    ["x"]), ValueError,
     r"The protected attribute 'g' is a column of type string, which cannot hold "
     r"protected_attribute_details\['minority'\]\[1\]: a str holding a lone surrogate, which no Spark text holds"),
    (lambda f: GroupMappers.find_correlated_maj_min(
        f, {"feature": "x", "majority": [[0, __import__("decimal").Decimal("1E+400")]], "minority": []}, ["g"]),
     ValueError, r".* 'x' is a column of type double, which cannot hold protected_attribute_details\['majority'\]\[0\]: "
                 r"its bound 1 is a Decimal, which is past the numbers Spark takes"),
    # ranges that select no row: the wrong way round, or with a NaN bound
    (lambda f: GroupMappers.find_correlated_maj_min(f, {"feature": "x", "majority": [[0, 5]], "minority": [[9, 5.5]]},
                                                    ["g"]), ValueError,
     r"The numeric protected attribute 'x' takes \[low, high\] ranges as groups, but "
     r"protected_attribute_details\['minority'\]\[0\] is a list whose low bound lies above its high bound"),
    (lambda f: GroupMappers.find_maj_min_mapping(f, "x", [(0, float("nan"))], ["g"], ["g"]), ValueError,
     r"The numeric protected attribute 'x' takes \[low, high\] ranges as groups, but maj_min\[0\] is a tuple whose "
     r"bound 1 is NaN"),
    (lambda f: ProxyGroupCounts.get_correlated_attr_group_counts("g", stored("x", [0, 1j]), f, f, 12, 0), ValueError,
     r"Stored bins of the correlated attribute 'x' cannot be counted: .* value 0 of its \"values\" is a list holding "
     r"a complex"),
])
def test_errors_name_the_callers_argument_and_column(kinds, call, error, message):
    from pyspark.errors import IllegalArgumentException

    with pytest.raises(IllegalArgumentException if error == "illegal" else error) as caught:
        call(kinds)
    assert re.fullmatch(message, str(caught.value))
    if error == "illegal":
        # Spark's own error, naming the working column, stays attached
        assert isinstance(caught.value.__context__, IllegalArgumentException)


# texts as Spark 4 casts them: trimmed of ASCII spaces and controls, any case for booleans, dates
# with anything after the day, timestamps with a zone or a time alone; years past Python's 9999
CAST_TEXTS = ["true", " No\t", "YES", "1", "maybe", "", "2020", "2020-1-5", "2020-01-01 08:30:00",
              "2020-01-01T08:30:00Z", "+2020-01-01", "2020-02-30", "12:00", "T12:00:00", "2020-01-01 junk", "a",
              "+200000-01-01", "2020-01-01T08:30:00+01:00", "2020-01-01T08:30:00 Europe/Paris", "2020-01-01\x00"]


def test_group_texts_are_refused_where_sparks_cast_refuses_them(kinds, count_spark_jobs):
    from pyspark.sql import functions as F

    frame = kinds.selectExpr("x", "g = 'a' as flag", "born", "cast(born as timestamp) as at",
                             "cast(born as timestamp_ntz) as local")
    types = {"flag": "boolean", "born": "date", "at": "timestamp", "local": "timestamp_ntz"}
    row = frame.sparkSession.range(1).select([F.lit(t).try_cast(tp).isNotNull().alias(f"{c}{i}")
                                              for c, tp in types.items() for i, t in enumerate(CAST_TEXTS)]).first()
    spark_takes = {(c, t): row[f"{c}{i}"] for c in types for i, t in enumerate(CAST_TEXTS)}

    def taken(column, text):
        try:
            GroupMappers.find_maj_min_mapping(frame, column, [text if column == "flag" else [text, text]], [], ["flag"])
            return True
        except ValueError:
            return False

    got, jobs = count_spark_jobs(lambda: {key: taken(*key) for key in spark_takes})
    assert got == spark_takes and jobs == 0
    assert {t for (c, t), ok in spark_takes.items() if c == "flag" and ok} == {"true", " No\t", "YES", "1"}
    # Outside ANSI rules Spark reads such a text as null, which selects no row: nothing is refused.
    conf = frame.sparkSession.conf
    before = conf.get("spark.sql.ansi.enabled")
    conf.set("spark.sql.ansi.enabled", "false")
    try:
        assert taken("flag", "maybe") and taken("born", "a")
        # the setting as Spark reads it: trimmed, in any case
        conf.set("spark.sql.ansi.enabled", " FaLsE\t")
        assert taken("flag", "maybe")
        conf.set("spark.sql.ansi.enabled", " TRUE ")
        assert not taken("flag", "maybe") and not taken("born", "a")
    finally:
        conf.set("spark.sql.ansi.enabled", before)


@pytest.fixture(scope="module")
def held(spark):
    """One column of each type a group is compared with; texts that read as other values' texts, and doubles
    past Spark's 64-bit literals."""
    rows = [("True", 1, 2.0 ** 70, True, DAY, "a"), ("25", 2, 2.0 ** 64, False, datetime.date(2020, 1, 2), "b"),
            ("2020-01-01", 3, 2.5, True, datetime.date(2020, 1, 3), "a"),
            ("2020-01-01 08:30:00", 4, 3.0, False, DAY, "b"), ("m", 25, 3.0, None, None, "a")]
    from pyspark.ml.functions import array_to_vector

    frame = spark.createDataFrame(rows, "t string, n bigint, x double, flag boolean, born date, y string")
    return frame.selectExpr("*", "cast(born as timestamp) as at", "cast(y as binary) as photo",
                            "make_dt_interval(cast(n as int)) as span", "array(n) as tags",
                            "parse_json(cast(n as string)) as vr", "null as nothing",
                            "make_interval(0, cast(n as int)) as months").withColumn("vec", array_to_vector("tags"))


def mapped(frame, column, groups, categorical=True):
    """{given group: the values of y among its rows} of find_maj_min_mapping."""
    got = GroupMappers.find_maj_min_mapping(frame, column, groups, ["y"], ["y"] + ([column] if categorical else []))
    return [sorted(weights(m["correlations"][0]["values"])) for m in got]


@pytest.mark.parametrize("column, group, categorical, fault", [
    # a text attribute takes every real number and date as its text; a text no Spark text holds is refused
    ("t", "\ud800", True, r"a str holding a lone surrogate, which no Spark text holds"),
    # a numeric attribute listed as categorical takes numbers and the texts Spark's cast reads as its numbers
    ("n", "m", True, r"a str that Spark reads as no bigint \(it takes whole numbers such as 25 or -3\)"),
    ("n", "2.5", True, r"a str that Spark reads as no bigint \(it takes whole numbers such as 25 or -3\)"),
    ("x", "1e", True, r"a str that Spark reads as no double \(it takes numbers such as 25, -2.5 or 1e6\)"),
    ("n", True, True, r"a bool, which Spark does not compare with a bigint"),
    ("n", __import__("numpy").bool_(True), True, r"a bool_?, which Spark does not compare with a bigint"),
    ("n", DAY, True, r"a date, which Spark does not compare with a bigint"),
    ("x", datetime.datetime(2020, 1, 1), True, r"a datetime, which Spark does not compare with a double"),
    ("n", b"a", True, r"a bytes, which Spark does not compare with a bigint"),
    ("n", datetime.time(1), True, r"a time, which Spark does not compare with a bigint"),
    ("n", datetime.timedelta(1), True, r"a timedelta, which Spark does not compare with a bigint"),
    # boolean, date and timestamp attributes
    ("born", [__import__("numpy").bool_(True), DAY], False, r"its bound 0 is a bool_?, which Spark does not compare "
                                                            r"with a date"),
    ("at", [DAY, __import__("numpy").bool_(False)], False, r"its bound 1 is a bool_?, which Spark does not compare "
                                                           r"with a timestamp"),
    ("flag", datetime.time(1), True, r"a time, which Spark does not compare with a boolean"),
    ("flag", datetime.timedelta(1), True, r"a timedelta, which Spark does not compare with a boolean"),
    ("born", [datetime.time(1), DAY], False, r"its bound 0 is a time, which Spark does not compare with a date"),
    ("at", [DAY, datetime.timedelta(1)], False, r"its bound 1 is a timedelta, which Spark does not compare with a "
                                                r"timestamp"),
    ("flag", "\ud800", True, r"a str holding a lone surrogate, which no Spark text holds"),
    ("born", ["2020-01-01", "\ud800"], False, r"its bound 1 is a str holding a lone surrogate, which no Spark text "
                                              r"holds"),
    ("born", [__import__("numpy").datetime64("20000-01-01"), DAY], False,
     r"its bound 0 is a datetime64 outside the years 1 to 9999"),
    # binary, interval and array attributes
    ("photo", 1, True, r"an int, which Spark does not compare with a binary"),
    ("span", "1 day", True, r"a str, which Spark does not compare with an interval day to second"),
    ("tags", 1, True, r"an int, which Spark does not compare with an array<bigint>"),
    # numbers past what Spark's literals and doubles take
    ("x", [0, 2 ** 1100], False, r"its bound 1 is an int, which is past the numbers Spark takes"),
    ("n", __import__("decimal").Decimal("1E+400"), True, r"a Decimal, which is past the numbers Spark takes"),
    ("flag", __import__("decimal").Decimal("-1E+400"), True, r"a Decimal, which is past the numbers Spark takes"),
    ("n", __import__("decimal").Decimal("1E-400"), True, r"a Decimal, which is closer to 0 than the numbers Spark "
                                                          r"takes"),
    ("x", [__import__("decimal").Decimal("-1E-400"), 1], False, r"its bound 0 is a Decimal, which is closer to 0 than "
                                                                 r"the numbers Spark takes"),
    # numpy durations are the timedeltas they are; values of no type a column holds, on every column
    ("n", __import__("numpy").timedelta64(1, "D"), True, r"a timedelta64, which Spark does not compare with a bigint"),
    ("span", __import__("numpy").timedelta64(1, "M"), True, r"a timedelta64, which Spark does not compare with an "
                                                            r"interval day to second"),
    ("span", __import__("numpy").timedelta64(10 ** 12, "D"), True, r"a timedelta64, which is past the durations Spark "
                                                                  r"takes"),
    # Spark's durations are microseconds in 64 bits: about 106,751,991 days either way
    ("span", datetime.timedelta.max, True, r"a timedelta, which is past the durations Spark takes"),
    ("span", [datetime.timedelta(0), datetime.timedelta(days=200_000_000)], False,
     r"its bound 1 is a timedelta, which is past the durations Spark takes"),
    ("t", __import__("uuid").UUID(int=1), True, r"an? UUID, which Spark does not compare with a string"),
    ("photo", memoryview(b"a"), True, r"a memoryview, which Spark does not compare with a binary"),
    ("born", [DAY, object()], False, r"its bound 1 is an object, which Spark does not compare with a date"),
    # variant and void attributes take the group of missing values only
    ("vr", "2", True, r"a str, which Spark does not compare with a variant"),
    ("vr", 2, True, r"an int, which Spark does not compare with a variant"),
    ("nothing", datetime.time(1), True, r"a time, which Spark does not compare with a void"),
    ("months", 1, True, r"an int, which Spark does not compare with an interval"),
    ("vec", 1, True, r"an int, which Spark does not compare with a vector"),
])
def test_groups_a_column_cannot_hold_are_refused_before_any_job(held, count_spark_jobs, column, group, categorical,
                                                                fault):
    first = (None if categorical else [DAY, DAY] if column in ("born", "at") else
             [datetime.timedelta(0)] * 2 if column == "span" else [0, 1])

    def refusal():
        with pytest.raises(ValueError) as caught:
            mapped(held, column, [first, group], categorical)
        return str(caught.value)

    message, jobs = count_spark_jobs(refusal)
    # the whole message is fixed text: no value of the data or of the group shows
    assert re.fullmatch(rf"The protected attribute '{column}' is a column of type "
                        rf"{re.escape(dict(held.dtypes)[column])}, which cannot hold maj_min\[1\]: {fault}", message)
    assert jobs == 0


@pytest.mark.parametrize("column, low, high, fault", [
    ("x", 2.5, 2, "whose low bound lies above its high bound"),
    ("n", __import__("decimal").Decimal("2.5"), 2, "whose low bound lies above its high bound"),
    ("born", datetime.date(2020, 1, 2), datetime.datetime(2020, 1, 1, 12), "whose low bound lies above its high bound"),
    ("at", __import__("numpy").datetime64("2020-01-02"), DAY, "whose low bound lies above its high bound"),
    ("t", "b", "a", "whose low bound lies above its high bound"),
    ("span", __import__("numpy").timedelta64(2, "D"), datetime.timedelta(1), "whose low bound lies above its high "
                                                                             "bound"),
    ("flag", True, False, "whose low bound lies above its high bound"),
    # times and durations by their exact values, finer than Spark's microsecond too
    ("span", __import__("numpy").timedelta64(2, "ns"), __import__("pandas").Timedelta(1, "ns"),
     "whose low bound lies above its high bound"),
    ("span", __import__("numpy").timedelta64(2, "fs"), __import__("numpy").timedelta64(1999, "as"),
     "whose low bound lies above its high bound"),
    ("at", __import__("numpy").datetime64("2020-01-01T01:00:00.000001002"),
     __import__("pandas").Timestamp("2020-01-01T01:00:00.000001001"), "whose low bound lies above its high bound"),
    # texts in the order Spark's cast reads them, beside a date too
    ("born", "2000-01-18", "2000-01-10", "whose low bound lies above its high bound"),
    ("at", "2020-01-02", DAY, "whose low bound lies above its high bound"),
    ("at", "2020-01-01 08:30", "2020-01-01T08:29:59", "whose low bound lies above its high bound"),
    ("flag", "yes", "0", "whose low bound lies above its high bound"),
    ("x", __import__("numpy").float32("nan"), 1, "whose bound 0 is NaN"),
    # a NaN bound selects nothing on a text attribute either
    ("t", 0, float("nan"), "whose bound 1 is NaN"),
    # nor does a missing bound, as the in-memory group entries refuse it
    ("t", "a", None, "whose bound 1 is missing"),
    ("born", datetime.date(2020, 1, 2), __import__("pandas").NaT, "whose bound 1 is missing"),
])
def test_ranges_that_select_no_row_are_refused_before_any_job(held, count_spark_jobs, column, low, high, fault):
    def refusal():
        with pytest.raises(ValueError) as caught:
            mapped(held, column, [[low, low] if fault.endswith(("1 is NaN", "1 is missing")) else [high, high], [low, high]], False)
        return str(caught.value)

    message, jobs = count_spark_jobs(refusal)
    # the column's own kind
    kind = {"born": "date", "at": "timestamp", "t": "text", "span": "interval", "flag": "boolean"}.get(column, "numeric")
    assert message == (f"The {kind} protected attribute '{column}' takes [low, high] ranges as groups, but maj_min[1] "
                       f"is a list {fault}")
    assert jobs == 0


def test_ranges_are_ordered_as_spark_compares_their_bounds(held):
    import decimal

    # equal as the doubles a double attribute is compared with, and equal instants
    assert mapped(held, "x", [[decimal.Decimal("2.5" + "0" * 30 + "1"), 2.5]], False) == [[("a", 1.0)]]
    assert mapped(held, "born", [[DAY, datetime.datetime(2020, 1, 1)]], False) == [[("a", 0.5), ("b", 0.5)]]


def test_a_text_attribute_reads_other_groups_as_their_texts(held):
    import numpy as np

    # as the in-memory group counts read them: the number 25 is the text "25"; bytes are compared as Spark does
    given = [True, 25, np.int64(25), DAY, np.datetime64("2020-01-01"), datetime.datetime(2020, 1, 1, 8, 30), b"m"]
    texts = ["True", "25", "25", "2020-01-01", "2020-01-01", "2020-01-01 08:30:00", "m"]
    assert mapped(held, "t", given) == mapped(held, "t", texts)
    assert all(mapped(held, "t", given))
    assert mapped(held, "t", [[20, 30]], False) == mapped(held, "t", [["20", "30"]], False) == [[("a", 0.3333), ("b", 0.6667)]]


def test_numbers_past_sparks_literals_are_compared_by_value(held):
    import decimal

    import numpy as np

    assert mapped(held, "x", [[2 ** 70, 2 ** 70], [np.uint64(2 ** 64 - 1)] * 2, [np.longdouble(2.5)] * 2], False) == \
        mapped(held, "x", [[2.0 ** 70] * 2, [2.0 ** 64] * 2, [2.5, 2.5]], False) == [[("a", 1.0)], [("b", 1.0)], [("a", 1.0)]]
    assert mapped(held, "x", [2 ** 70]) == [[("a", 1.0)]]
    # an integral column holds none of the numbers past 64 bits; a Decimal past 38 digits is the number it is
    assert mapped(held, "n", [2 ** 70, np.uint64(2 ** 64 - 1), -2 ** 64, decimal.Decimal("25." + "0" * 40),
                              np.uint64(25)]) == [[], [], [], [("a", 1.0)], [("a", 1.0)]]


def test_numpy_dates_and_pandas_missing_values_are_read_as_python_ones(held):
    import numpy as np
    import pandas as pd

    assert mapped(held, "born", [[np.datetime64("2020-01-01"), np.datetime64("2020-01-02T12:00")]], False) == \
        mapped(held, "born", [[DAY, datetime.datetime(2020, 1, 2, 12)]], False) == [[("a", 0.3333), ("b", 0.6667)]]
    # a bound finer than Spark's microsecond: a low one rounded up, a high one down
    assert mapped(held, "at", [[np.datetime64("2020-01-02T00:00:00.000000001"), np.datetime64("2020-01-03", "D")]],
                  False) == mapped(held, "at", [[datetime.datetime(2020, 1, 2, 0, 0, 0, 1), datetime.date(2020, 1, 3)]],
                                   False) == [[("a", 1.0)]]
    for column in ("flag", "born", "t"):
        got = GroupMappers.find_maj_min_mapping(held, column, [pd.NA, pd.NaT, np.datetime64("NaT")], ["y"],
                                                ["y", column])
        assert [m["feature_value"] for m in got] == [None, None, None]
        assert mapped(held, column, [pd.NA]) == mapped(held, column, [None])
    json.dumps(got)
    # numpy durations on a day-time interval attribute, as a group and as bounds; numpy's NaT of durations is None
    assert mapped(held, "span", [np.timedelta64(1, "D"), np.timedelta64(2 * 86400, "s"), np.timedelta64("NaT")]) == \
        mapped(held, "span", [datetime.timedelta(1), datetime.timedelta(2), None]) == [[("a", 1.0)], [("b", 1.0)], []]
    assert mapped(held, "span", [[np.timedelta64(2, "D"), np.timedelta64(3 * 24, "h")]], False) == \
        [[("a", 0.5), ("b", 0.5)]]


class Shown(float):
    """A float that prints as another number, and compares as none."""

    def __repr__(self):
        return "0.0"

    __str__ = __repr__

    def __eq__(self, other):
        return False

    __hash__ = float.__hash__


class Moved(datetime.datetime):
    """A datetime whose own time tuples tell another day."""

    def timetuple(self):
        return datetime.datetime(1999, 1, 1).timetuple()

    def utctimetuple(self):
        return datetime.datetime(1999, 1, 1).utctimetuple()


def test_groups_are_compared_by_their_exact_values(spark, held):
    import decimal

    import numpy as np
    import pandas as pd

    # a time or duration finer than Spark's microsecond meets no row as a single value; bounds round inward
    one_day = 86400 * 10 ** 9
    assert mapped(held, "span", [pd.Timedelta(1, "ns"), np.timedelta64(one_day + 1, "ns"), np.timedelta64(one_day, "ns"),
                                 np.timedelta64(one_day * 10 ** 3, "ps"), np.timedelta64(1, "as")]) == \
        [[], [], [("a", 1.0)], [("a", 1.0)], []]
    assert mapped(held, "span", [[np.timedelta64(one_day - 1, "ns"), np.timedelta64(one_day, "ns")],
                                 [pd.Timedelta(one_day + 1, "ns"), np.timedelta64(2 * one_day + 999, "ns")],
                                 [np.timedelta64(one_day + 1, "ns"), np.timedelta64(one_day + 2, "ns")]], False) == \
        [[("a", 1.0)], [("b", 1.0)], []]
    assert mapped(held, "at", [pd.Timestamp("2020-01-01 00:00:00.000000001"), pd.Timestamp("2020-01-02")]) == \
        [[], [("b", 1.0)]]
    # durations past a few centuries, exact to the microsecond (a float of seconds is not)
    far = datetime.timedelta(days=100_000_000, microseconds=999_999)
    frame = spark.createDataFrame([(far, "a"), (far - datetime.timedelta(microseconds=1), "b")],
                                  "span interval day to second, y string")
    assert mapped(frame, "span", [far]) == mapped(frame, "span", [[far, far]], False) == [[("a", 1.0)]]
    # subclasses as the values they are, whatever their own code says
    assert mapped(held, "x", [Shown(2.5)]) == [[("a", 1.0)]]
    assert mapped(held, "x", [[Shown(2.5), Shown(3.0)]], False) == [[("a", 0.6667), ("b", 0.3333)]]
    assert mapped(held, "at", [Moved(2020, 1, 2)]) == [[("b", 1.0)]]
    # nulls lie in no range, whatever its bounds
    nulls = spark.createDataFrame([(1, "a"), (None, "b")], "n bigint, y string").selectExpr(
        "n", "cast(n as tinyint) as small", "y")
    for column in ("n", "small"):
        assert mapped(nulls, column, [[-2 ** 70, 2 ** 70], [-decimal.Decimal(2) ** 70, 2.0 ** 70], [2 ** 70, 2 ** 71]],
                      False) == [[("a", 1.0)], [("a", 1.0)], []]

"""SinglePassMiner's partition function: the partial results of each chunk, against the
straightforward pandas form, and its edge cases."""
import logging
import math

import pyarrow as pa
import pytest

from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import _BatchCounter

from miner_helpers import LOGGER, make_miner, numeric_column, random_rows
from pandas_form import pandas_partition

PHASES = ["Numeric Range Constraints", "Categorical-Numeric Range Constraints",
          "Categorical-Categorical Distribution Constraints"]


def ordered(value):
    """Mappings as lists of items (recursively), so that comparisons also check key order and
    the type of every key and value."""
    if isinstance(value, dict):
        return [(type(k), k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return (type(value), value)


@pytest.mark.parametrize("rows, seed, null_share", [
    (1, 1, 0.0), (57, 2, 0.5), (3000, 3, 0.05), (10001, 4, 0.01), (20500, 5, 0.2),
])
def test_equals_pandas_form_on_random_chunks(rows, seed, null_share):
    miner = make_miner()
    data = random_rows(rows, seed, null_share)
    assert ordered(miner(iter(data))) == ordered(pandas_partition(miner, iter(data)))


def test_equals_pandas_form_with_many_categories_and_buckets():
    # Enough categories and buckets that the counting leaves its dense tables.
    buckets = {"x": [(i, i + 1) for i in range(300)]}
    miner = make_miner(
        columns=["c", "d", "x_buckets"], bucket_columns=["x_buckets"], buckets=buckets,
        categorical_columns=["c", "d"], categorical_categories={"c": list(range(0, 400, 2))},
        numerical_range_columns=[numeric_column("x", True)],
        catcat_distribution_columns=[("c", "d"), ("d", "c")])
    data = [(i % 400, f"d{(i * 7) % 450}", None if i % 13 == 0 else float(i % 301))
            for i in range(9000)]
    assert ordered(miner(iter(data))) == ordered(pandas_partition(miner, iter(data)))


def logged(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def phase_lines(messages):
    return [m.rsplit(", ", 1)[0] for _, m in messages if ": Start, " in m or ": Complete, " in m]


def test_empty_partition_gives_no_entries(caplog):
    miner = make_miner()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert miner(iter([])) == []
    assert logged(caplog) == [("INFO", "We are in partition function"),
                              ("DEBUG", f"Columns: {miner.columns}")]


def test_chunks_of_10000_rows_each_with_its_own_entries_and_lines(caplog):
    miner = make_miner()
    data = random_rows(10001, 7)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = miner(iter(data))
    per_chunk = 3 + 3 * 4 + 4  # value spans, grouped spans (4 categorical x 3 numeric), pairs
    assert len(result) == 2 * per_chunk
    assert [p["pair_frequency_rule"]["row_count"] for p in result if "pair_frequency_rule" in p] == \
        [10000] * 4 + [1] * 4
    messages = logged(caplog)
    assert [m for level, m in messages if m.isdigit()] == ["10000", "1"]
    starts = [f"{phase}: Start" for phase in PHASES]
    completes = [f"{phase}: Complete" for phase in PHASES]
    assert phase_lines(messages) == [line for pair in zip(starts, completes) for line in pair] * 2
    stamp = messages[2][1].rsplit(", ", 1)[1]
    assert stamp.endswith(".") and stamp[10] == "T"


def test_rows_are_read_lazily_chunk_by_chunk(caplog):
    pulled = []

    def rows():
        for i, row in enumerate(random_rows(25000, 8)):
            pulled.append(i)
            yield row

    seen_at_first_count = []

    class Probe(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "10000" and not seen_at_first_count:
                seen_at_first_count.append(len(pulled))

    probe = Probe()
    logging.getLogger(LOGGER).addHandler(probe)
    try:
        with caplog.at_level(logging.INFO, logger=LOGGER):
            make_miner()(rows())
    finally:
        logging.getLogger(LOGGER).removeHandler(probe)
    assert seen_at_first_count[0] <= 10001 and len(pulled) == 25000


def test_without_bucket_columns_the_phase_lines_remain(caplog):
    miner = make_miner(bucket_columns=[], buckets={})
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = miner(iter(random_rows(5, 9)))
    assert not any("value_span_rule" in p or "grouped_span_rule" in p for p in result)
    messages = logged(caplog)
    assert phase_lines(messages)[:2] == [f"{PHASES[0]}: Start", f"{PHASES[0]}: Complete"]
    not_found = [m for _, m in messages if m.endswith("not found in []")]
    assert not_found[0] == "x_buckets not found in []" and len(not_found) == 4 * 3
    # Frequent categories, but neither a bucketed numeric column nor a pair to count them for.
    assert make_miner(bucket_columns=[], buckets={}, catcat_distribution_columns=[])(iter(random_rows(5, 9))) == []


def test_null_buckets_and_category_edge_cases():
    miner = make_miner(columns=["c", "x", "x_buckets", "y_buckets"],
                       bucket_columns=["x_buckets", "y_buckets"],
                       buckets={"x": [(0, 5), (5, 10)], "y": [(0.0, 1.0)]},
                       categorical_columns=["c"], categorical_categories={"c": ["a", "b", "q"]},
                       numerical_range_columns=[numeric_column("x", True), numeric_column("y", False)],
                       catcat_distribution_columns=[])
    rows = [("a", 1, None, 0.0), ("b", 7, 1.0, math.nan), ("z", 3, 0.0, 0.0), ("a", 2, 2.0, None)]
    result = miner(iter(rows))
    assert result[0] == {"value_span_rule": '[{"x_buckets":0.0,"counts":1},'
                                            '{"x_buckets":1.0,"counts":1},{"x_buckets":2.0,"counts":1}]'}
    assert result[1] == {"value_span_rule": '[{"y_buckets":0.0,"counts":2}]'}
    # "a" has a bucketed row only in the invalid-value bucket 2: an empty list, flag written.
    assert result[2]["grouped_span_rule"] == {
        "source_column": "c", "ranges": {"a": [], "b": [{"min": 5, "max": 10, "count": 1}]},
        "target_column": "x", "is_integer": True}
    assert result[3]["grouped_span_rule"] == {
        "source_column": "c", "ranges": {"a": [{"min": 0.0, "max": 1.0, "count": 1}], "b": []},
        "target_column": "y", "is_integer": False}
    # No frequent category in the chunk: an empty mapping and no flag.
    only_rare = miner(iter([("z", 1, 0.0, 0.0)]))
    assert only_rare[2]["grouped_span_rule"] == {"source_column": "c", "ranges": {}, "target_column": "x"}
    assert miner(iter([("a", None, None, None)]))[0] == {"value_span_rule": "[]"}


def test_empty_frequent_categories_give_no_grouped_entries():
    result = make_miner(categorical_categories={})(iter(random_rows(50, 10)))
    assert not any("grouped_span_rule" in p for p in result)
    assert sum("pair_frequency_rule" in p for p in result) == 4


def test_category_keys_and_integer_flag_do_not_depend_on_nulls_of_a_chunk():
    miner = make_miner(columns=["c", "x_buckets"], bucket_columns=["x_buckets"], buckets={"x": [(0, 5)]},
                       categorical_columns=["c"], categorical_categories={"c": [7]},
                       numerical_range_columns=[numeric_column("x", True)],
                       catcat_distribution_columns=[("c", "c")])
    with_null = miner(iter([(7, 0.0), (None, 0.0), (2**62 + 1, 0.0)]))
    without = miner(iter([(7, 0.0)]))
    for result in (with_null, without):
        assert result[1]["grouped_span_rule"]["ranges"] == {"7": [{"min": 0, "max": 5, "count": 1}]}
        assert result[1]["grouped_span_rule"]["is_integer"] is True
    counts = with_null[2]["pair_frequency_rule"]["src_unique_counts"]
    assert list(counts) == [7, 2**62 + 1] and all(type(k) is int for k in counts)
    # A float NaN is a null, never a category.
    nan_rows = miner(iter([(math.nan, 0.0), (7.0, 0.0)]))
    assert nan_rows[2]["pair_frequency_rule"]["src_unique_counts"] == {7.0: 1}


def signed_zero_rows(negative_chunk_starts, n=25000):
    """Rows of (g, h, x_buckets): g alternates a zero and 1.0. The first row of each chunk listed
    holds -0.0, as does every seventh zero; every other zero is 0.0."""
    rows = []
    for i in range(n):
        negative = (i % 10000 == 0 and i // 10000 in negative_chunk_starts) or i % 14 == 6
        g = 1.0 if i % 2 else (-0.0 if negative else 0.0)
        rows.append((g, "a" if i % 3 else "b", float(i % 4 // 2)))
    return rows


def counted_by_the_pass(miner, rows):
    """The partial results of the one-pass counter over the rows as one record batch."""
    counter = _BatchCounter(miner)
    columns = list(zip(*rows))
    batch = pa.RecordBatch.from_arrays(
        [pa.array(columns[0], pa.float64()), pa.array(columns[1]), pa.array(columns[2], pa.float64())],
        names=counter.columns())
    pieces = [tuple(row.values()) for out in counter(iter([batch])) for row in out.to_pylist()]
    return counter.partials(counter.assemble(pieces))


@pytest.mark.parametrize("negative_chunk_starts", [set(), {0}, {1}, {0, 1, 2}])
def test_signed_zeros_of_a_float_category_are_one_category_on_both_roads(negative_chunk_starts):
    miner = make_miner(columns=["g", "h", "x_buckets"], bucket_columns=["x_buckets"],
                       buckets={"x": [(0, 5), (5, 10)]}, categorical_columns=["g"],
                       categorical_categories={"g": [0.0, 1.0]},
                       numerical_range_columns=[numeric_column("x", True)],
                       catcat_distribution_columns=[("g", "h"), ("h", "g")])
    rows = signed_zero_rows(negative_chunk_starts)
    chunked = miner(iter(rows))
    assert len(chunked) == 3 * 4  # three chunks
    texts = []
    for result in (chunked, counted_by_the_pass(miner, rows)):
        for partial in result:
            content = partial.get("pair_frequency_rule")
            if content is None:
                continue
            mappings = [content["src_unique_counts"], content["trgt_unique_counts"],
                        content["actual_joint_counts"], *content["actual_joint_counts"].values()]
            zeros = [key for mapping in mappings for key in mapping if key == 0.0]
            assert zeros and all(math.copysign(1.0, key) == 1.0 for key in zeros)
        (grouped,) = miner.get_grouped_span_rules(result)
        assert list(grouped.content["ranges"]) == ["0.0", "1.0"]
        rules = [grouped, *miner.get_pair_frequency_rules(result)]
        texts.append([repr(rule.to_json()) for rule in rules])
    assert texts[0] == texts[1]


def test_pair_counts_leave_nulls_out_but_count_every_row():
    miner = make_miner(columns=["s", "t"], bucket_columns=[], buckets={}, categorical_columns=[],
                       categorical_categories={}, numerical_range_columns=[],
                       catcat_distribution_columns=[("s", "t")])
    rows = [("b", 2), ("a", None), ("b", 1), (None, 1), ("b", 1), ("a", None), ("b", 3), ("b", 2)]
    (entry,) = miner(iter(rows))
    content = entry["pair_frequency_rule"]
    assert ordered(content) == ordered({
        "source_column": "s", "target_column": "t", "src_unique_counts": {"a": 2, "b": 5},
        "trgt_unique_counts": {1: 3, 2: 2, 3: 1},
        "actual_joint_counts": {"a": {}, "b": {2: 2, 1: 2, 3: 1}}, "row_count": 8})


@pytest.mark.parametrize("overrides, rows, error, text", [
    ({}, [("a",)], ValueError, "10 columns passed, passed data had 1 columns"),
    ({"bucket_columns": ["nope"]}, None, KeyError, "nope"),
    ({"catcat_distribution_columns": [("city", "code", "x")]}, None, ValueError, "too many values to unpack"),
    ({"catcat_distribution_columns": ["c"]}, None, ValueError, "not enough values to unpack"),
    ({"buckets": {}}, None, KeyError, "x"),
])
def test_malformed_input_fails_the_call(overrides, rows, error, text):
    miner = make_miner(**overrides)
    with pytest.raises(error, match=text):
        miner(iter(rows or random_rows(20, 11)))


def test_a_miner_is_not_changed_by_its_call():
    miner = make_miner()
    before = {k: repr(v) for k, v in vars(miner).items()}
    miner(iter(random_rows(30, 12)))
    assert {k: repr(v) for k, v in vars(miner).items()} == before


def test_bucket_texts_as_pandas_writes_them():
    # Names pandas escapes ("/", non-ASCII, quotes), and indices with a fraction or an exponent.
    names = ['a/b é"q_buckets', "plain_buckets"]
    miner = make_miner(columns=names, bucket_columns=names, buckets={}, categorical_columns=[],
                       categorical_categories={}, numerical_range_columns=[], catcat_distribution_columns=[])
    rows = [(2.5, 1.0), (1e20, 1.0), (None, 0.1 + 0.2), (2.5, 3)]
    result = miner(iter(rows))
    assert result == pandas_partition(miner, iter(rows))
    assert result[0]["value_span_rule"].startswith('[{"a\\/b \\u00e9\\"q_buckets":2.5,"counts":2}')

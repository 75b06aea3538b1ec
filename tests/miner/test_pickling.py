"""SinglePassMiner travels to Spark executors: pickling by its dotted path with its whole state,
and a checked state on unpickling."""
import pickle

import pytest
from pyspark import cloudpickle

from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import SinglePassMiner

from miner_helpers import make_miner, random_rows

FIELDS = ["columns", "bucket_columns", "buckets", "cat_columns", "categorical_categories",
          "num_range_columns", "catcat_distribution_columns"]


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_round_trip_keeps_state_and_results(dumps):
    miner = make_miner()
    payload = dumps(miner)
    # The class is referred to by its module path, never pickled by value.
    assert b"vesk_kelo_utils.drift.batch.constraints.single_pass_miner" in payload
    copy = pickle.loads(payload)
    assert type(copy) is SinglePassMiner and list(vars(copy)) == FIELDS
    assert [vars(c) for c in copy.num_range_columns] == [vars(c) for c in miner.num_range_columns]
    assert copy.num_range_columns[0].is_integer is True
    rows = random_rows(200, 21)
    assert copy(iter(rows)) == miner(iter(rows))


def test_state_is_exactly_the_seven_fields():
    miner = make_miner()
    miner.extra = "not shipped"
    assert list(miner.__getstate__()) == FIELDS
    assert not hasattr(pickle.loads(pickle.dumps(miner)), "extra")


def good_state():
    return make_miner().__getstate__()


def with_field(name, value):
    state = good_state()
    state[name] = value
    return state


@pytest.mark.parametrize("state, error, text", [
    (None, TypeError, "must be a dict of its seven fields"),
    ([("columns", [])], TypeError, "must be a dict of its seven fields"),
    ({}, ValueError, "must hold exactly the fields columns, bucket_columns"),
    ({**good_state(), "extra": 1}, ValueError, "must hold exactly the fields"),
    (with_field("columns", "abc"), TypeError, "'columns' must be a list of texts"),
    (with_field("bucket_columns", [1]), TypeError, "'bucket_columns' must be a list of texts"),
    (with_field("buckets", {"x": [(0, 1, 2)]}), TypeError, "'buckets' must be a dict"),
    (with_field("buckets", {"x": [("0", "1")]}), TypeError, "'buckets' must be a dict"),
    (with_field("buckets", [("x", [])]), TypeError, "'buckets' must be a dict"),
    (with_field("cat_columns", None), TypeError, "'cat_columns' must be a list of texts"),
    (with_field("categorical_categories", {"c": "abc"}), TypeError, "'categorical_categories' must be"),
    (with_field("num_range_columns", ["x"]), TypeError, "'num_range_columns' must be a list of columns"),
    (with_field("catcat_distribution_columns", [("a",)]), TypeError, "'catcat_distribution_columns' must"),
    (with_field("catcat_distribution_columns", [("a", 2)]), TypeError, "'catcat_distribution_columns' must"),
])
def test_malformed_state_is_refused(state, error, text):
    miner = SinglePassMiner.__new__(SinglePassMiner)
    with pytest.raises(error, match=text):
        miner.__setstate__(state)
    assert vars(miner) == {}


def test_malformed_pickle_is_refused():
    payload = pickle.dumps(make_miner()).replace(b"bucket_columns", b"bucket_columnz")
    with pytest.raises(ValueError, match="must hold exactly the fields"):
        pickle.loads(payload)


def test_python_signatures_and_argument_errors():
    import inspect

    assert str(inspect.signature(SinglePassMiner)) == (
        "(columns, bucket_columns, buckets, categorical_columns, categorical_categories, "
        "numerical_range_columns, catcat_distribution_columns)")
    assert str(inspect.signature(SinglePassMiner.get_value_span_rules)) == "(self, result, buckets)"
    assert all(getattr(SinglePassMiner, name).__doc__ for name in
               ["__call__", "get_label_share_rule", "get_value_span_rules", "get_grouped_span_rules",
                "get_pair_frequency_rules"])
    miner = make_miner()
    with pytest.raises(TypeError, match=r"__call__\(\) got an unexpected keyword argument 'rows'"):
        miner(rows=[])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'result'"):
        miner.get_pair_frequency_rules()


def test_loading_needs_neither_spark_nor_the_chunking_library():
    import subprocess
    import sys

    code = ("import sys; import vesk_kelo_utils.drift.batch.constraints.single_pass_miner; "
            "print(sorted(m for m in ('pyspark', 'more_itertools') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"

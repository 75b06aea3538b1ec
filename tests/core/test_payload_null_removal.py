"""Null removal of RuleCore.check_violations: the hook gets exactly the rows that
payload.dropna(subset=columns) keeps, whether or not anything is dropped."""
import numpy as np
import pandas as pd
import pytest

from service.core.constraints.rule_core import RuleCore


class Recorder(RuleCore):
    def __init__(self, columns):
        super().__init__()
        self.columns = columns
        self.seen = []

    def _check_violations(self, payload, result_df):
        self.seen.append(payload)
        return {"rows": len(payload)}


def frame(**columns):
    return pd.DataFrame({"scoring_id": range(3), **columns})


CASES = {
    # payload, constraint columns, whether the payload goes to the hook as it is
    "no null": (frame(x=[1.0, 2.0, 3.0], y=["a", "b", "c"]), ["x", "y"], True),
    "null elsewhere": (frame(x=[1, 2, 3], other=[np.nan, None, 1.0]), ["x"], True),
    "no columns": (frame(x=[np.nan, 1.0, 2.0]), [], True),
    "columns none": (frame(x=[np.nan, 1.0, 2.0]), None, True),
    "texts, integers, booleans": (frame(x=["a", 2, True], y=np.array(["u", "v", "w"], dtype=object)), ["x", "y"], True),
    "text subclass": (frame(x=np.array([np.str_("a"), "b", 3], dtype=object)), ["x"], True),
    "text and pd.NA": (frame(x=np.array(["a", pd.NA, "c"], dtype=object)), ["x"], False),
    "text and NaT": (frame(x=np.array(["a", "b", pd.NaT], dtype=object)), ["x"], False),
    # one object block built from rows: each column is a strided view of it
    "object block": (pd.DataFrame(np.array([["a", "b"], ["c", None], ["e", "f"]], dtype=object),
                                  columns=["x", "y"]), ["y"], False),
    "object block, no null": (pd.DataFrame(np.array([["a", "b"], ["c", "d"]], dtype=object),
                                           columns=["x", "y"]), ["y", "x"], True),
    "float nan": (frame(x=[1.0, np.nan, 3.0]), ["x"], False),
    "object none": (frame(x=["a", None, "c"]), ["x"], False),
    "object nan": (frame(x=["a", "b", float("nan")]), ["x"], False),
    "nullable integer": (frame(x=pd.array([1, pd.NA, 3], dtype="Int64")), ["x"], False),
    "string dtype": (frame(x=pd.array(["a", "b", None], dtype="string")), ["x"], False),
    "categorical": (frame(x=pd.Categorical(["a", None, "a"])), ["x"], False),
    "date": (frame(x=pd.to_datetime(["2020-01-01", None, "2020-01-03"])), ["x"], False),
    "second column": (frame(x=[1.0, 2.0, 3.0], y=[1.0, 2.0, np.nan]), ["x", "y"], False),
    "single label": (frame(x=[1.0, np.nan, 3.0]), "x", False),
    "tuple": (frame(x=[1.0, np.nan, 3.0], y=[1, 2, 3]), ("y", "x"), False),
    "repeated row labels": (frame(x=[1.0, np.nan, 3.0]).set_axis([5, 5, 6]), ["x"], False),
    "repeated column labels": (
        pd.DataFrame([[0, 1.0, 2.0], [1, 1.0, np.nan], [2, 3.0, 4.0]], columns=["scoring_id", "x", "x"]),
        ["x"], False),
    "repeated column labels, no null": (
        pd.DataFrame([[0, 1.0, 2.0], [1, 1.0, 5.0]], columns=["scoring_id", "x", "x"]), ["x"], True),
}


@pytest.mark.parametrize("case", CASES)
def test_hook_gets_the_rows_dropna_keeps(case):
    payload, columns, unchanged = CASES[case]
    original = payload.copy()
    expected = payload.dropna(subset=[] if columns is None else columns)
    rule = Recorder(columns)
    assert rule.check_violations(payload, None) == {"rows": len(expected)}
    [seen] = rule.seen
    pd.testing.assert_frame_equal(seen, expected)
    assert (seen is payload) == unchanged
    pd.testing.assert_frame_equal(payload, original)


@pytest.mark.parametrize("payload", [
    frame(x=[np.nan, None, np.nan]),
    pd.DataFrame({"scoring_id": [], "x": []}),
])
def test_no_row_left_returns_a_new_empty_mapping_without_the_hook(payload):
    rule = Recorder(["x"])
    first, second = rule.check_violations(payload, None), rule.check_violations(payload, None)
    assert first == {} and type(first) is dict and first is not second
    assert rule.seen == []


@pytest.mark.parametrize("payload", [frame(x=[1.0, 2.0, 3.0]), pd.DataFrame({"x": []})])
def test_missing_column_is_the_key_error_of_dropna(payload):
    columns = ["x", "absent", "gone"]
    with pytest.raises(KeyError) as expected:
        payload.dropna(subset=columns)
    rule = Recorder(columns)
    with pytest.raises(KeyError) as got:
        rule.check_violations(payload, None)
    assert got.value.args == expected.value.args
    assert rule.seen == []

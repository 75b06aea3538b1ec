"""Ranges: tests of a value and a range, in-place merge, JSON and the merge of range lists."""
import copy
import pickle

import numpy as np
import pytest

from vesk_kelo_utils.drift.batch.constraints.span_algebra import Range, merge_ranges


def spans(ranges):
    return [(r.min, r.max, r.count) for r in ranges]


def test_range_fields_json_and_text():
    r = Range((1, 2.5, 99), 4)
    assert (r.min, r.max, r.count) == (1, 2.5, 4)
    assert str(r) == repr(r) == "{'min': 1, 'max': 2.5, 'count': 4}"
    j = Range(bounds=np.array([1.5, 2.5]), count=3).to_json()
    assert j == {"min": 1.5, "max": 2.5, "count": 3} and list(j) == ["min", "max", "count"]
    assert type(j["min"]) is float and type(j["max"]) is float
    assert Range((0, 1), 1) != Range((0, 1), 1)  # identity only


@pytest.mark.parametrize("bounds, error", [((1,), IndexError), (5, TypeError)])
def test_range_refuses_bad_bounds(bounds, error):
    with pytest.raises(error):
        Range(bounds, 1)


@pytest.mark.parametrize("value, threshold, expected", [
    (11, 1, True), (11.5, 1, False), (-1, 1, True), (10, 0, True), (-1.5, 1, False),
])
def test_has(value, threshold, expected):
    assert Range((0, 10), 1).has(value, threshold) == expected


def test_is_close_to_is_symmetric_and_inclusive():
    a, b = Range((0, 4), 1), Range((6, 8), 1)
    assert not a.is_close_to(b) and not b.is_close_to(a)
    assert a.is_close_to(b, 2) and b.is_close_to(a, threshold=2)


def test_merge_widens_receiver_only():
    receiver, other = Range((0, 5), 2), Range((3, 9), 4)
    assert receiver.merge(other) is receiver
    assert spans([receiver, other]) == [(0, 9, 6), (3, 9, 4)]


@pytest.mark.parametrize("inputs, kwargs, expected", [
    ([(2, 7, 3)], {"discard": True}, [(2, 7, 3)]),
    ([(2, 7, 0)], {"discard": True}, []),
    ([(0, 4, 1), (5, 10, 1)], {}, [(0, 10, 2)]),  # gap equal to the threshold merges
    ([(0, 10, 1), (13, 25, 1)], {}, [(0, 10, 1), (13, 25, 1)]),
    ([(0, 10, 1), (13, 25, 1)], {"is_integer": True}, [(0, 25, 2)]),
    ([(0, 10, 4), (2, 3, 1)], {}, [(0, 10, 5)]),
    ([(10, 12, 1), (0, 1, 1)], {}, [(0, 1, 1), (10, 12, 1)]),
    ([(0, 1, 995), (100, 101, 5)], {"discard": True}, [(0, 1, 995)]),
    ([(0, 1, 995), (100, 101, 6)], {"discard": True}, [(0, 1, 995), (100, 101, 6)]),
])
def test_merge_ranges(inputs, kwargs, expected):
    ranges = [Range((lo, hi), n) for lo, hi, n in inputs]
    before = spans(ranges)
    merged = merge_ranges(ranges, **kwargs)
    assert spans(merged) == expected
    assert spans(ranges) == before
    assert not any(m is r for m in merged for r in ranges)


def test_merge_ranges_empty_returns_same_list():
    empty = []
    assert merge_ranges(empty, 0.5, True, True) is empty


def test_range_pickles_and_copies_by_value():
    r = Range((np.float64(1.5), 2), 7)
    for clone in (pickle.loads(pickle.dumps(r)), copy.deepcopy(r)):
        assert type(clone) is Range and clone is not r
        assert (clone.min, clone.max, clone.count) == (1.5, 2, 7)
        assert type(clone.min) is np.float64

"""GroupMapper.get_numerical_bins computes its natural breaks over distinct values; jenkspy over
every row is the reference they must equal, ties included."""
import jenkspy
import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils.group_mapper import GroupMapper


def breaks_of(values, bins_count):
    """The breaks behind the bins: the first bin's lower bound, then every bin's upper bound."""
    bins = GroupMapper.get_numerical_bins(pd.DataFrame({"x": values}), ["x"], bins_count=bins_count)["x"]
    return [bins[0][0]] + [hi for _, hi in bins]


def reference(values, bins_count):
    column = pd.Series(values).dropna()
    return [float(b) for b in jenkspy.jenks_breaks(column, n_classes=min(bins_count, column.nunique()))]


def random_columns(seed, rounds):
    rng = np.random.default_rng(seed)
    for i in range(rounds):
        n = int(rng.integers(2, 500))
        shape = i % 6
        if shape == 0:    # tie-prone: few small integers
            yield rng.integers(-3, int(rng.integers(0, 12)), n).astype("int64")
        elif shape == 1:  # halves: ties in exact arithmetic
            yield rng.integers(0, 12, n) * 0.5
        elif shape == 2:  # decimals: near ties that only rounding orders
            yield np.round(rng.exponential(3, n), 1)
        elif shape == 3:  # money
            yield np.round(rng.lognormal(10, 0.5, n), 2)
        elif shape == 4:  # real values with repeats
            values = rng.normal(0, 100, n)
            values[::3] = values[0]
            yield values
        else:             # integers with a missing value
            values = rng.integers(0, 1000, n).astype(float)
            values[0] = np.nan
            yield values


@pytest.mark.parametrize("seed", range(4))
def test_breaks_equal_jenkspy(seed):
    rng = np.random.default_rng(100 + seed)
    for values in random_columns(seed, 60):
        bins_count = int(rng.integers(1, 12))
        assert breaks_of(values, bins_count) == reference(values, bins_count), (list(values), bins_count)


@pytest.mark.parametrize("values", [
    np.random.default_rng(1).normal(0, 1, 4000),                       # many distinct values
    np.round(np.random.default_rng(2).lognormal(10, 0.5, 6000), 2),
    np.random.default_rng(3).integers(0, 3000, 5000),
    np.arange(3000) * 0.1,                                             # a grid of near ties
])
def test_breaks_of_larger_columns_equal_jenkspy(values):
    assert breaks_of(values, 10) == reference(values, 10)


def test_ten_classes_by_default():
    values = np.random.default_rng(4).normal(0, 1, 300)
    bins = GroupMapper.get_numerical_bins(pd.DataFrame({"x": values}), ["x"])["x"]
    assert len(bins) == 10
    assert [bins[0][0]] + [hi for _, hi in bins] == reference(values, 10)


@pytest.mark.parametrize("bins_count", [3.0, True])
def test_class_counts_jenkspy_takes(bins_count):
    values = np.arange(20.0)
    assert breaks_of(values, bins_count) == reference(values, bins_count)


@pytest.mark.parametrize("values, bins_count, error", [
    ([1.0, np.inf, 3.0], 2, ValueError),   # jenkspy refuses non-finite values
    ([1.0, 2.0, 3.0], 0, ValueError),
    ([1.0, 2.0, 3.0], 1.5, TypeError),
])
def test_what_jenkspy_refuses_fails_as_there(values, bins_count, error):
    with pytest.raises(error):
        GroupMapper.get_numerical_bins(pd.DataFrame({"x": values}), ["x"], bins_count=bins_count)


def test_integers_beyond_double_precision_keep_their_digits():
    # 2**60 and 2**60 + 1 are one double: jenkspy gets these rows and counts four values.
    values = np.array([2**60, 2**60 + 1, 2**60 + 3, 5], dtype="int64")
    bins = GroupMapper.get_numerical_bins(pd.DataFrame({"x": values}), ["x"], bins_count=3)["x"]
    breaks = [int(b) for b in jenkspy.jenks_breaks(values, n_classes=3)]
    assert bins == [[breaks[0], breaks[1]], [breaks[1] + 1, breaks[2]], [breaks[2] + 1, breaks[3]]]


@pytest.mark.parametrize("values, bins_count", [
    (np.arange(3000.0) * 1e151, 5),
    ([1e308, -1e308, 1e308, 0.0], 2),
    (np.append(np.arange(5000.0), 1e200), 10),
])
def test_values_whose_squares_overflow_are_refused(values, bins_count):
    # jenkspy chooses no class start for them and reads memory it never wrote.
    with pytest.raises(ValueError, match="overflow a float"):
        GroupMapper.get_numerical_bins(pd.DataFrame({"x": values}), ["x"], bins_count=bins_count)


def test_one_class_of_huge_values_spans_them():
    values = [1e308, -1e308, 0.0]
    assert breaks_of(values, 1) == reference(values, 1)


def test_sums_only_the_native_search_would_overflow_are_left_to_jenkspy():
    # Many rows far from the middle distinct value: centred prefix sums overflow, jenkspy's do not.
    values = np.concatenate([np.zeros(10000), np.linspace(1e150, 2e150, 4000)])
    assert breaks_of(values, 10) == reference(values, 10)

"""Whole-column kernels give exactly what the scalar functions of util give value by value."""
import numpy as np
import pandas as pd
import pytest

from service.core.constraints import util

kernels = pytest.importorskip("_vk_core_kernels", reason="probe module not built")


def per_value(series, fn):
    return series.apply(fn).astype(bool).to_numpy()


KEYS = {1: 10, "a": 3, 2.5: 1, "True": 2, "1.0e-05": 1, "ä": 1, -7: 1, "None": 1, "1e-05": 1,
        "-0.0": 1, "nan": 1, "1e+16": 1, "01": 1, "0.3333333333333333": 1}

CATEGORICAL_COLUMNS = [
    pd.Series([1, 2, -7, 0, 1], dtype=np.int64),
    pd.Series([1, 2, 250], dtype=np.uint8),
    pd.Series([1.0, 2.5, 1e-05, np.nan, -7.0, 1e16, -0.0, 0.0]),
    pd.Series([1.0, 2.5], dtype=np.float32),
    pd.Series([True, False]),
    pd.Series(["a", "b", "ä", "1", "", "\ud800"]),
    pd.Series([1, "a", 2.5, None, True, 1.0], dtype=object),
    pd.Series(["a", "b", "a"], dtype="category"),
    pd.Series([1, None, -7], dtype="Int64"),
    pd.Series([np.iinfo(np.uint64).max], dtype=np.uint64),
    # Long doubles show more digits than the nearest double: 1/3 is not "0.3333333333333333".
    pd.Series(np.array([1, 2.5, 1], dtype=np.longdouble) / np.array([1, 1, 3], dtype=np.longdouble)),
]


@pytest.mark.parametrize("column", CATEGORICAL_COLUMNS, ids=lambda c: str(c.dtype))
def test_categorical_mask_matches_scalar(column):
    expected = per_value(column, lambda v: util.is_categorical_outlier(v, KEYS))
    got = kernels.category_mask(column, KEYS)
    assert got.dtype == np.bool_ and got.tolist() == expected.tolist()
    assert kernels.category_mask(column.to_numpy(), {}).all()


FLOATS = pd.Series([np.nan, -11.0, -11.000001, 13.0, 13.000001, 0.0, 1.0, 3.0, 93.1, 93.2, -np.inf])


@pytest.mark.parametrize("name, loc, scale", [
    ("norm", 1.0, 2.0), ("uniform", 1.0, 2.0), ("expon", 1.0, 10.0), ("beta", 0.0, 1.0),
    ("norm", 0.1, 0.7), ("expon", -3.3, 0.3),
])
@pytest.mark.parametrize("column", [FLOATS, pd.Series(np.arange(-15, 100)),
                                    pd.Series(np.arange(-15, 100, dtype=np.int16))], ids=["f8", "i8", "i2"])
def test_bound_masks_match_scalar(name, loc, scale, column):
    scalar = getattr(util, f"is_{name}_outlier")
    expected = per_value(column, lambda v: scalar(v, loc, scale))
    assert kernels.bound_mask(column, name, loc, scale).tolist() == expected.tolist()


def test_bound_mask_refuses_columns_it_cannot_test_exactly():
    assert kernels.bound_mask(pd.Series([2**60, 1]), "norm", 0.0, 1.0) is None
    assert kernels.bound_mask(pd.Series(["1.5"]), "norm", 0.0, 1.0) is None
    third = pd.Series(np.array([1], dtype=np.longdouble) / 3)
    if third.dtype.itemsize > 8:  # rounding to a double would put it on the bound
        assert util.is_uniform_outlier(third[0], 1 / 3, 0.0)
        assert kernels.bound_mask(third, "uniform", 1 / 3, 0.0) is None


@pytest.mark.parametrize("col_min, col_max", [(10, 54), (10.0, 54.0), (10, 20.0), (5, 5), (np.int64(3), np.int64(9))])
def test_min_max_mask_matches_scalar(col_min, col_max):
    column = pd.Series(np.concatenate([np.arange(0, 70), np.arange(0, 70) + 0.5, [np.nan]]))
    expected = per_value(column, lambda v: util.is_min_max_outlier(v, col_min, col_max))
    assert kernels.min_max_mask(column, col_min, col_max).tolist() == expected.tolist()
    assert kernels.min_max_mask(column, 2**60, 2**60 + 1) is None

"""Payload checks of the constraint core: the per-value form (pandas Series.apply of util's scalar
test, as a straightforward kind would check a payload column) against the native column kernels,
and get_numeric_ranges against a per-value loop and the vectorised numpy form."""
import sys
from pathlib import Path

import numpy as np
import pandas as pd

from common import Table, best_time


def _probe():
    # The kernels' probe module sits in <build>/probe beside the staged package tree.
    for entry in list(sys.path):
        path = Path(entry)
        if path.name == "python" and (path.parent / "probe").is_dir():
            sys.path.append(str(path.parent / "probe"))
            break
    import _vk_core_kernels

    return _vk_core_kernels


def _time(fn, n):
    # Seconds-long per-value runs are timed once; short ones take the best of several.
    return best_time(fn, repeat=1 if n >= 10**6 else 3, min_time=0.0 if n >= 10**6 else 0.05)


def _ranges_per_value(data, buffer=0.1):
    values = sorted(v for v in data.tolist() if v == v)
    threshold = buffer * (values[-1] - values[0])
    pieces, start = [], 0
    for i in range(1, len(values)):
        if values[i] - values[i - 1] > threshold:
            pieces.append(values[start:i])
            start = i
    pieces.append(values[start:])
    return [{"min": p[0], "max": p[-1], "count": len(p)} for p in pieces if len(p) > 0.005 * len(values)]


def _ranges_vectorised(data, buffer=0.1):
    values = data.dropna().sort_values().values
    threshold = buffer * (values[-1] - values[0])
    if np.issubdtype(values.dtype, np.integer):
        threshold = np.ceil(threshold)
    gaps = np.insert(np.diff(values), 0, 0)
    pieces = np.split(values, np.nonzero(gaps > threshold)[0])
    return [{"min": np.min(p).item(), "max": np.max(p).item(), "count": len(p)}
            for p in pieces if len(p) > 0.005 * len(values)]


def run(quick=False):
    from service.core.constraints import util

    kernels = _probe()
    rng = np.random.default_rng(5)
    sizes = [10**3, 10**5] if quick else [10**3, 10**5, 10**6]

    table = Table("constraint core: payload column tests", baseline="Series.apply", native="kernel")
    for n in sizes:
        values = pd.Series(rng.normal(0.0, 1.0, n))
        values.iloc[::97] = np.nan
        dist = {"name": "norm", "parameters": {"loc": 0.0, "scale": 0.5}}
        per_value = _time(lambda: values.apply(lambda v: util.is_distribution_outlier(v, dist)), n)
        native = best_time(lambda: kernels.bound_mask(values, "norm", 0.0, 0.5))
        table.row("is_norm_outlier (float64)", n, per_value, native)

        per_value = _time(lambda: values.apply(lambda v: util.is_min_max_outlier(v, -1.0, 1.0)), n)
        native = best_time(lambda: kernels.min_max_mask(values, -1.0, 1.0))
        table.row("is_min_max_outlier (float64)", n, per_value, native)

        ints = pd.Series(rng.integers(0, 60, n))
        per_value = _time(lambda: ints.apply(lambda v: util.is_min_max_outlier(v, 5, 50)), n)
        native = best_time(lambda: kernels.min_max_mask(ints, 5, 50))
        table.row("is_min_max_outlier (int64)", n, per_value, native)

        keys = {f"cat_{i}": i for i in range(20)}
        texts = pd.Series([f"cat_{i}" for i in rng.integers(0, 25, n)], dtype=object)
        per_value = _time(lambda: texts.apply(lambda v: util.is_categorical_outlier(v, keys)), n)
        native = best_time(lambda: kernels.category_mask(texts, keys))
        table.row("is_categorical_outlier (text, 20 keys)", n, per_value, native)

        int_keys = {i: 1 for i in range(20)}
        codes = pd.Series(rng.integers(0, 25, n))
        per_value = _time(lambda: codes.apply(lambda v: util.is_categorical_outlier(v, int_keys)), n)
        native = best_time(lambda: kernels.category_mask(codes, int_keys))
        table.row("is_categorical_outlier (int64, 20 keys)", n, per_value, native)

    table = Table("get_numeric_ranges (dropna, sort, one pass)", baseline="per-value", native="util")
    for n in sizes + ([] if quick else [10**7]):
        data = pd.Series(np.concatenate([rng.normal(c, 1.0, n // 4) for c in (0, 30, 60, 200)]))
        native = best_time(lambda: util.get_numeric_ranges(data), repeat=3, min_time=0.0)
        per_value = _time(lambda: _ranges_per_value(data), n)
        table.row("python loop over sorted values", n, per_value, native)
        vectorised = best_time(lambda: _ranges_vectorised(data), repeat=3, min_time=0.0)
        table.row("numpy diff/nonzero/split form", n, vectorised, native)

    # The key set is built once per column, so the kernel's cost follows n, not the key count.
    n = 10**4 if quick else 10**5
    table = Table(f"is_categorical_outlier as the key count grows (n = {n})",
                  baseline="Series.apply", native="kernel")
    base_n = 10**3
    for k in (10, 100, 1000, 10**4):
        keys = {f"cat_{i}": i for i in range(k)}
        texts = pd.Series([f"cat_{i}" for i in rng.integers(0, k + k // 4 + 1, n)], dtype=object)
        head = texts.iloc[:base_n]
        per_value = best_time(lambda: head.apply(lambda v: util.is_categorical_outlier(v, keys)),
                              repeat=1, min_time=0.0) * (n / base_n)
        native = best_time(lambda: kernels.category_mask(texts, keys))
        table.row(f"k = {k} keys (per-value scaled from n={base_n})", n, per_value, native)


if __name__ == "__main__":
    run()

"""Batch range check: ValueSpanRule over payload rows, native path against the per-range pandas form."""
import numpy as np
import pandas as pd

from common import Table, best_time


def learned_rule(training):
    from vesk_kelo_utils.drift.batch.constraints.value_span_rule import ValueSpanRule

    counts, edges = np.histogram(training, bins=400)
    rule = ValueSpanRule()
    rule.columns = ["income"]
    rule.generate_id()
    rule.content["ranges"] = {float(lo): int(n) for lo, n in zip(edges[:-1], counts) if n > 0}
    rule.constraint_learned = True
    return rule


def merged_count(rule):
    from vesk_kelo_utils.drift.batch.constraints.span_algebra import Range, merge_ranges

    stored = rule.content["ranges"]
    keys = [float(k) for k in stored]
    step = np.diff(keys).min()
    return len(merge_ranges([Range(bounds=(k, k + step), count=n) for k, n in zip(keys, stored.values())],
                            discard=True))


def per_range_pandas(rule, payload, result_df):
    """The straightforward form: one pandas range test per merged range, then the negation."""
    from vesk_kelo_utils.drift.batch.constraints.span_algebra import Range, merge_ranges
    from vesk_kelo_utils.drift.batch.util.constraint_utils import get_limits_with_buffer

    stored = rule.content["ranges"]
    keys = [float(k) for k in stored]
    step = np.diff(keys).min()
    merged = merge_ranges([Range(bounds=(k, k + step), count=n) for k, n in zip(keys, stored.values())],
                          discard=True)
    column = result_df[rule.id]
    for r in merged:
        lower, upper = get_limits_with_buffer(r.min, r.max)
        column = column | payload[rule.columns[0]].between(lower, upper)
    result_df[rule.id] = ~column


def run(quick=False):
    rng = np.random.default_rng(5)
    # A skewed column with one far cluster, and a column of six separate clusters, so that the
    # check tests each value against a few merged ranges.
    columns = [
        (np.concatenate([rng.lognormal(10.6, 0.45, 50_000), rng.normal(400_000, 5_000, 2_000)]),
         lambda n: rng.lognormal(10.7, 0.6, n)),
        (np.concatenate([rng.normal(c, 5.0, 5_000) for c in range(0, 1800, 300)]),
         lambda n: rng.uniform(-50, 1600, n)),
    ]
    table = Table("batch range check (ValueSpanRule._check_violations)", baseline="pandas/range")
    sizes = [10**3, 10**4, 10**5] if quick else [10**3, 10**4, 10**5, 10**6, 10**7]
    for training, payload_values in columns:
        rule = learned_rule(training)
        label = f"{merged_count(rule)} merged ranges"
        for n in sizes:
            values = payload_values(n)
            values[rng.random(n) < 0.01] = np.nan
            payload = pd.DataFrame({"income": values})
            fresh = pd.DataFrame({rule.id: np.zeros(n, dtype=bool)})
            native_result, pandas_result = fresh.copy(), fresh.copy()
            rule._check_violations(payload, native_result)
            per_range_pandas(rule, payload, pandas_result)
            assert native_result[rule.id].equals(pandas_result[rule.id]), "native and pandas forms differ"
            repeat = 3 if n >= 10**6 else 5
            baseline = best_time(lambda: per_range_pandas(rule, payload, fresh.copy()), repeat=repeat)
            native = best_time(lambda: rule._check_violations(payload, fresh.copy()), repeat=repeat)
            table.row(f"range check, {label}", n, baseline, native)

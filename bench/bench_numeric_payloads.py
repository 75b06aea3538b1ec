"""Payload numbers in other types than the training frame's, against learned numeric bounds: the
distribution, grouped distribution, grouped range and batch range checks on the payload
benchmark's columns as float64 (the trained type), as pandas' nullable Int64, as float32, and as
the Decimal objects that json.loads(..., parse_float=Decimal) gives a service, side by side with
the straightforward form: pd.to_numeric(column).astype("float64"), then the same test written with pandas.
The ratio is the pandas form's time over the project's."""
import json
from decimal import Decimal

import numpy as np
import pandas as pd

from common import best_time, fmt_seconds
import bench_batch
import bench_payload_checks as checks

COLUMNS = {"value_shape": "x", "grouped_shape": "y", "grouped_span": "t"}


def as_type(values, form):
    """A float64 column (NaN at nulls) in another type."""
    if form == "float64":
        return values
    if form == "float32":
        return values.astype("float32")
    if form == "Int64":
        return pd.Series(pd.array(values.round(), dtype="Int64"), index=values.index)
    # what a JSON body decoded with parse_float=Decimal holds: Decimals, and None at nulls
    text = json.dumps([None if np.isnan(v) else v + 0.25 for v in values.tolist()])
    return pd.Series(json.loads(text, parse_float=Decimal), index=values.index, dtype=object)


def outcome(fn):
    try:
        return fn()
    except Exception as error:  # noqa: BLE001 - a build that refuses the payload shows its error
        return f"{type(error).__name__}"


def timed(fn, n):
    return best_time(fn, repeat=3 if n >= 10**6 else 5, min_time=0.0 if n >= 10**6 else 0.05)


def row(name, form, n, project, pandas_form):
    errors = [r for r in (project, pandas_form) if isinstance(r, str)]
    if errors:
        print(f"{name:<16} {form:<8} {n:>9} {str(project):>12} {str(pandas_form):>12}", flush=True)
        return
    print(f"{name:<16} {form:<8} {n:>9} {fmt_seconds(project):>12} {fmt_seconds(pandas_form):>12} "
          f"{pandas_form / project:>6.1f}x", flush=True)


def run(quick=False):
    sizes = [10**4, 10**5] if quick else [10**4, 10**5, 10**6]
    forms = ["float64", "Int64", "float32", "Decimal"]
    print("\n## numeric payloads in other types (ratio: pandas form / project)")
    print(f"{'kind':<16} {'type':<8} {'n':>9} {'project':>12} {'pandas':>12} {'ratio':>7}")
    kinds = [("value_shape", checks.value_shape), ("grouped_shape", checks.grouped_shape),
             ("grouped_span", checks.grouped_span)]
    for n in sizes:
        base = checks.payload_of(n)
        for name, make in kinds:
            rule, test, _, code = make()
            column = COLUMNS[name]
            for form in forms:
                payload = base.assign(**{column: as_type(base[column], form)})
                ours = payload[["scoring_id"]].copy()

                def pandas_form(payload=payload, column=column, test=test, code=code, rule=rule):
                    numeric = payload.assign(**{column: pd.to_numeric(payload[column]).astype("float64")})
                    return checks.pandas_protocol(rule, test, code, numeric, payload[["scoring_id"]].copy())

                project = outcome(lambda: timed(lambda: rule.check_violations(payload, ours), n))
                row(name, form, n, project, outcome(lambda: timed(pandas_form, n)))

        rng = np.random.default_rng(5)
        rule = bench_batch.learned_rule(np.concatenate([rng.normal(c, 5.0, 5_000) for c in range(0, 1800, 300)]))
        values = pd.Series(rng.uniform(-50, 1600, n))
        values[rng.random(n) < 0.01] = np.nan
        fresh = pd.DataFrame({rule.id: np.zeros(n, dtype=bool)})
        for form in forms:
            payload = pd.DataFrame({"income": as_type(values, form)})

            def pandas_form(payload=payload):
                numeric = pd.DataFrame({"income": pd.to_numeric(payload["income"]).astype("float64")})
                bench_batch.per_range_pandas(rule, numeric, fresh.copy())

            project = outcome(lambda: timed(lambda: rule._check_violations(payload, fresh.copy()), n))
            row("batch_span", form, n, project, outcome(lambda: timed(pandas_form, n)))


if __name__ == "__main__":
    run()

"""Distribution, category and grouped range constraints: learning and checking.

Checks: the native whole-column check (`_check_violations`, result marking included) against the
per-value form, `Series.apply` of the scalar test of `util`, as a straightforward implementation
would run it. Learning: `learn_constraints` against the pandas/scipy work it cannot avoid (the
scipy fits, the value counts in category order, the value ranges of the kept categories); there
the ratio should stay above 0.5.
"""
import numpy as np
import pandas as pd
import scipy.stats

from common import Table, best_time
from service.core.constraints import util
from service.core.constraints.column import DataColumn
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
from service.core.constraints.label_share_rule import LabelShareRule
from service.core.constraints.value_shape_rule import ValueShapeRule


def timed(fn, n):
    # One round is enough for the slow per-value forms on large inputs.
    return best_time(fn, repeat=1 if n >= 10**6 else 3, min_time=0.0 if n >= 10**6 else 0.05)


def frame(n, categories, seed=5):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, categories, n)
    return pd.DataFrame({
        "x": rng.uniform(0.0, 100.0, n),
        "c": np.array([f"cat{i}" for i in range(categories)], dtype=object)[codes],
        "t": (codes * 10 + rng.integers(0, 5, n)).astype(np.int64),
        "scoring_id": np.arange(n),
    })


def drifted(training, seed=6):
    rng = np.random.default_rng(seed)
    payload = training.copy()
    payload["x"] = payload["x"] * 1.8
    payload["t"] = payload["t"] + rng.integers(-3, 4, len(payload))
    return payload


class Rows:
    """Collects table rows, so that learning and checking print as two tables."""

    def __init__(self):
        self.rows = []

    def row(self, *args):
        self.rows.append(args)

    def print(self, title, **names):
        table = Table(title, **names)
        for args in self.rows:
            table.row(*args)


def check(rule, payload):
    # The kind's own check of a payload without nulls; `check_violations` adds the base's null
    # removal in front of it (see bench_public_check).
    result = payload[["scoring_id"]].copy()
    rule._check_violations(payload, result)  # the first call adds the result column
    return lambda: rule._check_violations(payload, result)


def bench_value_shape(sizes, table_check, table_learn):
    for n in sizes:
        training = frame(n, 10)
        rule = ValueShapeRule()
        column = DataColumn("x", training)
        table_learn.row("value_shape learn", n,
                        timed(lambda: [scipy.stats.kstest(training["x"], d.name, d.fit(training["x"]))
                                       for d in (scipy.stats.uniform, scipy.stats.expon, scipy.stats.norm)], n),
                        timed(lambda: rule.learn_constraints(column, training), n))
        payload = drifted(training)
        distribution = rule.content["distribution"]
        table_check.row("value_shape check", n,
                        timed(lambda: payload["x"].apply(lambda v: util.is_distribution_outlier(v, distribution)), n),
                        timed(check(rule, payload), n))


def bench_label_share(cases, table_check, table_learn):
    for n, categories in cases:
        training = frame(n, categories)
        rule = LabelShareRule()
        column = DataColumn("c", training)
        table_learn.row(f"label_share learn ({categories} categories)", n,
                        timed(lambda: training["c"].value_counts().sort_index(), n),
                        timed(lambda: rule.learn_constraints(column, training), n))
        payload = training.copy()
        payload.loc[payload.index[::7], "c"] = "unseen"
        frequencies = rule.content["frequency_distribution"]
        table_check.row(f"label_share check ({categories} categories)", n,
                        timed(lambda: payload["c"].apply(lambda v: util.is_categorical_outlier(v, frequencies)), n),
                        timed(check(rule, payload), n))


def grouped_one_by_one(rule, payload):
    """The key-by-key form with the scalar range test, as the constraint describes its check."""
    source, target = payload[rule.source_column], payload[rule.target_column]
    flagged = np.zeros(len(payload), dtype=bool)
    for key, records in rule.content["ranges"].items():
        working = target[(source == key).to_numpy()]
        for r in records:
            inside = working.apply(lambda v: not util.is_min_max_outlier(v, col_min=r["min"], col_max=r["max"]))
            working = working[~inside.to_numpy(dtype=bool)]
        flagged[np.flatnonzero(np.isin(payload.index, working.index))] = True
    return flagged


def bench_grouped_span(cases, table_check, table_learn):
    for n, categories in cases:
        training = frame(n, categories)
        rule = CategoricalValueSpanRule()
        source, target = DataColumn("c", training), DataColumn("t", training)

        def unavoidable():
            counts = training["c"].value_counts()
            kept = training[training["c"].isin(counts.index[counts >= 0.02 * len(training)])]
            for _, values in kept.groupby("c", sort=False)["t"]:
                util.get_numeric_ranges(values)

        table_learn.row(f"grouped_span learn ({categories} categories)", n, timed(unavoidable, n),
                        timed(lambda: rule.learn_constraints(source, target, training), n))
        # Learning keeps only categories of 2 % of the rows or more; to check against many keys,
        # give every category its ranges.
        document = rule.to_json()
        document["content"]["ranges"] = {
            key: util.get_numeric_ranges(values)
            for key, values in training.groupby("c", sort=False)["t"]}
        checked = CategoricalValueSpanRule()
        checked.from_json(document)
        payload = drifted(training)
        table_check.row(f"grouped_span check ({categories} categories)", n,
                        timed(lambda: grouped_one_by_one(checked, payload), n), timed(check(checked, payload), n))


def bench_public_check(n, table):
    """The public check with the base's null removal, against the form that copies the payload
    with dropna before handing it to the kind, on a payload without nulls."""
    training = frame(n, 10)
    payload = drifted(training)
    shape, share, span = ValueShapeRule(), LabelShareRule(), CategoricalValueSpanRule()
    shape.learn_constraints(DataColumn("x", training), training)
    share.learn_constraints(DataColumn("c", training), training)
    span.learn_constraints(DataColumn("c", training), DataColumn("t", training), training)
    for name, rule in (("value_shape", shape), ("label_share", share), ("grouped_span", span)):
        result = payload[["scoring_id"]].copy()
        rule.check_violations(payload, result)
        table.row(f"{name} check_violations", n,
                  timed(lambda: rule._check_violations(payload.dropna(subset=rule.columns), result), n),
                  timed(lambda: rule.check_violations(payload, result), n))


def run(quick=False):
    sizes = [10**4, 10**5] if quick else [10**4, 10**5, 10**6]
    # The per-value category test scans every key, so its time grows with the categories too.
    category_cases = ([(10**4, 10), (10**5, 10), (10**5, 1000)] if quick else
                      [(10**4, 10), (10**5, 10), (10**6, 10), (10**6, 100), (10**5, 1000), (10**4, 10**4)])
    grouped_cases = ([(10**4, 10), (10**5, 10), (10**5, 1000)] if quick else
                     [(10**4, 10), (10**5, 10), (10**6, 10), (10**6, 100), (10**5, 1000), (10**5, 10**4)])
    checks, learns = Rows(), Rows()
    bench_value_shape(sizes, checks, learns)
    bench_label_share(category_cases, checks, learns)
    bench_grouped_span(grouped_cases, checks, learns)
    checks.print("in-memory kinds: payload checks", baseline="per-value", native="native")
    learns.print("in-memory kinds: learning (ratio >= 0.5 wanted)", baseline="unavoidable", native="learn")
    bench_public_check(10**5 if quick else 10**6,
                       Table("in-memory kinds: public check, nothing to drop", baseline="dropna+check",
                             native="check"))


if __name__ == "__main__":
    run()

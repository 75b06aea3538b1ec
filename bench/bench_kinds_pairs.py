"""Two-column categorical constraints: learning against the pandas and scipy work it cannot
avoid, and the native payload check against the per-value form (row-wise `apply` of the scalar
test, as a straightforward implementation would write it).

Targets: checks at least 30 times faster than the per-value form at 10^6 rows; learning no slower
than twice the unavoidable operations (ratio column of the learning tables at least 0.5).
"""
import numpy as np
import pandas as pd

from common import Table, best_time
from service.core.constraints import util
from service.core.constraints.column import DataColumn
from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule
from service.core.constraints.pair_frequency_rule import PairFrequencyRule


def pair_frame(n, categories, seed):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, categories, n)
    # Mostly tied to the source, so that some pairs are rare.
    tgt = np.where(rng.random(n) < 0.9, (src * 7) % categories, rng.integers(0, categories, n))
    return pd.DataFrame({"src": [f"s{v}" for v in src], "tgt": tgt, "scoring_id": np.arange(n)})


def shape_frame(n, categories, seed, drift=0.0):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, categories, n)
    # Uniform within each category: the fit survives outlier trimming at every size.
    tgt = rng.uniform(0, 50, n) + (src % 5) * 10 + drift * rng.exponential(40, n)
    return pd.DataFrame({"src": src, "tgt": tgt, "scoring_id": np.arange(n)})


def per_value_pairs(rule, payload, result_df):
    """Row-wise membership test of the rare pairs."""
    pairs = {(c["source_value"], t) for c in rule.rare_combinations for t in c["target_values"]}
    src, tgt = rule.src_col_name, rule.trgt_col_name
    hits = payload.apply(lambda r: (r[src], r[tgt]) in pairs, axis=1)
    if not hits.any():
        return {}
    result_df.loc[result_df["scoring_id"].isin(payload.loc[hits, "scoring_id"]), rule.id] = 1
    return rule.get_violation_info("KZVDD9001E", rule.columns)


def per_value_shapes(rule, payload, result_df):
    """Per stored category: select its rows, apply the scalar outlier test to each value."""
    found = False
    src, tgt = rule.source_column, rule.target_column
    for key, distribution in rule.content["distribution"].items():
        selected = payload[payload[src] == int(key)]
        if selected.empty:
            continue
        tests = selected[tgt].apply(lambda v: util.is_distribution_outlier(v, distribution))
        if tests.any():
            violating = selected.loc[tests.to_numpy(), "scoring_id"]
            result_df.loc[result_df["scoring_id"].isin(violating), rule.id] = 1
            found = True
    return rule.get_violation_info("KZVDD9004E", rule.columns) if found else {}


def time_check(rule, payload, baseline, repeat):
    def native():
        rule.check_violations(payload, pd.DataFrame({"scoring_id": payload["scoring_id"]}))

    def straightforward():
        baseline(rule, payload.dropna(subset=rule.columns), pd.DataFrame({"scoring_id": payload["scoring_id"]}))

    return best_time(straightforward, repeat=repeat, min_time=0), best_time(native, repeat=3)


def pair_floor(frame, src_col, tgt_col):
    """Counting the pairs and ordering the two count mappings."""
    def run():
        frame.groupby(["src", "tgt"], sort=False).size()
        src_col.value_counts.sort_index().to_dict()
        tgt_col.value_counts.sort_index().to_dict()
    return run


def shape_floor(frame, src_col):
    """The source's value counts, then the percentiles, outlier removal and the three fits of
    every frequent category."""
    counts = src_col.value_counts
    frequent = counts[counts >= len(frame) * 0.02].index
    groups = [frame.loc[frame["src"] == c, "tgt"].reset_index(drop=True) for c in frequent]

    def run():
        frame["src"].value_counts()
        for values in groups:
            kept = util.remove_outliers(values, np.percentile(values, [25, 50, 75]))
            util.get_best_distribution(kept)
    return run


def run(quick=False):
    sizes = [10_000, 100_000] if quick else [10_000, 100_000, 1_000_000]
    category_counts = [10, 1_000] if quick else [10, 1_000, 10_000]
    cases = [(n, k) for n in sizes for k in category_counts]

    pair_rules = {}
    table = Table("PairFrequencyRule learning (ratio: unavoidable / learn)", "unavoidable", "learn")
    for n, k in cases:
        train = pair_frame(n, k, 1)
        src_col, tgt_col = DataColumn("src", train), DataColumn("tgt", train)
        rule = PairFrequencyRule()
        learn_s = best_time(lambda: rule.learn_constraints(src_col, tgt_col, train), repeat=3)
        table.row(f"learn, {k} categories, {len(rule.rare_combinations)} rare sources", n,
                  best_time(pair_floor(train, src_col, tgt_col), repeat=3), learn_s)
        pair_rules[n, k] = rule

    table = Table("PairFrequencyRule check")
    for n, k in cases:
        if n >= 1_000_000 and k != category_counts[0]:
            continue  # the row-wise form takes tens of seconds per call here; one case shows it
        base, native = time_check(pair_rules[n, k], pair_frame(n, k, 2), per_value_pairs,
                                  repeat=1 if n >= 1_000_000 else 2)
        table.row(f"check, {k} categories", n, base, native)

    shape_rules = {}
    table = Table("CategoricalValueShapeRule learning (ratio: unavoidable / learn)", "unavoidable", "learn")
    for n, k in cases:
        train = shape_frame(n, k, 1)
        src_col, tgt_col = DataColumn("src", train), DataColumn("tgt", train)
        rule = CategoricalValueShapeRule()
        learn_s = best_time(lambda: rule.learn_constraints(src_col, tgt_col, train), repeat=2, min_time=0)
        table.row(f"learn, {k} categories, {len(rule.content['distribution'])} fitted", n,
                  best_time(shape_floor(train, src_col), repeat=2, min_time=0), learn_s)
        shape_rules[n, k] = rule

    table = Table("CategoricalValueShapeRule check")
    for n, k in cases:
        base, native = time_check(shape_rules[n, k], shape_frame(n, k, 2, drift=0.3), per_value_shapes,
                                  repeat=1 if n >= 1_000_000 else 2)
        table.row(f"check, {k} categories", n, base, native)


if __name__ == "__main__":
    run()

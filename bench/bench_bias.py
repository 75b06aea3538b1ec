"""Indirect bias: group mapping and group distribution, native one-pass counting against the
straightforward per-value pandas form of the same operation; natural-breaks bins over distinct
values against jenkspy over every row."""
import jenkspy
import numpy as np
import pandas as pd

from common import Table, best_time
from datasets import synth
from service.runtime.indirect_bias.utils.group_mapper import GroupMapper
from service.runtime.indirect_bias.utils.proxy_bias_helper import ProxyBiasHelper
from service.runtime.utils import general_utils

PROTECTED = synth.PROTECTED
ATTRIBUTES = ["occupation", "height_cm", "age", "income"]
INPUTS = {"class_label": synth.LABEL, "favourable_class": ["repaid"], "unfavourable_class": ["defaulted"]}


class PerValueHelper(ProxyBiasHelper):
    """Own record operation: every value is selected and counted by pandas, one at a time."""

    @classmethod
    def get_attr_value_disribution(cls, *args, **kwargs):
        return super().get_attr_value_disribution(*args, **kwargs)


def per_value_bins(rows, attribute):
    column = rows[attribute]
    out = []
    for lo, hi in general_utils.get_numerical_bins(rows, attribute):
        weight = round(len(rows[(column >= lo) & (column <= hi)]) / len(rows), 4)
        if weight > 0:
            bounds = [int(lo), int(hi)] if column.dtype == "int64" else [round(float(lo), 2), round(float(hi), 2)]
            out.append({"feature_value": bounds, "relative_weight": weight})
    return out


def per_value_mapping(frame, groups):
    narrowed = frame[[PROTECTED] + ATTRIBUTES]
    result = []
    for group in groups:
        rows = narrowed[narrowed[PROTECTED] == group]
        correlations = []
        for attribute in ATTRIBUTES:
            if rows[attribute].dtype.name in ("int64", "float64"):
                values = per_value_bins(rows, attribute)
            else:
                values = GroupMapper.get_mapping_for_co_related_attributes(rows, [attribute])[0]["values"]
            correlations.append({"feature": attribute, "values": values})
        result.append({"feature_value": group, "correlations": correlations})
    return result


def fairness_config(frame):
    majority, minority = GroupMapper.get_indirect_majority_minority_for_categorical_attr(
        frame, PROTECTED, ATTRIBUTES, ["male"], ["female"])
    return {"parameters": {"features": [{"feature": PROTECTED, "correlated_majority": majority,
                                         "correlated_minority": minority}]}}


# jenkspy's matrices grow with the square of the rows: 10^5 rows take about half a minute.
JENKSPY_MAX_ROWS = 10**4


def natural_break_columns(n, seed=5):
    rng = np.random.default_rng(seed)
    return {
        "ages (int64, 57 distinct)": rng.integers(19, 76, n).astype("int64"),
        "incomes (2 decimals)": np.round(rng.lognormal(10.6, 0.45, n), 2),
        "continuous (all distinct)": rng.normal(170, 10, n),
        "one repeated value": np.full(n, 3.5),
    }


def jenkspy_bins(frame, name, bins_count=10):
    values = frame[name].dropna()
    return jenkspy.jenks_breaks(values, n_classes=min(bins_count, values.nunique()))


def run_natural_breaks(quick):
    sizes = [10**4, 10**5] if quick else [10**4, 10**5, 10**6, 10**7]
    table = Table("natural-breaks bins (10 classes)", baseline="jenkspy")
    for n in sizes:
        for title, values in natural_break_columns(n).items():
            if title.startswith("continuous") and n > 10**6:
                continue  # 10^7 distinct values: seconds, and gigabytes of class starts
            frame = pd.DataFrame({"x": values})
            baseline = None
            if n <= JENKSPY_MAX_ROWS:
                bins = GroupMapper.get_numerical_bins(frame, ["x"])["x"]
                assert [float(b[1]) for b in bins] == [float(b) for b in jenkspy_bins(frame, "x")[1:]]
                baseline = best_time(lambda: jenkspy_bins(frame, "x"), repeat=1)
            repeat = 3 if n <= 10**5 else 1
            table.row(f"breaks, {title}", n, baseline,
                      best_time(lambda: GroupMapper.get_numerical_bins(frame, ["x"]), repeat=repeat,
                                min_time=0))


def run(quick=False):
    run_natural_breaks(quick)
    sizes = [10**4, 10**5] if quick else [10**4, 10**5, 10**6]
    table = Table("indirect bias (group mapping, group distribution)")
    for n in sizes:
        frame = synth.make_frame(n, seed=11)
        native_maps = GroupMapper.get_indirect_majority_minority_for_categorical_attr(
            frame, PROTECTED, ATTRIBUTES, ["male"], ["female"])
        assert native_maps[0] == per_value_mapping(frame, ["male"])
        table.row("group mapping (2 groups)", n,
                  best_time(lambda: per_value_mapping(frame, ["male", "female"]), repeat=3),
                  best_time(lambda: GroupMapper.get_indirect_majority_minority_for_categorical_attr(
                      frame, PROTECTED, ATTRIBUTES, ["male"], ["female"]), repeat=3))

        config = fairness_config(frame)
        # Stored values emptied: each attribute is counted over all values of the group's rows.
        fresh = {"parameters": {"features": [{"feature": PROTECTED, "correlated_minority": [
            {"feature_value": "female", "correlations": [{"feature": a, "values": []} for a in ATTRIBUTES]}]}]}}
        for title, cfg in (("distribution, stored values", config), ("distribution, distinct values", fresh)):
            args = (frame, cfg, INPUTS, PROTECTED, "female")
            assert ProxyBiasHelper.compute_correlated_attr_distribution(*args) == \
                PerValueHelper.compute_correlated_attr_distribution(*args)
            table.row(title, n,
                      best_time(lambda: PerValueHelper.compute_correlated_attr_distribution(*args), repeat=3),
                      best_time(lambda: ProxyBiasHelper.compute_correlated_attr_distribution(*args), repeat=3))

"""Stand-in for the enclosing package's in-memory column statistics.

The constraint manager builds one per training column and hands it to the in-memory constraint
kinds, which read only `name`, `percentiles` and `value_counts`.
"""
import pandas as pd


class DataColumn:
    """Statistics of one training column.

    name: the column's label in the training frame.
    percentiles: the 25th, 50th and 75th percentiles of the non-null values (numeric columns),
        else an empty list.
    value_counts: row count per non-null category, indexed by category, most frequent first
        (pandas' own order).
    """

    def __init__(self, name, training_data=None, percentiles=None, value_counts=None):
        self.name = name
        self.percentiles = list(percentiles) if percentiles is not None else []
        self.value_counts = value_counts if value_counts is not None else pd.Series(dtype="int64")
        if training_data is not None:
            self.compute_stats(training_data)

    def compute_stats(self, training_data):
        values = training_data[self.name]
        self.value_counts = values.value_counts(dropna=True)
        numeric = pd.api.types.is_numeric_dtype(values) and not pd.api.types.is_bool_dtype(values)
        self.percentiles = values.dropna().quantile([0.25, 0.5, 0.75]).tolist() if numeric else []

    def __repr__(self):
        return f"DataColumn(name={self.name!r}, categories={len(self.value_counts)})"

"""Stand-in for the enclosing package's general helpers: numeric bins of a column.

The indirect-bias analysis asks it for the bins of a numeric column of a group's rows and relies
only on the form of the answer: a list of [lo, hi] lists, both bounds inclusive, in ascending
order, with plain Python numbers that compare with the column's values.
"""
import numpy as np

# Quartile edges: few enough bins for small groups, enough to show a spread.
BIN_QUANTILES = (0.0, 0.25, 0.5, 0.75, 1.0)


def get_numerical_bins(df, column):
    """Quartile bins of `df[column]` over its non-missing values.

    Neighbouring bins share their bound. An integer column gets integer bounds (the inner edges
    rounded down), a float column float bounds. A column with no value gives no bin; one with a
    single distinct value gives [[v, v]].
    """
    values = df[column].dropna()
    if values.empty:
        return []
    edges = np.unique(np.quantile(values.to_numpy(dtype=float), BIN_QUANTILES))
    if np.issubdtype(values.dtype, np.integer):
        edges = np.unique(np.floor(edges)).astype(np.int64)
    edges = edges.tolist()
    if len(edges) == 1:
        return [[edges[0], edges[0]]]
    return [[lo, hi] for lo, hi in zip(edges[:-1], edges[1:])]

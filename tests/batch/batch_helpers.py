"""Helpers of the batch constraint tests."""
import pandas as pd

TAILS = ("1%", "99%")  # what get_tail_thresholds gives for the default threshold


def summary(**rows):
    """A column's summary slice as the learner builds it; rows given override the defaults."""
    base = {"count": 100.0, "mean": 5.0, "stddev": 1.0, "min": 0.0, "25%": 2.0, "50%": 5.0,
            "75%": 7.0, "max": 10.0, "1%": 0.0, "99%": 10.0, "bins": 4.2, "bin_width": 2.3}
    renamed = {"p1": "1%", "p99": "99%"}
    base.update({renamed.get(k, k): v for k, v in rows.items()})
    return pd.Series(base, dtype="float64")

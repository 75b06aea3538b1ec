"""Frames and result-frame helpers shared by the tests of the two-column categorical kinds."""
import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn


def frame_from_pairs(pairs, source="src", target="tgt"):
    """A frame with one row per counted (source, target) pair: {(s, t): rows}; None is a null."""
    rows = [(s, t) for (s, t), times in pairs.items() for _ in range(times)]
    return pd.DataFrame(rows, columns=[source, target])


def columns_of(frame, source="src", target="tgt"):
    return DataColumn(source, frame), DataColumn(target, frame)


def with_scoring_ids(payload, ids=None):
    payload = payload.copy()
    payload["scoring_id"] = list(ids) if ids is not None else [f"r{i}" for i in range(len(payload))]
    return payload


def result_frame(payload):
    return pd.DataFrame({"scoring_id": payload["scoring_id"].to_numpy()})


def marked_ids(result_df, column):
    if column not in result_df:
        return []
    return result_df.loc[result_df[column] == 1, "scoring_id"].tolist()


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)

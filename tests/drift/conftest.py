"""Fixtures of the drift detection model tests; a detector trained on the fixed road (fast) is
shared by the whole session."""
import pytest
from sklearn.linear_model import LogisticRegression

from datasets import synth
from drift_fixtures import CATEGORICAL, FEATURES, LABEL, NUMERIC, score_with


@pytest.fixture(scope="session")
def frame():
    return synth.training_frame().head(400).reset_index(drop=True)


@pytest.fixture(scope="session")
def client(frame):
    return LogisticRegression(max_iter=1000).fit(frame[NUMERIC], frame[LABEL])


@pytest.fixture(scope="session")
def score(client):
    return score_with(client)


@pytest.fixture(scope="session")
def trained(frame, score):
    from service.core.entity.shift_detector import ShiftDetector

    detector = ShiftDetector(LABEL, list(FEATURES), list(CATEGORICAL))
    detector.generate(score, frame, optimise=False, progress_bar=False)
    return detector


@pytest.fixture
def payload(client, trained):
    """Scored payload records: the features plus the client's probabilities in one column."""
    records = synth.payload_frame().head(60)
    for name in CATEGORICAL:  # only categories the training slice has seen
        records = records[records[name].isin(trained.categorical_map[name])]
    records = records.reset_index(drop=True)
    records["probabilities"] = list(client.predict_proba(records[NUMERIC]))
    return records

"""The notebook road on the bundled data with the real drift model and constraint manager: a
complete archive whose members read back and whose model, restored in a fresh interpreter,
predicts as the trained one does."""
import io
import json
import pickle
import subprocess
import sys
import tarfile

import pytest
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from datasets import synth
from vesk_kelo_utils.drift.shift_pipeline import ShiftPipeline

FEATURES = ["age", "income", "loan_amount", "region", "housing", "purpose", "credit_score", "gender", "occupation", "employment_type",
            "part_time"]
CATEGORICAL = ["region", "housing", "purpose", "gender", "occupation", "employment_type", "part_time"]

# The README's recipe: the whole archive is read, and its checksum checked, before unpickling.
RESTORE = r"""
import gzip, io, pickle, sys, tarfile
with open(sys.argv[1], "rb") as f:
    data = gzip.decompress(f.read())
with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as tar:
    detector = pickle.loads(tar.extractfile("shift_detector.pkl").read())
scored = pickle.load(open(sys.argv[2], "rb"))
print(type(detector).__module__, type(detector).__qualname__)
print(detector._predict(scored, "probabilities")["prediction"].tolist())
"""


@pytest.fixture(scope="module")
def trained():
    training = synth.training_frame().iloc[:1200].reset_index(drop=True)
    numeric = [c for c in FEATURES if c not in CATEGORICAL]
    model = make_pipeline(
        ColumnTransformer([("c", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL),
                           ("n", make_pipeline(SimpleImputer(), StandardScaler()), numeric)]),
        LogisticRegression(max_iter=500)).fit(training[FEATURES], training[synth.LABEL])

    def score(frame):
        return model.predict_proba(frame), model.predict(frame)

    drift_input = {
        "problem_type": "binary", "label_column": synth.LABEL, "feature_columns": FEATURES,
        "categorical_columns": CATEGORICAL,
        "model_drift": {"score": score, "optimise": False, "check_for_ddm_quality": False},
    }
    pipeline = ShiftPipeline(training, drift_input)
    return pipeline, pipeline.run(progress_bar=False), model


def test_archive_holds_model_properties_and_constraints(trained):
    pipeline, data, _ = trained
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        names = tar.getnames()
        properties = json.loads(tar.extractfile("ddm_properties.json").read())
        constraints = json.loads(tar.extractfile("data_drift_constraints.json").read())
    assert names == ["shift_detector.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    assert list(properties) == ["drift_model_version"]
    kinds = {c["name"] for c in constraints["constraints"]}
    assert kinds == {"label_share_rule", "value_shape_rule", "pair_frequency_rule", "grouped_shape_rule",
                     "grouped_span_rule"}
    assert 0 <= pipeline.shift_detector.base_client_accuracy <= 1


def test_persisted_model_predicts_the_same_in_a_fresh_interpreter(trained, tmp_path):
    pipeline, _, model = trained
    archive = tmp_path / "out" / "shift_detector.tar.gz"
    pipeline.run(persist_archive=True, path_prefix=str(tmp_path / "out"), file_name=str(archive), progress_bar=False)
    payload = synth.payload_frame()
    payload = payload[payload["purpose"] != "holiday"].iloc[:200].copy()
    payload["probabilities"] = list(model.predict_proba(payload[FEATURES]))
    scored_path = tmp_path / "scored.pkl"
    scored_path.write_bytes(pickle.dumps(payload))
    proc = subprocess.run([sys.executable, "-c", RESTORE, str(archive), str(scored_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    kind, predictions = proc.stdout.strip().splitlines()
    assert kind == "service.core.entity.shift_detector ShiftDetector"
    expected = pipeline.shift_detector._predict(payload, "probabilities")["prediction"].tolist()
    assert json.loads(predictions) == expected

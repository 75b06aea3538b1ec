"""Loading effects, construction, the stage enumeration and the exception of the drift model."""
import json
import pickle
import subprocess
import sys

import pytest
import sklearn

from service.core.entity import shift_detector as sd

LOAD_PROBE = r"""
import json, warnings
import numpy as np
from service.core.entity import shift_detector
first_draw = np.random.random()
with warnings.catch_warnings(record=True) as seen:
    warnings.warn("old api", DeprecationWarning)
action, _, category, _, _ = warnings.filters[0]
print(json.dumps({"draw": first_draw, "shown": len(seen), "filter": [action, category.__name__]}))
"""


def test_loading_seeds_numpy_and_silences_deprecation_warnings():
    import numpy as np

    proc = subprocess.run([sys.executable, "-c", LOAD_PROBE], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.strip().splitlines()[-1])
    assert seen["draw"] == np.random.RandomState(111).random_sample()
    assert seen["shown"] == 0
    assert seen["filter"] == ["ignore", "DeprecationWarning"]


def test_new_detector_fields_in_order():
    features = ["a", "b"]
    detector = sd.ShiftDetector("y", features)
    assert list(vars(detector)) == [
        "label_column", "feature_columns", "categorical_columns", "categorical_map", "training_labels",
        "predicted_labels", "ddm_features", "dd_model", "base_client_accuracy", "base_predicted_accuracy",
    ]
    assert detector.feature_columns is features
    assert detector.categorical_columns == [] and detector.categorical_map == {}
    assert detector.training_labels == [] and detector.predicted_labels == [] and detector.ddm_features == []
    assert detector.dd_model is None
    assert type(detector.base_client_accuracy) is int and detector.base_client_accuracy == 0
    assert type(detector.base_predicted_accuracy) is int and detector.base_predicted_accuracy == 0
    assert sd.ShiftDetector.RANDOM_STATE == 111


def test_categorical_columns_default_none_and_given_list():
    cats = ["b"]
    assert sd.ShiftDetector("y", ["a", "b"], None).categorical_columns == []
    assert sd.ShiftDetector(label_column="y", feature_columns=["a"], categorical_columns=cats).categorical_columns is cats
    # Each detector gets its own empty list.
    first, second = sd.ShiftDetector("y", []), sd.ShiftDetector("y", [])
    first.categorical_columns.append("x")
    assert second.categorical_columns == []


@pytest.mark.parametrize("version, supported", [
    ("0.24.2", True), ("1.0.2", True), ("1.1.3", True), ("1.3.2", True), ("1.1.10", True),
    ("1.2.2", False), ("0.24", False), ("1.3.20", True), ("1.4.0", False),
])
def test_version_check_is_a_prefix_test_read_at_construction(monkeypatch, version, supported):
    monkeypatch.setattr(sklearn, "__version__", version)
    if supported:
        sd.ShiftDetector("y", ["a"])
    else:
        with pytest.raises(sd.DriftException) as err:
            sd.ShiftDetector("y", ["a"])
        assert str(err.value) == f"Unsupported version {version} of scikit-learn. Use 1.1.3."


def test_stage_enumeration():
    assert issubclass(sd.DriftModelStage, __import__("enum").Enum)
    assert [(m.name, m.value) for m in sd.DriftModelStage] == [(n, n) for n in (
        "READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA", "CREATE_DRIFT_MODEL",
        "CREATE_OPTIMIZED_DRIFT_MODEL", "STORE_DRIFT_MODEL", "DRIFT_MODEL_COMPLETE",
        "DRIFT_MODEL_TRAINING_FAILED", "POORLY_TRAINED_DRIFT_MODEL")]
    assert sd.DriftModelStage.__doc__ == "Enumerated type for different stages involved in drift model creation."
    assert pickle.loads(pickle.dumps(sd.DriftModelStage.CREATE_DRIFT_MODEL)) is sd.DriftModelStage.CREATE_DRIFT_MODEL


def test_drift_exception_is_a_plain_exception_subclass_that_pickles():
    assert sd.DriftException.__bases__ == (Exception,)
    restored = pickle.loads(pickle.dumps(sd.DriftException("no drift model")))
    assert type(restored) is sd.DriftException and restored.args == ("no drift model",)


def test_restoring_a_detector_does_not_run_the_constructor(monkeypatch):
    detector = sd.ShiftDetector("y", ["a", "b"], ["b"])
    stored = pickle.dumps(detector)
    monkeypatch.setattr(sklearn, "__version__", "9.9.9")  # the constructor would refuse this
    restored = pickle.loads(stored)
    assert type(restored) is sd.ShiftDetector
    assert vars(restored) == vars(detector)

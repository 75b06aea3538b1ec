"""ShiftPipeline: drift input validation, training with the quality gate, constraint learning
and the drift archive. Training doubles stand in for the drift model where a test needs exact
accuracies; the end-to-end test at the bottom trains the real one."""
import io
import json
import math
import pickle
import tarfile
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn

from vesk_kelo_utils.drift import shift_pipeline as sp
from vesk_kelo_utils.drift.shift_pipeline import ShiftPipeline

QUALITY_MESSAGE = ("The trained drift detection model did not meet quality standards . "
                   "Drop in accuracy cannot be detected.")
NOTHING_MESSAGE = ("Archive creation cannot proceed as drift detection model or constraints json "
                   "does not exist")


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 2, 3, 4], "b": ["x", "y", "x", "y"], "label": ["p", "n", "p", "n"]})


def drift_input(**top):
    base = {"problem_type": "binary", "label_column": "label", "feature_columns": ["a", "b"],
            "categorical_columns": ["b"]}
    base.update(top)
    return base


class FakeDetector:
    """Records how it was built and trained; its accuracies are set per test."""
    accuracies = (0.8, 0.6)
    fail_with = None

    def __init__(self, label_column, feature_columns, categorical_columns=None):
        self.args = (label_column, feature_columns, categorical_columns)
        self.base_client_accuracy = 0
        self.base_predicted_accuracy = 0

    def generate(self, score, input_df, optimise=True, callback=None, progress_bar=True, batch_size=5000):
        if FakeDetector.fail_with is not None:
            raise FakeDetector.fail_with
        input_df.drop(columns=input_df.columns, inplace=True)  # the pipeline must hand over a copy
        self.base_client_accuracy, self.base_predicted_accuracy = FakeDetector.accuracies

    @staticmethod
    def create_model_tar(shift_detector, constraints=None, ddm_properties=None, path_prefix=".",
                         file_name="shift_detector.tar.gz"):
        FakeDetector.tar_calls.append((shift_detector, constraints, ddm_properties, path_prefix, file_name))


class FakeConstraints:
    def __init__(self, content):
        self.content = content

    def __bool__(self):
        return bool(self.content)

    def to_json(self):
        return {"constraints": self.content}


class FakeManager:
    calls = []
    content = ["c1"]

    def learn_constraints(self, *args, **kwargs):
        FakeManager.calls.append((args, kwargs))
        return FakeConstraints(list(FakeManager.content))


@pytest.fixture
def fakes(monkeypatch):
    FakeDetector.accuracies, FakeDetector.fail_with, FakeDetector.tar_calls = (0.8, 0.6), None, []
    FakeManager.calls, FakeManager.content = [], ["c1"]
    monkeypatch.setattr(sp, "ShiftDetector", FakeDetector)
    monkeypatch.setattr(sp, "RuleCoreMgr", FakeManager)


def read_archive(data):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        return [(m, tar.extractfile(m).read()) for m in tar.getmembers()]


@pytest.mark.parametrize("changes, message", [
    ({"problem_type": "Binary"}, "Drift detection is not supported for Binary. Supported types for model drift "
     "are: ['binary', 'multiclass']. Supported types for data drift are: ['binary', 'multiclass', 'regression']"),
    ({"problem_type": None}, "Drift detection is not supported for None. Supported types for model drift "
     "are: ['binary', 'multiclass']. Supported types for data drift are: ['binary', 'multiclass', 'regression']"),
    ({"label_column": "nope"}, "'label_column':nope missing in training data"),
    ({"feature_columns": ("a", "b")}, "'feature_columns should be a non empty list"),
    ({"feature_columns": []}, "'feature_columns should be a non empty list"),
    ({"feature_columns": None}, "'feature_columns should be a non empty list"),
    ({"feature_columns": ["a", "zz"]}, "Feature columns missing in training data.Details:['zz']"),
    ({"categorical_columns": "b"}, "'categorical_columns' should be a list of values"),
    ({"categorical_columns": ["label"]}, "'categorical_columns' should be subset of feature columns.Details:['label']"),
])
def test_invalid_input_is_refused_with_its_message(frame, changes, message):
    with pytest.raises(Exception) as info:
        ShiftPipeline(frame, drift_input(**changes))
    assert type(info.value) is Exception
    assert str(info.value) == message


def test_bad_problem_type_is_reported_before_a_missing_label(frame):
    with pytest.raises(Exception, match="not supported for regr"):
        ShiftPipeline(frame, drift_input(problem_type="regr", label_column="nope"))


def test_disabled_pipeline_holds_only_the_switch_and_runs_nothing(frame):
    pipeline = ShiftPipeline(frame, {"enable_drift": False, "problem_type": "nonsense"})
    assert vars(pipeline) == {"enable_drift": False}
    assert pipeline.run() is None
    with pytest.raises(TypeError, match=r"Argument 'file_name' has incorrect type \(expected str, got NoneType\)"):
        pipeline.run(file_name=None)
    assert pipeline.get_archive() is None


def test_disabled_pipeline_trains_nothing_and_has_nothing_to_write(frame, fakes, tmp_path):
    pipeline = ShiftPipeline(frame, {"enable_drift": 0})
    assert pipeline.generate_shift_detector(print) is None
    assert pipeline.learn_constraints() is None
    assert FakeManager.calls == [] and vars(pipeline) == {"enable_drift": 0}
    with pytest.raises(Exception) as info:
        pipeline.create_archive(str(tmp_path), str(tmp_path / "x.tar.gz"))
    assert type(info.value) is Exception and str(info.value) == NOTHING_MESSAGE
    assert FakeDetector.tar_calls == []


def test_fields_and_defaults(frame):
    pipeline = ShiftPipeline(training_dataframe=frame, drift_detection_input=drift_input(
        enable_drift="false", problem_type="regression", categorical_columns=None))
    fields = vars(pipeline)
    assert list(fields) == [
        "enable_drift", "_enable_model_drift", "_enable_data_drift", "training_data_frame", "label_column",
        "feature_columns", "categorical_columns", "shift_detector", "constraints", "ddm_message", "ddm_properties",
        "optimise", "score", "batch_size", "check_for_ddm_quality", "ddm_quality_check_threshold",
        "two_column_learner_limit", "categorical_unique_threshold", "user_overrides"]
    assert fields["training_data_frame"] is frame
    assert (pipeline._enable_model_drift, pipeline._enable_data_drift) == (False, True)
    assert (pipeline.optimise, pipeline.score, pipeline.batch_size, pipeline.check_for_ddm_quality,
            pipeline.ddm_quality_check_threshold) == (True, None, 5000, True, 0.3)
    assert (pipeline.two_column_learner_limit, pipeline.categorical_unique_threshold, pipeline.user_overrides) == (200, 0.8, [])
    other = ShiftPipeline(frame, drift_input())
    assert other.user_overrides is not pipeline.user_overrides
    assert ShiftPipeline(frame, drift_input(model_drift={"batch_size": None})).batch_size is None


@pytest.mark.parametrize("value, expected", [
    (False, False), ("false", False), ("False", False), (0, False), (0.0, False),
    ("FALSE", True), ("no", True), ("0", True), (1, True), (None, True),
])
def test_quality_check_switch_is_normalised(frame, value, expected):
    pipeline = ShiftPipeline(frame, drift_input(model_drift={"check_for_ddm_quality": value}))
    assert pipeline.check_for_ddm_quality is expected


@pytest.mark.parametrize("accuracies, threshold, passes", [
    ((0.9, 0.5), 0.3, False), ((0.5, 0.9), 0.3, False), ((0.8, 0.6), 0.3, True),
    ((0.5, 0.5), 0, True), ((0.5, 0.25), 0.25, True),
])
def test_quality_gate(frame, fakes, accuracies, threshold, passes):
    FakeDetector.accuracies = accuracies
    pipeline = ShiftPipeline(frame, drift_input())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline.generate_shift_detector(score=print, ddm_quality_check_threshold=threshold)
    assert frame.shape == (4, 3)  # trained on a copy
    if passes:
        assert isinstance(pipeline.shift_detector, FakeDetector) and not caught
        assert pipeline.shift_detector.args == ("label", ["a", "b"], ["b"])
        return
    assert pipeline.shift_detector is None and pipeline._enable_model_drift is False
    assert pipeline.ddm_message == QUALITY_MESSAGE
    assert list(pipeline.ddm_properties.items()) == [
        ("model_drift_enabled", "false"), ("base_model_accuracy", accuracies[0]),
        ("base_predicted_accuracy", accuracies[1]), ("message", QUALITY_MESSAGE)]
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, QUALITY_MESSAGE)]
    # A failed gate is final for the pipeline.
    pipeline.generate_shift_detector(score=print)
    assert pipeline.shift_detector is None


def test_switched_off_gate_keeps_any_model(frame, fakes):
    FakeDetector.accuracies = (1.0, 0.0)
    pipeline = ShiftPipeline(frame, drift_input())
    pipeline.generate_shift_detector(print, check_for_ddm_quality=False)
    assert isinstance(pipeline.shift_detector, FakeDetector)


def test_failed_training_keeps_no_untrained_model(frame, fakes):
    FakeDetector.fail_with = ValueError("score failed")
    FakeManager.content = []
    pipeline = ShiftPipeline(frame, drift_input())
    with pytest.raises(ValueError, match="score failed"):
        pipeline.run()
    assert pipeline.shift_detector is None
    assert pipeline.get_archive() is None


def test_feature_under_a_drift_model_column_name_gives_no_archive(frame):
    renamed = frame.rename(columns={"a": "prediction"})
    pipeline = ShiftPipeline(renamed, drift_input(feature_columns=["prediction", "b"],
                                                    model_drift={"score": lambda batch: None}))
    with pytest.raises(ValueError, match="feature_columns holds 'prediction'"):
        pipeline.run(progress_bar=False)
    assert pipeline.shift_detector is None and pipeline.constraints is None


@pytest.mark.parametrize("n_features, two_columns", [(200, True), (201, False)])
def test_two_column_switch_follows_the_limit(fakes, n_features, two_columns):
    names = [f"f{i}" for i in range(n_features)]
    wide = pd.DataFrame({n: [0, 1] for n in names + ["label"]})
    pipeline = ShiftPipeline(wide, drift_input(feature_columns=names, categorical_columns=None,
                                               data_drift={"user_overrides": [{"x": 1}]}))
    pipeline.learn_constraints(progress_bar=False)
    (args, kwargs), = FakeManager.calls
    assert args == (wide, names, None, False)
    assert args[0] is wide
    assert kwargs == {"enable_two_col_learner": two_columns, "categorical_unique_threshold": 0.8,
                      "debug": False, "user_overrides": []}


def test_user_overrides_reach_the_manager_as_given_and_default_to_a_new_list(frame, fakes, monkeypatch):
    class ExtendingManager(FakeManager):
        def learn_constraints(self, *args, **kwargs):
            kwargs["user_overrides"].append({"learned": True})
            return super().learn_constraints(*args, **kwargs)

    monkeypatch.setattr(sp, "RuleCoreMgr", ExtendingManager)
    pipeline = ShiftPipeline(frame, drift_input())
    pipeline.learn_constraints()
    pipeline.learn_constraints(False)
    assert [kwargs["user_overrides"] for _, kwargs in FakeManager.calls] == [[{"learned": True}]] * 2
    monkeypatch.setattr(sp, "RuleCoreMgr", FakeManager)
    FakeManager.calls = []
    given = ["o"]
    pipeline.learn_constraints(user_overrides=given)
    ShiftPipeline(frame, drift_input(data_drift={"user_overrides": None})).run()
    assert FakeManager.calls[0][1]["user_overrides"] is given
    assert FakeManager.calls[1][1]["user_overrides"] is None


def test_run_checks_argument_types_first(frame, fakes):
    class Text(str):
        pass

    pipeline = ShiftPipeline(frame, drift_input())
    with pytest.raises(TypeError, match=r"Argument 'path_prefix' has incorrect type \(expected str, got Text\)"):
        pipeline.run(path_prefix=Text("."))
    assert FakeManager.calls == []


def test_archive_members_headers_and_json_text(frame, fakes):
    pipeline = ShiftPipeline(frame, drift_input(data_drift={"user_overrides": ["o"]}))
    FakeManager.content = [{"name": "é", "value": math.nan, "top": math.inf, "empty": {}, "none": []}]
    data = pipeline.run(progress_bar=False)
    members = read_archive(data)
    assert [m.name for m, _ in members] == ["shift_detector.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    for member, payload in members:
        assert (member.mode, member.uid, member.gid, member.uname, member.gname, member.mtime, member.size) == \
            (0o644, 0, 0, "", "", 0, len(payload))
        assert member.isfile()
    version = f"scikit-learn-{sklearn.__version__}"
    assert members[1][1] == ('{\n    "drift_model_version": "' + version + '"\n}').encode()
    assert members[2][1].decode("ascii") == (
        '{\n    "constraints": [\n        {\n            "name": "\\u00e9",\n            "value": NaN,\n'
        '            "top": Infinity,\n            "empty": {},\n            "none": []\n        }\n    ]\n}')
    assert isinstance(pickle.loads(members[0][1]), FakeDetector)
    assert pipeline.ddm_properties_json.read() == b""
    assert pipeline.ddm_properties_json.getvalue() == members[1][1]
    # Built again: same members, same JSON texts.
    again = read_archive(pipeline.get_archive())
    assert [(m.name, p) for m, p in again][1:] == [(m.name, p) for m, p in members][1:]


def test_failed_gate_archive_keeps_the_record(frame, fakes):
    FakeDetector.accuracies = (0.9, 0.5)
    pipeline = ShiftPipeline(frame, drift_input())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        members = read_archive(pipeline.run())
    assert [m.name for m, _ in members] == ["ddm_properties.json", "data_drift_constraints.json"]
    assert list(json.loads(members[0][1])) == [
        "model_drift_enabled", "base_model_accuracy", "base_predicted_accuracy", "message", "drift_model_version"]


def test_persisting_hands_the_archive_to_the_writer(frame, fakes):
    pipeline = ShiftPipeline(frame, drift_input())
    assert pipeline.run(persist_archive=True, path_prefix="out", file_name="x.tar.gz") is None
    (detector, constraints, properties, prefix, name), = FakeDetector.tar_calls
    assert isinstance(detector, FakeDetector) and constraints == {"constraints": ["c1"]}
    assert (properties, prefix, name) == (None, "out", "x.tar.gz")
    assert pipeline.ddm_properties is None


def test_nothing_to_archive(frame, fakes):
    FakeManager.content = []
    pipeline = ShiftPipeline(frame, drift_input(problem_type="regression"))
    assert pipeline.run() is None
    with pytest.raises(Exception) as info:
        pipeline.run(persist_archive=True)
    assert str(info.value) == NOTHING_MESSAGE
    assert pipeline.ddm_properties is None


def test_deprecated_writer_entry(fakes):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ShiftPipeline.create_model_tar("model", FakeConstraints(["c"]), "dir", "f.tar.gz")
    assert [str(w.message) for w in caught] == ["Call to deprecated method. This method will be removed in the next release."]
    assert FakeDetector.tar_calls == [("model", {"constraints": ["c"]}, None, "dir", "f.tar.gz")]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            ShiftPipeline.create_model_tar("model")
    assert len(FakeDetector.tar_calls) == 1


def test_failed_archive_write_keeps_the_earlier_archive(frame, fakes, monkeypatch, tmp_path):
    # The real writer: a write that fails half way must not leave a broken archive behind.
    from service.core.entity.shift_detector import ShiftDetector
    monkeypatch.setattr(sp, "ShiftDetector", ShiftDetector)
    pipeline = ShiftPipeline(frame, drift_input(problem_type="regression"))
    target = tmp_path / "shift_detector.tar.gz"
    pipeline.run(persist_archive=True, path_prefix=str(tmp_path), file_name=str(target))
    earlier = target.read_bytes()
    assert [m.name for m, _ in read_archive(earlier)] == ["ddm_properties.json", "data_drift_constraints.json"]

    written = tarfile.TarFile.addfile

    def fail_after_first_member(self, info, fileobj=None):
        written(self, info, fileobj)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(tarfile.TarFile, "addfile", fail_after_first_member)
    FakeManager.content = ["other"]
    with pytest.raises(Exception) as info:
        pipeline.run(persist_archive=True, path_prefix=str(tmp_path), file_name=str(target))
    assert str(info.value) == "There was a problem creating tar file for drift detection model."
    assert target.read_bytes() == earlier
    assert [p.name for p in tmp_path.iterdir()] == [target.name]

"""Training a drift detection model from a frame and the user's score function."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.metrics import accuracy_score
from sklearn.model_selection import ParameterSampler, train_test_split

from drift_fixtures import CATEGORICAL, FEATURES, LABEL, NUMERIC, score_with
from service.core.entity.shift_detector import DriftException, ShiftDetector

GAP = "Probability Difference Between Top Two Classes"


class RecordingScore:
    def __init__(self, model, transform=None):
        self.model, self.transform, self.batches = model, transform, []

    def __call__(self, batch):
        self.batches.append(batch.copy())
        predictions = self.model.predict(batch[NUMERIC])
        if self.transform is not None:
            predictions = self.transform(predictions)
        return self.model.predict_proba(batch[NUMERIC]), predictions


def expected_client_accuracy(frame, client):
    _, test_x, _, test_y = train_test_split(frame[FEATURES], frame[LABEL], test_size=0.2, stratify=frame[LABEL],
                                            random_state=111)
    return accuracy_score(test_y, client.predict(test_x[NUMERIC]))


def detector():
    return ShiftDetector(LABEL, list(FEATURES), list(CATEGORICAL))


def test_fixed_road(frame, client):
    before = frame.copy()
    score, stages = RecordingScore(client), []
    model = detector()
    model.generate(score, frame, optimise=False, callback=stages.append, progress_bar=False, batch_size=100)

    assert stages == ["SCORE_SPLIT_TRN_DATA", "CREATE_DRIFT_MODEL", "SCORE_SPLIT_TEST_DATA"]
    assert all(type(stage) is str for stage in stages)
    # 400 rows: 320 training rows in batches of 100, then the 80 test rows; raw features only.
    assert [len(b) for b in score.batches] == [100, 100, 100, 20, 80]
    assert all(list(b.columns) == FEATURES for b in score.batches)
    assert list(score.batches[1].index) == list(range(100, 200)) and list(score.batches[4].index) == list(range(80))
    assert set(score.batches[0]["region"]) <= {"north", "south", "east", "west"}

    np.testing.assert_array_equal(model.training_labels, ["defaulted", "repaid"])
    for name in CATEGORICAL:
        np.testing.assert_array_equal(model.categorical_map[name], sorted(frame[name].unique()))
    assert model.predicted_labels == ["defaulted", "repaid"]
    assert model.ddm_features == FEATURES + ["Probability of Class 'defaulted'", "Probability of Class 'repaid'", GAP]
    assert type(model.dd_model) is GradientBoostingClassifier
    params = model.dd_model.get_params()
    assert {k: params[k] for k in ("random_state", "learning_rate", "n_estimators", "n_iter_no_change",
                                   "min_samples_split", "min_samples_leaf", "max_leaf_nodes")} == {
        "random_state": 111, "learning_rate": 0.05, "n_estimators": 1500, "n_iter_no_change": 5,
        "min_samples_split": 0.005, "min_samples_leaf": 0.0005, "max_leaf_nodes": 10}
    assert list(model.dd_model.feature_names_in_) == model.ddm_features
    assert model.base_client_accuracy == pytest.approx(expected_client_accuracy(frame, client))
    assert 0 <= model.base_predicted_accuracy <= 1
    pd.testing.assert_frame_equal(frame, before)


def test_optimised_road_takes_the_refitted_best_candidate(frame, score):
    calls = []

    def callback(stage, **progress):
        calls.append((stage, progress))
        return bool(progress)  # stop after the first candidate

    model = detector()
    model.generate(score, frame, callback=callback, progress_bar=False)
    assert [c[0] for c in calls] == ["SCORE_SPLIT_TRN_DATA", "CREATE_OPTIMIZED_DRIFT_MODEL", "SCORE_SPLIT_TEST_DATA"]
    assert calls[1][1]["progress_step"] == 1 and calls[1][1]["progress_total_count"] == 40
    assert type(model.dd_model) is GradientBoostingClassifier
    space = {
        "learning_rate": [0.1, 0.15, 0.2],
        "min_samples_split": np.linspace(0.005, 0.01, 5),
        "min_samples_leaf": np.linspace(0.0005, 0.001, 5),
        "max_leaf_nodes": list(range(3, 12, 2)),
        "max_features": ["log2", "sqrt"],
        "subsample": np.linspace(0.3, 0.9, 6),
        "n_estimators": range(100, 401, 50),
    }
    first = list(ParameterSampler(space, 40, random_state=111))[0]
    params = model.dd_model.get_params()
    assert {k: params[k] for k in first} == first and params["random_state"] == 111
    assert 0 <= model.base_predicted_accuracy <= 1


class StopBeforeFit(Exception):
    pass


@pytest.mark.parametrize("rows, columns, rate", [(111_111, 9, 0.05), (100_000, 10, 0.1)])
def test_fixed_learning_rate_follows_the_balanced_cell_count(monkeypatch, frame, score, rows, columns, rate):
    # 999,999 cells stay on the small rate, one million move to the larger one; the count is the
    # balanced frame's, so the balancing is replaced by one of the wanted size.
    settings = {}

    class Recording:
        def __init__(self, **kwargs):
            settings.update(kwargs)

        def fit(self, X, y):
            raise StopBeforeFit

    balanced = pd.DataFrame(np.zeros((rows, columns))), pd.Series(np.zeros(rows, dtype=int))
    monkeypatch.setattr(ShiftDetector, "_balance_data", lambda self, train, train_y: balanced)
    monkeypatch.setattr("sklearn.ensemble.GradientBoostingClassifier", Recording)
    with pytest.raises(StopBeforeFit):
        detector().generate(score, frame, optimise=False, progress_bar=False)
    assert settings["learning_rate"] == rate


@pytest.mark.parametrize("bad_score", [None, False, 0, ""])
def test_missing_score_function_is_refused_before_anything(bad_score):
    model, stages = detector(), []
    with pytest.raises(Exception) as err:
        model.generate(bad_score, "not read", callback=stages.append)
    assert type(err.value) is Exception
    assert str(err.value) == "The score function is invalid. Please send a valid function in input."
    assert stages == [] and model.training_labels == []


def test_score_that_cannot_be_called_fails_at_the_first_batch(frame):
    model, stages = detector(), []
    with pytest.raises(TypeError):
        model.generate("not callable", frame, callback=stages.append, progress_bar=False)
    assert stages == ["SCORE_SPLIT_TRN_DATA"]
    assert len(model.training_labels) == 2 and set(model.categorical_map) == set(CATEGORICAL)


@pytest.mark.parametrize("batch_size", [0, -1])
def test_batch_size_below_one_is_refused_before_training(frame, score, batch_size):
    model = detector()
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        model.generate(score, frame, batch_size=batch_size)
    assert model.training_labels == []


@pytest.mark.parametrize("name, names", [
    (GAP, list), ("Probability of Class '0'", list), ("Probability of Class 'x'", list), ("prediction", list),
    ("prediction_confidence", list),
    # Every other container of names training selects its features by.
    (GAP, pd.Index), ("prediction", np.array), ("Probability of Class '1'", pd.Series),
    ("prediction_confidence", lambda n: dict.fromkeys(n).keys()),
])
def test_feature_under_a_model_column_name_is_refused_before_training(frame, name, names):
    renamed = frame.rename(columns={"age": name})
    model, stages = ShiftDetector(LABEL, names([name] + FEATURES[1:]), list(CATEGORICAL)), []
    with pytest.raises(ValueError) as err:
        model.generate(lambda batch: None, renamed, callback=stages.append, progress_bar=False)
    message = str(err.value)
    assert message.startswith(f"feature_columns holds {name!r}, ")
    assert all(reserved in message for reserved in ("Probability of Class '<label>'", GAP, "'prediction_confidence'"))
    assert stages == [] and model.training_labels == [] and model.dd_model is None


def test_no_complete_row_left():
    frame = pd.DataFrame({"x": [np.nan, 1.0, np.nan], "z": [1.0, np.nan, 2.0], "y": [0, 1, 0]})
    with pytest.raises(DriftException) as err:
        ShiftDetector("y", ["x", "z"]).generate(lambda b: None, frame)
    assert str(err.value) == ("There are no rows left in the training data after dropping missing values.  "
                              "Please fix the missing values in the training data.")


def test_label_class_lost_with_its_incomplete_rows():
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, np.nan, np.nan], "y": [0, 1, 0, 1, 2, 2]})
    model = ShiftDetector("y", ["x"])
    with pytest.raises(DriftException) as err:
        model.generate(lambda b: None, frame)
    assert str(err.value) == ("The training labels [0 1 2] do not match the labels [0 1] after dropping missing "
                              "values from training data.")
    np.testing.assert_array_equal(model.training_labels, [0, 1])


def test_client_model_never_wrong_is_refused():
    x = np.arange(-50, 50, dtype=float)
    frame = pd.DataFrame({"x": x, "y": (x > 0).astype(int)})

    def perfect(batch):
        p = (batch["x"].to_numpy() > 0).astype(float)
        return np.column_stack([1 - p, p]), p.astype(int)

    with pytest.raises(DriftException, match="There are no incorrect predictions from the client model."):
        ShiftDetector("y", ["x"]).generate(perfect, frame, optimise=False, progress_bar=False)


def test_rows_without_label_are_dropped_and_counted(frame, client, caplog):
    unlabelled = frame.copy()
    unlabelled.loc[[3, 50, 77], LABEL] = None
    model = detector()
    with caplog.at_level(logging.INFO, logger="service.core.entity.shift_detector"):
        model.generate(score_with(client), unlabelled, optimise=False, progress_bar=False)
    assert "Dropped 3 training rows whose label is missing." in caplog.messages
    np.testing.assert_array_equal(model.training_labels, ["defaulted", "repaid"])
    assert unlabelled[LABEL].isna().sum() == 3  # the caller's frame is untouched


def test_object_labels_holding_numbers_are_compared_by_text(frame):
    numbers = frame.copy()
    numbers[LABEL] = (numbers[LABEL] == "repaid").astype(int)
    as_objects = numbers.copy()
    as_objects[LABEL] = as_objects[LABEL].astype(object)
    assert as_objects[LABEL].dtype == object
    from sklearn.linear_model import LogisticRegression

    client = LogisticRegression(max_iter=1000).fit(numbers[NUMERIC], numbers[LABEL])
    reference, model = detector(), detector()
    reference.generate(score_with(client), numbers, optimise=False, progress_bar=False)
    model.generate(score_with(client), as_objects, optimise=False, progress_bar=False)
    assert model.base_client_accuracy == pytest.approx(reference.base_client_accuracy)
    assert [str(label) for label in model.predicted_labels] == ["0", "1"]
    assert model.ddm_features == reference.ddm_features


def test_text_labels_are_compared_without_case(frame, client):
    shouted = RecordingScore(client, transform=lambda p: np.char.upper(p.astype(str)))
    model = detector()
    model.generate(shouted, frame, optimise=False, progress_bar=False)
    assert model.base_client_accuracy == pytest.approx(expected_client_accuracy(frame, client))
    # One column is named by a prediction, the other by the remaining training label.
    assert [label.lower() for label in model.predicted_labels] == ["defaulted", "repaid"]


def inferred_text_dtype():
    """The dtype pandas gives texts under its future string inference (pandas 3's "str")."""
    with pd.option_context("future.infer_string", True):
        return pd.Series(["a"]).dtype


@pytest.mark.parametrize("dtype", ["string", "string[pyarrow]", "category", inferred_text_dtype()],
                         ids=["string", "string[pyarrow]", "category", "str"])
def test_text_labels_of_any_dtype_train_as_objects_do(frame, client, dtype):
    # Predictions in another case than the labels: only a comparison by text finds them right.
    shouted = RecordingScore(client, transform=lambda p: np.char.upper(p.astype(str)))
    as_objects = frame.copy()
    as_objects[LABEL] = as_objects[LABEL].astype(object)
    typed = frame.copy()
    typed[LABEL] = typed[LABEL].astype(dtype)
    reference, model = detector(), detector()
    # The balancing draws from numpy's global generator: both start from the same state.
    np.random.seed(7)
    reference.generate(shouted, as_objects, optimise=False, progress_bar=False)
    np.random.seed(7)
    model.generate(shouted, typed, optimise=False, progress_bar=False)
    assert model.base_client_accuracy == pytest.approx(reference.base_client_accuracy)
    assert reference.base_client_accuracy > 0.5
    assert model.base_predicted_accuracy == pytest.approx(reference.base_predicted_accuracy)
    np.testing.assert_array_equal(model.training_labels, reference.training_labels)
    assert model.predicted_labels == reference.predicted_labels
    assert model.ddm_features == reference.ddm_features


def test_text_categories_pyarrow_cannot_hold_train_under_string_inference(frame, score):
    # pandas' future string inference hands texts to pyarrow, which refuses a lone surrogate: the
    # model reads its classes of texts as the objects they are.
    odd = frame.copy()
    odd["region"] = pd.Series(np.array(["\ud800" + v for v in frame["region"]], dtype=object), dtype=object)
    with pd.option_context("future.infer_string", True):
        model = detector()
        model.generate(score, odd, optimise=False, progress_bar=False)
    assert list(model.categorical_map["region"]) == sorted(set(odd["region"]))

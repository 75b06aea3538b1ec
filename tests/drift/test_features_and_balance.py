"""Class labels of the probability columns, the probability features, and the balancing of the
correctness target."""
import re

import numpy as np
import pandas as pd
import pytest

from drift_fixtures import rows
from service.core.entity.shift_detector import DriftException, ShiftDetector

PLACEHOLDER = re.compile(r"^Missing Label [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
GAP = "Probability Difference Between Top Two Classes"


def detector_with(labels, predicted=None):
    detector = ShiftDetector("y", ["x"])
    detector.training_labels = labels
    if predicted is not None:
        detector.predicted_labels = predicted
    return detector


@pytest.mark.parametrize("labels, probabilities, predictions, expected", [
    # The first untied row decides both columns of a two-class model.
    (["a", "b"], rows([0.3, 0.7], [0.9, 0.1]), ["b", "b"], ["a", "b"]),
    (["a", "b"], rows([0.5, 0.5], [0.8, 0.2]), ["a", "a"], ["a", "b"]),
    # A class moves out of a column it lost and is placed again later.
    (["a", "b", "c"], rows([0.6, 0.2, 0.2], [0.5, 0.3, 0.2], [0.1, 0.2, 0.7]), ["a", "b", "a"], ["b", "c", "a"]),
    # A class already placed never moves.
    (["a", "b", "c"], rows([0.6, 0.2, 0.2], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]), ["a", "a", "b"], ["a", "c", "b"]),
    # Integer labels: the slot holds the prediction's value.
    ([0, 1], rows([0.2, 0.8]), [1], [0, 1]),
])
def test_labels_of_probability_columns(labels, probabilities, predictions, expected):
    detector = detector_with(np.array(labels, dtype=object if isinstance(labels[0], str) else None))
    assert detector._get_predicted_labels(probabilities, np.array(predictions)) == expected


def test_unplaced_columns_get_distinct_placeholders():
    detector = detector_with(np.array(["a", "b", "c"], dtype=object))
    tied = detector._get_predicted_labels(rows([0.5, 0.5, 0.0], [0.4, 0.2, 0.4]), np.array(["a", "b"]))
    assert all(PLACEHOLDER.match(label) for label in tied) and len(set(tied)) == 3
    partial = detector._get_predicted_labels(rows([0.8, 0.1, 0.1]) .repeat(4, axis=0), np.array(["a"] * 4))
    assert partial[0] == "a" and all(PLACEHOLDER.match(label) for label in partial[1:])


def test_single_class_takes_the_last_rows_prediction():
    detector = detector_with(np.array([1.0]))
    assert detector._get_predicted_labels(rows([1.0], [1.0]), np.array([1.0, 1.0])) == [1.0]


def test_text_labels_are_eliminated_by_their_lower_cased_text():
    # "yes" stands for "Yes": the other column is "No" on every run, never "Yes" again.
    detector = detector_with(np.array(["No", "Yes"], dtype=object))
    for _ in range(20):
        assert detector._get_predicted_labels(rows([0.3, 0.7]), np.array(["yes"])) == ["No", "yes"]
    # Object labels holding numbers are matched by text with their text predictions.
    numeric = detector_with(np.array([0, 1], dtype=object))
    labels = numeric._get_predicted_labels(rows([0.2, 0.8]), np.array(["1"]))
    assert labels == [0, "1"] and type(labels[0]) is int
    # Three classes: "A" in column 0 and "B" in column 1 leave "c" whatever the case.
    three = detector_with(np.array(["a", "b", "c"], dtype=object))
    assert three._get_predicted_labels(rows([0.8, 0.1, 0.1], [0.1, 0.8, 0.1]), np.array(["A", "B"])) == ["A", "B", "c"]


def test_probability_columns_must_match_the_labels():
    with pytest.raises(ValueError, match="3 columns but the training data has 2 labels"):
        detector_with(np.array([0, 1]))._get_predicted_labels(rows([0.2, 0.3, 0.5]), np.array([1]))


def test_probability_features():
    frame = detector_with([0, 1], [0, 1])._get_probability_dataframe(rows([0.2, 0.8], [0.6, 0.4]))
    assert list(frame.columns) == ["Probability of Class '0'", "Probability of Class '1'", GAP]
    assert list(frame.index) == [0, 1]
    np.testing.assert_allclose(frame[GAP], [0.6, 0.2])

    three = detector_with([], ["yes", 1.0, "Missing Label x"])._get_probability_dataframe(
        rows([0.2, 0.5, 0.3], [0.4, 0.4, 0.2]))
    assert list(three.columns)[:3] == ["Probability of Class 'yes'", "Probability of Class '1.0'",
                                      "Probability of Class 'Missing Label x'"]
    np.testing.assert_allclose(three[GAP], [0.2, 0.0])


def test_probability_features_of_other_array_layouts_match_the_sorted_difference():
    ints = np.array([[3, 9, 4], [5, 5, 1]])
    fortran = np.asfortranarray(rows([0.1, 0.7, 0.2], [0.3, 0.3, 0.4]))
    detector = detector_with([], ["a", "b", "c"])
    assert list(detector._get_probability_dataframe(ints)[GAP]) == [5, 0]
    np.testing.assert_allclose(detector._get_probability_dataframe(fortran)[GAP], [0.5, 0.1])


def test_probability_features_refuse_mismatched_or_single_columns():
    with pytest.raises(ValueError):
        detector_with([], [0, 1])._get_probability_dataframe(rows([0.2, 0.3, 0.5]))
    with pytest.raises(ValueError, match="at least two probability columns"):
        detector_with([], [0])._get_probability_dataframe(rows([1.0], [1.0]))


# ---------------------------------------------------------------------------------------------
# Balancing


def target(correct, incorrect):
    y = pd.Series([1] * correct + [0] * incorrect)
    frame = pd.DataFrame({"row": range(len(y)), "y": y})
    return frame, y


@pytest.mark.parametrize("correct, incorrect, size", [
    (10, 3, 20), (2, 7, 14), (12, 4, 24), (5, 4, 10), (9, 1, 18), (6, 6, 12),
])
def test_balanced_classes_are_as_large_as_the_majority(correct, incorrect, size):
    train, train_y = target(correct, incorrect)
    before = train.copy(), train_y.copy()
    new_train, new_train_y = detector_with([])._balance_data(train, train_y)
    majority = max(correct, incorrect)
    assert len(new_train) == len(new_train_y) == size
    assert (new_train_y == 1).sum() == (new_train_y == 0).sum() == majority
    assert list(new_train.index) == list(range(size)) and list(new_train_y.index) == list(range(size))
    # Rows stay aligned with their targets, and the input rows come first, unchanged.
    assert (new_train["y"] == new_train_y).all()
    pd.testing.assert_frame_equal(new_train.head(len(train)), train)
    pd.testing.assert_frame_equal(train, before[0])
    pd.testing.assert_series_equal(train_y, before[1])


def test_whole_copies_follow_the_sampled_rows_in_training_order():
    train, train_y = target(10, 3)  # minority 0: one sampled row, then the three rows twice
    new_train, _ = detector_with([])._balance_data(train, train_y)
    assert new_train["row"].iloc[13] in (10, 11, 12)
    assert list(new_train["row"].iloc[14:]) == [10, 11, 12, 10, 11, 12]


def test_sampling_draws_twice_from_numpys_global_generator():
    train, train_y = target(10, 3)
    np.random.seed(5)
    sampled = detector_with([])._balance_data(train, train_y)[0]["row"].iloc[13]
    np.random.seed(5)
    expected = train.iloc[[10, 11, 12]].sample(1)["row"].iloc[0]
    assert sampled == expected
    # Equal counts add nothing but still advance the generator by two draws.
    np.random.seed(5)
    detector_with([])._balance_data(*target(4, 4))
    after = np.random.random()
    np.random.seed(5)
    pd.DataFrame({"a": range(4)}).sample(0), pd.Series(range(4)).sample(0)  # the four class-1 rows
    assert after == np.random.random()


@pytest.mark.parametrize("correct, incorrect, message", [
    (5, 0, "There are no incorrect predictions from the client model."),
    (0, 0, "There are no incorrect predictions from the client model."),
    (0, 5, "There are no correct predictions from the client model."),
])
def test_one_class_targets_are_refused(correct, incorrect, message):
    with pytest.raises(DriftException) as err:
        detector_with([])._balance_data(*target(correct, incorrect))
    assert str(err.value).startswith(message)
    assert str(err.value).endswith("Please retry this configuration after re-training client model.")

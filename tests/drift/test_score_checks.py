"""The checks every batch of the score function's output passes, and batched scoring."""
import numpy as np
import pandas as pd
import pytest

from service.core.entity.shift_detector import DriftException, ShiftDetector


def detector_with(labels):
    detector = ShiftDetector("y", ["x"])
    detector.training_labels = labels
    return detector


class Subclassed(np.ndarray):
    pass


@pytest.mark.parametrize("probabilities, message", [
    ([[0.5, 0.5]] * 10, "The probabilities output of score function is not of type numpy.ndarray."),
    (np.full((10, 1), 0.5), "The shape of probabilities output of score function is (10, 1) but should be (10, 2)"),
    (np.full(10, 0.5), "The shape of probabilities output of score function is (10,) but should be (10, 2)"),
    (np.full((10, 2), "high"),
     "The probabilities output of score function is of type `str128` which can not be cast to float."),
    (np.full((10, 2), -1e-9), "The probabilities output of score function does not lie between 0 and 1."),
    (np.full((10, 2), 1 + 1e-9), "The probabilities output of score function does not lie between 0 and 1."),
    (np.array([[0.5, np.nan]] * 10), "The probabilities output of score function does not lie between 0 and 1."),
    (np.array([[0.5, np.inf]] * 10), "The probabilities output of score function does not lie between 0 and 1."),
    (np.asfortranarray(np.full((10, 2), 2.0)), "The probabilities output of score function does not lie between 0 and 1."),
])
def test_probabilities_refused(probabilities, message):
    with pytest.raises(Exception) as err:
        detector_with(np.array([0, 1]))._validate_score_probabilities(probabilities, 10)
    assert type(err.value) is Exception and str(err.value) == message


@pytest.mark.parametrize("probabilities", [
    np.array([[0, 1], [1, 0]]),                    # integers become floats
    np.array([["0.25", "0.75"], ["1", "0"]]),      # text holding numbers converts
    np.array([[0.0, 1.0], [1.0, 0.0]]).view(Subclassed),
    np.array([[0.2, 0.3, 0.9, 0.1]]).reshape(2, 2)[:, ::-1],  # a strided view
])
def test_probabilities_accepted_as_new_float_array(probabilities):
    checked = detector_with(np.array([0, 1]))._validate_score_probabilities(probabilities, 2)
    assert checked.dtype == np.float64 and checked is not probabilities
    np.testing.assert_array_equal(checked, probabilities.astype(float))


def test_probabilities_of_an_untrained_model_expect_no_columns():
    with pytest.raises(Exception, match=r"is \(3, 2\) but should be \(3, 0\)"):
        ShiftDetector("y", ["x"])._validate_score_probabilities(np.zeros((3, 2)), 3)


@pytest.mark.parametrize("labels, predictions, error, message", [
    (np.array([0, 1]), [0, 1], Exception, "The predictions output of score function is not of type numpy.ndarray."),
    (np.array([0, 1]), np.zeros((10, 1)), Exception,
     "The shape of predictions output of score function is (10, 1) but should be (10,)"),
    (np.array([0, 1]), np.array(["no"] * 10), Exception,
     "The predictions output of score function is of type 'str64' and can not be cast to training labels' "
     "type 'int64'."),
    (np.array([1, 2]), np.array([1, 3] * 5), DriftException,
     "The model predictions [1 3] are different from class names [1, 2] in the training data"),
    (np.array(["No", "Yes"], dtype=object), np.array(["maybe", "yes"] * 5), DriftException,
     "The model predictions ['maybe' 'yes'] are different from class names ['No', 'Yes'] in the training data"),
])
def test_predictions_refused(labels, predictions, error, message):
    with pytest.raises(error) as err:
        detector_with(labels)._validate_score_predictions(predictions, 10)
    assert type(err.value) is error and str(err.value) == message


@pytest.mark.parametrize("labels, predictions, expected", [
    (np.array([0, 1]), np.array([0.0, 1.0, 1.0]), np.array([0, 1, 1])),
    # Text labels match whatever the case; the predictions keep theirs.
    (np.array(["No", "Yes"], dtype=object), np.array(["yes", "NO", "Yes"], dtype=object),
     np.array(["yes", "NO", "Yes"])),
    # Object labels holding numbers are matched by their text.
    (np.array([0, 1], dtype=object), np.array([1, 0, 1]), np.array(["1", "0", "1"])),
    (np.array([True, False], dtype=object), np.array([True, True, False]), np.array(["True", "True", "False"])),
    # A model never trained converts to floats and skips the class test.
    ([], np.array([7, 8, 9]), np.array([7.0, 8.0, 9.0])),
])
def test_predictions_converted_to_label_type(labels, predictions, expected):
    checked = detector_with(labels)._validate_score_predictions(predictions, 3)
    np.testing.assert_array_equal(checked, expected)
    assert checked.dtype.kind == expected.dtype.kind


# ---------------------------------------------------------------------------------------------
# Batched scoring


class Recorder:
    """A score function that records the batches it is given; `fail_at` makes one batch bad."""

    def __init__(self, fail_at=None):
        self.batches, self.fail_at = [], fail_at

    def __call__(self, batch):
        self.batches.append(batch)
        n = len(batch)
        if len(self.batches) == self.fail_at:
            return np.zeros((n, 3)), np.zeros(n)
        probabilities = np.column_stack([batch["x"] / 100, 1 - batch["x"] / 100])
        return probabilities, (batch["x"].to_numpy() % 2)


def scoring_detector():
    return detector_with(np.array([0, 1]))


@pytest.mark.parametrize("rows, batch_size, sizes", [(11, 5, [5, 5, 1]), (10, 5, [5, 5]), (4, 5, [4]), (5, 5, [5])])
def test_batches_cover_the_frame_in_order(capsys, rows, batch_size, sizes):
    frame = pd.DataFrame({"x": np.arange(rows)}, index=np.arange(rows))
    score = Recorder()
    probabilities, predictions = scoring_detector()._split_and_score(score, frame, batch_size, True)
    assert [len(b) for b in score.batches] == sizes
    assert [list(b.index) for b in score.batches] == [list(range(s, s + n)) for s, n in
                                                      zip(np.cumsum([0] + sizes[:-1]), sizes)]
    np.testing.assert_allclose(probabilities[:, 0], np.arange(rows) / 100)
    np.testing.assert_array_equal(predictions, np.arange(rows) % 2)
    out = capsys.readouterr().out
    assert "Scoring training dataframe..." in out and f"{rows}/{rows}" in out


def test_empty_frame_scores_nothing(capsys):
    score = Recorder()
    assert scoring_detector()._split_and_score(score, pd.DataFrame({"x": []}), 5, True) == (None, None)
    assert score.batches == [] and "Scoring training dataframe..." in capsys.readouterr().out


def test_silent_bar_prints_nothing(capsys):
    scoring_detector()._split_and_score(Recorder(), pd.DataFrame({"x": range(7)}), 3, False)
    assert capsys.readouterr().out == ""


def test_bad_second_batch_stops_scoring():
    score = Recorder(fail_at=2)
    with pytest.raises(Exception, match=r"is \(5, 3\) but should be \(5, 2\)"):
        scoring_detector()._split_and_score(score, pd.DataFrame({"x": range(15)}), 5, False)
    assert len(score.batches) == 2


@pytest.mark.parametrize("batch_size, error", [(0, ValueError), (-3, ValueError), (2.5, TypeError), (True, TypeError)])
def test_batch_size_below_one_is_refused_before_scoring(batch_size, error):
    score = Recorder()
    with pytest.raises(error, match="batch_size"):
        scoring_detector()._split_and_score(score, pd.DataFrame({"x": range(3)}), batch_size, False)
    assert score.batches == []


def test_numpy_integer_batch_size_and_huge_batch_size():
    frame = pd.DataFrame({"x": range(6)})
    for size in (np.int64(4), 10**30):
        score = Recorder()
        scoring_detector()._split_and_score(score, frame, size, False)
        assert [len(b) for b in score.batches] == ([4, 2] if size == 4 else [6])


@pytest.mark.parametrize("result, error, message", [
    ((np.zeros((2, 2)),), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((np.zeros((2, 2)), np.zeros(2), None), ValueError, "too many values to unpack (expected 2)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_score_result_must_unpack_into_two(result, error, message):
    with pytest.raises(error) as err:
        scoring_detector()._split_and_score(lambda batch: result, pd.DataFrame({"x": range(2)}), 5, False)
    assert str(err.value) == message

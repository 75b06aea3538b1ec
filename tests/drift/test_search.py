"""The randomized parameter search that evaluates, reports and may stop after every candidate."""
import os
import pickle
import time
import warnings

import numpy as np
import pytest
from joblib import parallel_config
from sklearn.base import clone
from sklearn.exceptions import FitFailedWarning
from sklearn.datasets import make_classification
from sklearn.model_selection import RandomizedSearchCV
from sklearn.tree import DecisionTreeClassifier

from service.core.entity.shift_detector import CustomRandomSearch

SPACE = {"max_depth": [1, 2, 3, 4, 5], "min_samples_leaf": [1, 2, 4, 8]}


@pytest.fixture(scope="module")
def data():
    return make_classification(n_samples=120, n_features=5, random_state=0)


def search(space=SPACE, estimator=None, **kwargs):
    settings = dict(n_iter=6, cv=3, random_state=111, progress_bar=False)
    settings.update(kwargs)
    return CustomRandomSearch(estimator or DecisionTreeClassifier(random_state=0), space, **settings)


def test_scikit_learn_reads_every_constructor_argument():
    names = ["callback", "cv", "error_score", "estimator", "model_stage", "n_iter", "n_jobs", "param_distributions",
             "pre_dispatch", "progress_bar", "random_state", "refit", "return_train_score", "scoring", "verbose"]
    assert CustomRandomSearch._get_param_names() == names
    assert CustomRandomSearch._required_parameters == ["estimator", "param_distributions"]
    callback = print
    original = search(callback=callback, model_stage="STAGE")
    params = original.get_params(deep=False)
    assert params["callback"] is callback and params["model_stage"] == "STAGE" and params["progress_bar"] is False
    copy = clone(original)
    assert type(copy) is CustomRandomSearch and copy.get_params(deep=False)["callback"] is callback
    defaults = CustomRandomSearch(DecisionTreeClassifier(), SPACE).get_params(deep=False)
    assert {k: defaults[k] for k in ("progress_bar", "n_iter", "cv", "pre_dispatch", "error_score", "refit",
                                     "return_train_score", "model_stage", "n_jobs")} == {
        "progress_bar": True, "n_iter": 10, "cv": "warn", "pre_dispatch": "2*n_jobs", "error_score": "raise",
        "refit": True, "return_train_score": False, "model_stage": None, "n_jobs": None}
    assert "CustomRandomSearch(" in repr(original)


def test_same_candidates_and_results_as_the_library_search(data):
    X, y = data
    ours = search().fit(X, y)
    theirs = RandomizedSearchCV(DecisionTreeClassifier(random_state=0), SPACE, n_iter=6, cv=3, random_state=111).fit(X, y)
    assert ours.cv_results_["params"] == theirs.cv_results_["params"]
    np.testing.assert_allclose(ours.cv_results_["mean_test_score"], theirs.cv_results_["mean_test_score"])
    assert ours.best_params_ == theirs.best_params_


def test_callback_hears_every_candidate(data):
    calls = []

    def callback(*args, **kwargs):
        calls.append((args, kwargs, time.time() * 1000))

    before = time.time() * 1000
    search(callback=callback, model_stage="CREATE_OPTIMIZED_DRIFT_MODEL").fit(*data)
    assert [c[0] for c in calls] == [("CREATE_OPTIMIZED_DRIFT_MODEL",)] * 6
    assert [list(c[1]) for c in calls] == [["progress_step", "progress_total_count", "start_time"]] * 6
    assert [c[1]["progress_step"] for c in calls] == [1, 2, 3, 4, 5, 6]
    assert {c[1]["progress_total_count"] for c in calls} == {6}
    starts = [c[1]["start_time"] for c in calls]
    assert all(isinstance(s, float) for s in starts)
    assert before <= starts[0] and all(s <= c[2] for s, c in zip(starts, calls))
    assert starts == sorted(starts)


def test_true_answer_stops_after_that_candidate(data):
    calls = []
    fitted = search(callback=lambda stage, **kw: calls.append(kw) or kw["progress_step"] == 2).fit(*data)
    assert len(calls) == 2 and len(fitted.cv_results_["params"]) == 2
    first = search(callback=lambda stage, **kw: True).fit(*data)
    assert len(first.cv_results_["params"]) == 1
    assert first.best_params_ == first.cv_results_["params"][0]
    assert first.best_estimator_.get_params()["max_depth"] == first.best_params_["max_depth"]


def test_total_is_the_drawn_count_when_the_space_is_small(data):
    totals = []
    with pytest.warns(UserWarning):
        search({"max_depth": [1, 2]}, n_iter=10,
               callback=lambda stage, **kw: totals.append(kw["progress_total_count"])).fit(*data)
    assert totals == [2, 2]


def test_progress_bar(capsys, data):
    search(progress_bar=True).fit(*data)
    assert "Optimising Drift Detection Model..." in capsys.readouterr().out
    search(progress_bar=False).fit(*data)
    assert capsys.readouterr().out == ""


def test_callback_error_ends_the_search(data):
    def callback(stage, **kw):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        search(callback=callback).fit(*data)


def test_fitted_search_pickles(data):
    fitted = search().fit(*data)
    restored = pickle.loads(pickle.dumps(fitted))
    assert type(restored) is CustomRandomSearch
    np.testing.assert_array_equal(restored.predict(data[0]), fitted.predict(data[0]))


# Fits ahead of the reports: with more than one worker the coming candidates' folds are fitted
# while earlier candidates are reported; what the search reports and keeps must be exactly what
# one-at-a-time evaluation (a single worker) gives.

class RecordingTree(DecisionTreeClassifier):
    """Remembers every fit in this process (the threading pool runs them here)."""

    fits = []

    def fit(self, X, y, *args, **kwargs):
        RecordingTree.fits.append(self.max_depth)
        return super().fit(X, y, *args, **kwargs)


class FailingTree(DecisionTreeClassifier):
    def fit(self, X, y, *args, **kwargs):
        if self.max_depth == 4:
            raise RuntimeError("depth 4 does not fit")
        return super().fit(X, y, *args, **kwargs)


def outcome(data, n_jobs, stop=None, backend="loky", estimator=None, space=SPACE, **kwargs):
    """The callback calls and what the fitted search keeps, or the error it ends with."""
    X, y = data
    calls = []

    def callback(stage, **kw):
        calls.append((stage, kw["progress_step"], kw["progress_total_count"]))
        if stop == "raise":
            if kw["progress_step"] == 3:
                raise RuntimeError("stopped by raising")
            return False
        return stop is not None and kw["progress_step"] >= stop

    fitted = search(space, estimator=estimator, n_jobs=n_jobs, callback=callback, model_stage="S", **kwargs)
    try:
        with parallel_config(backend=backend):
            fitted.fit(X, y)
    except Exception as error:  # noqa: BLE001 - the error is part of the outcome compared
        return calls, (type(error), str(error))
    results = fitted.cv_results_
    kept = {k: v for k, v in results.items() if "time" not in k}
    return calls, (kept, fitted.best_index_, fitted.best_params_, fitted.best_estimator_.predict(X))


@pytest.mark.parametrize("stop", [None, 1, 3, 6, "raise"])
def test_fits_ahead_keep_one_at_a_time_results(data, stop):
    one_at_a_time = outcome(data, None, stop)
    for backend in ("loky", "threading"):
        np.testing.assert_equal(outcome(data, 2, stop, backend), one_at_a_time)
    calls = one_at_a_time[0]
    assert len(calls) == {None: 6, "raise": 3}.get(stop, stop)


# FailingTree fails on depth 4, first drawn third; set_params refuses the parameter of the second
# dict of LISTED, first drawn fifth.
LISTED = [{"max_depth": [1, 2, 3, 5]}, {"not_a_parameter": [1, 2]}]


@pytest.mark.parametrize("stop", [None, 2, 4])
@pytest.mark.parametrize("case, fails_at", [
    (dict(estimator=FailingTree(random_state=0)), 3),
    # Every fold of the candidate fails: the library refuses a call whose fits all failed.
    (dict(estimator=FailingTree(random_state=0), error_score=0.0), 3),
    (dict(space=LISTED), 5),
], ids=["fit raises", "fit fails with an error score", "parameter refused"])
def test_failures_ahead_surface_at_their_candidate(data, case, fails_at, stop):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FitFailedWarning)
        one_at_a_time = outcome(data, None, stop, **case)
        for backend in ("loky", "threading"):
            np.testing.assert_equal(outcome(data, 2, stop, backend, **case), one_at_a_time)
    # Only a search that reaches the failing candidate meets its error, after reporting those before.
    calls, result = one_at_a_time
    reached = fails_at is not None and (stop is None or stop >= fails_at)
    assert (result[0] in (RuntimeError, ValueError)) == reached
    assert len(calls) == (fails_at - 1 if reached else stop or 6)


def test_fits_run_ahead_of_the_reports(data):
    RecordingTree.fits.clear()
    timings = []

    def callback(stage, progress_step, progress_total_count, start_time):
        called = time.time() * 1000
        # The pool keeps fitting the candidates ahead while one is reported: past the first
        # candidate's folds during the first report, past the second's before the stop (how soon
        # they start is the pool's timing, so each report waits for them, bounded).
        ahead = {1: 3, 2: 2 * 3}.get(progress_step)
        deadline = time.time() + 30
        while ahead is not None and len(RecordingTree.fits) <= ahead and time.time() < deadline:
            time.sleep(0.01)
        timings.append((start_time, called, time.time() * 1000))
        return progress_step == 2

    with parallel_config(backend="threading"):
        fitted = search(estimator=RecordingTree(random_state=0), n_jobs=2, callback=callback).fit(*data)
    assert len(RecordingTree.fits) > 2 * 3 + 1  # fits beyond the stop ran (the refit is the +1)
    assert len(fitted.cv_results_["params"]) == 2
    # Each candidate's start time is taken at its turn: after the previous report returned.
    assert timings[0][0] <= timings[0][1] <= timings[0][2] <= timings[1][0] <= timings[1][1]


def worker_pid(estimator, X, y):
    return os.getpid()


def test_a_stop_keeps_the_shared_workers(data):
    # Each fold's score is the process that fitted it. A stop leaves the fits in flight to finish
    # in the pool's workers: killing them instead would leave the next search a new pool.
    def pids(fitted):
        return {v for k, v in fitted.cv_results_.items() if k.startswith("split") and "test" in k for v in v}

    library = RandomizedSearchCV(DecisionTreeClassifier(random_state=0), SPACE, n_iter=6, cv=3, random_state=111,
                                 n_jobs=2, scoring=worker_pid)
    before = pids(library.fit(*data))
    ours = pids(search(n_jobs=2, scoring=worker_pid, callback=lambda stage, **kw: kw["progress_step"] == 2).fit(*data))
    after = pids(library.fit(*data))
    assert os.getpid() not in ours
    assert after & (before | ours)

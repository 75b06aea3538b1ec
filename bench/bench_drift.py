"""Drift detection model.

1. Training overhead: `ShiftDetector.generate` on a generated frame (20,000 rows, 20 features by
   default) against the bare scikit-learn work it drives: scoring the same rows once, then a
   search over exactly the candidates our search evaluated (all dispatched at once, as the
   library's own search does) plus the refit. The ratio is ours / bare; the target is 1.2. The
   searches alone are shown as well: ours (fold fits run ahead of the reports), ours handing the
   library's evaluator one candidate at a time, and the library's search. Every timing is the
   median of the rounds (the rounds interleave the forms, so that a busy machine weighs on all
   of them alike, and each form starts on an idle worker pool: ours returns while the fits it
   dropped after the stop finish in the workers); the cores' use (CPU time of this process and
   its worker processes over wall time) is shown for each.
2. Scoring throughput: `_split_and_score` (checked batches joined once) against the same loop
   re-stacking its arrays after every batch, with a score function that costs nothing.
3. Prediction throughput: `_predict` against the straightforward pandas form of the same steps
   (row-wise numpy sort for the top-two gap).
"""
import os
import time

import numpy as np
import pandas as pd

from common import Table, best_time, fmt_seconds

LABEL = "label"


def _frame(n_rows, n_features, seed=3):
    from sklearn.datasets import make_classification

    X, y = make_classification(n_samples=n_rows, n_features=n_features, n_informative=min(8, n_features // 2),
                               n_redundant=min(4, n_features // 4), flip_y=0.08, random_state=seed)
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(n_features)])
    frame[LABEL] = y
    return frame


def _client(frame, features):
    from sklearn.linear_model import LogisticRegression

    # A deliberately imperfect monitored model: it sees half of the features.
    seen = features[: len(features) // 2]
    model = LogisticRegression(max_iter=500).fit(frame[seen], frame[LABEL])

    def score(batch):
        return model.predict_proba(batch[seen]), model.predict(batch[seen])

    return score


def _cpu_seconds():
    """CPU time of this process and of every live descendant (the search's worker pool)."""
    tick = os.sysconf("SC_CLK_TCK")
    parents, times = {}, {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(pid)] = int(fields[1])
        times[int(pid)] = (int(fields[11]) + int(fields[12])) / tick
    mine, frontier = {os.getpid()}, [os.getpid()]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in mine:
                mine.add(pid)
                frontier.append(pid)
    return sum(times.get(pid, 0.0) for pid in mine)


def _settle(interval=0.3, limit=120.0):
    """Waits until the worker processes are idle: a stopped search leaves the fits it dropped to
    finish in the workers, which must not weigh on the next form measured."""
    deadline = time.perf_counter() + limit
    while time.perf_counter() < deadline:
        before = _cpu_seconds()
        time.sleep(interval)
        if _cpu_seconds() - before < 0.1 * interval:
            return


def _measured(fn):
    cpu, start = _cpu_seconds(), time.perf_counter()
    result = fn()
    wall = time.perf_counter() - start
    return result, wall, (_cpu_seconds() - cpu) / wall


def _one_at_a_time_search():
    from service.core.entity.shift_detector import CustomRandomSearch

    class OneAtATime(CustomRandomSearch):
        """Our search on the evaluator's own road: one candidate per evaluator call."""

        def _run_search(self, evaluate_candidates):
            # An evaluator that is not the library's own keeps the search from fitting ahead.
            return super()._run_search(lambda candidates: evaluate_candidates(candidates))

    return OneAtATime


def _training(n_rows, n_features, candidates, rounds):
    from sklearn.ensemble import GradientBoostingClassifier
    from sklearn.model_selection import GridSearchCV, StratifiedKFold

    from service.core.entity.shift_detector import CustomRandomSearch, ShiftDetector

    frame = _frame(n_rows, n_features)
    features = [c for c in frame.columns if c != LABEL]
    score = _client(frame, features)

    def stop_after(stage, progress_step=None, **_):
        return progress_step is not None and progress_step >= candidates

    # Start the worker pool and load the library in its workers first, so that neither side pays
    # for it.
    small = _frame(400, 6)
    GridSearchCV(GradientBoostingClassifier(n_estimators=5), {"max_depth": [1, 2, 3, 4, 5, 6, 7, 8]}, n_jobs=-1,
                 cv=3).fit(small.drop(columns=[LABEL]), small[LABEL])
    original_fit = GradientBoostingClassifier.fit

    def ours():
        ShiftDetector(LABEL, features).generate(score, frame, callback=stop_after, progress_bar=False)

    # The bare library work on the same balanced frame: the same candidates, all at once.
    detector_for_data = ShiftDetector(LABEL, features)
    captured = {}

    def capture(self, X, y, *args, **kwargs):
        captured.setdefault("data", (X, y))
        raise StopIteration

    GradientBoostingClassifier.fit = capture
    try:
        detector_for_data.generate(score, frame, optimise=False, progress_bar=False)
    except StopIteration:
        pass
    finally:
        GradientBoostingClassifier.fit = original_fit
    X, y = captured["data"]
    from sklearn.model_selection import ParameterSampler

    space = {
        "learning_rate": [0.1, 0.15, 0.2],
        "min_samples_split": np.linspace(0.005, 0.01, 5),
        "min_samples_leaf": np.linspace(0.0005, 0.001, 5),
        "max_leaf_nodes": list(range(3, 12, 2)),
        "max_features": ["log2", "sqrt"],
        "subsample": np.linspace(0.3, 0.9, 6),
        "n_estimators": range(100, 401, 50),
    }
    drawn = list(ParameterSampler(space, 40, random_state=111))[:candidates]
    grid = [{k: [v] for k, v in candidate.items()} for candidate in drawn]

    def cv():
        return StratifiedKFold(n_splits=3, shuffle=True, random_state=111)

    def bare_search():
        search = GridSearchCV(GradientBoostingClassifier(random_state=111, verbose=0), grid, scoring="f1", n_jobs=-1,
                              cv=cv(), return_train_score=True)
        return search.fit(X, y)

    def bare():
        score(frame[features])  # the monitored model scores every row once
        bare_search().best_estimator_.predict(X.iloc[: len(frame) // 5])

    def search_with(search_class):
        return lambda: search_class(GradientBoostingClassifier(random_state=111, verbose=0), space, n_iter=40,
                                    scoring="f1", n_jobs=-1, cv=cv(), random_state=111, return_train_score=True,
                                    callback=stop_after, progress_bar=False).fit(X, y)

    forms = [("ShiftDetector.generate", ours),
             ("bare scikit-learn (same candidates)", bare),
             ("  search alone: CustomRandomSearch.fit", search_with(CustomRandomSearch)),
             ("  search alone: one candidate at a time", search_with(_one_at_a_time_search())),
             ("  search alone: library search, all at once", bare_search)]
    measured = {name: [] for name, _ in forms}
    for _ in range(rounds):
        for name, fn in forms:
            _settle()
            measured[name].append(_measured(fn)[1:])
    return [(name, float(np.median([m[0] for m in runs])), float(np.median([m[1] for m in runs])))
            for name, runs in measured.items()]


def _scoring_restack(detector, score, frame, batch_size):
    probabilities = predictions = None
    for start in range(0, len(frame), batch_size):
        batch = frame.iloc[start:start + batch_size]
        p, q = score(batch)
        p = detector._validate_score_probabilities(p, len(batch))
        q = detector._validate_score_predictions(q, len(batch))
        if probabilities is None:
            probabilities, predictions = p, q
        else:
            probabilities, predictions = np.vstack((probabilities, p)), np.hstack((predictions, q))
    return probabilities, predictions


def _predict_pandas(detector, records, column):
    from sklearn.preprocessing import LabelEncoder

    kept = records.dropna(subset=detector.feature_columns).reset_index(drop=True)
    encoded = kept.copy()
    for name in detector.categorical_columns:
        encoded.loc[:, name] = LabelEncoder().fit(detector.categorical_map[name]).transform(encoded[name])
    probabilities = np.stack(encoded[column])
    features = pd.DataFrame(probabilities, columns=[f"Probability of Class '{c}'" for c in detector.predicted_labels])
    ordered = np.sort(probabilities, axis=1)
    features["Probability Difference Between Top Two Classes"] = ordered[:, -1:] - ordered[:, -2:-1]
    model_input = pd.concat([encoded, features], axis=1)
    out = pd.concat([kept.copy(), features], axis=1)
    out["prediction"] = detector.dd_model.predict(model_input[detector.ddm_features])
    out["prediction_confidence"] = detector.dd_model.predict_proba(model_input[detector.ddm_features]).max(axis=1)
    return out


def run(quick=False):
    from service.core.entity.shift_detector import ShiftDetector

    n_rows, n_features, candidates, rounds = (5000, 20, 3, 1) if quick else (20000, 20, 6, 3)
    print(f"\n## drift model training: {n_rows} rows, {n_features} features, {candidates} candidates, "
          f"median of {rounds} rounds")
    load = os.getloadavg()[0]
    timings = _training(n_rows, n_features, candidates, rounds)
    for name, wall, cores in timings:
        print(f"{name:<44} {fmt_seconds(wall):>13}   cores used {cores:5.1f}")
    print(f"{'overhead ratio (target <= 1.2)':<44} {timings[0][1] / timings[1][1]:>12.2f}x   "
          f"search alone {timings[2][1] / timings[4][1]:.2f}x (one at a time {timings[3][1] / timings[4][1]:.2f}x)   "
          f"machine cores {os.cpu_count()}, load {load:.1f} before, {os.getloadavg()[0]:.1f} after")

    # A small model for the throughput tables; its training is not timed.
    frame = _frame(4000, 10)
    features = [c for c in frame.columns if c != LABEL]
    score = _client(frame, features)
    detector = ShiftDetector(LABEL, features)
    detector.generate(score, frame, optimise=False, progress_bar=False)

    sizes = [10**4, 10**5] if quick else [10**4, 10**5, 10**6]
    table = Table("drift model: scoring in batches of 5000", baseline="re-stacking", native="joined once")
    for n in sizes:
        big = pd.DataFrame(np.tile(frame[features].to_numpy(), (n // len(frame) + 1, 1))[:n], columns=features)
        probabilities = np.full((5000, 2), 0.5)
        predictions = np.zeros(5000, dtype=int)

        def free_score(batch):
            return probabilities[: len(batch)], predictions[: len(batch)]

        repeat = 1 if n >= 10**6 else 3
        joined = best_time(lambda: detector._split_and_score(free_score, big, 5000, False), repeat=repeat, min_time=0)
        restacked = best_time(lambda: _scoring_restack(detector, free_score, big, 5000), repeat=repeat, min_time=0)
        table.row("_split_and_score", n, restacked, joined)

    table = Table("drift model: run-time prediction", baseline="pandas form", native="_predict")
    for n in sizes:
        records = pd.DataFrame(np.tile(frame[features].to_numpy(), (n // len(frame) + 1, 1))[:n], columns=features)
        probabilities = score(records)[0]
        records["probabilities"] = list(probabilities)
        repeat = 1 if n >= 10**6 else 3
        ours = best_time(lambda: detector._predict(records, "probabilities"), repeat=repeat, min_time=0)
        theirs = best_time(lambda: _predict_pandas(detector, records, "probabilities"), repeat=repeat, min_time=0)
        table.row(f"_predict ({n / ours:,.0f} rows/s)", n, theirs, ours)

    table = Table("drift model: probability features", baseline="numpy sort", native="native gap")
    for n in sizes:
        probabilities = np.random.default_rng(1).dirichlet(np.ones(5), size=n)
        five = ShiftDetector(LABEL, features)
        five.predicted_labels = list("abcde")
        ours = best_time(lambda: five._get_probability_dataframe(probabilities), repeat=3)

        def sorted_form():
            out = pd.DataFrame(probabilities, columns=[f"Probability of Class '{c}'" for c in "abcde"])
            ordered = np.sort(probabilities, axis=1)
            out["Probability Difference Between Top Two Classes"] = ordered[:, -1:] - ordered[:, -2:-1]
            return out

        table.row("_get_probability_dataframe", n, best_time(sorted_form, repeat=3), ours)

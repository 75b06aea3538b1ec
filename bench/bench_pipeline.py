"""The drift training pipeline stage by stage (scoring, parameter search, drift model training,
constraints, archive) beside the bare scikit-learn fit of the same classifier on the same rows."""
import time

from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from common import fmt_seconds
from datasets import synth
from vesk_kelo_utils.drift.shift_pipeline import ShiftPipeline

FEATURES = ["age", "income", "loan_amount", "loan_term_months", "credit_score", "region", "housing",
            "purpose", "employment_type", "part_time"]
CATEGORICAL = ["region", "housing", "purpose", "employment_type", "part_time"]
SEARCH_CANDIDATES = 4


def one_size(training):
    numeric = [c for c in FEATURES if c not in CATEGORICAL]
    encoder = ColumnTransformer([("c", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL),
                                 ("n", make_pipeline(SimpleImputer(), StandardScaler()), numeric)])
    model = make_pipeline(encoder, LogisticRegression(max_iter=500)).fit(training[FEATURES], training[synth.LABEL])
    scoring = [0.0]

    def score(frame):
        start = time.perf_counter()
        result = model.predict_proba(frame), model.predict(frame)
        scoring[0] += time.perf_counter() - start
        return result

    search = {"started": None, "elapsed": 0.0}

    def progress(stage, progress_step=None, progress_total_count=None, start_time=None):
        if progress_step is None:
            return False
        if progress_step == 1:
            search["started"] = start_time / 1000.0  # taken just before the first candidate's fit
        search["elapsed"] = time.time() - search["started"]
        return progress_step >= SEARCH_CANDIDATES

    def pipeline(optimise):
        return ShiftPipeline(training, {
            "problem_type": "binary", "label_column": synth.LABEL, "feature_columns": FEATURES,
            "categorical_columns": CATEGORICAL,
            "model_drift": {"score": score, "optimise": optimise, "check_for_ddm_quality": False}})

    fixed = pipeline(False)
    start = time.perf_counter()
    fixed.generate_shift_detector(score, optimise=False, progress_bar=False, check_for_ddm_quality=False)
    train_total = time.perf_counter() - start
    scoring_time, scoring[0] = scoring[0], 0.0

    tuned = pipeline(True)
    start = time.perf_counter()
    tuned.generate_shift_detector(score, optimise=True, callback=progress, progress_bar=False,
                                  check_for_ddm_quality=False)
    tuned_total = time.perf_counter() - start

    start = time.perf_counter()
    fixed.learn_constraints(progress_bar=False)
    constraints_time = time.perf_counter() - start
    start = time.perf_counter()
    archive = fixed.get_archive()
    archive_time = time.perf_counter() - start

    # The bare fit: the same classifier kind on an encoded copy of the same rows.
    X = encoder.fit_transform(training[FEATURES])
    start = time.perf_counter()
    GradientBoostingClassifier(random_state=111).fit(X, training[synth.LABEL])
    bare_fit = time.perf_counter() - start

    rows = len(training)
    print(f"{'scoring (score function, both splits)':<48} {rows:>8} {fmt_seconds(scoring_time)}")
    print(f"{'drift model training without search':<48} {rows:>8} {fmt_seconds(train_total - scoring_time)}")
    print(f"{f'parameter search, {SEARCH_CANDIDATES} candidates':<48} {rows:>8} {fmt_seconds(search['elapsed'])}")
    print(f"{'drift model training with search (all stages)':<48} {rows:>8} {fmt_seconds(tuned_total)}")
    print(f"{'constraints (five in-memory kinds)':<48} {rows:>8} {fmt_seconds(constraints_time)}")
    print(f"{f'archive ({len(archive)} bytes)':<48} {rows:>8} {fmt_seconds(archive_time)}")
    print(f"{'bare GradientBoostingClassifier fit':<48} {rows:>8} {fmt_seconds(bare_fit)}")


def run(quick=False):
    print("\n## Drift training pipeline, stage by stage")
    one_size(synth.training_frame())
    if not quick:
        one_size(synth.make_frame(100_000, seed=3))

"""Drift training pipeline: what a notebook user runs to prepare drift monitoring. The bundled
training frame and a drift input mapping go in; a complete drift archive comes out."""
import io
import json
import tarfile
import tempfile
import time
from pathlib import Path

from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from datasets import synth
from vesk_kelo_utils.drift.shift_pipeline import ShiftPipeline

FEATURES = ["age", "income", "loan_amount", "loan_term_months", "credit_score", "region", "housing",
            "purpose", "employment_type", "part_time"]
CATEGORICAL = ["region", "housing", "purpose", "employment_type", "part_time"]
# The parameter search may try many candidates; the example stops it after a few to stay quick.
SEARCH_CANDIDATES = 3


def main():
    training = synth.training_frame()
    numeric = [c for c in FEATURES if c not in CATEGORICAL]
    model = make_pipeline(
        ColumnTransformer([("categories", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL),
                           ("numbers", make_pipeline(SimpleImputer(), StandardScaler()), numeric)]),
        LogisticRegression(max_iter=1000)).fit(training[FEATURES], training[synth.LABEL])

    def score(frame):
        return model.predict_proba(frame), model.predict(frame)

    def progress(stage, progress_step=None, progress_total_count=None, start_time=None):
        if progress_step is None:
            print(f"  stage {stage}")
            return False
        print(f"  stage {stage}: candidate {progress_step} of {progress_total_count}")
        return progress_step >= SEARCH_CANDIDATES

    drift_input = {
        "problem_type": "binary",
        "label_column": synth.LABEL,
        "feature_columns": FEATURES,
        "categorical_columns": CATEGORICAL,
        "model_drift": {"score": score, "batch_size": 1000},
        "data_drift": {"user_overrides": [
            {"constraint_type": "single", "features": ["credit_score"], "learn_distribution_constraint": False}]},
    }
    pipeline = ShiftPipeline(training, drift_input)
    started = time.perf_counter()
    archive = pipeline.run(callback=progress, progress_bar=False)
    print(f"pipeline ran in {time.perf_counter() - started:.1f} s; archive of {len(archive)} bytes")
    detector = pipeline.shift_detector
    if detector is None:
        print(f"  quality gate failed: {pipeline.ddm_message}")
    else:
        print(f"  client model accuracy {detector.base_client_accuracy:.3f}, "
              f"predicted by the drift model {detector.base_predicted_accuracy:.3f} (quality gate passed)")

    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        for member in tar.getmembers():
            print(f"  {member.name:<30} {member.size:>9} bytes")
        properties = json.loads(tar.extractfile("ddm_properties.json").read())
        constraints = json.loads(tar.extractfile("data_drift_constraints.json").read())
    print(f"  ddm_properties.json: {properties}")
    kinds = {}
    for constraint in constraints["constraints"]:
        kinds.setdefault(constraint["name"], []).append("/".join(constraint["columns"]))
    for name, columns in kinds.items():
        print(f"  {name:<20} {len(columns):>3} constraints, e.g. {', '.join(columns[:3])}")

    with tempfile.TemporaryDirectory() as folder:
        target = Path(folder) / "shift_detector.tar.gz"
        pipeline.create_archive(path_prefix=folder, file_name=str(target))
        print(f"  written to a file as well: {target.name}, {target.stat().st_size} bytes")


if __name__ == "__main__":
    main()

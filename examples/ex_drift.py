"""Drift detection model: train one for a small monitored model on the bundled loan data, see how
it rates the drifted payload, and write the drift archive."""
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
from service.core.entity.shift_detector import ShiftDetector

# The parameter search may try 40 candidates; the example stops it earlier to stay quick.
SEARCH_CANDIDATES = 4


def monitored_model(training, features, categorical):
    numeric = [c for c in features if c not in categorical]
    encode = ColumnTransformer([
        ("categories", OneHotEncoder(handle_unknown="ignore"), categorical),
        ("numbers", make_pipeline(SimpleImputer(), StandardScaler()), numeric),
    ])
    return make_pipeline(encode, LogisticRegression(max_iter=1000)).fit(training[features], training[synth.LABEL])


def main():
    training, payload = synth.training_frame(), synth.payload_frame()
    features = list(synth.FEATURES)
    categorical = [c for c in synth.CATEGORICAL if c in features]
    model = monitored_model(training, features, categorical)

    def score(batch):
        # The user's side of the contract: class probabilities and predicted classes of a batch.
        return model.predict_proba(batch), model.predict(batch)

    def progress(stage, progress_step=None, progress_total_count=None, start_time=None):
        if progress_step is None:
            print(f"  stage: {stage}")
            return False
        print(f"  {stage}: candidate {progress_step} of {progress_total_count}")
        return progress_step >= SEARCH_CANDIDATES

    detector = ShiftDetector(synth.LABEL, features, categorical)
    started = time.perf_counter()
    detector.generate(score, training, callback=progress, progress_bar=False)
    print(f"trained in {time.perf_counter() - started:.1f} s on {len(training)} records")
    print(f"  probability columns name the classes {list(detector.predicted_labels)}")
    print(f"  client model accuracy on the test split:     {detector.base_client_accuracy:.3f}")
    print(f"  accuracy the drift model predicts for it:    {detector.base_predicted_accuracy:.3f}")
    print(f"  drift classifier: {type(detector.dd_model).__name__}"
          f"({', '.join(f'{k}={v}' for k, v in sorted(detector.dd_model.get_params().items()) if k in ('learning_rate', 'n_estimators', 'max_leaf_nodes', 'subsample'))})")

    # Payload categories never seen in training cannot be encoded for the drift classifier.
    known = payload[categorical].isin({c: list(detector.categorical_map[c]) for c in categorical}).all(axis=1)
    scored = payload[known].copy()
    scored["probabilities"] = list(model.predict_proba(scored[features]))
    verdicts = detector._predict(scored, "probabilities")
    print(f"payload: {len(payload)} records, {int((~known).sum())} with an unseen category left out, "
          f"{len(scored) - len(verdicts)} with a missing feature dropped")
    print(f"  predicted accuracy of the client model on the payload: {verdicts['prediction'].mean():.3f}")
    print(f"  records predicted wrong: {int((verdicts['prediction'] == 0).sum())}, "
          f"mean confidence {verdicts['prediction_confidence'].mean():.3f}")

    with tempfile.TemporaryDirectory() as folder:
        archive = Path(folder) / "shift_detector.tar.gz"
        properties = {}
        ShiftDetector.create_model_tar(detector, None, properties, folder, str(archive))
        print(f"archive {archive.name} ({archive.stat().st_size} bytes), {properties}:")
        with tarfile.open(archive, "r:gz") as members:
            for member in members.getmembers():
                print(f"  {member.name:<30} {member.size:>9} bytes")


if __name__ == "__main__":
    main()

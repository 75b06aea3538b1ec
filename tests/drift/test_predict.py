"""Run-time prediction on scored payload records."""
import json
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from dateutil import tz
from sklearn.preprocessing import LabelEncoder

from datasets import synth
from drift_fixtures import CATEGORICAL, FEATURES, NUMERIC, LABEL
from service.core.entity.shift_detector import ShiftDetector

GAP = "Probability Difference Between Top Two Classes"


def expected_verdicts(model, records):
    encoded = records.copy()
    for name in CATEGORICAL:
        encoded[name] = LabelEncoder().fit(model.categorical_map[name]).transform(encoded[name])
    probabilities = np.stack(records["probabilities"].to_numpy())
    encoded["Probability of Class 'defaulted'"] = probabilities[:, 0]
    encoded["Probability of Class 'repaid'"] = probabilities[:, 1]
    encoded[GAP] = np.abs(probabilities[:, 0] - probabilities[:, 1])
    return model.dd_model.predict(encoded[model.ddm_features])


def test_output_columns_and_verdicts(trained, payload):
    records = payload.copy()
    records.insert(0, "record_id", [f"r{i}" for i in range(len(records))])
    before = records.copy()
    out = trained._predict(records, "probabilities")
    assert list(out.columns) == list(records.columns) + [
        "Probability of Class 'defaulted'", "Probability of Class 'repaid'", GAP, "prediction", "prediction_confidence"]
    pd.testing.assert_frame_equal(out[records.columns], records)  # raw values, extra columns kept
    np.testing.assert_array_equal(out["prediction"], expected_verdicts(trained, records))
    assert set(out["prediction"]) <= {0, 1}
    assert out["prediction_confidence"].between(0.5, 1).all()
    pd.testing.assert_frame_equal(records, before)


def test_rows_with_a_missing_feature_are_left_out_and_renumbered(trained, payload):
    records = payload.head(3).copy()
    records.index = [10, 20, 30]
    records.loc[20, "age"] = np.nan
    records.loc[30, "years_employed"] = np.nan  # not a feature: the row stays
    out = trained._predict(records, "probabilities")
    assert list(out.index) == [0, 1]
    assert list(out["income"]) == [records.loc[10, "income"], records.loc[30, "income"]]
    assert np.isnan(out.loc[1, "years_employed"])
    assert list(records.index) == [10, 20, 30]


def test_repeated_index_labels_still_give_every_row_its_verdict(trained, payload):
    records = payload.head(6).copy()
    records.index = [7, 7, 7, 8, 8, 8]
    out = trained._predict(records, "probabilities")
    expected = trained._predict(records.reset_index(drop=True), "probabilities")
    assert len(out) == 6
    pd.testing.assert_frame_equal(out, expected)


def test_existing_prediction_columns_keep_their_place(trained, payload):
    records = payload.head(4).copy()
    records.insert(0, "prediction", "old")
    out = trained._predict(records, "probabilities")
    assert list(out.columns).index("prediction") == 0
    assert set(out["prediction"]) <= {0, 1}
    assert list(out.columns)[-1] == "prediction_confidence"


# The payload columns under the model's own names: once predicted and handed back, a caller's
# probability or gap column, a probability column of a class this model has not (left by another
# model) and a caller's "prediction".
@pytest.mark.parametrize("enrich", [
    lambda model, r: model._predict(r, "probabilities"),
    lambda model, r: r.assign(**{"Probability of Class 'repaid'": "caller's"}),
    lambda model, r: r.assign(**{GAP: 2.0}),
    lambda model, r: r.assign(**{"Probability of Class 'x'": 0.5}),
    lambda model, r: r.assign(prediction="old"),
], ids=["predicted once", "probability", "gap", "other class", "prediction"])
def test_model_columns_in_the_payload_are_replaced(trained, payload, enrich):
    records = payload.head(8)
    plain = trained._predict(records, "probabilities")
    enriched = enrich(trained, records.copy())
    out = trained._predict(enriched, "probabilities")
    assert sorted(out.columns) == sorted(plain.columns)
    pd.testing.assert_frame_equal(out[plain.columns], plain)
    kept = [c for c in enriched.columns if c in plain.columns]
    assert list(out.columns)[:len(kept)] == kept  # a replaced column keeps its place


@pytest.mark.parametrize("name", [GAP, "Probability of Class 'x'", "prediction"])
def test_probability_column_under_a_model_name_is_refused(trained, payload, name):
    records = payload.head(4).rename(columns={"probabilities": name})
    with pytest.raises(ValueError) as err:
        trained._predict(records, name)
    assert f"probability_column_name {name!r} " in str(err.value)
    assert "'prediction_confidence'" in str(err.value)


@pytest.mark.parametrize("change, error", [
    (lambda r: r.assign(region="atlantis"), ValueError),               # category never seen
    (lambda r: r.assign(age=np.nan), ValueError),                      # no row left
    (lambda r: r.drop(columns=["probabilities"]), KeyError),
    (lambda r: r.drop(columns=["housing"]), KeyError),
    (lambda r: r.assign(probabilities=[np.array([0.5, 0.3, 0.2])] * len(r)), ValueError),
    (lambda r: r.assign(probabilities=[None] * len(r)), ValueError),
])
def test_bad_payload_fails_without_output(trained, payload, change, error):
    with pytest.raises(error):
        trained._predict(change(payload.head(5).copy()), "probabilities")


def test_untrained_model_fails():
    model = ShiftDetector("y", ["a"], ["a"])
    with pytest.raises(KeyError):
        model._predict(pd.DataFrame({"a": ["x"], "p": [np.array([0.4, 0.6])]}), "p")


class Recorder:
    """Stands in for the classifier: keeps the rows it is asked about."""

    def predict(self, rows):
        self.rows = rows.copy()
        return np.ones(len(rows), dtype=int)

    def predict_proba(self, rows):
        return np.full((len(rows), 2), 0.5)


# text, boolean and integer categories, whole floats past 2**63, zone-aware times, Decimals past a
# double's range and integers a long double holds but a double does not
MIXED = ["region", "part_time", "loan_term_months", "band", "signed", "tiny", "wide"]
TINY = [Decimal("1E-400"), Decimal("1E+400"), Decimal("1E-330"), Decimal("0")]


def with_float_and_time_categories(frame):
    stamps = pd.Series(pd.to_datetime(["2024-03-01 12:00", "2024-03-02 12:00"]).tz_localize("Europe/Berlin"))
    return frame.assign(band=np.resize([1e20, -2.0**63], len(frame)),
                        signed=stamps.iloc[np.arange(len(frame)) % 2].to_numpy(),
                        tiny=pd.Series([TINY[i % 4] for i in range(len(frame))], dtype=object),
                        wide=pd.Series([2**63 + i % 2 for i in range(len(frame))], dtype=object))


@pytest.fixture(scope="module")
def mixed(frame, score, client):
    model = ShiftDetector(LABEL, NUMERIC + MIXED, list(MIXED))
    model.generate(score, with_float_and_time_categories(frame), optimise=False, progress_bar=False)
    model.dd_model = Recorder()
    records = with_float_and_time_categories(synth.payload_frame().head(40))
    records = records[records["region"].isin(model.categorical_map["region"])].reset_index(drop=True)
    records["probabilities"] = list(client.predict_proba(records[NUMERIC]))
    return model, records


def model_input(model, records):
    model._predict(records, "probabilities")
    return model.dd_model.rows[MIXED]


# Payloads decoded by someone else: each category in another type encodes as the training
# frame's own value; a value that stands for no trained category is refused, naming its column.
@pytest.mark.parametrize("change, refused", [
    (lambda r: r.assign(part_time=r["part_time"].map({True: "True", False: "False"})), None),
    (lambda r: r.assign(part_time=r["part_time"].map({True: "true", False: "false"})), None),
    (lambda r: r.assign(part_time=r["part_time"].astype(int)), None),
    (lambda r: r.assign(loan_term_months=r["loan_term_months"].astype(float)), None),
    (lambda r: r.assign(loan_term_months=r["loan_term_months"].astype(str)), None),
    (lambda r: r.assign(loan_term_months=r["loan_term_months"].astype("Int64")), None),
    (lambda r: r.assign(region=r["region"].astype("string")), None),
    (lambda r: r.assign(region=r["region"].astype("category")), None),
    (lambda r: r.assign(part_time=np.where(r.index == 3, "x", r["part_time"].astype(str))), "part_time"),
    (lambda r: r.assign(part_time="yes"), "part_time"),
    (lambda r: r.assign(loan_term_months=r["loan_term_months"] + 1), "loan_term_months"),
    (lambda r: r.assign(loan_term_months="12.5"), "loan_term_months"),
    (lambda r: r.assign(band=r["band"].astype("Float64")), None),
    (lambda r: r.assign(band=r["band"].map(lambda v: Decimal(repr(v)))), None),
    (lambda r: r.assign(signed=r["signed"].dt.tz_convert("UTC")), None),
    # pandas cannot convert times in dateutil's zones: each reads as the zoneinfo zone of its name
    (lambda r: r.assign(signed=r["signed"].dt.tz_convert(tz.gettz("Europe/Berlin"))), None),
    (lambda r: r.assign(signed=pd.Series([t.to_pydatetime().astimezone(tz.gettz("Asia/Tokyo")) for t in r["signed"]],
                                         index=r.index, dtype=object)), None),
    (lambda r: r.assign(band=json.loads("1e400000", parse_float=Decimal)), "band"),
    (lambda r: r.assign(tiny=r["tiny"].map(str)), None),
    (lambda r: r.assign(tiny=Decimal("1E-300")), "tiny"),
    (lambda r: r.assign(wide=r["wide"].to_numpy().astype(np.longdouble)), None),
    (lambda r: r.assign(wide=pd.Series(r["wide"].to_numpy().astype(np.longdouble).astype(object), index=r.index)), None),
], ids=["bool as True", "bool as true", "bool as 1", "int as float", "int as text", "int as Int64",
        "string dtype", "category dtype", "bool text x", "bool text yes", "int unseen", "int text unseen",
        "whole float as Float64", "whole float as Decimal", "time in another zone", "time in a dateutil zone",
        "times in a dateutil zone as objects", "Decimal past any key",
        "Decimal past a double's range as text", "Decimal a double rounds to zero", "long double column",
        "long doubles as objects"])
def test_payload_types_encode_as_trained(mixed, change, refused):
    model, records = mixed
    changed = change(records.copy())
    if refused is None:
        pd.testing.assert_frame_equal(model_input(model, changed), model_input(model, records))
        return
    with pytest.raises(ValueError) as err:
        model._predict(changed, "probabilities")
    assert f"column {refused!r}" in str(err.value)
    assert "unseen" in str(err.value)

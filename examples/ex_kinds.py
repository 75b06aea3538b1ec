"""In-memory constraints: learn them from the training data, store them as JSON, restore them and
check a scoring payload, printing what each constraint found.

All five kinds take part: numeric and categorical distributions, category ranges of a numeric
column, rare category pairs and the distribution of a numeric column within each category. A
constraint joins by adding a line to KINDS (the kind's class and the columns it learns from).
"""
import json

from datasets import synth
from service.core.constraints.column import DataColumn
from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
from service.core.constraints.label_share_rule import LabelShareRule
from service.core.constraints.pair_frequency_rule import PairFrequencyRule
from service.core.constraints.value_shape_rule import ValueShapeRule

# (kind, the training columns handed to learn_constraints, in its order)
KINDS = [
    (ValueShapeRule, ["credit_score"]),
    (ValueShapeRule, ["age"]),
    (LabelShareRule, ["purpose"]),
    (LabelShareRule, ["region"]),
    (LabelShareRule, ["part_time"]),
    (CategoricalValueSpanRule, ["region", "age"]),
    (CategoricalValueSpanRule, ["purpose", "loan_amount"]),
    (PairFrequencyRule, ["employment_type", "part_time"]),
    (CategoricalValueShapeRule, ["occupation", "height_cm"]),
    (CategoricalValueShapeRule, ["region", "age"]),
]


def learn(training):
    """The constraints document: one JSON-ready object per learned constraint."""
    document = []
    for kind, columns in KINDS:
        rule = kind()
        rule.learn_constraints(*[DataColumn(name, training) for name in columns], training)
        document.append(rule.to_json())
    return document


def restore(document):
    classes = {kind().to_json()["name"]: kind for kind, _ in KINDS}
    rules = []
    for obj in document:
        rule = classes[obj["name"]]()
        rule.from_json(obj)
        rules.append(rule)
    return rules


def main():
    training, payload = synth.training_frame(), synth.payload_frame()
    payload = payload.assign(scoring_id=[f"rec-{i:05d}" for i in range(len(payload))])
    # Three hand-edited records: part-time workers recorded as salaried or self-employed, a pair
    # of categories that training rarely showed together.
    payload.loc[[3, 17, 42], "part_time"] = True
    payload.loc[[3, 17, 42], "employment_type"] = ["salaried", "salaried", "self_employed"]
    stored = json.dumps(learn(training))
    print(f"learned {len(KINDS)} constraints from {len(training)} training rows ({len(stored)} bytes of JSON)")

    result = payload[["scoring_id"]].copy()
    for rule in restore(json.loads(stored)):
        info = rule.check_violations(payload, result)
        columns = ", ".join(rule.columns)
        if not info:
            print(f"  {rule.name.value:<20} [{columns}]: no violation")
            continue
        violation = info[rule.id]
        marked = int((result[rule.id] == 1).sum())
        print(f"  {rule.name.value:<20} [{columns}]: {violation['code']} on {marked} of {len(payload)} records")
        print(f"      {violation['message']}")
        first = result.loc[result[rule.id] == 1, "scoring_id"].head(3).tolist()
        print(f"      first records: {', '.join(first)}")


if __name__ == "__main__":
    main()

"""Two-column categorical constraints on the shipped loan data: rare category pairs and the
distribution of a numeric column within each frequent category.

Both constraints are learned from the training frame, written to JSON text and restored from it
(as the service stores them), then checked against the drifted payload.
"""
import json

import pandas as pd

from datasets import synth
from service.core.constraints.column import DataColumn
from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule
from service.core.constraints.pair_frequency_rule import PairFrequencyRule

PAIRS = [(PairFrequencyRule, "employment_type", "part_time"),
         (CategoricalValueShapeRule, "occupation", "height_cm"),
         (CategoricalValueShapeRule, "region", "age")]


def learn(training):
    columns = {}
    documents = []
    for kind, source, target in PAIRS:
        for name in (source, target):
            columns.setdefault(name, DataColumn(name, training))
        constraint = kind()
        constraint.learn_constraints(columns[source], columns[target], training)
        documents.append(json.dumps(constraint.to_json()))
    return documents


def restore(document):
    obj = json.loads(document)
    kind = {"pair_frequency_rule": PairFrequencyRule, "grouped_shape_rule": CategoricalValueShapeRule}[obj["name"]]
    constraint = kind()
    constraint.from_json(obj)
    return constraint


def describe(constraint):
    content = constraint.content
    if "rare_combinations" in content:
        pairs = [f"{c['source_value']!r} with {c['target_values']!r}" for c in content["rare_combinations"]]
        return "rare pairs: " + "; ".join(pairs)
    shapes = [f"{k}: {d['name']}(loc={d['parameters']['loc']:.1f}, scale={d['parameters']['scale']:.1f})"
              for k, d in content.get("distribution", {}).items()]
    return "distributions: " + ", ".join(shapes)


def main():
    training = synth.training_frame()
    payload = synth.payload_frame()
    payload["scoring_id"] = [f"tx-{i:04d}" for i in range(len(payload))]
    # Three hand-edited records: part-time workers recorded as salaried or self-employed.
    payload.loc[[3, 17, 42], "part_time"] = True
    payload.loc[[3, 17, 42], "employment_type"] = ["salaried", "salaried", "self_employed"]

    documents = learn(training)
    print(f"learned {len(documents)} constraints from {len(training)} training records")
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    for document in documents:
        constraint = restore(document)
        source, target = constraint.columns
        print(f"\n{constraint.name.value} on ({source}, {target}), {len(document)} bytes of JSON")
        print("  " + describe(constraint))
        violations = constraint.check_violations(payload, result)
        if not violations:
            print("  no violation")
            continue
        info = violations[constraint.id]
        flagged = result.loc[result[constraint.id] == 1, "scoring_id"].tolist()
        print(f"  {info['code']}: {info['message']}")
        print(f"  {len(flagged)} of {len(payload)} records flagged, e.g. {', '.join(flagged[:5])}")


if __name__ == "__main__":
    main()

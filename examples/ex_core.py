"""Constraint core: fitting a distribution to a training column, dense value ranges, payload
outlier tests, user overrides and the violation report of a constraint."""
import pandas as pd

from datasets import synth
from service.core.constraints import util
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.rule_core import RuleCore


class ColumnShape(RuleCore):
    """A one-column distribution constraint written on the base, as the in-memory kinds are."""

    def __init__(self):
        super().__init__(ConstraintName.VALUE_SHAPE_RULE, ConstraintKind.SINGLE_COLUMN)

    def learn_constraints(self, column, training):
        values = training[column].dropna()
        kept = util.remove_outliers(values, values.quantile([0.25, 0.5, 0.75]).tolist())
        distribution = util.get_best_distribution(kept)
        self.columns = [column]
        if distribution is not None:
            self.content = {"distribution": distribution}
            self.constraint_learned = True

    def to_json(self):
        return {"name": self.name.value, "id": self.id, "kind": self.kind.value,
                "columns": self.columns, "content": self.content}

    def _check_violations(self, payload, result_df):
        dist = self.content["distribution"]
        bad = payload[payload[self.columns[0]].apply(lambda v: bool(util.is_distribution_outlier(v, dist)))]
        if bad.empty:
            return {}
        result_df.loc[result_df["scoring_id"].isin(bad["scoring_id"]), self.id] = 1
        return self.get_violation_info("KZVDD9002E", self.columns)


def main():
    training, payload = synth.training_frame(), synth.payload_frame()
    print(f"training rows: {len(training)}, payload rows: {len(payload)}")

    for column in ("age", "income", "credit_score"):
        values = training[column].dropna()
        kept = util.remove_outliers(values, values.quantile([0.25, 0.5, 0.75]).tolist())
        best = util.get_best_distribution(kept)
        shown = "none passes the fit test" if best is None else (
            f"{best['name']} loc={best['parameters']['loc']:.2f} scale={best['parameters']['scale']:.2f} "
            f"p={best['p-value']:.3f}")
        print(f"{column:>12}: {len(values) - len(kept)} outliers removed, best fit: {shown}")

    print("\nloan_amount ranges per housing category:")
    for housing, group in training.groupby("housing"):
        ranges = util.get_numeric_ranges(group["loan_amount"])
        print(f"  {housing:>10}: " + ", ".join(f"[{r['min']}, {r['max']}] x{r['count']}" for r in ranges))

    overrides = [{"constraint_type": "single", "features": ["Income"], "learn_range_constraint": False}]
    print("\noverride for income (distribution, range):",
          util.check_user_override(["income"], ConstraintKind.SINGLE_COLUMN.value, overrides))

    # Learn, store as JSON, restore, and check the drifted payload with the restored constraint.
    constraint = ColumnShape()
    constraint.learn_constraints("age", training)
    restored = ColumnShape()
    restored.from_json(constraint.to_json())
    payload = payload.assign(scoring_id=[f"s{i}" for i in range(len(payload))])
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    info = restored.check_violations(payload, result)
    marked = int(result[restored.id].eq(1).sum()) if restored.id in result else 0
    print(f"\nage distribution check: {marked} of {len(payload)} payload rows marked")
    for violation in info.values():
        print(f"  {violation['code']}: {violation['message']}")


if __name__ == "__main__":
    main()

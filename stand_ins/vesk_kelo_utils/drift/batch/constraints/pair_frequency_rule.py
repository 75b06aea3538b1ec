"""Stand-in for the enclosing package's batch categorical pair-frequency constraint."""
from vesk_kelo_utils.drift.batch.constraints.rule_core import RuleCore, spark_column_ref
from vesk_kelo_utils.drift.batch.util.constants import ConstraintKind, ConstraintName
from vesk_kelo_utils.drift.batch.util.constraint_utils import counted_to_pandas, get_processed_key


class PairFrequencyRule(RuleCore):
    """Category combinations of two columns never seen together in training.

    Content: "source_column", "target_column" and "rare_combinations", a list of
    {"source_value", "target_values"}. Learned only when there is at least one such combination.
    """

    def __init__(self):
        super().__init__(ConstraintName.PAIR_FREQUENCY_RULE, ConstraintKind.TWO_COLUMN)

    def learn_constraints(self, source_column, target_column, training_data, total_rows=None):
        source, target = source_column.name, target_column.name
        self.columns = [source, target]
        self.generate_id()
        refs = [spark_column_ref(source), spark_column_ref(target)]
        # A categorical timestamp or duration may lie past pandas' nanoseconds (9999-12-31).
        # The count under a name longer than either column's: a column may be called "count".
        counted = training_data.groupBy(*refs).count().toDF(source, target, f"{source}{target}_count")
        pairs = counted_to_pandas(counted.dropna(subset=refs))
        seen = {}
        for s, t in zip(pairs[source], pairs[target]):
            seen.setdefault(get_processed_key(s), set()).add(get_processed_key(t))
        targets = sorted({get_processed_key(t) for t in pairs[target]})
        rare = [
            {"source_value": s, "target_values": [t for t in targets if t not in seen[s]]}
            for s in sorted(seen)
            if len(seen[s]) < len(targets)
        ]
        if not rare:
            return
        self.content["source_column"] = source
        self.content["target_column"] = target
        self.content["rare_combinations"] = rare
        self.constraint_learned = True

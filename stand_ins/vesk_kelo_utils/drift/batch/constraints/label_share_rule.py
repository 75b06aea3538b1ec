"""Stand-in for the enclosing package's batch categorical distribution constraint."""
from vesk_kelo_utils.drift.batch.constraints.rule_core import RuleCore, spark_column_ref
from vesk_kelo_utils.drift.batch.util.constants import ConstraintKind, ConstraintName
from vesk_kelo_utils.drift.batch.util.constraint_utils import (
    counted_to_pandas,
    get_primitive_value,
    get_processed_key,
)


class LabelShareRule(RuleCore):
    """Row count per category of one column: content "frequency_distribution"."""

    def __init__(self):
        super().__init__(ConstraintName.LABEL_SHARE_RULE, ConstraintKind.SINGLE_COLUMN)

    def learn_constraints(self, column, training_data):
        """Learns from the column's value counts (counted on `training_data` when it has none)."""
        self.columns = [column.name]
        self.generate_id()
        value_counts = getattr(column, "value_counts", None)
        if value_counts is None:
            ref = spark_column_ref(column.name)
            # The count under a name longer than the column's: the column may be called "count".
            rows = f"{column.name}_count"
            counted = training_data.groupBy(ref).count().toDF(column.name, rows)
            counts = counted_to_pandas(counted.dropna(subset=[ref]), folds={rows: "sum"})
            value_counts = counts.set_index(column.name)[rows]
        self.content["frequency_distribution"] = {
            get_processed_key(value): get_primitive_value(count) for value, count in value_counts.items()
        }
        self.constraint_learned = True

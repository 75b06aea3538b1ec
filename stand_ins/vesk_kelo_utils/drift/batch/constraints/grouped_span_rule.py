"""Stand-in for the enclosing package's batch categorical-numeric range constraint."""
from vesk_kelo_utils.drift.batch.constraints.rule_core import RuleCore, spark_column_ref
from vesk_kelo_utils.drift.batch.util.constants import ConstraintKind, ConstraintName
from vesk_kelo_utils.drift.batch.util.constraint_utils import (
    counted_to_pandas,
    get_primitive_value,
    get_processed_key,
)


class CategoricalValueSpanRule(RuleCore):
    """Value range of a numeric column per category of a categorical one.

    Content: "source_column", "target_column" and "ranges", a mapping from category to a list of
    {"min", "max", "count"} (one range per category here).
    """

    def __init__(self):
        super().__init__(ConstraintName.GROUPED_SPAN_RULE, ConstraintKind.TWO_COLUMN)

    def learn_constraints(self, source_column, target_column, training_data, total_rows=None):
        source, target = source_column.name, target_column.name
        self.columns = [source, target]
        self.generate_id()
        from pyspark.sql import functions as F  # only a Spark frame gets here

        src, tgt = spark_column_ref(source), spark_column_ref(target)
        # A categorical timestamp or duration may lie past pandas' nanoseconds (9999-12-31), and
        # two instants may share one wall time in the session's zone: one category, all its rows.
        # The aggregates under names longer than the source's: it may be called "min" or "count".
        low, high, rows = f"{source}_min", f"{source}_max", f"{source}_count"
        stats = counted_to_pandas(
            training_data.dropna(subset=[src, tgt])
            .groupBy(src)
            .agg(F.min(tgt), F.max(tgt), F.count("*"))
            .toDF(source, low, high, rows),
            folds={low: "min", high: "max", rows: "sum"},
        )
        ranges = {
            get_processed_key(row[source]): [
                {"min": get_primitive_value(row[low]), "max": get_primitive_value(row[high]),
                 "count": int(row[rows])}
            ]
            for _, row in stats.iterrows()
        }
        if not ranges:
            return
        self.content["source_column"] = source
        self.content["target_column"] = target
        self.content["ranges"] = ranges
        self.constraint_learned = True

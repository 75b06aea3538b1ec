"""Column names that Spark's parser would misread (a dot, a space, a backtick) are learned too."""
import pytest

from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.value_span_rule import ValueSpanRule
from vesk_kelo_utils.drift.batch.util.constants import ColumnType

# and names of the columns that counting makes
ODD_NAMES = ["a.b", "a b", "a`b", "`ab`", "count", "frequency"]


@pytest.mark.parametrize("name", ODD_NAMES)
def test_value_counts_of_an_odd_name(spark, name):
    frame = spark.createDataFrame([("x",), ("y",), ("x",), (None,)], ["v"]).toDF(name)
    col = DataColumn(name, ColumnType.CATEGORICAL)
    col.compute_stats(frame, 4, 10)
    assert col.value_counts.to_dict() == {"x": 2, "y": 1}
    assert col.value_counts.index.name == name and col.count == 3


@pytest.mark.parametrize("name", ODD_NAMES)
def test_bucket_counts_of_an_odd_name(spark, name):
    from pyspark.ml.feature import Bucketizer

    frame = spark.createDataFrame([(1.0,), (2.0,), (7.0,), (None,)], ["v"]).toDF(name)
    quoted = "`" + name.replace("`", "``") + "`"
    frame = Bucketizer(splits=[0.0, 5.0, 10.0], inputCol=quoted, outputCol=f"{name}_buckets",
                       handleInvalid="keep").transform(frame)
    col = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    col.splits = [0.0, 5.0, 10.0]
    rule = ValueSpanRule()
    rule.learn_constraints(col, frame)
    assert rule.constraint_learned and rule.columns == [name]
    assert rule.content["ranges"] == {0.0: 2, 5.0: 1}


def test_platform_kinds_learn_odd_names(spark):
    from vesk_kelo_utils.drift.batch.constraints.grouped_span_rule import CategoricalValueSpanRule
    from vesk_kelo_utils.drift.batch.constraints.label_share_rule import LabelShareRule
    from vesk_kelo_utils.drift.batch.constraints.pair_frequency_rule import PairFrequencyRule

    frame = spark.createDataFrame([("x", "p", 1.0), ("x", "q", 2.0), ("y", "p", 3.0), (None, "q", 4.0)],
                                  ["s", "t", "n"]).toDF("s.1", "t`2", "n 3")
    src = DataColumn("s.1", ColumnType.CATEGORICAL)
    tgt = DataColumn("t`2", ColumnType.CATEGORICAL)
    num = DataColumn("n 3", ColumnType.NUMERIC_CONTINUOUS)
    share = LabelShareRule()
    share.learn_constraints(src, frame)
    assert share.content["frequency_distribution"] == {"x": 2, "y": 1}
    pairs = PairFrequencyRule()
    pairs.learn_constraints(source_column=src, target_column=tgt, training_data=frame, total_rows=4)
    assert pairs.content["rare_combinations"] == [{"source_value": "y", "target_values": ["q"]}]
    spans = CategoricalValueSpanRule()
    spans.learn_constraints(source_column=src, target_column=num, training_data=frame, total_rows=None)
    assert spans.content["ranges"] == {"x": [{"min": 1.0, "max": 2.0, "count": 2}],
                                       "y": [{"min": 3.0, "max": 3.0, "count": 1}]}

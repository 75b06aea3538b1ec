"""Indirect bias on Spark: the bundled loan data as a Spark frame, the attributes that stand in
for "gender", its groups mapped onto them, and a group's records counted over the stored values
at monitoring time."""
import os
import sys

from datasets import synth
from ex_bias import show
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_group_counts import ProxyGroupCounts
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search import GroupMappers, ProxySearch

PROTECTED = synth.PROTECTED
LABEL = synth.LABEL
FEATURES = ["occupation", "height_cm", "part_time", "region", "housing", "age", "income"]
CATEGORICAL = ["occupation", "part_time", "region", "housing"]


def spark_session():
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (SparkSession.builder.master("local[2]").appName("vk-example-bias")
             .config("spark.sql.shuffle.partitions", "2").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def main():
    spark = spark_session()
    training = spark.createDataFrame(synth.training_frame())
    payload = spark.createDataFrame(synth.payload_frame())

    # The protected attribute's entry of the fairness configuration.
    entry = {"feature": PROTECTED, "majority": ["male"], "minority": ["female"]}
    model_details = {"feature_columns": FEATURES, "categorical_columns": CATEGORICAL}

    correlated = ProxySearch.find_correlated_attributes(training, model_details, PROTECTED)
    show(f"attributes correlated with {PROTECTED}", correlated)
    entry["correlated_attributes"] = correlated

    # The stand-ins found, and the attributes a reviewer also wants to watch.
    names = [record["feature"] for record in correlated]
    names += [name for name in ("occupation", "part_time") if name not in names]
    majority, minority = GroupMappers.find_correlated_maj_min(training, entry, names)
    entry["correlated_majority"], entry["correlated_minority"] = majority, minority
    show("majority groups mapped", majority)
    show("minority groups mapped", minority)

    # Monitoring time: the payload records of the minority group, and its favourable ones.
    group = "female"
    group_df = payload.filter(payload[PROTECTED] == group)
    group_fav_df = group_df.filter(group_df[LABEL] == "repaid")
    group_count, group_fav_count = group_df.count(), group_fav_df.count()
    stored = next(m["correlations"] for m in entry["correlated_minority"] if m["feature_value"] == group)
    counts = ProxyGroupCounts.get_correlated_attr_group_counts(
        group, stored, group_df, group_fav_df, group_count, group_fav_count)
    show(f"payload records of the minority group '{group}' per stored value", counts)
    wrapper = {group: {"fav_count": group_fav_count, "total_count": group_count,
                       "correlated_attr_group_counts": counts}}
    rows = ProxyGroupCounts.get_correlated_attr_dist_values(
        PROTECTED, group, wrapper[group]["correlated_attr_group_counts"], "monitored")
    show("distribution rows (first five)", rows[:5])
    spark.stop()


if __name__ == "__main__":
    main()

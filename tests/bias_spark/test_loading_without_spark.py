"""Both modules load where Spark cannot be imported; only the operations that need it fail."""
import subprocess
import sys

PROBE = r"""
import logging, sys
sys.modules["pyspark"] = None  # every pyspark import fails
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
from vesk_kelo_utils.fairness.batch.utils.indirect_bias import proxy_search, proxy_group_counts
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_group_counts import ProxyGroupCounts
from vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search import ProxySearch, GroupMappers

class Frame:
    dtypes = [("x", "double"), ("c", "string")]
    columns = ["x", "c"]

rows = ProxyGroupCounts.get_correlated_attr_dist_values(
    "p", "g", {"a": [{"feature_value": 1, "fav_count": 1, "total_count": 3, "row_percent": 5.0}]}, "reference")
print("ROWS", rows)
print("GET", proxy_search.get is proxy_group_counts.get)
for call in (lambda: ProxySearch.build_correlation_identification_model(Frame(), ["x"], ["c"], "c"),
             lambda: ProxySearch.build_correlation_identification_model(Frame(), ["x"], [], "x"),
             lambda: ProxyGroupCounts._get_group_counts_for_num_correlated_attr(
                 {"feature": "x", "values": [{"feature_value": [1, 2]}]}, Frame(), Frame(), 1, 0)):
    try:
        call()
    except NameError as e:
        print("NAME", e)
print("HAS", hasattr(proxy_search, "StringIndexer"))
"""


def test_modules_load_without_spark():
    proc = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert "ROWS [['p', 'g', 'a', 1, 1, 2, 5.0, 'reference']]" in lines
    assert "GET True" in lines
    names = [line for line in lines if line.startswith("NAME")]
    assert names == ["NAME name 'StringIndexer' is not defined", "NAME name 'VectorAssembler' is not defined",
                     "NAME name 'Bucketizer' is not defined"]
    # The start line is written before the missing facility is reached.
    assert lines.count("Started building correlation identification model for the protected attribute c") == 1
    assert "HAS False" in lines

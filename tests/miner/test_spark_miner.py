"""The miner through a real mapPartitions: the same constraints whatever the partitioning, equal to
those of the pandas form, also when the miner travels to executor processes of a cluster."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from spark_roads import pandas_constraints, spark_constraints, training_rows

HERE = Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def rows():
    return training_rows()


@pytest.fixture(scope="module")
def expected(rows):
    return pandas_constraints(rows)


def test_pandas_form_learns_every_kind(expected):
    contents = [json.loads(c)["content"] for c in expected]
    assert sum("ranges" in c and "source_column" not in c for c in contents) == 3
    assert sum("ranges" in c and "source_column" in c for c in contents) == 4 * 3
    rare = [c["rare_combinations"] for c in contents if "rare_combinations" in c]
    assert {"source_value": "Sion", "target_values": [8]} in rare[0]


@pytest.mark.parametrize("partitions", [1, 3, 8])
def test_map_partitions_gives_the_pandas_constraints(spark, rows, expected, partitions):
    assert spark_constraints(spark, rows, partitions) == expected


def test_local_cluster_gives_the_local_constraints(spark, rows):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ["PYTHONPATH"]]))
    proc = subprocess.run([sys.executable, str(HERE / "spark_roads.py"), "local-cluster[2,1,1024]"],
                          capture_output=True, text=True, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["executors"] == 2
    assert out["constraints"] == spark_constraints(spark, rows, 2)

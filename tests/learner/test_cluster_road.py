"""The one-pass road with the miner running in executor processes of a cluster learns what it
learns in local mode."""
import json
import os
import subprocess
import sys
from pathlib import Path

from cluster_road import learned

HERE = Path(__file__).resolve().parent


def test_local_cluster_learns_the_local_constraint_set(spark):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ["PYTHONPATH"]]))
    proc = subprocess.run([sys.executable, str(HERE / "cluster_road.py"), "local-cluster[2,1,1024]"],
                          capture_output=True, text=True, timeout=900, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["executors"] == 2
    local = learned(spark)
    names = {c["name"] for c in local["constraints"]}
    assert names == {"label_share_rule", "value_span_rule", "grouped_span_rule", "pair_frequency_rule"}
    assert out["learned"] == local

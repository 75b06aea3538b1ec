"""End-to-end example on the bundled loan data: each section shows one part of the library as
a user of the monitoring service would drive it."""
import importlib
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent)]

# Spark runs in local mode here; keep it on the loopback interface.
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")

# (title, module under examples/ with a main())
SECTIONS = [
    ("Constraint enumerations", "ex_enumerations"),
    ("Constraint core: distribution fit, value ranges, user overrides, a payload check", "ex_core"),
    ("In-memory constraints: learn, store as JSON, restore and check a payload", "ex_kinds"),
    ("Batch constraint model on Spark: column statistics, range constraints, document", "ex_batch"),
    ("Batch constraint learner on Spark: the one-pass road on the loan data", "ex_learner"),
    ("Drift detection model: train, evaluate, predict, archive", "ex_drift"),
    ("Drift training pipeline: from a training frame to a drift archive", "ex_pipeline"),
    ("Indirect bias: stand-ins for gender, group mapping, group distribution", "ex_bias"),
    ("Indirect bias on Spark: the same analysis on a Spark frame", "ex_bias_spark"),
    ("Bearer-token validation: cloud and on-premises, blocking and async", "ex_security"),
    ("User record, task API key and entitlement lookup", "ex_security_fetch"),
]


def main():
    for title, module in SECTIONS:
        print(f"\n=== {title} " + "=" * max(0, 70 - len(title)), flush=True)
        started = time.perf_counter()
        importlib.import_module(module).main()
        print(f"--- {time.perf_counter() - started:.1f} s", flush=True)


if __name__ == "__main__":
    main()

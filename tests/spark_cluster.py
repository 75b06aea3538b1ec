"""A Spark session on a master of a test script's own (a separate process, so that the test run's
session stays as it is): the driver stays on the loopback interface and the executors run this
interpreter with the test run's import path, as they would with the library installed."""
import contextlib
import os
import sys
import time


@contextlib.contextmanager
def cluster_session(master, app_name, conf=None):
    """Yields (session, number of executors) once the executors have registered."""
    from pyspark.sql import SparkSession

    builder = (
        SparkSession.builder.master(master)
        .appName(app_name)
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.executorEnv.PYTHONPATH", os.environ.get("PYTHONPATH", ""))
        .config("spark.executorEnv.PYSPARK_PYTHON", sys.executable)
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.executor.memory", "512m")
    )
    for key, value in (conf or {}).items():
        builder = builder.config(key, value)
    session = builder.getOrCreate()
    try:
        sc = session.sparkContext
        sc.setLogLevel("ERROR")
        # Both executors registered (the driver counts as one more), so the partitions spread.
        deadline = time.monotonic() + 120
        while sc._jsc.sc().getExecutorMemoryStatus().size() < 3 and time.monotonic() < deadline:
            time.sleep(0.2)
        yield session, sc._jsc.sc().getExecutorMemoryStatus().size() - 1
    finally:
        session.stop()

"""Test-wide setup: import paths of the development build (or of the installed wheels), and one
local Spark session."""
import os
import sys
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VK_BUILD_DIR", ROOT / "build"))
# VK_TEST_INSTALLED=1 tests the library and the stand-ins as installed from their wheels into
# the running environment; otherwise the development build and the stand-ins' sources.
INSTALLED = os.environ.get("VK_TEST_INSTALLED") == "1"
if INSTALLED:
    IMPORT_PATHS = [str(ROOT)]
else:
    IMPORT_PATHS = [str(BUILD / "python"), str(ROOT / "stand_ins"), str(ROOT)]

for p in reversed(IMPORT_PATHS):
    if p not in sys.path:
        sys.path.insert(0, p)
# Subprocesses (fresh interpreters, Spark's Python workers) see the same modules.
os.environ["PYTHONPATH"] = os.pathsep.join(
    IMPORT_PATHS + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p not in IMPORT_PATHS]
)
# VK_INFER_STRING=1 runs the tests under pandas' future string inference (pandas 3's default for
# texts), which users turn on ahead of the upgrade.
INFER_STRING = os.environ.get("VK_INFER_STRING") == "1"
if INFER_STRING:
    import pandas

    pandas.options.future.infer_string = True

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)


def pytest_report_header(config):
    return "pandas future.infer_string: on" if INFER_STRING else None


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run, started only when a test asks for it."""
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("vk-tests")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.memory", "1g")
        .config("spark.sql.warehouse.dir", str(Path(os.environ.get("TMPDIR", "/tmp")) / "vk-spark-warehouse"))
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture
def count_spark_jobs(spark):
    """count_spark_jobs(fn, *args, **kwargs) -> (result, number of Spark jobs fn ran)."""
    sc = spark.sparkContext

    def run(fn, *args, **kwargs):
        group = f"vk-count-{uuid.uuid4().hex}"
        sc.setJobGroup(group, "counted call")
        try:
            result = fn(*args, **kwargs)
        finally:
            sc.setLocalProperty("spark.jobGroup.id", None)
        return result, len(sc.statusTracker().getJobIdsForGroup(group))

    return run


@pytest.fixture
def zone_apart_from_workers(spark):
    """The session's time zone New York, which has daylight saving, and its Python workers' clock
    UTC: machines on UTC and a session in the users' zone. Instants here are given in UTC."""
    key = "spark.sql.session.timeZone"
    environment = spark.sparkContext.environment
    before = spark.conf.get(key), environment.get("TZ")
    spark.conf.set(key, "America/New_York")
    # Python functions made from now on carry this environment to the workers they start.
    environment["TZ"] = "UTC"
    yield
    spark.conf.set(key, before[0])
    if before[1] is None:
        environment.pop("TZ")
    else:
        environment["TZ"] = before[1]

# Spark's launcher sources this file from SPARK_CONF_DIR, which `make test-sanitized` points here.
# The JVM runs without the ASan runtime that the test run preloads: HotSpot's own native code
# trips it (it logs a library's name after dlclose has freed it), and it runs no code of ours.
# Spark's Python workers get the runtime back through PYSPARK_PYTHON, the python script beside
# this file.
unset LD_PRELOAD

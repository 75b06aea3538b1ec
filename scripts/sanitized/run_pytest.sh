#!/usr/bin/env bash
# Runs the pytest suite against a build made with VK_SANITIZE (`make test-sanitized`) and fails
# on any sanitizer report, whichever process made it: pytest itself, an interpreter it starts, or
# one of Spark's Python workers.
# Usage: run_pytest.sh BUILD_DIR [pytest arguments...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
shift
python=$root/.venv/bin/python
reports=$build/sanitizer-reports
rm -rf "$reports" && mkdir -p "$reports"

# The interpreter is not instrumented, so the runtimes must be preloaded for the modules to load;
# the interpreters it starts inherit them. Spark's JVM drops them (spark-env.sh here) and its
# Python workers take them back (PYSPARK_PYTHON, the python script here); procps' tools run
# without them (bin/ here).
preload=$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)
export VK_SANITIZE_PRELOAD=$preload VK_SANITIZE_PYTHON=$python
export PATH=$here/bin:$PATH SPARK_CONF_DIR=$here PYSPARK_PYTHON=$here/python
export PYTHONPATH=$build/python:$root/stand_ins:$root VK_BUILD_DIR=$build
# detect_leaks=0: CPython keeps much of its memory until exit by design.
# handle_abort=1: an abort (a failed libstdc++ check, std::terminate) is reported with its stack too.
# log_path: each process writes its ASan reports to a file of its own, asan.<pid>, kept even where
# a Spark worker's death reaches pytest only as a failed task that a test may expect.
export ASAN_OPTIONS=detect_leaks=0:handle_abort=1:log_path=$reports/asan
# print_stacktrace=1: every frame, not only the faulting one. UBSan ignores its log_path while the
# ASan runtime is loaded too, so its reports go to stderr: pytest leaves the native stderr alone
# (--capture=sys), where Spark's workers write too, and the output is searched for them.
export UBSAN_OPTIONS=print_stacktrace=1

LD_PRELOAD=$preload "$python" -m pytest -q --capture=sys "$@" 2>&1 | tee "$reports/pytest.log"
status=${PIPESTATUS[0]}

for report in "$reports"/asan.*; do
  [ -e "$report" ] || continue
  echo "== $report"
  cat "$report"
  status=1
done
if grep -qE ': runtime error: |ERROR: AddressSanitizer' "$reports/pytest.log"; then
  echo "== sanitizer reports in the output above (also in $reports/pytest.log)"
  status=1
fi
exit "$status"

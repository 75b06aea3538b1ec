#!/usr/bin/env bash
# check_cluster_recipe.sh [DIST]: runs the README's cluster recipe, its commands taken from the
# README itself, on a standalone-like master: both wheels (those in DIST, build-package/dist by
# default, where `make test-newest` builds them as `make wheel` does) installed into a new
# environment, packed with venv-pack and shipped with spark.archives by spark-submit to
# local-cluster[2,1,1024] with the driver on the loopback interface, whose executors learn
# constraints from the bundled training data with the one-pass road. The Spark installation is
# the pyspark of the newest environment (build-package/newest, made by check_packaging.sh).
# Fails unless the job learned constraints.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist=$(realpath "${1:-$root/build-package/dist}")
export PIP_DISABLE_PIP_VERSION_CHECK=1
SPARK_HOME=$("$root/build-package/newest/bin/python" -c 'import os, pyspark; print(os.path.dirname(pyspark.__file__))')
export SPARK_HOME

# The fenced shell block of the README that ships an environment with spark.archives.
recipe=$(awk '/^ *```sh$/ {inside = 1; block = ""; next}
              inside && /^ *```$/ {inside = 0; if (block ~ /spark\.archives=/) printf "%s", block; next}
              inside {block = block $0 "\n"}' README.md)
[ -n "$recipe" ] || { echo "package: README.md has no cluster recipe" >&2; exit 1; }

work=$root/build-package/recipe
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The recipe runs from the source tree; here the wheels are already built.
ln -s "$dist" dist
ln -s "$root/examples" examples
ln -s "$root/datasets" datasets
make() { [ "$*" = wheel ] || { echo "make $*: not part of the recipe" >&2; return 1; }; }
# The master the README names becomes the local cluster, its driver on the loopback interface.
spark-submit() {
  local args=()
  while (($#)); do
    if [ "$1" = --master ]; then
      args+=(--master "local-cluster[2,1,1024]" --conf spark.driver.host=127.0.0.1
        --conf spark.driver.bindAddress=127.0.0.1)
      shift 2
    else
      args+=("$1")
      shift
    fi
  done
  "$SPARK_HOME/bin/spark-submit" "${args[@]}"
}

started=$(date +%s)
set +e
(
  set -e
  eval "$recipe"
) >recipe.log 2>&1
status=$?
set -e
# Standalone workers unpack the archive for each executor under the installation's work folder,
# in a folder named after the application (others may be running there).
app=$(grep -m1 -o 'Connected to Spark cluster with app ID app-[0-9-]*' recipe.log | grep -o 'app-[0-9-]*$' || true)
[ -z "$app" ] || rm -rf "${SPARK_HOME:?}/work/$app"
learned=$(grep -m1 '^learned ' recipe.log | cut -d';' -f1 || true)
if [ "$status" -ne 0 ] || [ -z "$learned" ]; then
  grep -v -E '^[0-9/]+ [0-9:]+ INFO |^WARNING: Location ' recipe.log | tail -40 >&2
  echo "package: the README's cluster recipe failed (exit $status; log in $work/recipe.log)" >&2
  exit 1
fi
echo "package: the README's cluster recipe on local-cluster[2,1,1024]: environment of" \
  "$(du -sm job_env | cut -f1) MB packed to $(du -sm job_env.tar.gz | cut -f1) MB, $learned" \
  "($(($(date +%s) - started)) s)"
rm -rf job_env job_env.tar.gz

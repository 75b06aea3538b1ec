#!/usr/bin/env bash
# Builds the library's wheel and the stand-ins' wheel and installs both, from outside the source
# tree, into two new, clean virtual environments: one held to the development pins
# (requirements.txt), one with the newest versions the wheels' ranges allow, as a new user's
# `pip install` resolves them. Every module of the wheel must import from both. With --suite the
# test suite then runs in the newest one against the installed wheels (the pinned set is what
# `make test` runs), and the README's cluster recipe runs on the wheels (check_cluster_recipe.sh);
# the development build must exist (it names the modules and holds the test probes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
suite=false
case "${1:-}" in
  "") ;;
  --suite) suite=true ;;
  *) echo "usage: $0 [--suite]" >&2; exit 2 ;;
esac
PYTHON=${PYTHON:-python3.11}
command -v "$PYTHON" >/dev/null 2>&1 || PYTHON=python3
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}
build=${VK_BUILD_DIR:-$root/build}

dist=$root/build-package/dist
rm -rf "$dist" "$root/build-package/stand_ins" "$root/build-package/venv" \
  "$root/build-package/pinned" "$root/build-package/newest"
echo "package: building the wheels"
bash scripts/build_wheels.sh "$dist"
wheel=$(ls "$dist"/vk_drift_analysis-*.whl)
stand_ins=$(ls "$dist"/vk_drift_analysis_stand_ins-*.whl)

# The deliverables present in the source tree, by dotted name.
modules=$(.venv/bin/python - <<'PY'
import pathlib, re
text = pathlib.Path("cmake/modules.cmake").read_text()
names = re.search(r"set\(VK_MODULES(.*?)\)", text, re.S).group(1).split()
print(" ".join(n for n in names if not n.startswith("#") and "." in n
               and pathlib.Path("modules", *n.split(".")).with_suffix(".cc").exists()))
PY
)

# install <name> [pip install options]: a new environment with both wheels and the spark extra.
install() {
  local venv=$root/build-package/$1
  shift
  echo "package: installing the wheels into a clean environment ($(basename "$venv"))"
  "$PYTHON" -m venv "$venv"
  "$venv/bin/python" -m pip install -q "$@" "$wheel[spark]" "$stand_ins"
  "$venv/bin/python" -m pip check
}

# import_all <venv>: every module imports from the installed wheel, in an isolated interpreter.
import_all() {
  local venv=$1
  echo "package: importing $(echo "$modules" | wc -w) modules ($(basename "$venv"))"
  for module in $modules; do
    (cd / && "$venv/bin/python" -I -c "
import importlib
m = importlib.import_module('$module')
assert m.__file__.startswith('$venv/'), m.__file__
") || { echo "package: $module does not import from the installed wheel" >&2; exit 1; }
  done
}

install pinned -c requirements.txt
import_all "$root/build-package/pinned"
install newest
import_all "$root/build-package/newest"
newest=$root/build-package/newest/bin/python
"$newest" -m pip freeze >"$root/build-package/newest-versions.txt"
echo "package: newest resolution: $(grep -iE '^(numpy|scipy|pandas|scikit-learn|pyspark|pyarrow|async-lru|aiohttp|pyjwt|cryptography)==' \
  "$root/build-package/newest-versions.txt" | tr '\n' ' ')"
echo "package: every module imports from the installed wheels, pinned and newest"

if $suite; then
  # The test tools at their development pins; the library's dependencies stay as resolved.
  "$newest" -m pip install -q $(grep -E '^(pytest|pytest-asyncio|trustme)==' requirements-dev.txt)
  echo "package: the test suite against the newest resolution"
  VK_TEST_INSTALLED=1 VK_BUILD_DIR=$build PYSPARK_PYTHON=$newest PYSPARK_DRIVER_PYTHON=$newest \
    "$newest" -m pytest -q tests
  # The README's cluster recipe, run as written against a standalone-like master.
  bash scripts/check_cluster_recipe.sh "$dist"
fi

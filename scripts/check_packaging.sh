#!/usr/bin/env bash
# Builds the library's wheel and the stand-ins' wheel, installs both into a new, clean virtual
# environment (dependencies resolved by pip within the ranges the wheels declare, held to the
# development pins) and imports every module of the wheel there, from outside the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PYTHON=${PYTHON:-python3.11}
command -v "$PYTHON" >/dev/null 2>&1 || PYTHON=python3
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true

dist=$root/build-package/dist
venv=$root/build-package/venv
rm -rf "$dist" "$venv" "$root/build-package/stand_ins"
mkdir -p "$dist"
echo "package: building the wheels"
# The library with the project's build tools (incremental, through ccache); the stand-ins from a
# copy, so that setuptools' working folders stay out of the source tree.
.venv/bin/python -m pip wheel -q --no-deps --no-build-isolation -w "$dist" .
cp -r stand_ins "$root/build-package/stand_ins"
.venv/bin/python -m pip wheel -q --no-deps -w "$dist" "$root/build-package/stand_ins"

echo "package: installing them into a clean environment"
"$PYTHON" -m venv "$venv"
"$venv/bin/python" -m pip install -q -c requirements.txt \
  "$(ls "$dist"/vk_drift_analysis-*.whl)[spark]" "$(ls "$dist"/vk_drift_analysis_stand_ins-*.whl)"

# The deliverables present in the source tree, by dotted name.
modules=$(.venv/bin/python - <<'PY'
import pathlib, re
text = pathlib.Path("cmake/modules.cmake").read_text()
names = re.search(r"set\(VK_MODULES(.*?)\)", text, re.S).group(1).split()
print(" ".join(n for n in names if not n.startswith("#") and "." in n
               and pathlib.Path("modules", *n.split(".")).with_suffix(".cc").exists()))
PY
)
echo "package: importing $(echo "$modules" | wc -w) modules"
cd /
for module in $modules; do
  "$venv/bin/python" -I -c "
import importlib, sys
m = importlib.import_module('$module')
assert m.__file__.startswith('$venv/'), m.__file__
" || { echo "package: $module does not import from the installed wheel" >&2; exit 1; }
done
echo "package: every module imports from the installed wheels"

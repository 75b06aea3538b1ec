#!/usr/bin/env bash
# build_wheels.sh DIST: the library's wheel and the stand-ins' wheel into DIST (created if
# missing). The library with the project's build tools (incremental, through ccache); the
# stand-ins from a copy, so that setuptools' working folders stay out of the source tree.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIST" >&2; exit 2; }
dist=$(realpath -m "$1")
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}
mkdir -p "$dist"
.venv/bin/python -m pip wheel -q --no-deps --no-build-isolation -w "$dist" .
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r stand_ins "$copy/stand_ins"
.venv/bin/python -m pip wheel -q --no-deps -w "$dist" "$copy/stand_ins"

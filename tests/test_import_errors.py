"""A module whose import of an enclosing-package module fails raises that import's own error,
unchanged: tried in a fresh interpreter that sees the built modules but not the stand-ins."""
import json
import os
import subprocess
import sys

import pytest

from test_imports import INSTALLED, ROOT, STAGE, built_modules

STAND_INS = ROOT / "stand_ins"

PROBE = r"""
import importlib, json, sys
outcomes = {}
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
        outcomes[name] = None
    except BaseException as error:
        outcomes[name] = {"type": type(error).__name__, "name": getattr(error, "name", None),
                          "text": str(error), "cause": error.__cause__ is not None}
print(json.dumps(outcomes))
"""


def stand_in_modules():
    names = set()
    for path in STAND_INS.rglob("*.py"):
        parts = path.relative_to(STAND_INS).with_suffix("").parts
        names.update(".".join(parts[:i]) for i in range(1, len(parts) + 1))
    return names


@pytest.mark.skipif(INSTALLED, reason="the stand-ins are installed beside the library")
def test_missing_enclosing_package_module_raises_its_own_error():
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(STAGE), "HOME": str(ROOT)}
    # A sanitized build's modules load only where the sanitizer runtimes are preloaded.
    env.update({k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ})
    proc = subprocess.run([sys.executable, "-c", PROBE, *built_modules()], capture_output=True,
                          text=True, timeout=300, env=env, cwd="/")
    assert proc.returncode == 0, proc.stderr
    outcomes = json.loads(proc.stdout.strip().splitlines()[-1])
    failed = {name: o for name, o in outcomes.items() if o is not None}
    # Without the stand-ins some modules must fail, and each with the plain error of the import.
    assert failed
    known = stand_in_modules()
    for name, o in failed.items():
        assert o["type"] == "ModuleNotFoundError", (name, o)
        assert o["name"] in known, (name, o)
        assert o["text"] == f"No module named '{o['name']}'", (name, o)
        assert not o["cause"], (name, o)
    user = "vesk_kelo_utils.common.security.user"
    if user in failed:
        assert failed[user]["text"] == "No module named 'vesk_kelo_utils.joblib'"

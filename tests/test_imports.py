"""Every built deliverable imports alone, in a fresh interpreter, at its dotted path, and loading
it opens no file, reads no environment variable and starts no thread."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
STAGE = Path(os.environ.get("VK_BUILD_DIR", ROOT / "build")) / "python"
INSTALLED = os.environ.get("VK_TEST_INSTALLED") == "1"


def built_modules():
    found = []
    for lib in sorted(STAGE.rglob("*.so")):
        rel = lib.relative_to(STAGE)
        found.append(".".join(rel.parts[:-1] + (lib.name.split(".")[0],)))
    return found


# Libraries the deliverables depend on are loaded before watching, so that only what the
# deliverable's own loading does is seen.
PROBE = r"""
import json, os, sys, threading, importlib
for dep in ("enum", "logging", "warnings", "json", "asyncio", "numpy", "pandas", "scipy.stats",
            "sklearn.ensemble", "sklearn.model_selection", "sklearn.linear_model",
            "sklearn.preprocessing", "sklearn.metrics", "jenkspy", "tqdm", "more_itertools",
            "jwt", "cachetools", "async_lru", "aiohttp", "aiofiles", "tarfile", "pickle"):
    try:
        importlib.import_module(dep)
    except ImportError:
        pass

target = sys.argv[1]
opened, env_reads = [], []
CODE_SUFFIXES = (".py", ".pyc", ".so", ".pth")

def hook(event, args):
    if event == "open":
        path = args[0]
        if isinstance(path, int) or str(path).endswith(CODE_SUFFIXES) or os.path.isdir(str(path)):
            return
        opened.append(str(path))
    elif event in ("socket.connect", "subprocess.Popen", "os.system"):
        opened.append(event)

original_getitem = os._Environ.__getitem__
def watched_getitem(self, key):
    env_reads.append(key)
    return original_getitem(self, key)

def task_count():
    return len(os.listdir("/proc/self/task"))

threads_before, tasks_before = threading.active_count(), task_count()
sys.addaudithook(hook)
os._Environ.__getitem__ = watched_getitem
module = importlib.import_module(target)
os._Environ.__getitem__ = original_getitem
print(json.dumps({"file": module.__file__, "opened": opened, "env": env_reads,
                  "threads": threading.active_count() - threads_before,
                  "tasks": task_count() - tasks_before}))
"""


@pytest.mark.parametrize("module", built_modules())
def test_imports_alone_without_side_effects(module):
    proc = subprocess.run([sys.executable, "-c", PROBE, module], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.strip().splitlines()[-1])
    # The module under test, not another copy on the path.
    home = sys.prefix if INSTALLED else str(STAGE)
    assert seen.pop("file").startswith(home + os.sep)
    assert seen == {"opened": [], "env": [], "threads": 0, "tasks": 0}


def test_build_has_modules():
    assert built_modules(), f"no extension module under {STAGE}"

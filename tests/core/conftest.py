import os
import sys
from pathlib import Path

# The kernels' test probe is built beside the package tree (<build>/probe), not inside it.
_BUILD = Path(os.environ.get("VK_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
PROBE_DIR = str(_BUILD / "probe")
if PROBE_DIR not in sys.path:
    sys.path.append(PROBE_DIR)

"""Runs every benchmark module bench/bench_*.py (or those named on the command line) and prints
their tables. Each module has run(quick: bool); --quick uses the smaller sizes only. Options of a
module's own (bench_wide_road's --huge, say) go to the modules whose run() takes argv."""
import argparse
import importlib
import inspect
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent)]
# Spark's Python workers, started with this environment, import a benchmark's own functions by
# their module's name.
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), str(HERE.parent), os.environ.get("PYTHONPATH")]))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("names", nargs="*", help="benchmark modules, e.g. bench_core")
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    args, extra = parser.parse_known_args()
    names = args.names or sorted(p.stem for p in HERE.glob("bench_*.py"))
    modules = [importlib.import_module(name) for name in names]
    takes_argv = [m for m in modules if "argv" in inspect.signature(m.run).parameters]
    if extra and not takes_argv:
        parser.error(f"unrecognized arguments: {' '.join(extra)}")
    for module in modules:
        if module in takes_argv:
            module.run(quick=args.quick, argv=extra)
        else:
            module.run(quick=args.quick)


if __name__ == "__main__":
    main()

"""Runs every benchmark module bench/bench_*.py (or those named on the command line) and prints
their tables. Each module has run(quick: bool); --quick uses the smaller sizes only."""
import argparse
import importlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("names", nargs="*", help="benchmark modules, e.g. bench_core")
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    args = parser.parse_args()
    names = args.names or sorted(p.stem for p in HERE.glob("bench_*.py"))
    for name in names:
        importlib.import_module(name).run(quick=args.quick)


if __name__ == "__main__":
    main()

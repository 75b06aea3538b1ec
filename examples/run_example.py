"""End-to-end example on the bundled loan data: each section shows one part of the library as
a user of the monitoring service would drive it."""
import importlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent)]

# (title, module under examples/ with a main())
SECTIONS = [
    ("Constraint enumerations", "ex_enumerations"),
]


def main():
    for title, module in SECTIONS:
        print(f"\n=== {title} " + "=" * max(0, 70 - len(title)))
        importlib.import_module(module).main()


if __name__ == "__main__":
    main()

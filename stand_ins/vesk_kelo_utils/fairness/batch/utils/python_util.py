"""Small helpers on plain Python values."""
from collections.abc import Mapping, Sequence


def get(obj, path, default=None):
    """Value at the dot-separated `path` inside nested mappings (and lists, by index), or
    `default` when any step is missing.

    get({"a": {"b": [1, 2]}}, "a.b.1") -> 2
    """
    current = obj
    for key in path.split("."):
        if isinstance(current, Mapping):
            if key not in current:
                return default
            current = current[key]
        elif isinstance(current, Sequence) and not isinstance(current, (str, bytes)):
            try:
                current = current[int(key)]
            except (ValueError, IndexError):
                return default
        else:
            return default
    return current

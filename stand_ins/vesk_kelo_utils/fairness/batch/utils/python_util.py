"""Small helpers on plain Python values: the fairness helpers share the dotted-path lookup of the
job utilities."""
from vesk_kelo_utils.joblib.utils.python_utils import get

__all__ = ["get"]

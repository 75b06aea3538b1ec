"""Argument binding of the native functions (pyglue's Python-shaped callables) against the same
calls of functions written in Python: the cost a caller pays for Python's signatures and
argument errors on every call. Each row times 1000 calls.

Goal: binding costs next to nothing next to the work of a call; the calls run within a factor of
two of the interpreter's own binding of a Python function (ratio column at least 0.5).
"""
from common import Table, best_time
from service.core.constraints import util
from vesk_kelo_utils.common.security.authenticator import CloudTokenAuthenticator

CALLS = 1000


class PyValidator:
    """The validators' constructor, written in Python."""

    def __init__(self, access_token, iam_public_keys_url, verify_exp=True, client_session=None):
        self.access_token = access_token
        self.iam_public_keys_url = iam_public_keys_url
        self.verify_exp = verify_exp
        self.client_session = client_session


def py_get_primitive_value(num):
    if type(num) in (int, float):
        return num
    return num.item()


def repeated(call):
    def run():
        for _ in range(CALLS):
            call()
    return run


def run(quick=False):
    table = Table(f"Calls with argument binding, {CALLS} calls per row", baseline="Python", native="native")
    cases = [
        ("function, one positional argument",
         lambda: py_get_primitive_value(3), lambda: util.get_primitive_value(3)),
        ("function, one keyword argument",
         lambda: py_get_primitive_value(num=3), lambda: util.get_primitive_value(num=3)),
        ("constructor, 2 positional + 2 defaults",
         lambda: PyValidator("t", "u"), lambda: CloudTokenAuthenticator("t", "u")),
        ("constructor, 4 keywords",
         lambda: PyValidator(access_token="t", iam_public_keys_url="u", verify_exp=True, client_session=None),
         lambda: CloudTokenAuthenticator(access_token="t", iam_public_keys_url="u", verify_exp=True,
                                         client_session=None)),
    ]
    for name, python_call, native_call in cases:
        table.row(name, CALLS, best_time(repeated(python_call)), best_time(repeated(native_call)))

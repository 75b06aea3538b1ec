"""Native functions bind calls exactly as the interpreter binds calls of Python functions: the same
signature, the same TypeError texts, and no argument value in any of them."""
import inspect
import os
import pickle
import pydoc
import sys
from pathlib import Path

import pytest

_BUILD = Path(os.environ.get("VK_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
if str(_BUILD / "probe") not in sys.path:
    sys.path.append(str(_BUILD / "probe"))

import _vk_function_probe as probe  # noqa: E402


# Python twins of the probe's functions: the interpreter's own binding is the oracle.
def three(a, b, c=3):
    return (a, b, c)


def every_kind(a, /, b, *args, c, d=4, **kwargs):
    return (a, b, args, c, d, kwargs)


def keyword_only(a, *, b, c=2):
    return (a, b, c)


def nothing():
    return None


def variadic(a, *args, **kwargs):
    return (a, args, kwargs)


def star_args(a, *args):
    return (a, args)


def positional_only(a, b, /, c):
    return (a, b, c)


TWINS = {"three": three, "every_kind": every_kind, "keyword_only": keyword_only, "nothing": nothing,
         "variadic": variadic, "star_args": star_args, "positional_only": positional_only}

SECRET = "Bearer eyJhbGciOiJSUzI1NiJ9.c2VjcmV0.c2ln"

CALLS = [
    ("three", (1, 2), {}),
    ("three", (1, 2, 5), {}),
    ("three", (), {"a": 1, "b": 2, "c": 5}),
    ("three", (1,), {}),
    ("three", (), {}),
    ("three", (SECRET, 2, 3, 4), {}),
    ("three", (SECRET,), {"optimize": True}),
    ("three", (SECRET, 2), {"a": SECRET}),
    ("three", (1, 2), {"c": SECRET, "d": SECRET}),
    ("every_kind", (1, 2), {"c": 3}),
    ("every_kind", (1, 2, 7, 8), {"c": 3, "e": 5}),
    ("every_kind", (1,), {"b": 2, "c": 3}),
    ("every_kind", (), {"a": SECRET, "b": 2, "c": 3}),
    ("every_kind", (1, 2), {}),
    ("every_kind", (), {}),
    ("keyword_only", (1,), {"b": 2}),
    ("keyword_only", (1, 2), {}),
    ("keyword_only", (SECRET, 2), {"b": 3}),
    ("keyword_only", (1, 2, 3), {"b": 3, "c": 4}),
    ("keyword_only", (), {}),
    ("keyword_only", (), {"a": 1}),
    ("nothing", (SECRET,), {}),
    ("nothing", (), {"x": SECRET}),
    # The names of *args and **kwargs are no parameters a keyword can name.
    ("variadic", (1,), {"kwargs": 1, "args": 2}),
    ("variadic", (), {"kwargs": SECRET}),
    ("every_kind", (1, 2), {"c": 3, "args": 5, "kwargs": 6}),
    ("star_args", (1,), {"args": SECRET}),
    ("star_args", (1,), {"kwargs": 1}),
    # Positional-only names passed by keyword are listed in parameter order.
    ("positional_only", (), {"b": 1, "a": SECRET, "c": 3}),
    ("positional_only", (1,), {"a": 1, "c": 2}),
    ("positional_only", (1,), {"x": 2, "b": 1}),
    ("positional_only", (1, 2), {"c": 3}),
]


def outcome(function, args, kwargs):
    try:
        return ("ok", function(*args, **kwargs))
    except TypeError as error:
        return ("error", str(error).replace(function.__qualname__ + "()", "f()"))


@pytest.mark.parametrize("name,args,kwargs", CALLS)
def test_calls_bind_as_in_python(name, args, kwargs):
    native = outcome(getattr(probe, name), args, kwargs)
    assert native == outcome(TWINS[name], args, kwargs)
    if native[0] == "error":
        assert SECRET not in native[1] and "eyJ" not in native[1]
        assert native[1].startswith("f() ")


def test_signatures_match_the_python_twins():
    for name, twin in TWINS.items():
        assert str(inspect.signature(getattr(probe, name))) == str(inspect.signature(twin))
    assert str(inspect.signature(probe.typed)) == "(flag, count, name, mapping={})"
    # A default described by a literal shows the literal; each call still gets a new list.
    assert str(inspect.signature(probe.fresh_list)) == "(items=[])"
    assert probe.fresh_list() is not probe.fresh_list() and probe.fresh_list() == []


def test_typed_parameters_refuse_other_types_without_the_value():
    assert probe.typed(True, 3, "x") == (True, 3, "x", {})
    with pytest.raises(TypeError) as info:
        probe.typed(True, 3, "x", SECRET)
    assert str(info.value) == "Argument 'mapping' has incorrect type (expected dict, got str)"
    with pytest.raises(TypeError) as info:
        probe.typed(True, 3, name=[SECRET])
    assert str(info.value) == "Argument 'name' has incorrect type (expected str, got list)"


@pytest.mark.parametrize(
    "what,error,text",
    [("value", ValueError, "bad value"), ("runtime", RuntimeError, "broken"),
     ("python", Exception, "plain"), ("key", KeyError, "'k'")],
)
def test_errors_from_cpp_reach_the_caller_as_raised(what, error, text):
    with pytest.raises(error) as info:
        probe.raising(what)
    assert type(info.value) is error and str(info.value) == text
    assert probe.raising("none") is None


def test_registration_with_wrong_names_is_refused():
    assert probe.misregistered() == "f(): 2 parameter names for 3 parameters"


def test_methods_bind_like_python_methods():
    thing = probe.Thing(5)
    assert (thing.x, thing.y) == (5, 1)
    assert thing.both(2) == (thing, 2)
    assert probe.Thing.both(thing, a=2) == (thing, 2)
    assert probe.Thing.stat(1) == (1, 2) and thing.stat(1, b=3) == (1, 3)
    assert probe.Thing.klass(1) == (probe.Thing, 1) and thing.klass(1) == (probe.Thing, 1)
    thing.value = 9
    assert thing.value == 9 and thing.x == 9
    assert thing._Thing__hidden() is thing
    with pytest.raises(TypeError, match=r"^Thing\.__init__\(\) got an unexpected keyword argument 'z'$"):
        probe.Thing(1, z=SECRET)
    with pytest.raises(TypeError, match=r"^Thing\.both\(\) takes 2 positional arguments but 3 were given$"):
        thing.both(1, SECRET)
    with pytest.raises(TypeError, match=r"^Thing\.klass\(\) missing 1 required positional argument: 'a'$"):
        probe.Thing.klass()


def test_introspection_and_help():
    cls = probe.Thing
    assert str(inspect.signature(cls)) == "(x, y=1)"
    assert str(inspect.signature(cls.both)) == "(self, a)"
    assert str(inspect.signature(cls(1).both)) == "(a)"
    assert str(inspect.signature(cls.stat)) == "(a, b=2)"
    assert str(inspect.signature(cls.klass)) == "(a)"
    assert isinstance(cls.__dict__["stat"], staticmethod)
    assert isinstance(cls.__dict__["klass"], classmethod)
    assert cls.both.__qualname__ == "Thing.both" and cls.both.__module__ == "_vk_function_probe"
    assert cls._Thing__hidden.__name__ == "__hidden"
    assert cls.__dict__["_Thing__hidden"].__qualname__ == "Thing.__hidden"
    assert cls.value.__doc__ == "The x field."
    assert inspect.getdoc(cls.both) == "Returns (self, a)."
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    for expected in ["both(self, a)", "Returns (self, a).", "Static methods defined here:",
                     "stat(a, b=2)", "Class methods defined here:", "klass(a)", "The x field."]:
        assert expected in text
    module_text = pydoc.render_doc(probe, renderer=pydoc.plaintext)
    assert "three(a, b, c=3)" in module_text and "Returns (a, b, c)." in module_text


def test_functions_pickle_by_reference():
    assert pickle.loads(pickle.dumps(probe.three)) is probe.three
    assert pickle.loads(pickle.dumps(probe.Thing.both)) is probe.Thing.both

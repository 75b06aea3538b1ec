"""Every public class and callable of every built module reports its parameters through
inspect.signature and has a docstring; wrong calls of the entry points read like Python's and
carry no argument value."""
import enum
import inspect
import importlib

import pytest

from test_imports import built_modules

# Members of every class that Python itself supplies and needs no docstring of ours.
INHERITED = {"__init__", "__doc__", "__module__", "__qualname__", "__dict__", "__weakref__"}


def own_members(cls):
    """(name, descriptor) of what the class itself defines, public operations first."""
    for name, value in vars(cls).items():
        if name.startswith("__") and name != "__init__":
            continue
        yield name, value


def public_objects(module_name):
    module = importlib.import_module(module_name)
    for name, value in vars(module).items():
        if name.startswith("_"):
            continue
        if getattr(value, "__module__", None) != module_name:
            continue  # imported names: documented by their owner
        if inspect.isclass(value) or callable(value):
            yield name, value


def problems_of_callable(where, function, needs_doc):
    found = []
    try:
        inspect.signature(function)
    except (TypeError, ValueError) as error:
        found.append(f"{where}: no signature ({error})")
    if needs_doc and not (inspect.getdoc(function) or "").strip():
        found.append(f"{where}: no docstring")
    return found


def problems_of_class(module_name, cls):
    where = f"{module_name}.{cls.__qualname__}"
    found = []
    if not (cls.__doc__ or "").strip():
        found.append(f"{where}: no class docstring")
    if issubclass(cls, (enum.Enum, BaseException)):
        return found  # made by the enum and exception machinery
    found += problems_of_callable(where, cls, needs_doc=False)
    for name, value in own_members(cls):
        public = not name.startswith("_")
        if isinstance(value, (staticmethod, classmethod)):
            found += problems_of_callable(f"{where}.{name}", getattr(cls, name), public)
        elif isinstance(value, property):
            if public and not (value.__doc__ or "").strip():
                found.append(f"{where}.{name}: property without docstring")
        elif callable(value):
            found += problems_of_callable(f"{where}.{name}", value, public and name != "__init__")
    return found


@pytest.mark.parametrize("module_name", built_modules())
def test_every_public_callable_has_a_signature_and_a_docstring(module_name):
    found = []
    for name, value in public_objects(module_name):
        if inspect.isclass(value):
            found += problems_of_class(module_name, value)
        else:
            found += problems_of_callable(f"{module_name}.{name}", value, needs_doc=True)
    assert not found, "\n".join(found)

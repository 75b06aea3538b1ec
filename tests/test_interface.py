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
    if not (importlib.import_module(module_name).__doc__ or "").strip():
        found.append(f"{module_name}: no module docstring")
    for name, value in public_objects(module_name):
        if inspect.isclass(value):
            found += problems_of_class(module_name, value)
        else:
            found += problems_of_callable(f"{module_name}.{name}", value, needs_doc=True)
    assert not found, "\n".join(found)


SECRET = "Bearer eyJhbGciOiJSUzI1NiJ9.c2VjcmV0LXRva2Vu.c2lnbmF0dXJl"


def wrong_calls():
    import pandas as pd

    from service.core.constraints import util
    from service.core.constraints.rule_core import RuleCore
    from service.core.entity.shift_detector import ShiftDetector
    from vesk_kelo_utils.common.security.authenticator import Authenticator
    from vesk_kelo_utils.common.security.grant_lookup import GrantLookup
    from vesk_kelo_utils.drift.shift_pipeline import ShiftPipeline

    frame = pd.DataFrame({"secret_column": [SECRET] * 3, "x": [1, 2, 3]})
    detector = ShiftDetector("x", ["secret_column"])
    return [
        (lambda: detector.generate(print, frame, optimize=True),
         "ShiftDetector.generate() got an unexpected keyword argument 'optimize'"),
        (lambda: detector.generate(input_df=frame),
         "ShiftDetector.generate() missing 1 required positional argument: 'score'"),
        (lambda: Authenticator(SECRET, clientsession=None),
         "Authenticator.__init__() got an unexpected keyword argument 'clientsession'"),
        (lambda: GrantLookup(SECRET),
         "GrantLookup.__init__() missing 4 required positional arguments: 'data_mart_id', "
         "'accept_language', 'project_id', and 'space_id'"),
        (lambda: RuleCore().get_violation_info("KZVDD9001E"),
         "RuleCore.get_violation_info() missing 1 required positional argument: 'parameters'"),
        (lambda: RuleCore().check_violations(frame, frame, frame),
         "RuleCore.check_violations() takes 3 positional arguments but 4 were given"),
        (lambda: util.check_user_override([SECRET], "single_column", [], SECRET),
         "check_user_override() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: util.check_user_override([SECRET], "single_column", column_names=[SECRET]),
         "check_user_override() got multiple values for argument 'column_names'"),
        (lambda: ShiftPipeline.create_model_tar(),
         "ShiftPipeline.create_model_tar() missing 1 required positional argument: 'shift_detector'"),
    ]


def test_wrong_calls_read_like_python_and_carry_no_value():
    for call, message in wrong_calls():
        with pytest.raises(TypeError) as info:
            call()
        text = str(info.value)
        assert text == message
        assert "eyJ" not in text and "secret_column" not in text and info.value.__cause__ is None

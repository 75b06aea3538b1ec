"""A payload object whose own code, run while a kind reads it, replaces it or its neighbour in the
column gets a Python answer (marks that are right whatever the moment of the replacement, or an
exception), never a crash, in every kind, as learned and as stored, on every row and on the rows
left after nulls. Each case runs in a child interpreter, where a reference taken to a freed
object fails loudly."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = r'''
import datetime
import warnings

import pandas as pd

from kind_checks import restored
from service.core.constraints.column import DataColumn
from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
from service.core.constraints.label_share_rule import LabelShareRule
from service.core.constraints.pair_frequency_rule import PairFrequencyRule

warnings.simplefilter("ignore")


class Meddler:
    """Sits in cell `at` of `cells`, the payload column's own array, which alone holds it: meddle()
    writes "z" (no category) over itself or over the next meddler, which frees the one replaced."""

    def __init__(self, cells, at):
        self.cells, self.at = cells, at

    def meddle(self):
        cells, at = self.cells, self.at
        if WHOM == "neighbour":
            at += 1
            if at >= len(cells) or not isinstance(cells[at], Meddler):
                return
        cells[at] = "z"


# HOW: what the kinds run on a value (each stands for category "a" until it meddles)
class ByStr(Meddler):
    def __str__(self):
        self.meddle()
        return "a"


class ByClass(Meddler):
    @property
    def __class__(self):
        self.meddle()
        return ByClass

    def __str__(self):
        return "a"


class ByImag(Meddler, complex):
    def __new__(cls, cells, at):
        return complex.__new__(cls, 1, 1)

    @property
    def imag(self):
        self.meddle()
        return 1.0

    def __str__(self):
        return "a"


class Zone(Meddler, datetime.tzinfo):
    def utcoffset(self, when):
        self.meddle()
        return datetime.timedelta(0)


class ByZone(Meddler, datetime.datetime):
    """A time whose zone's utcoffset meddles: no category, before or after."""

    def __new__(cls, cells, at):
        return datetime.datetime.__new__(cls, 2024, 3, 1, tzinfo=Zone(cells, at))


MAKE = {"__str__": ByStr, "__class__": ByClass, "imag": ByImag, "a zone's utcoffset": ByZone}[HOW]

TRAINING = pd.DataFrame({"s": ["a", "b"] * 50, "t": [float(i % 10) for i in range(100)]})
COLUMNS = {name: DataColumn(name, TRAINING) for name in TRAINING}


def learned(kind, *names):
    rule = kind()
    rule.learn_constraints(*[COLUMNS[name] for name in names], TRAINING)
    return rule


pair = PairFrequencyRule()
pair.from_json({"id": "p", "kind": "two_column", "columns": ["s", "t"], "content": {
    "source_column": "s", "target_column": "t",
    "rare_combinations": [{"source_value": "a", "target_values": [1000.0]}]}})
RULES = {"label": learned(LabelShareRule, "s"), "span": learned(CategoricalValueSpanRule, "s", "t"),
         "shape": learned(CategoricalValueShapeRule, "s", "t"), "pair": pair}
# Meddlers (None), and values of their own: the targets lie far outside every range and
# distribution, so the grouped kinds mark the rows of a category, the category constraint the
# others and the pair constraint those of "a".
LAYOUT = [None, None, "b", None, "q", None, None]
# kind: the marks of a row that reads "b", and of one that reads no category ("q", "z")
MARKS = {"label": (0, 1), "span": (1, 0), "shape": (1, 0), "pair": (0, 0)}
failures = []
for kind, rule in RULES.items():
    for constraint in (rule, restored(rule)):
        for road in ("every row", "rows left after nulls"):
            t = [1000.0] * len(LAYOUT) + ([None] if road != "every row" else [])
            s = pd.Series(LAYOUT + ["b"] * (len(t) - len(LAYOUT)), dtype=object)
            payload = pd.DataFrame({"s": s, "t": t, "scoring_id": range(len(t))})
            cells = payload["s"].to_numpy()
            for at, value in enumerate(LAYOUT):
                if value is None:
                    cells[at] = MAKE(cells, at)
            result = payload[["scoring_id"]].copy()
            try:
                constraint.check_violations(payload, result)
            except Exception as error:  # an exception is a Python answer
                print("raised", kind, road, type(error).__name__)
                continue
            marks = result[constraint.id].tolist() if constraint.id in result else [0] * len(t)
            b, none = MARKS[kind]
            # a meddler reads "a" or "z", either right; a time, before or after, no category
            right = [none if value is None and MAKE is ByZone else {"b": b, "q": none}.get(value)
                     for value in LAYOUT]
            failures += [(kind, road, at) for at, (mark, want) in enumerate(zip(marks, right))
                         if want is not None and (mark == 1) != bool(want)]
print("failures", failures)
'''

WHOM = ("itself", "neighbour")
HOWS = ("__str__", "__class__", "imag", "a zone's utcoffset")


@pytest.mark.parametrize("whom", WHOM)
@pytest.mark.parametrize("how", HOWS)
def test_a_value_replaced_while_it_is_read_gets_a_python_answer(how, whom):
    source = f"HOW, WHOM = {how!r}, {whom!r}\n" + textwrap.dedent(PRELUDE)
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONFAULTHANDLER="1", PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    # The interpreter's own allocator keeps its free list in freed objects, where a reference taken
    # to a freed object corrupts it; under the sanitizer, the system's, whose frees it watches.
    env["PYTHONMALLOC"] = "malloc" if os.environ.get("VK_SANITIZE_PRELOAD") else "pymalloc"
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines()[-1] == "failures []", proc.stdout


# The indirect-bias side reads a column's kind from its values before any group is counted or
# mapped: a value whose class, asked for, replaces it or its neighbour gets a Python answer there
# too, in the group counts, the group mappings and the value weights.
BIAS = r'''
import decimal
import warnings

import pandas as pd

from service.runtime.indirect_bias.utils.group_mapper import GroupMapper
from service.runtime.indirect_bias.utils.proxy_bias_helper import ProxyBiasHelper

warnings.simplefilter("ignore")


class ByClass:
    """Sits in cell `at` of `cells`, the column's own array, which alone holds it; asked for its
    class, it writes "z" over itself or over the next one, which frees the one replaced."""

    def __init__(self, cells, at):
        self.cells, self.at = cells, at

    @property
    def __class__(self):
        at = self.at + (WHOM == "neighbour")
        if at < len(self.cells) and type(self.cells[at]) is ByClass:
            self.cells[at] = "z"
        return ByClass


LAYOUT = [None, None, decimal.Decimal(1), None, "b", None, None]


def frame():
    column = pd.Series(LAYOUT, dtype=object)
    data = pd.DataFrame({"g": column, "a": ["p"] * len(LAYOUT), "y": ["ok"] * len(LAYOUT)})
    cells = data["g"].to_numpy()
    for at, value in enumerate(LAYOUT):
        if value is None:
            cells[at] = ByClass(cells, at)
    return data


config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
    {"feature_value": "b", "correlations": [{"feature": "g", "values": []}]}]}]}}
inputs = {"class_label": "y", "favourable_class": ["ok"], "unfavourable_class": ["no"]}
calls = {
    "group counts": lambda data: ProxyBiasHelper.compute_correlated_attr_distribution(
        data, config, inputs, "g", "b"),
    "group mappings": lambda data: GroupMapper.get_indirect_majority_minority_for_categorical_attr(
        data, "g", ["a"], ["b"], []),
    "value weights": lambda data: GroupMapper.get_mapping_for_co_related_attributes(data, ["g", "a"]),
}
for name, call in calls.items():
    try:
        call(frame())
    except Exception as error:  # an exception is a Python answer
        print("raised", name, type(error).__name__)
print("done")
'''


@pytest.mark.parametrize("whom", WHOM)
def test_a_value_replaced_while_the_bias_side_reads_its_kind_gets_a_python_answer(whom):
    source = f"WHOM = {whom!r}\n" + textwrap.dedent(BIAS)
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    env["PYTHONMALLOC"] = "malloc" if os.environ.get("VK_SANITIZE_PRELOAD") else "pymalloc"
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines()[-1] == "done", proc.stdout

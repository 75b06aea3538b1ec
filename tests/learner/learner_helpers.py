"""Helpers of the batch learner tests: log capture, stand-in kinds that learn without Spark, and
column records built by hand."""
import logging

from vesk_kelo_utils.drift.batch.constraints import learner as learner_module
from vesk_kelo_utils.drift.batch.constraints.column import DataColumn
from vesk_kelo_utils.drift.batch.constraints.entity import RuleCoreSet
from vesk_kelo_utils.drift.batch.util.constants import ColumnType, ConstraintName

LOGGER = "vesk_kelo_utils.drift.batch.constraints.learner"
CAT, DISC, CONT = ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


class Recorder:
    """A progress callback that keeps every call as (positional args, keyword args)."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))

    @property
    def statuses(self):
        return [kw["status"] for _, kw in self.calls if "status" in kw]


def column(name, dtype, approx=3, sparse=False, skip=False):
    col = DataColumn(name, dtype)
    col.approx_count_distinct = approx
    col.sparse = sparse
    col.skip_learning = skip
    return col


def constraint_set(*columns):
    ctrset = RuleCoreSet()
    for col in columns:
        ctrset.add_cl(col)
    return ctrset


def fake_kind(member, learns=True):
    """A constraint kind that records its learn call instead of running Spark jobs."""

    class Kind:
        calls = []

        def __init__(self):
            self.name = member
            self.id = None
            self.columns = []
            self.constraint_learned = False

        def learn_constraints(self, *args, **kwargs):
            Kind.calls.append((args, kwargs))
            cols = [a.name for a in args[:1]] or [kwargs["source_column"].name, kwargs["target_column"].name]
            self.columns = cols
            self.id = f"{member.value}:{'/'.join(cols)}"
            self.constraint_learned = learns

    return Kind


def patch_kinds(monkeypatch, learns=True):
    """Replaces the learner's four kinds by recording ones; returns them by class name."""
    kinds = {
        "LabelShareRule": fake_kind(ConstraintName.LABEL_SHARE_RULE, learns),
        "ValueSpanRule": fake_kind(ConstraintName.VALUE_SPAN_RULE, learns),
        "CategoricalValueSpanRule": fake_kind(ConstraintName.GROUPED_SPAN_RULE, learns),
        "PairFrequencyRule": fake_kind(ConstraintName.PAIR_FREQUENCY_RULE, learns),
    }
    for name, kind in kinds.items():
        monkeypatch.setattr(learner_module, name, kind)
    return kinds


def capture_info(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)

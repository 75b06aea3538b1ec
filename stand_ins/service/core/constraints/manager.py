"""Stand-in for the enclosing package's in-memory constraint manager.

It learns the data-drift constraints of a training frame with the five in-memory constraint
kinds and returns them as one constraints object, which the drift pipeline archives.
"""
import itertools

import pandas as pd
from tqdm import tqdm

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind
from service.core.constraints.grouped_shape_rule import CategoricalValueShapeRule
from service.core.constraints.grouped_span_rule import CategoricalValueSpanRule
from service.core.constraints.label_share_rule import LabelShareRule
from service.core.constraints.pair_frequency_rule import PairFrequencyRule
from service.core.constraints.util import check_user_override
from service.core.constraints.value_shape_rule import ValueShapeRule

CONSTRAINTS_VERSION = "0.01"


class Constraints:
    """The learned constraints of one training frame; false when nothing was learned."""

    def __init__(self, columns, constraints):
        self.columns = columns
        self.constraints = constraints

    def __bool__(self):
        return bool(self.constraints)

    def __len__(self):
        return len(self.constraints)

    def to_json(self):
        return {
            "version": CONSTRAINTS_VERSION,
            "columns": [{"name": c.name, "categorical": categorical} for c, categorical in self.columns],
            "constraints": [c.to_json() for c in self.constraints],
        }


class RuleCoreMgr:
    def learn_constraints(self, training_data, feature_columns, categorical_columns=None, progress_bar=True,
                          enable_two_col_learner=True, categorical_unique_threshold=0.8, debug=False,
                          user_overrides=None):
        categorical_columns = list(categorical_columns or [])
        rows = len(training_data)
        categorical, numeric = [], []
        for name in feature_columns:
            values = training_data[name]
            is_categorical = name in categorical_columns or not pd.api.types.is_numeric_dtype(values) \
                or pd.api.types.is_bool_dtype(values)
            if is_categorical:
                # A column with nearly one value per row (an id, free text) has no useful categories.
                if rows and values.nunique(dropna=True) / rows > categorical_unique_threshold:
                    if debug:
                        print(f"skipping categorical column {name}: too many distinct values")
                    continue
                categorical.append(DataColumn(name, training_data))
            else:
                numeric.append(DataColumn(name, training_data))

        tasks = []
        for column in categorical:
            learn_distribution, _ = check_user_override([column.name], ConstraintKind.SINGLE_COLUMN.value, user_overrides)
            if learn_distribution:
                tasks.append((LabelShareRule, (column,)))
        for column in numeric:
            learn_distribution, _ = check_user_override([column.name], ConstraintKind.SINGLE_COLUMN.value, user_overrides)
            if learn_distribution:
                tasks.append((ValueShapeRule, (column,)))
        if enable_two_col_learner:
            for source, target in itertools.combinations(categorical, 2):
                learn_distribution, _ = check_user_override(
                    [source.name, target.name], ConstraintKind.TWO_COLUMN.value, user_overrides)
                if learn_distribution:
                    tasks.append((PairFrequencyRule, (source, target)))
            for source, target in itertools.product(categorical, numeric):
                learn_distribution, learn_range = check_user_override(
                    [source.name, target.name], ConstraintKind.TWO_COLUMN.value, user_overrides)
                if learn_distribution:
                    tasks.append((CategoricalValueShapeRule, (source, target)))
                if learn_range:
                    tasks.append((CategoricalValueSpanRule, (source, target)))

        learned = []
        for kind, columns in tqdm(tasks, desc="Data Drift: learning constraints",
                                  disable=not progress_bar or debug):
            constraint = kind()
            constraint.learn_constraints(*columns, training_data)
            if constraint.constraint_learned:
                learned.append(constraint)
        described = [(c, True) for c in categorical] + [(c, False) for c in numeric]
        return Constraints(described, learned)

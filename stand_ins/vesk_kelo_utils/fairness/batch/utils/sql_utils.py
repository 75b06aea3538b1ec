"""Row conditions for Spark frames' `filter`, built as column expressions.

Values are handed to Spark as literals and column names are quoted, so no configured value or
name is ever read as SQL text.
"""
from functools import reduce


def _column(name):
    from pyspark.sql import functions as F

    # Quoted whole, so that a name holding a dot or a backtick is taken as one column name.
    return F.col("`" + str(name).replace("`", "``") + "`")


def _any_of(conditions):
    return reduce(lambda a, b: a | b, conditions)


class SQLUtils:
    """Builders of row conditions for one column."""

    @staticmethod
    def get_cat_filter_query(column, operator, values):
        """Condition keeping the rows whose `column` equals one of `values` (operator "=="); a
        None among the values stands for a missing value.

        Raises ValueError for another operator or an empty list of values.
        """
        if operator != "==":
            raise ValueError("Unsupported operator for a categorical filter.")
        if not values:
            raise ValueError("A categorical filter needs at least one value.")
        col = _column(column)
        return _any_of([col.isNull() if value is None else col == value for value in values])

    @staticmethod
    def get_num_filter_query(column, ranges):
        """Condition keeping the rows whose `column` lies in one of `ranges`, each a [low, high]
        pair with both bounds included.

        Raises ValueError for an empty list of ranges or a range that is not a pair.
        """
        if not ranges:
            raise ValueError("A numeric filter needs at least one range.")
        col = _column(column)
        conditions = []
        for bounds in ranges:
            if len(bounds) != 2:
                raise ValueError("A numeric filter range must hold a low and a high bound.")
            conditions.append(col.between(bounds[0], bounds[1]))
        return _any_of(conditions)

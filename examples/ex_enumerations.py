from vesk_kelo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName


def main():
    print("constraint names:", ", ".join(m.value for m in ConstraintName))
    print("constraint kinds:", ", ".join(m.value for m in ConstraintKind))
    print("column types:    ", ", ".join(m.value for m in ColumnType))

"""Stand-in for the enclosing package's batch constraint base.

Every batch constraint kind derives from `RuleCore`: it is built empty with its name and kind,
filled by learning (or by `from_json`) and then flagged `constraint_learned`.
"""
from vesk_kelo_utils.drift.batch.util.constants import ConstraintKind
from vesk_kelo_utils.drift.batch.util.constraint_utils import get_constraint_id


def spark_column_ref(name):
    """The name quoted for Spark's parser, which would split "a.b" and reject "a`b"."""
    return "`" + name.replace("`", "``") + "`"


class RuleCore:
    """Base of the batch constraints.

    name: the kind's `ConstraintName` member.
    id: text, set by `generate_id` or `from_json`; none until then.
    kind: the kind's `ConstraintKind` member.
    columns: the constrained column names.
    content: the learned content, a mapping whose keys depend on the kind.
    constraint_learned: true once the content is learned.
    """

    def __init__(self, name, kind):
        self.name = name
        self.id = None
        self.kind = kind
        self.columns = []
        self.content = {}
        self.constraint_learned = False

    def generate_id(self):
        self.id = get_constraint_id(constraint_name=self.name, columns=self.columns)

    def learn_constraints(self, *args, **kwargs):
        raise NotImplementedError()

    def _check_violations(self, payload, result_df):
        raise NotImplementedError()

    def check_violations(self, payload, result_df):
        """Marks the violating records of `payload` in `result_df`'s column named by `id`."""
        return self._check_violations(payload, result_df)

    def to_json(self):
        return {
            "name": self.name.value,
            "id": self.id,
            "kind": self.kind.value,
            "columns": self.columns,
            "content": self.content,
        }

    def from_json(self, json_obj):
        self.id = json_obj["id"]
        self.kind = ConstraintKind(json_obj["kind"])
        self.columns = json_obj["columns"]
        self.content = json_obj["content"]
        self.constraint_learned = True

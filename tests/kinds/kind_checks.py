"""Shared helpers of the in-memory constraint kind tests."""
import json


def restored(rule):
    """A new constraint of the same kind filled from the JSON text of `rule`."""
    copy = type(rule)()
    copy.from_json(json.loads(json.dumps(rule.to_json())))
    return copy


def run_check(rule, payload, result=None):
    """Checks `payload` (given "scoring_id" 0..n-1 when it has none) and returns (info, result)."""
    payload = payload.copy()
    if "scoring_id" not in payload:
        payload["scoring_id"] = range(len(payload))
    if result is None:
        result = payload[["scoring_id"]].copy()
    info = rule.check_violations(payload, result)
    return info, result


def marked_ids(rule, result):
    """scoring_ids of the result rows the rule marked."""
    if rule.id not in result:
        return []
    return sorted(result.loc[result[rule.id] == 1, "scoring_id"].tolist())

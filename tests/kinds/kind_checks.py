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


# ---- The straightforward form of which category a payload value stands for, value by value.

import datetime
import decimal
import math
import re

import numpy as np
import pandas as pd

_INTEGER = re.compile(r"-?(0|[1-9][0-9]*)")
_NUMBER = re.compile(r"-?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?")
_BOOLEANS = {"true": "true", "True": "true", "false": "false", "False": "false"}


def document_text(key):
    """The text a category has as a key of a document written as JSON and read back."""
    if isinstance(key, np.generic) and not isinstance(key, (np.datetime64, np.timedelta64)):
        key = key.item()
    if isinstance(key, str):
        return str.__str__(key)
    if key is None:
        return "null"
    if isinstance(key, bool):
        return "true" if key else "false"
    if type(key) in (int, float) and math.isfinite(key):
        return repr(key)
    return str(key)


def _number_text(f):
    return str(int(f)) if f.is_integer() else repr(f)


def number_key(text):
    """The key text of the number `text` names, or None."""
    if _INTEGER.fullmatch(text) and text != "-0":
        return text
    if text in ("inf", "Infinity", "-inf", "-Infinity"):
        return "-inf" if text.startswith("-") else "inf"
    if not _NUMBER.fullmatch(text) or re.match(r"-?0[0-9]", text):
        return None
    f = float(text)
    return _number_text(f) if math.isfinite(f) else None


def canonical(text):
    return _BOOLEANS.get(text) or number_key(text) or text


def value_texts(value):
    """(texts, is_number) of a payload value that is no text."""
    if isinstance(value, (bool, np.bool_)):
        return ["true", "1"] if value else ["false", "0"], True
    if isinstance(value, complex) and value.imag == 0:
        value = value.real
    if isinstance(value, (int, np.integer)):
        texts = [str(int(value))]
        return texts + (["true" if value else "false"] if value in (0, 1) else []), True
    if isinstance(value, (float, np.floating, decimal.Decimal)):
        if isinstance(value, decimal.Decimal) and value.is_finite() and value == value.to_integral_value():
            return value_texts(int(value))
        f = float(value)
        if math.isnan(f):
            return [], True
        texts = [("inf" if f > 0 else "-inf") if math.isinf(f) else _number_text(f)]
        if isinstance(value, np.floating) and not isinstance(value, (np.float64, np.longdouble)) and math.isfinite(f):
            shortest = _number_text(float(str(value)))
            if shortest != texts[0]:
                texts.append(shortest)
        if f in (0.0, 1.0):
            texts.append("true" if f else "false")
        return texts, True
    if isinstance(value, (datetime.date, np.datetime64)):
        stamp = pd.Timestamp(value)
        texts = [str(stamp)]
        if stamp == stamp.normalize() and stamp.tz is None:
            texts.append(str(stamp.date()))
        return texts, False
    return [canonical(str(value))], False


def stands_for(value, keys, by_value=False):
    """The position of the first key `value` stands for, or None. `by_value`: stored values keep
    their JSON type (a text key meets texts, a number key numbers), as the pair constraint reads
    them."""
    texts = [document_text(k) for k in keys]
    is_text = [isinstance(k, str) for k in keys]
    raw = {}
    canon = {}
    for i, t in enumerate(texts):
        if not by_value or is_text[i]:
            raw.setdefault(t, i)
        if not by_value or not is_text[i]:
            canon.setdefault(canonical(t), i)
    if value is None or value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, str):
        if str.__str__(value) in raw:
            return raw[str.__str__(value)]
        return canon.get(_BOOLEANS.get(str.__str__(value)))
    found, number = value_texts(value)
    index = canon if number or not by_value else raw
    for t in found:
        if t in index:
            return index[t]
    return None

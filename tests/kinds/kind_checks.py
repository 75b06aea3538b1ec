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
import fractions
import math
import re
import zoneinfo

import numpy as np
import pandas as pd

_INTEGER = re.compile(r"-?(0|[1-9][0-9]*)")
_NUMBER = re.compile(r"-?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?")
_BOOLEANS = {"true": "true", "True": "true", "false": "false", "False": "false"}
_MAX_INTEGER_DIGITS = 4300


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


def _written_as_double(d):
    """Whether a finite Decimal is written as the shortest text of the double nearest it."""
    f = float(d)
    return math.isfinite(f) and decimal.Decimal(repr(f)) == d


def number_key(text):
    """The key text of the number `text` names, or None: a double's shortest text as that double's
    key text, any other integral number as its integer (of at most the 4300 digits the interpreter
    writes), any other (past a double's range too) as a text of its own."""
    if _INTEGER.fullmatch(text) and text != "-0" and len(text.lstrip("-")) <= _MAX_INTEGER_DIGITS:
        return text
    if text in ("inf", "Infinity", "-inf", "-Infinity"):
        return "-inf" if text.startswith("-") else "inf"
    if not _NUMBER.fullmatch(text) or re.match(r"-?0[0-9]", text):
        return None
    d = decimal.Decimal(text)
    if _written_as_double(d):
        return _number_text(float(d))
    if d == d.to_integral_value() and d.adjusted() < _MAX_INTEGER_DIGITS:
        return str(int(d))
    sign, digits, exponent = d.as_tuple()
    digits = "".join(map(str, digits)).rstrip("0")
    return f"decimal {sign} {digits} {exponent + len(d.as_tuple().digits) - len(digits)}"


def canonical(text):
    return _BOOLEANS.get(text) or number_key(text) or text


def _exact(text):
    """The exact values a number key's text names: the decimal it writes, and where it is a
    double's shortest text (as repr() writes a float) that double too."""
    if number_key(text) in ("inf", "-inf"):
        return {decimal.Decimal(number_key(text))}
    written = decimal.Decimal(text)
    if _INTEGER.fullmatch(text):
        # an integer's text names that integer alone: past 2**53 the double nearest it is another
        return {written}
    return {written, decimal.Decimal(float(written))} if _written_as_double(written) else {written}


def _number_of(value):
    """(exact value or None for NaN, kind) of a payload number, kind one of "integer", "real"
    (a double), "float32", "float16", "longdouble", "decimal"; None for a value that is no number."""
    if isinstance(value, complex) and value.imag == 0:
        value = value.real
    if isinstance(value, np.longdouble) and not isinstance(value, np.float64):
        finite = np.isfinite(value)
        exact = fractions.Fraction(*value.as_integer_ratio()) if finite else decimal.Decimal(str(value))
        return (None if np.isnan(value) else exact), "longdouble"
    if isinstance(value, (int, np.integer)):
        return decimal.Decimal(int(value)), "integer"
    if isinstance(value, decimal.Decimal):
        return (None if value.is_nan() else value), "decimal"
    if isinstance(value, (float, np.floating)):
        f = float(value)
        kind = {np.float32: "float32", np.float16: "float16"}.get(type(value), "real")
        return (None if math.isnan(f) else decimal.Decimal(f)), kind
    return None


def _number_stands_for(value, exact, kind, numbers, canon):
    """The key a number stands for: one it equals exactly, else true / false for 1 / 0, else a near
    match (a Decimal and a long double: the key that is its nearest double; float32 and float16: a
    key that rounds to it at its own precision)."""
    def first(test):
        return next((i for i, t in numbers if test(t)), None)

    if kind == "float16":
        # read by its texts: its own double's, then the shortest of its own precision
        f = float(value)
        texts = [_number_text(f)] + (["true" if f else "false"] if f in (0.0, 1.0) else [])
        return next((canon[t] for t in texts + [_number_text(float(str(value)))] if t in canon), None)
    found = first(lambda t: exact in _exact(t))
    if found is None and exact in (0, 1):
        found = canon.get("true" if exact == 1 else "false")
    if found is not None:
        return found
    if kind == "decimal" and exact.is_finite() and (exact != exact.to_integral_value() or _written_as_double(exact)):
        f = float(exact)
        if math.isfinite(f):
            found = first(lambda t: decimal.Decimal(f) in _exact(t))
            if found is None and f in (0.0, 1.0):
                found = canon.get("true" if f == 1.0 else "false")
    elif kind == "longdouble":
        with np.errstate(over="ignore"):
            f = float(value)
        found = first(lambda t: decimal.Decimal(f) in _exact(t))
        if found is None and f in (0.0, 1.0):
            found = canon.get("true" if f == 1.0 else "false")
    elif kind == "float32":
        with np.errstate(over="ignore"):
            found = first(lambda t: np.float32(float(t)) == value)
    return found


def _stamp(value):
    """pd.Timestamp(value); a datetime in one of dateutil's zones (which pandas cannot convert) as
    the same instant, read from its own offset, in the zoneinfo zone of that name (else at that
    offset)."""
    zone = getattr(value, "tzinfo", None)
    if not any(c.__module__.startswith("dateutil.") for c in type(zone).__mro__):
        return pd.Timestamp(value)
    utc = (value.replace(tzinfo=None) - value.utcoffset()).replace(tzinfo=datetime.timezone.utc)
    try:
        named = zoneinfo.ZoneInfo(zone._filename.rpartition("zoneinfo/")[2])
    except (AttributeError, KeyError, ValueError, OSError):
        named = datetime.timezone(value.utcoffset())
    return pd.Timestamp(utc.astimezone(named))


def _date_texts(value):
    stamp = _stamp(value)
    texts = [str(stamp)]
    if stamp.tz is None and stamp == stamp.normalize():
        texts.append(str(stamp.date()))
    return texts


def _instant(text):
    try:
        stamp = pd.Timestamp(text)
    except ValueError:
        return None
    return None if stamp.tz is None else stamp.value


def stands_for(value, keys, by_value=False, instants=True):
    """The position of the first key `value` stands for, or None. `by_value`: stored values keep
    their JSON type (a text key meets texts, a number key numbers, a text naming a number also a
    Decimal of exactly its value), as the pair constraint reads them. `instants`: a zone-aware
    time also meets the key of the same instant in another zone."""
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
    if isinstance(value, (bool, np.bool_)):
        # the boolean itself, else the number it equals
        found = canon.get("true" if value else "false")
        return found if found is not None else canon.get("1" if value else "0")
    number = _number_of(value)
    if number is not None:
        exact, kind = number
        if exact is None:
            return None
        numbers = [(i, t) for i, t in enumerate(texts) if (not by_value or not is_text[i])
                   and t not in _BOOLEANS and number_key(t) is not None]
        found = _number_stands_for(value, exact, kind, numbers, canon)
        if found is None and kind == "decimal" and by_value:
            found = next((i for i, t in enumerate(texts)
                          if is_text[i] and number_key(t) is not None and exact in _exact(t)), None)
        return found
    if isinstance(value, (datetime.date, np.datetime64)):
        index = raw if by_value else canon
        for t in _date_texts(value):
            if t in index:
                return index[t]
        instant = _instant(_date_texts(value)[0]) if instants else None
        if instant is not None:
            return next((i for i, t in enumerate(texts) if _instant(t) == instant), None)
        return None
    return (raw if by_value else canon).get(canonical(str(value)))

"""The bytes of a _PartitionCounts state, read into plain Python values and written back, so that a
test can make states the counter never writes (counts at their limit, bounds no miner has).

Ids and buckets stay as the gaps the encoding writes them as, and each category value as its
bytes; a state read and written again is the same bytes.

GENERATED holds states made field by field at the edges of what a decoder may accept: each count,
id, bound, rank, position and length at 0, 1, its limit and one past it, tallies repeated over one
large column, and the longest values."""
import copy
import datetime
import decimal
import struct
from typing import Callable, NamedTuple

MAGIC = b"VKPC\x02"


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def varint(self):
        value = shift = 0
        while True:
            byte = self.data[self.at]
            self.at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    def signed(self):
        zigzag = self.varint()
        return (zigzag >> 1) ^ -(zigzag & 1)

    def fixed64(self):
        (value,) = struct.unpack_from("<Q", self.data, self.at)
        self.at += 8
        return value

    def blob(self):
        size = self.varint()
        self.at += size
        return self.data[self.at - size:self.at]

    def many(self, read):
        return [read() for _ in range(self.varint())]


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def signed(value):
    return varint(((value << 1) ^ (value >> 63)) & (2**64 - 1))


def read_state(state):
    """The state as a dict: fingerprint, rows, buckets, columns, grouped and pairs."""
    assert state[:len(MAGIC)] == MAGIC
    r = _Reader(state[len(MAGIC):])

    def bucket_entry():
        tag = r.varint()
        index = struct.unpack("<d", r.data[r.at:r.at + 8])[0] if tag == 1 else tag // 2
        if tag == 1:
            r.at += 8
        return [index, r.varint()]

    def value():
        start = r.at
        tag = r.varint()
        if tag in (0, 4, 6, 7):  # text, big integer, bytes, decimal
            r.blob()
        elif tag == 3:
            r.signed()
        elif tag == 5:
            r.at += 8
        elif tag in (8, 9, 10, 11):  # date, datetime, time, duration: their parts
            for _ in range({8: 3, 9: 8, 10: 5, 11: 3}[tag]):
                r.varint()
        return r.data[start:r.at]

    def column():
        frequent = r.blob()
        return {"frequent": frequent, "values": [value() for _ in frequent],
                "first": r.many(lambda: [r.varint(), r.varint(), r.varint()])}

    def grouped():
        slot, bounds = r.varint(), r.varint()
        rows = r.many(lambda: [r.varint(), r.many(lambda: [r.varint(), r.varint()])])
        return {"column": slot, "bounds": bounds, "rows": rows}

    def side():
        return r.many(lambda: [r.varint(), r.varint(), r.signed(), r.signed()])

    def pair():
        source, target, rows = r.varint(), r.varint(), r.varint()
        sides = [side(), side()]
        cells = r.many(lambda: [r.varint(), r.varint(), r.signed(), r.varint()])
        return {"source": source, "target": target, "rows": rows, "sides": sides, "cells": cells}

    out = {"fingerprint": r.fixed64(), "rows": r.varint(), "buckets": r.many(lambda: r.many(bucket_entry)),
           "columns": r.many(column), "grouped": r.many(grouped), "pairs": r.many(pair)}
    assert r.at == len(r.data)
    return out


def write_state(counts):
    """The bytes of a dict read_state returned."""
    out = [MAGIC, struct.pack("<Q", counts["fingerprint"]), varint(counts["rows"]),
           varint(len(counts["buckets"]))]
    for entries in counts["buckets"]:
        out.append(varint(len(entries)))
        for index, rows in entries:
            # A whole index is read as an int, any other as a float.
            out.append(varint(index * 2) if isinstance(index, int) else varint(1) + struct.pack("<d", index))
            out.append(varint(rows))
    out.append(varint(len(counts["columns"])))
    for column in counts["columns"]:
        out += [varint(len(column["frequent"])), column["frequent"], *column["values"],
                varint(len(column["first"]))]
        out += [b"".join(map(varint, entry)) for entry in column["first"]]
    out.append(varint(len(counts["grouped"])))
    for tally in counts["grouped"]:
        out += [varint(tally["column"]), varint(tally["bounds"]), varint(len(tally["rows"]))]
        for gap, cells in tally["rows"]:
            out += [varint(gap), varint(len(cells))] + [varint(b) + varint(n) for b, n in cells]
    out.append(varint(len(counts["pairs"])))
    for tally in counts["pairs"]:
        out += [varint(tally["source"]), varint(tally["target"]), varint(tally["rows"])]
        for entries in tally["sides"]:
            out.append(varint(len(entries)))
            out += [varint(gap) + varint(rows) + signed(first) + signed(last) for gap, rows, first, last in entries]
        out.append(varint(len(tally["cells"])))
        out += [varint(gap) + varint(rows) + signed(last) + varint(position)
                for gap, rows, last, position in tally["cells"]]
    return b"".join(out)


# ---------------------------------------------------------------------------------------------
# Fields from plain values: ids, buckets and pair keys given whole, turned into the gaps the
# encoding writes.

COUNT_MAX = 2**63 - 1  # counts 0 .. COUNT_MAX
RANK_MAX = 2**63 - 2   # chunk ranks of held entries; 2**63 - 1 and -1 stand for none
BOUNDS_MAX = 2**31 - 1
INT64_MIN = -2**63
LARGE = 100_000        # categories of the one large column
REPEAT = 300           # tallies over that one column


def blob(data):
    return varint(len(data)) + data


def category(value):
    """The bytes of one category value, as the counter writes it."""
    if isinstance(value, bool):
        return varint(2 if value else 1)
    if isinstance(value, int):
        if -2**63 <= value < 2**63:
            return varint(3) + signed(value)
        return big_int(value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True))
    if isinstance(value, float):
        return varint(5) + struct.pack("<d", value)
    if isinstance(value, str):
        return varint(0) + blob(value.encode())
    if isinstance(value, bytes):
        return varint(6) + blob(value)
    if isinstance(value, decimal.Decimal):
        return decimal_text(str(value))
    if isinstance(value, datetime.datetime):
        parts = [value.year, value.month, value.day, value.hour, value.minute, value.second,
                 value.microsecond, value.fold]
        return varint(9) + b"".join(map(varint, parts))
    if isinstance(value, datetime.date):
        return varint(8) + b"".join(map(varint, [value.year, value.month, value.day]))
    if isinstance(value, datetime.time):
        parts = [value.hour, value.minute, value.second, value.microsecond, value.fold]
        return varint(10) + b"".join(map(varint, parts))
    if isinstance(value, datetime.timedelta):
        return varint(11) + signed(value.days) + signed(value.seconds) + signed(value.microseconds)
    raise TypeError(type(value))


def big_int(little_endian):
    """The big-integer tag around any two's complement bytes, whatever number they spell."""
    return varint(4) + blob(little_endian)


def decimal_text(text):
    return varint(7) + blob(text.encode())


def gapped(ids):
    """Ascending ids as gaps from one past the previous one."""
    out, next_id = [], 0
    for at in ids:
        out.append(at - next_id)
        next_id = at + 1
    return out


def make_column(values, frequent=None, first=()):
    """A categorical column of category bytes; `first` as (id, chunk, position) by ascending id."""
    frequent = bytes(len(values)) if frequent is None else frequent
    gaps = gapped([entry[0] for entry in first])
    return {"frequent": frequent, "values": list(values),
            "first": [[gap, chunk, position] for gap, (_, chunk, position) in zip(gaps, first)]}


def make_grouped(column, bounds, rows):
    """A grouped tally; `rows` maps an id to its cells as (bucket, rows), both ascending."""
    ids = sorted(rows)
    return {"column": column, "bounds": bounds,
            "rows": [[gap, [[b, n] for b, (_, n) in zip(gapped([b for b, _ in rows[at]]), rows[at])]]
                     for gap, at in zip(gapped(ids), ids)]}


def make_pair(source, target, rows, sides, cells=None):
    """A pair tally; `sides` maps each side's ids to (rows, first, last), `cells` maps (source,
    target) to (rows, last, position)."""
    def side(entries):
        ids = sorted(entries)
        return [[gap, *entries[at]] for gap, at in zip(gapped(ids), ids)]

    keys = sorted(cells or {})
    return {"source": source, "target": target, "rows": rows, "sides": [side(sides[0]), side(sides[1])],
            "cells": [[gap, *cells[key]] for gap, key in zip(gapped([s << 32 | t for s, t in keys]), keys)]}


def int_values(count, start=0):
    return [category(start + k) for k in range(count)]


# ---------------------------------------------------------------------------------------------
# The generated states. Each is made from `bases`: read_state() of genuine states of the miners the
# test runs them against ("narrow": the miner of miner_helpers, counted; "wide": a miner over one
# categorical column `code` with REPEAT bucketed numeric columns of one bucket each and REPEAT pairs
# (code, code), counted over a few rows). Generators change those states field by field, so that
# the miner they came from takes them and every use reaches the fields changed.

class Generated(NamedTuple):
    name: str
    make: Callable[[dict], bytes]
    refused: bool


def _changed(base, change):
    def make(bases):
        state = copy.deepcopy(bases[base])
        change(state)
        return write_state(state)
    return make


def _narrow(change):
    return _changed("narrow", change)


def _wide(change):
    return _changed("wide", change)


def _set(path, value):
    """Sets state[path...] (keys and indices) to value."""
    def change(state):
        at = state
        for key in path[:-1]:
            at = at[key]
        at[path[-1]] = value
    return change


def _both(*changes):
    def change(state):
        for one in changes:
            one(state)
    return change


# Narrow state: columns 0 city, 1 code, 2 grade, 3 flag; grouped[0] counts city over 4 buckets;
# pairs[0] is (city, code). The large column is code with LARGE categories, its first five the
# genuine ones.
def _large_code(state, first=None):
    column = state["columns"][1]
    known = len(column["values"])
    column["values"] += int_values(LARGE - known, start=10**6)
    column["frequent"] += bytes(LARGE - known)
    if first is not None:
        column["first"] = make_column([], first=first)["first"]


TOP = LARGE - 1


def _pair0(rows=1000, source=None, target=None, cells=None):
    """pairs[0] (city, code) made anew; code may be the large column."""
    source = {0: (rows, 0, 0)} if source is None else source
    target = {0: (rows, 0, 0)} if target is None else target
    cells = {(0, 0): (rows, 0, 0)} if cells is None else cells
    return lambda state: state["pairs"].__setitem__(0, make_pair(0, 1, rows, [source, target], cells))


def _grouped_over_code(rows):
    """grouped[3] counts code over 4 buckets."""
    return lambda state: state["grouped"].__setitem__(3, make_grouped(1, 4, rows))


def _with_rows(change):
    """The change, then every grouped tally with bounds given a row for each category first seen
    in its column, and none for another, as counting leaves them (cells kept where there are)."""
    def changed(state):
        change(state)
        for tally in state["grouped"]:
            if tally["bounds"] == 0:
                continue
            held, at = {}, 0
            for gap, cells in tally["rows"]:
                at += gap
                held[at] = cells
                at += 1
            first, at = [], 0
            for gap, _, _ in state["columns"][tally["column"]]["first"]:
                at += gap
                first.append(at)
                at += 1
            tally["rows"] = [[gap, held.get(at, [])] for gap, at in zip(gapped(first), first)]
    return changed


def _first_of_city(first):
    return lambda state: state["columns"][0].__setitem__("first", make_column([], first=first)["first"])


def _value(value_bytes):
    """The city column's second category replaced by these bytes."""
    return lambda state: state["columns"][0]["values"].__setitem__(1, value_bytes)


def _wide_code(first=()):
    def change(state):
        state["columns"][0] = make_column(int_values(LARGE), first=first)
    return change


def _wide_grouped(rows):
    def change(state):
        state["rows"] = max(state["rows"], 1)
        state["grouped"] = [make_grouped(0, 1, rows) for _ in range(REPEAT)]
    return change


def _wide_pairs(sides, cells=None):
    def change(state):
        state["rows"] = max(state["rows"], 1)
        state["pairs"] = [make_pair(0, 0, 1, sides, cells) for _ in range(REPEAT)]
    return change


def _claimed_pairs(bases):
    """The most pair tallies a varint spells, and none of them."""
    state = copy.deepcopy(bases["narrow"])
    state["pairs"] = []
    return write_state(state)[:-1] + varint(2**64 - 1)


def _claimed_categories(bases):
    """A column whose flags claim 2**31 categories, where the bytes end."""
    return MAGIC + struct.pack("<Q", bases["narrow"]["fingerprint"]) + varint(1) + varint(0) + varint(1) + \
        varint(2**31)


LONG = 1 << 20  # bytes of the longest text, bytes and integer values

GENERATED = [
    Generated("genuine", _narrow(lambda state: None), False),
    Generated("genuine large", lambda bases: write_state(bases["large"]), False),
    Generated("genuine wide", _wide(lambda state: None), False),
    # Counts: 0, the limit, one past it.
    Generated("state rows 0", _narrow(_set(["rows"], 0)), False),
    Generated("state rows at the limit", _narrow(_set(["rows"], COUNT_MAX)), False),
    Generated("state rows past the limit", _narrow(_set(["rows"], COUNT_MAX + 1)), True),
    Generated("bucket entry rows 0", _narrow(_set(["buckets", 0, 0, 1], 0)), False),
    Generated("bucket entry rows at the limit", _narrow(_set(["buckets", 0, 0, 1], COUNT_MAX)), False),
    Generated("bucket entry rows past the limit", _narrow(_set(["buckets", 0, 0, 1], COUNT_MAX + 1)), True),
    Generated("bucket index at the whole limit", _narrow(_set(["buckets", 0], [[2**52 - 1, 1]])), False),
    Generated("bucket index largest float", _narrow(_set(["buckets", 0], [[float("-inf"), 1], [1.7976931348623157e308, 1]])), False),
    Generated("bucket index NaN", _narrow(_set(["buckets", 0], [[float("nan"), 1]])), True),
    Generated("pair tallies claimed past the bytes", _claimed_pairs, True),
    Generated("grouped cell rows 0", _narrow(_set(["grouped", 0, "rows", 0, 1], [[0, 0]])), True),
    Generated("grouped cell rows 1", _narrow(_set(["grouped", 0, "rows", 0, 1], [[0, 1]])), False),
    Generated("grouped cell rows at the limit", _narrow(_set(["grouped", 0, "rows", 0, 1], [[3, COUNT_MAX]])), False),
    Generated("grouped cell rows past the limit", _narrow(_set(["grouped", 0, "rows", 0, 1], [[0, COUNT_MAX + 1]])), True),
    Generated("pair rows at the limit", _narrow(_set(["pairs", 0, "rows"], COUNT_MAX)), False),
    Generated("pair rows past the limit", _narrow(_set(["pairs", 0, "rows"], COUNT_MAX + 1)), True),
    Generated("pair side rows 0", _narrow(_pair0(source={0: (0, 0, 0)}, cells={})), True),
    Generated("pair side rows at the limit", _narrow(_pair0(source={0: (COUNT_MAX, 0, 0)})), False),
    Generated("pair side rows past the limit", _narrow(_pair0(source={0: (COUNT_MAX + 1, 0, 0)})), True),
    Generated("pair cell rows 0", _narrow(_pair0(cells={(0, 0): (0, 0, 0)})), True),
    Generated("pair cell rows at the limit", _narrow(_pair0(cells={(0, 0): (COUNT_MAX, 0, 0)})), False),
    Generated("pair cell rows past the limit", _narrow(_pair0(cells={(0, 0): (COUNT_MAX + 1, 0, 0)})), True),
    # Category ids at the top of a large column, and one past it.
    Generated("large column", _narrow(_large_code), False),
    Generated("first seen at the top id", _narrow(_with_rows(lambda s: _large_code(s, first=[(0, 0, 0), (TOP, 0, 1)]))), False),
    Generated("first seen at the top id without its rows", _narrow(lambda s: _large_code(s, first=[(0, 0, 0), (TOP, 0, 1)])), True),
    Generated("first seen past the top id", _narrow(lambda s: _large_code(s, first=[(0, 0, 0), (LARGE, 0, 1)])), True),
    Generated("first seen at every id", _narrow(_with_rows(lambda s: _large_code(s, first=[(k, 0, k) for k in range(LARGE)]))), False),
    Generated("grouped row at the top id", _narrow(_with_rows(_both(lambda s: _large_code(s, first=[(0, 0, 0), (TOP, 0, 1)]), _grouped_over_code({0: [(0, 1)], TOP: []})))), False),
    Generated("grouped row of a category not first seen", _narrow(_both(_large_code, _grouped_over_code({0: [(0, 1)], TOP: []}))), True),
    Generated("grouped row past the top id", _narrow(_both(_large_code, _grouped_over_code({0: [(0, 1)], LARGE: []}))), True),
    Generated("pair sides at the top id", _narrow(_both(_large_code, _pair0(target={TOP: (1000, 0, 0)}, cells={(0, TOP): (1000, 0, 0)}))), False),
    Generated("pair side past the top id", _narrow(_both(_large_code, _pair0(target={LARGE: (1000, 0, 0)}, cells={}))), True),
    Generated("pair cell past the top target", _narrow(_both(_large_code, _pair0(cells={(0, LARGE): (1000, 0, 0)}))), True),
    Generated("pair sides over every id", _narrow(_both(_large_code, _pair0(target={k: (1, k, k) for k in range(LARGE)}, cells={}))), False),
    Generated("pair cell source not held", _narrow(_pair0(source={0: (1000, 0, 0), 2: (5, 0, 0)}, cells={(1, 0): (5, 0, 0)})), True),
    Generated("pair cell target not held", _narrow(_pair0(cells={(0, 1): (5, 0, 0)})), True),
    Generated("column claims 2**31 categories", _claimed_categories, True),
    # Bounds and buckets.
    Generated("grouped bounds 0 without rows", _narrow(_set(["grouped", 0], make_grouped(0, 0, {}))), False),
    Generated("grouped bounds 0 with a row", _narrow(_set(["grouped", 0], make_grouped(0, 0, {0: []}))), True),
    Generated("grouped bounds largest", _narrow(_with_rows(_set(["grouped", 0], make_grouped(0, BOUNDS_MAX, {0: [(0, 1), (BOUNDS_MAX - 1, 1)]})))), False),
    Generated("grouped bounds past the largest", _narrow(_set(["grouped", 0], make_grouped(0, BOUNDS_MAX + 1, {}))), True),
    Generated("grouped bucket at the bounds", _narrow(_set(["grouped", 0, "rows", 0, 1], [[4, 1]])), True),
    Generated("grouped bucket below the bounds", _narrow(_set(["grouped", 0, "rows", 0, 1], [[3, 1]])), False),
    # First-seen chunk ranks and positions.
    Generated("first seen chunk at the limit", _narrow(_with_rows(_first_of_city([(0, RANK_MAX, 0)]))), False),
    Generated("first seen chunk past the limit", _narrow(_first_of_city([(0, RANK_MAX + 1, 0)])), True),
    Generated("first seen position at the top", _narrow(_with_rows(_first_of_city([(0, 0, 4)]))), False),
    Generated("first seen position past the top", _narrow(_first_of_city([(0, 0, 5)])), True),
    Generated("first seen position 2**31 - 1", _narrow(_first_of_city([(0, 0, 2**31 - 1)])), True),
    Generated("pair side first and last at the limit", _narrow(_pair0(source={0: (1000, RANK_MAX, RANK_MAX)}, cells={(0, 0): (1000, RANK_MAX, 0)})), False),
    Generated("pair side last past the limit", _narrow(_pair0(source={0: (1000, 0, RANK_MAX + 1)})), True),
    Generated("pair side last none", _narrow(_pair0(source={0: (1000, 0, -1)})), True),
    Generated("pair side first past the limit", _narrow(_pair0(target={0: (1000, RANK_MAX + 1, RANK_MAX + 1)})), True),
    Generated("pair side first INT64_MIN", _narrow(_pair0(target={0: (1000, INT64_MIN, 0)})), True),
    Generated("pair side last INT64_MIN", _narrow(_pair0(target={0: (1000, 0, INT64_MIN)})), True),
    Generated("pair side first after last", _narrow(_pair0(source={0: (1000, 2, 1)})), True),
    Generated("pair cell last at the limit", _narrow(_pair0(cells={(0, 0): (1000, RANK_MAX, 0)})), False),
    Generated("pair cell last none", _narrow(_pair0(cells={(0, 0): (1000, -1, 0)})), True),
    Generated("pair cell last INT64_MIN", _narrow(_pair0(cells={(0, 0): (1000, INT64_MIN, 0)})), True),
    Generated("pair cell last past the limit", _narrow(_pair0(cells={(0, 0): (1000, RANK_MAX + 1, 0)})), True),
    Generated("pair cell position at the top target", _narrow(_pair0(cells={(0, 0): (1000, 0, 4)})), False),
    Generated("pair cell position past the top target", _narrow(_pair0(cells={(0, 0): (1000, 0, 5)})), True),
    # Tallies repeated over the one large column of the wide miner.
    Generated("repeated grouped tallies, an empty row at the top id", _wide(_both(_wide_code([(TOP, 0, 0)]), _wide_grouped({TOP: []}))), False),
    Generated("repeated grouped tallies, a cell at the top id", _wide(_both(_wide_code([(TOP, 0, 0)]), _wide_grouped({TOP: [(0, 1)]}))), False),
    Generated("repeated pair tallies, sides at the top id", _wide(_with_rows(_both(_wide_code(), _wide_pairs([{TOP: (1, 0, 0)}, {TOP: (1, 0, 0)}])))), False),
    Generated("repeated pair tallies, a cell at the top ids", _wide(_with_rows(_both(_wide_code(), _wide_pairs([{TOP: (1, 0, 0)}, {TOP: (1, 0, 0)}], {(TOP, TOP): (1, 0, 0)})))), False),
    Generated("repeated tallies, every id first seen, without rows", _wide(_both(_wide_code([(k, 0, k) for k in range(LARGE)]), _wide_grouped({}))), True),
    # Category values at the ends of their ranges, and the longest.
    Generated("int -2**63", _narrow(_value(category(-2**63))), False),
    Generated("int 2**63 - 1", _narrow(_value(category(2**63 - 1))), False),
    Generated("big int 2**63", _narrow(_value(category(2**63))), False),
    Generated("big int 2**64 - 1", _narrow(_value(category(2**64 - 1))), False),
    Generated("big int 2**64", _narrow(_value(category(2**64))), True),
    Generated("big int below -2**63", _narrow(_value(category(-2**63 - 1))), True),
    Generated("big int tag for a small int", _narrow(_value(big_int(b"\x05"))), True),
    Generated("big int of the longest bytes", _narrow(_value(big_int(b"\x01" * LONG))), True),
    Generated("float NaN", _narrow(_value(category(float("nan")))), True),
    Generated("float -0.0", _narrow(_value(category(-0.0))), True),
    Generated("float infinities and the least", _narrow(_both(_value(category(float("inf"))), _set(["columns", 0, "values", 2], category(-5e-324)))), False),
    Generated("decimal of 76 digits", _narrow(_value(decimal_text("9" * 76))), False),
    Generated("decimal of 77 digits", _narrow(_value(decimal_text("9" * 77))), True),
    Generated("decimal exponent 76", _narrow(_value(decimal_text("-1E+76"))), False),
    Generated("decimal exponent 77", _narrow(_value(decimal_text("1E+77"))), False),
    Generated("decimal exponent -76", _narrow(_value(decimal_text("1E-76"))), False),
    Generated("decimal exponent -77", _narrow(_value(decimal_text("1E-77"))), False),
    Generated("decimal exponent of an int32 scale", _narrow(_value(decimal_text("1E+2147483648"))), False),
    Generated("decimal exponent past an int32 scale", _narrow(_value(decimal_text("1E+2147483649"))), True),
    Generated("decimal text past the longest", _narrow(_value(decimal_text("0" * 92 + "1"))), True),
    Generated("decimal NaN", _narrow(_value(decimal_text("NaN"))), True),
    Generated("decimal infinity", _narrow(_value(decimal_text("-Infinity"))), True),
    Generated("longest text", _narrow(_value(category("\u4e2d" * (LONG // 3)))), False),
    Generated("longest bytes", _narrow(_value(category(b"\xff" * LONG))), False),
    Generated("dates, times and durations at their ends", _narrow(_set(["columns", 0, "values"], [
        category(v) for v in (datetime.date.min, datetime.datetime.max, datetime.time.max,
                              datetime.timedelta.min, datetime.timedelta.max)])), False),
    Generated("date past its end", _narrow(_value(varint(8) + varint(10000) + varint(1) + varint(1))), True),
]

"""The bytes of a _PartitionCounts state, read into plain Python values and written back, so that a
test can make states the counter never writes (counts at their limit, bounds no miner has).

Ids and buckets stay as the gaps the encoding writes them as, and each category value as its
bytes; a state read and written again is the same bytes."""
import struct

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

"""Label share checked on keys chosen to share one hash slot, against random keys of the same
form: texts of 16 ASCII characters that all had one hash under the fixed text hash the key table
once used, on payload texts decoded from JSON, and integers spaced by the bucket count a standard
table of them reserves (one bucket under an identity hash), on an int64 payload. With hashes keyed
per process the chosen keys cost what random ones do: the ratio stays near 1 (it was about 100x
for texts and 35x for integers with the fixed hashes).

    python bench/bench_key_flooding.py [--quick]
"""
import json
import struct
import sys

import numpy as np
import pandas as pd

from bench_payload_checks import restored
from common import best_time, fmt_seconds
from service.core.constraints.label_share_rule import LabelShareRule

MASK = (1 << 64) - 1
# The bucket count a standard hash table reserves for 16384 keys.
BUCKETS_16384 = 16411


def _fixed_mix(h):
    h = ((h ^ (h >> 32)) * 0x9E3779B97F4A7C15) & MASK
    return h ^ (h >> 29)


def chosen_texts(count):
    """16-byte ASCII texts sharing one value under the old fixed hash: the last word, folded in
    unmixed, cancels what the first word made."""
    start = (16 * 0x9E3779B97F4A7C15) & MASK
    out, i = [], 0
    while len(out) < count:
        first = f"{i:08x}".encode()
        i += 1
        last = _fixed_mix(start ^ struct.unpack("<Q", first)[0])
        tail = struct.pack("<Q", last)
        if all(0 < b < 0x80 for b in tail):
            out.append((first + tail).decode("ascii"))
    return out


def random_texts(count, seed=5):
    rng = np.random.default_rng(seed)
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789", dtype="S1")
    return ["".join(x.decode() for x in rng.choice(letters, 16)) for _ in range(count)]


def text_case(keys, rows, seed=7):
    rng = np.random.default_rng(seed)
    values = np.array(keys, dtype=object)[rng.integers(0, len(keys), rows)]
    payload = pd.DataFrame({"scoring_id": np.arange(rows), "c": values})
    payload = pd.DataFrame(json.loads(payload.to_json(orient="records")))
    rule = restored(LabelShareRule, "single_column", ["c"], {"frequency_distribution": {k: 1 for k in keys}})
    return rule, payload


def integer_case(keys, rows, seed=7):
    rng = np.random.default_rng(seed)
    values = np.asarray(keys, dtype=np.int64)[rng.integers(0, len(keys), rows)]
    payload = pd.DataFrame({"scoring_id": np.arange(rows), "k": values})
    rule = restored(LabelShareRule, "single_column", ["k"], {"frequency_distribution": {str(k): 1 for k in keys}})
    return rule, payload


def run(quick=False):
    text_rows, integer_rows = (30_000, 100_000) if quick else (300_000, 10**6)
    rng = np.random.default_rng(3)
    cases = [
        ("texts, 4096 keys, json", text_case, text_rows, chosen_texts(4096), random_texts(4096)),
        ("integers, 16384 keys, int64", integer_case, integer_rows,
         [k * BUCKETS_16384 for k in range(1, 16385)],
         sorted(set(rng.integers(1, 2**40, 16384 * 2).tolist()))[:16384]),
    ]
    print("\n## label share on keys chosen to collide under fixed hashes (ratio: chosen / random)")
    print(f"{'keys':<30} {'rows':>9} {'random':>12} {'chosen':>12} {'ratio':>7}")
    for name, make, rows, chosen, scattered in cases:
        times = []
        for keys in (scattered, chosen):
            rule, payload = make(keys, rows)
            result = payload[["scoring_id"]].copy()
            assert not rule.check_violations(payload, result)  # every value is a key
            times.append(best_time(lambda: rule.check_violations(payload, result), repeat=3, min_time=0.0))
        print(f"{name:<30} {rows:>9} {fmt_seconds(times[0]):>12} {fmt_seconds(times[1]):>12} "
              f"{times[1] / times[0]:>6.2f}x", flush=True)


if __name__ == "__main__":
    run(quick="--quick" in sys.argv[1:])

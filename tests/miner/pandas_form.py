"""The miner's partition function written straightforwardly with pandas, one chunk frame at a
time: the definition the native counting is held to in the tests and timed against in the
benchmarks.

The chunk frame keeps every row value's own type (object columns): an integer category is 7 in
every chunk, whatever nulls the chunk holds, and None and NaN are the nulls. Whether a numeric
column is integer comes from its column object; the bucket reserved for invalid values has no
bounds and is left out of the per-category ranges."""
import pandas as pd
from more_itertools import ichunked

from vesk_kelo_utils.drift.batch.constraints.span_algebra import Range

CHUNK_ROWS = 10000


def ascending(values):
    """Distinct values ascending; in order of first appearance when they cannot be ordered."""
    distinct = list(pd.unique(values))
    try:
        return sorted(distinct)
    except TypeError:
        return distinct


def value_span_entries(miner, frame):
    out = []
    for b in miner.bucket_columns:
        values = frame[b].astype("float64")
        table = values.groupby(values).size().rename("counts").reset_index()
        out.append({"value_span_rule": table.to_json(orient="records")})
    return out


def grouped_span_entries(miner, frame):
    out = []
    for c in miner.cat_columns:
        frequent = miner.categorical_categories.get(c)
        if not frequent:
            continue
        categories = frame[c]
        seen = pd.unique(categories[categories.notna()])
        for n in miner.num_range_columns:
            b = f"{n.name}_buckets"
            if b not in miner.bucket_columns:
                continue
            content = {"source_column": c, "ranges": {}, "target_column": n.name}
            both = frame[[c, b]].dropna()
            # rows per (c value, b value), b ascending within each c value
            counts = both.groupby([c, both[b].astype("float64")], sort=False).size().sort_index(level=1)
            per_category = {}
            for (v, k), m in counts.items():
                per_category.setdefault(v, []).append((int(k), int(m)))
            bounds = miner.buckets.get(n.name)
            for v in seen:
                if v not in frequent:
                    continue
                records = [Range(bounds=bounds[k], count=m).to_json()
                           for k, m in per_category.get(v, []) if 0 <= k < len(bounds)]
                content["is_integer"] = bool(getattr(n, "is_integer", False))
                content["ranges"][str(v)] = records
            out.append({"grouped_span_rule": content})
    return out


def pair_frequency_entries(miner, frame):
    out = []
    for s, t in miner.catcat_distribution_columns:
        sources = frame[s].dropna()
        targets = frame[t].dropna()
        source_counts = sources.value_counts().to_dict()
        target_counts = targets.value_counts().to_dict()
        joint = {}
        for a in ascending(sources):
            rows = frame.loc[frame[s] == a, t].dropna()
            joint[a] = {value: int(n) for value, n in rows.value_counts().items()}
        out.append({"pair_frequency_rule": {
            "source_column": s,
            "target_column": t,
            "src_unique_counts": {v: int(source_counts[v]) for v in ascending(sources)},
            "trgt_unique_counts": {v: int(target_counts[v]) for v in ascending(targets)},
            "actual_joint_counts": joint,
            "row_count": len(frame),
        }})
    return out


def pandas_partition(miner, data):
    """The partial results of one partition, as the miner's call gives them."""
    out = []
    for chunk in ichunked(data, CHUNK_ROWS):
        frame = pd.DataFrame(list(chunk), columns=miner.columns, dtype=object)
        out += value_span_entries(miner, frame)
        out += grouped_span_entries(miner, frame)
        out += pair_frequency_entries(miner, frame)
    return out

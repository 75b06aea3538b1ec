"""The one-pass counter's counts as Python sees them: instances that hold no counts, Arrow
dictionary columns of any index type, merges that would overflow, and counts of another miner."""
import pickle

import pyarrow as pa
import pytest

from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import _BatchCounter, _PartitionCounts

from miner_helpers import BUCKETS, CATEGORICAL, COLUMNS, FREQUENT, PAIRS, make_miner, random_rows


def batch_of(counter, rows, encode=None):
    """A record batch of the counter's columns; `encode` maps a column name to an Arrow array
    made from its values in place of the plain one."""
    arrays = []
    for name in counter.columns():
        values = [row[COLUMNS.index(name)] for row in rows]
        arrays.append(encode(name, values) if encode and encode(name, values) is not None else pa.array(values))
    return pa.RecordBatch.from_arrays(arrays, names=[f"c{k}" for k in range(len(arrays))])


def counted(counter, batches):
    return counter.assemble(tuple(row.values()) for out in counter(iter(batches)) for row in out.to_pylist())


@pytest.fixture(scope="module")
def rows():
    return random_rows(12000, seed=4)


@pytest.fixture(scope="module")
def counter():
    return _BatchCounter(make_miner())


def test_an_instance_without_counts_is_refused_not_read(counter):
    empty = _PartitionCounts.__new__(_PartitionCounts)
    refused = _PartitionCounts.__new__(_PartitionCounts)
    with pytest.raises(ValueError):
        refused.__setstate__(("1", [], [], [], []))
    good = counted(counter, [])
    for unset in (empty, refused):
        for use in (unset.__getstate__, lambda: pickle.dumps(unset), lambda: counter.partials(unset),
                    lambda: good.__iadd__(unset), lambda: unset.__iadd__(good), unset.nbytes):
            with pytest.raises(TypeError, match="holds no counts"):
                use()
    assert counter.partials(good) == []


@pytest.mark.parametrize("index_type", [pa.int8(), pa.int16(), pa.int64(), pa.uint8(), pa.uint32()])
def test_dictionary_columns_of_any_index_type_count_their_values(counter, rows, index_type):
    """pandas categoricals reach Arrow as dictionary<int8>: their indices are not int32."""
    def as_dictionary(name, values):
        if name not in ("city", "code"):
            return None
        plain = pa.array(values).dictionary_encode()
        return pa.DictionaryArray.from_arrays(plain.indices.cast(index_type), plain.dictionary)

    chunked = [rows[:5000], rows[5000:]]
    expected = counter.partials(counted(counter, [batch_of(counter, part) for part in chunked]))
    got = counter.partials(counted(counter, [batch_of(counter, part, as_dictionary) for part in chunked]))
    assert repr(got) == repr(expected)


def test_a_merge_that_would_overflow_is_refused_and_changes_nothing(counter, rows):
    counts = counted(counter, [batch_of(counter, rows[:3000])])
    for _ in range(70):
        before = repr(counter.partials(counts))
        try:
            counts += counts
        except OverflowError:
            break
    else:
        pytest.fail("counts past 2**63 - 1 were merged")
    assert repr(counter.partials(counts)) == before
    assert all(entry["pair_frequency_rule"]["row_count"] > 0
               for entry in counter.partials(counts) if "pair_frequency_rule" in entry)


def renamed_miner():
    """The same miner, with its city column called town."""
    fix = {"city": "town"}.get
    return make_miner(columns=[fix(c, c) for c in COLUMNS], categorical_columns=[fix(c, c) for c in CATEGORICAL],
                      categorical_categories={fix(k, k): list(v) for k, v in FREQUENT.items()},
                      catcat_distribution_columns=[(fix(a, a), fix(b, b)) for a, b in PAIRS])


OTHER_BOUNDS = dict(BUCKETS, x=[(0, 4), (4, 10), (10, 15), (15, 20)])


@pytest.mark.parametrize("other", [renamed_miner, lambda: make_miner(buckets=OTHER_BOUNDS)],
                         ids=["renamed column", "other bounds"])
def test_counts_of_another_miner_of_the_same_shape_are_refused(rows, other):
    mine, theirs = _BatchCounter(make_miner()), _BatchCounter(other())
    counts = counted(mine, [batch_of(mine, rows[:2000])])
    before = repr(mine.partials(counts))
    foreign = counted(theirs, [batch_of(mine, rows[2000:4000])])
    with pytest.raises(ValueError, match="different miners"):
        counts += foreign
    with pytest.raises(ValueError, match="different miners"):
        mine.partials(foreign)
    assert repr(mine.partials(counts)) == before


@pytest.mark.parametrize("text_type", [pa.string(), pa.large_string()])
def test_text_columns_count_as_their_dictionary_encoding_does(counter, text_type):
    """Texts are coded as they are read, one lookup per distinct text; a column with more distinct
    texts than that keeps goes back to dictionary encoding part way through the partition. Either
    way the counts are those of the dictionary-encoded column, batch boundaries inside chunks,
    nulls, the empty text and texts beyond ASCII included."""
    many = []
    for k, row in enumerate(random_rows(24000, seed=9)):
        city = row[0]
        if k >= 11000 and k % 2 == 1:
            city = f"Ort {k} \u00fc\u4e2d"  # a text met once, 6500 of them
        elif k % 98 == 4:
            city = ""
        many.append((city, *row[1:]))

    def as_text(name, values):
        return pa.array(values, text_type) if name == "city" else None

    def as_dictionary(name, values):
        return pa.array(values, pa.string()).dictionary_encode() if name == "city" else None

    # A chunk of 10000 rows ends inside the third batch, while the column's texts are few; the
    # fourth batch brings more than the column keeps codes of, the fifth is read past them.
    cuts = [0, 3000, 3001, 11000, 20000, 24000]
    parts = [many[a:b] for a, b in zip(cuts, cuts[1:])]
    expected = counter.partials(counted(counter, [batch_of(counter, part, as_dictionary) for part in parts]))
    got = counter.partials(counted(counter, [batch_of(counter, part, as_text) for part in parts]))
    assert repr(got) == repr(expected)
    assert "Ort 11001 \u00fc\u4e2d" in repr(got) and "Ort 23999 \u00fc\u4e2d" in repr(got)


def test_native_size_follows_what_is_counted_not_the_rows(counter, rows):
    """The estimate benchmarks judge driver memory by: more buckets and categories counted cost
    more; the same counting over twice the rows costs the same."""
    empty, some, twice = counted(counter, []), counted(counter, [batch_of(counter, rows[:50])]), \
        counted(counter, [batch_of(counter, rows[:6000])])
    again = counted(counter, [batch_of(counter, rows[:6000])])
    again += counted(counter, [batch_of(counter, rows[:6000])])
    assert all(type(c.nbytes()) is int for c in (empty, some, twice))
    assert empty.nbytes() < some.nbytes() < twice.nbytes() == again.nbytes()

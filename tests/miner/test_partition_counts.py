"""The one-pass counter's counts as Python sees them: instances that hold no counts, Arrow
dictionary columns of any index type, text columns of either offset width, merges and sums that
would overflow, counts of another miner, states that claim more than their bytes hold, and the
merger's arguments, and counts read in one thread while another writes them."""
import datetime
import decimal
import gc
import operator
import pickle
import sys
import threading
import time

import pyarrow as pa
import pytest

from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import (
    _BatchCounter, _CountsMerger, _PartitionCounts, _PieceStream)

from counts_state import read_state, write_state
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
                    lambda: good.__iadd__(unset), lambda: unset.__iadd__(good), unset.nbytes,
                    lambda: counter.value_span_rules(unset, counter.miner.buckets),
                    lambda: counter.grouped_span_rules(unset), lambda: counter.pair_frequency_rules(unset)):
            with pytest.raises(TypeError, match="holds no counts"):
                use()
    assert counter.partials(good) == []
    # Nor are the pieces of a stream made by __new__ alone.
    with pytest.raises(TypeError, match="^_PieceStream instance holds no pieces$"):
        next(_PieceStream.__new__(_PieceStream))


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


@pytest.mark.parametrize("other", [
    renamed_miner, lambda: make_miner(buckets=OTHER_BOUNDS),
    lambda: make_miner(categorical_categories=dict(FREQUENT, city=["Bern", "Chur", "Zug"])),
], ids=["renamed column", "other bounds", "other frequent categories"])
def test_counts_of_another_miner_of_the_same_shape_are_refused(rows, other):
    mine, theirs = _BatchCounter(make_miner()), _BatchCounter(other())
    counts = counted(mine, [batch_of(mine, rows[:2000])])
    before = repr(mine.partials(counts))
    foreign = counted(theirs, [batch_of(mine, rows[2000:4000])])
    with pytest.raises(ValueError, match="different miners"):
        counts += foreign
    for use in (mine.partials, mine.grouped_span_rules, mine.pair_frequency_rules,
                lambda c: mine.value_span_rules(c, mine.miner.buckets)):
        with pytest.raises(ValueError, match="different miners"):
            use(foreign)
    assert repr(mine.partials(counts)) == before


def test_frequent_categories_given_in_another_order_or_as_a_set_count_alike(rows):
    """Only which categories are frequent tells counts apart, not how the miner was given them (a
    set's order differs from one process to the next)."""
    mine = _BatchCounter(make_miner())
    counts = counted(mine, [batch_of(mine, rows[:2000])])
    for given in ({"city": ["Sion", "Bern", "Chur"]}, {"city": {"Chur", "Sion", "Bern"}}):
        theirs = _BatchCounter(make_miner(categorical_categories=dict(FREQUENT, **given)))
        counts += counted(theirs, [batch_of(mine, rows[2000:4000])])
    both = counted(mine, [batch_of(mine, rows[:2000])])
    both += counted(mine, [batch_of(mine, rows[2000:4000])])
    both += counted(mine, [batch_of(mine, rows[2000:4000])])
    assert repr(mine.partials(counts)) == repr(mine.partials(both))


def test_setting_the_state_of_counts_replaces_them_whole_or_changes_nothing(counter, rows):
    counts = counted(counter, [batch_of(counter, rows[:3000])])
    other = counted(counter, [batch_of(counter, rows[3000:3500])])
    before = repr(counter.partials(counts))
    for junk in (b"junk", counts.__getstate__()[:-1], "text"):
        with pytest.raises(ValueError, match="^Malformed partition counts$"):
            counts.__setstate__(junk)
        assert repr(counter.partials(counts)) == before
    assert counts.__setstate__(other.__getstate__()) is None
    assert repr(counter.partials(counts)) == repr(counter.partials(other)) != before
    foreign = counted(_BatchCounter(renamed_miner()), [batch_of(counter, rows[:10])])
    counts.__setstate__(foreign.__getstate__())
    with pytest.raises(ValueError, match="different miners"):
        counter.partials(counts)


def test_bounds_a_state_claims_take_no_memory_until_checked_against_the_miner(counter, rows):
    """A state of about a thousand bytes claiming 16 million buckets for each category of a tally:
    it holds what its bytes hold, and every use with a miner refuses it."""
    state = read_state(counted(counter, [batch_of(counter, rows[:3000])]).__getstate__())
    tally = state["grouped"][0]
    tally["bounds"] = 2**24
    for row in tally["rows"]:
        row[1] = [[2**24 - 1, 1]]
    claimed = _PartitionCounts.__new__(_PartitionCounts)
    claimed.__setstate__(write_state(state))
    assert len(tally["rows"]) == 3 and claimed.nbytes() < 100_000
    mine = counted(counter, [])
    for use in (counter.partials, counter.grouped_span_rules, mine.__iadd__):
        with pytest.raises(ValueError, match="different miners"):
            use(claimed)


MAX = 2**63 - 1


def at_the_limit(kind):
    """A miner and counts of its shape whose every count fits, but a sum the getters make does not:
    two cells of one category (grouped ranges), one pair counted twice (pair rules), a fractional
    bucket index read back as a whole one (numeric ranges)."""
    miner = make_miner(catcat_distribution_columns=PAIRS + [PAIRS[0]])
    counter = _BatchCounter(miner)
    state = read_state(counted(counter, [batch_of(counter, random_rows(3000, seed=2))]).__getstate__())
    if kind == "grouped":
        state["grouped"][0]["rows"][0][1] = [[0, MAX], [0, MAX]]
    elif kind == "pairs":
        for tally in state["pairs"]:
            tally["rows"] = MAX
    else:
        state["buckets"][0] = [[1, MAX], [1.5, MAX]]
    counts = _PartitionCounts.__new__(_PartitionCounts)
    counts.__setstate__(write_state(state))
    return counter, counts


@pytest.mark.parametrize("kind", ["grouped", "pairs", "buckets"])
def test_sums_past_a_count_are_refused_never_wrapped(kind):
    counter, counts = at_the_limit(kind)
    build = {"grouped": counter.grouped_span_rules, "pairs": counter.pair_frequency_rules,
             "buckets": lambda c: counter.value_span_rules(c, counter.miner.buckets)}[kind]
    with pytest.raises(OverflowError, match="^Partition counts overflow when added up$"):
        build(counts)
    if kind == "grouped":
        # What the getters, adding Python integers, make of the same counts.
        ranges = counter.miner.get_grouped_span_rules(counter.partials(counts))[0].content["ranges"]
        assert [r["count"] for r in next(iter(ranges.values()))] == [2 * MAX]


@pytest.mark.parametrize("arguments, error, message", [
    pytest.param(dict(groups=2**64), OverflowError, "^groups must be at most 2147483647$", id="groups 2**64"),
    pytest.param(dict(groups=2**31), OverflowError, "^groups must be at most 2147483647$", id="groups 2**31"),
    pytest.param(dict(groups=-2**64), ValueError, "^groups must not be negative$", id="groups -2**64"),
    pytest.param(dict(groups=1, piece_bytes=2**64), OverflowError, "^piece_bytes must be at most 2147483647$",
                 id="piece_bytes 2**64"),
    pytest.param(dict(groups=1, piece_bytes=0), ValueError, "^piece_bytes must be positive$", id="piece_bytes 0"),
    pytest.param(dict(groups=True), TypeError, "^Argument 'groups' has incorrect type", id="groups True"),
    pytest.param(dict(groups=1, split=2**64), OverflowError, "^split must be at most 2147483647$", id="split 2**64"),
    pytest.param(dict(groups=1, split=-1), ValueError, "^split must not be negative$", id="split -1"),
])
def test_merger_arguments_out_of_range_are_named_not_shown(arguments, error, message):
    split = arguments.pop("split", 0)
    with pytest.raises(error, match=message):
        _CountsMerger(**arguments)(split, iter([]))


@pytest.mark.parametrize("text_types", [[pa.string()], [pa.large_string()], [pa.string(), pa.large_string()],
                                        [pa.large_string(), pa.string(), pa.int64()]],
                         ids=["string", "large_string", "alternating", "changing"])
def test_text_columns_count_as_their_dictionary_encoding_does(counter, text_types):
    """Texts are coded as they are read, one lookup per distinct text; a column with more distinct
    texts than that keeps goes back to dictionary encoding part way through the partition. Either
    way the counts are those of the dictionary-encoded column, batch boundaries inside chunks,
    nulls, the empty text and texts beyond ASCII included, and whatever type each batch gives the
    column (a direct call may change it from batch to batch)."""
    many = []
    for k, row in enumerate(random_rows(24000, seed=9)):
        city = row[0]
        if k >= 11000 and k % 2 == 1:
            city = f"Ort {k} \u00fc\u4e2d"  # a text met once, 6500 of them
        elif k % 98 == 4:
            city = ""
        many.append((city, *row[1:]))

    def as_text(k):
        text_type = text_types[k % len(text_types)]
        if pa.types.is_integer(text_type):  # a column of numbers in one batch: its own categories
            return lambda name, values: pa.array([len(v) if v else None for v in values], text_type) \
                if name == "city" else None
        return lambda name, values: pa.array(values, text_type) if name == "city" else None

    def as_dictionary(k):
        if pa.types.is_integer(text_types[k % len(text_types)]):
            return as_text(k)
        return lambda name, values: pa.array(values, pa.string()).dictionary_encode() if name == "city" else None

    # A chunk of 10000 rows ends inside the third batch, while the column's texts are few; the
    # fourth batch brings more than the column keeps codes of, the fifth is read past them.
    cuts = [0, 3000, 3001, 11000, 20000, 24000]
    parts = [many[a:b] for a, b in zip(cuts, cuts[1:])]
    expected = counter.partials(counted(counter, [batch_of(counter, part, as_dictionary(k))
                                                  for k, part in enumerate(parts)]))
    got = counter.partials(counted(counter, [batch_of(counter, part, as_text(k)) for k, part in enumerate(parts)]))
    assert repr(got) == repr(expected)
    assert "Ort 11001 \u00fc\u4e2d" in repr(got) and "Ort 23999 \u00fc\u4e2d" in repr(got)


# The categories one column may bring, a type per batch: what Arrow hands the counter.
TYPED_CATEGORIES = [
    (pa.string(), ["Bern", "", "Z\u00fcrich \u4e2d", "\U0001f600"]),
    (pa.large_string(), ["Bern", "Genf"]),
    (pa.int64(), [-2**63, 0, 7, 2**63 - 1]),
    (pa.uint64(), [2**64 - 1, 2**63]),
    (pa.float64(), [1.5, -0.25, float("inf"), 1e-310]),
    (pa.bool_(), [True, False]),
    (pa.binary(), [b"", b"\x00\xff"]),
    (pa.decimal128(12, 3), [decimal.Decimal("-1.250"), decimal.Decimal("123456789.001")]),
    (pa.date32(), [datetime.date(1, 1, 1), datetime.date(2024, 2, 29)]),
    (pa.timestamp("us"), [datetime.datetime(2024, 3, 31, 2, 30, 0, 999999)]),
    # other units than Spark's, read as the same instants
    (pa.timestamp("ms"), [datetime.datetime(1999, 12, 31, 23, 59, 58, 250000)]),
    (pa.timestamp("ns"), [datetime.datetime(2000, 1, 1, 0, 0, 0, 5)]),
    (pa.time64("us"), [datetime.time(23, 59, 59, 1)]),
    (pa.duration("us"), [datetime.timedelta(days=-3, microseconds=5)]),
]


def typed_batches(counter, rows):
    batches = []
    for k, (arrow_type, values) in enumerate(TYPED_CATEGORIES):
        part = [(values[i % len(values)], *row[1:]) for i, row in enumerate(rows[20 * k:20 * k + 20])]
        batches.append(batch_of(counter, part, lambda name, column: pa.array(column, arrow_type)
                                if name == "city" else None))
    return batches


def test_categories_of_every_arrow_type_leave_the_partition_as_themselves(counter, rows):
    counts = counted(counter, typed_batches(counter, rows))
    pairs = [entry["pair_frequency_rule"] for entry in counter.partials(counts) if "pair_frequency_rule" in entry]
    cities = next(p["src_unique_counts"] for p in pairs if p["source_column"] == "city")
    expected = [v for _, values in TYPED_CATEGORIES for v in values]
    # Values equal across types (True and 1, 0 and False, 0.0) are one category, first type met.
    assert {(type(v), v) for v in cities} == {(type(v), v) for v in dict.fromkeys(expected)}
    again = pickle.loads(pickle.dumps(counts))
    assert repr(counter.partials(again)) == repr(counter.partials(counts))


def test_a_category_of_another_type_is_refused_by_its_type(counter, rows):
    interval = pa.array([pa.MonthDayNano([1, 2, 3])] * 20, pa.month_day_nano_interval())
    batch = batch_of(counter, rows[:20], lambda name, column: interval if name == "city" else None)
    with pytest.raises(TypeError, match="^A category of type 'MonthDayNano' cannot leave its partition"):
        counted(counter, [batch])


@pytest.mark.parametrize("value", [
    b"\x0c",                                  # no such tag
    b"\x00\x02\xc3\x28",                      # text that is no UTF-8
    b"\x07\x03abc",                            # decimal text that is no number
    b"\x08\xe8\x0f\x02\x1e",                   # February 30
    b"\x09" + b"\x01" * 7 + b"\x02",            # a datetime folded twice
    b"\x0b\x00\x80\xc6\x0a\x00",               # a duration of 86400 seconds
    b"\x04\x00",                               # an integer of no bytes is 0: a category twice
], ids=["tag", "utf-8", "decimal", "date", "fold", "duration", "twice"])
def test_category_bytes_that_spell_no_value_are_malformed(counter, rows, value):
    state = read_state(counted(counter, [batch_of(counter, rows[:3000])]).__getstate__())
    column = next(c for c in state["columns"] if len(c["values"]) >= 2 and b"\x00" in c["values"][0][:1])
    column["values"][1] = value
    if value == b"\x04\x00":
        column["values"][0] = b"\x03\x00"
    with pytest.raises(ValueError, match="^Malformed partition counts$"):
        _PartitionCounts.__new__(_PartitionCounts).__setstate__(write_state(state))


def test_native_size_follows_what_is_counted_not_the_rows(counter, rows):
    """The estimate benchmarks judge driver memory by: more buckets and categories counted cost
    more; the same counting over twice the rows costs the same."""
    empty, some, twice = counted(counter, []), counted(counter, [batch_of(counter, rows[:50])]), \
        counted(counter, [batch_of(counter, rows[:6000])])
    again = counted(counter, [batch_of(counter, rows[:6000])])
    again += counted(counter, [batch_of(counter, rows[:6000])])
    assert all(type(c.nbytes()) is int for c in (empty, some, twice))
    assert empty.nbytes() < some.nbytes() < twice.nbytes() == again.nbytes()


def rules_text(rules):
    return repr([rule.to_json() for rule in rules])


# What a reader of shared counts gives, as text, or the error it raises.
READERS = {
    "partials": lambda counter, counts: repr(counter.partials(counts)),
    "value span rules": lambda counter, counts: rules_text(counter.value_span_rules(counts, counter.miner.buckets)),
    "grouped span rules": lambda counter, counts: rules_text(counter.grouped_span_rules(counts)),
    "pair frequency rules": lambda counter, counts: rules_text(counter.pair_frequency_rules(counts)),
    "__getstate__": lambda counter, counts: counts.__getstate__(),
    "right side of +=": lambda counter, counts: repr(counter.partials(merged_onto(counter, counts))),
}


def merged_onto(counter, counts):
    mine = counted(counter, [])
    mine += counts
    return mine


def read(reader, counter, counts):
    try:
        return READERS[reader](counter, counts)
    except ValueError as error:  # counts of another miner: refused whole
        assert str(error) == "Partition counts of different miners cannot be merged"
        return "different miners"


@pytest.mark.parametrize("writer", ["__setstate__, same shape", "__setstate__, another shape", "+="])
def test_counts_read_while_another_thread_writes_them_give_one_whole_state(counter, rows, writer):
    """Readers call Python while they read (logging, sorting, the category texts), which lets
    another thread run: whatever it writes meanwhile, a read gives the result of one whole state."""
    base = counted(counter, [batch_of(counter, rows[:3000])]).__getstate__()
    added = counted(counter, [batch_of(counter, rows[3000:3600])])
    if writer == "__setstate__, another shape":
        few = _BatchCounter(make_miner(catcat_distribution_columns=PAIRS[:1]))
        other = counted(few, [batch_of(few, rows[:50])]).__getstate__()
    else:
        other = counted(counter, [batch_of(counter, rows[5000:5300])]).__getstate__()

    def restored(state):
        counts = _PartitionCounts.__new__(_PartitionCounts)
        counts.__setstate__(state)
        return counts

    # The whole states the writer leaves between its writes, and what each reader gives of them.
    wholes = [restored(base), restored(other)]
    if writer == "+=":
        wholes[1] = restored(base)
        wholes[1] += added
    expected = {reader: {read(reader, counter, whole) for whole in wholes} for reader in READERS}

    shared = restored(base)
    stop = threading.Event()
    errors = []

    def write():
        try:
            for k in range(400):
                if stop.is_set():
                    return
                if writer == "+=":
                    if k % 2:
                        shared.__setstate__(base)
                    else:
                        operator.iadd(shared, added)
                else:
                    shared.__setstate__(other if k % 2 else base)
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for reader in READERS:
            thread = threading.Thread(target=write)
            thread.start()
            reads = 0
            while thread.is_alive() or reads == 0:
                assert read(reader, counter, shared) in expected[reader], reader
                reads += 1
            thread.join()
            shared.__setstate__(base)
    finally:
        stop.set()
        sys.setswitchinterval(interval)
    assert not errors


def test_counts_added_to_themselves_while_another_thread_sets_them_sum_one_state(counter, rows):
    """`c += c` against `c.__setstate__(b)` in another thread: the sum is of one state held at one
    moment (b's twice), never of b and the old c."""
    base = counted(counter, [batch_of(counter, rows[:3000])]).__getstate__()
    other = counted(counter, [batch_of(counter, rows[5000:5300])]).__getstate__()

    def doubled(state):
        counts = _PartitionCounts.__new__(_PartitionCounts)
        counts.__setstate__(state)
        counts += counts
        return counts.__getstate__()

    shared = _PartitionCounts.__new__(_PartitionCounts)
    go, done, stop = threading.Event(), threading.Event(), threading.Event()

    def write():
        while go.wait() and not stop.is_set():
            go.clear()
            shared.__setstate__(other)
            done.set()

    # The sum makes Python containers, so a collection can run in it, and with it the callbacks
    # of other code, which may hand the GIL over: here the k-th collection in the sum lets the
    # writer set its state, and the sum goes on once it has.
    main = threading.current_thread()
    at = {"k": -1}

    def hand_over(phase, info):
        if phase != "start" or threading.current_thread() is not main or at["k"] < 0:
            return
        at["k"] -= 1
        if at["k"] == 0:
            go.set()
            done.wait()

    thresholds = gc.get_threshold()
    thread = threading.Thread(target=write)
    thread.start()
    gc.callbacks.append(hand_over)
    try:
        k = 1
        while True:  # each collection in turn, until a sum runs fewer
            shared.__setstate__(base)
            done.clear()
            gc.collect()
            gc.set_threshold(1)
            at["k"] = k
            shared += shared
            at["k"] = -1
            gc.set_threshold(*thresholds)
            if not done.is_set():
                break
            assert shared.__getstate__() == doubled(other), k
            k += 1
        assert k > 1 and shared.__getstate__() == doubled(base)
    finally:
        gc.callbacks.remove(hand_over)
        gc.set_threshold(*thresholds)
        stop.set()
        go.set()
        thread.join()

"""States of _PartitionCounts made field by field at the edges of what may be decoded
(counts_state.GENERATED), each decoded, merged and assembled in a child interpreter that measures
the memory every decoded state keeps.

A state past a limit is refused as malformed. Any other decodes, and every use of it works or
raises a plain Python error; nothing crashes, hangs or runs out of memory, and what a decoded state
(or a merge with it) keeps stays within MEMORY_MULTIPLE times the bytes it came from.

Run as a script, this file is that child: it takes the indices of the generators to run and
prints one JSON line before and one after each."""
import ctypes
import gc
import json
import os
import resource
import selectors
import struct
import subprocess
import sys
import tempfile
import time

import pytest

from counts_state import GENERATED, MAGIC, REPEAT, read_state

# Bytes a decoded state may keep per byte of its encoding, and what it may keep besides whatever its
# size (the interpreter's own caches, a few objects of the miner).
MEMORY_MULTIPLE = 64
MEMORY_ALLOWANCE = 1 << 20
# Memory the child may take beyond what it held once its miners and bases were made: no generated
# state comes near it legitimately, so whatever passes it is a blow-up, stopped before the machine
# runs short.
MEMORY_GUARD = 1 << 30
# Seconds one generator may take, all its uses together.
STEP_SECONDS = 60

ACCEPTED_ERRORS = [("ValueError", "different miners"), ("OverflowError", "overflow"), ("TypeError", "")]
MALFORMED = "ValueError: Malformed partition counts"


# ---------------------------------------------------------------------------------------------
# The child.

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
        "keepcost")]


def _allocated_bytes():
    """Bytes held by malloc now. Python objects count too: the child runs with PYTHONMALLOC=malloc."""
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):
        # The sanitizer's allocator replaces glibc's, whose statistics then say nothing.
        get = process.__sanitizer_get_current_allocated_bytes
        get.restype = ctypes.c_size_t
        return lambda: get()
    mallinfo2 = process.mallinfo2
    mallinfo2.restype = _MallInfo2
    return lambda: (lambda info: info.uordblks + info.hblkhd)(mallinfo2())


def _bases():
    """Genuine counts of the two miners the generators change, as states and as counters."""
    import pyarrow as pa

    from miner_helpers import make_miner, numeric_column, random_rows
    from test_partition_counts import batch_of, counted
    from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import _BatchCounter

    narrow = _BatchCounter(make_miner())
    numerics = [f"n{k}" for k in range(REPEAT)]
    bucket_columns = [f"{name}_buckets" for name in numerics]
    wide = _BatchCounter(make_miner(
        columns=["code"] + numerics + bucket_columns, bucket_columns=bucket_columns,
        buckets={name: [(0, 1)] for name in numerics}, categorical_columns=["code"],
        categorical_categories={"code": [7]}, numerical_range_columns=[numeric_column(n, True) for n in numerics],
        catcat_distribution_columns=[("code", "code")] * len(numerics)))
    rows = random_rows(3000, seed=1)
    # Many cities met once: a genuine state of about 100 KB.
    many = [(f"Ort {k}", *row[1:]) for k, row in enumerate(random_rows(8000, seed=3))]
    wide_batch = pa.RecordBatch.from_arrays(
        [pa.array([7, 8, 7, 9] * 5)] + [pa.array([0.5] * 20)] * len(numerics) + [pa.array([0.0] * 20)] * len(numerics),
        names=[f"c{k}" for k in range(1 + 2 * len(numerics))])
    genuine = {"narrow": counted(narrow, [batch_of(narrow, rows)]).__getstate__(),
               "large": counted(narrow, [batch_of(narrow, many)]).__getstate__(),
               "wide": counted(wide, [wide_batch]).__getstate__()}
    bases = {name: read_state(state) for name, state in genuine.items()}
    return bases, {"narrow": narrow, "wide": wide}, {"narrow": genuine["narrow"], "wide": genuine["wide"]}


def _outcome(step, use):
    # The parent names the step that was running when a child ends without a result.
    print(json.dumps({"step": step}), flush=True)
    try:
        use()
    except Exception as error:  # what it was is the result
        return f"{type(error).__name__}: {error}"[:300]
    return "ok"


def _decoded(state):
    from vesk_kelo_utils.drift.batch.constraints.single_pass_miner import _PartitionCounts

    counts = _PartitionCounts.__new__(_PartitionCounts)
    counts.__setstate__(state)
    return counts


def _run(case, bases, counters, genuine, allocated):
    """What one generated state does: each outcome, and the bytes that stay held after each step
    with the bytes they are measured against."""
    state = case.make(bases)
    out = {"bytes": len(state), "outcomes": {}, "memory": {}}

    def held(since):
        gc.collect()
        return allocated() - since

    gc.collect()
    start = allocated()
    holder = []
    out["outcomes"]["decode"] = _outcome("decode", lambda: holder.append(_decoded(state)))
    if not holder:
        return out
    out["memory"]["decoded"] = [held(start), len(state)]

    def merge_self():
        holder[0] += holder[0]
    out["outcomes"]["+= itself"] = _outcome("+= itself", merge_self)
    out["memory"]["+= itself"] = [held(start), 2 * len(state)]
    holder.clear()

    # The miner whose counts the state was made from; the other would only refuse it as another
    # miner's, at the cost of planning its hundreds of tallies for every use.
    fingerprint = struct.unpack_from("<Q", state, len(MAGIC))[0] if len(state) >= len(MAGIC) + 8 else None
    matched = [name for name in counters if bases[name]["fingerprint"] == fingerprint] or ["narrow"]
    for name in matched:
        counter, theirs = counters[name], genuine[name]
        gc.collect()
        start = allocated()
        mine = [_decoded(state)]

        def merge_genuine():
            mine[0] += _decoded(theirs)
        out["outcomes"][f"+= {name} genuine"] = _outcome(f"+= {name} genuine", merge_genuine)
        out["memory"][f"+= {name} genuine"] = [held(start), len(state) + len(theirs)]
        mine.clear()

        other = [_decoded(theirs)]
        decoded = _decoded(state)
        gc.collect()
        start = allocated()

        def genuine_merge():
            other[0] += decoded
        out["outcomes"][f"{name} genuine +="] = _outcome(f"{name} genuine +=", genuine_merge)
        out["memory"][f"{name} genuine +="] = [held(start), len(state)]
        other.clear()

        uses = {"partials": lambda: counter.partials(decoded),
                "value_span_rules": lambda: counter.value_span_rules(decoded, counter.miner.buckets),
                "grouped_span_rules": lambda: counter.grouped_span_rules(decoded),
                "pair_frequency_rules": lambda: counter.pair_frequency_rules(decoded)}
        for use, call in uses.items():
            out["outcomes"][f"{name} {use}"] = _outcome(f"{name} {use}", call)
        del decoded
    return out


def _child(indices):
    import logging

    # The miner logs a line per chunk and per phase; none of it matters here.
    logging.disable(logging.CRITICAL)
    allocated = _allocated_bytes()
    bases, counters, genuine = _bases()
    # Warm the caches a first decode and the first uses fill, so they count against no state.
    _run(GENERATED[0], bases, counters, genuine, allocated)
    # What is held from here on is no garbage: a collection need not walk it before each
    # measurement.
    gc.freeze()
    if not hasattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes"):
        # A sanitized interpreter reserves terabytes of shadow; only a plain one is limited here.
        with open("/proc/self/statm") as statm:
            virtual = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (virtual + MEMORY_GUARD, resource.RLIM_INFINITY))
    print(json.dumps({"ready": True}), flush=True)
    for index in indices:
        print(json.dumps({"begin": index}), flush=True)
        started = time.monotonic()
        result = _run(GENERATED[index], bases, counters, genuine, allocated)
        result["seconds"] = round(time.monotonic() - started, 3)
        print(json.dumps({"done": index, **result}), flush=True)


# ---------------------------------------------------------------------------------------------
# The parent.

def _rss(pid):
    try:
        with open(f"/proc/{pid}/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (FileNotFoundError, ProcessLookupError):
        return 0


def _run_children(indices):
    """Every generator's result; one that ends its child (a crash, the memory guard, a hang) is
    reported as such, and the rest run in a fresh child."""
    env = dict(os.environ)
    # Python objects through malloc, so that its statistics see them. The sanitizer runtimes and
    # options the suite runs under (LD_PRELOAD, ASAN_OPTIONS, UBSAN_OPTIONS) are inherited as they are.
    env["PYTHONMALLOC"] = "malloc"
    results, pending = _Results(), list(indices)
    while pending:
        errors = tempfile.TemporaryFile()
        proc = subprocess.Popen([sys.executable, __file__, *map(str, pending)], stdout=subprocess.PIPE,
                                stderr=errors, env=env, cwd=os.path.dirname(__file__))
        selector = selectors.DefaultSelector()
        selector.register(proc.stdout, selectors.EVENT_READ)
        current, step, ready, baseline, deadline, failure = None, "", False, 0, time.monotonic() + 300, None
        buffered = b""
        while failure is None:
            if selector.select(timeout=0.02):
                chunk = os.read(proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    break
                buffered += chunk
                while b"\n" in buffered:
                    line, buffered = buffered.split(b"\n", 1)
                    message = json.loads(line)
                    if "ready" in message:
                        ready, baseline = True, _rss(proc.pid)
                    elif "begin" in message:
                        current, step, deadline = message["begin"], "", time.monotonic() + STEP_SECONDS
                    elif "step" in message:
                        step = message["step"]
                    else:
                        results[message.pop("done")] = message
                        pending.remove(current)
                        current = None
            if ready and _rss(proc.pid) > baseline + MEMORY_GUARD:
                failure = f"took more than {MEMORY_GUARD >> 20} MiB"
            elif time.monotonic() > deadline:
                failure = f"took more than {STEP_SECONDS} s"
        if failure is not None:
            proc.kill()
        proc.communicate()
        selector.close()
        errors.seek(0)
        stderr = errors.read()
        errors.close()
        # Passed on to the native stderr, where a sanitized run looks for reports.
        os.write(2, stderr)
        if current is None and pending:
            # The child failed outside any generator: its miners or bases.
            raise AssertionError(f"the child interpreter failed ({proc.returncode}): {stderr.decode()[-3000:]}")
        if current is not None:
            text = stderr.decode(errors="replace")
            # A sanitizer's report says more than the last lines of its stack.
            report = [line for line in text.splitlines() if "runtime error: " in line or "ERROR: AddressSanitizer" in line]
            failure = failure or f"ended the child ({proc.returncode}): {(report or [text[-2000:]])[0]}"
            results[current] = {"failure": f"{step}: {failure}"}
            pending.remove(current)
    return results


class _Results(dict):
    """Results by generator index, shown by their number alone where a failing test lists its
    arguments."""

    def __repr__(self):
        return f"<results of {len(self)} generated states>"


def _worst_multiple(result):
    """The largest multiple of its bytes that a step kept, and that step."""
    return max(((held / size, step) for step, (held, size) in result.get("memory", {}).items()),
               default=(0.0, "-"))


@pytest.fixture(scope="module")
def generated(request):
    started = time.monotonic()
    results = _run_children(range(len(GENERATED)))
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    lines = [f"generated states ({time.monotonic() - started:.1f} s), worst memory multiple per generator:"]
    for index, case in enumerate(GENERATED):
        result = results[index]
        multiple, step = _worst_multiple(result)
        failed = [f"{use}: {outcome}" for use, outcome in result.get("outcomes", {}).items()
                  if outcome != "ok" and "different miners" not in outcome]
        lines.append(f"  {case.name:55} {result.get('bytes', '-'):>9} B  x{multiple:5.1f} {step:20}"
                     f" {result.get('seconds', '-'):>6} s  {result.get('failure', ' | '.join(failed))[:90]}")
    with capture.global_and_fixture_disabled():
        print("\n" + "\n".join(lines), flush=True)
    return results


@pytest.mark.parametrize("index", range(len(GENERATED)), ids=[case.name for case in GENERATED])
def test_generated_state_is_refused_or_used_within_its_memory(generated, index):
    case, result = GENERATED[index], generated[index]
    assert "failure" not in result, result["failure"]
    outcomes = result["outcomes"]
    if case.refused:
        assert outcomes["decode"] == MALFORMED
        return
    assert outcomes["decode"] == "ok"
    unclear = {use: outcome for use, outcome in outcomes.items()
               if outcome != "ok" and not any(outcome.startswith(f"{kind}: ") and text in outcome
                                              for kind, text in ACCEPTED_ERRORS)}
    assert not unclear
    over = {step: f"{held} B held for {size} B: x{held / size:.1f}" for step, (held, size) in result["memory"].items()
            if held > MEMORY_MULTIPLE * size + MEMORY_ALLOWANCE}
    assert not over


def test_generated_states_read_and_write_back_alike():
    """The generators' helpers write what the reader reads: a state whose every field a generator
    sets survives a round trip."""
    from counts_state import (LARGE, category, int_values, make_column, make_grouped, make_pair, write_state)

    state = {"fingerprint": 5, "rows": 3, "buckets": [[[0, 1], [2.5, 2]]],
             "columns": [make_column(int_values(LARGE), first=[(0, 1, 2), (LARGE - 1, 3, 4)]),
                         make_column([category(v) for v in ("a", b"b", 1.5, 2**64 - 1, True)])],
             "grouped": [make_grouped(0, 4, {2: [(1, 5), (3, 6)], LARGE - 1: []})],
             "pairs": [make_pair(0, 1, 9, [{0: (1, 2, 3)}, {4: (5, 6, 7)}], {(0, 4): (8, 9, 10)})]}
    assert read_state(write_state(state)) == state
    assert write_state(read_state(write_state(state))) == write_state(state)


if __name__ == "__main__":
    _child([int(arg) for arg in sys.argv[1:]])

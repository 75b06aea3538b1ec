// PartitionCounts as bytes: what a pass moves between processes (cut into pieces) and what
// pickling keeps. The tallies and the categories are written by the native encoding, so that
// reading bytes back calls nothing and makes nothing larger than what the bytes hold.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "partition_counts_type.h"

namespace vk::single_pass_miner {

std::vector<uint8_t> encode_counts(const PartitionCounts& counts);

// Counts come back from other processes: every id, size, count, rank and value is checked before
// anything uses it, against the range a counter writes. Raises ValueError "Malformed partition
// counts" for anything else than what encode_counts writes.
//
// Decoded counts take at most 64 bytes of memory per byte they were read from, Python's category
// values included (empty bucket tallies come nearest, at 48). Every structure decoding builds is
// sized by what the bytes spell out: lists as long as their counts, rows and pair sides by the
// ids they hold (never by the largest), first-seen ranks by the column's categories, and a
// grouped tally's rows only for the categories first seen in its column, which is also what the
// partial results list per tally. Each decoded value lies in the range a counter writes (64-bit
// integers, decimals of at most 76 digits, ranks of real chunks), so that no use of it takes time
// out of proportion either.
PartitionCounts decode_counts(std::span<const uint8_t> bytes);

// A _PartitionCounts instance holding `counts`.
py::object held_counts(PartitionCounts counts);

// The counts inside a _PartitionCounts, pinned for as long as the pointer is held: they never
// change, whatever other threads do to the instance meanwhile. TypeError for an instance that
// holds none (made with __new__ alone, or after a refused __setstate__) and for anything else.
std::shared_ptr<const PartitionCounts> counts_of(py::handle counts);

// The counts inside `counts` as counts of the miner `plan` is made from, pinned: TypeError
// "counts must be the merged partition counts of this miner" for anything else than a
// _PartitionCounts, the TypeError of counts_of for one that holds none, ValueError for counts
// of another miner.
std::shared_ptr<const PartitionCounts> merged_counts(py::handle counts, const PassPlan& plan);

py::object counts_getstate(const py::object& self);
// Sets the counts of `self` from a state: constructs them in an instance made by __new__ alone,
// replaces them whole in one that holds counts. Raises ValueError "Malformed partition counts"
// for a state that is not what counts_getstate returns, changing nothing.
void counts_setstate(const py::object& self, const py::object& state);

// a += b: b's counts merged into a copy of a's, which then replaces them. Where another thread
// replaced a's counts meanwhile, the merge is made again onto theirs, so no write is lost.
py::object counts_iadd(py::object self, py::object other);

// Raises ValueError "Malformed partition counts".
[[noreturn]] void raise_malformed();

}  // namespace vk::single_pass_miner

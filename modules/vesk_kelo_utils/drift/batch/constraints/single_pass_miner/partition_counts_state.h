// PartitionCounts as bytes: what a pass moves between processes (cut into pieces) and what
// pickling keeps. The tallies and the categories are written by the native encoding, so that
// reading bytes back calls nothing and makes nothing larger than what the bytes hold.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <vector>

#include "partition_counts_type.h"

namespace vk::single_pass_miner {

std::vector<uint8_t> encode_counts(const PartitionCounts& counts);

// Counts come back from other processes: every id, size and count is checked before anything
// indexes with it. Raises ValueError "Malformed partition counts" for anything else than what
// encode_counts writes.
PartitionCounts decode_counts(std::span<const uint8_t> bytes);

// The counts inside a _PartitionCounts; TypeError for an instance that holds none (made with
// __new__ alone, or after a refused __setstate__) and for anything else.
PartitionCounts& counts_of(py::handle counts);

// The counts inside `counts` as counts of the miner `plan` is made from: TypeError "counts must be
// the merged partition counts of this miner" for anything else than a _PartitionCounts, the
// TypeError of counts_of for one that holds none, ValueError for counts of another miner.
const PartitionCounts& merged_counts(py::handle counts, const PassPlan& plan);

py::object counts_getstate(const py::object& self);
// Sets the counts of `self` from a state: constructs them in an instance made by __new__ alone,
// replaces them whole in one that holds counts. Raises ValueError "Malformed partition counts"
// for a state that is not what counts_getstate returns, changing nothing.
void counts_setstate(const py::object& self, const py::object& state);

// Raises ValueError "Malformed partition counts".
[[noreturn]] void raise_malformed();

}  // namespace vk::single_pass_miner

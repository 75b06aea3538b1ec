// Pickling of PartitionCounts: plain values and byte strings of native arrays.
#pragma once

#include <pybind11/pybind11.h>

#include "partition_counts_type.h"

namespace vk::single_pass_miner {

py::object counts_getstate(const PartitionCounts& counts);

// Counts come back from other processes: check every id and size before anything indexes with it.
PartitionCounts counts_setstate(const py::object& state_object);

}  // namespace vk::single_pass_miner

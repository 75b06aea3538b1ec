// The order in which the getters, merging the partial results chunk by chunk, meet the categories
// of a column pair, reproduced from the chunk ranks that merged counts carry.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "partition_counts_type.h"
#include "vk/native/partition_counts.h"

namespace vk::single_pass_miner {

// Ids of the values of one side of a pair that occurred, by the chunk that places them (the
// first chunk holding the value when `by_first`, else the last one, latest first), the values
// of one chunk in ascending order. Values that cannot be ordered against one another keep the
// order of their ids.
std::vector<int32_t> placed_order(const native::PairTally::Side& side, const CategoryIds& ids,
                                  bool by_first);

}  // namespace vk::single_pass_miner

// The one-pass counter of the learner: Spark's mapInArrow function and the counts it folds.
#pragma once

#include <pybind11/pybind11.h>

namespace vk::single_pass_miner {

// Adds _PartitionCounts and _BatchCounter to the module.
void register_batch_counter(pybind11::module_& m);

}  // namespace vk::single_pass_miner

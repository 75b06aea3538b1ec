// Constraints built on the driver straight from a pass's merged counts: the same objects, in the
// same order, with the same log lines as the getters give from the partial results of the
// chunk-by-chunk list, without a Python object per category and bucket.
#pragma once

#include <pybind11/pybind11.h>

namespace vk::single_pass_miner {

// Adds the assembly's methods to _BatchCounter (registered before).
void register_counts_assembly(pybind11::module_& m);

}  // namespace vk::single_pass_miner

// Category values as bytes: what the counts of a categorical column carry between processes.
//
// Each value is a tag and its parts, read back into a value of the same type: texts, integers of
// any size, floats, booleans, bytes, decimals, dates, naive times and datetimes, and durations,
// which is what Arrow's columns hand the counter. Nothing is unpickled, so a damaged or crafted
// buffer yields at most values its own bytes spell out: no object of another type, no call of
// anything, and no allocation larger than the bytes read.
#pragma once

#include <pybind11/pybind11.h>

#include "common.h"
#include "vk/native/counts_codec.h"

namespace vk::single_pass_miner {

// Raises TypeError, naming the type, for a value of any other type.
void write_category_value(native::CountsWriter& out, py::handle value);

// Raises native::MalformedCounts for bytes that spell no value.
py::object read_category_value(native::CountsReader& in);

}  // namespace vk::single_pass_miner

// Reading Arrow arrays as the one-pass counter takes them: value buffers and validity bitmaps in
// place, dictionary values as Spark hands them to a partition function's rows.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "common.h"

namespace vk::single_pass_miner {

struct ArrowColumn {
  const uint8_t* validity = nullptr;
  const uint8_t* data = nullptr;
  int64_t offset = 0;
  int64_t length = 0;
  py::object keep;  // the array that owns the buffers
};

// The buffers of a primitive array (no copy); raises TypeError for an array with no value buffer.
ArrowColumn arrow_column(py::object array);

// The Python values of a dictionary, as Spark hands them to a partition function's rows.
py::list dictionary_values(const py::object& dictionary);

}  // namespace vk::single_pass_miner

// Reading Arrow arrays as the one-pass counter takes them: value buffers and validity bitmaps in
// place, dictionary values as Spark hands them to a partition function's rows.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// The buffers of a string or large_string array (no copy): `data` holds the offsets, 32-bit or
// 64-bit as `large` says, and `texts` the bytes. Raises TypeError for another layout.
struct ArrowTexts {
  ArrowColumn column;
  const uint8_t* texts = nullptr;
  bool large = false;

  // The bytes of row i (an index into the buffers, offset included).
  std::string_view text(int64_t i) const {
    int64_t start = 0;
    int64_t end = 0;
    if (large) {
      const auto* offsets = reinterpret_cast<const int64_t*>(column.data);
      start = offsets[i];
      end = offsets[i + 1];
    } else {
      const auto* offsets = reinterpret_cast<const int32_t*>(column.data);
      start = offsets[i];
      end = offsets[i + 1];
    }
    if (end == start) return {};
    return {reinterpret_cast<const char*>(texts) + start, static_cast<std::size_t>(end - start)};
  }
};
ArrowTexts arrow_texts(py::object array, bool large);

// Whether row i of a validity bitmap (LSB-first, null when every row is valid) is valid.
inline bool arrow_valid(const uint8_t* validity, int64_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
}

// The Python values of a dictionary of column `column`; timestamps as naive wall times (an
// instant's in the session's time zone), as the column statistics count them. Raises ValueError
// naming the column for a timestamp, or an instant's wall time in the session's time zone,
// outside the years 1 to 9999.
py::list dictionary_values(const py::object& dictionary, const py::object& column);

}  // namespace vk::single_pass_miner

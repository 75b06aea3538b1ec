// Reading Arrow arrays as the one-pass counter takes them: value buffers and validity bitmaps in
// place, dictionary values as Spark hands them to a partition function's rows.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

// Checks a record batch column before anything reads it, natively or through pyarrow's compute,
// for what the batch's validate() leaves out: that the offsets and views of the column, of a
// dictionary's values and of nested fields stay within the values they point into, and that a
// dictionary's indices on non-null rows lie within its dictionary. Raises ValueError for a column
// that fails, TypeError for a type whose layout it does not know (unions, list views, run-end
// encoded and extension types). Made once per pass, as it looks pyarrow's type ids up.
class ArrowColumnCheck {
 public:
  ArrowColumnCheck();
  void operator()(const py::handle& array) const;

 private:
  enum class Layout : uint8_t {
    kUnknown,
    kFixed,
    kOffsets32,
    kOffsets64,
    kViews,
    kList32,
    kList64,
    kFixedList,
    kStruct,
    kDictionary,
    kInt8,
    kInt16,
    kInt32,
    kInt64,
    kUInt8,
    kUInt16,
    kUInt32,
    kUInt64,
  };

  Layout layout(const py::handle& type) const;
  void check_indices(const py::handle& indices, int64_t size) const;

  std::vector<Layout> layouts_;  // by pyarrow type id
};

// The buffers of a string or large_string array (no copy): `data` holds the offsets, 32-bit or
// 64-bit as `large` says, and `texts` the bytes. The array, or the one it was sliced from, must
// have passed ArrowColumnCheck. Raises TypeError for another layout.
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

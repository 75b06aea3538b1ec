// Reading Arrow arrays as the one-pass counter takes them: value buffers and validity bitmaps in
// place, dictionary values as Spark hands them to a partition function's rows.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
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

// Value i of a buffer read as `T`, at any alignment: Arrow only recommends aligned buffers, and a
// stream read from within a larger message hands them out at any address. Compiles to a plain
// load where the machine allows one.
template <typename T>
T arrow_load(const uint8_t* data, int64_t i) {
  T value;
  std::memcpy(&value, data + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return value;
}

// The buffers of a string or large_string array (no copy): `data` holds the offsets, 32-bit or
// 64-bit as `large` says, and `texts` the `size` bytes. Made by ArrowColumnCheck::texts.
struct ArrowTexts {
  ArrowColumn column;
  const uint8_t* texts = nullptr;
  int64_t size = 0;
  bool large = false;

  // The bytes of row i (an index into the buffers, offset included); empty when its offsets do
  // not lie within the texts. The column was checked before, but the memory under a batch may be
  // a caller's array that another thread writes into while this one reads without the GIL: each
  // read is checked again, which costs two comparisons.
  std::optional<std::string_view> text(int64_t i) const {
    int64_t start = 0;
    int64_t end = 0;
    if (large) {
      start = arrow_load<int64_t>(column.data, i);
      end = arrow_load<int64_t>(column.data, i + 1);
    } else {
      start = arrow_load<int32_t>(column.data, i);
      end = arrow_load<int32_t>(column.data, i + 1);
    }
    if (start < 0 || end < start || end > size) return std::nullopt;
    if (end == start) return std::string_view{};
    return std::string_view{reinterpret_cast<const char*>(texts) + start,
                            static_cast<std::size_t>(end - start)};
  }
};

// Checks a record batch column before anything reads it, natively or through pyarrow's compute,
// for what the batch's validate() leaves out: that the offsets and views of the column and of a
// dictionary's values stay within the values they point into, and that a dictionary's indices on
// non-null rows lie within its dictionary. Raises ValueError for a column that fails, TypeError
// for a type that holds no scalar category (nested, union, list view, run-end encoded and
// extension types, a dictionary of dictionaries), which it does not descend into. Made once per
// pass, as it looks pyarrow's type ids up.
//
// An extension type is a caller's class, and so is its array class: either may answer `id`,
// `buffers()` or `offset` differently on every ask. Such a type is told by its class alone, never
// by its answers, and refused before an array of it is made; every other array is pyarrow's own.
class ArrowColumnCheck {
 public:
  ArrowColumnCheck();

  // Raises TypeError unless `type` (a batch schema's field type) holds a scalar category.
  void check_type(const py::handle& type) const;

  // A string or large_string column's layout, asked of the array once and checked: every read of
  // its texts goes through what this returns, which holds the array.
  ArrowTexts texts(const py::handle& array) const;

  // The column as the counter's own array, for pyarrow's compute, which trusts what it reads:
  // what decides where a read goes (offsets, views, dictionary indices, and the validity of rows
  // whose views or indices are checked only when valid) is copied into memory that no caller can
  // reach, then checked there, so that a caller's code running meanwhile (a finaliser, a garbage
  // collector's callback) can change values but never send a read elsewhere. A buffer read as
  // numbers that is not aligned to them is copied into aligned memory. Value bytes, text bytes
  // and the validity of other columns stay where they are. Raises as the check does.
  py::object owned(const py::handle& array) const;

 private:
  enum class Layout : uint8_t { kUnknown, kFixed, kOffsets32, kOffsets64, kViews, kDictionary };
  // Whether the indices of the non-null rows [first, first + length) lie below `size`.
  using IndicesWithin = bool (*)(const uint8_t* validity, const uint8_t* data, int64_t first,
                                 int64_t length, int64_t size);
  struct Kind {
    Layout layout = Layout::kUnknown;
    std::size_t width = 1;                   // bytes the value or offset buffer is read at
    IndicesWithin indices_within = nullptr;  // integer types, which may index a dictionary
  };

  const Kind& kind_of(const py::handle& type) const;
  py::object owned(const py::handle& array, bool in_dictionary) const;
  py::object owned_indices(const py::handle& indices, const py::object& dictionary) const;

  std::vector<Kind> kinds_;    // by pyarrow type id
  py::object extension_type_;  // pyarrow's base of every extension type
};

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

#include "arrow_columns.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "vk/pyglue/spark_counts.h"

namespace vk::single_pass_miner {
namespace {

constexpr const char* kArrowLayout = "A record batch column has no value buffer";
constexpr const char* kArrowBuffer = "A record batch column's buffers are not pyarrow buffers";
constexpr const char* kArrowOffsets = "A record batch column's offsets run outside its values";
constexpr const char* kArrowIndices =
    "A record batch dictionary column's indices fall outside its dictionary";
constexpr const char* kArrowAlignment =
    "A record batch column's buffer is not aligned to its values";
constexpr const char* kArrowUnknownLayout =
    "A record batch column's type has a layout the counter does not read";

// Only pyarrow's own buffer tells its own address: a subclass could name any memory.
const uint8_t* buffer_address(py::handle buffer) {
  if (buffer.is_none()) return nullptr;
  if (!buffer.get_type().is(glue::import("pyarrow").attr("Buffer"))) {
    glue::raise_type_error(kArrowBuffer);
  }
  return reinterpret_cast<const uint8_t*>(buffer.attr("address").cast<std::uintptr_t>());
}

int64_t buffer_size(py::handle buffer) {
  if (buffer.is_none()) return 0;
  if (!buffer.get_type().is(glue::import("pyarrow").attr("Buffer"))) {
    glue::raise_type_error(kArrowBuffer);
  }
  return buffer.attr("size").cast<int64_t>();
}

// Native code reads a buffer's values as its type: an address not aligned to them cannot be
// read so. Arrow aligns every buffer it makes; a caller's may lie anywhere.
void check_aligned(const uint8_t* address, std::size_t width) {
  if (reinterpret_cast<std::uintptr_t>(address) % std::min<std::size_t>(width, 8) != 0) {
    glue::raise_value_error(kArrowAlignment);
  }
}

void check_aligned(py::handle buffer, std::size_t width) {
  check_aligned(buffer_address(buffer), width);
}

// Whether the offsets of rows [first, first + length) rise within `size` bytes of values. A
// batch's own checks cover the ends of its offsets, not those between.
template <typename Offset>
bool offsets_within(const uint8_t* data, int64_t first, int64_t length, int64_t size) {
  const auto* offsets = reinterpret_cast<const Offset*>(data);
  for (int64_t i = first; i < first + length; ++i) {
    if (offsets[i] < 0 || offsets[i] > offsets[i + 1] || offsets[i + 1] > size) return false;
  }
  return true;
}

// Whether the views of the non-null rows [first, first + length) stay within their data
// buffers: a view longer than its inline 12 bytes names a buffer and an offset into it.
bool views_within(const uint8_t* validity, const uint8_t* views, int64_t first, int64_t length,
                  const std::vector<int64_t>& sizes) {
  constexpr int32_t kInline = 12;
  for (int64_t i = first; i < first + length; ++i) {
    if (!arrow_valid(validity, i)) continue;
    int32_t view[4];  // size, prefix, buffer, offset
    std::memcpy(view, views + i * 16, sizeof(view));
    if (view[0] < 0) return false;
    if (view[0] <= kInline) continue;
    if (view[2] < 0 || static_cast<std::size_t>(view[2]) >= sizes.size() || view[3] < 0 ||
        int64_t{view[3]} + view[0] > sizes[static_cast<std::size_t>(view[2])]) {
      return false;
    }
  }
  return true;
}

// Whether the indices of the non-null rows [first, first + length) lie below `size`.
template <typename Index>
bool indices_within(const uint8_t* validity, const uint8_t* data, int64_t first, int64_t length,
                    int64_t size) {
  const auto* indices = reinterpret_cast<const Index*>(data);
  for (int64_t i = first; i < first + length; ++i) {
    if (!arrow_valid(validity, i)) continue;
    if constexpr (std::is_signed_v<Index>) {
      if (indices[i] < 0) return false;
    }
    if (static_cast<uint64_t>(indices[i]) >= static_cast<uint64_t>(size)) return false;
  }
  return true;
}

// The offsets of rows [offset, offset + length) of `array` (buffer 1, `Offset` wide) rise within
// `size` values; raises ValueError when not, or when the buffer is too short for them.
template <typename Offset>
void check_offsets(const py::handle& array, const py::list& buffers, int64_t size) {
  const auto first = array.attr("offset").cast<int64_t>();
  const auto length = static_cast<int64_t>(py::len(array));
  if (length == 0) return;
  const int64_t count = buffer_size(buffers[1]) / static_cast<int64_t>(sizeof(Offset));
  if (count < first + length + 1) glue::raise_value_error(kArrowOffsets);
  const uint8_t* data = buffer_address(buffers[1]);
  bool within = true;
  {
    py::gil_scoped_release release;
    within = offsets_within<Offset>(data, first, length, size);
  }
  if (!within) glue::raise_value_error(kArrowOffsets);
}

void check_views(const py::handle& array) {
  const auto first = array.attr("offset").cast<int64_t>();
  const auto length = static_cast<int64_t>(py::len(array));
  if (length == 0) return;
  py::list buffers = array.attr("buffers")();
  if (py::len(buffers) < 2) glue::raise_type_error(kArrowLayout);
  if (buffer_size(buffers[1]) / 16 < first + length) glue::raise_value_error(kArrowOffsets);
  const uint8_t* validity = buffer_address(buffers[0]);
  const uint8_t* views = buffer_address(buffers[1]);
  std::vector<int64_t> sizes;
  for (std::size_t k = 2; k < buffers.size(); ++k) sizes.push_back(buffer_size(buffers[k]));
  bool within = true;
  {
    py::gil_scoped_release release;
    within = views_within(validity, views, first, length, sizes);
  }
  if (!within) glue::raise_value_error(kArrowOffsets);
}

}  // namespace

ArrowColumn arrow_column(py::object array) {
  ArrowColumn column;
  py::list buffers = array.attr("buffers")();
  if (py::len(buffers) < 2) glue::raise_type_error(kArrowLayout);
  column.validity = buffer_address(buffers[0]);
  column.data = buffer_address(buffers[1]);
  column.offset = array.attr("offset").cast<int64_t>();
  column.length = static_cast<int64_t>(py::len(array));
  if (column.data == nullptr && column.length > 0) glue::raise_type_error(kArrowLayout);
  column.keep = std::move(array);
  return column;
}

ArrowTexts arrow_texts(py::object array, bool large) {
  ArrowTexts texts;
  py::list buffers = array.attr("buffers")();
  if (py::len(buffers) < 3) glue::raise_type_error(kArrowLayout);
  texts.texts = buffer_address(buffers[2]);
  texts.size = buffer_size(buffers[2]);
  texts.large = large;
  texts.column = arrow_column(std::move(array));
  return texts;
}

ArrowColumnCheck::ArrowColumnCheck() {
  struct Named {
    const char* name;
    Kind kind;
  };
  constexpr Layout kFixed = Layout::kFixed;
  // Widths are those the value buffer is read at: a wider value need be aligned to 8 bytes only.
  static constexpr Named kKinds[] = {
      {"Type_NA", {kFixed, 1}},
      {"Type_BOOL", {kFixed, 1}},
      {"Type_HALF_FLOAT", {kFixed, 2}},
      {"Type_FLOAT", {kFixed, 4}},
      {"Type_DOUBLE", {kFixed, 8}},
      {"Type_DECIMAL32", {kFixed, 4}},
      {"Type_DECIMAL64", {kFixed, 8}},
      {"Type_DECIMAL128", {kFixed, 8}},
      {"Type_DECIMAL256", {kFixed, 8}},
      {"Type_DATE32", {kFixed, 4}},
      {"Type_DATE64", {kFixed, 8}},
      {"Type_TIME32", {kFixed, 4}},
      {"Type_TIME64", {kFixed, 8}},
      {"Type_TIMESTAMP", {kFixed, 8}},
      {"Type_DURATION", {kFixed, 8}},
      {"Type_INTERVAL_MONTHS", {kFixed, 4}},
      {"Type_INTERVAL_DAY_TIME", {kFixed, 4}},
      {"Type_INTERVAL_MONTH_DAY_NANO", {kFixed, 8}},
      {"Type_FIXED_SIZE_BINARY", {kFixed, 1}},
      {"Type_INT8", {kFixed, 1, &indices_within<int8_t>}},
      {"Type_INT16", {kFixed, 2, &indices_within<int16_t>}},
      {"Type_INT32", {kFixed, 4, &indices_within<int32_t>}},
      {"Type_INT64", {kFixed, 8, &indices_within<int64_t>}},
      {"Type_UINT8", {kFixed, 1, &indices_within<uint8_t>}},
      {"Type_UINT16", {kFixed, 2, &indices_within<uint16_t>}},
      {"Type_UINT32", {kFixed, 4, &indices_within<uint32_t>}},
      {"Type_UINT64", {kFixed, 8, &indices_within<uint64_t>}},
      {"Type_STRING", {Layout::kOffsets32, 4}},
      {"Type_BINARY", {Layout::kOffsets32, 4}},
      {"Type_LARGE_STRING", {Layout::kOffsets64, 8}},
      {"Type_LARGE_BINARY", {Layout::kOffsets64, 8}},
      {"Type_STRING_VIEW", {Layout::kViews, 1}},
      {"Type_BINARY_VIEW", {Layout::kViews, 1}},
      {"Type_DICTIONARY", {Layout::kDictionary, 1}},
  };
  py::object lib = glue::import("pyarrow").attr("lib");
  for (const Named& named : kKinds) {
    // An older pyarrow lacks the newest types, and so cannot hand them over either.
    if (!py::hasattr(lib, named.name)) continue;
    const auto id = lib.attr(named.name).cast<std::size_t>();
    if (id >= kinds_.size()) kinds_.resize(id + 1);
    kinds_[id] = named.kind;
  }
}

const ArrowColumnCheck::Kind& ArrowColumnCheck::kind_of(const py::handle& type) const {
  static constexpr Kind kUnknown{};
  const auto id = type.attr("id").cast<std::size_t>();
  return id < kinds_.size() ? kinds_[id] : kUnknown;
}

void ArrowColumnCheck::operator()(const py::handle& array) const { check(array, false); }

void ArrowColumnCheck::check(const py::handle& array, bool in_dictionary) const {
  const Kind& kind = kind_of(array.attr("type"));
  // A category is a scalar: nested types are no category, and a dictionary's values are none.
  if (kind.layout == Layout::kUnknown || (in_dictionary && kind.layout == Layout::kDictionary)) {
    glue::raise_type_error(kArrowUnknownLayout);
  }
  switch (kind.layout) {
    case Layout::kOffsets32:
    case Layout::kOffsets64: {
      py::list buffers = array.attr("buffers")();
      if (py::len(buffers) < 3) glue::raise_type_error(kArrowLayout);
      check_aligned(buffers[1], kind.width);
      const int64_t size = buffer_size(buffers[2]);
      if (kind.layout == Layout::kOffsets32) {
        check_offsets<int32_t>(array, buffers, size);
      } else {
        check_offsets<int64_t>(array, buffers, size);
      }
      return;
    }
    case Layout::kViews:
      check_views(array);
      return;
    case Layout::kDictionary: {
      py::object dictionary = array.attr("dictionary");
      check_indices(array.attr("indices"), static_cast<int64_t>(py::len(dictionary)));
      check(dictionary, true);
      return;
    }
    default: {
      // The batch's validate() checks that the value buffer holds the rows.
      py::list buffers = array.attr("buffers")();
      if (py::len(buffers) >= 2) check_aligned(buffers[1], kind.width);
      return;
    }
  }
}

void ArrowColumnCheck::check_indices(const py::handle& indices, int64_t size) const {
  const Kind& kind = kind_of(indices.attr("type"));
  // Arrow's indices are integers; anything else is no dictionary.
  if (kind.indices_within == nullptr) glue::raise_value_error(kArrowIndices);
  const ArrowColumn column = arrow_column(py::reinterpret_borrow<py::object>(indices));
  check_aligned(column.data, kind.width);
  bool within = true;
  {
    py::gil_scoped_release release;
    within = kind.indices_within(column.validity, column.data, column.offset, column.length, size);
  }
  if (!within) glue::raise_value_error(kArrowIndices);
}

// The Python values of a dictionary. A timestamp is the wall time that the column statistics
// count (toPandas() on the driver): an instant's in the zone its Arrow type carries, the
// session's, whatever zone this worker runs in.
py::list dictionary_values(const py::object& dictionary, const py::object& column) {
  py::object pa = glue::import("pyarrow");
  py::object type = dictionary.attr("type");
  if (glue::truthy(pa.attr("types").attr("is_timestamp")(type))) {
    // Microseconds whatever the unit (Spark's is microseconds; a direct call may hand seconds or
    // nanoseconds, whose sub-microsecond part Arrow refuses to drop).
    py::object in_micros = pa.attr("timestamp")("us", type.attr("tz"));
    py::list micros =
        dictionary.attr("cast")(in_micros).attr("cast")(pa.attr("int64")()).attr("to_pylist")();
    return glue::wall_times(micros, type.attr("tz"), column);
  }
  return dictionary.attr("to_pylist")();
}

}  // namespace vk::single_pass_miner

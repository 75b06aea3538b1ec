#include "arrow_columns.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vk/pyglue/spark_counts.h"

using namespace pybind11::literals;

namespace vk::single_pass_miner {
namespace {

constexpr const char* kArrowLayout = "A record batch column has no value buffer";
constexpr const char* kArrowBuffer = "A record batch column's buffers are not pyarrow buffers";
constexpr const char* kArrowOffsets = "A record batch column's offsets run outside its values";
constexpr const char* kArrowIndices =
    "A record batch dictionary column's indices fall outside its dictionary";
constexpr const char* kArrowShort = "A record batch column's buffer is shorter than its rows";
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

// Whether the offsets of rows [first, first + length) rise within `size` bytes of values. A
// batch's own checks cover the ends of its offsets, not those between.
template <typename Offset>
bool offsets_within(const uint8_t* data, int64_t first, int64_t length, int64_t size) {
  if (length == 0) return true;
  auto start = arrow_load<Offset>(data, first);
  if (start < 0) return false;
  for (int64_t i = first; i < first + length; ++i) {
    const auto end = arrow_load<Offset>(data, i + 1);
    if (start > end || end > size) return false;
    start = end;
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
  for (int64_t i = first; i < first + length; ++i) {
    if (!arrow_valid(validity, i)) continue;
    const auto index = arrow_load<Index>(data, i);
    if constexpr (std::is_signed_v<Index>) {
      if (index < 0) return false;
    }
    if (static_cast<uint64_t>(index) >= static_cast<uint64_t>(size)) return false;
  }
  return true;
}

// Zeroed memory of the counter's own. pyarrow reads it through a buffer that Python sees as
// read-only and that frees it with its last reference: no caller holds it to write into.
class OwnedBytes {
 public:
  explicit OwnedBytes(int64_t size)
      : size_(size),
        data_(static_cast<uint8_t*>(
            std::calloc(static_cast<std::size_t>(std::max<int64_t>(size, 1)), 1))) {
    if (data_ == nullptr) throw std::bad_alloc();
  }

  const uint8_t* data() const { return data_.get(); }

  // Bytes [from, from + count) of `source`, at the same place: an array keeps its offset, and the
  // zero pages before it cost nothing until touched.
  void copy(const uint8_t* source, int64_t from, int64_t count) {
    if (count > 0) std::memcpy(data_.get() + from, source + from, static_cast<std::size_t>(count));
  }

  py::object buffer() && {
    py::capsule owner(data_.get(), &release);
    data_.release();
    return glue::import("pyarrow").attr("foreign_buffer")(
        reinterpret_cast<std::uintptr_t>(owner.get_pointer()), size_, "base"_a = owner);
  }

 private:
  static void release(void* data) { std::free(data); }
  struct Free {
    void operator()(uint8_t* data) const { std::free(data); }
  };

  int64_t size_;
  std::unique_ptr<uint8_t, Free> data_;
};

int64_t bitmap_bytes(int64_t rows) { return (rows + 7) / 8; }

// A validity bitmap's bytes for rows [first, first + length), copied; none for a column without
// one. The bits decide which views and indices are read, and those are checked on valid rows only.
std::optional<OwnedBytes> copied_validity(const uint8_t* validity, int64_t first, int64_t length) {
  if (validity == nullptr) return std::nullopt;
  std::optional<OwnedBytes> bits(std::in_place, bitmap_bytes(first + length));
  bits->copy(validity, first / 8, bitmap_bytes(first + length) - first / 8);
  return bits;
}

// The address of a column's validity bitmap, once it is known to hold rows [0, rows).
const uint8_t* validity_of(py::handle buffer, int64_t rows) {
  const uint8_t* validity = buffer_address(buffer);
  if (validity != nullptr && buffer_size(buffer) < bitmap_bytes(rows)) {
    glue::raise_value_error(kArrowShort);
  }
  return validity;
}

py::object bitmap_buffer(std::optional<OwnedBytes>& bits) {
  return bits ? std::move(*bits).buffer() : py::none();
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
  extension_type_ = glue::import("pyarrow").attr("BaseExtensionType");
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
  // A class check, which runs no code of the type's own.
  if (PyObject_TypeCheck(type.ptr(), reinterpret_cast<PyTypeObject*>(extension_type_.ptr()))) {
    return kUnknown;
  }
  const auto id = type.attr("id").cast<std::size_t>();
  return id < kinds_.size() ? kinds_[id] : kUnknown;
}

void ArrowColumnCheck::check_type(const py::handle& type) const {
  const Kind& kind = kind_of(type);
  // A category is a scalar: nested types are no category, and a dictionary's values are none.
  if (kind.layout == Layout::kUnknown) glue::raise_type_error(kArrowUnknownLayout);
  if (kind.layout == Layout::kDictionary) {
    const Kind& values = kind_of(type.attr("value_type"));
    if (values.layout == Layout::kUnknown || values.layout == Layout::kDictionary) {
      glue::raise_type_error(kArrowUnknownLayout);
    }
  }
}

ArrowTexts ArrowColumnCheck::texts(const py::handle& array) const {
  const Kind& kind = kind_of(array.attr("type"));
  if (kind.layout != Layout::kOffsets32 && kind.layout != Layout::kOffsets64) {
    glue::raise_type_error(kArrowLayout);
  }
  py::list buffers = array.attr("buffers")();
  if (py::len(buffers) < 3) glue::raise_type_error(kArrowLayout);
  ArrowTexts texts;
  texts.large = kind.layout == Layout::kOffsets64;
  texts.column.offset = array.attr("offset").cast<int64_t>();
  texts.column.length = static_cast<int64_t>(py::len(array));
  const int64_t first = texts.column.offset;
  const int64_t length = texts.column.length;
  texts.column.validity = validity_of(buffers[0], first + length);
  texts.column.data = buffer_address(buffers[1]);
  texts.texts = buffer_address(buffers[2]);
  texts.size = buffer_size(buffers[2]);
  texts.column.keep = py::reinterpret_borrow<py::object>(array);
  if (length == 0) return texts;
  const auto width = static_cast<int64_t>(kind.width);
  if (buffer_size(buffers[1]) / width < first + length + 1) glue::raise_value_error(kArrowOffsets);
  bool within = true;
  {
    py::gil_scoped_release release;
    within = texts.large ? offsets_within<int64_t>(texts.column.data, first, length, texts.size)
                         : offsets_within<int32_t>(texts.column.data, first, length, texts.size);
  }
  if (!within) glue::raise_value_error(kArrowOffsets);
  return texts;
}

py::object ArrowColumnCheck::owned(const py::handle& array) const { return owned(array, false); }

// Every buffer's address and size is taken (Python calls, which may run a caller's code) before
// the copies; the checks then read the copies, with no Python call in between.
py::object ArrowColumnCheck::owned(const py::handle& array, bool in_dictionary) const {
  py::object type = array.attr("type");
  const Kind& kind = kind_of(type);
  if (kind.layout == Layout::kUnknown || (in_dictionary && kind.layout == Layout::kDictionary)) {
    glue::raise_type_error(kArrowUnknownLayout);
  }
  if (kind.layout == Layout::kDictionary) {
    py::object dictionary = owned(array.attr("dictionary"), true);
    py::object indices = owned_indices(array.attr("indices"), dictionary);
    return glue::import("pyarrow")
        .attr("DictionaryArray")
        .attr("from_arrays")(indices, dictionary, "ordered"_a = type.attr("ordered"),
                             "safe"_a = false);
  }
  py::list buffers = array.attr("buffers")();
  if (py::len(buffers) < 2) {
    if (kind.layout == Layout::kFixed) return py::reinterpret_borrow<py::object>(array);
    glue::raise_type_error(kArrowLayout);
  }
  const auto first = array.attr("offset").cast<int64_t>();
  const auto length = static_cast<int64_t>(py::len(array));
  const int64_t rows = first + length;
  py::object from_buffers = glue::import("pyarrow").attr("Array").attr("from_buffers");
  switch (kind.layout) {
    case Layout::kOffsets32:
    case Layout::kOffsets64: {
      if (py::len(buffers) < 3) glue::raise_type_error(kArrowLayout);
      const auto width = static_cast<int64_t>(kind.width);
      if (length > 0 && buffer_size(buffers[1]) / width < rows + 1) {
        glue::raise_value_error(kArrowOffsets);
      }
      const uint8_t* source = buffer_address(buffers[1]);
      const int64_t size = buffer_size(buffers[2]);
      OwnedBytes offsets((rows + 1) * width);
      if (length > 0) offsets.copy(source, first * width, (length + 1) * width);
      const bool within = kind.layout == Layout::kOffsets32
                              ? offsets_within<int32_t>(offsets.data(), first, length, size)
                              : offsets_within<int64_t>(offsets.data(), first, length, size);
      if (!within) glue::raise_value_error(kArrowOffsets);
      buffers[1] = std::move(offsets).buffer();
      break;
    }
    case Layout::kViews: {
      constexpr int64_t kView = 16;
      if (length > 0 && buffer_size(buffers[1]) / kView < rows) {
        glue::raise_value_error(kArrowOffsets);
      }
      const uint8_t* validity = validity_of(buffers[0], rows);
      const uint8_t* source = buffer_address(buffers[1]);
      std::vector<int64_t> sizes;
      for (std::size_t k = 2; k < buffers.size(); ++k) sizes.push_back(buffer_size(buffers[k]));
      OwnedBytes views(rows * kView);
      views.copy(source, first * kView, length * kView);
      std::optional<OwnedBytes> bits = copied_validity(validity, first, length);
      if (!views_within(bits ? bits->data() : nullptr, views.data(), first, length, sizes)) {
        glue::raise_value_error(kArrowOffsets);
      }
      buffers[0] = bitmap_buffer(bits);
      buffers[1] = std::move(views).buffer();
      break;
    }
    default: {
      // Values are read as numbers, natively or by pyarrow: only where they lie matters.
      const uint8_t* source = buffer_address(buffers[1]);
      const auto align = static_cast<std::uintptr_t>(std::min<std::size_t>(kind.width, 8));
      if (source == nullptr || reinterpret_cast<std::uintptr_t>(source) % align == 0) {
        return py::reinterpret_borrow<py::object>(array);
      }
      const int64_t width = type.attr("bit_width").cast<int64_t>() / 8;
      if (buffer_size(buffers[1]) / width < rows) glue::raise_value_error(kArrowShort);
      OwnedBytes values(rows * width);
      values.copy(source, first * width, length * width);
      buffers[1] = std::move(values).buffer();
      break;
    }
  }
  return from_buffers(type, length, buffers, "null_count"_a = -1, "offset"_a = first);
}

py::object ArrowColumnCheck::owned_indices(const py::handle& indices,
                                           const py::object& dictionary) const {
  py::object type = indices.attr("type");
  const Kind& kind = kind_of(type);
  // Arrow's indices are integers; anything else is no dictionary.
  if (kind.indices_within == nullptr) glue::raise_value_error(kArrowIndices);
  py::list buffers = indices.attr("buffers")();
  if (py::len(buffers) < 2) glue::raise_type_error(kArrowLayout);
  const auto first = indices.attr("offset").cast<int64_t>();
  const auto length = static_cast<int64_t>(py::len(indices));
  const int64_t rows = first + length;
  const auto width = static_cast<int64_t>(kind.width);
  if (length > 0 && buffer_size(buffers[1]) / width < rows) glue::raise_value_error(kArrowShort);
  const uint8_t* validity = validity_of(buffers[0], rows);
  const uint8_t* source = buffer_address(buffers[1]);
  const auto size = static_cast<int64_t>(py::len(dictionary));
  OwnedBytes data(rows * width);
  data.copy(source, first * width, length * width);
  std::optional<OwnedBytes> bits = copied_validity(validity, first, length);
  if (!kind.indices_within(bits ? bits->data() : nullptr, data.data(), first, length, size)) {
    glue::raise_value_error(kArrowIndices);
  }
  buffers[0] = bitmap_buffer(bits);
  buffers[1] = std::move(data).buffer();
  return glue::import("pyarrow").attr("Array").attr("from_buffers")(
      type, length, buffers, "null_count"_a = -1, "offset"_a = first);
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

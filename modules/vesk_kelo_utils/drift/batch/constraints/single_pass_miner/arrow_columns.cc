#include "arrow_columns.h"

#include <cstdint>
#include <utility>

#include "vk/pyglue/spark_counts.h"

namespace vk::single_pass_miner {
namespace {

constexpr const char* kArrowLayout = "A record batch column has no value buffer";
constexpr const char* kArrowBuffer = "A record batch column's buffers are not pyarrow buffers";
constexpr const char* kArrowOffsets = "A record batch text column's offsets run outside its texts";

// Only pyarrow's own buffer tells its own address: a subclass could name any memory.
const uint8_t* buffer_address(py::handle buffer) {
  if (buffer.is_none()) return nullptr;
  if (!buffer.get_type().is(glue::import("pyarrow").attr("Buffer"))) {
    glue::raise_type_error(kArrowBuffer);
  }
  return reinterpret_cast<const uint8_t*>(buffer.attr("address").cast<std::uintptr_t>());
}

// Whether the offsets of rows [first, first + length) rise within `size` bytes of texts. A
// batch's own checks cover the ends of its offsets, not those between.
template <typename Offset>
bool offsets_within(const uint8_t* data, int64_t first, int64_t length, int64_t size) {
  const auto* offsets = reinterpret_cast<const Offset*>(data);
  for (int64_t i = first; i < first + length; ++i) {
    if (offsets[i] < 0 || offsets[i] > offsets[i + 1] || offsets[i + 1] > size) return false;
  }
  return true;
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
  const int64_t size = buffers[2].is_none() ? 0 : buffers[2].attr("size").cast<int64_t>();
  texts.large = large;
  texts.column = arrow_column(std::move(array));
  const ArrowColumn& column = texts.column;
  bool within = true;
  {
    py::gil_scoped_release release;
    within = large ? offsets_within<int64_t>(column.data, column.offset, column.length, size)
                   : offsets_within<int32_t>(column.data, column.offset, column.length, size);
  }
  if (!within) glue::raise_value_error(kArrowOffsets);
  return texts;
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

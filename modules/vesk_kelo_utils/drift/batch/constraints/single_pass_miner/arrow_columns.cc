#include "arrow_columns.h"

#include <cstdint>
#include <utility>

#include "vk/pyglue/spark_counts.h"

namespace vk::single_pass_miner {
namespace {

constexpr const char* kArrowLayout = "A record batch column has no value buffer";

const uint8_t* buffer_address(py::handle buffer) {
  if (buffer.is_none()) return nullptr;
  return reinterpret_cast<const uint8_t*>(buffer.attr("address").cast<std::uintptr_t>());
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
  texts.large = large;
  texts.column = arrow_column(std::move(array));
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

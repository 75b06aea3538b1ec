// The in-memory side's view of the constraint enumerations: the very same enumeration objects
// as the batch side's, so that members compare identical whichever path imported them.
#include "vk/pyglue/pyglue.h"

namespace py = pybind11;
namespace glue = vk::pyglue;

PYBIND11_MODULE(constants, m) {
  m.doc() = "The constraint enumerations and RANGE_BUFFER_CONSTANT, shared with the batch side.";
  py::object shared = glue::import("vesk_kelo_utils.drift.batch.util.constants");
  for (const char* name :
       {"ColumnType", "ConstraintKind", "ConstraintName", "RANGE_BUFFER_CONSTANT"}) {
    m.attr(name) = shared.attr(name);
  }
}

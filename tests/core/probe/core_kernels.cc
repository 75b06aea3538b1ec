// Python entry points into the column kernels and their pandas glue, for the tests and the
// benchmarks only (built beside the library, never installed). They do what a constraint kind does
// with the glue: one mask per payload column.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "vk/native/outlier_bounds.h"
#include "vk/pyglue/columns.h"
#include "vk/pyglue/pyglue.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace native = vk::native;
using namespace pybind11::literals;

namespace {

py::object as_object(std::optional<py::array_t<bool>> mask) {
  if (!mask) return py::none();
  return *mask;
}

py::array category_mask(py::object values, py::object frequency_distribution) {
  native::CategorySet keys = glue::category_set(frequency_distribution);
  return glue::categorical_outlier_mask(values, keys);
}

py::object bound_mask(py::object values, const std::string& name, double loc, double scale) {
  native::Bounds bounds{};
  if (name == "norm") {
    bounds = native::NormBounds(loc, scale);
  } else if (name == "uniform") {
    bounds = native::UniformBounds(loc, scale);
  } else if (name == "expon") {
    bounds = native::ExponBounds(loc, scale);
  } else if (name == "beta") {
    bounds = native::BetaBounds(loc, scale);
  } else {
    glue::raise_value_error("unknown distribution " + name);
  }
  return as_object(glue::bound_outlier_mask(values, bounds));
}

// Bounds from util's own buffer, so integer and float ranges behave as is_min_max_outlier.
py::object min_max_mask(py::object values, py::object col_min, py::object col_max) {
  py::object buffer =
      glue::module_attr("service.core.constraints.util", "get_min_max_buffer")(col_min, col_max);
  auto bounds = glue::exact_bounds(col_min - buffer, col_max + buffer);
  if (!bounds) return py::none();
  return as_object(glue::bound_outlier_mask(values, *bounds));
}

}  // namespace

PYBIND11_MODULE(_vk_core_kernels, m) {
  glue::import("numpy");
  glue::import("service.core.constraints.util");
  m.def("category_mask", &category_mask, "values"_a, "frequency_distribution"_a);
  m.def("bound_mask", &bound_mask, "values"_a, "name"_a, "loc"_a, "scale"_a);
  m.def("min_max_mask", &min_max_mask, "values"_a, "col_min"_a, "col_max"_a);
}

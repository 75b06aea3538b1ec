#include "vk/pyglue/spark_names.h"

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace vk::pyglue {

namespace {

constexpr const char* kCaseSensitive = "spark.sql.caseSensitive";
constexpr const char* kNoColumnAnyCase =
    "The frame has no column {} in any case (spark.sql.caseSensitive is false)";
constexpr const char* kNoColumn =
    "The frame has no column {} (spark.sql.caseSensitive is true: names are compared with their "
    "case)";
constexpr const char* kAmbiguousAnyCase =
    "The column name {} is ambiguous: the frame has more than one column of that name, in one "
    "case or another (spark.sql.caseSensitive is false)";
constexpr const char* kAmbiguous =
    "The column name {} is ambiguous: the frame has more than one column of that name";

// How a message names `name`: a text as its repr, anything else by its type alone, which cannot
// show a value.
py::object shown(py::handle name) {
  if (PyUnicode_Check(name.ptr())) return py::repr(py::str(name));
  return py::str("named by a {} object").format(py::type::handle_of(name).attr("__qualname__"));
}

// The one column of `columns` that answers to `name`.
py::object resolve_among(const py::tuple& columns, py::handle name, bool case_sensitive) {
  py::object wanted = column_key(name, case_sensitive);
  py::object found;
  for (py::handle column : columns) {
    if (!column_key(column, case_sensitive).equal(wanted)) continue;
    if (found) {
      raise_value_error(format(case_sensitive ? kAmbiguous : kAmbiguousAnyCase, shown(name)));
    }
    found = py::reinterpret_borrow<py::object>(column);
  }
  if (!found) {
    raise_value_error(format(case_sensitive ? kNoColumn : kNoColumnAnyCase, shown(name)));
  }
  return found;
}

}  // namespace

bool case_sensitive_names(const py::object& frame) {
  py::object conf = frame.attr("sparkSession").attr("conf");
  return py::str(conf.attr("get")(kCaseSensitive, "false")).attr("lower")().equal(py::str("true"));
}

py::object column_key(py::handle name, bool case_sensitive) {
  py::str text(name);
  return case_sensitive ? py::object(text) : text.attr("lower")();
}

py::object resolve_column(const py::object& frame, py::handle name) {
  if (!is_spark_frame(frame)) return py::reinterpret_borrow<py::object>(name);
  return resolve_among(snapshot(frame.attr("columns")), name, case_sensitive_names(frame));
}

py::list resolve_columns(const py::object& frame, py::handle names) {
  py::list out;
  if (!is_spark_frame(frame)) {
    for (py::handle name : snapshot(names)) out.append(name);
    return out;
  }
  py::tuple columns = snapshot(frame.attr("columns"));
  const bool case_sensitive = case_sensitive_names(frame);
  for (py::handle name : snapshot(names)) out.append(resolve_among(columns, name, case_sensitive));
  return out;
}

}  // namespace vk::pyglue

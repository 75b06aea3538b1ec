// Column references handed to Spark.
//
// Spark parses a column name given as text: a dot selects a struct field and a backtick opens a
// quoted part, so a frame's own column "a.b" or "a`b" is not found by its plain name. Quoting
// the whole name (backticks doubled inside) makes Spark take it as one name, whatever it holds.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vk::pyglue {

namespace py = pybind11;

// "`" + name.replace("`", "``") + "`"
inline py::str spark_column_ref(py::handle name) {
  std::string text = py::str(name).cast<std::string>();
  std::string quoted = "`";
  for (char c : text) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  quoted += '`';
  return py::str(quoted);
}

// [spark_column_ref(name) for name in names]
inline py::list spark_column_refs(py::handle names) {
  py::list out;
  for (py::handle name : names) out.append(spark_column_ref(name));
  return out;
}

}  // namespace vk::pyglue

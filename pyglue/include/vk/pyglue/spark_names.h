// Column references handed to Spark, and callers' column names resolved as Spark resolves them.
//
// Spark parses a column name given as text: a dot selects a struct field and a backtick opens a
// quoted part, so a frame's own column "a.b" or "a`b" is not found by its plain name. Quoting
// the whole name (backticks doubled inside) makes Spark take it as one name, whatever it holds.
//
// Spark finds a column regardless of case unless spark.sql.caseSensitive is true, while a
// frame's dtypes, schema and toPandas() columns spell each name as the frame does. Whatever looks
// a caller's name up in those goes through the frame's own spelling.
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

// Whether the session of `frame` tells column names apart by case (spark.sql.caseSensitive).
bool case_sensitive_names(const py::object& frame);

// The key by which Spark matches `name` to a column: its text, lower-cased unless case counts.
py::object column_key(py::handle name, bool case_sensitive);

// The frame's own spelling of the top-level column that `name` (a caller's spelling) refers to,
// matched as Spark matches it. Raises ValueError naming `name` when no column or more than one
// answers to it (two columns differing in case only, or two of one name after a join). Anything
// that is no Spark DataFrame gives `name` back as it is.
py::object resolve_column(const py::object& frame, py::handle name);

// [resolve_column(frame, name) for name in names], reading the frame's columns once.
py::list resolve_columns(const py::object& frame, py::handle names);

}  // namespace vk::pyglue

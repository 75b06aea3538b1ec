// Spark ML's errors under the caller's column names.
//
// Spark ML stages parse the names they are given ("a.b" is a struct field), so the library hands
// them the caller's columns under working names of its own. A stage that refuses a column's type
// then names the working column ("Column value must be of type numeric but was actually of type
// date."), which the caller never gave.
#pragma once

#include <pybind11/pybind11.h>

namespace vk::pyglue {

namespace py = pybind11;

// Inside the handler of `caught`: when it is pyspark's IllegalArgumentException whose message
// names a column of `names` (working name -> the caller's name) as "column <working>", raises
// pyspark's IllegalArgumentException with the same message naming the caller's column instead,
// the caught error kept as its context. Returns otherwise, for the caller to rethrow.
void raise_under_caller_names(const py::error_already_set& caught, const py::dict& names);

}  // namespace vk::pyglue

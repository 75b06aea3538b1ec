// Text columns of a Spark frame read by their values as they are.
//
// Spark compares, groups, counts and sorts the texts of a column collated otherwise than byte by
// byte (case- or accent-insensitive, trailing spaces trimmed: UTF8_LCASE, UNICODE_CI, ...) by
// the collation, and names each group after one of its values; toPandas(), Arrow batches and the
// payload checks see every value as it is. Read through a cast to the binary collation, a column
// gives Spark's aggregations the values the rest of the library sees, so no row is counted under
// a value it does not hold.
#pragma once

#include <pybind11/pybind11.h>

namespace vk::pyglue {

namespace py = pybind11;

// True for a Spark StringType whose collation is not the binary one (UTF8_BINARY).
bool non_binary_collation(py::handle data_type);

// `frame` with each top-level text column of a non-binary collation that `names` (the columns the
// caller reads) names read through a cast to the binary collation, under its own name and in its
// place (one projection, no job); `frame` itself when none needs it. A name matches a column as
// Spark resolves it: regardless of case unless the session says otherwise. Columns not named are
// left as they are: a frame may hold columns that cannot be referred to at all (two of one name
// after a join), which a caller never reading them must not trip over. Texts nested in arrays,
// maps and structs are left as they are: they are no categories. Anything that is no Spark
// DataFrame comes back as it is.
py::object binary_collated(const py::object& frame, py::handle names);

}  // namespace vk::pyglue

// Decimal columns of a Spark frame read as doubles.
//
// Spark hands a decimal column's values over as decimal.Decimal, which JSON writers refuse and
// which equals a float only where the float holds it exactly (Decimal("0.1") != 0.1). Results
// meant for JSON take such a column as the same column cast to double: read through that cast
// in Spark, its values, groups, bounds and counts are exactly those of the double column, two
// decimals that round to one double included.
#pragma once

#include <pybind11/pybind11.h>

namespace vk::pyglue {

namespace py = pybind11;

// `frame` with each top-level decimal column that `names` names read through a cast to double,
// under its own name and in its place (one projection, no job); `frame` itself when none needs
// it. A name matches a column as Spark resolves it: regardless of case unless the session says
// otherwise. Columns not named are left as they are. Anything that is no Spark DataFrame comes
// back as it is.
py::object decimals_as_doubles(const py::object& frame, py::handle names);

}  // namespace vk::pyglue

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

// A value handed to Spark (a literal of a filter, a key looked up among counted values) as the
// value of the interpreter's own type it is: a subclass of bool, int, float, str, bytes, Decimal,
// datetime, date, time or timedelta as an exact object of that base, copied without running any
// of the subclass's code (py4j would otherwise read a float by its repr, a datetime by its own
// timetuple, and a lookup would run its __hash__ and __eq__). pandas' own Timestamp and
// Timedelta, which hold nanoseconds, and anything else come back as they are.
py::object base_value(py::handle value);

}  // namespace vk::pyglue

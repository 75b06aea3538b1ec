// Counted Spark frames brought to the driver as pandas frames.
//
// toPandas() turns timestamps and day-time intervals into nanoseconds, which hold only the
// years 1677 to 2262 and durations of about 106751 days either way; a single value past them
// fails the whole conversion, naming no column. 9999-12-31, the usual "valid until" of warehouse
// tables, is such a value. A counted frame holds one row per distinct value, so those values can
// come back as Python objects instead, without collecting rows.
#pragma once

#include <pybind11/pybind11.h>

namespace vk::pyglue {

namespace py = pybind11;

// frame.toPandas(), with one Spark job as toPandas() runs, where a timestamp, timestamp without
// a time zone or day-time interval that pandas cannot hold in nanoseconds comes back as a Python
// datetime (the wall time in the session's time zone, as toPandas() gives it) or timedelta in an
// object column; the column's other values stay as pandas holds them. A frame without such a
// value comes back exactly as toPandas() gives it. Raises ValueError naming the column and the
// cast to text that counts it when a timestamp lies outside the years 1 to 9999, which Python's
// datetime cannot hold either.
py::object counted_to_pandas(const py::object& frame);

}  // namespace vk::pyglue

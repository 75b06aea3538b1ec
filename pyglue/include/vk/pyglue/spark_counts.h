// Counted Spark frames brought to the driver as pandas frames, and timestamps as the same wall
// times wherever they are read.
//
// toPandas() turns timestamps and day-time intervals into nanoseconds, which hold only the
// years 1677 to 2262 and durations of about 106751 days either way; a single value past them
// fails the whole conversion, naming no column. 9999-12-31, the usual "valid until" of warehouse
// tables, is such a value. A counted frame holds one row per distinct value, so those values can
// come back as Python objects instead, without collecting rows.
//
// A timestamp (an instant) comes to pandas as its wall time in the session's time zone, where
// two instants can share one wall time (the hour repeated when clocks go back). Everything that
// keys a timestamp category takes that wall time, computed from the instant as toPandas() with
// Arrow computes it: the counted frames here and the one-pass counter in the workers, whatever
// zone the driver and the workers run in. toPandas() without Arrow builds instants in the
// driver's own zone first, which cannot tell the two passes of the driver's repeated hour apart,
// so no instant is read that way.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace vk::pyglue {

namespace py = pybind11;

// Naive datetime.datetime wall times (None for None) of timestamps given as microseconds since
// 1970-01-01 00:00:00: instants (UTC) seen in `zone`, a session time zone, or wall times stored
// without a zone when `zone` is None. An instant pandas holds a day inside its nanoseconds
// converts as toPandas() converts it (pandas' tz_convert); any other goes through Python's
// datetime with pandas' own object of the zone, so it gets the wall time toPandas() would give if
// it could hold the value. Raises ValueError naming `column` for an instant or wall time outside
// the years 1 to 9999, which Python's datetime cannot hold; for an instant within them whose wall
// time in `zone` is not, the message says so.
py::list wall_times(const py::list& micros, const py::object& zone, const py::object& column);

// How a counted column folds when rows come back with equal keys.
enum class Fold { kSum, kMin, kMax };

// frame.toPandas(), with one Spark job as toPandas() runs, where a timestamp, timestamp without
// a time zone or day-time interval that pandas cannot hold in nanoseconds comes back as a Python
// datetime or timedelta in an object column; the column's other values stay as pandas holds
// them. Every instant is the session's wall time computed from its microseconds (wall_times'
// definition), with Arrow or without and whatever the driver's zone: datetime64[ns] as
// toPandas() with Arrow gives it, or in an object column beside values past pandas' range, where
// instants a day or less inside that range are Python datetimes too. A frame without instants
// or values past the range comes back exactly as toPandas() gives it. Raises ValueError naming
// the column and the cast to text that counts it for a timestamp outside the years 1 to 9999,
// which Python's datetime cannot hold, Spark's own extremes included, or for an instant whose
// wall time in the session's zone is.
//
// `folds` gives the counted columns (by position) and how each folds: rows whose keys differ
// only in instants that share one wall time become the first of them, each given column folded
// over them. Every other pair of rows Spark counted apart stays apart, a float key's null and
// NaN (both NaN in pandas) included. Raises ValueError, before any job, for a position past the
// frame or given twice. Without folds, rows come back one per counted row.
py::object counted_to_pandas(const py::object& frame,
                             const std::vector<std::pair<std::size_t, Fold>>& folds = {});

// The values of the column `column` (the frame's own spelling) and their row counts, from one
// group-by count brought to the driver by counted_to_pandas() (so each value is what toPandas()
// shows), in the aggregation's order. The values of missing rows come back as None whatever the
// column's type, where toPandas() shows NaN for a number or NaT for a timestamp; a float's NaN,
// which Spark counts apart from its nulls, stays NaN; an integer column's values are exact ints
// with nulls among them too. Counts are ints. Raises ValueError naming `argument` and `name` (the
// caller's spelling of the column), before any job, for an array, map or struct column, whose
// values are no categories, a user-defined type stored as one (Spark ML's vectors), and an
// interval of months, which no Python value holds.
struct ValueCounts {
  py::list values;
  py::list counts;
};
ValueCounts value_counts(const py::object& frame, py::handle column, py::handle name,
                         const char* argument);

}  // namespace vk::pyglue

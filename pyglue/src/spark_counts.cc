#include "vk/pyglue/spark_counts.h"

#include <cstddef>
#include <string>
#include <vector>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace vk::pyglue {

namespace {

using namespace pybind11::literals;

constexpr const char* kPastDatetime =
    "Column '{}' holds a timestamp outside the years 1 to 9999, which neither pandas nor Python's "
    "datetime can hold; cast the column to string (F.col(name).cast(\"string\")) to count its "
    "values as texts.";
// Working names by position: a frame's own names may hold dots or backticks, or repeat.
constexpr const char* kPositionName = "_{}";
constexpr const char* kLong = "long";
constexpr const char* kWallType = "timestamp_ntz";
constexpr const char* kDurationType = "interval day to second";

constexpr long long kNanosPerMicro = 1000;
constexpr long long kMicrosPerSecond = 1000000;
constexpr long long kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr long long kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr long long kMicrosPerDay = 24 * kMicrosPerHour;

enum class Temporal { kNone, kInstant, kWallTime, kDuration };

Temporal temporal_of(py::handle data_type) {
  py::object types = import("pyspark.sql.types");
  if (py_isinstance(data_type, types.attr("TimestampType"))) return Temporal::kInstant;
  if (py_isinstance(data_type, types.attr("TimestampNTZType"))) return Temporal::kWallTime;
  if (py_isinstance(data_type, types.attr("DayTimeIntervalType"))) return Temporal::kDuration;
  return Temporal::kNone;
}

// Microseconds of pandas' nanosecond range, rounded inwards.
struct MicroRange {
  long long low;
  long long high;
};

MicroRange micro_range(const char* pandas_type) {
  py::object bounds = module_attr("pandas", pandas_type);
  // Integer division truncates towards zero, which rounds both ends inwards.
  return {bounds.attr("min").attr("value").cast<long long>() / kNanosPerMicro,
          bounds.attr("max").attr("value").cast<long long>() / kNanosPerMicro};
}

py::object long_of(const py::object& column) { return column.attr("cast")(kLong); }

// days * 86400000000 + hours * 3600000000 + minutes * 60000000 + seconds * 1000000, with the
// seconds' fraction; Spark has no microsecond count of a wall time or a day-time interval, and
// the parts keep it exact.
py::object micros_of_parts(const py::object& days, const py::object& hours,
                           const py::object& minutes, const py::object& seconds) {
  py::object micros = days * py::int_(kMicrosPerDay) + hours * py::int_(kMicrosPerHour);
  micros = micros + minutes * py::int_(kMicrosPerMinute);
  return micros + long_of(seconds * py::int_(kMicrosPerSecond));
}

// Microseconds since 1970-01-01 00:00:00 of a wall time.
py::object wall_micros(const py::object& F, const py::object& wall) {
  py::object days = long_of(F.attr("unix_date")(F.attr("to_date")(wall)));
  return micros_of_parts(days, long_of(F.attr("hour")(wall)), long_of(F.attr("minute")(wall)),
                         F.attr("extract")(F.attr("lit")("SECOND"), wall));
}

py::object duration_micros(const py::object& F, const py::object& duration) {
  // Every day-time interval type widens to this one, so each part can be extracted.
  py::object full = duration.attr("cast")(kDurationType);
  auto part = [&](const char* name) { return F.attr("extract")(F.attr("lit")(name), full); };
  return micros_of_parts(long_of(part("DAY")), long_of(part("HOUR")), long_of(part("MINUTE")),
                         part("SECOND"));
}

struct Split {
  py::object in_range;  // a condition that is true where toPandas() can convert the value
  py::object micros;    // the value as microseconds, read where it cannot
};

Split split_of(const py::object& F, const py::object& column, Temporal kind) {
  if (kind == Temporal::kDuration) {
    const MicroRange range = micro_range("Timedelta");
    py::object micros = duration_micros(F, column);
    return {micros.attr("between")(range.low, range.high), micros};
  }
  const MicroRange range = micro_range("Timestamp");
  if (kind == Temporal::kWallTime) {
    py::object micros = wall_micros(F, column);
    return {micros.attr("between")(range.low, range.high), micros};
  }
  // toPandas() converts an instant to nanoseconds before or after moving it into the session's
  // time zone, or into the driver's own (without Arrow); no zone lies a day away, so an instant
  // a day inside the range converts either way. The value kept is the session's wall time,
  // which is what toPandas() gives.
  py::object instant = F.attr("unix_micros")(column);
  py::object inside =
      instant.attr("between")(range.low + kMicrosPerDay, range.high - kMicrosPerDay);
  return {inside, wall_micros(F, column.attr("cast")(kWallType))};
}

py::object python_value(Temporal kind, py::handle micros, py::handle name) {
  py::object datetime = import("datetime");
  py::object delta = datetime.attr("timedelta")("microseconds"_a = micros);
  if (kind == Temporal::kDuration) return delta;
  try {
    return datetime.attr("datetime")(1970, 1, 1) + delta;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    raise_from_context(PyExc_ValueError, format(kPastDatetime, name), e);
  }
}

// frame.iloc[:, position]
py::object column_at(const py::object& frame, std::size_t position) {
  const auto at = static_cast<py::ssize_t>(position);
  return frame.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(at))];
}

}  // namespace

py::object counted_to_pandas(const py::object& frame) {
  py::list fields = frame.attr("schema").attr("fields");
  std::vector<Temporal> kinds;
  bool any_temporal = false;
  for (py::handle field : fields) {
    kinds.push_back(temporal_of(field.attr("dataType")));
    any_temporal = any_temporal || kinds.back() != Temporal::kNone;
  }
  if (!any_temporal) return frame.attr("toPandas")();

  // Each temporal column comes back twice in the same job: as itself where toPandas() converts
  // it, null elsewhere, and as microseconds where it does not, 0 elsewhere (0 lies in range).
  // A long column without nulls stays int64, exact.
  py::object F = import("pyspark.sql.functions");
  const std::size_t n = fields.size();
  py::list positions;
  for (std::size_t i = 0; i < n; ++i) positions.append(format(kPositionName, i));
  py::object positional = frame.attr("toDF")(*positions);
  py::list selected;
  py::list beyond;
  std::vector<std::size_t> temporal;
  for (std::size_t i = 0; i < n; ++i) {
    py::object name = fields[i].attr("name");
    py::object column = F.attr("col")(positions[i]);
    if (kinds[i] == Temporal::kNone) {
      selected.append(column.attr("alias")(name));
      continue;
    }
    Split split = split_of(F, column, kinds[i]);
    selected.append(F.attr("when")(split.in_range, column).attr("alias")(name));
    // F.when(~in_range, micros).otherwise(0)
    beyond.append(F.attr("when")(split.in_range.attr("__invert__")(), split.micros)
                      .attr("otherwise")(0)
                      .attr("alias")(positions[i]));
    temporal.push_back(i);
  }
  for (py::handle column : beyond) selected.append(column);
  py::object both = positional.attr("select")(selected).attr("toPandas")();

  // result = both.iloc[:, :n].copy()
  py::object result =
      both.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1),
                                       py::slice(0, static_cast<py::ssize_t>(n), 1))]
          .attr("copy")();
  py::object pd = import("pandas");
  for (std::size_t k = 0; k < temporal.size(); ++k) {
    const std::size_t i = temporal[k];
    py::list micros = column_at(both, n + k).attr("tolist")();
    py::list values;
    bool replaced = false;
    for (std::size_t row = 0; row < micros.size(); ++row) {
      if (micros[row].cast<long long>() == 0) continue;
      if (!replaced) values = column_at(result, i).attr("tolist")();
      replaced = true;
      values[row] = python_value(kinds[i], micros[row], fields[i].attr("name"));
    }
    if (!replaced) continue;
    // An object column keeps Python's values as they are; pandas would infer its own type
    // from a list.
    result.attr("isetitem")(py::int_(i), pd.attr("Series")(values, "index"_a = result.attr("index"),
                                                           "dtype"_a = "object"));
  }
  return result;
}

}  // namespace vk::pyglue

#include "vk/pyglue/spark_counts.h"

#include <cstddef>
#include <limits>
#include <string>
#include <utility>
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
constexpr const char* kSessionZone = "spark.sql.session.timeZone";
constexpr const char* kFoldColumn = "A counted column is folded twice or lies past the frame";
constexpr const char* kDurationType = "interval day to second";

constexpr long long kNanosPerMicro = 1000;
constexpr long long kMicrosPerSecond = 1000000;
constexpr long long kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr long long kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr long long kMicrosPerDay = 24 * kMicrosPerHour;
// A wall time whose microseconds overflow Spark's long: far outside every year Python holds.
constexpr long long kPastLong = std::numeric_limits<long long>::min();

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
// the parts keep it exact. Null where a step overflows a long (try_ arithmetic, so that neither
// an ANSI error nor a silent wrap comes of Spark's own extremes).
py::object micros_of_parts(const py::object& F, const py::object& days, const py::object& hours,
                           const py::object& minutes, const py::object& seconds) {
  auto times = [&](const py::object& part, long long unit) {
    return F.attr("try_multiply")(part, F.attr("lit")(unit));
  };
  py::object micros = F.attr("try_add")(times(days, kMicrosPerDay), times(hours, kMicrosPerHour));
  micros = F.attr("try_add")(micros, times(minutes, kMicrosPerMinute));
  return F.attr("try_add")(micros, long_of(times(seconds, kMicrosPerSecond)));
}

// Microseconds since 1970-01-01 00:00:00 of a wall time; kPastLong where they overflow a long.
py::object wall_micros(const py::object& F, const py::object& wall) {
  py::object days = long_of(F.attr("unix_date")(F.attr("to_date")(wall)));
  py::object micros =
      micros_of_parts(F, days, long_of(F.attr("hour")(wall)), long_of(F.attr("minute")(wall)),
                      F.attr("extract")(F.attr("lit")("SECOND"), wall));
  py::object known = F.attr("coalesce")(micros, F.attr("lit")(kPastLong));
  return F.attr("when")(wall.attr("isNotNull")(), known);
}

py::object duration_micros(const py::object& F, const py::object& duration) {
  // Every day-time interval type widens to this one, so each part can be extracted.
  py::object full = duration.attr("cast")(kDurationType);
  auto part = [&](const char* name) { return F.attr("extract")(F.attr("lit")(name), full); };
  // Each part is at most the whole, so no step overflows.
  return micros_of_parts(F, long_of(part("DAY")), long_of(part("HOUR")), long_of(part("MINUTE")),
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
  // a day inside the range converts either way. Read elsewhere as the instant's microseconds,
  // which Spark holds for every instant, and turned into the session's wall time by wall_times.
  py::object instant = F.attr("unix_micros")(column);
  py::object inside =
      instant.attr("between")(range.low + kMicrosPerDay, range.high - kMicrosPerDay);
  return {inside, instant};
}

[[noreturn]] void raise_past_datetime(py::handle column, const py::error_already_set& caught) {
  raise_from_context(PyExc_ValueError, format(kPastDatetime, column), caught);
}

// datetime(1970, 1, 1) + timedelta(microseconds=micros)
py::object epoch_datetime(const py::object& micros, py::handle column) {
  py::object datetime = import("datetime");
  try {
    return datetime.attr("datetime")(1970, 1, 1) +
           datetime.attr("timedelta")("microseconds"_a = micros);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    raise_past_datetime(column, e);
  }
}

// frame.iloc[:, position]
py::object column_at(const py::object& frame, std::size_t position) {
  const auto at = static_cast<py::ssize_t>(position);
  return frame.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(at))];
}

// frame.iloc[:, positions]
py::object columns_at(const py::object& frame, const py::list& positions) {
  return frame.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), positions)];
}

const char* fold_name(Fold fold) {
  switch (fold) {
    case Fold::kSum:
      return "sum";
    case Fold::kMin:
      return "min";
    case Fold::kMax:
      return "max";
  }
  return "sum";
}

// Rows of a counted frame whose keys came back equal, merged into the first of them with each
// folded column folded over them; the frame as it is where no two rows share keys. Only an
// instant can make two counted rows equal: every other type comes back as distinct as Spark
// grouped it.
py::object merge_equal_keys(const py::object& result, const py::list& fields,
                            const std::vector<Temporal>& kinds,
                            const std::vector<std::pair<std::size_t, Fold>>& folded) {
  const std::size_t n = fields.size();
  std::vector<bool> is_folded(n, false);
  for (const auto& [position, fold] : folded) {
    if (position >= n || is_folded[position]) raise_value_error(kFoldColumn);
    is_folded[position] = true;
  }
  py::list keys;
  bool instant_key = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_folded[i]) continue;
    keys.append(py::int_(i));
    instant_key = instant_key || kinds[i] == Temporal::kInstant;
  }
  if (folded.empty() || !instant_key) return result;

  // Positions, not names: a counted frame's names may repeat.
  py::object builtins = import("builtins");
  py::object labels = builtins.attr("list")(builtins.attr("range")(py::len(keys)));
  py::object key_frame = columns_at(result, keys).attr("set_axis")(labels, "axis"_a = 1);
  if (!truthy(key_frame.attr("duplicated")().attr("any")())) return result;
  // Groups numbered in the order their first rows come, so the merged rows keep that order.
  py::object codes = key_frame.attr("groupby")(labels, "sort"_a = false, "dropna"_a = false)
                         .attr("ngroup")()
                         .attr("to_numpy")();
  py::object pd = import("pandas");
  py::object np = import("numpy");
  py::object rows = pd.attr("Series")(np.attr("arange")(py::len(result)));
  py::object firsts = rows.attr("groupby")(codes).attr("min")().attr("to_numpy")();
  py::object merged = result.attr("iloc")[firsts].attr("reset_index")("drop"_a = true);
  for (const auto& [position, fold] : folded) {
    py::object values =
        column_at(result, position).attr("groupby")(codes).attr("agg")(fold_name(fold));
    merged.attr("isetitem")(py::int_(position), values.attr("to_numpy")());
  }
  return merged;
}

}  // namespace

py::list wall_times(const py::list& micros, const py::object& zone, const py::object& column) {
  const MicroRange range = micro_range("Timestamp");
  const std::size_t n = micros.size();
  py::list out(n);
  py::list through_pandas;
  std::vector<std::size_t> rows;
  py::object zone_info;  // pandas' object of the zone, made once it is needed
  py::object utc;
  for (std::size_t row = 0; row < n; ++row) {
    py::object value = micros[row];
    if (value.is_none()) {
      out[row] = py::none();
      continue;
    }
    if (zone.is_none()) {
      out[row] = epoch_datetime(value, column);
      continue;
    }
    const long long instant = value.cast<long long>();
    if (instant >= range.low + kMicrosPerDay && instant <= range.high - kMicrosPerDay) {
      through_pandas.append(value);
      rows.push_back(row);
      continue;
    }
    if (!zone_info) {
      utc = module_attr("datetime", "timezone").attr("utc");
      zone_info = module_attr("pandas", "Timestamp")(0, "tz"_a = "UTC")
                      .attr("tz_convert")(zone)
                      .attr("tzinfo");
    }
    // (datetime(1970, 1, 1) + delta).replace(tzinfo=utc).astimezone(zone_info), naive
    py::object at = epoch_datetime(value, column).attr("replace")("tzinfo"_a = utc);
    try {
      at = at.attr("astimezone")(zone_info);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OverflowError)) throw;
      raise_past_datetime(column, e);
    }
    // fold 0 as pandas gives it: the repeated hour's second pass is the same wall time.
    out[row] = at.attr("replace")("tzinfo"_a = py::none(), "fold"_a = 0);
  }
  if (!rows.empty()) {
    // pd.to_datetime(micros, unit="us", utc=True).tz_convert(zone).tz_localize(None)
    py::object index = module_attr("pandas", "to_datetime")(
        module_attr("numpy", "asarray")(through_pandas, "dtype"_a = "int64"), "unit"_a = "us",
        "utc"_a = true);
    py::list walls = index.attr("tz_convert")(zone)
                         .attr("tz_localize")(py::none())
                         .attr("to_pydatetime")()
                         .attr("tolist")();
    for (std::size_t k = 0; k < rows.size(); ++k) out[rows[k]] = walls[k];
  }
  return out;
}

py::object counted_to_pandas(const py::object& frame,
                             const std::vector<std::pair<std::size_t, Fold>>& folds) {
  py::list fields = frame.attr("schema").attr("fields");
  std::vector<Temporal> kinds;
  bool any_temporal = false;
  for (py::handle field : fields) {
    kinds.push_back(temporal_of(field.attr("dataType")));
    any_temporal = any_temporal || kinds.back() != Temporal::kNone;
  }
  if (!any_temporal) return merge_equal_keys(frame.attr("toPandas")(), fields, kinds, folds);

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
  py::object zone;  // the session's time zone, asked for once an instant needs it
  for (std::size_t k = 0; k < temporal.size(); ++k) {
    const std::size_t i = temporal[k];
    py::object name = fields[i].attr("name");
    py::list micros = column_at(both, n + k).attr("tolist")();
    py::list past;
    std::vector<std::size_t> rows;
    for (std::size_t row = 0; row < micros.size(); ++row) {
      if (micros[row].cast<long long>() == 0) continue;
      past.append(micros[row]);
      rows.push_back(row);
    }
    if (rows.empty()) continue;
    py::list values = column_at(result, i).attr("tolist")();
    if (kinds[i] == Temporal::kDuration) {
      py::object timedelta = module_attr("datetime", "timedelta");
      for (std::size_t r = 0; r < rows.size(); ++r) {
        values[rows[r]] = timedelta("microseconds"_a = past[r]);
      }
    } else {
      if (kinds[i] == Temporal::kInstant && !zone) {
        zone = frame.attr("sparkSession").attr("conf").attr("get")(kSessionZone);
      }
      py::list walls =
          wall_times(past, kinds[i] == Temporal::kInstant ? zone : py::object(py::none()), name);
      for (std::size_t r = 0; r < rows.size(); ++r) values[rows[r]] = walls[r];
    }
    // An object column keeps Python's values as they are; pandas would infer its own type
    // from a list.
    result.attr("isetitem")(py::int_(i), pd.attr("Series")(values, "index"_a = result.attr("index"),
                                                           "dtype"_a = "object"));
  }
  return merge_equal_keys(result, fields, kinds, folds);
}

}  // namespace vk::pyglue

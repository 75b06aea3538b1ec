#include "vk/pyglue/spark_counts.h"

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/spark_names.h"

namespace vk::pyglue {

namespace {

using namespace pybind11::literals;

constexpr const char* kPastDatetime =
    "Column '{}' holds a timestamp outside the years 1 to 9999, which neither pandas nor Python's "
    "datetime can hold; cast the column to string (F.col(name).cast(\"string\")) to count its "
    "values as texts.";
constexpr const char* kPastWallTime =
    "Column '{}' holds a timestamp whose wall time in the session's time zone falls outside the "
    "years 1 to 9999, which neither pandas nor Python's datetime can hold; cast the column to "
    "string (F.col(name).cast(\"string\")) to count its values as texts.";
// Working names by position: a frame's own names may hold dots or backticks, or repeat.
constexpr const char* kPositionName = "_{}";
constexpr const char* kLong = "long";
constexpr const char* kSessionZone = "spark.sql.session.timeZone";
constexpr const char* kFoldColumn = "A counted column is folded twice or lies past the frame";
constexpr const char* kDurationType = "interval day to second";
// The null flags that keep a float key's nulls apart from its NaNs.
constexpr const char* kApartName = "_n{}";
constexpr const char* kFlagLength = "An instant column and its null flags differ in length";
// Working names of a value count: the frame's own name could be "count" itself.
constexpr const char* kCountedRows = "{}_count";
constexpr const char* kCountedMissing = "{}_missing";
constexpr const char* kNoPythonValues =
    "Argument '{}' names the column {} of type {}, whose values no Python value holds: cast the "
    "column to string (F.col(name).cast(\"string\")) to count its values as texts";
constexpr const char* kNoCategories =
    "Argument '{}' names the column {} of type {}, whose values are no categories: a categorical "
    "attribute is a column of single values (texts, booleans, numbers, dates, ...)";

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

// A wall time or a day-time interval: toPandas() reads it without any clock, so it comes back as
// itself where pandas holds it.
Split split_of(const py::object& F, const py::object& column, Temporal kind) {
  if (kind == Temporal::kDuration) {
    const MicroRange range = micro_range("Timedelta");
    py::object micros = duration_micros(F, column);
    return {micros.attr("between")(range.low, range.high), micros};
  }
  const MicroRange range = micro_range("Timestamp");
  py::object micros = wall_micros(F, column);
  return {micros.attr("between")(range.low, range.high), micros};
}

[[noreturn]] void raise_past_datetime(py::handle column, const py::error_already_set& caught,
                                      const char* message = kPastDatetime) {
  raise_from_context(PyExc_ValueError, format(message, column), caught);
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

// Instants, in microseconds, that lie a day or more inside pandas' nanoseconds: pandas'
// tz_convert gives their wall times, as toPandas() with Arrow does. The others go through
// Python's datetime.
MicroRange pandas_instants() {
  const MicroRange range = micro_range("Timestamp");
  return {range.low + kMicrosPerDay, range.high - kMicrosPerDay};
}

// pd.to_datetime(micros, unit="us", utc=True).tz_convert(zone).tz_localize(None): a naive
// DatetimeIndex of the wall times of instants inside pandas_instants().
py::object pandas_walls(const py::object& micros, const py::object& zone) {
  py::object index = module_attr("pandas", "to_datetime")(micros, "unit"_a = "us", "utc"_a = true);
  return index.attr("tz_convert")(zone).attr("tz_localize")(py::none());
}

// Naive datetime.datetime wall times in one zone of instants outside pandas_instants(), with
// pandas' own object of the zone, so that they follow the rules pandas follows inside.
class PythonWalls {
 public:
  explicit PythonWalls(py::object zone) : zone_(std::move(zone)) {}

  py::object operator()(const py::object& micros, py::handle column) {
    if (!zone_info_) {
      utc_ = module_attr("datetime", "timezone").attr("utc");
      zone_info_ = module_attr("pandas", "Timestamp")(0, "tz"_a = "UTC")
                       .attr("tz_convert")(zone_)
                       .attr("tzinfo");
    }
    // (datetime(1970, 1, 1) + delta).replace(tzinfo=utc).astimezone(zone_info), naive
    py::object at = epoch_datetime(micros, column).attr("replace")("tzinfo"_a = utc_);
    try {
      at = at.attr("astimezone")(zone_info_);
    } catch (py::error_already_set& e) {
      // The instant itself lies within the years: only its wall time in the zone does not.
      if (!e.matches(PyExc_OverflowError)) throw;
      raise_past_datetime(column, e, kPastWallTime);
    }
    // fold 0 as pandas gives it: the repeated hour's second pass is the same wall time.
    return at.attr("replace")("tzinfo"_a = py::none(), "fold"_a = 0);
  }

 private:
  py::object zone_;
  py::object zone_info_;  // made once an instant needs it
  py::object utc_;
};

// The column of a counted frame's instants, from their microseconds (`known` false for a null),
// as their wall times in `zone`: datetime64[ns] where every instant lies inside
// pandas_instants(), as toPandas() gives it; otherwise an object column of pandas Timestamps
// inside, Python datetimes outside and NaT for nulls.
py::object instant_column(const py::object& micros, const py::object& known, const py::object& zone,
                          const py::object& index, py::handle column) {
  py::array_t<long long, py::array::c_style> values = ensure_array<long long>(micros);
  py::array_t<bool, py::array::c_style> present = ensure_array<bool>(known);
  if (values.size() != present.size()) raise_value_error(kFlagLength);
  const std::span<const long long> at = span_of(values);
  const std::span<const bool> is_known = span_of(present);
  const MicroRange inside = pandas_instants();
  std::vector<py::ssize_t> in_rows;
  std::vector<py::ssize_t> out_rows;
  for (std::size_t row = 0; row < at.size(); ++row) {
    if (!is_known[row]) continue;
    const bool in = at[row] >= inside.low && at[row] <= inside.high;
    (in ? in_rows : out_rows).push_back(static_cast<py::ssize_t>(row));
  }
  py::object np = import("numpy");
  py::object pd = import("pandas");
  py::array_t<py::ssize_t> rows(static_cast<py::ssize_t>(in_rows.size()), in_rows.data());
  py::object walls = pandas_walls(values.attr("take")(rows), zone);
  const py::ssize_t n = static_cast<py::ssize_t>(at.size());
  if (out_rows.empty()) {
    // out = np.full(n, np.datetime64("NaT"), "datetime64[ns]"); out[rows] = walls
    py::object out = np.attr("full")(n, np.attr("datetime64")("NaT"), "datetime64[ns]");
    out.attr("__setitem__")(rows, walls.attr("to_numpy")());
    return pd.attr("Series")(out, "index"_a = index);
  }
  // out = np.full(n, pd.NaT, dtype=object); out[rows] = walls.astype(object)
  py::object out = np.attr("full")(n, pd.attr("NaT"), "dtype"_a = "object");
  out.attr("__setitem__")(rows, walls.attr("astype")("object").attr("to_numpy")());
  PythonWalls python_walls(zone);
  for (py::ssize_t row : out_rows) {
    py::object wall = python_walls(py::int_(at[static_cast<std::size_t>(row)]), column);
    out.attr("__setitem__")(py::int_(row), wall);
  }
  // An object column keeps Python's values as they are; pandas would infer its own type.
  return pd.attr("Series")(out, "index"_a = index, "dtype"_a = "object");
}

// Which counted columns fold, checked before any job runs, and whether rows may need it: only
// keys that hold an instant can come back equal where Spark counted them apart.
struct FoldPlan {
  const std::vector<std::pair<std::size_t, Fold>>& folds;
  std::vector<bool> folded;  // by position
  bool needed = false;
};

FoldPlan fold_plan(const std::vector<Temporal>& kinds,
                   const std::vector<std::pair<std::size_t, Fold>>& folds) {
  FoldPlan plan{folds, std::vector<bool>(kinds.size(), false)};
  for (const auto& [position, fold] : folds) {
    if (position >= kinds.size() || plan.folded[position]) raise_value_error(kFoldColumn);
    plan.folded[position] = true;
  }
  for (std::size_t i = 0; i < kinds.size() && !folds.empty(); ++i) {
    plan.needed = plan.needed || (!plan.folded[i] && kinds[i] == Temporal::kInstant);
  }
  return plan;
}

// Rows of a counted frame whose keys differ only in instants that share one wall time (the hour
// repeated when clocks go back), merged into the first of them with each folded column folded
// over them; the frame as it is where there are none. `apart` holds one more key column for each
// float key, true for its nulls: a null and a NaN come back alike (NaN) though Spark counts them
// apart, and they stay apart here as every other pair of values Spark told apart does.
py::object merge_equal_keys(const py::object& result, const FoldPlan& plan,
                            const py::object& apart) {
  if (!plan.needed) return result;
  py::list keys;
  for (std::size_t i = 0; i < plan.folded.size(); ++i) {
    if (!plan.folded[i]) keys.append(py::int_(i));
  }
  py::object pd = import("pandas");
  // Positions, not names: a counted frame's names may repeat.
  // key_frame = pd.concat([result.iloc[:, keys], apart], axis=1, ignore_index=True)
  py::object key_frame = pd.attr("concat")(py::make_tuple(columns_at(result, keys), apart),
                                           "axis"_a = 1, "ignore_index"_a = true);
  if (!truthy(key_frame.attr("duplicated")().attr("any")())) return result;
  py::object labels = key_frame.attr("columns").attr("tolist")();
  // Groups numbered in the order their first rows come, so the merged rows keep that order.
  py::object codes = key_frame.attr("groupby")(labels, "sort"_a = false, "dropna"_a = false)
                         .attr("ngroup")()
                         .attr("to_numpy")();
  py::object np = import("numpy");
  py::object rows = pd.attr("Series")(np.attr("arange")(py::len(result)));
  py::object firsts = rows.attr("groupby")(codes).attr("min")().attr("to_numpy")();
  py::object merged = result.attr("iloc")[firsts].attr("reset_index")("drop"_a = true);
  for (const auto& [position, fold] : plan.folds) {
    py::object values =
        column_at(result, position).attr("groupby")(codes).attr("agg")(fold_name(fold));
    merged.attr("isetitem")(py::int_(position), values.attr("to_numpy")());
  }
  return merged;
}

bool is_float_type(py::handle data_type) {
  py::object types = import("pyspark.sql.types");
  return py_isinstance(data_type, types.attr("FloatType")) ||
         py_isinstance(data_type, types.attr("DoubleType"));
}

}  // namespace

py::list wall_times(const py::list& micros, const py::object& zone, const py::object& column) {
  // Held here alone: a caller's list may change while Python code below runs.
  const py::tuple given = snapshot(micros);
  const std::size_t n = given.size();
  py::list out(n);
  if (zone.is_none()) {
    for (std::size_t row = 0; row < n; ++row) {
      py::object value = given[row];
      out[row] = value.is_none() ? py::object(py::none()) : epoch_datetime(value, column);
    }
    return out;
  }
  const MicroRange inside = pandas_instants();
  py::list through_pandas;
  std::vector<std::size_t> rows;
  PythonWalls python_walls(zone);
  for (std::size_t row = 0; row < n; ++row) {
    py::object value = given[row];
    if (value.is_none()) {
      out[row] = py::none();
      continue;
    }
    const long long instant = value.cast<long long>();
    if (instant >= inside.low && instant <= inside.high) {
      through_pandas.append(value);
      rows.push_back(row);
      continue;
    }
    out[row] = python_walls(value, column);
  }
  if (!rows.empty()) {
    py::object values = module_attr("numpy", "asarray")(through_pandas, "dtype"_a = "int64");
    py::list walls = pandas_walls(values, zone).attr("to_pydatetime")().attr("tolist")();
    for (std::size_t k = 0; k < rows.size(); ++k) out[rows[k]] = walls[k];
  }
  return out;
}

py::object counted_to_pandas(const py::object& frame,
                             const std::vector<std::pair<std::size_t, Fold>>& folds) {
  // One reading of the fields, used throughout: the schema's list is the caller's, and the
  // caller's code (a field's dataType, toPandas()) may change it meanwhile.
  const py::tuple fields = snapshot(frame.attr("schema").attr("fields"));
  const std::size_t n = fields.size();
  std::vector<Temporal> kinds;
  kinds.reserve(n);
  bool any_temporal = false;
  for (py::handle field : fields) {
    kinds.push_back(temporal_of(field.attr("dataType")));
    any_temporal = any_temporal || kinds.back() != Temporal::kNone;
  }
  const FoldPlan plan = fold_plan(kinds, folds);
  if (!any_temporal) return frame.attr("toPandas")();

  // One select, one job: each instant comes back as its microseconds (0 for a null) and a flag
  // of its nulls, never through toPandas()'s own conversion, which reads instants through the
  // driver's clock without Arrow and cannot tell the two passes of its repeated hour apart. A
  // wall time or interval comes back as itself where toPandas() converts it, null elsewhere, and
  // as microseconds where it does not, 0 elsewhere (0 lies in range). A long column without nulls
  // stays int64, exact.
  py::object F = import("pyspark.sql.functions");
  py::list positions;
  for (std::size_t i = 0; i < n; ++i) positions.append(format(kPositionName, i));
  py::object positional = frame.attr("toDF")(*positions);
  py::list selected;
  py::list beyond;
  py::list apart;
  std::vector<std::size_t> temporal;
  for (std::size_t i = 0; i < n; ++i) {
    py::object name = fields[i].attr("name");
    py::object column = F.attr("col")(positions[i]);
    if (plan.needed && !plan.folded[i] && is_float_type(fields[i].attr("dataType"))) {
      apart.append(column.attr("isNull")());
    }
    if (kinds[i] == Temporal::kNone) {
      selected.append(column.attr("alias")(name));
      continue;
    }
    temporal.push_back(i);
    if (kinds[i] == Temporal::kInstant) {
      // F.coalesce(F.unix_micros(column), F.lit(0)), and column.isNotNull()
      selected.append(
          F.attr("coalesce")(F.attr("unix_micros")(column), F.attr("lit")(0)).attr("alias")(name));
      beyond.append(column.attr("isNotNull")().attr("alias")(positions[i]));
      continue;
    }
    Split split = split_of(F, column, kinds[i]);
    selected.append(F.attr("when")(split.in_range, column).attr("alias")(name));
    // F.when(~in_range, micros).otherwise(0)
    beyond.append(F.attr("when")(split.in_range.attr("__invert__")(), split.micros)
                      .attr("otherwise")(0)
                      .attr("alias")(positions[i]));
  }
  const std::size_t flags_at = n + temporal.size();
  for (py::handle column : beyond) selected.append(column);
  for (std::size_t k = 0; k < py::len(apart); ++k) {
    selected.append(apart[k].attr("alias")(format(kApartName, k)));
  }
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
    if (kinds[i] == Temporal::kInstant) {
      if (!zone) zone = frame.attr("sparkSession").attr("conf").attr("get")(kSessionZone);
      result.attr("isetitem")(py::int_(i),
                              instant_column(column_at(both, i).attr("to_numpy")("int64"),
                                             column_at(both, n + k).attr("to_numpy")("bool"), zone,
                                             result.attr("index"), name));
      continue;
    }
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
      py::list walls = wall_times(past, py::none(), name);
      for (std::size_t r = 0; r < rows.size(); ++r) values[rows[r]] = walls[r];
    }
    // An object column keeps Python's values as they are; pandas would infer its own type
    // from a list.
    result.attr("isetitem")(py::int_(i), pd.attr("Series")(values, "index"_a = result.attr("index"),
                                                           "dtype"_a = "object"));
  }
  py::list apart_at;
  for (std::size_t k = 0; k < py::len(apart); ++k) apart_at.append(py::int_(flags_at + k));
  return merge_equal_keys(result, plan, columns_at(both, apart_at));
}

ValueCounts value_counts(const py::object& frame, py::handle column, py::handle name,
                         const char* argument) {
  py::object types = import("pyspark.sql.types");
  py::object data_type = py::none();
  for (py::handle field : snapshot(frame.attr("schema").attr("fields"))) {
    if (py_eq(field.attr("name"), column)) {
      data_type = field.attr("dataType");
      break;
    }
  }
  // A list, mapping or record is no single value that a category could name, nor one a stored
  // mapping could be looked up by; nor is a user-defined type stored as one (Spark ML's vectors),
  // whose objects no JSON holds.
  py::object nested =
      py::make_tuple(types.attr("ArrayType"), types.attr("MapType"), types.attr("StructType"));
  const bool user_defined = py_isinstance(data_type, types.attr("UserDefinedType"));
  if (py_isinstance(user_defined ? data_type.attr("sqlType")() : data_type, nested)) {
    // A user-defined type's simple string is "udt"; the frame's dtypes name it ("vector").
    py::object type_text =
        user_defined
            ? py::dict(frame.attr("dtypes")).attr("get")(column, data_type.attr("typeName")())
            : data_type.attr("simpleString")();
    raise_value_error(format(kNoCategories, argument, shown_name(name), type_text));
  }
  // Spark counts these, but pyspark has no Python value for them and fails naming no column.
  py::object unheld =
      py::make_tuple(types.attr("YearMonthIntervalType"), types.attr("CalendarIntervalType"));
  if (py_isinstance(data_type, unheld)) {
    raise_value_error(
        format(kNoPythonValues, argument, shown_name(name), data_type.attr("simpleString")()));
  }
  py::object F = import("pyspark.sql.functions");
  // The values keep the column's own name, which an error about them (a timestamp past Python's
  // years) names; the count and the null flag go under working names longer than it, which no
  // case rule takes for it, whatever the column is called ("count", "missing", ...).
  py::str label(column);
  py::str rows = py::str(kCountedRows).format(label);
  py::str flag = py::str(kCountedMissing).format(label);
  // frame.groupBy(ref).count().toDF(label, rows)
  //     .select(shown, rows, F.col(ref).isNull().alias(flag))
  py::object counted =
      frame.attr("groupBy")(spark_column_ref(column)).attr("count")().attr("toDF")(label, rows);
  py::object value = F.attr("col")(spark_column_ref(label));
  // pandas holds an integer column with nulls as floats, which round past 2^53 and turn 34 into
  // 34.0; with its null a 0 that the flag below replaces, the column comes back int64, exact.
  py::object shown = value;
  if (py_isinstance(data_type, types.attr("IntegralType"))) {
    // F.coalesce(value, F.lit(0)).alias(label)
    shown = F.attr("coalesce")(value, F.attr("lit")(0)).attr("alias")(label);
  }
  counted = counted.attr("select")(shown, F.attr("col")(spark_column_ref(rows)),
                                   value.attr("isNull")().attr("alias")(flag));
  py::object pandas = counted_to_pandas(counted, {{1, Fold::kSum}});
  ValueCounts out{column_at(pandas, 0).attr("tolist")(), column_at(pandas, 1).attr("tolist")()};
  py::list missing = column_at(pandas, 2).attr("tolist")();
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (truthy(missing[i])) out.values[i] = py::none();
  }
  return out;
}

}  // namespace vk::pyglue

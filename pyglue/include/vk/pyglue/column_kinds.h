// What kind of values a pandas column holds (numbers, booleans, times, texts or other values):
// the one decision that the indirect-bias group counts, the association search and the group
// mappings share, so that a column reads the same in all three whatever dtype pandas gave it.
//
// pandas hands the same values over in many dtypes: numpy's, its masked Int/Float/boolean ones,
// its string dtypes (python, pyarrow, the str dtype of future.infer_string), pyarrow-backed ones
// and objects. A column's kind follows the values, not the dtype's name:
// - numbers: numpy's integer and float dtypes, pandas' Int, UInt and Float, pyarrow's integer,
//   floating-point and decimal types, and a column of objects whose values are all numbers
//   (ints, floats, Decimals, numpy's numbers; no booleans), nulls aside: what databases and
//   json.loads(..., parse_float=Decimal) give;
// - booleans: numpy's bool, pandas' boolean, pyarrow's bool;
// - times: numpy's datetime64 (with or without a zone), pyarrow's date and timestamp types, and
//   a column of objects whose values are all dates and datetimes, nulls aside;
// - texts: objects (any other column of objects), numpy's str, pandas' string dtypes, pyarrow's
//   string types;
// - other: anything else (durations, periods, intervals, lists, structs, complex numbers).
// A category (pandas' categorical dtype, a pyarrow dictionary) is of the kind of its categories,
// and says it is a category.
//
// numpy_form() gives a column in the numpy dtype that holds the same values the way pandas itself
// would hold them when given plain Python values: integers as int64 (as float64 with a null among
// them; exact Python ints past what a double holds), floats and Decimals as float64, texts and
// booleans with nulls as objects, times as datetime64 in a unit that holds them (past 2262 too),
// categories as pandas' categorical. Code written for numpy's dtype names then gives one answer
// for one set of values.
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "vk/pyglue/payload_numbers.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace vk::pyglue::column_kinds {

namespace py = pybind11;
using namespace pybind11::literals;

enum class Kind { kNumber, kBoolean, kTime, kText, kOther };

struct ColumnKind {
  Kind kind = Kind::kOther;
  // A category: pandas' categorical dtype or a pyarrow dictionary, of the kind of its categories.
  bool categorical = false;
  // Held by pyarrow (its nulls are pandas' NA; numpy cannot take it without a conversion).
  bool arrow = false;
};

inline constexpr const char* kTimeBoundNotATime =
    "The {} of {!r} is a range of times whose bounds must be dates or times, but it holds {}.";
inline constexpr const char* kTimeRangeZones =
    "The {} of {!r} is a range of times that cannot be compared with the column's times: {}.";

namespace detail {

inline Kind kind_of_numpy(const py::dtype& dtype) {
  switch (dtype.kind()) {
    case 'b':
      return Kind::kBoolean;
    case 'i':
    case 'u':
    case 'f':
      return Kind::kNumber;
    case 'M':
      return Kind::kTime;
    case 'O':
    case 'U':
      return Kind::kText;
    default:
      return Kind::kOther;
  }
}

// The kind of a pyarrow type; `categorical` is set for a dictionary.
inline Kind kind_of_arrow(const py::object& type, bool& categorical) {
  py::object types = import("pyarrow.types");
  auto is = [&types, &type](const char* test) { return truthy(types.attr(test)(type)); };
  if (is("is_dictionary")) {
    categorical = true;
    bool inner = false;
    return kind_of_arrow(type.attr("value_type"), inner);
  }
  if (is("is_boolean")) return Kind::kBoolean;
  // Half floats are left out: pyarrow converts them to nothing numpy or Python can compare.
  if (is("is_integer") || is("is_decimal") || is("is_float32") || is("is_float64")) {
    return Kind::kNumber;
  }
  if (is("is_date") || is("is_timestamp")) return Kind::kTime;
  if (is("is_string") || is("is_large_string") ||
      (py::hasattr(types, "is_string_view") && is("is_string_view"))) {
    return Kind::kText;
  }
  return Kind::kOther;
}

// Whether a value of a column of objects is a null: None, NaN, pandas' NA and NaT.
inline bool is_null(PyObject* item, PyObject* na, PyObject* nat) {
  if (item == Py_None || item == na || item == nat) return true;
  return PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item));
}

// The type object `module.name`, held by its module for as long as the module is loaded.
inline PyTypeObject* type_at(const char* module, const char* name) {
  return reinterpret_cast<PyTypeObject*>(module_attr(module, name).ptr());
}

}  // namespace detail

// What the values of a column of objects are, told from their types alone: no value's code runs
// (a `__class__` property, `__eq__`), so nothing can change or free a value while it is read.
// - kNumber: ints, floats, Decimals and numpy's integers and floats, at least one, and nulls
//   (what json.loads(..., parse_float=Decimal), databases and `tolist()` hand over); booleans
//   are no numbers;
// - kTime: dates and datetimes (Timestamps too), at least one, and nulls (Series.dt.date, a
//   database driver's DATE and TIMESTAMP columns);
// - kText: anything else.
inline Kind kind_of_objects(py::handle column) {
  py::array objects = py::reinterpret_borrow<py::array>(import("numpy").attr("ascontiguousarray")(
      column.attr("to_numpy")("dtype"_a = py::dtype("O")), "dtype"_a = py::dtype("O")));
  const auto n = static_cast<std::size_t>(objects.size());
  auto* items = static_cast<PyObject* const*>(objects.data());
  PyTypeObject* decimal = detail::type_at("decimal", "Decimal");
  PyTypeObject* np_integer = detail::type_at("numpy", "integer");
  PyTypeObject* np_floating = detail::type_at("numpy", "floating");
  PyTypeObject* date = detail::type_at("datetime", "date");
  PyObject* na = module_attr("pandas", "NA").ptr();
  PyObject* nat = module_attr("pandas", "NaT").ptr();
  bool numbers = false;
  bool times = false;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (detail::is_null(item, na, nat)) continue;
    const bool number = (PyLong_Check(item) && !PyBool_Check(item)) || PyFloat_Check(item) ||
                        PyObject_TypeCheck(item, decimal) || PyObject_TypeCheck(item, np_integer) ||
                        PyObject_TypeCheck(item, np_floating);
    if (number) {
      numbers = true;
    } else if (PyObject_TypeCheck(item, date)) {
      times = true;
    } else {
      return Kind::kText;
    }
    if (numbers && times) return Kind::kText;
  }
  if (numbers) return Kind::kNumber;
  if (times) return Kind::kTime;
  return Kind::kText;
}

// The kind of the values a dtype holds; a column of objects is texts (kind_of reads its values).
inline ColumnKind kind_of_dtype(py::handle dtype_handle) {
  py::object dtype = py::reinterpret_borrow<py::object>(dtype_handle);
  ColumnKind out;
  if (py::isinstance<py::dtype>(dtype)) {
    out.kind = detail::kind_of_numpy(py::reinterpret_borrow<py::dtype>(dtype));
    return out;
  }
  if (py_isinstance(dtype, module_attr("pandas", "CategoricalDtype"))) {
    py::object categories = dtype.attr("categories");
    if (categories.is_none()) {
      out.kind = Kind::kOther;
    } else {
      out = kind_of_dtype(categories.attr("dtype"));
    }
    out.categorical = true;
    return out;
  }
  if (py_isinstance(dtype, module_attr("pandas", "ArrowDtype"))) {
    out.arrow = true;
    out.kind = detail::kind_of_arrow(dtype.attr("pyarrow_dtype"), out.categorical);
    return out;
  }
  if (py_isinstance(dtype, module_attr("pandas", "StringDtype"))) {
    out.kind = Kind::kText;
    return out;
  }
  if (py_isinstance(dtype, module_attr("pandas", "DatetimeTZDtype"))) {
    out.kind = Kind::kTime;
    return out;
  }
  // Masked dtypes (Int64, Float64, boolean) name the numpy dtype of their values.
  if (py_isinstance(dtype, module_attr("pandas.api.extensions", "ExtensionDtype"))) {
    if (std::optional<py::dtype> base = numpy_dtype_of(dtype)) {
      const Kind kind = detail::kind_of_numpy(*base);
      if (kind == Kind::kNumber || kind == Kind::kBoolean) out.kind = kind;
    }
  }
  return out;
}

// The kind of the values of a pandas column (a Series or an Index).
inline ColumnKind kind_of(py::handle column) {
  py::object dtype = column.attr("dtype");
  ColumnKind out = kind_of_dtype(dtype);
  if (out.kind == Kind::kText && py::isinstance<py::dtype>(dtype) &&
      py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O') {
    out.kind = kind_of_objects(column);
  }
  return out;
}

inline constexpr const char* kMixedTimes =
    "Column {!r} holds dates and times that make no one column of times: time zones that "
    "differ, times with a zone beside times without one, or times with a zone past 2262.";

// A column of times (kind kTime, not numpy's own) as pandas' datetime64, in a unit that holds
// every value: pandas' nanoseconds end in 2262, before the 9999-12-31 that stores write for "no
// end". A pyarrow column keeps its own unit (seconds for dates), a column of dates and datetimes
// takes microseconds, as Python's datetimes hold them. Zone-aware times keep their zone.
inline py::object times_of(const py::object& column, const ColumnKind& kind, py::handle name) {
  py::object pd = import("pandas");
  py::object dtype = column.attr("dtype");
  if (kind.arrow) {
    py::object arrow = dtype.attr("pyarrow_dtype");
    py::object types = import("pyarrow.types");
    std::string unit = "s";
    if (truthy(types.attr("is_date64")(arrow))) unit = "ms";
    if (truthy(types.attr("is_timestamp")(arrow))) unit = arrow.attr("unit").cast<std::string>();
    // A pyarrow date has no zone; a timestamp names its own, or none.
    py::object tz = py::getattr(arrow, "tz", py::none());
    if (tz.is_none()) return column.attr("astype")("datetime64[" + unit + "]");
    return column.attr("astype")(pd.attr("DatetimeTZDtype")(unit, tz));
  }
  if (!py::isinstance<py::dtype>(dtype)) return column;
  // Dates and datetimes in objects: without a zone, as microseconds; with one, as pandas reads
  // them (one zone, within its nanoseconds).
  try {
    return column.attr("astype")("datetime64[us]");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  py::object times;
  try {
    py::object warnings = import("warnings");
    py::object caught = warnings.attr("catch_warnings")();
    caught.attr("__enter__")();
    // Mixed zones are a warning, and objects, in pandas 2; an error from pandas 3.
    warnings.attr("simplefilter")("ignore");
    try {
      times = pd.attr("to_datetime")(column);
    } catch (...) {
      caught.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    caught.attr("__exit__")(py::none(), py::none(), py::none());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    raise_from_context(PyExc_ValueError, py::str(kMixedTimes).format(name).cast<std::string>(), e);
  }
  py::object times_dtype = times.attr("dtype");
  if (!py_isinstance(times_dtype, module_attr("pandas", "DatetimeTZDtype"))) {
    throw py::value_error(py::str(kMixedTimes).format(name).cast<std::string>());
  }
  return times;
}

// `column` (a Series) in the numpy dtype that holds its values as pandas holds plain Python values
// of that kind (see the top of this file); the column itself where it already is. `name` is the
// caller's column, for errors.
inline py::object numpy_form(const py::object& column, py::handle name) {
  py::object dtype = column.attr("dtype");
  const ColumnKind kind = kind_of(column);
  if (py::isinstance<py::dtype>(dtype)) {
    // numpy's own dtypes hold their values already; objects may hold numbers or times.
    if (py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return column;
    if (kind.kind == Kind::kNumber) return payload_numbers::column_numbers(column, name);
    if (kind.kind == Kind::kTime) return times_of(column, kind, name);
    return column;
  }
  py::object pd = import("pandas");
  auto as_series = [&](py::object values) -> py::object {
    // pd.Series(values, index=column.index, name=column.name, dtype=values.dtype): the dtype
    // chosen here is kept, where pandas' future string inference would take objects for texts.
    return pd.attr("Series")(values, "index"_a = column.attr("index"),
                             "name"_a = column.attr("name"), "dtype"_a = values.attr("dtype"));
  };
  if (kind.categorical) {
    if (!kind.arrow) return column;
    // A dictionary as pandas' categorical of its values.
    return as_series(pd.attr("Categorical")(
        column.attr("to_numpy")("dtype"_a = py::dtype("O"), "na_value"_a = py::none())));
  }
  const bool has_nulls = truthy(column.attr("isna")().attr("any")());
  switch (kind.kind) {
    case Kind::kNumber:
      // Ints with a null as floats, Decimals as the floats nearest them.
      return payload_numbers::column_numbers(column, name);
    case Kind::kBoolean:
      if (!has_nulls) return as_series(column.attr("to_numpy")("dtype"_a = py::dtype::of<bool>()));
      return as_series(
          column.attr("to_numpy")("dtype"_a = py::dtype("O"), "na_value"_a = py::none()));
    case Kind::kText:
      return as_series(
          column.attr("to_numpy")("dtype"_a = py::dtype("O"), "na_value"_a = py::none()));
    case Kind::kTime:
      return times_of(column, kind, name);
    case Kind::kOther:
      break;
  }
  return column;
}

// `frame` with its column `name` in numpy_form, as a shallow copy; the frame itself where the
// column already is, or where the name is not one column's.
inline py::object with_numpy_column(const py::object& frame, py::handle name) {
  py::object position = frame.attr("columns").attr("get_loc")(name);
  if (!PyLong_Check(position.ptr())) return frame;
  py::object column = frame[name];
  py::object numbers = numpy_form(column, name);
  if (numbers.ptr() == column.ptr()) return frame;
  // copy.isetitem(position, numbers): item assignment from here is taken by pandas for a chained
  // one, and a name may be no text for assign().
  py::object copy = frame.attr("copy")("deep"_a = false);
  copy.attr("isetitem")(position, numbers);
  return copy;
}

// A bound of a range of times as a Timestamp: a date, a datetime, numpy's datetime64, a
// Timestamp, or a text that writes one; anything else refused in the words of `message`. `place`
// names the group (its argument) and `attribute` the caller's column; the value is never shown.
inline py::object time_bound(py::handle bound, const std::string& place, py::handle attribute) {
  const char* message = kTimeBoundNotATime;
  PyObject* b = bound.ptr();
  // Told by type alone: a bound's own `__class__` is the caller's code.
  const bool time = PyObject_TypeCheck(b, detail::type_at("datetime", "date")) ||
                    PyObject_TypeCheck(b, detail::type_at("numpy", "datetime64")) ||
                    PyUnicode_Check(b);
  if (!time) {
    raise_value_error(py::str(message).format(place, attribute, a_type(bound)).cast<std::string>());
  }
  try {
    py::object stamp = module_attr("pandas", "Timestamp")(bound);
    if (stamp.ptr() != module_attr("pandas", "NaT").ptr()) return stamp;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_OverflowError)) {
      throw;
    }
    raise_from_context(
        PyExc_ValueError,
        py::str(message).format(place, attribute, "a text that writes no time").cast<std::string>(),
        e);
  }
  raise_value_error(py::str(message).format(place, attribute, "a null").cast<std::string>());
}

// The rows of a column of times (kind kTime) within [lo, hi], both bounds taken as times; nulls
// in none. A zone-aware column takes zone-aware bounds and a plain one plain bounds.
inline py::object time_range_mask(const py::object& column, py::handle lo, py::handle hi,
                                  const std::string& place, py::handle attribute) {
  py::object times = numpy_form(column, attribute);
  py::object low = time_bound(lo, place, attribute);
  py::object high = time_bound(hi, place, attribute);
  try {
    // (times >= low) & (times <= high)
    return (op_ge(times, low) & op_le(times, high))
        .attr("to_numpy")("dtype"_a = py::dtype::of<bool>());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    raise_from_context(
        PyExc_ValueError,
        py::str(kTimeRangeZones)
            .format(place, attribute, "one of the two has a time zone and the other none")
            .cast<std::string>(),
        e);
  }
}

inline constexpr const char* kRepeatedColumn =
    "Column {!r} ({}) is repeated in the frame: a column read by name must be one column.";

// Refuses a name that `frame` holds more than once, naming it and the argument (`argument`) that
// gave it: pandas would hand a frame where one column is read. A name the frame lacks, or that
// is no column name at all, is left to the read that follows and its own error.
inline void refuse_repeated(const py::object& frame, py::handle name, const char* argument) {
  py::object columns = py::getattr(frame, "columns", py::none());
  if (columns.is_none() || truthy(columns.attr("is_unique"))) return;
  py::object position;
  try {
    position = columns.attr("get_loc")(name);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) ||
        e.matches(module_attr("pandas.errors", "InvalidIndexError"))) {
      return;
    }
    throw;
  }
  if (PyLong_Check(position.ptr())) return;
  throw py::value_error(py::str(kRepeatedColumn).format(name, argument).cast<std::string>());
}

// frame[name], one column: a repeated name refused as refuse_repeated refuses it.
inline py::object column_named(const py::object& frame, py::handle name, const char* argument) {
  refuse_repeated(frame, name, argument);
  return frame[name];
}

}  // namespace vk::pyglue::column_kinds

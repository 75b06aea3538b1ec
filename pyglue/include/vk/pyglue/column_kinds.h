// What kind of values a pandas column holds (numbers, booleans, times, texts or other values):
// the one decision that the indirect-bias group counts, the association search and the group
// mappings share, so that a column reads the same in all three whatever dtype pandas gave it.
//
// pandas hands the same values over in many dtypes: numpy's, its masked Int/Float/boolean ones,
// its string dtypes (python, pyarrow, the str dtype of future.infer_string), pyarrow-backed ones
// and objects. A column's kind follows the values, not the dtype's name:
// - numbers: numpy's integer and float dtypes, pandas' Int, UInt and Float, pyarrow's integer,
//   floating-point and decimal types, and a column of objects whose values are all Decimals
//   (what databases and json.loads(..., parse_float=Decimal) give), nulls aside;
// - booleans: numpy's bool, pandas' boolean, pyarrow's bool;
// - times: numpy's datetime64 (with or without a zone), pyarrow's date and timestamp types;
// - texts: objects (any other column of objects), numpy's str, pandas' string dtypes, pyarrow's
//   string types;
// - other: anything else (durations, periods, intervals, lists, structs, complex numbers).
// A category (pandas' categorical dtype, a pyarrow dictionary) is of the kind of its categories,
// and says it is a category.
//
// numpy_form() gives a column in the numpy dtype that holds the same values the way pandas itself
// would hold them when given plain Python values: integers as int64 (as float64 with a null among
// them), floats and Decimals as float64, texts and booleans with nulls as objects, times as
// datetime64[ns], categories as pandas' categorical. Code written for numpy's dtype names then
// gives one answer for one set of values.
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

// Whether a column of objects holds Decimals and nulls only, at least one Decimal.
inline bool holds_decimals(py::handle column) {
  py::array objects = py::reinterpret_borrow<py::array>(import("numpy").attr("ascontiguousarray")(
      column.attr("to_numpy")("dtype"_a = py::dtype("O")), "dtype"_a = py::dtype("O")));
  const auto n = static_cast<std::size_t>(objects.size());
  auto* items = static_cast<PyObject* const*>(objects.data());
  py::object decimal = module_attr("decimal", "Decimal");
  PyObject* na = module_attr("pandas", "NA").ptr();
  PyObject* nat = module_attr("pandas", "NaT").ptr();
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_null(items[i], na, nat)) continue;
    if (!py_isinstance(items[i], decimal)) return false;
    any = true;
  }
  return any;
}

}  // namespace detail

// The kind of the values a dtype holds; a column of objects is texts (see kind_of for Decimals).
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
      py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O' && detail::holds_decimals(column)) {
    out.kind = Kind::kNumber;
  }
  return out;
}

// `column` (a Series) in the numpy dtype that holds its values as pandas holds plain Python values
// of that kind (see the top of this file); the column itself where it already is. `name` is the
// caller's column, for errors.
inline py::object numpy_form(const py::object& column, py::handle name) {
  py::object dtype = column.attr("dtype");
  const ColumnKind kind = kind_of(column);
  if (py::isinstance<py::dtype>(dtype) && kind.kind != Kind::kNumber) return column;
  if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') {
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
    case Kind::kTime: {
      // Zone-aware times keep their zone.
      py::object tz = py::getattr(dtype, "tz", py::none());
      // A pyarrow date has no zone; a timestamp names its own, or none.
      if (kind.arrow) tz = py::getattr(dtype.attr("pyarrow_dtype"), "tz", py::none());
      if (tz.is_none()) return column.attr("astype")("datetime64[ns]");
      return column.attr("astype")(pd.attr("DatetimeTZDtype")("ns", tz));
    }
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
// Timestamp, or a text that writes one. `place` names the group (its argument) and `attribute`
// the caller's column; the value is never shown.
inline py::object time_bound(py::handle bound, const std::string& place, py::handle attribute) {
  PyObject* b = bound.ptr();
  py::object datetime = import("datetime");
  const bool time = py_isinstance(bound, datetime.attr("date")) ||
                    py_isinstance(bound, import("numpy").attr("datetime64")) || PyUnicode_Check(b);
  if (!time) {
    raise_value_error(
        py::str(kTimeBoundNotATime).format(place, attribute, a_type(bound)).cast<std::string>());
  }
  try {
    py::object stamp = module_attr("pandas", "Timestamp")(bound);
    if (stamp.ptr() != module_attr("pandas", "NaT").ptr()) return stamp;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_OverflowError)) {
      throw;
    }
    raise_from_context(PyExc_ValueError,
                       py::str(kTimeBoundNotATime)
                           .format(place, attribute, "a text that writes no time")
                           .cast<std::string>(),
                       e);
  }
  raise_value_error(
      py::str(kTimeBoundNotATime).format(place, attribute, "a null").cast<std::string>());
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

}  // namespace vk::pyglue::column_kinds

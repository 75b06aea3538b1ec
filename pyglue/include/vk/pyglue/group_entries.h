// How a group of a protected attribute, or a class entry of a label column, is read against its
// column: the one reading that the in-memory group counts and both group-mapping entry points
// share, so that they take the same entries with the same meaning and refuse the rest in the same
// words.
//
// An entry is read as the column holds values (column_kinds): configurations carry it as text,
// and payload files hand columns over in other dtypes than the training frame had. A sequence of
// values held by numpy or pandas (an array, a Series, an Index) is the list it holds, and a numpy
// scalar the Python value it holds.
// - texts: the entry's text, and whatever meets the entry by the shared key rule of stored
//   categories (True meets True and "True", 2 meets 2 and "2", a text only its own text);
// - booleans: one value, the texts "True" and "False" being the booleans;
// - numbers: one number or a [low, high] range of two numbers, neither missing nor NaN, with
//   low <= high, given as such or as a text that writes one;
// - times: one value or a [low, high] range of two times, low <= high;
// - other values: one value or a [low, high] range of two values the column compares with.
// A list or a tuple is a range. Anything else would select no row, or compare a list with the
// rows one by one, and answer without a word: it is a ValueError that names the column and the
// entry's place ("majority[1]", "favourable_class[0]") and never shows a value. Nulls are in no
// group.
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vk/pyglue/column_kinds.h"
#include "vk/pyglue/payload_numbers.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/value_keys.h"

namespace vk::pyglue::group_entries {

namespace py = pybind11;
using namespace pybind11::literals;

// What the entry's column holds, as far as the entry's form goes.
enum class Column { kNumbers, kBooleans, kTexts, kTimes, kOther };

// Whose entry it is: a group of a protected attribute or a class entry of a label column.
enum class Holder { kGroup, kClassEntry };

inline constexpr const char* kEntryRefused = "The {} {!r} takes {} as {}, but {} {}.";

inline constexpr const char* kNumberEntries =
    "a number or a [low, high] range of two numbers, neither NaN and low <= high,";
inline constexpr const char* kBooleanEntries = "a single value";
inline constexpr const char* kTextEntries = "a value or a [low, high] range of two texts";
inline constexpr const char* kTimeEntries =
    "a value or a [low, high] range of two times with low <= high";
inline constexpr const char* kOtherEntries =
    "a value or a [low, high] range of two of its values with low <= high";

inline constexpr const char* kBoundMissing = "has a missing or NaN bound";
inline constexpr const char* kBoundsReversed = "has its low bound above its high bound";
inline constexpr const char* kBoundsIncomparable =
    "has bounds that the column's values cannot be compared with";
inline constexpr const char* kBoundsApart = "has bounds that cannot be compared with each other";
inline constexpr const char* kNoLiteral = "is a text that reads as no value of the column's type";

// "numeric protected attribute", "text label column", ...
inline std::string subject(Column column, Holder holder) {
  const char* kind = column == Column::kNumbers    ? "numeric "
                     : column == Column::kBooleans ? "boolean "
                     : column == Column::kTexts    ? "text "
                     : column == Column::kTimes    ? "time "
                                                   : "";
  return std::string(kind) + (holder == Holder::kGroup ? "protected attribute" : "label column");
}

inline const char* takes(Column column) {
  switch (column) {
    case Column::kNumbers:
      return kNumberEntries;
    case Column::kBooleans:
      return kBooleanEntries;
    case Column::kTexts:
      return kTextEntries;
    case Column::kTimes:
      return kTimeEntries;
    case Column::kOther:
      break;
  }
  return kOtherEntries;
}

inline std::string refusal(Column column, Holder holder, py::handle name, const std::string& place,
                           const std::string& problem) {
  return vk::pyglue::format(kEntryRefused, subject(column, holder), name, takes(column),
                            holder == Holder::kGroup ? "a group" : "a class entry", place, problem);
}

// The refusal of the entry at `place` of the column `name`; `problem` tells what is wrong with
// it ("is a list of 3") without showing it.
[[noreturn]] inline void refuse(Column column, Holder holder, py::handle name,
                                const std::string& place, const std::string& problem) {
  raise_value_error(refusal(column, holder, name, place, problem));
}

// Same, for an error met while testing the entry: kept as the refusal's context.
[[noreturn]] inline void refuse(Column column, Holder holder, py::handle name,
                                const std::string& place, const std::string& problem,
                                const py::error_already_set& caught) {
  raise_from_context(PyExc_ValueError, refusal(column, holder, name, place, problem), caught);
}

// "majority[1]": an entry's place in the caller's argument.
inline std::string place_in(const char* argument, std::size_t index) {
  return std::string(argument) + "[" + std::to_string(index) + "]";
}

// A list or a tuple: what stands for a range.
inline bool is_range_form(py::handle entry) {
  return PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr());
}

// A list, tuple, dict or set: never one value of a column of numbers or booleans.
inline bool is_collection(py::handle entry) {
  PyObject* e = entry.ptr();
  return PyList_Check(e) || PyTuple_Check(e) || PyDict_Check(e) || PyAnySet_Check(e);
}

inline bool is_of_type(py::handle value, py::handle type) {
  return PyType_Check(type.ptr()) &&
         PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

// The entry as the value it stands for: a numpy scalar as the Python value it holds, an array, a
// Series or an Index as the list it holds (compared with a column, numpy's and pandas' own would
// be compared with the rows one by one, or broadcast against a stored mapping); anything else as
// it is. Types are tested without running the caller's code (no __class__ property is read).
inline py::object as_value(py::handle entry) {
  py::object np = import("numpy");
  if (is_of_type(entry, np.attr("generic"))) {
    if (is_of_type(entry, np.attr("bool_")) || is_of_type(entry, np.attr("number"))) {
      return entry.attr("item")();
    }
    return py::reinterpret_borrow<py::object>(entry);
  }
  if (is_of_type(entry, np.attr("ndarray")) || is_of_type(entry, module_attr("pandas", "Series")) ||
      is_of_type(entry, module_attr("pandas", "Index"))) {
    return entry.attr("tolist")();
  }
  return py::reinterpret_borrow<py::object>(entry);
}

// A number of any type (booleans too, as the numbers they are), or a null.
inline bool is_number_or_null(py::handle value) {
  PyObject* v = value.ptr();
  if (PyFloat_Check(v) || PyLong_Check(v) || v == Py_None) return true;
  if (py_isinstance(value, import("numpy").attr("bool_")) ||
      py_isinstance(value, module_attr("decimal", "Decimal")) ||
      py_isinstance(value, module_attr("numbers", "Real"))) {
    return true;
  }
  return v == module_attr("pandas", "NA").ptr();
}

// A null, or a number that is NaN (a float, a numpy float or a Decimal of any NaN). `number`
// passed is_number_or_null.
inline bool is_missing_number(py::handle number) {
  PyObject* v = number.ptr();
  if (v == Py_None || v == module_attr("pandas", "NA").ptr()) return true;
  if (PyLong_Check(v)) return false;
  if (py_isinstance(number, module_attr("decimal", "Decimal"))) {
    return truthy(number.attr("is_nan")());
  }
  return std::isnan(plain_float(number).cast<double>());
}

// A numpy scalar as the Python number it holds: compared with a Decimal, numpy's own may refuse.
inline py::object plain_number(py::handle number) {
  py::object np = import("numpy");
  if (py_isinstance(number, np.attr("generic"))) return number.attr("item")();
  return py::reinterpret_borrow<py::object>(number);
}

// The bounds of a [low, high] range on a column of numbers, checked: `entry` is a list or tuple
// (is_range_form). Refused unless it has two bounds, both numbers, neither missing nor NaN, and
// low <= high.
inline std::pair<py::object, py::object> number_range(py::handle entry, Holder holder,
                                                      py::handle name, const std::string& place) {
  py::tuple bounds = snapshot(entry);
  if (bounds.size() != 2) refuse(Column::kNumbers, holder, name, place, "is " + kind_of(entry));
  for (py::handle bound : bounds) {
    if (!is_number_or_null(bound)) {
      refuse(Column::kNumbers, holder, name, place, "has " + a_type(bound) + " for a bound");
    }
    if (is_missing_number(bound)) refuse(Column::kNumbers, holder, name, place, kBoundMissing);
  }
  if (truthy(op_compare(plain_number(bounds[0]), plain_number(bounds[1]), Py_GT))) {
    refuse(Column::kNumbers, holder, name, place, kBoundsReversed);
  }
  return {bounds[0], bounds[1]};
}

// A collection on a column of booleans, which takes one value: refused.
inline void check_boolean_entry(py::handle entry, Holder holder, py::handle name,
                                const std::string& place) {
  if (is_collection(entry)) refuse(Column::kBooleans, holder, name, place, "is " + kind_of(entry));
}

// The bounds of a [low, high] range of times as Timestamps, checked: two bounds that are times
// (see column_kinds::time_bound), low <= high. `entry` is a list or tuple.
inline std::pair<py::object, py::object> time_range(py::handle entry, Holder holder,
                                                    py::handle name, const std::string& place) {
  py::tuple bounds = snapshot(entry);
  if (bounds.size() != 2) refuse(Column::kTimes, holder, name, place, "is " + kind_of(entry));
  py::object low = column_kinds::time_bound(bounds[0], place, name);
  py::object high = column_kinds::time_bound(bounds[1], place, name);
  try {
    if (truthy(op_compare(low, high, Py_GT))) {
      refuse(Column::kTimes, holder, name, place, kBoundsReversed);
    }
  } catch (py::error_already_set& e) {
    // One bound with a time zone, the other without.
    if (!e.matches(PyExc_TypeError)) throw;
    refuse(Column::kTimes, holder, name, place, kBoundsApart, e);
  }
  return {low, high};
}

// One time of a group, as a Timestamp: a date, a datetime, numpy's datetime64, a Timestamp or a
// text that writes one; refused by name otherwise.
inline py::object time_value(py::handle value, py::handle name, const std::string& place) {
  PyObject* v = value.ptr();
  py::object datetime = import("datetime");
  const bool time = is_of_type(value, datetime.attr("date")) ||
                    is_of_type(value, import("numpy").attr("datetime64")) || PyUnicode_Check(v);
  if (!time) refuse(Column::kTimes, Holder::kGroup, name, place, "is " + a_type(value));
  try {
    py::object stamp = module_attr("pandas", "Timestamp")(value);
    if (stamp.ptr() != module_attr("pandas", "NaT").ptr()) return stamp;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_OverflowError)) {
      throw;
    }
    refuse(Column::kTimes, Holder::kGroup, name, place, "is a text that writes no time", e);
  }
  refuse(Column::kTimes, Holder::kGroup, name, place, "is a text that writes no time");
}

// Whether a value stands for no value: None, pandas' NA and NaT, and whatever differs from itself
// (NaN of any type).
inline bool is_null_value(py::handle value) {
  if (value.is_none()) return true;
  if (value.ptr() == module_attr("pandas", "NA").ptr() ||
      value.ptr() == module_attr("pandas", "NaT").ptr()) {
    return true;
  }
  try {
    return !py_eq(value, value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

// The rows of `column` within [low, high] where the column holds values of another kind
// (durations, periods, ...), compared as pandas compares them: `entry` is a list or tuple,
// refused unless it is two bounds, neither missing, that compare with each other and with the
// column's values, low <= high.
inline py::object other_range_mask(const py::object& column, py::handle entry, Holder holder,
                                   py::handle name, const std::string& place) {
  py::tuple bounds = snapshot(entry);
  if (bounds.size() != 2) refuse(Column::kOther, holder, name, place, "is " + kind_of(entry));
  for (py::handle bound : bounds) {
    // A collection for a bound would be compared with the rows one by one.
    if (is_collection(bound)) {
      refuse(Column::kOther, holder, name, place, "has " + a_type(bound) + " for a bound");
    }
    if (is_null_value(bound)) refuse(Column::kOther, holder, name, place, kBoundMissing);
  }
  try {
    if (truthy(op_compare(bounds[0], bounds[1], Py_GT))) {
      refuse(Column::kOther, holder, name, place, kBoundsReversed);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    refuse(Column::kOther, holder, name, place, kBoundsApart, e);
  }
  try {
    return op_ge(column, bounds[0]) & op_le(column, bounds[1]);
  } catch (py::error_already_set& e) {
    // pyarrow refuses comparisons it has no kernel for with NotImplementedError.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_NotImplementedError)) throw;
    refuse(Column::kOther, holder, name, place, kBoundsIncomparable, e);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading against a column

// How an entry is read, by the kind of values its column holds.
enum class Reading {
  kTexts,     // texts and objects, a category of texts too: the shared key rule
  kBooleans,  // booleans: the texts "True" and "False" are the booleans
  kNumbers,   // numbers, Decimals and a category of numbers too: a number or [lo, hi]
  kTimes,     // dates and times: one value, or a [lo, hi] range of times
  kLiterals,  // any other column: a text is read as a Python literal
};

inline Reading reading_of(const py::object& column) {
  switch (column_kinds::kind_of(column).kind) {
    case column_kinds::Kind::kText:
      return Reading::kTexts;
    case column_kinds::Kind::kBoolean:
      return Reading::kBooleans;
    case column_kinds::Kind::kNumber:
      return Reading::kNumbers;
    case column_kinds::Kind::kTime:
      return Reading::kTimes;
    case column_kinds::Kind::kOther:
      break;
  }
  return Reading::kLiterals;
}

inline Column column_of(Reading reading) {
  switch (reading) {
    case Reading::kTexts:
      return Column::kTexts;
    case Reading::kBooleans:
      return Column::kBooleans;
    case Reading::kNumbers:
      return Column::kNumbers;
    case Reading::kTimes:
      return Column::kTimes;
    case Reading::kLiterals:
      break;
  }
  return Column::kOther;
}

inline std::optional<bool> boolean_of_text(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  const std::string text = py::reinterpret_borrow<py::str>(value).cast<std::string>();
  if (text == "True") return true;
  if (text == "False") return false;
  return std::nullopt;
}

// ast.literal_eval(text); empty where the text is no literal.
inline std::optional<py::object> literal_of(py::handle text) {
  try {
    return import("ast").attr("literal_eval")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

// A boolean array for frame selection from a comparison's result: pandas' nulls (a nullable or
// text column's) select no row.
inline py::object selection(py::object mask) {
  py::object dtype = py::getattr(mask, "dtype", py::none());
  if (dtype.is_none() || (py::isinstance<py::dtype>(dtype) &&
                          py::reinterpret_borrow<py::dtype>(dtype).kind() == 'b')) {
    if (py::hasattr(mask, "to_numpy")) return mask.attr("to_numpy")();
    return mask;
  }
  return mask.attr("to_numpy")("dtype"_a = py::dtype::of<bool>(), "na_value"_a = false);
}

// Whether each value of `values` meets `key` as the shared key rule reads a payload value
// against a stored one (True meets True and "True", 2 meets 2 and "2", a text only its own text;
// nulls meet nothing). Empty for a collection, which is no key.
inline std::optional<std::vector<bool>> meets_key(py::handle values, py::handle key) {
  if (is_collection(key)) return std::nullopt;
  py::list keys;
  keys.append(key);
  const value_keys::KeyTable table(keys, value_keys::KeyTable::Match::kValues);
  const std::vector<std::int32_t> codes = table.codes(values);
  std::vector<bool> met(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) met[i] = codes[i] == 0;
  return met;
}

// `mask` (a comparison's result, see selection) with the rows of `column` that meet `key` by the
// key rule added.
inline py::object with_rows_meeting(const py::object& mask, py::handle column, py::handle key) {
  py::object selected = selection(mask);
  std::optional<std::vector<bool>> met = meets_key(column, key);
  if (!met) return selected;
  const auto equal = ensure_array<bool, py::array::c_style | py::array::forcecast>(selected);
  if (met->size() != static_cast<std::size_t>(equal.size())) {
    throw std::logic_error("key codes and rows differ in length");
  }
  py::array_t<bool> out(equal.size());
  const bool* in = equal.data();
  bool* rows = out.mutable_data();
  for (std::size_t i = 0; i < met->size(); ++i) rows[i] = in[i] || (*met)[i];
  return out;
}

// A group (passed through as_value) as it stands for rows of its column: on a column of texts its
// text, on a boolean one "True" and "False" as the booleans, elsewhere a text as the value or
// range it writes (refused on a column of numbers when it writes none; on times or other values
// standing as given, for pandas to read; on times a text of one time is that time).
inline py::object read_group(const py::object& group, Reading reading, py::handle attribute,
                             const std::string& place) {
  switch (reading) {
    case Reading::kTexts:
      return py::str(group);
    case Reading::kBooleans:
      if (auto b = boolean_of_text(group)) return py::bool_(*b);
      return group;
    case Reading::kNumbers:
    case Reading::kTimes:
    case Reading::kLiterals:
      break;
  }
  if (!PyUnicode_Check(group.ptr())) return group;
  std::optional<py::object> literal = literal_of(group);
  if (!literal) {
    if (reading != Reading::kNumbers) return group;
    refuse(Column::kNumbers, Holder::kGroup, attribute, place, kNoLiteral);
  }
  // A text of one time ("2020-01-31", "2020") writes the time, not the number it may read as.
  if (reading == Reading::kTimes && !is_collection(*literal)) return group;
  return as_value(*literal);
}

// The group's number or bound, as the column's numbers are read.
inline py::object group_number(py::handle value, py::handle attribute, const std::string& place,
                               bool bound) {
  if (!is_number_or_null(value)) {
    refuse(Column::kNumbers, Holder::kGroup, attribute, place,
           (bound ? "has " : "is ") + a_type(value) + (bound ? " for a bound" : ""));
  }
  return payload_numbers::value_number(value, attribute);
}

// The rows of `column` (a Series) in `group` (read_group's), as a boolean numpy array; `given` is
// the group as configured (as_value's). On a column of numbers those within a [lo, hi] range or
// equal to a number; on one of texts or objects those equal to the group's text or meeting the
// group as configured by the key rule; on one of times or of other values those within a [lo, hi]
// range or equal to the one value. Nulls are in no group.
inline py::object group_mask(const py::object& column, const py::object& group,
                             const py::object& given, Reading reading, py::handle attribute,
                             const std::string& place) {
  constexpr auto kGroup = Holder::kGroup;
  switch (reading) {
    case Reading::kTexts:
      return with_rows_meeting(op_eq(column, group), column, given);
    case Reading::kBooleans:
      check_boolean_entry(group, kGroup, attribute, place);
      return selection(op_eq(column, group));
    case Reading::kNumbers: {
      py::object numbers = payload_numbers::column_numbers(column, attribute);
      if (is_range_form(group)) {
        auto [low, high] = number_range(group, kGroup, attribute, place);
        py::object lo = group_number(low, attribute, place, true);
        py::object hi = group_number(high, attribute, place, true);
        return selection(op_ge(numbers, lo) & op_le(numbers, hi));
      }
      if (is_collection(group)) {
        refuse(Column::kNumbers, kGroup, attribute, place, "is " + kind_of(group));
      }
      return selection(op_eq(numbers, group_number(group, attribute, place, false)));
    }
    case Reading::kTimes:
      if (is_range_form(group)) {
        auto [low, high] = time_range(group, kGroup, attribute, place);
        return column_kinds::time_range_mask(column, low, high, place, attribute);
      }
      if (!is_collection(group)) {
        if (is_null_value(group)) {
          return import("numpy").attr("zeros")(py::len(column), "dtype"_a = "bool");
        }
        // One time is the instant it names, whatever type holds it and the column: a date is its
        // midnight on a column of datetimes, as on one of dates.
        py::object instant = time_value(group, attribute, place);
        return column_kinds::time_range_mask(column, instant, instant, place, attribute);
      }
      break;
    case Reading::kLiterals:
      if (is_range_form(group)) {
        return selection(other_range_mask(column, group, kGroup, attribute, place));
      }
      break;
  }
  // A set or a dict compared with a column would be compared with its rows one by one.
  if (is_collection(group)) {
    refuse(column_of(reading), kGroup, attribute, place, "is " + kind_of(group));
  }
  return selection(op_eq(column, group));
}

// The rows of `column` in the group `entry` given at `place` for the caller's column `attribute`.
inline py::object group_rows(const py::object& column, py::handle entry, py::handle attribute,
                             const std::string& place) {
  const py::object given = as_value(entry);
  const Reading reading = reading_of(column);
  const py::object group = read_group(given, reading, attribute, place);
  return group_mask(column, group, given, reading, attribute, place);
}

// ---------------------------------------------------------------------------------------------
// Class entries

// Whether a literal is a [lo, hi] range of numbers, as a numeric column reads one.
inline bool is_number_range(py::handle literal) {
  if (!is_range_form(literal)) return false;
  py::tuple bounds = snapshot(literal);
  if (bounds.size() != 2) return false;
  for (py::handle bound : bounds) {
    PyObject* b = bound.ptr();
    if (PyBool_Check(b) || !(PyLong_Check(b) || PyFloat_Check(b))) return false;
  }
  return true;
}

// A class entry (passed through as_value) as its label column reads it; empty where it stands as
// given. On a numeric column a text that reads as a [lo, hi] range of numbers is that range, as a
// list; elsewhere a text that reads as no literal, or as more than one value, stands as given.
inline std::optional<py::object> read_class_entry(py::handle entry, Reading reading) {
  switch (reading) {
    case Reading::kTexts:
      if (PyUnicode_Check(entry.ptr())) return std::nullopt;
      return py::str(entry);
    case Reading::kBooleans:
      if (auto b = boolean_of_text(entry)) return py::bool_(*b);
      return std::nullopt;
    case Reading::kNumbers:
    case Reading::kTimes:
    case Reading::kLiterals:
      break;
  }
  if (!PyUnicode_Check(entry.ptr())) return std::nullopt;
  std::optional<py::object> literal = literal_of(entry);
  if (!literal) return std::nullopt;
  if (reading == Reading::kNumbers && is_number_range(*literal)) return py::list(*literal);
  if (is_collection(*literal)) return std::nullopt;
  return literal;
}

// The range a class entry (passed through as_value) stands for on its label column: a list or a
// tuple, or on a numeric label a text that writes a range of numbers. Empty for one value.
inline std::optional<py::object> class_range(py::handle entry, Reading reading) {
  if (is_range_form(entry)) return py::reinterpret_borrow<py::object>(entry);
  std::optional<py::object> read = read_class_entry(entry, reading);
  if (read && is_range_form(*read)) return read;
  return std::nullopt;
}

// Refuses a class entry whose form its label column does not take: on a numeric label a list or
// tuple, or a text that reads as one, must be a [low, high] range of numbers and no other
// collection is one value; on a boolean label no collection is; on a text label a range is two
// bounds the labels compare with, texts (or, on a column of objects, whatever its values compare
// with), and a set or dict is none; on a label of times a range is two times, low <= high.
inline void check_class_entry(py::handle given, const py::object& labels, Reading reading,
                              py::handle label_column, const std::string& place) {
  constexpr auto kEntry = Holder::kClassEntry;
  const py::object entry = as_value(given);
  switch (reading) {
    case Reading::kNumbers: {
      std::optional<py::object> range;
      if (is_range_form(entry)) {
        range = entry;
      } else if (PyUnicode_Check(entry.ptr())) {
        std::optional<py::object> literal = literal_of(entry);
        if (literal && is_range_form(*literal)) range = std::move(literal);
      } else if (is_collection(entry)) {
        refuse(Column::kNumbers, kEntry, label_column, place, "is " + kind_of(entry));
      }
      if (range) number_range(*range, kEntry, label_column, place);
      return;
    }
    case Reading::kBooleans:
      check_boolean_entry(entry, kEntry, label_column, place);
      return;
    case Reading::kTexts: {
      if (!is_collection(entry)) return;
      if (!is_range_form(entry)) {
        refuse(Column::kTexts, kEntry, label_column, place, "is " + kind_of(entry));
      }
      py::tuple bounds = snapshot(entry);
      if (bounds.size() != 2) {
        refuse(Column::kTexts, kEntry, label_column, place, "is " + kind_of(entry));
      }
      const bool objects = py::isinstance<py::dtype>(labels.attr("dtype")) &&
                           py::reinterpret_borrow<py::dtype>(labels.attr("dtype")).kind() == 'O';
      for (py::handle bound : bounds) {
        if (!PyUnicode_Check(bound.ptr()) && !objects) {
          refuse(Column::kTexts, kEntry, label_column, place,
                 "has " + a_type(bound) + " for a bound");
        }
      }
      try {
        op_ge(labels, bounds[0]);
        op_le(labels, bounds[1]);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        refuse(Column::kTexts, kEntry, label_column, place, kBoundsIncomparable, e);
      }
      return;
    }
    case Reading::kTimes: {
      if (!is_collection(entry)) return;
      if (!is_range_form(entry)) {
        refuse(Column::kTimes, kEntry, label_column, place, "is " + kind_of(entry));
      }
      auto [low, high] = time_range(entry, kEntry, label_column, place);
      // A bound of another zone than the labels': refused here, by the entry's place.
      column_kinds::time_range_mask(labels, low, high, place, label_column);
      return;
    }
    case Reading::kLiterals:
      return;
  }
}

}  // namespace vk::pyglue::group_entries

// The form a group of a protected attribute, or a class entry of a label column, must have for
// the column it is read against, shared by the in-memory group counts and group mappings so that
// both refuse the same entries in the same words.
//
// On a column of numbers an entry is one value or a [low, high] range of two numbers, neither
// missing nor NaN, with low <= high; on a column of booleans it is one value; a range of a text
// label is two texts its values compare with. Anything else would select no row, or compare a
// list with the rows one by one, and answer without a word: it is a ValueError that names the
// column and the entry's place ("majority[1]", "favourable_class[0]") and never shows a value.
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace vk::pyglue::group_entries {

namespace py = pybind11;

// What the entry's column holds, as far as the entry's form goes.
enum class Column { kNumbers, kBooleans, kTexts };

// Whose entry it is: a group of a protected attribute or a class entry of a label column.
enum class Holder { kGroup, kClassEntry };

inline constexpr const char* kEntryRefused = "The {} {!r} takes {} as {}, but {} {}.";

inline constexpr const char* kNumberEntries =
    "a number or a [low, high] range of two numbers, neither NaN and low <= high,";
inline constexpr const char* kBooleanEntries = "a single value";
inline constexpr const char* kTextEntries = "a value or a [low, high] range of two texts";

inline constexpr const char* kBoundMissing = "has a missing or NaN bound";
inline constexpr const char* kBoundsReversed = "has its low bound above its high bound";
inline constexpr const char* kBoundsIncomparable =
    "has bounds that the column's values cannot be compared with";

// "numeric protected attribute", "text label column", ...
inline std::string subject(Column column, Holder holder) {
  const char* kind = column == Column::kNumbers    ? "numeric"
                     : column == Column::kBooleans ? "boolean"
                                                   : "text";
  return std::string(kind) + (holder == Holder::kGroup ? " protected attribute" : " label column");
}

inline const char* takes(Column column) {
  return column == Column::kNumbers    ? kNumberEntries
         : column == Column::kBooleans ? kBooleanEntries
                                       : kTextEntries;
}

// The refusal of the entry at `place` of the column `name`; `problem` tells what is wrong with
// it ("is a list of 3") without showing it.
[[noreturn]] inline void refuse(Column column, Holder holder, py::handle name,
                                const std::string& place, const std::string& problem) {
  raise_value_error(vk::pyglue::format(kEntryRefused, subject(column, holder), name, takes(column),
                                       holder == Holder::kGroup ? "a group" : "a class entry",
                                       place, problem));
}

// Same, for an error met while testing the entry: kept as the refusal's context.
[[noreturn]] inline void refuse(Column column, Holder holder, py::handle name,
                                const std::string& place, const std::string& problem,
                                const py::error_already_set& caught) {
  raise_from_context(
      PyExc_ValueError,
      vk::pyglue::format(kEntryRefused, subject(column, holder), name, takes(column),
                         holder == Holder::kGroup ? "a group" : "a class entry", place, problem),
      caught);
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

}  // namespace vk::pyglue::group_entries

// What the in-memory constraint kinds make of a column before they read it, in learning and in
// checking alike:
// - a column of values no kind reads (lists, mappings, sets, arrays or any other value that cannot
//   be hashed in an object column; pyarrow list, map, struct, union and half-float columns) is
//   refused with a ValueError that names the column and what it holds, rather than failing later
//   in pandas' or pyarrow's words;
// - a numeric target learns from its numbers whatever dtype pandas gave them: an object column of
//   numbers (ints, floats, Decimals: the rule column_kinds.h gives the bias side) as the numpy
//   column of the same values, Decimals in a pyarrow decimal column as a float column, pyarrow
//   integers and floats as pandas' nullable columns of the same values (which hold every uint64
//   exactly). Durations are no numbers a range or a distribution is learned from: refused by name.
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "vk/pyglue/column_kinds.h"
#include "vk/pyglue/payload_numbers.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace vk::pyglue::contents {

namespace py = pybind11;
using namespace pybind11::literals;

inline constexpr const char* kUnreadable = "Column {!r} holds {}, which no constraint kind reads";
inline constexpr const char* kNotNumeric =
    "Column {!r} holds {}, not numbers: it cannot be learned as a numeric column";

namespace detail {

// What a pyarrow-backed column holds when no kind reads it; empty for any other column.
inline std::optional<std::string> unreadable_arrow(const py::object& dtype) {
  if (!py::hasattr(dtype, "pyarrow_dtype")) return std::nullopt;
  py::object types = import("pyarrow").attr("types");
  py::object arrow = dtype.attr("pyarrow_dtype");
  // Dictionary columns are read through their values.
  if (truthy(types.attr("is_dictionary")(arrow))) arrow = arrow.attr("value_type");
  auto is = [&](const char* test) {
    return py::hasattr(types, test) && truthy(types.attr(test)(arrow));
  };
  if (is("is_list") || is("is_large_list") || is("is_fixed_size_list") || is("is_list_view") ||
      is("is_large_list_view")) {
    return "lists";
  }
  if (is("is_map")) return "mappings";
  if (is("is_struct")) return "structs";
  if (is("is_union")) return "unions";
  if (is("is_float16")) return "half-precision floats";
  return std::nullopt;
}

// What an object column holds when one of its values is of a type no kind reads: a value that
// cannot be hashed (a list, a mapping, a set, an array) is no category and no number. Told from
// the type alone, so that no caller's code runs.
inline std::optional<std::string> unreadable_objects(const py::object& column) {
  py::object values = py::hasattr(column, "to_numpy")
                          ? column.attr("to_numpy")("dtype"_a = py::dtype("O"))
                          : py::reinterpret_borrow<py::object>(column);
  py::array objects = py::reinterpret_borrow<py::array>(
      import("numpy").attr("ascontiguousarray")(values, "dtype"_a = py::dtype("O")));
  auto* items = static_cast<PyObject* const*>(objects.data());
  auto* ndarray = reinterpret_cast<PyTypeObject*>(import("numpy").attr("ndarray").ptr());
  for (py::ssize_t i = 0, n = objects.size(); i < n; ++i) {
    PyObject* item = items[i];
    if (Py_TYPE(item)->tp_hash != PyObject_HashNotImplemented) continue;
    if (PyList_Check(item)) return "lists";
    if (PyDict_Check(item)) return "mappings";
    if (PySet_Check(item)) return "sets";
    if (PyObject_TypeCheck(item, ndarray)) return "arrays";
    return std::string(Py_TYPE(item)->tp_name) + " values";
  }
  return std::nullopt;
}

}  // namespace detail

// What `column` holds when no kind reads it ("lists", "structs", ...), else empty.
inline std::optional<std::string> unreadable(const py::object& column) {
  if (!py::hasattr(column, "dtype")) return std::nullopt;
  py::object dtype = column.attr("dtype");
  if (py::isinstance<py::dtype>(dtype)) {
    if (py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return std::nullopt;
    return detail::unreadable_objects(column);
  }
  return detail::unreadable_arrow(dtype);
}

// Raises the ValueError naming `name` when no kind reads `column`.
inline void refuse_unreadable(const py::object& column, py::handle name) {
  if (std::optional<std::string> what = unreadable(column)) {
    throw py::value_error(py::str(kUnreadable).format(name, *what).cast<std::string>());
  }
}

// Raises the ValueError naming `name` for a numeric column that holds `what` instead.
[[noreturn]] inline void refuse_not_numeric(py::handle name, const std::string& what) {
  throw py::value_error(py::str(kNotNumeric).format(name, what).cast<std::string>());
}

namespace detail {

[[noreturn]] inline void not_numeric(py::handle name, const char* what) {
  refuse_not_numeric(name, what);
}

// True when an object column holds a Decimal.
inline bool holds_decimal(const py::object& column) {
  py::array objects = py::reinterpret_borrow<py::array>(import("numpy").attr("ascontiguousarray")(
      column.attr("to_numpy")("dtype"_a = py::dtype("O")), "dtype"_a = py::dtype("O")));
  auto* items = static_cast<PyObject* const*>(objects.data());
  py::object decimal = import("decimal").attr("Decimal");
  auto* type = reinterpret_cast<PyTypeObject*>(decimal.ptr());
  for (py::ssize_t i = 0, n = objects.size(); i < n; ++i) {
    if (PyObject_TypeCheck(items[i], type)) return true;
  }
  return false;
}

// The pandas nullable dtype that holds the values of a pyarrow integer, float or boolean column
// exactly ("Int64", "UInt64", "Float32", "boolean"), or none.
inline py::object nullable_twin(const py::dtype& base) {
  const char kind = base.kind();
  const std::string bits = std::to_string(base.itemsize() * 8);
  if (kind == 'b') return py::str("boolean");
  if (kind == 'i') return py::str("Int" + bits);
  if (kind == 'u') return py::str("UInt" + bits);
  if (kind == 'f' && base.itemsize() >= 4) return py::str("Float" + bits);
  return py::none();
}

}  // namespace detail

// A training column that holds numbers in objects (ints, floats, Decimals, nulls), as a Series of
// its numbers (see payload_numbers::column_numbers); any other column, or a value that is no
// number, is a ValueError naming `name` and the column's dtype.
inline py::object object_numbers(const py::object& column, py::handle name) {
  py::object dtype = column.attr("dtype");
  const std::string what = "values of dtype " + py::str(dtype).cast<std::string>();
  if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') {
    refuse_not_numeric(name, what);
  }
  try {
    return payload_numbers::column_numbers(column, name);
  } catch (const py::value_error&) {
    // The reading's own refusal of a value that is no number, told in learning's words.
    refuse_not_numeric(name, what);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_from_context(PyExc_ValueError,
                       py::str(kNotNumeric).format(name, what).cast<std::string>(), e);
  }
}

// The training column `column` (a Series) of a numeric target as its numbers: the column itself
// where it is already read as numbers (numpy's and pandas' own numeric dtypes, times), else a
// Series of the same index and name that holds them: an object column of numbers (one rule with
// the bias side's column kinds: ints, floats, Decimals and numpy numbers, no booleans) as the
// numpy column of the same values. Texts are left to the kinds, which refuse them as before.
inline py::object target_numbers(const py::object& column, py::handle name) {
  refuse_unreadable(column, name);
  py::object dtype = column.attr("dtype");
  if (py::isinstance<py::dtype>(dtype)) {
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    if (kind == 'm') detail::not_numeric(name, "durations");
    // An object column of numbers by the bias side's rule (column_kinds), or one holding a
    // Decimal among other values, which that reading refuses by name.
    if (kind == 'O' && (column_kinds::kind_of_objects(column) == column_kinds::Kind::kNumber ||
                        detail::holds_decimal(column))) {
      return object_numbers(column, name);
    }
    return column;
  }
  if (!py::hasattr(dtype, "pyarrow_dtype")) return column;
  py::object types = import("pyarrow").attr("types");
  py::object arrow = dtype.attr("pyarrow_dtype");
  if (truthy(types.attr("is_duration")(arrow))) detail::not_numeric(name, "durations");
  if (truthy(types.attr("is_decimal")(arrow))) {
    return payload_numbers::column_numbers(column, name);
  }
  if (std::optional<py::dtype> base = numpy_dtype_of(dtype)) {
    py::object twin = detail::nullable_twin(*base);
    if (!twin.is_none()) return column.attr("astype")(twin);
  }
  return column;
}

}  // namespace vk::pyglue::contents

// Column access, result-frame marking and the single-column check shared by the in-memory
// distribution, category and grouped range constraints (what all five kinds share is in
// rule_kinds.h).
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vk/native/bound_checks.h"
#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"

namespace vk::pyglue::bound_kinds {

using namespace pybind11::literals;

using kinds::kScoringId;

// The numpy kind letter of a column's dtype ('i', 'u', 'f', 'b', 'O', ...). Extension dtypes
// report the kind of the values they hold (a nullable Int64 column is 'i'), where
// numpy.issubdtype would refuse them.
inline char dtype_kind(py::handle series) {
  return py::str(series.attr("dtype").attr("kind")).cast<std::string>().at(0);
}

// The values of a column without nulls as int64 (booleans, signed and unsigned integers up to
// 2^63 - 1) or as float64 (real numbers). Empty when the column holds anything else.
struct NumericColumn {
  std::optional<py::array_t<std::int64_t, py::array::c_style>> integers;
  std::optional<py::array_t<double, py::array::c_style>> reals;

  bool empty() const { return !integers && !reals; }
};

template <typename T>
py::array_t<T, py::array::c_style> column_as(py::handle series) {
  // numpy.ascontiguousarray(series.to_numpy(dtype=T))
  py::object values = series.attr("to_numpy")("dtype"_a = py::dtype::of<T>());
  return ensure_array<T>(values);
}

inline NumericColumn numeric_column(py::handle series) {
  NumericColumn out;
  switch (dtype_kind(series)) {
    case 'b':
    case 'i':
      out.integers = column_as<std::int64_t>(series);
      break;
    case 'u': {
      auto unsigned_values = column_as<std::uint64_t>(series);
      for (std::uint64_t v : std::span<const std::uint64_t>(
               unsigned_values.data(), static_cast<std::size_t>(unsigned_values.size()))) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return out;
      }
      out.integers = column_as<std::int64_t>(series);
      break;
    }
    case 'f':
      out.reals = column_as<double>(series);
      break;
    default:
      break;
  }
  return out;
}

using vk::pyglue::span_of;

// A number as a bound of the native comparisons, keeping how the interpreter would compare it:
// plain floats and integers exactly, numpy scalars through double. Empty for anything else
// (texts, None, integers beyond 64 bits, numpy types other than float64 and the integers), which
// the callers leave to the per-value path.
inline std::optional<native::Bound> to_bound(py::handle value) {
  PyObject* v = value.ptr();
  if (PyFloat_CheckExact(v)) return native::Bound::ExactReal(PyFloat_AS_DOUBLE(v));
  if (PyLong_Check(v)) {
    if (!PyLong_CheckExact(v) && !PyBool_Check(v)) return std::nullopt;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return std::nullopt;
    return native::Bound::ExactInteger(x);
  }
  py::object np = import("numpy");
  if (py::isinstance(value, np.attr("float64"))) {
    return native::Bound::NumpyReal(PyFloat_AsDouble(v));
  }
  if (py::isinstance(value, np.attr("integer"))) {
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(v));
    if (!as_int) throw py::error_already_set();
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return std::nullopt;
    return native::Bound::NumpyInteger(x);
  }
  return std::nullopt;
}

// Positional boolean mask of one entry per payload row.
inline py::array_t<bool> to_mask(const std::vector<std::uint8_t>& flags) {
  py::array_t<bool> mask(static_cast<py::ssize_t>(flags.size()));
  bool* out = mask.mutable_data();
  for (std::size_t i = 0; i < flags.size(); ++i) out[i] = flags[i] != 0;
  return mask;
}

inline bool any_set(const py::array_t<bool>& mask) {
  const bool* data = mask.data();
  for (py::ssize_t i = 0; i < mask.size(); ++i) {
    if (data[i]) return true;
  }
  return false;
}

// A column of a plain numpy signed integer dtype (not a nullable extension type).
inline bool is_numpy_integer(py::handle series) {
  py::object dtype = series.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype)) return false;
  const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
  return kind == 'i';
}

// Sets 1 in the result frame's column named `id` on every row whose "scoring_id" is among those
// of the checked rows selected by `mask` (by position, so repeated row labels mark each row).
// Kept apart from kinds::mark_result_rows, which builds a missing column without `loc`.
inline void mark_violations(const rows::PayloadRows& checked, py::handle result_df, py::handle id,
                            const py::array_t<bool>& mask) {
  py::object payload_ids = checked.payload()[kScoringId];
  // ids = payload["scoring_id"].to_numpy()[positions of the masked rows]
  static_assert(sizeof(bool) == sizeof(std::uint8_t));
  rows::Positions positions = checked.positions_of(
      {reinterpret_cast<const std::uint8_t*>(mask.data()), static_cast<std::size_t>(mask.size())});
  py::object ids = payload_ids.attr("to_numpy")().attr("take")(positions);
  py::object result_ids = result_df[kScoringId];
  py::object rows;
  if (auto members = rows::id_members(result_ids, ids)) {
    rows = std::move(*members);
  } else if (is_numpy_integer(result_ids) && is_numpy_integer(payload_ids)) {
    // Integer ids: numpy's table lookup gives what Series.isin gives, in less time.
    // rows = numpy.isin(result_df["scoring_id"].to_numpy(), ids)
    rows = import("numpy").attr("isin")(result_ids.attr("to_numpy")(), ids);
  } else {
    // rows = result_df["scoring_id"].isin(ids)
    rows = result_ids.attr("isin")(ids);
  }
  // result_df.loc[rows, id] = 1
  result_df.attr("loc")[py::make_tuple(rows, id)] = 1;
}

// The check of a single-column kind: the entry `content_key` of the constraint's content (none:
// the constraint was restored without it and learned nothing to hold payloads against), the mask
// of violating values `mask_of(checked, column name, entry)` over the checked rows, and the
// violation report when some value violates.
template <typename MaskOf>
py::object check_single_column(const py::object& self, const rows::PayloadRows& checked,
                               const py::object& result_df, const char* content_key,
                               const char* violation_code, MaskOf&& mask_of) {
  py::object entry = self.attr("content").attr("get")(content_key);
  if (entry.is_none()) return py::dict();
  py::object columns = self.attr("columns");
  py::array_t<bool> mask = mask_of(checked, columns[py::int_(0)], entry);
  if (!any_set(mask)) return py::dict();
  mark_violations(checked, result_df, self.attr("id"), mask);
  return self.attr("get_violation_info")(violation_code, columns);
}

}  // namespace vk::pyglue::bound_kinds

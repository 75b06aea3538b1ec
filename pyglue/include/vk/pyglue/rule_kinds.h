// What the in-memory constraint kinds share: the keys and the layout of their JSON document,
// their calls into the RuleCore base, the coding of a payload column and the marking of the
// result rows of violating payload records.
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace vk::pyglue::kinds {

using namespace pybind11::literals;

// Keys of a constraint's JSON document.
inline constexpr const char* kKeyName = "name";
inline constexpr const char* kKeyId = "id";
inline constexpr const char* kKeyKind = "kind";
inline constexpr const char* kKeyColumns = "columns";
inline constexpr const char* kKeyContent = "content";
inline constexpr const char* kKeySourceColumn = "source_column";
inline constexpr const char* kKeyTargetColumn = "target_column";
// The column that identifies a record in the payload and in the result frame.
inline constexpr const char* kScoringId = "scoring_id";

// RuleCore.__init__(self, ConstraintName.<name>, ConstraintKind.<kind>), the three names looked
// up in the kind's own module at call time.
inline void init_rule_core(const ModuleGlobals& global, const py::object& self, const char* name,
                           const char* kind) {
  global("RuleCore")
      .attr("__init__")(self, global("ConstraintName").attr(name),
                        global("ConstraintKind").attr(kind));
}

// super(<class>, self), the class looked up in its module at call time like Python's own super().
inline py::object super_of(const char* module, const char* class_name, const py::object& self) {
  return import("builtins").attr("super")(module_attr(module, class_name), self);
}

// {"name": self.name.value, "id": self.id, "kind": self.kind.value, "columns": columns(),
//  "content": self.content}, each field read in the document's order.
template <typename Columns>
py::dict rule_document(const py::object& self, Columns&& columns) {
  py::dict out;
  out[kKeyName] = self.attr("name").attr("value");
  out[kKeyId] = self.attr("id");
  out[kKeyKind] = self.attr("kind").attr("value");
  out[kKeyColumns] = columns();
  out[kKeyContent] = self.attr("content");
  return out;
}

// The document with the constraint's own `columns`.
inline py::dict rule_document(const py::object& self) {
  return rule_document(self, [&] { return self.attr("columns"); });
}

// The document of a two-column kind: its columns entry comes from the two name fields, not from
// `columns`.
inline py::dict two_column_document(const py::object& self) {
  return rule_document(self, [&] {
    return py::list(py::make_tuple(self.attr("source_column"), self.attr("target_column")));
  });
}

// content.get(key), or None for a document that carried no content at all.
inline py::object content_entry(const py::object& content, const char* key) {
  if (content.is_none()) return py::none();
  return content.attr("get")(key);
}

// value_counts.sort_index(), or the counts in their own order when the categories are of mixed
// types that cannot be ordered; `sorted` (when given) tells which of the two it is.
inline py::object ordered_counts(const py::object& value_counts, bool* sorted = nullptr) {
  if (sorted != nullptr) *sorted = true;
  try {
    return value_counts.attr("sort_index")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    if (sorted != nullptr) *sorted = false;
    return value_counts;
  }
}

// A category as a constraint's JSON document holds it (a mapping key or a stored value): texts,
// integers, booleans, None and finite floats stay; numpy scalars become the Python values they
// hold; non-finite floats, dates, durations and any other object become their str() text, which
// is also the text the category tests and pandas' date comparisons read. Without this a nullable
// or datetime column leaves numpy scalars or Timestamps that no JSON writer takes.
inline py::object document_value(py::handle value) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyUnicode_CheckExact(v) || PyBool_Check(v) || PyLong_CheckExact(v)) {
    return py::reinterpret_borrow<py::object>(value);
  }
  if (PyFloat_CheckExact(v)) {
    if (std::isfinite(PyFloat_AS_DOUBLE(v))) return py::reinterpret_borrow<py::object>(value);
    return py::str(value);
  }
  py::object np = import("numpy");
  if (py_isinstance(value, np.attr("generic")) && !py_isinstance(value, np.attr("datetime64")) &&
      !py_isinstance(value, np.attr("timedelta64"))) {
    py::object item = value.attr("item")();
    PyObject* i = item.ptr();
    if (i == Py_None || PyUnicode_CheckExact(i) || PyBool_Check(i) || PyLong_CheckExact(i) ||
        PyFloat_CheckExact(i)) {
      return document_value(item);
    }
  }
  if (PyUnicode_Check(v)) return py::str(value);
  if (PyFloat_Check(v)) return document_value(plain_float(value));
  return py::str(value);
}

// The text JSON makes of document_value(value) as a mapping key: what a category key of a
// document reads once it has been written and read back.
inline py::str document_key_text(py::handle value) {
  py::object v = document_value(value);
  PyObject* p = v.ptr();
  if (PyUnicode_Check(p)) return py::reinterpret_borrow<py::str>(v);
  if (p == Py_None) return py::str("null");
  if (PyBool_Check(p)) return py::str(p == Py_True ? "true" : "false");
  return py::repr(v);  // int and float keys are written as their repr()
}

// True for the values document_value leaves as they are.
inline bool is_document_value(py::handle value) {
  PyObject* v = value.ptr();
  if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
  return v == Py_None || PyUnicode_CheckExact(v) || PyBool_Check(v) || PyLong_CheckExact(v);
}

// [inf, -inf], for Series.isin.
inline py::list infinities() {
  py::list out;
  out.append(py::float_(HUGE_VAL));
  out.append(py::float_(-HUGE_VAL));
  return out;
}

// series without its non-finite values, by position (pandas counts infinities as values, not
// nulls). One infinite training value would otherwise stretch a learned range or distribution
// to infinity and leave `Infinity` in the document. Columns that cannot hold one are returned
// as they are.
inline py::object without_infinities(const py::object& series) {
  const char kind =
      py::str(series.attr("dtype").attr("kind")).cast<std::string>().at(0);  // 'f', 'O', ...
  if (kind != 'f' && kind != 'O') return series;
  // series.iloc[~series.isin([inf, -inf]).to_numpy(dtype=bool)]
  py::object infinite =
      series.attr("isin")(infinities()).attr("to_numpy")("dtype"_a = py::dtype::of<bool>());
  if (!truthy(infinite.attr("any")())) return series;
  return series.attr("iloc")[infinite.attr("__invert__")()];
}

using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// `codes, uniques = pd.factorize(values)`: one hash pass; nulls get code -1.
struct Coded {
  Int64Array codes;
  py::list uniques;
};

inline Coded factorize(const py::object& values) {
  py::tuple result = import("pandas").attr("factorize")(values);
  Coded coded;
  coded.codes = ensure_array<std::int64_t, py::array::c_style | py::array::forcecast>(result[0]);
  coded.uniques = result[1].attr("tolist")();
  return coded;
}

inline bool any_marked(const std::vector<std::uint8_t>& marks) {
  for (std::uint8_t m : marks) {
    if (m != 0) return true;
  }
  return false;
}

// result_df.loc[result_df["scoring_id"].isin(payload["scoring_id"][marked]), self.id] = 1, with
// the payload rows taken by position so that repeated row labels cannot widen or narrow the marks
// (`marks` holds one flag per checked row).
// A result frame without the constraint's column gets it in one step. The single-column and
// grouped range kinds mark through bound_kinds::mark_violations instead, which always assigns
// through `loc` (so an empty result frame raises as pandas raises there) and looks integer ids up
// with numpy.isin: the two are kept apart because they differ on such frames.
inline void mark_result_rows(const py::object& self, const rows::PayloadRows& checked,
                             const py::object& result_df, const std::vector<std::uint8_t>& marks) {
  rows::Positions positions = checked.positions_of(marks);
  // ids = payload["scoring_id"].to_numpy()[positions]
  py::object ids = checked.payload()[kScoringId].attr("to_numpy")().attr("take")(positions);
  py::object result_ids = result_df[kScoringId];
  py::object rows;
  if (auto members = rows::id_members(result_ids, ids)) {
    rows = std::move(*members);
  } else {
    // rows = result_df["scoring_id"].isin(ids)
    rows = result_ids.attr("isin")(ids);
  }
  py::object column = self.attr("id");
  if (!truthy(result_df.attr("columns").attr("__contains__")(column))) {
    // What the `loc` assignment below makes of a missing column (1.0 on the marked rows, NaN
    // elsewhere), built in one step.
    py::object np = import("numpy");
    result_df[column] = np.attr("where")(np.attr("asarray")(rows), 1.0, np.attr("nan"));
    return;
  }
  result_df.attr("loc")[py::make_tuple(rows, column)] = 1;
}

}  // namespace vk::pyglue::kinds

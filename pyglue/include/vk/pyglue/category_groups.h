// The categories a grouped constraint learns a target's values for. Its document keys them by
// their text, so categories that pandas keeps apart but that write one key there (the text "10"
// and the number 10, the text "true" and True) are one group when learned too: a constraint just
// learned then marks the rows that the same constraint read back marks.
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"

namespace vk::pyglue::kinds {

struct CategoryGroup {
  // The key the document holds: its first category's, in count order.
  py::object key;
  // The categories whose training rows the group holds, in count order.
  std::vector<py::object> members;
};

namespace groups_detail {

// Whether `index` may hold unequal categories that write one key: only an index of objects
// (numbers, booleans, times and durations of one dtype write unequal texts when unequal).
inline bool holds_objects(const py::object& index) {
  py::object dtype = py::getattr(index, "dtype", py::none());
  py::object kind = py::getattr(dtype, "kind", py::none());
  return !PyUnicode_CheckExact(kind.ptr()) || py::cast<std::string>(kind) == "O";
}

}  // namespace groups_detail

// The groups of the categories of `value_counts` (a count per category, most frequent first)
// whose counts together reach `threshold` (a total equal to it stays), in the order of their
// first category.
inline std::vector<CategoryGroup> frequent_groups(const py::object& value_counts,
                                                  double threshold) {
  // frequent = (~(value_counts < threshold)).to_numpy(dtype=bool): a category's own verdict.
  py::object below = value_counts.attr("__lt__")(threshold);
  py::array_t<bool, py::array::c_style | py::array::forcecast> frequent =
      below.attr("__invert__")().attr("to_numpy")("dtype"_a = py::dtype::of<bool>());
  py::object index = value_counts.attr("index");
  std::vector<CategoryGroup> kept;
  if (!groups_detail::holds_objects(index)) {
    // Each category is a group of its own: value_counts[frequent], by position.
    for (py::handle category : snapshot(value_counts[frequent].attr("index").attr("tolist")())) {
      kept.push_back({document_value(category), {py::reinterpret_borrow<py::object>(category)}});
    }
    return kept;
  }

  // Of one moment each: a category's text may run the caller's code.
  py::tuple categories = snapshot(index.attr("tolist")());
  py::tuple counts = snapshot(value_counts.attr("tolist")());
  const std::vector<std::uint8_t> alone(frequent.data(), frequent.data() + frequent.size());
  const std::size_t n = std::min({categories.size(), counts.size(), alone.size()});
  // The snapshot is ours alone and holds its items: they are read in place.
  auto category_at = [&](std::size_t i) { return PyTuple_GET_ITEM(categories.ptr(), i); };

  // Unequal texts are unequal keys: only categories of other kinds write a key that another
  // category writes too. Their key texts are read first; each text then joins the group its own
  // text names, if any.
  std::vector<std::size_t> group_at(n);
  std::vector<std::size_t> sizes;  // categories per group
  py::dict group_of;               // key text of a category that is no text -> its group
  for (std::size_t i = 0; i < n; ++i) {
    if (PyUnicode_CheckExact(category_at(i))) continue;
    // As an exact str: the lookups compare texts alone and run no caller's code.
    py::str text = exact_text(document_key_text(category_at(i)));
    PyObject* hit = PyDict_GetItemWithError(group_of.ptr(), text.ptr());
    if (hit == nullptr) {
      if (PyErr_Occurred() != nullptr) throw py::error_already_set();
      group_of[text] = py::int_(sizes.size());
      group_at[i] = sizes.size();
      sizes.push_back(1);
    } else {
      group_at[i] = py::cast<std::size_t>(hit);
      ++sizes[group_at[i]];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* category = category_at(i);
    if (!PyUnicode_CheckExact(category)) continue;
    PyObject* hit = group_of.empty() ? nullptr : PyDict_GetItemWithError(group_of.ptr(), category);
    if (hit == nullptr) {
      if (PyErr_Occurred() != nullptr) throw py::error_already_set();
      group_at[i] = sizes.size();
      sizes.push_back(1);
    } else {
      group_at[i] = py::cast<std::size_t>(hit);
      ++sizes[group_at[i]];
    }
  }

  // A group of several categories is frequent by their total count.
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<py::object> totals(sizes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = group_at[i];
    if (sizes[g] == 1) continue;
    py::handle count = PyTuple_GET_ITEM(counts.ptr(), i);
    totals[g] = totals[g] ? totals[g] + count : py::reinterpret_borrow<py::object>(count);
  }
  py::float_ limit(threshold);
  std::vector<std::size_t> slot(sizes.size(), kNone);
  std::vector<bool> seen(sizes.size(), false);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = group_at[i];
    if (seen[g]) continue;
    seen[g] = true;
    bool keep = alone[i] != 0;
    if (sizes[g] > 1) {
      const int is_below = PyObject_RichCompareBool(totals[g].ptr(), limit.ptr(), Py_LT);
      if (is_below < 0) throw py::error_already_set();
      keep = is_below == 0;
    }
    if (!keep) continue;
    slot[g] = kept.size();
    kept.push_back({document_value(category_at(i)), {}});
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = slot[group_at[i]];
    if (s != kNone) kept[s].members.push_back(py::reinterpret_borrow<py::object>(category_at(i)));
  }
  return kept;
}

}  // namespace vk::pyglue::kinds

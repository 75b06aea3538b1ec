// The categories a grouped constraint learns a target's values for. Its document keys them by
// their text, so categories that pandas keeps apart but that write one key there (the text "10"
// and the number 10, the text "true" and True) are one group when learned too: a constraint just
// learned then marks the rows that the same constraint read back marks.
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"

namespace vk::pyglue::kinds {

struct CategoryGroup {
  // The key the document holds: its first category's, in count order.
  py::object key;
  // The categories whose training rows the group holds, in count order.
  std::vector<py::object> members;
};

// The groups of the categories of `value_counts` (a count per category, most frequent first)
// whose counts together reach `threshold` (a total equal to it stays), in the order of their
// first category.
inline std::vector<CategoryGroup> frequent_groups(const py::object& value_counts,
                                                  double threshold) {
  // Of one moment each: a category's text may run the caller's code.
  py::tuple categories = snapshot(value_counts.attr("index").attr("tolist")());
  py::tuple counts = snapshot(value_counts.attr("tolist")());
  const std::size_t n = std::min(categories.size(), counts.size());
  std::vector<CategoryGroup> groups;
  std::vector<py::object> totals;
  py::dict group_of;  // key text -> position in groups
  for (std::size_t i = 0; i < n; ++i) {
    // As an exact str: the lookup compares texts alone and runs no caller's code.
    py::str text = exact_text(document_key_text(categories[i]));
    PyObject* hit = PyDict_GetItemWithError(group_of.ptr(), text.ptr());
    if (hit == nullptr) {
      if (PyErr_Occurred() != nullptr) throw py::error_already_set();
      group_of[text] = py::int_(groups.size());
      groups.push_back({document_value(categories[i]), {categories[i]}});
      totals.push_back(counts[i]);
      continue;
    }
    const auto g = py::cast<std::size_t>(hit);
    groups[g].members.push_back(categories[i]);
    py::object count = counts[i];
    totals[g] = totals[g] + count;
  }
  py::float_ limit(threshold);
  std::vector<CategoryGroup> kept;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const int below = PyObject_RichCompareBool(totals[g].ptr(), limit.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below == 0) kept.push_back(std::move(groups[g]));
  }
  return kept;
}

}  // namespace vk::pyglue::kinds

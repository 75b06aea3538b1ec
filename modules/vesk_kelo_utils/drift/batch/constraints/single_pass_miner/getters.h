// Parts of the driver-side getters that the assembly of constraints from merged counts shares
// with them, so that both build the same objects.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "common.h"

namespace vk::single_pass_miner {

py::list one_item_list(py::object item);

// get_constraint_id of the constraint's name and columns.
py::object id_for(const py::object& constraint);

// {"source_value": source, "target_values": rare ascending}. Sorted on the values as counted; then
// a decimal category becomes the key get_processed_key makes of it (its text, scale kept), which
// a payload's decimal meets as the pair check compares it, and every other category stays as
// counted.
py::dict rare_combination(const py::object& source, const py::list& rare);

// New records {"min", "max", "count"}, one per distinct pair of bounds, counts summed; raises for
// a record whose count or bounds cannot stand for rows.
py::list fold_repeated_buckets(const py::list& records);

// Joins the ranges of one category whose gaps are at most buffer x (their span), the threshold
// rounded up for an integer column, then drops joined ranges holding at most 0.5 % of the rows.
py::list merge(const py::list& y, bool is_integer, double buffer);

// One range constraint per (column, {lower bound: rows}), in order, with the getter's log lines
// from the first column on.
py::list value_span_constraints(const std::vector<std::pair<py::object, py::dict>>& columns);

}  // namespace vk::single_pass_miner

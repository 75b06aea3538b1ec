// The one-pass counter's plan: the partition function's plan of the same miner, which categories
// of each categorical column it keeps, the tallies it fills and where each column sits in a
// record batch.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "partition_plan.h"

namespace vk::single_pass_miner {

// A categorical column as the pass reads it: every category that occurs gets an id when a pair
// counts the column, only the frequent ones when the categorical-numeric counts alone read it.
struct PassCategoryColumn {
  Py_ssize_t position;  // in the miner's columns
  bool all_values = false;
  py::object frequent;  // frequent-category lookup; none when no categorical-numeric count reads it
};

// One (categorical, bucketed numeric) tally; indices into the base plan's lists.
struct PassGrouped {
  std::size_t column;       // into PassPlan::categories
  std::size_t categorical;  // into Plan::categorical
  std::size_t numeric;      // into Plan::numeric
  std::size_t bucket;       // into Plan::bucket_columns
};

struct PassPair {
  std::size_t source_column;  // into PassPlan::categories; the names are Plan::pairs'
  std::size_t target_column;
};

// The partition function's plan of the same miner, and what the pass reads and tallies.
struct PassPlan {
  Plan base;
  std::vector<PassCategoryColumn> categories;
  std::vector<std::size_t> grouped_sources;  // columns whose frequent categories are ranked
  std::vector<PassGrouped> grouped;
  std::vector<PassPair> pairs;
  py::list read;  // names of the columns read, each once, in the miner's column order
  // Per bucket column and per categorical column, its column in a record batch (in `read`).
  std::vector<Py_ssize_t> bucket_read;
  std::vector<Py_ssize_t> category_read;
  // What tells this miner's counts from another's: its columns' names, its bounds and its
  // frequent categories.
  uint64_t fingerprint = 0;
};

PassPlan make_pass_plan(const py::object& miner);

}  // namespace vk::single_pass_miner

// The plan of one call of the partition function: where the bucket and categorical columns sit
// in a row and what each count reads, made once from the miner's fields. The one-pass counter
// derives its own plan from it, and both roads write their records with the same helpers.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "vk/native/chunk_counts.h"

namespace vk::single_pass_miner {

namespace native = vk::native;

// The columns a call reads: bucket indices as numbers, categories as codes (row positions).
struct ColumnNeeds {
  std::vector<std::pair<Py_ssize_t, py::object>> numbers;  // (position, name)
  std::vector<Py_ssize_t> categories;

  void add_number(Py_ssize_t position, const py::object& name) {
    for (const auto& known : numbers) {
      if (known.first == position) return;
    }
    numbers.emplace_back(position, name);
  }
  void add_category(Py_ssize_t position) {
    if (std::find(categories.begin(), categories.end(), position) == categories.end()) {
      categories.push_back(position);
    }
  }
};

// name -> position in the row, as a data frame built with those column names finds it.
class ColumnIndex {
 public:
  explicit ColumnIndex(const py::object& columns) {
    Py_ssize_t j = 0;
    for (py::handle name : columns) {
      if (!positions_.contains(name)) positions_[name] = py::int_(j);
      ++j;
    }
    width_ = j;
  }

  Py_ssize_t width() const { return width_; }

  Py_ssize_t operator()(py::handle name) const {
    if (!positions_.contains(name)) glue::raise(PyExc_KeyError, py::make_tuple(name));
    return positions_[name].cast<Py_ssize_t>();
  }

 private:
  py::dict positions_;
  Py_ssize_t width_ = 0;
};

struct BucketColumnPlan {
  py::object name;
  Py_ssize_t position;
  std::string key;
};

// One numeric column of the categorical-numeric counts.
struct NumericPlan {
  py::object name;
  // Position of its bucket column in the row; -1 when that column is not bucketed.
  Py_ssize_t bucket_position = -1;
  py::object bucket_name;
  bool is_integer = false;
  // Its bounds list as given (what the pass's fingerprint names), its pairs as read once and, per
  // pair, its range record {"min", "max", "count": 0}, each looked up when first needed; a
  // chunk's records are copies of these with their counts.
  py::object bounds;
  py::tuple bound_pairs;
  std::vector<py::object> ranges;
};

struct CategoricalPlan {
  py::object name;
  Py_ssize_t position;
  py::object frequent;  // a set of the frequent categories, or the list when they are unhashable
};

struct PairPlan {
  py::object source;
  py::object target;
  Py_ssize_t source_position;
  Py_ssize_t target_position;
};

struct Plan {
  std::vector<BucketColumnPlan> bucket_columns;
  std::vector<CategoricalPlan> categorical;
  std::vector<NumericPlan> numeric;
  std::vector<PairPlan> pairs;
  ColumnNeeds needs;
  Py_ssize_t width = 0;  // fields of a row
};

// The plan of `self` (a miner) over rows laid out as `index` says.
Plan make_plan(const py::object& self, const ColumnIndex& index);

// A bucketed numeric column's bounds list, looked up once per plan.
void load_bounds(const py::object& self, NumericPlan& numeric);

// The range record of bucket k of a numeric column, made by Range once per bucket and call.
const py::object& bucket_range(NumericPlan& numeric, std::size_t k);

// The records of (bucket index, rows) as pandas' to_json(orient="records") writes them.
py::str value_span_text(const BucketColumnPlan& column, const native::BucketCodes& codes);

// A copy of a bucket's range record holding the chunk's count.
py::object range_record(const py::object& range, const py::str& count_key, std::int64_t rows);

}  // namespace vk::single_pass_miner

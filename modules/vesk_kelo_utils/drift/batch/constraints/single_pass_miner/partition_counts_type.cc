/*
 * Numbers the distinct categories of a column from 0 and folds one set of partition counts into
 * another. An id indexes a column's value list and its frequent flags alike, while a dict leads
 * from the value back to the id. Since two partitions may number the same category differently, a
 * merge first translates the other side's ids into its own, then hands that translation to the
 * tallies that are keyed by id. Empty counts come from a plan, and their fingerprint and column
 * slots travel with them so that a later merge can tell whether both sides belong together.
 */
#include "partition_counts_type.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vk::single_pass_miner {
namespace {

constexpr const char* kCountsMismatch = "Partition counts of different miners cannot be merged";
constexpr const char* kTooManyCategories = "A column holds more categories than can be counted";

}  // namespace

int32_t CategoryIds::find(py::handle value) const {
  if (!ids_) return -1;
  PyObject* id = PyDict_GetItemWithError(ids_.ptr(), value.ptr());
  if (id != nullptr) return static_cast<int32_t>(PyLong_AsLong(id));
  // A null result means either a missing key or a raised comparison or hash; only the pending
  // error tells them apart.
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  return -1;
}

// A known category keeps the flag it was first added with, and is_frequent is then ignored. A new
// one gets the current size as its id, so ids stay dense and follow the order of adding.
int32_t CategoryIds::add(py::handle value, bool is_frequent) {
  const int32_t known = find(value);
  if (known >= 0) return known;
  // Ids are int32, as Arrow's dictionary indices are.
  if (frequent.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    glue::raise(PyExc_OverflowError, py::make_tuple(kTooManyCategories));
  }
  if (!ids_) {
    values_ = py::list();
    ids_ = py::dict();
  }
  const auto next = static_cast<int32_t>(frequent.size());
  py::int_ next_id(next);
  // The dict goes first because it hashes the value: an unhashable one raises here, before the
  // list or the flags have grown out of step.
  if (PyDict_SetItem(ids_.ptr(), value.ptr(), next_id.ptr()) != 0) throw py::error_already_set();
  if (PyList_Append(values_.ptr(), value.ptr()) != 0) throw py::error_already_set();
  frequent.push_back(is_frequent ? 1 : 0);
  return next;
}

// The containers are new but the category objects in them are shared. A column without categories
// keeps its null containers, which find and add both expect.
CategoryIds CategoryIds::copy() const {
  CategoryIds out;
  if (ids_) {
    // list(values), dict(ids)
    out.values_ = py::reinterpret_steal<py::object>(PySequence_List(values_.ptr()));
    if (!out.values_) throw py::error_already_set();
    out.ids_ = py::reinterpret_steal<py::object>(PyDict_Copy(ids_.ptr()));
    if (!out.ids_) throw py::error_already_set();
  }
  out.frequent = frequent;
  out.first = first;
  return out;
}

PartitionCounts PartitionCounts::copy() const {
  PartitionCounts out;
  out.rows = rows;
  out.buckets = buckets;
  for (const CategoryIds& column : categories) out.categories.push_back(column.copy());
  out.grouped = grouped;
  out.grouped_columns = grouped_columns;
  out.pairs = pairs;
  out.pair_columns = pair_columns;
  out.fingerprint = fingerprint;
  return out;
}

PartitionCounts PartitionCounts::For(const PassPlan& plan) {
  PartitionCounts counts;
  counts.fingerprint = plan.fingerprint;
  counts.buckets.resize(plan.base.bucket_columns.size());
  counts.categories.resize(plan.categories.size());
  for (const PassGrouped& grouped : plan.grouped) {
    // One tally per grouped entry, sized by the number of ranges of its numeric column;
    // grouped_columns grows in step, so index k means the same entry in both.
    counts.grouped.emplace_back(
        static_cast<int64_t>(plan.base.numeric[grouped.numeric].ranges.size()));
    counts.grouped_columns.push_back(grouped.column);
  }
  for (const PassPair& pair : plan.pairs) {
    counts.pairs.emplace_back();
    counts.pair_columns.emplace_back(pair.source_column, pair.target_column);
  }
  return counts;
}

void PartitionCounts::check_same_shape(const PartitionCounts& other) const {
  bool same = other.fingerprint == fingerprint && other.buckets.size() == buckets.size() &&
              other.categories.size() == categories.size() &&
              other.grouped_columns == grouped_columns && other.pair_columns == pair_columns;
  // Reached only when grouped_columns are equal, hence equally long, which keeps other.grouped[k]
  // within range.
  for (std::size_t k = 0; same && k < grouped.size(); ++k) {
    same = grouped[k].bounds() == other.grouped[k].bounds();
  }
  if (!same) glue::raise_value_error(kCountsMismatch);
}

void PartitionCounts::merge(const PartitionCounts& other) {
  check_same_shape(other);
  // Their ids in ours; a category we do not hold yet gets the next free id, but is only added
  // once nothing can fail any more (looking a category up runs its __eq__, which may raise).
  std::vector<std::vector<int32_t>> remaps(categories.size());
  std::vector<std::vector<std::size_t>> added(categories.size());
  for (std::size_t k = 0; k < categories.size(); ++k) {
    const CategoryIds& theirs = other.categories[k];
    // New categories of this column with their provisional ids, so that values comparing equal
    // share one id.
    py::dict fresh;
    auto next = static_cast<int32_t>(categories[k].size());
    for (std::size_t id = 0; id < theirs.size(); ++id) {
      py::object value = theirs.value(id);
      const int32_t known = categories[k].find(value);
      if (known >= 0) {
        remaps[k].push_back(known);
        continue;
      }
      PyObject* mine = PyDict_GetItemWithError(fresh.ptr(), value.ptr());
      if (PyErr_Occurred() != nullptr) throw py::error_already_set();
      if (mine != nullptr) {
        remaps[k].push_back(static_cast<int32_t>(PyLong_AsLong(mine)));
        continue;
      }
      if (PyDict_SetItem(fresh.ptr(), value.ptr(), py::int_(next).ptr()) != 0) {
        throw py::error_already_set();
      }
      // With ours a=0, b=1 and theirs b=0, c=1, d=2, next starts at 2, the remap becomes 1, 2, 3
      // and added holds their ids 1 and 2.
      remaps[k].push_back(next++);
      added[k].push_back(id);
    }
  }
  native::CheckSum(rows, other.rows);
  for (std::size_t k = 0; k < buckets.size(); ++k) buckets[k].CheckMerge(other.buckets[k]);
  for (std::size_t k = 0; k < grouped.size(); ++k) {
    grouped[k].CheckMerge(other.grouped[k], remaps[grouped_columns[k]]);
  }
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& [source, target] = pair_columns[k];
    pairs[k].CheckMerge(other.pairs[k], remaps[source], remaps[target]);
  }

  rows += other.rows;
  for (std::size_t k = 0; k < buckets.size(); ++k) buckets[k].Merge(other.buckets[k]);
  for (std::size_t k = 0; k < categories.size(); ++k) {
    const CategoryIds& theirs = other.categories[k];
    // Added in the order the provisional ids were given out, so add returns the very ids the remap
    // already names. This has to precede the merges below, which use those ids.
    for (std::size_t id : added[k]) categories[k].add(theirs.value(id), theirs.frequent[id] != 0);
    categories[k].first.Merge(theirs.first, remaps[k]);
  }
  for (std::size_t k = 0; k < grouped.size(); ++k) {
    grouped[k].Merge(other.grouped[k], remaps[grouped_columns[k]]);
  }
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& [source, target] = pair_columns[k];
    pairs[k].Merge(other.pairs[k], remaps[source], remaps[target]);
  }
}

}  // namespace vk::single_pass_miner

// The counts of the one-pass counter, of one partition or of several merged: what a merged
// result holds is read from here by whatever turns it into partial results or constraints.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "pass_plan.h"
#include "vk/native/partition_counts.h"

namespace vk::single_pass_miner {

// Ids of one categorical column's categories within a partition, or within merged partitions.
struct CategoryIds {
  std::vector<uint8_t> frequent;  // by id
  native::FirstSeen first;        // where the frequent categories first occur

  std::size_t size() const { return frequent.size(); }

  // The value of category `id` (below size()): the first value met.
  py::object value(std::size_t id) const {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values_.ptr(), id));
  }
  // The id of `value`, -1 when it is not known; raises what comparing values raises.
  int32_t find(py::handle value) const;
  // The id of `value`, a new one (with its frequent flag) when it is not known yet.
  int32_t add(py::handle value, bool is_frequent);
  // A copy whose containers are its own.
  CategoryIds copy() const;

 private:
  // Made with the first category, so that a column without any costs no Python object.
  py::object values_;  // list: by id
  py::object ids_;     // dict: value -> id
};
// What a pass counted, of one partition or of several merged. The tallies follow the plan of the
// miner that made them; the column slots they read are kept with them, so merging needs no plan.
struct PartitionCounts {
  int64_t rows = 0;
  std::vector<native::BucketTally> buckets;
  std::vector<CategoryIds> categories;               // per PassPlan::categories
  std::vector<native::CategoryBucketTally> grouped;  // per PassPlan::grouped
  std::vector<std::size_t> grouped_columns;
  std::vector<native::PairTally> pairs;  // per PassPlan::pairs
  std::vector<std::pair<std::size_t, std::size_t>> pair_columns;
  uint64_t fingerprint = 0;  // the plan's: counts of another miner of the same shape differ here

  // Empty tallies of the plan.
  static PartitionCounts For(const PassPlan& plan);

  // Raises unless `other` has the tallies of the same plan: one miner's counts.
  void check_same_shape(const PartitionCounts& other) const;

  // All or nothing: every category lookup and every sum is checked before anything changes, so a
  // merge that raises leaves these counts as they were.
  void merge(const PartitionCounts& other);

  // A copy to change while others read these counts: its category containers are its own.
  PartitionCounts copy() const;
};

// What a _PartitionCounts instance holds: counts that never change once held. A reader pins them
// for as long as it reads, calling Python meanwhile (which lets other threads run); a writer
// builds new counts and then replaces the pointer. So no reader ever sees counts change under
// it, and a writer never frees what a reader still reads.
struct HeldCounts {
  std::shared_ptr<const PartitionCounts> counts;
};
}  // namespace vk::single_pass_miner

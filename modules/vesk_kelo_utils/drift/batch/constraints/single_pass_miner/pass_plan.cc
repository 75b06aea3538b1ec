#include "pass_plan.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vk::single_pass_miner {
namespace {

std::size_t category_slot(PassPlan& plan, Py_ssize_t position) {
  for (std::size_t k = 0; k < plan.categories.size(); ++k) {
    if (plan.categories[k].position == position) return k;
  }
  plan.categories.push_back({position, false, py::none()});
  return plan.categories.size() - 1;
}

}  // namespace

PassPlan make_pass_plan(const py::object& miner) {
  py::object columns = miner.attr("columns");
  PassPlan plan;
  plan.base = make_plan(miner, ColumnIndex(columns));
  Plan& base = plan.base;
  // The bucket column of each bucketed numeric column.
  std::vector<std::optional<std::size_t>> numeric_bucket(base.numeric.size());
  for (std::size_t n = 0; n < base.numeric.size(); ++n) {
    NumericPlan& numeric = base.numeric[n];
    if (numeric.bucket_position < 0) continue;
    for (std::size_t b = 0; b < base.bucket_columns.size(); ++b) {
      if (base.bucket_columns[b].position == numeric.bucket_position) {
        numeric_bucket[n] = b;
        break;
      }
    }
    load_bounds(miner, numeric);
  }
  const bool any_bucketed = std::any_of(numeric_bucket.begin(), numeric_bucket.end(),
                                        [](const auto& bucket) { return bucket.has_value(); });
  for (std::size_t c = 0; any_bucketed && c < base.categorical.size(); ++c) {
    const std::size_t slot = category_slot(plan, base.categorical[c].position);
    plan.categories[slot].frequent = base.categorical[c].frequent;
    plan.grouped_sources.push_back(slot);
    for (std::size_t n = 0; n < base.numeric.size(); ++n) {
      if (numeric_bucket[n]) plan.grouped.push_back({slot, c, n, *numeric_bucket[n]});
    }
  }
  for (const PairPlan& pair : base.pairs) {
    const std::size_t source = category_slot(plan, pair.source_position);
    const std::size_t target = category_slot(plan, pair.target_position);
    plan.categories[source].all_values = true;
    plan.categories[target].all_values = true;
    plan.pairs.push_back({source, target});
  }
  std::unordered_map<Py_ssize_t, Py_ssize_t> read_at;  // position in columns -> in a batch
  for (const BucketColumnPlan& column : base.bucket_columns) read_at[column.position] = -1;
  for (const PassCategoryColumn& column : plan.categories) read_at[column.position] = -1;
  Py_ssize_t position = 0;
  for (py::handle name : columns) {
    auto found = read_at.find(position++);
    if (found == read_at.end() || found->second >= 0) continue;
    found->second = static_cast<Py_ssize_t>(py::len(plan.read));
    plan.read.append(name);
  }
  for (const BucketColumnPlan& column : base.bucket_columns) {
    plan.bucket_read.push_back(read_at[column.position]);
  }
  for (const PassCategoryColumn& column : plan.categories) {
    plan.category_read.push_back(read_at[column.position]);
  }
  return plan;
}

}  // namespace vk::single_pass_miner

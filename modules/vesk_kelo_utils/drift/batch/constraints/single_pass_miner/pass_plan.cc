#include "pass_plan.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vk/native/counts_codec.h"

namespace vk::single_pass_miner {
namespace {

std::size_t category_slot(PassPlan& plan, Py_ssize_t position) {
  for (std::size_t k = 0; k < plan.categories.size(); ++k) {
    if (plan.categories[k].position == position) return k;
  }
  plan.categories.push_back({position, false, py::none()});
  return plan.categories.size() - 1;
}

// The names of what each tally counts, the bounds of every bucketed column and the frequent
// categories of every categorical column, in the order of the tallies.
uint64_t fingerprint(const PassPlan& plan) {
  const Plan& base = plan.base;
  py::list buckets;
  for (const BucketColumnPlan& column : base.bucket_columns) buckets.append(column.name);
  py::list categories;
  for (const PassCategoryColumn& column : plan.categories) {
    categories.append(py::make_tuple(column.position, column.all_values));
  }
  // Each bucketed column's bounds once, however many categorical columns it is paired with.
  py::list numerics;
  for (const NumericPlan& numeric : base.numeric) {
    numerics.append(py::make_tuple(numeric.name,
                                   numeric.bucket_name ? numeric.bucket_name : py::none(),
                                   numeric.bounds ? numeric.bounds : py::none()));
  }
  // The frequent categories decide which categories the grouped tallies count; their texts are
  // sorted, as a set's order differs from one process to the next.
  py::object builtins = glue::import("builtins");
  py::list frequent;
  for (const CategoricalPlan& column : base.categorical) {
    // sorted(map(repr, column.frequent))
    py::object texts = builtins.attr("map")(builtins.attr("repr"), column.frequent);
    frequent.append(py::make_tuple(column.name, builtins.attr("sorted")(texts)));
  }
  py::list grouped;
  for (const PassGrouped& tally : plan.grouped) {
    grouped.append(py::make_tuple(base.categorical[tally.categorical].name, tally.numeric));
  }
  py::list pairs;
  for (const PairPlan& pair : base.pairs) pairs.append(py::make_tuple(pair.source, pair.target));
  const std::string text =
      py::repr(py::make_tuple(buckets, categories, numerics, frequent, grouped, pairs))
          .cast<std::string>();
  return native::Fingerprint(text);
}

}  // namespace

PassPlan make_pass_plan(const py::object& miner) {
  // Read once: the positions the plan finds and the names it reads at them come from one list,
  // whatever a caller's code does to the miner's meanwhile.
  py::tuple columns = glue::snapshot(miner.attr("columns"));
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
  plan.fingerprint = fingerprint(plan);
  return plan;
}

}  // namespace vk::single_pass_miner

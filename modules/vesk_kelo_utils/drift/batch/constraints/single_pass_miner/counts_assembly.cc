// The learner's constraints built from the merged counts of the one-pass counter.
//
// The getters take partial results, one Python record per category and bucket; at a thousand
// columns those records alone outgrow the driver. Here the same constraints come from the native
// tallies: sums stay native integers, each category's ranges are folded and merged in double
// precision, and Python objects are made only for what the constraints hold (their ranges, rare
// combinations and category keys). What the getters would compute from `partials` is reproduced
// exactly: the same sums, the same floating-point operations in the same order, the same order of
// categories (from the chunk ranks the counts carry) and the same log lines.

#include "counts_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "category_order.h"
#include "common.h"
#include "getters.h"
#include "partition_counts_state.h"
#include "partition_counts_type.h"
#include "pass_plan.h"
#include "vk/native/chunk_counts.h"
#include "vk/native/partition_counts.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

using namespace pybind11::literals;

namespace vk::single_pass_miner {
namespace {

constexpr const char* kValueSpanDoc =
    "The numeric range constraints (ValueSpanRule) of the merged _PartitionCounts of all "
    "partitions and the bucket bounds per column: what get_value_span_rules returns for the "
    "pass's partial results. Raises TypeError for anything else than _PartitionCounts and "
    "ValueError for counts of another miner.";
constexpr const char* kGroupedDoc =
    "The categorical-numeric range constraints (CategoricalValueSpanRule) of the merged "
    "_PartitionCounts of all partitions: what get_grouped_span_rules returns for the pass's "
    "partial results. Raises TypeError for anything else than _PartitionCounts and ValueError "
    "for counts of another miner.";
constexpr const char* kPairDoc =
    "The categorical pair frequency constraints (PairFrequencyRule) of the merged "
    "_PartitionCounts of all partitions: what get_pair_frequency_rules returns for the pass's "
    "partial results. Raises TypeError for anything else than _PartitionCounts and ValueError "
    "for counts of another miner.";

constexpr const char* kCategoricalValueSpanRule = "CategoricalValueSpanRule";
constexpr const char* kPairFrequencyRule = "PairFrequencyRule";

// Integer bounds up to this size keep every sum of two bounds and a threshold exact in doubles.
constexpr long long kExactInteger = 1LL << 50;

constexpr const char* kSumOverflow = "Partition counts overflow when added up";

// a + b of two counts. The getters add Python integers, which never wrap; a sum past what a
// count holds is refused, as a merge past it is.
int64_t add_counts(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error(kSumOverflow);
  return sum;
}

// A constraint of a column pair, filled in the getters' order.
py::object pair_constraint(const char* kind, const py::object& source, const py::object& target,
                           const char* key, const py::object& value) {
  glue::log_info(logger(), glue::format(kColumnsPairLog, source, target));
  py::object constraint = global(kind)();
  constraint.attr("source_column") = source;
  constraint.attr("target_column") = target;
  constraint.attr("columns") = py::list(py::make_tuple(source, target));
  constraint.attr("id") = id_for(constraint);
  py::object content = constraint.attr("content");
  content[kSourceColumn] = source;
  content[kTargetColumn] = target;
  content[key] = value;
  constraint.attr("constraint_learned") = true;
  return constraint;
}

// Indices of the plan's entries (grouped tallies or pairs) under each (source, target) of names,
// in order of first appearance: the getters gather partial results by their names.
template <typename Names>
std::vector<std::vector<std::size_t>> by_names(std::size_t entries, Names names) {
  std::vector<std::vector<std::size_t>> groups;
  py::dict index;
  for (std::size_t k = 0; k < entries; ++k) {
    const auto [source, target] = names(k);
    py::tuple key = py::make_tuple(source, target);
    if (!index.contains(key)) {
      index[key] = py::int_(groups.size());
      groups.emplace_back();
    }
    groups[index[key].cast<std::size_t>()].push_back(k);
  }
  return groups;
}

// ---------------------------------------------------------------------------------------------
// Numeric ranges

// A bucket index as a partial result writes it ("3.0"), so that int() of what is read back is
// the index truncated; other indices are written by pandas.
bool written_plainly(double index) { return index == std::floor(index) && std::fabs(index) < 1e15; }

// Rows per int(bucket index) of one bucket column. Returns whether any row had an index that
// names a bucket, as the getters' table holds the column then.
bool count_indices(const BucketColumnPlan& column, const native::BucketTally& tally,
                   std::map<long long, int64_t>& counted) {
  bool named = false;
  native::BucketCodes odd;
  for (const auto& [index, rows] : tally.Ascending()) {
    if (!written_plainly(index)) {
      odd.values.push_back(index);
      odd.counts.push_back(rows);
      continue;
    }
    named = true;
    int64_t& cell = counted[static_cast<long long>(index)];
    cell = add_counts(cell, rows);
  }
  if (odd.values.empty()) return named;
  // Indices with a fraction, an exponent or no finite value: read back from pandas' own text
  // of them, as the getters read the partial results.
  py::object records = glue::import("json").attr("loads")(value_span_text(column, odd));
  const py::str counts_key(kCounts);
  std::size_t k = 0;
  for (py::handle record : records) {
    const int64_t rows = odd.counts[k++];
    py::object value;
    for (py::handle key : record) {
      if (!glue::py_eq(key, counts_key)) {
        value = record[key];
        break;
      }
    }
    if (!value || value.is_none()) continue;
    if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) continue;
    named = true;
    int overflow = 0;
    const long long index = PyLong_AsLongLongAndOverflow(py::int_(value).ptr(), &overflow);
    if (index == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow == 0) {  // past any bounds list otherwise
      int64_t& cell = counted[index];
      cell = add_counts(cell, rows);
    }
  }
  return named;
}

py::list value_span_rules(py::object self, py::object counts_object, py::object buckets) {
  const PassPlan plan = make_pass_plan(self.attr("miner"));
  const std::shared_ptr<const PartitionCounts> pinned = merged_counts(counts_object, plan);
  const PartitionCounts& counts = *pinned;
  log_phase(kStartLog, kValueSpanGetter);
  py::object primitive = global("get_primitive_value");
  std::vector<std::pair<py::object, py::dict>> columns;
  for (auto item : buckets.attr("items")()) {
    py::tuple name_bounds = py::reinterpret_borrow<py::tuple>(item);
    py::object name = name_bounds[0];
    py::object bounds = name_bounds[1];
    py::object bucket_column = py::str(kBucketColumn).format(name);
    std::map<long long, int64_t> counted;
    bool named = false;
    // No partial result at all when no row was counted.
    for (std::size_t k = 0; counts.rows > 0 && k < plan.base.bucket_columns.size(); ++k) {
      const BucketColumnPlan& column = plan.base.bucket_columns[k];
      // Partial results name a bucket column by its text.
      if (!glue::py_eq(py::str(column.name), bucket_column)) continue;
      named = count_indices(column, counts.buckets[k], counted) || named;
    }
    // A column no chunk counted has no rows to learn a range from.
    if (!named) continue;
    const auto pairs = static_cast<long long>(py::len(bounds));
    py::dict ranges;
    for (const auto& [index, rows] : counted) {
      // The invalid-value bucket and any other index without bounds carry no range.
      if (index < 0 || index >= pairs) continue;
      ranges[primitive(bounds[py::int_(index)][py::int_(0)])] = py::int_(rows);
    }
    if (py::len(ranges) == 0) continue;
    columns.emplace_back(name, ranges);
  }

  return value_span_constraints(columns);
}

// ---------------------------------------------------------------------------------------------
// Categorical-numeric ranges

// A numeric column's bucket bounds as its range records hold them. `exact` when doubles give
// what Python's arithmetic on the bounds gives: plain finite floats, and integers small enough
// that a sum of a bound and a threshold stays exact; with min never above max.
struct BucketBounds {
  std::vector<PyObject*> lower;  // borrowed from the plan's range records
  std::vector<PyObject*> upper;
  std::vector<double> lower_value;
  std::vector<double> upper_value;
  bool exact = true;
};

std::optional<double> exact_bound(PyObject* value) {
  if (value == nullptr) return std::nullopt;
  if (PyFloat_CheckExact(value)) {
    const double bound = PyFloat_AS_DOUBLE(value);
    if (std::isfinite(bound)) return bound;
    return std::nullopt;
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long bound = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (bound == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow == 0 && std::llabs(bound) <= kExactInteger) return static_cast<double>(bound);
  }
  return std::nullopt;
}

BucketBounds bucket_bounds(NumericPlan& numeric) {
  BucketBounds out;
  for (std::size_t b = 0; b < numeric.ranges.size(); ++b) {
    const py::object& record = bucket_range(numeric, b);
    PyObject* lower = PyDict_GetItemString(record.ptr(), kMin);
    PyObject* upper = PyDict_GetItemString(record.ptr(), kMax);
    const std::optional<double> low = exact_bound(lower);
    const std::optional<double> high = exact_bound(upper);
    out.exact = out.exact && low && high && *low <= *high;
    out.lower.push_back(lower);
    out.upper.push_back(upper);
    out.lower_value.push_back(low.value_or(0.0));
    out.upper_value.push_back(high.value_or(0.0));
  }
  return out;
}

struct RangeRecord {
  double lower;
  double upper;
  PyObject* lower_object;
  PyObject* upper_object;
  int64_t count;
};

bool are_close(const RangeRecord& a_range, const RangeRecord& b_range, double threshold) {
  if (a_range.lower > b_range.upper + threshold) return false;
  if (a_range.upper + threshold < b_range.lower) return false;
  return true;
}

// The getters' merge of one category's distinct ranges, on doubles.
py::list merged_ranges(std::vector<RangeRecord> records, bool is_integer) {
  std::stable_sort(records.begin(), records.end(),
                   [](const RangeRecord& a, const RangeRecord& b) { return a.lower < b.lower; });
  double global_min = records.front().lower;
  double global_max = records.front().upper;
  for (const RangeRecord& record : records) {
    global_min = std::min(global_min, record.lower);
    global_max = std::max(global_max, record.upper);
  }
  double threshold = kRangeBuffer * (global_max - global_min);
  if (is_integer) threshold = std::ceil(threshold);
  std::vector<RangeRecord> joined;
  int64_t global_count = 0;
  for (const RangeRecord& record : records) {
    global_count = add_counts(global_count, record.count);
    if (joined.empty() || !are_close(joined.back(), record, threshold)) {
      joined.push_back(record);
      continue;
    }
    RangeRecord& last = joined.back();
    if (record.lower < last.lower) {
      last.lower = record.lower;
      last.lower_object = record.lower_object;
    }
    if (record.upper > last.upper) {
      last.upper = record.upper;
      last.upper_object = record.upper_object;
    }
    last.count = add_counts(last.count, record.count);
  }
  const double floor = kDiscardShare * static_cast<double>(global_count);
  py::list out;
  for (const RangeRecord& record : joined) {
    if (!(static_cast<double>(record.count) > floor)) continue;
    py::dict range;
    range[kMin] = py::handle(record.lower_object);
    range[kMax] = py::handle(record.upper_object);
    range[kCount] = py::int_(record.count);
    out.append(range);
  }
  return out;
}

// Where one category's rows of a column pair were counted: (grouped tally, category id) per
// partial result of the pair that carries the category.
using CategoryTallies = std::vector<std::pair<std::size_t, int32_t>>;

class GroupedAssembly {
 public:
  GroupedAssembly(PassPlan& plan, const PartitionCounts& counts)
      : plan_(plan),
        counts_(counts),
        keyed_(counts.categories.size()),
        bounds_(plan.base.numeric.size()) {}

  // The ranges mapping of one pair: category text -> merged ranges, in the order in which the
  // pair's partial results bring the categories.
  py::dict ranges(const std::vector<std::size_t>& tallies) {
    py::dict position;  // category text -> index in `keys`
    std::vector<py::object> keys;
    std::vector<CategoryTallies> members;
    std::optional<bool> is_integer;  // of the first partial result that carries a category
    for (std::size_t k : tallies) {
      const PassGrouped& grouped = plan_.grouped[k];
      const auto& keyed = keyed_categories(grouped.column);
      if (!keyed.empty() && !is_integer) {
        is_integer = plan_.base.numeric[grouped.numeric].is_integer;
      }
      for (const auto& [key, id] : keyed) {
        if (position.contains(key)) {
          members[position[key].cast<std::size_t>()].emplace_back(k, id);
          continue;
        }
        position[key] = py::int_(keys.size());
        keys.push_back(key);
        members.push_back({{k, id}});
      }
    }
    py::dict out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      out[keys[i]] = category_ranges(members[i], is_integer.value_or(false));
    }
    return out;
  }

 private:
  // The categories of a column that a partial result carries, by their text in the order of
  // their first chunk, with their ids. Of two categories with one text the later one's ranges
  // stand, at the earlier one's place, as in a mapping.
  const std::vector<std::pair<py::object, int32_t>>& keyed_categories(std::size_t column) {
    std::optional<std::vector<std::pair<py::object, int32_t>>>& keyed = keyed_[column];
    if (keyed) return *keyed;
    const CategoryIds& ids = counts_.categories[column];
    py::dict position;  // text -> index in `keyed`
    keyed.emplace();
    for (int32_t id : ids.first.Ordered()) {
      py::str key(ids.value(id));
      if (position.contains(key)) {
        (*keyed)[position[key].cast<std::size_t>()].second = id;
        continue;
      }
      position[key] = py::int_(keyed->size());
      keyed->emplace_back(key, id);
    }
    return *keyed;
  }

  const BucketBounds& bounds(std::size_t numeric) {
    if (!bounds_[numeric]) bounds_[numeric] = bucket_bounds(plan_.base.numeric[numeric]);
    return *bounds_[numeric];
  }

  py::list category_ranges(const CategoryTallies& members, bool is_integer) {
    bool exact = true;
    for (const auto& member : members)
      exact = exact && bounds(plan_.grouped[member.first].numeric).exact;
    if (!exact) return python_ranges(members, is_integer);
    // Repeated bounds folded into one record, in order of first appearance.
    std::vector<RangeRecord> distinct;
    std::map<std::pair<double, double>, std::size_t> position;
    for (const auto& [k, id] : members) {
      const BucketBounds& column = bounds(plan_.grouped[k].numeric);
      counts_.grouped[k].ForEachCell(id, [&](int64_t bucket, int64_t rows) {
        const auto b = static_cast<std::size_t>(bucket);
        const std::pair<double, double> key(column.lower_value[b], column.upper_value[b]);
        const auto found = position.find(key);
        if (found != position.end()) {
          RangeRecord& record = distinct[found->second];
          record.count = add_counts(record.count, rows);
          return;
        }
        position.emplace(key, distinct.size());
        distinct.push_back({key.first, key.second, column.lower[b], column.upper[b], rows});
      });
    }
    // A category without any bucketed row keeps an empty list, as in the getters.
    if (distinct.empty()) return py::list();
    return merged_ranges(std::move(distinct), is_integer);
  }

  // Bounds that doubles cannot stand for (a numpy or decimal number, an infinity, a NaN, min
  // above max): the getters' own fold and merge, on the records the partial results hold.
  py::list python_ranges(const CategoryTallies& members, bool is_integer) {
    const py::str count_key(kCount);
    py::list records;
    for (const auto& [k, id] : members) {
      NumericPlan& numeric = plan_.base.numeric[plan_.grouped[k].numeric];
      counts_.grouped[k].ForEachCell(id, [&](int64_t b, int64_t rows) {
        records.append(
            range_record(bucket_range(numeric, static_cast<std::size_t>(b)), count_key, rows));
      });
    }
    py::list distinct = fold_repeated_buckets(records);
    return distinct.empty() ? distinct : merge(distinct, is_integer, kRangeBuffer);
  }

  PassPlan& plan_;
  const PartitionCounts& counts_;
  std::vector<std::optional<std::vector<std::pair<py::object, int32_t>>>> keyed_;
  std::vector<std::optional<BucketBounds>> bounds_;
};

py::list grouped_span_rules(py::object self, py::object counts_object) {
  PassPlan plan = make_pass_plan(self.attr("miner"));
  const std::shared_ptr<const PartitionCounts> pinned = merged_counts(counts_object, plan);
  const PartitionCounts& counts = *pinned;
  log_phase(kStartLog, kGroupedGetter);
  std::vector<std::vector<std::size_t>> groups;
  if (counts.rows > 0) {
    groups = by_names(plan.grouped.size(), [&](std::size_t k) {
      return std::make_pair(plan.base.categorical[plan.grouped[k].categorical].name,
                            plan.base.numeric[plan.grouped[k].numeric].name);
    });
  }
  // Every pair's ranges are merged before the first constraint is made, as in the getters.
  GroupedAssembly assembly(plan, counts);
  std::vector<py::dict> ranges;
  for (const auto& tallies : groups) ranges.push_back(assembly.ranges(tallies));
  py::list out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const PassGrouped& first = plan.grouped[groups[i].front()];
    out.append(pair_constraint(kCategoricalValueSpanRule,
                               plan.base.categorical[first.categorical].name,
                               plan.base.numeric[first.numeric].name, kRanges, ranges[i]));
  }
  log_phase(kCompleteLog, kGroupedGetter);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Rare category combinations

// The rare combinations of one column pair: (source value, its rare targets ascending), source
// values in the order of the merged joint counts. The pair's tallies are those of every naming of
// the pair; they count the same rows, and the getters add them up.
py::list rare_combinations(const PassPlan& plan, const PartitionCounts& counts,
                           const std::vector<std::size_t>& tallies) {
  int64_t total_rows = 0;
  for (std::size_t k : tallies) total_rows = add_counts(total_rows, counts.pairs[k].rows());
  const double rows = static_cast<double>(total_rows);
  // upper_threshold = int(0.02 * N)
  const double upper_threshold = std::trunc(kUpperFactor * rows);
  // Expected counts are whole numbers above the lower threshold: below 200 rows none is rare.
  if (upper_threshold <= static_cast<double>(kLowerThreshold + 1)) return py::list();

  const PassPair& pair = plan.pairs[tallies.front()];
  const native::PairTally& first = counts.pairs[tallies.front()];
  const CategoryIds& source = counts.categories[pair.source_column];
  const CategoryIds& target = counts.categories[pair.target_column];
  auto side_rows = [&](bool source_side, int32_t id) {
    int64_t sum = 0;
    for (std::size_t k : tallies) {
      const auto& side = source_side ? counts.pairs[k].source() : counts.pairs[k].target();
      sum = add_counts(sum, side.Rows(id));
    }
    return sum;
  };
  auto observed = [&](int32_t s, int32_t t) {
    int64_t sum = 0;
    for (std::size_t k : tallies) {
      const auto& cells = counts.pairs[k].cells();
      const auto found = cells.find(native::PairTally::Key(s, t));
      if (found != cells.end()) sum = add_counts(sum, found->second.rows);
    }
    return sum;
  };

  struct Target {
    int32_t id;
    double share;
  };
  std::vector<Target> targets;
  for (int32_t t : placed_order(first.target(), target, false)) {
    // count / N: a true division of integers below 2**53 is the division of their doubles
    targets.push_back({t, static_cast<double>(side_rows(false, t)) / rows});
  }
  // int(((s_share * t_share) * 0.1) * N), each product in double precision. For one source value
  // it never falls as the target's share grows, so the targets whose expected count lies in the
  // range are one run of them by share: found by two binary searches, and only they are looked
  // at, rather than every combination of source and target values.
  const auto expected_of = [rows](double source_share, double target_share) {
    return std::trunc(((source_share * target_share) * kCategoryProportionThreshold) * rows);
  };
  std::vector<std::size_t> by_share(targets.size());
  std::iota(by_share.begin(), by_share.end(), std::size_t{0});
  std::stable_sort(by_share.begin(), by_share.end(), [&targets](std::size_t a, std::size_t b) {
    return targets[a].share < targets[b].share;
  });
  const auto lower = static_cast<double>(kLowerThreshold);
  py::list out;
  std::vector<std::size_t> in_range;
  for (int32_t s : placed_order(first.source(), source, true)) {
    const double source_share = static_cast<double>(side_rows(true, s)) / rows;
    const auto low = std::partition_point(by_share.begin(), by_share.end(), [&](std::size_t k) {
      return !(expected_of(source_share, targets[k].share) > lower);
    });
    const auto high = std::partition_point(low, by_share.end(), [&](std::size_t k) {
      return expected_of(source_share, targets[k].share) < upper_threshold;
    });
    // In the targets' placed order, as the getters meet them.
    in_range.assign(low, high);
    std::sort(in_range.begin(), in_range.end());
    py::list rare;
    for (std::size_t k : in_range) {
      const Target& t = targets[k];
      const double expected = expected_of(source_share, t.share);
      if (static_cast<double>(observed(s, t.id)) < expected) rare.append(target.value(t.id));
    }
    if (rare.empty()) continue;
    out.append(rare_combination(source.value(s), rare));
  }
  return out;
}

py::list pair_frequency_rules(py::object self, py::object counts_object) {
  const PassPlan plan = make_pass_plan(self.attr("miner"));
  const std::shared_ptr<const PartitionCounts> pinned = merged_counts(counts_object, plan);
  const PartitionCounts& counts = *pinned;
  log_phase(kStartLog, kPairGetter);
  std::vector<std::vector<std::size_t>> groups;
  if (counts.rows > 0) {
    groups = by_names(plan.pairs.size(), [&](std::size_t k) {
      return std::make_pair(plan.base.pairs[k].source, plan.base.pairs[k].target);
    });
  }
  std::vector<py::list> rare;
  for (const auto& tallies : groups) rare.push_back(rare_combinations(plan, counts, tallies));
  py::list out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (rare[i].empty()) continue;
    const PairPlan& pair = plan.base.pairs[groups[i].front()];
    out.append(
        pair_constraint(kPairFrequencyRule, pair.source, pair.target, kRareCombinations, rare[i]));
  }
  log_phase(kCompleteLog, kPairGetter);
  return out;
}

}  // namespace

void register_counts_assembly(py::module_& m) {
  glue::ClassBuilder(py::object(m.attr("_BatchCounter")))
      .def("value_span_rules", &value_span_rules, "counts"_a, "buckets"_a, kValueSpanDoc)
      .def("grouped_span_rules", &grouped_span_rules, "counts"_a, kGroupedDoc)
      .def("pair_frequency_rules", &pair_frequency_rules, "counts"_a, kPairDoc);
}

}  // namespace vk::single_pass_miner

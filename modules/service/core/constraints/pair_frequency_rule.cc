// In-memory constraint over two categorical columns: the category pairs that occur far less often
// together than independence of the two columns predicts. Learning pairs the columns by row
// position and counts every pair natively; a payload check codes both columns once and marks the
// rows that show a rare pair in a single pass.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vk/native/pair_kernels.h"
#include "vk/pyglue/column_contents.h"
#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"
#include "vk/pyglue/value_keys.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace contents = vk::pyglue::contents;
namespace kinds = vk::pyglue::kinds;
namespace rows = vk::pyglue::rows;
namespace value_keys = vk::pyglue::value_keys;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "service.core.constraints.pair_frequency_rule";
constexpr const char* kRuleCoreModule = "service.core.constraints.rule_core";
constexpr const char* kConstantsModule = "service.core.constraints.constants";
constexpr const char* kClassName = "PairFrequencyRule";

constexpr const char* kProportionConstant = "CATEGORY_PROPORTION_THRESHOLD";
constexpr double kCategoryProportionThreshold = 0.1;
// A pair is rare only when its expected count lies strictly between these two: at least three
// rows, and below a fiftieth of the frame.
constexpr std::int64_t kLowerThreshold = 2;
constexpr double kUpperThresholdFraction = 0.02;

constexpr const char* kViolationCode = "KZVDD9001E";

constexpr const char* kKeyRareCombinations = "rare_combinations";
constexpr const char* kKeySourceValue = "source_value";
constexpr const char* kKeyTargetValues = "target_values";

const std::string& private_name(const char* name) {
  static const std::string support = glue::mangled(kClassName, "__get_support");
  static const std::string lift = glue::mangled(kClassName, "__get_lift");
  static const std::string expected = glue::mangled(kClassName, "__get_expected_joint_counts");
  const std::string_view n(name);
  if (n == "__get_support") return support;
  if (n == "__get_lift") return lift;
  return expected;
}

// The category count mapping of a column in ascending category order. Categories of mixed types
// that cannot be ordered keep the counts' own order, so learning still works on them; `sorted`
// tells which of the two it is.
py::dict category_counts(const py::object& value_counts, bool* sorted) {
  py::object ordered = kinds::ordered_counts(value_counts, sorted);
  py::dict counts = ordered.attr("to_dict")();
  // Nullable integer and boolean columns hand their categories out as numpy scalars, which no
  // JSON writer takes; the index's own list holds the same values as plain ones. Both are read as
  // they stand now: hashing a category runs the caller's code, which may change either.
  py::tuple plain = glue::snapshot(ordered.attr("index").attr("tolist")());
  glue::DictItems items = glue::dict_items(counts);
  if (plain.size() != items.size()) return counts;
  py::dict out;
  std::size_t i = 0;
  for (const auto& [category, count] : items) out[plain[i++]] = count;
  return out;
}

// For every distinct value, the slot of the category it equals or -1. Dictionary lookup is
// Python's own equality, which is what comparing these scalars element-wise gives (1 equals 1.0,
// text equals only the same text); a value that cannot be hashed equals no category.
std::int32_t slot_of(py::handle unique, const py::dict& lookup) {
  PyObject* hit = PyDict_GetItemWithError(lookup.ptr(), unique.ptr());
  if (hit == nullptr) {
    if (PyErr_Occurred() != nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
    }
    return -1;
  }
  return py::cast<std::int32_t>(hit);
}

// Hashing a value runs the caller's code: the distinct values come as a snapshot of the list that
// factorize handed out, which that code might reach.
std::vector<std::int32_t> slots_of(const py::tuple& uniques, const py::dict& lookup) {
  std::vector<std::int32_t> slots(uniques.size(), -1);
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = slot_of(uniques[i], lookup);
  return slots;
}

std::vector<std::int32_t> identity_slots(std::size_t n) {
  std::vector<std::int32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(i);
  return out;
}

// Row codes into a table of distinct values, turned into slots (-1 where none).
std::vector<std::int32_t> row_slots(const kinds::Int64Array& codes,
                                    const std::vector<std::int32_t>& slots) {
  const std::int64_t* data = codes.data();
  const auto n = static_cast<std::size_t>(codes.size());
  std::vector<std::int32_t> out(n);
  py::gil_scoped_release release;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t c = data[i];
    out[i] = (c < 0 || static_cast<std::size_t>(c) >= slots.size())
                 ? -1
                 : slots[static_cast<std::size_t>(c)];
  }
  return out;
}

// float() of a value may run the caller's code, which may change the mapping meanwhile.
std::vector<double> doubles_of(const py::dict& mapping) {
  std::vector<double> out;
  for (const auto& [key, value] : glue::dict_items(mapping)) out.push_back(py::cast<double>(value));
  return out;
}

// a < b by Python's ordering; none when the two cannot be ordered.
std::optional<bool> py_less(py::handle a, py::handle b) {
  const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (result < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return result == 1;
}

// ---------------------------------------------------------------------------------------------

void pair_frequency_init(py::object self) {
  py::object constants = glue::import(kConstantsModule);
  kinds::super_of(kModule, kClassName, self)
      .attr("__init__")(constants.attr("ConstraintName").attr("PAIR_FREQUENCY_RULE"),
                        constants.attr("ConstraintKind").attr("TWO_COLUMN"));
  self.attr("src_col_name") = py::none();
  self.attr("trgt_col_name") = py::none();
  self.attr("rare_combinations") = py::list();
}

py::dict get_support(py::object /*self*/, py::object category_counts, py::object totals_rows) {
  glue::check_dict(category_counts, "category_counts");
  glue::check_int(totals_rows, "totals_rows");
  py::dict support;
  // The division and the hash run the caller's code, which may change the mapping meanwhile.
  for (const auto& [category, count] : glue::dict_items(category_counts)) {
    // support[category] = count / totals_rows
    support[category] = count / totals_rows;
  }
  return support;
}

py::dict get_lift(py::object /*self*/, py::object src_col_support, py::object trgt_col_support) {
  glue::check_dict(src_col_support, "src_col_support");
  glue::check_dict(trgt_col_support, "trgt_col_support");
  py::dict lift;
  // The products and hashes run the caller's code, which may change either mapping meanwhile;
  // the targets are read afresh for each source, as a nested loop over the two reads them.
  for (const auto& [source, source_share] : glue::dict_items(src_col_support)) {
    py::dict row;
    for (const auto& [target, target_share] : glue::dict_items(trgt_col_support)) {
      row[target] = source_share * target_share;
    }
    lift[source] = row;
  }
  return lift;
}

py::dict get_expected_joint_counts(py::object self, py::object src_unique_counts,
                                   py::object trgt_unique_counts, py::object total_rows) {
  glue::check_dict(src_unique_counts, "src_unique_counts");
  glue::check_dict(trgt_unique_counts, "trgt_unique_counts");
  glue::check_int(total_rows, "total_rows");
  py::object support = self.attr(private_name("__get_support").c_str());
  py::object src_support = support(src_unique_counts, total_rows);
  py::object trgt_support = support(trgt_unique_counts, total_rows);
  py::dict lift = self.attr(private_name("__get_lift").c_str())(src_support, trgt_support);
  py::object proportion = glue::module_attr(kModule, kProportionConstant);
  py::object to_int = glue::import("builtins").attr("int");
  py::dict expected;
  // A subclass's lift may be a mapping it keeps, and the arithmetic runs the caller's code.
  for (const auto& [source, targets] : glue::dict_items(lift)) {
    py::dict row;
    // A row that is no dict has no pairs.
    if (PyDict_Check(targets.ptr())) {
      for (const auto& [target, target_lift] : glue::dict_items(targets)) {
        // int((lift * CATEGORY_PROPORTION_THRESHOLD) * total_rows)
        row[target] = to_int((target_lift * proportion) * total_rows);
      }
    }
    expected[source] = row;
  }
  return expected;
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
  py::object src_name = source_column.attr("name");
  py::object trgt_name = target_column.attr("name");
  self.attr("src_col_name") = src_name;
  self.attr("trgt_col_name") = trgt_name;
  self.attr("columns") = py::list(py::make_tuple(src_name, trgt_name));

  // Columns no kind reads are refused by name before their counts are read.
  py::object src_training = training_data[src_name];
  py::object trgt_training = training_data[trgt_name];
  contents::refuse_unreadable(src_training, src_name);
  contents::refuse_unreadable(trgt_training, trgt_name);

  const auto total_rows = static_cast<std::int64_t>(py::len(training_data));
  bool src_sorted = true;
  bool trgt_sorted = true;
  py::dict src_counts = category_counts(source_column.attr("value_counts"), &src_sorted);
  py::dict trgt_counts = category_counts(target_column.attr("value_counts"), &trgt_sorted);
  // The supports are the only part of the expected joint counts needed here; the products are
  // formed natively for the few pairs that can be rare rather than as an all-pairs mapping.
  py::object support = self.attr(private_name("__get_support").c_str());
  py::dict src_support = support(src_counts, py::int_(total_rows));
  py::dict trgt_support = support(trgt_counts, py::int_(total_rows));
  const double proportion = py::cast<double>(glue::module_attr(kModule, kProportionConstant));

  // The categories of one moment: the shares, slots and orders below are sized from them, while
  // hashing a category runs the caller's code.
  py::tuple src_keys = glue::snapshot(src_counts.attr("keys")());
  py::tuple trgt_keys = glue::snapshot(trgt_counts.attr("keys")());
  py::dict src_lookup, trgt_lookup;
  for (std::size_t i = 0; i < src_keys.size(); ++i) src_lookup[src_keys[i]] = py::int_(i);
  for (std::size_t i = 0; i < trgt_keys.size(); ++i) trgt_lookup[trgt_keys[i]] = py::int_(i);

  // Rows are paired by position: row labels may repeat.
  kinds::Coded src_values = kinds::factorize(src_training);
  kinds::Coded trgt_values = kinds::factorize(trgt_training);
  py::tuple src_uniques = glue::snapshot(src_values.uniques);
  std::vector<std::int32_t> src_slots = slots_of(src_uniques, src_lookup);
  std::vector<std::int32_t> trgt_slots = slots_of(glue::snapshot(trgt_values.uniques), trgt_lookup);

  // A source value the counts lack breaks the caller's promise that both come from one frame.
  py::object missing = py::none();
  bool ordered_missing = true;
  for (std::size_t i = 0; i < src_slots.size(); ++i) {
    if (src_slots[i] >= 0) continue;
    py::object value = src_uniques[i];
    if (missing.is_none()) {
      missing = value;
    } else if (ordered_missing) {
      std::optional<bool> less = py_less(value, missing);
      if (!less) ordered_missing = false;
      if (less.value_or(false)) missing = value;
    }
  }

  std::vector<std::int32_t> src_rows = row_slots(src_values.codes, src_slots);
  std::vector<std::int32_t> trgt_rows = row_slots(trgt_values.codes, trgt_slots);
  std::vector<double> src_shares = doubles_of(src_support);
  std::vector<double> trgt_shares = doubles_of(trgt_support);
  const auto upper =
      static_cast<std::int64_t>(kUpperThresholdFraction * static_cast<double>(total_rows));
  vk::native::RarePairs found;
  {
    py::gil_scoped_release release;
    found = vk::native::FindRarePairs(src_rows, trgt_rows, src_shares, trgt_shares, total_rows,
                                      proportion, kLowerThreshold, upper);
  }

  // Source categories that cannot be sorted: combinations in the order in which their source
  // values first appear in the frame, so that every run gives the same document.
  std::vector<std::size_t> order(found.sources.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  if (!src_sorted) {
    // Indexed by the sources found, which number as many as the supports: a subclass's support
    // mapping need not hold as many categories as the counts.
    std::vector<std::size_t> first_seen(std::max(src_keys.size(), src_shares.size()),
                                        src_slots.size());
    for (std::size_t u = src_slots.size(); u-- > 0;) {
      if (src_slots[u] >= 0) first_seen[static_cast<std::size_t>(src_slots[u])] = u;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return first_seen[static_cast<std::size_t>(found.sources[a])] <
             first_seen[static_cast<std::size_t>(found.sources[b])];
    });
  }

  py::list rare;
  for (std::size_t k : order) {
    py::object source_value = src_keys[static_cast<std::size_t>(found.sources[k])];
    if (!missing.is_none()) {
      // Groups are met in ascending order, so only those before the unknown value were done.
      std::optional<bool> before = ordered_missing ? py_less(source_value, missing) : std::nullopt;
      if (!before.value_or(false)) continue;
    }
    py::list targets;
    for (auto j = found.offsets[k]; j < found.offsets[k + 1]; ++j) {
      targets.append(kinds::document_value(
          trgt_keys[static_cast<std::size_t>(found.targets[static_cast<std::size_t>(j)])]));
    }
    py::dict combination;
    combination[kKeySourceValue] = kinds::document_value(source_value);
    combination[kKeyTargetValues] = targets;
    rare.append(combination);
  }
  self.attr("rare_combinations") = rare;
  if (!missing.is_none()) glue::raise(PyExc_KeyError, py::make_tuple(missing));

  py::object content = self.attr("content");
  if (!PyDict_Check(content.ptr())) {
    content = py::dict();
    self.attr("content") = content;
  }
  if (rare.empty()) {
    // Nothing rare any more: what an earlier learning stored would keep flagging pairs that the
    // new training data no longer calls rare.
    content.attr("clear")();
    self.attr("constraint_learned") = false;
    return;
  }
  self.attr("constraint_learned") = true;
  content[kinds::kKeySourceColumn] = src_name;
  content[kinds::kKeyTargetColumn] = trgt_name;
  // The groups came in ascending source order already (or in order of first appearance when
  // the sources cannot be sorted), which is the order the content keeps.
  content[kKeyRareCombinations] = rare.attr("copy")();
}

py::dict to_json(py::object self) { return kinds::rule_document(self); }

void from_json(py::object self, py::object json_obj) {
  glue::check_dict(json_obj, "json_obj");
  kinds::super_of(kModule, kClassName, self).attr("from_json")(json_obj);
  // A document written before anything was learned may carry no content at all.
  py::object content = self.attr("content");
  self.attr("src_col_name") = kinds::content_entry(content, kinds::kKeySourceColumn);
  self.attr("trgt_col_name") = kinds::content_entry(content, kinds::kKeyTargetColumn);
  self.attr("rare_combinations") = kinds::content_entry(content, kKeyRareCombinations);
}

py::object check_rows(const py::object& self, const rows::PayloadRows& checked,
                      const py::object& result_df) {
  py::object combinations = self.attr("rare_combinations");
  // Restored from a document that learned nothing: no pair can be rare.
  if (combinations.is_none()) return py::dict();

  // The stored values of each column, pair by pair; a payload value stands for the first stored
  // value of its column that it names (the shared key table), whether the rule was just learned
  // or read back from its document.
  py::list src_values, trgt_values;
  for (py::handle combination : combinations) {
    py::object targets = combination.attr("get")(kKeyTargetValues);
    if (targets.is_none()) continue;
    py::object source_value = combination[kKeySourceValue];
    for (py::handle target_value : targets) {
      src_values.append(source_value);
      trgt_values.append(target_value);
    }
  }
  if (src_values.empty()) return py::dict();
  // Stored values keep their type: the text "1" is no number 1.
  value_keys::KeyTable src_table(src_values, value_keys::KeyTable::Match::kValues);
  value_keys::KeyTable trgt_table(trgt_values, value_keys::KeyTable::Match::kValues);
  std::vector<std::int32_t> pair_sources, pair_targets;
  for (std::size_t j = 0; j < src_values.size(); ++j) {
    const std::int32_t source = src_table.find(src_values[j]);
    const std::int32_t target = trgt_table.find(trgt_values[j]);
    if (source < 0 || target < 0) continue;
    pair_sources.push_back(source);
    pair_targets.push_back(target);
  }
  if (pair_sources.empty()) return py::dict();

  auto row_codes = [&checked](py::handle name, const value_keys::KeyTable& table) {
    contents::refuse_unreadable(checked.payload()[name], name);
    if (std::optional<rows::ObjectRows> objects = checked.objects(name)) {
      return table.object_codes(*objects);
    }
    return table.codes(checked.column(name));
  };
  std::vector<std::int32_t> src_rows = row_codes(self.attr("src_col_name"), src_table);
  std::vector<std::int32_t> trgt_rows = row_codes(self.attr("trgt_col_name"), trgt_table);
  std::vector<std::int32_t> src_slots = identity_slots(static_cast<std::size_t>(src_table.size()));
  std::vector<std::int32_t> trgt_slots =
      identity_slots(static_cast<std::size_t>(trgt_table.size()));
  std::vector<std::uint8_t> marks;
  bool any = false;
  {
    py::gil_scoped_release release;
    marks = vk::native::MarkPairRows(std::span<const std::int32_t>(src_rows),
                                     std::span<const std::int32_t>(trgt_rows), src_slots,
                                     trgt_slots, pair_sources, pair_targets);
    for (std::uint8_t m : marks) any = any || m != 0;
  }
  if (!any) return py::dict();
  kinds::mark_result_rows(self, checked, result_df, marks);
  return self.attr("get_violation_info")(kViolationCode, self.attr("columns"));
}

py::object check_violations_hook(py::object self, py::object payload, py::object result_df) {
  return check_rows(self, rows::PayloadRows(payload, py::none()), result_df);
}

py::object check_kept_rows(py::object self, py::object payload, py::object result_df,
                           py::object kept) {
  return check_rows(self, rows::PayloadRows(payload, kept), result_df);
}

}  // namespace

PYBIND11_MODULE(pair_frequency_rule, m) {
  m.doc() = "PairFrequencyRule: rare category combinations of two categorical columns.";
  glue::import("builtins");
  glue::import("numpy");
  glue::import("pandas");
  glue::import(kConstantsModule);
  py::object rule_core = glue::import(kRuleCoreModule);

  m.attr(kProportionConstant) = kCategoryProportionThreshold;

  glue::ClassBuilder cls(m, kClassName, py::make_tuple(rule_core.attr("RuleCore")),
                         "Pair constraint of two categorical columns: category combinations "
                         "that were rare in training violate it (code KZVDD9001E).");
  cls.def_init(&pair_frequency_init, "An unlearned constraint with a new id.")
      .def("learn_constraints", &learn_constraints, "source_column"_a, "target_column"_a,
           "training_data"_a,
           "Learns the rare combinations of the two columns (in-memory DataColumn objects with "
           "their value counts) from training_data, which holds both columns.")
      .def(private_name("__get_support").c_str(), &get_support, "category_counts"_a,
           "totals_rows"_a, "Support of each category: its count over the row count.")
      .def(private_name("__get_lift").c_str(), &get_lift, "src_col_support"_a, "trgt_col_support"_a,
           "Lift of each pair of categories from the two supports.")
      .def(private_name("__get_expected_joint_counts").c_str(), &get_expected_joint_counts,
           "src_unique_counts"_a, "trgt_unique_counts"_a, "total_rows"_a,
           "Expected joint counts of the category pairs of independent columns.")
      .def("to_json", &to_json,
           "The constraint as {name, id, kind, columns, content: {\"rare_combinations\"}}.")
      .def("from_json", &from_json, "json_obj"_a,
           "Restores the constraint from a mapping written by to_json.")
      .def("_check_violations", &check_violations_hook, "payload"_a, "result_df"_a,
           "Marks the payload records holding a rare combination.")
      .def(rows::kRowsEntry, &check_kept_rows, "payload"_a, "result_df"_a, "kept"_a,
           rows::kRowsEntryDoc);
}

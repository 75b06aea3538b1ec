// In-memory constraint over a categorical source column and a numeric target column: a fitted
// distribution of the target per frequent source category. A payload check codes the source
// column once, turns each stored distribution into its outlier bounds and tests every row against
// the bounds of its category in one native pass.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/native/outlier_bounds.h"
#include "vk/native/pair_kernels.h"
#include "vk/pyglue/category_groups.h"
#include "vk/pyglue/column_contents.h"
#include "vk/pyglue/columns.h"
#include "vk/pyglue/payload_numbers.h"
#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"
#include "vk/pyglue/value_keys.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace contents = vk::pyglue::contents;
namespace kinds = vk::pyglue::kinds;
namespace numbers = vk::pyglue::payload_numbers;
namespace rows = vk::pyglue::rows;
namespace value_keys = vk::pyglue::value_keys;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "service.core.constraints.grouped_shape_rule";
constexpr const char* kRuleCoreModule = "service.core.constraints.rule_core";
constexpr const char* kConstantsModule = "service.core.constraints.constants";
constexpr const char* kUtilModule = "service.core.constraints.util";
constexpr const char* kClassName = "CategoricalValueShapeRule";

// A category is learned when it holds at least this share of all training rows.
constexpr double kFrequentCategoryShare = 0.02;
constexpr const char* kViolationCode = "KZVDD9004E";

// Keys of the stored distributions.
constexpr const char* kKeyDistribution = "distribution";
constexpr const char* kKeyName = "name";
constexpr const char* kKeyParameters = "parameters";
constexpr const char* kKeyLoc = "loc";
constexpr const char* kKeyScale = "scale";

constexpr std::string_view kNorm = "norm";
constexpr std::string_view kUniform = "uniform";
constexpr std::string_view kExpon = "expon";
constexpr std::string_view kBeta = "beta";

// ---------------------------------------------------------------------------------------------

void grouped_shape_init(py::object self) {
  py::object constants = glue::import(kConstantsModule);
  kinds::super_of(kModule, kClassName, self)
      .attr("__init__")(constants.attr("ConstraintName").attr("GROUPED_SHAPE_RULE"),
                        constants.attr("ConstraintKind").attr("TWO_COLUMN"));
  self.attr("source_column") = py::none();
  self.attr("target_column") = py::none();
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
  py::object src_name = source_column.attr("name");
  py::object trgt_name = target_column.attr("name");
  self.attr("source_column") = src_name;
  self.attr("target_column") = trgt_name;
  self.attr("columns") = py::list(py::make_tuple(src_name, trgt_name));

  py::object content = self.attr("content");
  if (!PyDict_Check(content.ptr())) {
    content = py::dict();
    self.attr("content") = content;
  }
  content[kinds::kKeySourceColumn] = src_name;
  content[kinds::kKeyTargetColumn] = trgt_name;

  // Every row counts towards the threshold, also rows with a null in either column.
  const double threshold = static_cast<double>(py::len(training_data)) * kFrequentCategoryShare;
  // The groups (read from a snapshot of the counts) and the training values are those of one
  // moment each: the slots and counts below are sized from them, while hashing a value runs the
  // caller's code, which may change a list that the column's counts or the frame's factorize
  // handed out.
  std::vector<kinds::CategoryGroup> groups =
      kinds::frequent_groups(source_column.attr("value_counts"), threshold);

  py::dict distributions;
  if (!groups.empty()) {
    // category -> its group's slot; a category equal to one seen before stays with that one.
    py::dict lookup;
    for (std::size_t s = 0; s < groups.size(); ++s) {
      for (const py::object& category : groups[s].members) {
        if (!lookup.contains(category)) lookup[category] = py::int_(s);
      }
    }
    py::object source = training_data[src_name];
    contents::refuse_unreadable(source, src_name);
    // The target is read, or refused, before any row is grouped.
    py::object target = contents::target_numbers(training_data[trgt_name], trgt_name);
    kinds::Coded coded = kinds::factorize(source);
    py::tuple uniques = glue::snapshot(coded.uniques);
    std::vector<std::int64_t> slot_of_code(uniques.size(), -1);
    for (std::size_t u = 0; u < uniques.size(); ++u) {
      PyObject* hit = PyDict_GetItemWithError(lookup.ptr(), uniques[u].ptr());
      if (hit == nullptr) {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        continue;
      }
      slot_of_code[u] = py::cast<std::int64_t>(hit);
    }

    // Row positions per category (a counting sort): rows are taken by position, never by label.
    const std::size_t n_categories = groups.size();
    std::vector<std::int64_t> starts(n_categories + 1, 0);
    py::array_t<std::int64_t> positions(coded.codes.size());
    {
      std::span<const std::int64_t> codes = glue::span_of(coded.codes);
      std::int64_t* out = positions.mutable_data();
      py::gil_scoped_release release;
      auto slot_at = [&](std::int64_t c) {
        return (c < 0 || static_cast<std::size_t>(c) >= slot_of_code.size())
                   ? std::int64_t{-1}
                   : slot_of_code[static_cast<std::size_t>(c)];
      };
      for (std::int64_t c : codes) {
        const std::int64_t s = slot_at(c);
        if (s >= 0) ++starts[static_cast<std::size_t>(s) + 1];
      }
      for (std::size_t s = 0; s < n_categories; ++s) starts[s + 1] += starts[s];
      std::vector<std::int64_t> fill(starts.begin(), starts.end() - 1);
      for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t s = slot_at(codes[i]);
        if (s >= 0) out[fill[static_cast<std::size_t>(s)]++] = static_cast<std::int64_t>(i);
      }
    }

    py::object np = glue::import("numpy");
    py::object util = glue::import(kUtilModule);
    py::object iloc = target.attr("iloc");
    py::object percentiles_at = py::make_tuple(25, 50, 75);
    for (std::size_t s = 0; s < n_categories; ++s) {
      py::slice rows(starts[s], starts[s + 1], 1);
      // values = target.iloc[positions].dropna().reset_index(drop=True)
      // A fresh index keeps the label-based outlier removal from reaching rows that merely share
      // a label with an outlier.
      py::object values = kinds::without_infinities(
          iloc[positions[rows]].attr("dropna")().attr("reset_index")("drop"_a = true));
      if (py::len(values) == 0) continue;
      py::object percentiles = np.attr("percentile")(values, percentiles_at);
      py::object kept = util.attr("remove_outliers")(values, percentiles);
      py::object best = util.attr("get_best_distribution")(kept);
      if (best.is_none() || !py::bool_(best)) continue;
      distributions[groups[s].key] = best;
      self.attr("constraint_learned") = true;
    }
  }
  content[kKeyDistribution] = distributions;
}

// The outlier interval of one stored distribution, once the scalar test has accepted it; none
// for a distribution that never has outliers.
struct Interval {
  double lower;
  double upper;
};

// Calls the scalar test once with a number (it raises what a stored object with a wrong type, an
// unknown name or missing parameters raises, whatever the number), then gives the interval that
// test uses.
std::optional<Interval> interval_of(const py::object& distribution, py::handle probe) {
  glue::import(kUtilModule).attr("is_distribution_outlier")(probe, distribution);
  const std::string name = py::str(distribution.attr("get")(kKeyName));
  if (name == kBeta) return std::nullopt;
  py::object parameters = distribution[kKeyParameters];
  const double loc = py::cast<double>(parameters[kKeyLoc]);
  const double scale = py::cast<double>(parameters[kKeyScale]);
  vk::native::Bounds bounds{};
  if (name == kNorm) {
    bounds = vk::native::NormBounds(loc, scale);
  } else if (name == kUniform) {
    bounds = vk::native::UniformBounds(loc, scale);
  } else {
    bounds = vk::native::ExponBounds(loc, scale);
  }
  return Interval{bounds.lower, bounds.upper};
}

// True when a stored parameter is a plain real number that a double holds exactly; anything
// else stays on the scalar path.
bool exact_parameters(const py::object& distribution) {
  py::object name = distribution.attr("get")(kKeyName);
  if (PyUnicode_Check(name.ptr()) && py::cast<std::string>(name) == kBeta) return true;
  py::object parameters = distribution[kKeyParameters];
  return glue::exact_bounds(parameters[kKeyLoc], parameters[kKeyScale]).has_value();
}

py::object check_rows(const py::object& self, const rows::PayloadRows& checked,
                      const py::object& result_df) {
  py::object content = self.attr("content");
  // Restored from a document that learned nothing: there is nothing to test against.
  if (content.is_none()) return py::dict();
  py::object stored = content.attr("get")(kKeyDistribution);
  if (stored.is_none() || py::len(stored) == 0) return py::dict();

  py::object source_name = self.attr("source_column");
  py::object target_name = self.attr("target_column");
  contents::refuse_unreadable(checked.payload()[source_name], source_name);
  contents::refuse_unreadable(checked.payload()[target_name], target_name);
  // Keys of one moment: the tables below are sized from them, and reading a key or a value may
  // run the caller's code, which may change the mapping.
  py::tuple keys = glue::snapshot(stored.attr("keys")());
  value_keys::KeyTable table(keys);
  std::vector<std::int32_t> codes;
  std::vector<std::uint8_t> rows_per_key;
  if (std::optional<rows::ObjectRows> objects = checked.objects(source_name)) {
    codes = table.object_codes(*objects, &rows_per_key);
  } else {
    codes = table.codes(checked.column(source_name));
    rows_per_key = value_keys::present_keys(codes, keys.size());
  }
  py::object target = numbers::column_numbers(checked.column(target_name), target_name);
  std::optional<py::array_t<double, py::array::c_style>> values = glue::float64_values(target);

  // Keys in stored order; each is tested only when some payload row carries it. A key that
  // fails (its distribution) stops the check there, with the rows of the keys before it marked.
  std::vector<std::optional<Interval>> intervals(keys.size());
  std::vector<bool> exact(keys.size(), true);
  std::optional<py::error_already_set> failure;
  std::optional<value_keys::KeyFailure> conversion =
      value_keys::key_conversion_failure(table, keys, checked.payload()[source_name]);
  std::size_t usable = 0;
  for (; usable < keys.size(); ++usable) {
    if (conversion && usable == conversion->position) {
      failure = std::move(conversion->error);
      break;
    }
    if (rows_per_key[usable] == 0 || !values) continue;
    try {
      py::object distribution = stored[keys[usable]];
      intervals[usable] = interval_of(distribution, py::float_(0.0));
      exact[usable] = exact_parameters(distribution);
    } catch (py::error_already_set& e) {
      failure = std::move(e);
      break;
    }
  }

  const std::size_t n_rows = codes.size();
  std::vector<std::uint8_t> marks(n_rows, 0);
  // A frame subclass may answer its two columns with other lengths: the scalar path then reads
  // the rows both hold.
  bool all_exact = values.has_value() && static_cast<std::size_t>(values->size()) == n_rows;
  for (std::size_t k = 0; k < usable; ++k) all_exact = all_exact && exact[k];
  if (all_exact) {
    // One interval per usable key, in compressed rows; the keys past a failure have none, so
    // their rows are never marked.
    std::vector<std::int64_t> offsets{0};
    std::vector<double> lower, upper;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k < usable && intervals[k]) {
        lower.push_back(intervals[k]->lower);
        upper.push_back(intervals[k]->upper);
      }
      offsets.push_back(static_cast<std::int64_t>(lower.size()));
    }
    std::span<const double> numbers = glue::span_of(*values);
    py::gil_scoped_release release;
    marks = vk::native::MarkOutsideIntervals(std::span<const std::int32_t>(codes), numbers, offsets,
                                             lower, upper);
  } else {
    // Targets that are not plainly numeric, or parameters a double cannot hold exactly: the
    // scalar test, key by key and value by value. A key whose test fails marks nothing and
    // ends the check.
    py::object test = glue::import(kUtilModule).attr("is_distribution_outlier");
    py::list targets = target.attr("tolist")();
    std::vector<std::vector<std::size_t>> rows_of_key(keys.size());
    for (std::size_t i = 0; i < std::min(n_rows, targets.size()); ++i) {
      if (codes[i] >= 0) rows_of_key[static_cast<std::size_t>(codes[i])].push_back(i);
    }
    for (std::size_t k = 0; k < usable; ++k) {
      if (rows_of_key[k].empty()) continue;
      py::object distribution = stored[keys[k]];
      std::vector<std::size_t> hits;
      try {
        for (std::size_t i : rows_of_key[k]) {
          if (glue::truthy(test(targets[i], distribution))) hits.push_back(i);
        }
      } catch (py::error_already_set& e) {
        failure = std::move(e);
        break;
      }
      for (std::size_t i : hits) marks[i] = 1;
    }
  }

  const bool violated = kinds::any_marked(marks);
  if (violated) kinds::mark_result_rows(self, checked, result_df, marks);
  if (failure) throw std::move(*failure);
  if (!violated) return py::dict();
  return self.attr("get_violation_info")(kViolationCode, self.attr("columns"));
}

py::object check_violations_hook(py::object self, py::object payload, py::object result_df) {
  return check_rows(self, rows::PayloadRows(payload, py::none()), result_df);
}

py::object check_kept_rows(py::object self, py::object payload, py::object result_df,
                           py::object kept) {
  return check_rows(self, rows::PayloadRows(payload, kept), result_df);
}

py::dict to_json(py::object self) { return kinds::two_column_document(self); }

void from_json(py::object self, py::object json_obj, py::object /*columns*/) {
  kinds::super_of(kModule, kClassName, self).attr("from_json")(json_obj);
  py::object content = self.attr("content");
  self.attr("source_column") = kinds::content_entry(content, kinds::kKeySourceColumn);
  self.attr("target_column") = kinds::content_entry(content, kinds::kKeyTargetColumn);
}

}  // namespace

PYBIND11_MODULE(grouped_shape_rule, m) {
  m.doc() = "CategoricalValueShapeRule: distributions of a numeric column per category of another.";
  glue::import("builtins");
  glue::import("numpy");
  glue::import("pandas");
  glue::import(kConstantsModule);
  glue::import(kUtilModule);
  py::object rule_core = glue::import(kRuleCoreModule);

  glue::ClassBuilder cls(m, kClassName, py::make_tuple(rule_core.attr("RuleCore")),
                         "Distribution constraint of a numeric target column per category of a "
                         "categorical source column: target values outside their category's "
                         "distribution violate it (code KZVDD9004E).");
  cls.def_init(&grouped_shape_init, "An unlearned constraint with a new id.")
      .def("learn_constraints", &learn_constraints, "source_column"_a, "target_column"_a,
           "training_data"_a,
           "Fits a distribution of the target values of each source category (in-memory "
           "DataColumn objects) in training_data, which holds both columns.")
      .def("_check_violations", &check_violations_hook, "payload"_a, "result_df"_a,
           "Marks the payload records whose target value is outside its category's "
           "distribution; numbers of any type stand for their value. Raises ValueError naming "
           "the target column when one of its values is no number.")
      .def(rows::kRowsEntry, &check_kept_rows, "payload"_a, "result_df"_a, "kept"_a,
           rows::kRowsEntryDoc)
      .def("to_json", &to_json,
           "The constraint as {name, id, kind, columns, content} with the distributions by "
           "category.")
      .def("from_json", &from_json, "json_obj"_a, "columns"_a = py::dict(),
           "Restores the constraint from a mapping written by to_json.");
}

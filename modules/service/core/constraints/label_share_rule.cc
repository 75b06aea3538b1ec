// Categorical distribution constraint: learns the categories a column showed in training, with
// their row counts, and flags payload values that are none of them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/pyglue/bound_kinds.h"
#include "vk/pyglue/column_contents.h"
#include "vk/pyglue/columns.h"
#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"
#include "vk/pyglue/value_keys.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace contents = vk::pyglue::contents;
namespace ka = vk::pyglue::bound_kinds;
namespace kinds = vk::pyglue::kinds;
namespace rows = vk::pyglue::rows;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "service.core.constraints.label_share_rule";
constexpr const char* kColumnModule = "service.core.constraints.column";
constexpr const char* kConstantsModule = "service.core.constraints.constants";
constexpr const char* kRuleCoreModule = "service.core.constraints.rule_core";
constexpr const char* kUtilModule = "service.core.constraints.util";
constexpr const char* kClassName = "LabelShareRule";

constexpr const char* kKeyFrequencies = "frequency_distribution";
constexpr const char* kViolationCode = "KZVDD9006E";

constexpr glue::ModuleGlobals global(kModule);

void label_share_rule_init(py::object self) {
  kinds::init_rule_core(global, self, "LABEL_SHARE_RULE", "SINGLE_COLUMN");
}

void learn_constraints(py::object self, py::object column, py::object /*training_data*/) {
  py::list columns;
  columns.append(column.attr("name"));
  self.attr("columns") = columns;
  py::object value_counts = column.attr("value_counts");
  // Categories no kind reads (pyarrow lists or structs) are refused by name.
  contents::refuse_unreadable(value_counts.attr("index"), column.attr("name"));
  // Categories of mixed types cannot be ordered: they keep the value-count order.
  py::object ordered = kinds::ordered_counts(value_counts);
  // ordered.to_dict(), with each category as the document holds it: numpy scalars, dates and
  // durations are no JSON keys.
  py::list categories = ordered.attr("index").attr("tolist")();
  py::list counts = ordered.attr("tolist")();
  py::dict frequencies;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    frequencies[kinds::document_value(categories[i])] = counts[i];
  }
  self.attr("content")[kKeyFrequencies] = frequencies;
  self.attr("constraint_learned") = true;
}

// The mask of the values that stand for none of the keys: the key table decides, the same for a
// constraint just learned and for one read back from its document.
py::array_t<bool> unknown_of(const std::vector<std::int32_t>& codes) {
  py::array_t<bool> mask(static_cast<py::ssize_t>(codes.size()));
  bool* out = mask.mutable_data();
  for (std::size_t i = 0; i < codes.size(); ++i) out[i] = codes[i] < 0;
  return mask;
}

// The checked rows' mask of values none of the keys of `frequencies` names; a column of objects
// is read in place.
py::array_t<bool> checked_unknown_mask(const rows::PayloadRows& checked, py::handle name,
                                       const py::object& frequencies) {
  std::optional<rows::ObjectRows> objects = checked.objects(name);
  // The scalar test's type error for a mapping of another type.
  glue::check_dict(frequencies, "frequency_distribution");
  // The category test compares text forms: a zone-aware time meets the key of its own text.
  using vk::pyglue::value_keys::KeyTable;
  KeyTable keys(frequencies, KeyTable::Match::kTexts, KeyTable::Zones::kTexts);
  if (objects) {
    py::array_t<bool> mask(static_cast<py::ssize_t>(objects->size()));
    bool* out = mask.mutable_data();
    keys.each_object_code(*objects, [out](std::size_t i, std::int32_t code) { out[i] = code < 0; });
    return mask;
  }
  return unknown_of(keys.codes(checked.column(name)));
}

py::object check_rows(const py::object& self, const rows::PayloadRows& checked,
                      const py::object& result_df) {
  return ka::check_single_column(self, checked, result_df, kKeyFrequencies, kViolationCode,
                                 checked_unknown_mask);
}

py::object check_violations_hook(py::object self, py::object payload, py::object result_df) {
  return check_rows(self, rows::PayloadRows(payload, py::none()), result_df);
}

py::object check_kept_rows(py::object self, py::object payload, py::object result_df,
                           py::object kept) {
  return check_rows(self, rows::PayloadRows(payload, kept), result_df);
}

py::dict to_json(py::object self) { return kinds::rule_document(self); }

void from_json(py::object self, py::object json_obj) {
  global("RuleCore").attr("from_json")(self, json_obj);
}

}  // namespace

PYBIND11_MODULE(label_share_rule, m) {
  m.doc() = "LabelShareRule: the category constraint of one categorical column.";
  glue::import("builtins");
  glue::import("numpy");
  m.attr("pd") = glue::import("pandas");
  m.attr("DataColumn") = glue::import(kColumnModule).attr("DataColumn");
  py::object constants = glue::import(kConstantsModule);
  m.attr("ConstraintKind") = constants.attr("ConstraintKind");
  m.attr("ConstraintName") = constants.attr("ConstraintName");
  m.attr("RuleCore") = glue::import(kRuleCoreModule).attr("RuleCore");
  m.attr("is_categorical_outlier") = glue::import(kUtilModule).attr("is_categorical_outlier");

  glue::ClassBuilder cls(m, kClassName, py::make_tuple(m.attr("RuleCore")),
                         "Category constraint of one categorical column: payload values never "
                         "seen in training violate it (code KZVDD9006E).");
  cls.def_init(&label_share_rule_init, "An unlearned constraint with a new id.")
      .def("learn_constraints", &learn_constraints, "column"_a, "training_data"_a,
           "Stores the value counts of the column (an in-memory DataColumn) as the frequency "
           "distribution; training_data is not read.")
      .def("_check_violations", &check_violations_hook, "payload"_a, "result_df"_a,
           "Marks the payload records whose value was not seen in training.")
      .def(rows::kRowsEntry, &check_kept_rows, "payload"_a, "result_df"_a, "kept"_a,
           rows::kRowsEntryDoc)
      .def("to_json", &to_json,
           "The constraint as {name, id, kind, columns, content: {\"frequency_distribution\"}}.")
      .def("from_json", &from_json, "json_obj"_a,
           "Restores the constraint from a mapping written by to_json.");
}

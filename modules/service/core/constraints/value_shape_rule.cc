// Numeric distribution constraint: learns which of the uniform, exponential and normal
// distributions describes a column once its outliers are gone, and flags payload values outside
// the band that distribution allows.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "vk/pyglue/bound_kinds.h"
#include "vk/pyglue/column_contents.h"
#include "vk/pyglue/columns.h"
#include "vk/pyglue/payload_numbers.h"
#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace ka = vk::pyglue::bound_kinds;
namespace contents = vk::pyglue::contents;
namespace numbers = vk::pyglue::payload_numbers;
namespace kinds = vk::pyglue::kinds;
namespace rows = vk::pyglue::rows;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "service.core.constraints.value_shape_rule";
constexpr const char* kColumnModule = "service.core.constraints.column";
constexpr const char* kConstantsModule = "service.core.constraints.constants";
constexpr const char* kRuleCoreModule = "service.core.constraints.rule_core";
constexpr const char* kUtilModule = "service.core.constraints.util";
constexpr const char* kClassName = "ValueShapeRule";

constexpr const char* kKeyDistribution = "distribution";
// Keys of the stored distribution.
constexpr const char* kKeyName = "name";
constexpr const char* kKeyParameters = "parameters";
constexpr const char* kKeyLoc = "loc";
constexpr const char* kKeyScale = "scale";
constexpr const char* kViolationCode = "KZVDD9002E";

// Names the module binds at load, as `from ... import ...` would; looked up at call time.
constexpr glue::ModuleGlobals global(kModule);

void value_shape_rule_init(py::object self) {
  kinds::init_rule_core(global, self, "VALUE_SHAPE_RULE", "SINGLE_COLUMN");
  self.attr("distribution") = py::dict();
}

void learn_constraints(py::object self, py::object column, py::object training_data) {
  py::object name = column.attr("name");
  py::list columns;
  columns.append(name);
  self.attr("columns") = columns;
  py::object training = training_data[name];
  py::object numbers = contents::target_numbers(training, name);
  // values = training_data[column.name].dropna(), without infinities either
  py::object values = kinds::without_infinities(numbers.attr("dropna")());
  if (py::len(values) == 0) return;
  py::object percentiles = column.attr("percentiles");
  if (py::len(percentiles) == 0) {
    // Column statistics give no quartiles to a column they do not take for numbers: an object
    // column of numbers (Decimals, ints) has those of its numbers, as the same values as floats
    // or ints would; any other column (texts, times, booleans) learns no distribution of numbers.
    py::object types = glue::import("pandas").attr("api").attr("types");
    if (numbers.is(training) && (!glue::truthy(types.attr("is_numeric_dtype")(training)) ||
                                 glue::truthy(types.attr("is_bool_dtype")(training)))) {
      numbers = contents::object_numbers(training, name);
      values = kinds::without_infinities(numbers.attr("dropna")());
    }
    percentiles = numbers.attr("dropna")()
                      .attr("quantile")(py::list(py::make_tuple(0.25, 0.5, 0.75)))
                      .attr("tolist")();
  }
  values = global("remove_outliers")(values, percentiles);
  py::object distribution = global("get_best_distribution")(values);
  self.attr("distribution") = distribution;
  if (!distribution.is_none()) {
    self.attr("content")[kKeyDistribution] = distribution;
    self.attr("constraint_learned") = true;
  }
}

bool is_plain_number(py::handle v) {
  py::object np = glue::import("numpy");
  return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) || py::isinstance(v, np.attr("integer")) ||
         py::isinstance(v, np.attr("floating"));
}

// The band [lower, upper] of a fitted distribution, built with the interpreter's arithmetic as
// the scalar tests build it. Empty for "beta" (nothing is outside) and for anything the column
// test cannot reproduce exactly, which then goes value by value.
struct BandPlan {
  bool never_outside = false;
  std::optional<vk::native::Bounds> bounds;
};

BandPlan plan_band(const py::dict& distribution) {
  BandPlan plan;
  py::object name = distribution.attr("get")(kKeyName);
  if (name.equal(py::str("beta"))) {
    plan.never_outside = true;
    return plan;
  }
  const bool norm = name.equal(py::str("norm"));
  const bool uniform = name.equal(py::str("uniform"));
  const bool expon = name.equal(py::str("expon"));
  if (!norm && !uniform && !expon) return plan;
  py::object parameters = distribution.attr("get")(kKeyParameters, py::dict());
  py::object loc = parameters[kKeyLoc];
  py::object scale = parameters[kKeyScale];
  if (!is_plain_number(loc) || !is_plain_number(scale)) return plan;
  py::object lower;
  py::object upper;
  if (norm) {
    // loc - 6 * scale, loc + 6 * scale
    lower = loc - py::int_(6) * scale;
    upper = loc + py::int_(6) * scale;
  } else if (uniform) {
    lower = loc;
    upper = loc + scale;
  } else {
    // loc - 0.1 * scale, loc + 9.21 * scale
    lower = loc - py::float_(0.1) * scale;
    upper = loc + py::float_(9.21) * scale;
  }
  plan.bounds = glue::exact_bounds(lower, upper);
  return plan;
}

// values.apply(lambda v: is_distribution_outlier(v, distribution)), as a positional mask.
py::array_t<bool> outliers_one_by_one(py::object values, py::object distribution) {
  py::object test = global("is_distribution_outlier");
  // The column's tolist() may hand out a list that its owner keeps and the test's comparisons
  // reach: the mask is sized from, and filled with, one moment's items.
  py::tuple items = glue::snapshot(values.attr("tolist")());
  py::array_t<bool> mask(static_cast<py::ssize_t>(items.size()));
  bool* out = mask.mutable_data();
  py::ssize_t i = 0;
  for (py::handle item : items) out[i++] = py::bool_(test(item, distribution));
  return mask;
}

py::array_t<bool> outlier_mask(py::object values, py::object distribution) {
  if (PyDict_CheckExact(distribution.ptr())) {
    BandPlan plan = plan_band(py::reinterpret_borrow<py::dict>(distribution));
    if (plan.never_outside) {
      py::array_t<bool> none(static_cast<py::ssize_t>(py::len(values)));
      std::fill(none.mutable_data(), none.mutable_data() + none.size(), false);
      return none;
    }
    if (plan.bounds) {
      if (auto mask = glue::bound_outlier_mask(values, *plan.bounds)) return std::move(*mask);
    }
  }
  // Texts, unknown names, odd parameters and integers beyond 2^53 keep their exact scalar
  // behaviour, errors included.
  return outliers_one_by_one(values, distribution);
}

py::object check_rows(const py::object& self, const rows::PayloadRows& checked,
                      const py::object& result_df) {
  return ka::check_single_column(
      self, checked, result_df, kKeyDistribution, kViolationCode,
      [](const rows::PayloadRows& rows, py::handle name, const py::object& distribution) {
        contents::refuse_unreadable(rows.payload()[name], name);
        return outlier_mask(numbers::column_numbers(rows.column(name), name), distribution);
      });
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
  self.attr("distribution") = self.attr("content").attr("get")(kKeyDistribution);
}

}  // namespace

PYBIND11_MODULE(value_shape_rule, m) {
  m.doc() = "ValueShapeRule: the distribution constraint of one numeric column.";
  glue::import("numpy");
  m.attr("pd") = glue::import("pandas");
  m.attr("DataColumn") = glue::import(kColumnModule).attr("DataColumn");
  py::object constants = glue::import(kConstantsModule);
  m.attr("ConstraintKind") = constants.attr("ConstraintKind");
  m.attr("ConstraintName") = constants.attr("ConstraintName");
  m.attr("RuleCore") = glue::import(kRuleCoreModule).attr("RuleCore");
  py::object util = glue::import(kUtilModule);
  for (const char* name : {"get_best_distribution", "is_distribution_outlier", "remove_outliers"}) {
    m.attr(name) = util.attr(name);
  }

  glue::ClassBuilder cls(m, kClassName, py::make_tuple(m.attr("RuleCore")),
                         "Distribution constraint of one numeric column: the payload values that "
                         "fall outside the distribution fitted to the training values violate "
                         "it (code KZVDD9002E).");
  cls.def_init(&value_shape_rule_init, "An unlearned constraint with a new id.")
      .def("learn_constraints", &learn_constraints, "column"_a, "training_data"_a,
           "Fits the distribution of the column (an in-memory DataColumn with its percentiles) "
           "to training_data[column.name] without nulls and outliers; learns nothing when no "
           "distribution fits.")
      .def("_check_violations", &check_violations_hook, "payload"_a, "result_df"_a,
           "Marks the payload records outside the learned distribution; numbers of any type stand "
           "for their value. Raises ValueError naming the column when a value is no number.")
      .def(rows::kRowsEntry, &check_kept_rows, "payload"_a, "result_df"_a, "kept"_a,
           rows::kRowsEntryDoc)
      .def("to_json", &to_json,
           "The constraint as {name, id, kind, columns, content: {\"distribution\"}}.")
      .def("from_json", &from_json, "json_obj"_a,
           "Restores the constraint from a mapping written by to_json.");
}

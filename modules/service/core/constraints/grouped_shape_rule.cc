// In-memory constraint over a categorical source column and a numeric target column: a fitted
// distribution of the target per frequent source category. A payload check codes the source
// column once, turns each stored distribution into its outlier bounds and tests every row against
// the bounds of its category in one native pass.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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
#include "vk/pyglue/columns.h"
#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace kinds = vk::pyglue::kinds;
namespace rows = vk::pyglue::rows;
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
// Keys against the payload's source column

enum class SourceType { kInteger, kNumber, kBoolean, kOther };

struct SourceKind {
  SourceType type;
  // Inferred from the values of an object column rather than read from its dtype: a key that
  // does not convert then matches nothing instead of failing, as it would on the raw values.
  bool inferred;
};

SourceKind source_kind_of(const py::object& column) {
  py::object types = glue::import("pandas").attr("api").attr("types");
  py::object values = column;
  py::object dtype = column.attr("dtype");
  // A categorical column compares with keys as its categories do.
  if (py::isinstance(dtype, glue::module_attr("pandas", "CategoricalDtype"))) {
    values = dtype.attr("categories");
    dtype = values.attr("dtype");
  }
  // Booleans first: pandas counts them as numeric.
  if (py::cast<bool>(types.attr("is_bool_dtype")(dtype))) return {SourceType::kBoolean, false};
  if (py::cast<bool>(types.attr("is_integer_dtype")(dtype))) return {SourceType::kInteger, false};
  if (py::cast<bool>(types.attr("is_numeric_dtype")(dtype))) return {SourceType::kNumber, false};
  if (py::cast<bool>(types.attr("is_object_dtype")(dtype))) {
    // A boolean or integer column that held nulls arrives as objects even after the nulls
    // are dropped; its values still compare with the keys in their own type.
    const std::string inferred = py::str(types.attr("infer_dtype")(values, "skipna"_a = true));
    if (inferred == "boolean") return {SourceType::kBoolean, true};
    if (inferred == "integer") return {SourceType::kInteger, true};
    if (inferred == "floating" || inferred == "mixed-integer-float") {
      return {SourceType::kNumber, true};
    }
  }
  return {SourceType::kOther, false};
}

// What source_kind_of and factorize give for a source column of objects, found in one pass over
// the checked rows that reads each distinct object once (categories repeat a few objects). Empty
// unless the column is of objects that are texts, integers, booleans, floats or None.
struct CodedObjects {
  SourceKind kind;
  kinds::Coded coded;
};

std::optional<CodedObjects> code_objects(const rows::PayloadRows& checked, py::handle name) {
  std::optional<rows::ObjectRows> objects = checked.objects(name);
  if (!objects) return std::nullopt;
  enum : unsigned { kText = 1, kInt = 2, kBool = 4, kFloat = 8 };
  unsigned types = 0;  // of the values that are not null, as infer_dtype(skipna=True) sees them
  CodedObjects out;
  out.kind = {SourceType::kOther, false};
  out.coded.codes = kinds::Int64Array(static_cast<py::ssize_t>(objects->size()));
  std::int64_t* codes = out.coded.codes.mutable_data();
  py::dict first_seen;  // value -> code, in order of first appearance as factorize numbers them
  rows::RecentObjects<std::int64_t> recent;
  for (std::size_t i = 0; i < objects->size(); ++i) {
    PyObject* item = (*objects)[i];
    if (const std::int64_t* known = recent.find(item)) {
      codes[i] = *known;
      continue;
    }
    std::int64_t code = -1;
    if (!rows::is_plain_null(item)) {
      if (!rows::is_plain_scalar(item)) return std::nullopt;
      types |= PyUnicode_CheckExact(item) ? kText
               : PyBool_Check(item)       ? kBool
               : PyLong_CheckExact(item)  ? kInt
                                          : kFloat;
      PyObject* hit = PyDict_GetItemWithError(first_seen.ptr(), item);
      if (hit != nullptr) {
        code = py::cast<std::int64_t>(hit);
      } else {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        code = static_cast<std::int64_t>(out.coded.uniques.size());
        first_seen[py::handle(item)] = py::int_(code);
        out.coded.uniques.append(py::handle(item));
      }
    }
    recent.put(item, code);
    codes[i] = code;
  }
  if (types == kBool) out.kind = {SourceType::kBoolean, true};
  if (types == kInt) out.kind = {SourceType::kInteger, true};
  if (types == kFloat || types == (kInt | kFloat)) out.kind = {SourceType::kNumber, true};
  return out;
}

// The integral value of a float, or none for fractions, infinities and NaN.
std::optional<py::object> integral_of(const py::object& number) {
  const double x = py::cast<double>(number);
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  return glue::import("builtins").attr("int")(number);
}

// A stored category key in the form the payload's source column holds, or none when no value of
// that column can equal it. Keys are texts once the constraint has been through JSON; a key
// learned from an integer column that nulls had widened to float reads "1.0", which still means
// the integer 1, while "1.5" can match no integer.
std::optional<py::object> convert_key_strict(const py::object& key, SourceType type) {
  py::object builtins = glue::import("builtins");
  switch (type) {
    case SourceType::kInteger: {
      if (PyUnicode_Check(key.ptr())) {
        try {
          return builtins.attr("int")(key);
        } catch (py::error_already_set& not_int) {
          if (!not_int.matches(PyExc_ValueError)) throw;
          py::object number;
          try {
            number = builtins.attr("float")(key);
          } catch (py::error_already_set& not_number) {
            if (!not_number.matches(PyExc_ValueError)) throw;
            throw not_int;
          }
          return integral_of(number);
        }
      }
      if (PyFloat_Check(key.ptr()) || py::isinstance(key, glue::import("numpy").attr("floating"))) {
        return integral_of(key);
      }
      return builtins.attr("int")(key);
    }
    case SourceType::kNumber:
      return builtins.attr("float")(key);
    case SourceType::kBoolean:
      // JSON writes a boolean key as "true"/"false"; str() gives "True"/"False".
      if (PyUnicode_Check(key.ptr())) {
        const std::string text = py::cast<std::string>(key);
        if (text == "true" || text == "True") return py::bool_(true);
        if (text == "false" || text == "False") return py::bool_(false);
      }
      return key;
    case SourceType::kOther:
      return key;
  }
  return key;
}

std::optional<py::object> convert_key(const py::object& key, const SourceKind& kind) {
  if (!kind.inferred) return convert_key_strict(key, kind.type);
  try {
    return convert_key_strict(key, kind.type);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return std::nullopt;
  }
}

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
  py::object counts = source_column.attr("value_counts");
  // counts[~(counts < threshold)]: a count equal to the threshold stays.
  py::object frequent = counts[counts.attr("__lt__")(threshold).attr("__invert__")()];
  // The categories and the training values are those of one moment each: the slots and counts
  // below are sized from them, while hashing a value runs the caller's code, which may change
  // a list that the column's counts or the frame's factorize handed out.
  py::tuple categories = glue::snapshot(frequent.attr("index").attr("tolist")());

  py::dict distributions;
  if (!categories.empty()) {
    py::dict lookup;
    for (std::size_t i = 0; i < categories.size(); ++i) {
      if (!lookup.contains(categories[i])) lookup[categories[i]] = py::int_(i);
    }
    kinds::Coded coded = kinds::factorize(training_data[src_name]);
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
    const std::size_t n_categories = categories.size();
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
    py::object target = training_data[trgt_name];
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
      distributions[kinds::document_value(categories[s])] = best;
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
  std::optional<CodedObjects> objects = code_objects(checked, source_name);
  py::object target = checked.column(self.attr("target_column"));
  SourceKind kind{SourceType::kOther, false};
  kinds::Coded coded;
  if (objects) {
    kind = objects->kind;
    coded = std::move(objects->coded);
  } else {
    py::object source = checked.column(source_name);
    kind = source_kind_of(source);
    coded = kinds::factorize(source);
  }
  std::optional<py::array_t<double, py::array::c_style>> values = glue::float64_values(target);

  // Keys in stored order; each is tested only when some payload row carries it. A key that
  // fails (its conversion or its distribution) stops the check there, with the rows of the keys
  // before it marked.
  // Keys and distinct values of one moment: the tables below are sized from them, and converting
  // a key or hashing a value runs the caller's code, which may change a list that a mapping's
  // keys() or the column's factorize handed out.
  py::tuple keys = glue::snapshot(stored.attr("keys")());
  py::tuple uniques = glue::snapshot(coded.uniques);
  std::vector<std::vector<std::int64_t>> keys_of_code(uniques.size());
  std::vector<std::optional<Interval>> intervals(keys.size());
  std::vector<bool> exact(keys.size(), true);
  std::optional<py::error_already_set> failure;
  std::size_t usable = 0;
  {
    // Distinct payload values of the source column, keyed by value: Python's equality is what
    // comparing these scalars element-wise gives.
    py::dict unique_index;
    // The same values by the text their key has in a document read back from JSON, for text keys
    // that name dates, durations or numbers of an object column.
    py::dict text_index;
    for (std::size_t u = 0; u < uniques.size(); ++u) {
      unique_index[uniques[u]] = py::int_(u);
      if (kind.type == SourceType::kOther && !PyUnicode_Check(uniques[u].ptr())) {
        py::str text = kinds::document_key_text(uniques[u]);
        if (!text_index.contains(text)) text_index[text] = py::int_(u);
      }
    }
    for (; usable < keys.size(); ++usable) {
      try {
        std::optional<py::object> converted = convert_key(keys[usable], kind);
        if (!converted) continue;
        PyObject* hit = PyDict_GetItemWithError(unique_index.ptr(), converted->ptr());
        if (hit == nullptr && PyErr_Occurred() == nullptr && PyUnicode_Check(converted->ptr())) {
          hit = PyDict_GetItemWithError(text_index.ptr(), converted->ptr());
        }
        if (hit == nullptr) {
          if (PyErr_Occurred() != nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
          }
          continue;
        }
        const auto u = py::cast<std::size_t>(hit);
        if (values) {
          py::object distribution = stored[keys[usable]];
          intervals[usable] = interval_of(distribution, py::float_(0.0));
          exact[usable] = exact_parameters(distribution);
        }
        keys_of_code[u].push_back(static_cast<std::int64_t>(usable));
      } catch (py::error_already_set& e) {
        failure = std::move(e);
        break;
      }
    }
  }

  const auto n_rows = static_cast<std::size_t>(coded.codes.size());
  std::vector<std::uint8_t> marks(n_rows, 0);
  bool all_exact = values.has_value();
  for (std::size_t k = 0; k < usable; ++k) all_exact = all_exact && exact[k];
  if (all_exact) {
    // Intervals per distinct source value, in compressed rows.
    std::vector<std::int64_t> offsets{0};
    std::vector<double> lower, upper;
    for (const auto& list : keys_of_code) {
      for (std::int64_t k : list) {
        const auto& interval = intervals[static_cast<std::size_t>(k)];
        if (!interval) continue;
        lower.push_back(interval->lower);
        upper.push_back(interval->upper);
      }
      offsets.push_back(static_cast<std::int64_t>(lower.size()));
    }
    std::span<const std::int64_t> codes = glue::span_of(coded.codes);
    std::span<const double> numbers = glue::span_of(*values);
    py::gil_scoped_release release;
    marks = vk::native::MarkOutsideIntervals(codes, numbers, offsets, lower, upper);
  } else {
    // Targets that are not plainly numeric, or parameters a double cannot hold exactly: the
    // scalar test, key by key and value by value. A key whose test fails marks nothing and
    // ends the check.
    py::object test = glue::import(kUtilModule).attr("is_distribution_outlier");
    py::list targets = target.attr("tolist")();
    const std::int64_t* codes = coded.codes.data();
    std::vector<std::vector<std::size_t>> rows_of_code(keys_of_code.size());
    for (std::size_t i = 0; i < n_rows; ++i) {
      const std::int64_t c = codes[i];
      // Codes come from the column's own factorize, which need not agree with its uniques.
      if (c >= 0 && static_cast<std::size_t>(c) < keys_of_code.size() &&
          !keys_of_code[static_cast<std::size_t>(c)].empty()) {
        rows_of_code[static_cast<std::size_t>(c)].push_back(i);
      }
    }
    std::vector<std::vector<std::size_t>> codes_of_key(usable);
    for (std::size_t u = 0; u < keys_of_code.size(); ++u) {
      for (std::int64_t k : keys_of_code[u]) codes_of_key[static_cast<std::size_t>(k)].push_back(u);
    }
    for (std::size_t k = 0; k < usable; ++k) {
      if (codes_of_key[k].empty()) continue;
      py::object distribution = stored[keys[k]];
      std::vector<std::size_t> hits;
      try {
        for (std::size_t u : codes_of_key[k]) {
          for (std::size_t i : rows_of_code[u]) {
            if (glue::truthy(test(targets[i], distribution))) hits.push_back(i);
          }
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
           "distribution.")
      .def(rows::kRowsEntry, &check_kept_rows, "payload"_a, "result_df"_a, "kept"_a,
           rows::kRowsEntryDoc)
      .def("to_json", &to_json,
           "The constraint as {name, id, kind, columns, content} with the distributions by "
           "category.")
      .def("from_json", &from_json, "json_obj"_a, "columns"_a = py::dict(),
           "Restores the constraint from a mapping written by to_json.");
}

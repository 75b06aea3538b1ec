// Helper functions of the batch constraint side: user overrides, bin limits, tail statistics,
// plain numbers for JSON, range limits, constraint ids and category keys.
//
// Choices made here that stored documents and the learner rely on:
// - bins: at most DEFAULT_MAX_BINS x modifier buckets (the modifier is a positive number, or a
//   mapping from column name to one, 1.0 for a column it does not name), never fewer than
//   MIN_MAX_BINS and never more than the column's approximate distinct count when that is known;
// - tail statistics: the percentiles "{t}%" and "{100 - t}%" of a tail fraction t in [0, 0.5);
// - range limits: the range widened on both sides by RANGE_BUFFER_CONSTANT x (max - min), the
//   widening rounded up to an integer when both bounds are integers (the in-memory rule);
// - ids: "<name value>_<uuid5 of the name value and the column list>", stable across runs;
// - plain numbers: a numpy number as its item(), a decimal as the nearest float;
// - category keys: text as is, every other value as the text of its plain form;
// - counted frames on the driver: a timestamp or duration past pandas' nanoseconds as Python's
//   datetime or timedelta, every other value as toPandas() gives it; instants as the session's
//   wall time, counted rows that share one folded into one row where the caller says how.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/spark_counts.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;

namespace {

constexpr const char* kConstantsModule = "vesk_kelo_utils.drift.batch.util.constants";
constexpr const char* kSingleColumnKind = "single_column";
constexpr const char* kSingleOverride = "single";
constexpr const char* kDoubleOverride = "double";
constexpr const char* kKeyConstraintType = "constraint_type";
constexpr const char* kKeyFeatures = "features";
constexpr const char* kKeyLearnDistribution = "learn_distribution_constraint";
constexpr const char* kKeyLearnRange = "learn_range_constraint";

constexpr double kDefaultMaxBins = 100.0;
constexpr long kMinMaxBins = 3;  // a bucketizer needs at least three splits
constexpr double kDefaultModifier = 1.0;
constexpr const char* kIdNamespace = "7c1d3b8e-54a2-4f0e-9a61-2f3c8d5e9b10";

constexpr const char* kBadModifier =
    "max_ranges_modifier for column {} must be a positive finite number.";
constexpr const char* kBadTailThreshold =
    "tail_discard_threshold must be at least 0 and below 0.5.";

bool is_exact(py::handle value, PyTypeObject* type) { return Py_TYPE(value.ptr()) == type; }

// True, none and anything equal to True answer yes; everything else no.
bool override_answer(const py::object& value) {
  if (value.is_none()) return true;
  return value.equal(py::bool_(true));
}

py::object check_user_override(py::object column_names, py::object constraint_kind,
                               py::object user_overrides) {
  glue::check_list(column_names, "column_names");
  glue::check_str(constraint_kind, "constraint_kind");
  glue::check_exact_type_or_none(user_overrides, "user_overrides",
                                 reinterpret_cast<PyObject*>(&PyList_Type));

  py::object learn_distribution = py::none();
  py::object learn_range = py::none();
  if (user_overrides.is_none() || py::len(user_overrides) == 0) {
    return py::make_tuple(true, true);
  }
  py::list names = glue::upper_all(column_names);
  const bool single = constraint_kind.cast<std::string>() == kSingleColumnKind;
  py::str wanted(single ? kSingleOverride : kDoubleOverride);
  py::object builtins = glue::import("builtins");

  // The caller's list and records: their code (a record's get, a value's ==) may change them.
  for (py::handle record : glue::snapshot(user_overrides)) {
    py::object type = record.attr("get")(kKeyConstraintType);
    if (!type.equal(wanted)) continue;
    py::object features = record.attr("get")(kKeyFeatures);
    if (single) {
      py::object allowed = builtins.attr("set")(glue::upper_all(features));
      bool all_in = true;
      for (py::handle name : names) {
        if (!allowed.contains(name)) {
          all_in = false;
          break;
        }
      }
      if (!all_in) continue;
      learn_distribution = record.attr("get")(kKeyLearnDistribution);
      learn_range = record.attr("get")(kKeyLearnRange);
      break;
    }
    // A later matching pair record overrides an earlier one.
    names.attr("sort")();
    for (py::handle entry : features) {
      py::list pair = glue::upper_all(entry);
      pair.attr("sort")();
      const bool matches = (py::len(pair) == 1 && names.contains(pair[0])) || pair.equal(names);
      if (matches) {
        learn_distribution = record.attr("get")(kKeyLearnDistribution);
        learn_range = record.attr("get")(kKeyLearnRange);
        break;
      }
    }
  }
  return py::make_tuple(override_answer(learn_distribution), override_answer(learn_range));
}

// A positive finite real number for a modifier; raises a value error naming the column otherwise.
double modifier_value(const py::object& column, const py::object& modifier) {
  const bool number = is_exact(modifier, &PyFloat_Type) || is_exact(modifier, &PyLong_Type) ||
                      py::isinstance(modifier, glue::import("numbers").attr("Real"));
  if (number && !py::isinstance<py::bool_>(modifier)) {
    const double value = py::float_(modifier).cast<double>();
    if (std::isfinite(value) && value > 0) return value;
  }
  glue::raise_value_error(py::str(kBadModifier).format(column).cast<std::string>());
}

py::object get_max_bins_for_column(py::object column, py::object approx_counts,
                                   py::object max_ranges_modifier) {
  py::object modifier = max_ranges_modifier;
  if (py::isinstance(max_ranges_modifier, glue::import("collections.abc").attr("Mapping"))) {
    modifier = max_ranges_modifier.attr("get")(column, kDefaultModifier);
  }
  const double factor = modifier_value(column, modifier);
  long bins = static_cast<long>(std::ceil(kDefaultMaxBins * factor));
  // More buckets than distinct values cannot all hold rows.
  py::object distinct = approx_counts.attr("get")(column, 0);
  const long known = distinct.is_none() ? 0 : py::int_(distinct).cast<long>();
  if (known > 0 && known < bins) bins = known;
  if (bins < kMinMaxBins) bins = kMinMaxBins;
  return py::int_(bins);
}

// "1%" for 1.0, "0.5%" for 0.5: the shortest text that reads back to the same percentage.
std::string percent_name(double percent) {
  // Ten decimals remove the noise of 100 - 100 * t without touching any sensible threshold.
  const double rounded = std::round(percent * 1e10) / 1e10;
  py::object as_float = py::float_(rounded);
  std::string text = py::repr(as_float).cast<std::string>();
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text + "%";
}

py::object get_tail_thresholds(py::object tail_discard_threshold) {
  const double t = py::float_(tail_discard_threshold).cast<double>();
  if (!(t >= 0.0 && t < 0.5)) {
    glue::raise_value_error(std::string(kBadTailThreshold));
  }
  py::list names;
  names.append(percent_name(100.0 * t));
  names.append(percent_name(100.0 - 100.0 * t));
  return names;
}

// Spark hands a decimal column's values over as decimal.Decimal, which has no item(): it becomes
// the nearest float, the type of the column's statistics and bucket bounds, so that a bound taken
// from the rows themselves is written as one taken from the statistics.
py::object get_primitive_value(py::object num) {
  py::object decimal = glue::import("decimal").attr("Decimal");
  if (PyType_Check(decimal.ptr()) &&
      PyObject_TypeCheck(num.ptr(), reinterpret_cast<PyTypeObject*>(decimal.ptr()))) {
    return py::float_(num);
  }
  return glue::plain_number(num);
}

bool is_integer_typed(const py::object& value) {
  py::object np = glue::import("numpy");
  return np.attr("issubdtype")(py::type::of(value), np.attr("integer")).cast<bool>();
}

py::object get_limits_with_buffer(py::object min_value, py::object max_value) {
  py::object constant = glue::module_attr(kConstantsModule, "RANGE_BUFFER_CONSTANT");
  // buffer = RANGE_BUFFER_CONSTANT * (max_value - min_value)
  py::object buffer = constant * (max_value - min_value);
  if (is_integer_typed(min_value) && is_integer_typed(max_value)) {
    // buffer = int(np.ceil(buffer))
    buffer = py::int_(glue::import("numpy").attr("ceil")(buffer));
  }
  return py::make_tuple(min_value - buffer, max_value + buffer);
}

py::object get_constraint_id(py::object constraint_name, py::object columns) {
  py::object value = constraint_name.attr("value");
  // uuid5 over the JSON of [name, columns]: distinct for distinct names or column lists.
  py::object key = glue::import("json").attr("dumps")(py::make_tuple(value, py::list(columns)));
  py::object uuid = glue::import("uuid");
  py::object space = uuid.attr("UUID")(kIdNamespace);
  py::object digest = uuid.attr("uuid5")(space, key);
  return py::str("{}_{}").format(value, digest);
}

py::object get_processed_key(py::object value) {
  if (is_exact(value, &PyUnicode_Type)) return value;
  if (py::hasattr(value, "item") && !py::isinstance<py::str>(value)) {
    return py::str(value.attr("item")());
  }
  return py::str(value);
}

constexpr const char* kFoldKinds = "folds maps each counted column to 'sum', 'min' or 'max'";
constexpr const char* kFoldColumn =
    "folds names a column that the counted frame does not hold exactly once";

py::object counted_to_pandas(py::object counted_frame, py::object folds) {
  glue::check_spark_frame(counted_frame, "counted_frame");
  std::vector<std::pair<std::size_t, glue::Fold>> folded;
  if (!folds.is_none()) {
    glue::check_dict(folds, "folds");
    // Owned copies: a folds key's == runs the caller's code, which may change either.
    const py::tuple names = glue::snapshot(counted_frame.attr("columns"));
    const std::pair<const char*, glue::Fold> kinds[] = {
        {"sum", glue::Fold::kSum}, {"min", glue::Fold::kMin}, {"max", glue::Fold::kMax}};
    for (const auto& [name, how] : glue::dict_items(folds)) {
      std::size_t position = names.size();
      std::size_t matches = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (glue::same_or_eq(names[i], name)) {
          position = i;
          ++matches;
        }
      }
      if (matches != 1) glue::raise_value_error(kFoldColumn);
      const glue::Fold* fold = nullptr;
      for (const auto& [text, kind] : kinds) {
        if (is_exact(how, &PyUnicode_Type) && glue::py_eq(how, py::str(text))) fold = &kind;
      }
      if (fold == nullptr) glue::raise_value_error(kFoldKinds);
      folded.emplace_back(position, *fold);
    }
  }
  return glue::counted_to_pandas(counted_frame, folded);
}

}  // namespace

PYBIND11_MODULE(constraint_utils, m) {
  m.doc() =
      "Helper functions of the batch constraints: user overrides, bucket counts, tail thresholds, "
      "buffered limits, constraint ids and JSON keys.";
  glue::import("builtins");
  glue::import("collections.abc");
  glue::import("decimal");
  glue::import("json");
  glue::import("numbers");
  glue::import("numpy");
  glue::import("uuid");
  glue::import(kConstantsModule);

  m.attr("DEFAULT_MAX_BINS") = py::int_(static_cast<long>(kDefaultMaxBins));
  m.attr("MIN_MAX_BINS") = py::int_(kMinMaxBins);

  glue::def(m, "check_user_override", &check_user_override, "column_names"_a, "constraint_kind"_a,
            "user_overrides"_a = py::list(),
            "Whether the distribution and the range constraint of these columns may be learned.");
  glue::def(m, "get_max_bins_for_column", &get_max_bins_for_column, "column"_a, "approx_counts"_a,
            "max_ranges_modifier"_a, "Largest number of buckets of a column's range constraint.");
  glue::def(m, "get_tail_thresholds", &get_tail_thresholds, "tail_discard_threshold"_a = 0.01,
            "Summary statistic names of the lower and the upper tail cut.");
  glue::def(m, "get_primitive_value", &get_primitive_value, "num"_a,
            "The number as a plain int or float (a decimal as a float).");
  glue::def(m, "get_limits_with_buffer", &get_limits_with_buffer, "min_value"_a, "max_value"_a,
            "Lower and upper limit of a range widened by the range buffer.");
  glue::def(m, "get_constraint_id", &get_constraint_id, "constraint_name"_a, "columns"_a,
            "Stable id of a constraint from its name and columns.");
  glue::def(m, "get_processed_key", &get_processed_key, "value"_a,
            "JSON object key of a category value.");
  glue::def(m, "counted_to_pandas", &counted_to_pandas, "counted_frame"_a, "folds"_a = py::none(),
            "counted_frame.toPandas() of a Spark frame of counted values (one row per value or "
            "combination), in one Spark job; a timestamp or day-time interval that pandas cannot "
            "hold in nanoseconds comes back as a Python datetime or timedelta in an object column, "
            "where toPandas() would fail. Every instant is the session time zone's wall time "
            "computed from the instant, as toPandas() with Arrow gives it, with Arrow or without "
            "and whatever the driver's own zone; within a day of pandas' upper bound, where "
            "pandas' own conversion wraps a wall time east of UTC into 1677, it is the true wall "
            "time. folds maps the counted columns to 'sum', 'min' or "
            "'max': rows whose keys differ only in instants that share one wall time (the hour "
            "repeated when clocks go back) become one, each named column folded over them; every "
            "other row Spark counted apart stays apart. Raises ValueError naming the column for a "
            "timestamp, or an instant's wall time in the session's time zone, outside the years 1 "
            "to 9999, and for folds that name a column the frame "
            "does not hold exactly once or another fold.");
}

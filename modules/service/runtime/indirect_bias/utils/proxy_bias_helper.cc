// ProxyBiasHelper: the protected-attribute entries of the fairness configuration, the test of
// their stored correlation information, and at monitoring time the distribution of one group's
// records over the correlated values and class labels.
//
// Every operation is a class method and calls the others through the class it was called on.
// The configuration mappings passed in are changed in place where an operation says so; entries
// are returned by reference, never copied.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vk/native/group_counts.h"
#include "vk/pyglue/column_kinds.h"
#include "vk/pyglue/group_entries.h"
#include "vk/pyglue/payload_numbers.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/value_keys.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace native = vk::native;
namespace value_keys = vk::pyglue::value_keys;
namespace payload_numbers = vk::pyglue::payload_numbers;
namespace column_kinds = vk::pyglue::column_kinds;
namespace group_entries = vk::pyglue::group_entries;
using namespace pybind11::literals;

namespace {

constexpr const char* kGeneralUtils = "service.runtime.utils.general_utils";

constexpr const char* kParameters = "parameters";
constexpr const char* kFeatures = "features";
constexpr const char* kFeature = "feature";
constexpr const char* kProtectedAttributes = "protected_attributes";
constexpr const char* kProcessIndirectBias = "process_indirect_bias";
constexpr const char* kIsProtectedAttribute = "is_protected_attribute";
constexpr const char* kMajority = "majority";
constexpr const char* kMinority = "minority";
constexpr const char* kCorrelatedAttributes = "correlated_attributes";
constexpr const char* kCorrelatedMajority = "correlated_majority";
constexpr const char* kCorrelatedMinority = "correlated_minority";
constexpr const char* kCorrelationValue = "correlation_value";
constexpr const char* kFeatureValue = "feature_value";
constexpr const char* kCorrelations = "correlations";
constexpr const char* kValues = "values";
constexpr const char* kName = "name";
constexpr const char* kMetadata = "metadata";
constexpr const char* kModelingRole = "modeling_role";
constexpr const char* kMetaField = "meta-field";
constexpr const char* kTrue = "true";

constexpr const char* kClassLabel = "class_label";
constexpr const char* kFavourableClass = "favourable_class";
constexpr const char* kUnfavourableClass = "unfavourable_class";
constexpr const char* kCorrelatedFeatureValue = "correlated_feature_value";
constexpr const char* kCount = "count";
constexpr const char* kLabel = "label";
constexpr const char* kTotalRowsPercent = "total_rows_percent";
constexpr const char* kIsFavourable = "is_favourable";

constexpr const char* kRecordOperation = "get_attr_value_disribution";
constexpr const char* kRangeFormat = "{0}-{1}";
constexpr const char* kNotANumber =
    "data column {!r} holds {}, which cannot be compared with the bounds of a numeric bin.";
constexpr const char* kBoundNotANumber =
    "A numeric bin of data column {!r} has {} for a bound, which cannot be compared with its "
    "values.";

// Where the refusal of a careless group says it stands.
constexpr const char* kGroupPlace = "maj_min";
// Where a range of times of a class entry stands when its place in the lists is not known.
constexpr const char* kClassEntryPlace = "class entry";

// Numeric bins are asked for only from this many group rows on.
constexpr int kMinRowsForBins = 5;
constexpr int kPercentDecimals = 2;

// The record operation as this module defines it. A class whose record operation is another one
// (a subclass, a patch) has its records built by that operation, value by value. Leaked on
// purpose: it lives as long as the interpreter.
PyObject* own_record_operation = nullptr;

py::object builtins() { return glue::import("builtins"); }

// ---------------------------------------------------------------------------------------------
// Fairness configuration (class methods in order of definition below)

py::list get_protected_attributes(py::object /*cls*/, py::object fairness_config,
                                  py::object subscription) {
  py::list result;
  py::object features = fairness_config[kFeatures];
  py::object fields = subscription["entity"]["asset_properties"]["output_data_schema"]["fields"];
  for (py::handle entry : features) {
    py::object name = entry[kFeature];
    for (py::handle field : fields) {
      if (!glue::py_eq(field[kName], name)) continue;
      // Only the first field of a name counts, whether it marks the column or not.
      if (glue::py_in(py::str(kMetadata), field)) {
        py::object metadata = field[kMetadata];
        if (glue::truthy(metadata) && glue::py_in(py::str(kModelingRole), metadata) &&
            glue::py_eq(metadata[kModelingRole], py::str(kMetaField))) {
          result.append(name);
        }
      }
      break;
    }
  }
  return result;
}

py::object get_feature_details(py::object /*cls*/, py::object attribute, py::object features) {
  for (py::handle entry : features) {
    if (glue::py_eq(entry[kFeature], attribute)) return py::reinterpret_borrow<py::object>(entry);
  }
  return py::none();
}

bool is_protected_attr_config_modified(py::object cls, py::object existing_config,
                                       py::object new_config, py::object protected_attributes) {
  if (protected_attributes.is_none() || py::len(protected_attributes) == 0) {
    if (glue::py_in(py::str(kProtectedAttributes), existing_config)) {
      existing_config.attr("__delitem__")(kProtectedAttributes);
    }
    return false;
  }
  if (!glue::py_in(py::str(kProtectedAttributes), existing_config)) return true;
  py::object stored = existing_config[kProtectedAttributes];
  if (py::len(stored) != py::len(protected_attributes)) return true;
  if (!glue::py_eq(py::set(stored), py::set(protected_attributes))) return true;

  for (py::handle name : protected_attributes) {
    py::object old_entry = cls.attr("get_feature_details")(name, existing_config[kFeatures]);
    py::object new_entry = cls.attr("get_feature_details")(name, new_config[kFeatures]);
    if (!glue::py_eq(new_entry[kMajority], old_entry[kMajority])) return true;
    if (!glue::py_eq(new_entry[kMinority], old_entry[kMinority])) return true;
    // Unchanged groups: the stored results stay valid and move over to the new entry.
    for (py::handle key : old_entry.attr("keys")()) {
      if (!glue::py_in(key, new_entry)) new_entry[key] = old_entry[key];
    }
  }
  return false;
}

py::str get_formatted_range(py::object /*cls*/, py::object range) {
  return py::str(kRangeFormat).format(range[py::int_(0)], range[py::int_(1)]);
}

bool is_protected_attribute(py::object /*cls*/, py::object fairness_configuration,
                            py::object fairness_attribute) {
  py::object parameters = fairness_configuration[kParameters];
  if (!glue::py_in(py::str(kProtectedAttributes), parameters)) return false;
  return glue::py_in(fairness_attribute, parameters[kProtectedAttributes]);
}

bool co_related_attributes_exist(py::object cls, py::object fairness_configuration,
                                 py::object fairness_attribute, py::object feature_details) {
  if (feature_details.is_none() || !glue::truthy(feature_details)) {
    feature_details = cls.attr("get_feature_details")(
        fairness_attribute, fairness_configuration[kParameters][kFeatures]);
    if (feature_details.is_none()) return false;
  }
  if (!glue::py_in(py::str(kCorrelatedAttributes), feature_details)) return false;
  py::object correlated = feature_details[kCorrelatedAttributes];
  // None means "not analysed": nothing is known to correlate.
  return !correlated.is_none() && py::len(correlated) > 0;
}

bool skip_perturbation(py::object cls, py::object fairness_configuration,
                       py::object fairness_attribute, py::object feature_details) {
  if (!glue::truthy(
          cls.attr("is_protected_attribute")(fairness_configuration, fairness_attribute))) {
    return false;
  }
  return !glue::truthy(cls.attr("co_related_attributes_exist")(
      fairness_configuration, fairness_attribute, feature_details));
}

// ---------------------------------------------------------------------------------------------
// Groups and class entries, read as their columns hold values

// A group or class entry is read against its column by the reading shared with the group
// mappings (group_entries).
using group_entries::meets_key;
using group_entries::read_class_entry;
using group_entries::Reading;
using group_entries::reading_of;
using group_entries::selection;
using group_entries::with_rows_meeting;

// A numpy scalar as the Python value it holds, a sequence of numpy's or pandas' as its list.
py::object python_value(py::handle value) { return group_entries::as_value(value); }

bool is_collection(py::handle value) { return group_entries::is_collection(value); }

// The class entries of both lists checked against the label column, before any row is counted.
// Lists the label column is missing from are left to the counting's own error;
// entries given as another iterable are read once, by the counting.
void check_class_entries(const py::object& data, py::handle label_column,
                         const py::object& favourable, const py::object& unfavourable) {
  py::object columns = data.attr("columns");
  if (PyObject_Hash(label_column.ptr()) == -1) {
    PyErr_Clear();
    return;
  }
  if (!glue::py_in(label_column, columns)) return;
  py::object labels = data[label_column];
  if (!py::hasattr(labels, "dtype")) return;
  const Reading reading = reading_of(labels);
  if (reading == Reading::kLiterals) return;
  for (auto [entries, argument] :
       {std::pair{favourable, kFavourableClass}, std::pair{unfavourable, kUnfavourableClass}}) {
    if (!PyList_Check(entries.ptr()) && !PyTuple_Check(entries.ptr())) continue;
    py::tuple items = glue::snapshot(entries);
    for (std::size_t i = 0; i < items.size(); ++i) {
      group_entries::check_class_entry(items[i], labels, reading, label_column,
                                       group_entries::place_in(argument, i));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Distribution of a group over the correlated values

py::object get_attr_value_disribution(py::object /*cls*/, py::object df, py::object attr_value,
                                      py::object label, py::object label_column,
                                      py::object is_favourable, py::object total_rows_percent) {
  py::object labels = column_kinds::column_named(df, label_column, "label_column");
  // A frame's own column has a dtype; anything else is compared as pandas compares it.
  const bool one_column = py::hasattr(labels, "dtype");
  const Reading reading = one_column ? reading_of(labels) : Reading::kLiterals;
  // The entry as the value it stands for; the record keeps it as given.
  const py::object entry = python_value(label);
  std::optional<py::object> range;
  std::optional<py::object> read;
  if (one_column) {
    range = group_entries::class_range(entry, reading);
    if (!range) read = read_class_entry(entry, reading);
  } else if (glue::is_exact_list(entry)) {
    range = entry;
  }
  py::object mask;
  if (range && reading == Reading::kTimes && py::len(*range) == 2) {
    py::tuple bounds = glue::snapshot(*range);
    mask =
        column_kinds::time_range_mask(labels, bounds[0], bounds[1], kClassEntryPlace, label_column);
  } else if (range) {
    // mask = (labels >= range[0]) & (labels <= range[1]), a category of numbers as its numbers
    py::tuple bounds = glue::snapshot(*range);
    if (bounds.size() < 2) throw py::index_error("tuple index out of range");
    py::object compared = reading == Reading::kNumbers
                              ? payload_numbers::column_numbers(labels, label_column)
                              : labels;
    mask = glue::op_ge(compared, bounds[0]) & glue::op_le(compared, bounds[1]);
  } else {
    mask = glue::op_eq(labels, entry);
    // The entry as given, and as its label column reads it (True for the texts "True").
    if (read) mask = mask | glue::op_eq(labels, *read);
    if (reading == Reading::kTexts) mask = with_rows_meeting(mask, labels, entry);
  }
  py::object rows = df[selection(mask)];
  const size_t count = py::len(rows);
  if (count == 0) return py::none();
  py::dict record;
  record[kCorrelatedFeatureValue] = attr_value;
  record[kCount] = py::int_(count);
  record[kLabel] = label;
  record[kTotalRowsPercent] = total_rows_percent;
  record[kIsFavourable] = is_favourable;
  return record;
}

// 100 * round(rows / group_rows, 2), as Python computes it.
py::float_ total_rows_percent(size_t rows, size_t group_rows) {
  py::object share = builtins().attr("round")(
      py::float_(static_cast<double>(rows) / static_cast<double>(group_rows)), kPercentDecimals);
  return py::float_(100.0 * share.cast<double>());
}

bool is_missing(py::handle value) {
  return value.is_none() ||
         (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr())));
}

// A column prepared for the native tests: doubles, plus for a non-numeric column the code of
// each distinct value (pandas' factorize codes, missing values coded -1).
struct NativeColumn {
  // Contiguous: a column of a frame built from one 2-D array is a strided view, copied here.
  py::array_t<double, py::array::c_style | py::array::forcecast> values;
  bool numeric = false;
  py::dict codes;      // distinct value -> code, for non-numeric columns
  py::object uniques;  // the distinct values by code, for non-numeric columns
  Reading reading = Reading::kLiterals;

  // The test of one class entry, or nothing when only pandas can tell. An entry that is one value
  // stands for the rows equal to it as given or as the column reads it, and on a column of texts
  // or objects for those meeting it by the key rule.
  std::optional<native::ValueTest> test_for(py::handle given) const {
    const py::object v = python_value(given);
    std::optional<py::object> range = group_entries::class_range(v, reading);
    std::optional<py::object> read;
    if (!range) read = read_class_entry(v, reading);
    if (range) {
      if (!numeric) return std::nullopt;
      py::tuple bounds = glue::snapshot(*range);
      if (bounds.size() < 2) return std::nullopt;
      auto lo = glue::exact_number(bounds[0]);
      auto hi = glue::exact_number(bounds[1]);
      if (!lo || !hi) return std::nullopt;
      return native::ValueTest::Range(*lo, *hi);
    }
    if (numeric) {
      // A text meets no number as given; a number the column holds as given.
      if (PyUnicode_Check(v.ptr()) && !read) return native::ValueTest::Never();
      py::handle number = PyUnicode_Check(v.ptr()) ? py::handle(*read) : py::handle(v);
      // Equality with a missing value holds for no row.
      if (is_missing(number)) return native::ValueTest::Never();
      auto x = glue::exact_number(number);
      if (!x) return std::nullopt;
      return native::ValueTest::Equal(*x);
    }
    std::optional<double> code;
    for (py::handle candidate : {py::handle(v), read ? py::handle(*read) : py::handle()}) {
      if (!candidate || is_missing(candidate)) continue;
      if (PyObject_Hash(candidate.ptr()) == -1) {
        PyErr_Clear();
        return std::nullopt;
      }
      py::object found = codes.attr("get")(candidate);
      if (found.is_none()) continue;
      // Two values that stand for different rows: only pandas can tell their union.
      if (code && *code != found.cast<double>()) return std::nullopt;
      code = found.cast<double>();
    }
    if (reading == Reading::kTexts) {
      std::optional<std::vector<bool>> met = meets_key(uniques, v);
      for (std::size_t i = 0; met && i < met->size(); ++i) {
        if (!(*met)[i]) continue;
        if (code && *code != static_cast<double>(i)) return std::nullopt;
        code = static_cast<double>(i);
      }
    }
    if (!code) return native::ValueTest::Never();
    return native::ValueTest::Equal(*code);
  }
};

// Kinds of numpy dtype whose equality with a Python value is the equality of hashing (no text
// parsing as for dates, no category lookup). Narrow floats are not among them: numpy compares
// a float32 cell with a Python float in float32, so 0.1 matches cells that hash differently.
bool plain_numpy_kind(py::handle series) {
  py::object dtype = series.attr("dtype");
  if (!glue::py_isinstance(dtype, glue::import("numpy").attr("dtype"))) return false;
  const std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
  return kind == "O" || kind == "b" || kind == "i" || kind == "u";
}

std::optional<NativeColumn> native_column(const py::object& series) {
  NativeColumn column;
  column.reading = reading_of(series);
  py::object np = glue::import("numpy");
  if (glue::is_int64_or_float64(series)) {
    // Integers beyond 2^53 lose exactness as doubles; such data takes the pandas road.
    if (!glue::int64_fits_double(series)) return std::nullopt;
    column.numeric = true;
    column.values = glue::ensure_array<double, py::array::c_style | py::array::forcecast>(
        series.attr("to_numpy")("dtype"_a = "float64"));
    return column;
  }
  if (!plain_numpy_kind(series)) return std::nullopt;
  py::tuple factorized;
  try {
    factorized = py::tuple(glue::import("pandas").attr("factorize")(series));
  } catch (py::error_already_set& e) {
    // Unhashable cells: only element-wise comparison can tell.
    if (e.matches(PyExc_TypeError)) return std::nullopt;
    throw;
  }
  py::object codes = factorized[0];
  column.uniques = factorized[1];
  int64_t next = 0;
  for (py::handle unique : column.uniques) {
    // setdefault: values equal to an earlier one keep its code, as factorize gave them.
    column.codes.attr("setdefault")(unique, py::int_(next++));
  }
  column.values = glue::ensure_array<double, py::array::c_style | py::array::forcecast>(
      codes.attr("astype")("float64"));
  return column;
}

// A value that stands for no number: None, pandas' NA and NaT, and whatever differs from
// itself (NaN of any type).
bool is_null_value(py::handle value) {
  if (value.is_none()) return true;
  py::object pandas = glue::import("pandas");
  if (value.ptr() == pandas.attr("NA").ptr() || value.ptr() == pandas.attr("NaT").ptr())
    return true;
  try {
    return !glue::py_eq(value, value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

// The number a value stands for when compared with a bin's bounds: booleans, integers and
// floats of any type at their own value, a Decimal as the double nearest it. Empty for anything
// else.
std::optional<double> number_of(py::handle value) {
  PyObject* v = value.ptr();
  if (PyFloat_Check(v)) return PyFloat_AsDouble(v);
  if (PyLong_Check(v)) return glue::plain_float(value).cast<double>();
  py::object np = glue::import("numpy");
  if (glue::py_isinstance(value, np.attr("bool_")) ||
      glue::py_isinstance(value, np.attr("integer")) ||
      glue::py_isinstance(value, np.attr("floating")) ||
      glue::py_isinstance(value, glue::module_attr("decimal", "Decimal"))) {
    return glue::plain_float(value).cast<double>();
  }
  return std::nullopt;
}

// Whether a double that a number became may have rounded it: an integer (or a Decimal) past 2^53.
bool may_have_rounded(py::handle item, double x) {
  if (!std::isfinite(x) || std::fabs(x) < glue::kExactIntegerLimit) return false;
  if (PyFloat_Check(item.ptr())) return false;
  return !glue::py_isinstance(item, glue::import("numpy").attr("floating"));
}

// Each row's number as a double (NaN for a null), for the bins of a correlated attribute. Numeric
// columns of any width and pandas' nullable ones are read natively; any other column value by
// value (a category of integers as its own integers), where a value that is no number is refused.
// `exact` is cleared where a double may round a row's integer (past 2^53): only the exact
// reading compares those.
py::array_t<double, py::array::c_style | py::array::forcecast> column_numbers(py::handle column,
                                                                              py::handle attribute,
                                                                              bool& exact) {
  using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
  const char kind = value_keys::number_kind(column);
  py::object dtype = column.attr("dtype");
  const bool categorical =
      glue::py_isinstance(dtype, glue::module_attr("pandas", "CategoricalDtype"));
  const bool boolean = py::str(dtype.attr("kind")).cast<std::string>() == "b";
  if ((kind != 0 || boolean) && !categorical) {
    // column.to_numpy(dtype="float64", na_value=nan): float32 widened keeps its own value.
    Doubles numbers = glue::ensure_array<double, py::array::c_style | py::array::forcecast>(
        column.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = py::float_(NAN)));
    if (kind == 'i') {
      for (double x : glue::span_of(numbers)) {
        if (std::fabs(x) >= glue::kExactIntegerLimit) exact = false;
      }
    }
    return numbers;
  }
  py::object objects;
  if (std::optional<py::array> whole = payload_numbers::integer_categories(column)) {
    objects = std::move(*whole);
  } else {
    objects = column.attr("to_numpy")("dtype"_a = py::dtype("O"));
  }
  py::tuple items = glue::snapshot(objects);
  Doubles numbers(static_cast<py::ssize_t>(items.size()));
  double* out = numbers.mutable_data();
  for (std::size_t i = 0; i < items.size(); ++i) {
    py::handle item = items[i];
    if (auto x = number_of(item)) {
      out[i] = *x;
      if (exact && may_have_rounded(item, *x)) exact = false;
    } else if (is_null_value(item)) {
      out[i] = NAN;
    } else {
      glue::raise_value_error(glue::format(kNotANumber, attribute, py::str(glue::a_type(item))));
    }
  }
  return numbers;
}

// Which rows of a correlated attribute each stored value selects. A [lo, hi] bin takes the
// rows whose number lies within it, whatever the column's numeric type; any other value the rows
// that stand for it by the shared key reading, so a payload column in another type than the
// stored values ("True" for True, 10.0 or "10" for 10) is counted as the training data was.
// Nulls stand for no value and lie in no bin.
struct AttributeReading {
  std::vector<py::object> values;        // the stored values, in order
  std::vector<native::ValueTest> tests;  // one per value
  std::vector<bool> ranged;  // per value: tested on `numbers` (a bin, a plain number), else `codes`
  py::array_t<double, py::array::c_style | py::array::forcecast> numbers;  // when one is
  std::vector<double> codes;  // key position of each row, -1 for none
  bool has_ranges = false;
  bool has_keys = false;
  // A column of integers beyond +-2^53 with a bin stored: its bins are compared on the exact
  // numbers (payload_numbers' reading) by pandas.
  bool inexact_ranges = false;
  py::object exact_numbers;  // when inexact_ranges

  std::span<const double> rows_of(std::size_t v) const {
    return ranged[v] ? glue::span_of(numbers) : std::span<const double>(codes);
  }

  // The rows value v selects, as a boolean array for frame selection.
  py::array_t<bool> mask_of(std::size_t v) const {
    std::span<const double> rows = rows_of(v);
    py::array_t<bool> mask(static_cast<py::ssize_t>(rows.size()));
    bool* out = mask.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = tests[v].Matches(rows[i]);
    return mask;
  }
};

double bound_of(py::handle bound, py::handle attribute) {
  if (auto x = number_of(bound)) return *x;
  glue::raise_value_error(glue::format(kBoundNotANumber, attribute, py::str(glue::a_type(bound))));
}

AttributeReading read_attribute(py::handle column, py::handle attribute, const py::tuple& items) {
  AttributeReading reading;
  py::list keys;
  std::vector<std::ptrdiff_t> key_at;  // per value: its position among the keys, -1 for none
  // On a plain numeric column a number stands for the rows of its own value, as its key would:
  // those are compared as numbers, with no key table.
  const bool plain_numbers = glue::is_int64_or_float64(column) && glue::int64_fits_double(column);
  std::vector<std::optional<double>> plain;
  for (py::handle item : items) {
    py::object v = item.attr("get")(kFeatureValue);
    reading.values.push_back(v);
    plain.push_back(plain_numbers ? glue::exact_number(v) : std::nullopt);
    const bool ranged = glue::is_exact_list(v) || plain.back().has_value();
    reading.ranged.push_back(ranged);
    reading.has_ranges = reading.has_ranges || ranged;
    if (ranged || is_null_value(v)) {
      key_at.push_back(-1);
    } else {
      key_at.push_back(static_cast<std::ptrdiff_t>(py::len(keys)));
      keys.append(v);
    }
  }
  if (reading.has_ranges) {
    bool exact = glue::int64_fits_double(column);
    reading.numbers = column_numbers(column, attribute, exact);
    if (!exact) {
      reading.inexact_ranges = true;
      reading.exact_numbers =
          payload_numbers::column_numbers(py::reinterpret_borrow<py::object>(column), attribute);
    }
  }
  std::optional<value_keys::KeyTable> table;
  if (py::len(keys) > 0) {
    reading.has_keys = true;
    table.emplace(keys);
    const std::vector<std::int32_t> codes = table->codes(column);
    reading.codes.assign(codes.begin(), codes.end());
  }
  for (std::size_t v = 0; v < reading.values.size(); ++v) {
    const py::object& value = reading.values[v];
    if (plain[v]) {
      reading.tests.push_back(native::ValueTest::Equal(*plain[v]));
    } else if (reading.ranged[v]) {
      reading.tests.push_back(native::ValueTest::Range(bound_of(value[py::int_(0)], attribute),
                                                       bound_of(value[py::int_(1)], attribute)));
    } else if (key_at[v] < 0) {
      reading.tests.push_back(native::ValueTest::Never());
    } else {
      // A value stored twice (or as 10 and 10.0) selects the rows of the first, as equality did.
      std::int32_t code = table->find(value);
      if (code < 0) code = static_cast<std::int32_t>(key_at[v]);
      reading.tests.push_back(native::ValueTest::Equal(static_cast<double>(code)));
    }
  }
  return reading;
}

// The records of one correlated attribute counted natively, or nothing when one of its class
// entries needs pandas' own comparison. The lists are the caller's: their items are read as
// they stand now, since testing an item (get, hash, ==, float) runs the caller's code, which may
// change them.
std::optional<py::list> count_natively(py::object group_rows, const AttributeReading& reading,
                                       py::object label_column, const py::tuple& favourable,
                                       const py::tuple& unfavourable) {
  if (reading.inexact_ranges) return std::nullopt;
  if (!glue::py_in(label_column, group_rows.attr("columns"))) return std::nullopt;
  auto label_col = native_column(group_rows[label_column]);
  if (!label_col) return std::nullopt;

  std::vector<py::object> labels;
  std::vector<bool> favourable_flags;
  std::vector<native::ValueTest> label_tests;
  for (auto [entries, flag] : {std::pair{favourable, true}, std::pair{unfavourable, false}}) {
    for (py::handle entry : entries) {
      auto test = label_col->test_for(entry);
      if (!test) return std::nullopt;
      labels.push_back(py::reinterpret_borrow<py::object>(entry));
      favourable_flags.push_back(flag);
      label_tests.push_back(*test);
    }
  }

  // Bins are tested on the rows' numbers and the other values on their keys: one pass each.
  const std::size_t n_values = reading.values.size();
  const std::size_t n_labels = label_tests.size();
  std::vector<int64_t> value_rows(n_values, 0);
  std::vector<int64_t> label_rows(n_values * n_labels, 0);
  std::span<const double> label_span = glue::span_of(label_col->values);
  for (const bool ranged : {false, true}) {
    if (ranged ? !reading.has_ranges : !reading.has_keys) continue;
    std::vector<std::size_t> picked;
    std::vector<native::ValueTest> tests;
    for (std::size_t v = 0; v < n_values; ++v) {
      if (reading.ranged[v] != ranged) continue;
      picked.push_back(v);
      tests.push_back(reading.tests[v]);
    }
    if (picked.empty()) continue;
    std::span<const double> rows = reading.rows_of(picked.front());
    native::GroupCounts counts;
    {
      py::gil_scoped_release release;
      counts = native::CountGroupDistribution(rows, tests, label_span, label_tests);
    }
    for (std::size_t k = 0; k < picked.size(); ++k) {
      value_rows[picked[k]] = counts.value_rows[k];
      for (std::size_t l = 0; l < n_labels; ++l) {
        label_rows[picked[k] * n_labels + l] = counts.label_rows[k * n_labels + l];
      }
    }
  }

  const size_t group_size = py::len(group_rows);
  py::list records;
  for (size_t v = 0; v < n_values; ++v) {
    if (value_rows[v] == 0) continue;
    py::float_ percent = total_rows_percent(static_cast<size_t>(value_rows[v]), group_size);
    for (size_t l = 0; l < n_labels; ++l) {
      const int64_t count = label_rows[v * n_labels + l];
      if (count == 0) continue;
      py::dict record;
      record[kCorrelatedFeatureValue] = reading.values[v];
      record[kCount] = py::int_(count);
      record[kLabel] = labels[l];
      record[kTotalRowsPercent] = percent;
      record[kIsFavourable] = py::bool_(favourable_flags[l]);
      records.append(record);
    }
  }
  return records;
}

// The straightforward form: rows selected per value, records built by the class's operation.
py::list count_per_value(py::object cls, py::object group_rows, const AttributeReading& reading,
                         py::object label_column, py::object favourable, py::object unfavourable) {
  const size_t group_size = py::len(group_rows);
  py::list records;
  for (std::size_t v = 0; v < reading.values.size(); ++v) {
    const py::object& value = reading.values[v];
    py::object mask;
    if (reading.ranged[v] && reading.inexact_ranges) {  // a bin: plain numbers fit doubles
      const py::object& numbers = reading.exact_numbers;
      mask = glue::op_ge(numbers, value[py::int_(0)]) & glue::op_le(numbers, value[py::int_(1)]);
    } else {
      mask = reading.mask_of(v);
    }
    py::object value_rows = group_rows[mask];
    const size_t rows = py::len(value_rows);
    if (rows == 0) continue;
    py::float_ percent = total_rows_percent(rows, group_size);
    for (auto [entries, flag] : {std::pair{favourable, true}, std::pair{unfavourable, false}}) {
      for (py::handle entry : entries) {
        py::object record = cls.attr(kRecordOperation)(value_rows, value, entry, label_column,
                                                       py::bool_(flag), percent);
        if (!record.is_none()) records.append(record);
      }
    }
  }
  return records;
}

// The exact decimal values a number stands for: a float its own value and that of its shortest
// text (the key rule's 0.1 is the double and the decimal "0.1"), a text that writes a number the
// number written. Empty for booleans, nulls and anything that writes no number.
std::vector<py::object> exact_numbers(py::handle value) {
  std::vector<py::object> out;
  py::object v = python_value(value);
  PyObject* p = v.ptr();
  if (PyBool_Check(p)) return out;
  py::object decimal = glue::module_attr("decimal", "Decimal");
  if (PyLong_Check(p)) {
    out.push_back(decimal(v));
  } else if (PyFloat_Check(p)) {
    out.push_back(decimal(v));
    out.push_back(decimal(py::repr(v)));
  } else if (glue::py_isinstance(v, decimal)) {
    out.push_back(v);
  } else if (PyUnicode_Check(p)) {
    try {
      out.push_back(decimal(v));
    } catch (py::error_already_set& e) {
      // decimal.InvalidOperation: the text writes no number.
      if (!e.matches(PyExc_ArithmeticError)) throw;
    }
  }
  return out;
}

// Whether two values that both stand for numbers differ in value: the key rule lets a Decimal,
// a long double or a narrow float stand for the key it rounds to, but a group is no payload cell
// and finds only the stored mapping of its own value.
bool different_numbers(py::handle a, py::handle b) {
  const std::vector<py::object> as = exact_numbers(a);
  const std::vector<py::object> bs = exact_numbers(b);
  if (as.empty() || bs.empty()) return false;
  for (const py::object& x : as) {
    for (const py::object& y : bs) {
      if (glue::py_eq(x, y)) return false;
    }
  }
  return true;
}

// Whether `key` met as a stored category is met by `value` (the shared key rule).
bool key_met_by(py::handle key, py::handle value) {
  py::list keys;
  keys.append(key);
  const value_keys::KeyTable table(keys, value_keys::KeyTable::Match::kValues);
  return table.find(value) == 0;
}

// Whether a group and a stored group value meet by the key rule, each read as the value against
// the other as the key: a text that writes a number meets every number type of that value (3,
// 3.0, Decimal("3") and "3" find a stored "3" or 3 alike), a date its ISO text, a text otherwise
// only its own text; never two numbers of different values. A range (a list or a tuple) meets a
// stored range of as many bounds, bound by bound: JSON hands a tuple back as a list and a date as
// the text it was written as.
bool meets_stored(py::handle group, py::handle stored) {
  if (group_entries::is_range_form(group) && group_entries::is_range_form(stored)) {
    const py::tuple bounds = glue::snapshot(group);
    const py::tuple stored_bounds = glue::snapshot(stored);
    if (bounds.size() != stored_bounds.size()) return false;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      const py::object bound = python_value(bounds[i]);
      if (is_collection(bound) || is_collection(stored_bounds[i])) return false;
      if (!meets_stored(bound, stored_bounds[i])) return false;
    }
    return true;
  }
  if (is_collection(group) || is_collection(stored)) return false;
  if (!key_met_by(stored, group) && !key_met_by(group, stored)) return false;
  return !different_numbers(group, stored);
}

// The correlations of the first stored group that meets the group, as read or as configured, by
// the key rule (see meets_stored): True stored for a group given as "True", "3" for 3. None when
// none meets it.
py::object correlations_meeting(const py::object& correlated_maj_min, const py::object& group,
                                const py::object& maj_min) {
  if (correlated_maj_min.is_none()) return py::none();
  py::tuple mappings = glue::snapshot(correlated_maj_min);
  std::vector<py::object> candidates{group};
  if (maj_min.ptr() != group.ptr()) candidates.push_back(maj_min);
  for (const py::object& candidate : candidates) {
    for (py::handle mapping : mappings) {
      py::object stored = mapping.attr("get")(kFeatureValue);
      if (meets_stored(candidate, stored)) return mapping.attr("get")(kCorrelations);
    }
  }
  return py::none();
}

bool uses_own_record_operation(py::object cls) {
  py::object bound = cls.attr(kRecordOperation);
  py::object function = py::getattr(bound, "__func__", py::none());
  return function.ptr() == own_record_operation;
}

py::object compute_correlated_attr_distribution(py::object cls, py::object data,
                                                py::object fairness_configuration,
                                                py::object inputs, py::object fairness_attribute,
                                                py::object given, py::object is_majority) {
  const py::object maj_min = python_value(given);
  py::object label_column = inputs[kClassLabel];
  py::object favourable = inputs[kFavourableClass];
  py::object unfavourable = inputs[kUnfavourableClass];

  // The group as its column reads it: configurations may carry it as text.
  py::object group_column =
      column_kinds::column_named(data, fairness_attribute, "fairness_attribute");
  column_kinds::refuse_repeated(data, label_column, "class_label");
  const Reading reading = reading_of(group_column);
  py::object group = group_entries::read_group(maj_min, reading, fairness_attribute, kGroupPlace);
  py::object mask = group_entries::group_mask(group_column, group, maj_min, reading,
                                              fairness_attribute, kGroupPlace);
  check_class_entries(data, label_column, favourable, unfavourable);
  py::object group_rows = data[mask];
  if (py::len(group_rows) == 0) return py::dict();

  py::object entry = cls.attr("get_feature_details")(
      fairness_attribute, fairness_configuration[kParameters][kFeatures]);
  const char* key = glue::truthy(is_majority) ? kCorrelatedMajority : kCorrelatedMinority;
  if (entry.is_none() || !glue::py_in(py::str(key), entry)) return py::dict();

  py::object correlations = cls.attr("get_correlations_for_maj_min_group")(entry[key], group);
  if (correlations.is_none() && group.ptr() != maj_min.ptr()) {
    // Stored as configured: a group given as the text "2" for a column now read as numbers.
    correlations = cls.attr("get_correlations_for_maj_min_group")(entry[key], maj_min);
  }
  if (correlations.is_none()) correlations = correlations_meeting(entry[key], group, maj_min);
  // A group the stored mappings do not know has nothing to be counted against.
  if (correlations.is_none()) return py::dict();

  const bool native_records = uses_own_record_operation(cls) && glue::is_exact_list(favourable) &&
                              glue::is_exact_list(unfavourable);
  py::dict result;
  for (py::handle mapping : correlations) {
    py::object attribute = mapping[kFeature];
    py::object values = mapping.attr("get")(kValues);
    if (values.is_none() || py::len(values) == 0) {
      values = cls.attr("get_distinct_attribute_values")(group_rows, attribute);
    }
    const AttributeReading reading =
        read_attribute(column_kinds::column_named(group_rows, attribute, "correlated attribute"),
                       attribute, glue::snapshot(values));
    std::optional<py::list> records;
    if (native_records) {
      records = count_natively(group_rows, reading, label_column, glue::snapshot(favourable),
                               glue::snapshot(unfavourable));
    }
    if (!records) {
      records = count_per_value(cls, group_rows, reading, label_column, favourable, unfavourable);
    }
    result[attribute] = *records;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Range texts

// Cuts "lo-hi" at the dashes that separate numbers: a dash opening a piece is a sign, and a dash
// right after the exponent mark of a number is the exponent's sign ("-5-3", "1e-05-2").
py::list split_range_text(const std::string& text) {
  py::list pieces;
  std::string piece;
  auto opens_piece = [&piece] {
    return piece.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  };
  auto after_exponent_mark = [&piece] {
    const size_t end = piece.find_last_not_of(" \t\n\r\f\v");
    if (end == std::string::npos || end == 0) return false;
    if (piece[end] != 'e' && piece[end] != 'E') return false;
    const char before = piece[end - 1];
    return (before >= '0' && before <= '9') || before == '.';
  };
  for (char c : text) {
    if (c == '-' && !opens_piece() && !after_exponent_mark()) {
      pieces.append(py::str(piece));
      piece.clear();
      continue;
    }
    piece.push_back(c);
  }
  pieces.append(py::str(piece));
  return pieces;
}

py::object get_numeric_value(py::object /*cls*/, py::object value) {
  py::float_ number = glue::plain_float(value);
  if (glue::truthy(number.attr("is_integer")())) return builtins().attr("int")(number);
  return number;
}

py::list get_numerical_range(py::object cls, py::object range_str) {
  py::list pieces = split_range_text(py::str(range_str).cast<std::string>());
  py::object start = cls.attr("get_numeric_value")(pieces[0].attr("strip")());
  if (py::len(pieces) < 2) throw py::index_error("list index out of range");
  py::object end = cls.attr("get_numeric_value")(pieces[1].attr("strip")());
  py::list out;
  out.append(start);
  out.append(end);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Correlation information

bool process_indirect_bias(py::object cls, py::object fairness_config, py::object subscription) {
  py::object parameters = fairness_config[kParameters];
  if (glue::py_in(py::str(kProcessIndirectBias), parameters)) {
    // str(flag).lower() == "true": the boolean true or the text in any letter case.
    py::object text = py::str(parameters[kProcessIndirectBias]).attr("lower")();
    if (glue::py_eq(text, py::str(kTrue))) return true;
  }
  py::object protected_attributes = cls.attr("get_protected_attributes")(parameters, subscription);
  if (py::len(protected_attributes) == 0) return false;
  parameters[kProtectedAttributes] = protected_attributes;
  for (py::handle name : protected_attributes) {
    py::object entry = cls.attr("get_feature_details")(name, parameters[kFeatures]);
    entry[kIsProtectedAttribute] = py::bool_(true);
    if (!glue::truthy(cls.attr("does_correlation_information_exist")(entry))) return true;
  }
  return false;
}

bool does_correlation_information_exist(py::object cls, py::object attribute_details) {
  py::object correlated = attribute_details.attr("get")(kCorrelatedAttributes);
  if (!glue::truthy(cls.attr("validate_correlated_attributes")(correlated))) return false;
  if (py::len(correlated) == 0) return true;
  if (!glue::truthy(cls.attr("validate_maj_min_mapping")(
          attribute_details.attr("get")(kCorrelatedMajority),
          attribute_details.attr("get")(kMajority), correlated))) {
    return false;
  }
  return glue::truthy(
      cls.attr("validate_maj_min_mapping")(attribute_details.attr("get")(kCorrelatedMinority),
                                           attribute_details.attr("get")(kMinority), correlated));
}

bool validate_correlated_attributes(py::object /*cls*/, py::object correlated_attributes) {
  if (correlated_attributes.is_none() || !PyList_Check(correlated_attributes.ptr())) return false;
  py::object mapping_type = glue::import("collections.abc").attr("Mapping");
  for (py::handle item : correlated_attributes) {
    if (!glue::py_isinstance(item, mapping_type)) return false;
    if (item.attr("get")(kCorrelationValue).is_none()) return false;
  }
  return true;
}

bool validate_maj_min_mapping(py::object cls, py::object correlated_maj_min, py::object maj_min,
                              py::object correlated_attributes) {
  if (correlated_maj_min.is_none()) return false;
  if (py::len(correlated_maj_min) != py::len(maj_min)) return false;
  const size_t wanted = py::len(correlated_attributes);
  for (py::handle group : maj_min) {
    py::object mappings = cls.attr("get_correlations_for_maj_min_group")(correlated_maj_min, group);
    if (mappings.is_none() || py::len(mappings) != wanted) return false;
    size_t found = 0;
    for (py::handle attribute : correlated_attributes) {
      py::object name = attribute.attr("get")(kFeature);
      for (py::handle mapping : mappings) {
        if (glue::py_eq(mapping.attr("get")(kFeature), name)) {
          ++found;
          break;
        }
      }
    }
    if (found != wanted) return false;
  }
  return true;
}

py::object get_correlations_for_maj_min_group(py::object /*cls*/, py::object correlated_maj_min,
                                              py::object given) {
  if (correlated_maj_min.is_none()) return py::none();
  const py::object maj_min_group = python_value(given);
  const bool range = is_collection(maj_min_group);
  for (py::handle mapping : correlated_maj_min) {
    py::object stored = mapping.attr("get")(kFeatureValue);
    // A [low, high] mapping is no single value's, nor a value a range's: compared, a scalar of
    // numpy's own would broadcast.
    if (is_collection(stored) != range) continue;
    if (glue::py_eq(stored, maj_min_group)) {
      return mapping.attr("get")(kCorrelations);
    }
  }
  return py::none();
}

py::list get_distinct_attribute_values(py::object /*cls*/, py::object df, py::object attribute) {
  py::object column = column_kinds::column_named(df, attribute, "attribute");
  py::object values;
  // Bins where the values as numpy holds them are int64 or float64 (an Int64 column too).
  py::object numbers = column_kinds::numpy_form(column, attribute);
  if (glue::is_int64_or_float64(numbers) && py::len(df) >= kMinRowsForBins) {
    values = glue::module_attr(kGeneralUtils, "get_numerical_bins")(
        column_kinds::with_numpy_column(df, attribute), attribute);
  } else {
    // First appearance order, a missing value once; tolist() gives plain Python scalars. Texts
    // as objects, so that a missing text is None in whichever string dtype pandas held it.
    const column_kinds::ColumnKind kind = column_kinds::kind_of_dtype(column.attr("dtype"));
    const bool texts = kind.kind == column_kinds::Kind::kText && !kind.categorical;
    values = (texts ? numbers : column).attr("drop_duplicates")().attr("tolist")();
  }
  py::list out;
  for (py::handle v : values) {
    py::dict item;
    item[kFeatureValue] = v;
    out.append(item);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(proxy_bias_helper, m) {
  m.doc() =
      "ProxyBiasHelper: the fairness configuration of the indirect-bias analysis and group "
      "distributions.";
  glue::import("ast");
  glue::import("numpy");
  glue::import(kGeneralUtils);
  glue::import("pandas");
  glue::import("collections.abc");
  glue::import("builtins");

  glue::ClassBuilder cls(m, "ProxyBiasHelper", py::tuple(),
                         "Reads and updates the fairness configuration for the indirect-bias "
                         "analysis and computes how the records of a group spread over the "
                         "values of the correlated attributes.");
  cls.def_classmethod("get_protected_attributes", &get_protected_attributes, py::arg("cls"),
                      py::arg("fairness_config"), py::arg("subscription"),
                      "The protected attributes named by the fairness parameters (a list, maybe "
                      "empty).")
      .def_classmethod("get_feature_details", &get_feature_details, py::arg("cls"),
                       py::arg("attribute"), py::arg("features"),
                       "The first feature entry whose \"feature\" is attribute, or None.")
      .def_classmethod("is_protected_attr_config_modified", &is_protected_attr_config_modified,
                       py::arg("cls"), py::arg("existing_config"), py::arg("new_config"),
                       py::arg("protected_attributes"),
                       "Whether the protected attributes or their groups differ between the "
                       "stored and the new fairness parameters.")
      .def_classmethod("get_formatted_range", &get_formatted_range, py::arg("cls"),
                       py::arg("range"), "The text \"lo-hi\" of a two-bound range.")
      .def_classmethod("is_protected_attribute", &is_protected_attribute, py::arg("cls"),
                       py::arg("fairness_configuration"), py::arg("fairness_attribute"),
                       "Whether fairness_attribute is among the configuration's protected "
                       "attributes.")
      .def_classmethod("co_related_attributes_exist", &co_related_attributes_exist, py::arg("cls"),
                       py::arg("fairness_configuration"), py::arg("fairness_attribute"),
                       py::arg("feature_details") = py::none(),
                       "Whether the attribute's feature entry names at least one correlated "
                       "attribute.")
      .def_classmethod("skip_perturbation", &skip_perturbation, py::arg("cls"),
                       py::arg("fairness_configuration"), py::arg("fairness_attribute"),
                       py::arg("feature_details") = py::none(),
                       "Whether the attribute is protected and names no correlated attribute.")
      .def_classmethod(
          "compute_correlated_attr_distribution", &compute_correlated_attr_distribution,
          py::arg("cls"), py::arg("data"), py::arg("fairness_configuration"), py::arg("inputs"),
          py::arg("fairness_attribute"), py::arg("maj_min"), py::arg("is_majority") = false,
          "{attribute: [distribution records]}: how the rows of data "
          "(the scored records with the label column) that belong to the group maj_min spread "
          "over the values of each correlated attribute of fairness_attribute. A value in "
          "another type than the stored one counts for it (\"True\" for True, 10.0 or \"10\" "
          "for 10), and [lo, hi] bins take numbers of any type. The group is read as its column "
          "holds values: on a column of texts or objects a value is in the group equal to its "
          "text or that it meets as a stored category (True in True and \"True\", 2 in 2 and "
          "\"2\", a text only in its own text), \"True\" and \"False\" are the booleans on a "
          "boolean column, and on a numeric one (a category of numbers too) the group is one "
          "number or a [lo, hi] range, also when given as a text (\"2\", \"[18, 25]\"); on a "
          "column of times one time or a [lo, hi] range of times; nulls are in no group. A "
          "range is a list or a tuple, and a numpy array or a Series is the list it holds. The "
          "stored mapping of a range is met bound by bound, as JSON hands it back ((20, 40) "
          "meets [20, 40], a date its ISO text). A class entry is read against the label column "
          "in the same way, and also counts the labels equal to it as given. "
          "Raises ValueError, naming the column, for a value that is no number against a bin, "
          "and, naming the column and the entry's place, for a group or class entry of a "
          "numeric column that is neither a number nor a [lo, hi] range of two numbers (neither "
          "NaN, lo <= hi), of a boolean column that is no single value, of a column of times "
          "that is no time nor a range of two times (lo <= hi), or a class entry of a text "
          "label that is a set, a dict or no range of two texts.")
      .def_classmethod(kRecordOperation, &get_attr_value_disribution, py::arg("cls"), py::arg("df"),
                       py::arg("attr_value"), py::arg("label"), py::arg("label_column"),
                       py::arg("is_favourable"), py::arg("total_rows_percent"),
                       "The distribution record of one attribute value among df's rows, or None "
                       "when no row carries the label.")
      .def_classmethod("get_numerical_range", &get_numerical_range, py::arg("cls"),
                       py::arg("range_str"), "[start, end] of a text \"lo-hi\".")
      .def_classmethod("get_numeric_value", &get_numeric_value, py::arg("cls"), py::arg("value"),
                       "A number or numeric text as an int when integral, else a float.")
      .def_classmethod("process_indirect_bias", &process_indirect_bias, py::arg("cls"),
                       py::arg("fairness_config"), py::arg("subscription"),
                       "Whether the indirect-bias analysis must run for this configuration; may "
                       "record the protected attributes in it (changes it in place).")
      .def_classmethod("does_correlation_information_exist", &does_correlation_information_exist,
                       py::arg("cls"), py::arg("attribute_details"),
                       "Whether a feature entry holds valid correlation information.")
      .def_classmethod("validate_correlated_attributes", &validate_correlated_attributes,
                       py::arg("cls"), py::arg("correlated_attributes"),
                       "Whether it is a list of records with a \"correlation_value\".")
      .def_classmethod("validate_maj_min_mapping", &validate_maj_min_mapping, py::arg("cls"),
                       py::arg("correlated_maj_min"), py::arg("maj_min"),
                       py::arg("correlated_attributes"),
                       "Whether the group mappings cover every configured group and every "
                       "correlated attribute.")
      .def_classmethod("get_correlations_for_maj_min_group", &get_correlations_for_maj_min_group,
                       py::arg("cls"), py::arg("correlated_maj_min"), py::arg("maj_min_group"),
                       "The \"correlations\" of the group mapping of one group, or None.")
      .def_classmethod("get_distinct_attribute_values", &get_distinct_attribute_values,
                       py::arg("cls"), py::arg("df"), py::arg("attribute"),
                       "The distinct values of a column of df.");

  py::object own = cls.type().attr("__dict__")[kRecordOperation].attr("__func__");
  own_record_operation = own.release().ptr();
}

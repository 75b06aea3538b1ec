// SinglePassMiner: the one-pass road of batch constraint learning.
//
// Called by Spark on every partition of the training rows, the miner counts each chunk of up to
// 10000 rows natively (buckets of the continuous columns, buckets per frequent category, category
// pairs) and returns the counts as one-key partial results. On the driver its getters merge the
// collected partial results into constraint objects.
//
// Choices the constraint documents rely on:
// - a category keeps the type its rows give it (an integer category is keyed "7" in every chunk,
//   whatever nulls the chunk holds); None and a float NaN are null, never a category;
// - a float -0.0 is the category 0.0 (keyed "0.0") on both roads, whichever zero a chunk meets
//   first;
// - whether a numeric column is integer comes from its column statistics, not from a chunk;
// - the bucket reserved for invalid values (one past the last pair of bounds) is left out of the
//   per-category ranges and of the range constraints;
// - a bucketed column that no chunk counted gives no range constraint;
// - merged category pairs keep their source categories in order of first appearance, and every
//   merged count is a Python int;
// - a rare combination holds its categories as counted, ordered by those values, except that a
//   decimal is written as its text with the column's scale ("0.10"), the text the per-constraint
//   road and the category keys give it: JSON takes no decimal, and a float would miss a payload's
//   decimal (0.1 is not 0.10) and merge distinct ones that share a float (2^53 and 2^53 + 1).
//
// The one-pass counter the learner runs through mapInArrow (its counts type, their pickling,
// Arrow reading) lives beside this file in single_pass_miner/.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "single_pass_miner/batch_counter.h"
#include "single_pass_miner/common.h"
#include "single_pass_miner/counts_assembly.h"
#include "single_pass_miner/getters.h"
#include "single_pass_miner/partition_plan.h"
#include "vk/native/chunk_counts.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace vk::single_pass_miner {
namespace {

constexpr const char* kPairFrequencyModule =
    "vesk_kelo_utils.drift.batch.constraints.pair_frequency_rule";
constexpr const char* kLabelShareModule =
    "vesk_kelo_utils.drift.batch.constraints.label_share_rule";
constexpr const char* kGroupedSpanModule =
    "vesk_kelo_utils.drift.batch.constraints.grouped_span_rule";
constexpr const char* kSpanModule = "vesk_kelo_utils.drift.batch.constraints.span_algebra";
constexpr const char* kValueSpanModule = "vesk_kelo_utils.drift.batch.constraints.value_span_rule";
constexpr const char* kUtilsModule = "vesk_kelo_utils.drift.batch.util.constraint_utils";

// Fields of a miner, in order: (attribute, constructor argument).
constexpr std::pair<const char*, const char*> kFields[] = {
    {"columns", "columns"},
    {"bucket_columns", "bucket_columns"},
    {"buckets", "buckets"},
    {"cat_columns", "categorical_columns"},
    {"categorical_categories", "categorical_categories"},
    {"num_range_columns", "numerical_range_columns"},
    {"catcat_distribution_columns", "catcat_distribution_columns"},
};

// Partial result keys and contents the getters read.
constexpr const char* kFrequencyDistribution = "frequency_distribution";

// Log texts.
constexpr const char* kLabelShareGetter = "Adding categorical distribution constraints";

// Error texts (no value of the caller's data in any of them).
constexpr const char* kRowLength = "{} columns passed, passed data had {} columns";
constexpr const char* kNotARow = "A row of the partition is not a sequence of values";
constexpr const char* kNotABucket = "Bucket column {} holds a value that is not a number";
constexpr const char* kTooManyValues = "too many values to unpack (expected 2)";
constexpr const char* kNotEnoughValues = "not enough values to unpack (expected 2, got {})";
constexpr const char* kNoBucketMember = "A value_span_rule record names no bucket column";
constexpr const char* kNoSourceCount = "A source value of the joint counts has no source count";
constexpr const char* kStateNotMapping = "SinglePassMiner state must be a dict of its seven fields";
constexpr const char* kStateFields = "SinglePassMiner state must hold exactly the fields {}";
constexpr const char* kStateField = "SinglePassMiner state field '{}' must be {}";

constexpr const char* kMinerDoc =
    "Counts buckets, categories and category pairs of the training rows one partition at a time "
    "(as Spark's mapPartitions function) and merges the collected counts into batch constraints.";
constexpr const char* kInitDoc =
    "Keeps the row column names, bucket columns, bucket bounds per column, categorical columns, "
    "frequent categories per categorical column, numeric DataColumn objects and categorical "
    "column pairs, as given.";
constexpr const char* kCallDoc =
    "Counts one partition: data is an iterator of rows (sequences in the order of columns), read "
    "in chunks of 10000. Returns a list of one-key mappings keyed \"value_span_rule\", "
    "\"grouped_span_rule\" or \"pair_frequency_rule\", a chunk's counts each.";
constexpr const char* kLabelShareDoc =
    "Categorical distribution constraints (LabelShareRule), one per column, from the value counts "
    "of the given DataColumn objects.";
constexpr const char* kValueSpanDoc =
    "Numeric range constraints (ValueSpanRule), one per column of buckets that was counted, from "
    "the \"value_span_rule\" partial results and the bucket bounds per column.";
constexpr const char* kGroupedDoc =
    "Categorical-numeric range constraints (CategoricalValueSpanRule), one per column pair, from "
    "the \"grouped_span_rule\" partial results; each category's buckets are merged into few "
    "ranges.";
constexpr const char* kPairDoc =
    "Categorical pair frequency constraints (PairFrequencyRule) from the \"pair_frequency_rule\" "
    "partial results: one per column pair holding a category combination seen less often than a "
    "tenth of what independence predicts.";
constexpr const char* kGetStateDoc = "The seven fields the miner was built from, for pickling.";
constexpr const char* kSetStateDoc =
    "Restores the miner from its pickled fields; raises TypeError or ValueError on a malformed "
    "state.";

// ---------------------------------------------------------------------------------------------
// Helpers

// mapping.get(key), as the getters look partial results up.
py::object get_or_none(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

// a + b
py::object add(py::handle a, py::handle b) {
  PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
  if (sum == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sum);
}

}  // namespace

py::list one_item_list(py::object item) {
  py::list out;
  out.append(std::move(item));
  return out;
}

namespace {

// A count as a Python int: numpy and other integer types are converted, so sums never wrap.
py::object as_count(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(value);  // not an integer: added as it is
  }
  return py::reinterpret_steal<py::object>(index);
}

// key in mapping, for dicts and other mappings.
bool has_key(py::handle mapping, py::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    const int found = PyDict_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
  }
  return glue::py_in(key, mapping);
}

}  // namespace

py::object id_for(const py::object& constraint) {
  return global("get_constraint_id")("constraint_name"_a = constraint.attr("name"),
                                     "columns"_a = constraint.attr("columns"));
}

py::dict rare_combination(const py::object& source, const py::list& rare) {
  py::object decimal = glue::import("decimal").attr("Decimal");
  py::object key = global("get_processed_key");
  auto written = [&](py::object value) {
    return glue::py_isinstance(value, decimal) ? key(value) : value;
  };
  py::list targets = glue::import("builtins").attr("sorted")(rare);
  for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = written(targets[i]);
  py::dict combination;
  combination[kSourceValue] = written(source);
  combination[kTargetValues] = targets;
  return combination;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Construction and pickling

void miner_init(py::object self, py::object columns, py::object bucket_columns, py::object buckets,
                py::object categorical_columns, py::object categorical_categories,
                py::object numerical_range_columns, py::object catcat_distribution_columns) {
  self.attr("columns") = columns;
  self.attr("bucket_columns") = bucket_columns;
  self.attr("buckets") = buckets;
  self.attr("cat_columns") = categorical_columns;
  self.attr("categorical_categories") = categorical_categories;
  self.attr("num_range_columns") = numerical_range_columns;
  self.attr("catcat_distribution_columns") = catcat_distribution_columns;
}

py::dict miner_getstate(py::object self) {
  py::dict state;
  for (const auto& field : kFields) state[field.first] = self.attr(field.first);
  return state;
}

bool is_list_or_tuple(py::handle value) {
  return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

[[noreturn]] void bad_field(const char* field, const char* expected) {
  glue::raise_type_error(glue::format(kStateField, field, expected));
}

void check_texts(const py::dict& state, const char* field) {
  py::object value = state[field];
  if (!is_list_or_tuple(value)) bad_field(field, "a list of texts");
  for (py::handle item : value) {
    if (!PyUnicode_Check(item.ptr())) bad_field(field, "a list of texts");
  }
}

bool is_real_number(py::handle value) {
  return !PyBool_Check(value.ptr()) &&
         glue::py_isinstance(value, glue::import("numbers").attr("Real"));
}

void check_buckets(const py::dict& state) {
  constexpr const char* kField = "buckets";
  constexpr const char* kExpected = "a dict from text to a list of (lower, upper) number pairs";
  py::object value = state[kField];
  if (!PyDict_Check(value.ptr())) bad_field(kField, kExpected);
  // A pair's len() or a bound's class may be a caller's code, which may change the dict.
  for (const auto& [name, pairs] : glue::dict_items(value)) {
    if (!PyUnicode_Check(name.ptr()) || !is_list_or_tuple(pairs)) bad_field(kField, kExpected);
    for (py::handle pair : pairs) {
      if (!is_list_or_tuple(pair) || py::len(pair) != 2) bad_field(kField, kExpected);
      for (py::handle bound : pair) {
        if (!is_real_number(bound)) bad_field(kField, kExpected);
      }
    }
  }
}

void check_categories(const py::dict& state) {
  constexpr const char* kField = "categorical_categories";
  constexpr const char* kExpected = "a dict from text to a list of categories";
  py::object value = state[kField];
  if (!PyDict_Check(value.ptr())) bad_field(kField, kExpected);
  for (auto item : py::reinterpret_borrow<py::dict>(value)) {
    if (!PyUnicode_Check(item.first.ptr()) || !is_list_or_tuple(item.second)) {
      bad_field(kField, kExpected);
    }
  }
}

void check_numeric_columns(const py::dict& state) {
  constexpr const char* kField = "num_range_columns";
  constexpr const char* kExpected = "a list of columns with a text name";
  py::object value = state[kField];
  if (!is_list_or_tuple(value)) bad_field(kField, kExpected);
  for (py::handle column : value) {
    if (!py::hasattr(column, "name") || !PyUnicode_Check(column.attr("name").ptr())) {
      bad_field(kField, kExpected);
    }
  }
}

void check_pairs(const py::dict& state) {
  constexpr const char* kField = "catcat_distribution_columns";
  constexpr const char* kExpected = "a list of (source, target) text pairs";
  py::object value = state[kField];
  if (!is_list_or_tuple(value)) bad_field(kField, kExpected);
  for (py::handle pair : value) {
    if (!is_list_or_tuple(pair) || py::len(pair) != 2) bad_field(kField, kExpected);
    for (py::handle name : pair) {
      if (!PyUnicode_Check(name.ptr())) bad_field(kField, kExpected);
    }
  }
}

// A pickle may come from anywhere a cluster reads it: check its shape before the miner uses it.
void miner_setstate(py::object self, py::object state) {
  if (!PyDict_Check(state.ptr())) glue::raise_type_error(kStateNotMapping);
  py::dict fields = py::reinterpret_borrow<py::dict>(state);
  py::list names;
  for (const auto& field : kFields) names.append(field.first);
  bool exact = py::len(fields) == std::size(kFields);
  for (const auto& field : kFields) exact = exact && fields.contains(field.first);
  if (!exact) {
    glue::raise_value_error(glue::format(kStateFields, py::str(", ").attr("join")(names)));
  }
  check_texts(fields, "columns");
  check_texts(fields, "bucket_columns");
  check_buckets(fields);
  check_texts(fields, "cat_columns");
  check_categories(fields);
  check_numeric_columns(fields);
  check_pairs(fields);
  for (const auto& field : kFields) self.attr(field.first) = fields[field.first];
}

// ---------------------------------------------------------------------------------------------
// Partition function: reading a chunk

// A category column of a chunk: a dense code per row (-1 for a null) in order of first
// appearance, and the first value met of each category.
struct CodedColumn {
  std::vector<std::int32_t> codes;
  py::list values;
  // Codes in ascending order of value, made on first use.
  std::optional<std::vector<std::int32_t>> ascending;
};

// Bucket index of one row as a double, NaN for a null; none for a value that is no number.
std::optional<double> bucket_number(PyObject* value) {
  if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
  if (value == Py_None) return std::nan("");
  if (PyLong_Check(value)) {
    const double x = PyLong_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return x;
  }
  if (is_null(value)) return std::nan("");
  if (PyNumber_Check(value) && !PyUnicode_Check(value)) {
    return glue::plain_float(value).cast<double>();
  }
  return std::nullopt;
}

// A bucket column's value that is no number, met where the collector may be paused: its message
// names the column, and formatting a caller's name (a str subclass) runs the caller's code, so it
// is built only once the row's read has ended.
struct NotABucket {
  std::size_t column;
};

// The needed columns of one chunk's rows, read in one pass row by row (each row is visited
// once, while it is in the cache).
class Chunk {
 public:
  Chunk(const py::handle& rows_iter, Py_ssize_t width, const ColumnNeeds& needs)
      : numbers_(needs.numbers.size()),
        bucket_codes_(needs.numbers.size()),
        categories_(needs.categories.size()),
        category_slots_(needs.categories) {
    for (const auto& number : needs.numbers) number_slots_.push_back(number.first);
    try {
      read(rows_iter, width, needs);
    } catch (const NotABucket& e) {
      glue::raise_type_error(glue::format(kNotABucket, needs.numbers[e.column].second));
    }
  }

  Py_ssize_t size() const { return rows_; }

  // The distinct bucket indices of the column at `position`, coded.
  const native::BucketCodes& bucket_codes(Py_ssize_t position) {
    const std::size_t k = slot(number_slots_, position);
    if (!bucket_codes_[k]) {
      const std::vector<double>& values = numbers_[k];
      native::BucketCodes codes;
      {
        py::gil_scoped_release release;
        codes = native::CodeBuckets(values);
      }
      bucket_codes_[k] = std::move(codes);
    }
    return *bucket_codes_[k];
  }

  // Category codes of the column at `position`.
  CodedColumn& categories(Py_ssize_t position) {
    return categories_[slot(category_slots_, position)];
  }

 private:
  void read(const py::handle& rows_iter, Py_ssize_t width, const ColumnNeeds& needs) {
    std::vector<py::dict> seen(needs.categories.size());
    PyObject* item = nullptr;
    while ((item = PyIter_Next(rows_iter.ptr())) != nullptr) {
      py::object row = py::reinterpret_steal<py::object>(item);
      // A list row of plain values is read in place, with the collector paused: nothing then runs
      // that could change the list under the read. Declared after `row`, the pause ends before
      // the row is released, on every way out.
      std::optional<glue::CollectorPause> in_place;
      if (PyList_Check(row.ptr()) && !(plain_so_far_ && plain_row(row.ptr(), width))) {
        // Reading a value may run its own code (a __float__, an __eq__, or a category's met
        // before), which may empty or grow a list it can reach: the row's values are read from a
        // copy that holds them. The copy's allocation comes before its read of the items: a
        // collection started by it must not run meanwhile.
        PyObject* copy = nullptr;
        {
          glue::CollectorPause pause;
          copy = PyList_AsTuple(row.ptr());
        }
        // Only now, with the collector as the caller left it, is the caller's row released: the
        // last reference to it runs its finaliser, and whatever only it holds.
        row = py::reinterpret_steal<py::object>(copy);
        if (!row) throw py::error_already_set();
      } else if (PyList_Check(row.ptr())) {
        in_place.emplace();
      } else if (!PyTuple_Check(row.ptr())) {
        PyObject* fast = PySequence_Fast(row.ptr(), kNotARow);
        if (fast == nullptr) throw py::error_already_set();
        row = py::reinterpret_steal<py::object>(fast);
      }
      const Py_ssize_t size = PySequence_Fast_GET_SIZE(row.ptr());
      if (size != width) glue::raise_value_error(glue::format(kRowLength, width, size));
      PyObject** values = PySequence_Fast_ITEMS(row.ptr());
      if (plain_so_far_ && !PyList_Check(row.ptr())) plain_so_far_ = plain_values(values);
      for (std::size_t k = 0; k < needs.numbers.size(); ++k) {
        const std::optional<double> number = bucket_number(values[needs.numbers[k].first]);
        if (!number) throw NotABucket{k};
        numbers_[k].push_back(*number);
      }
      for (std::size_t k = 0; k < needs.categories.size(); ++k) {
        CodedColumn& column = categories_[k];
        column.codes.push_back(code_of(values[category_slots_[k]], seen[k], column.values));
      }
      ++rows_;
    }
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  }

  // True when reading the needed values of `values` runs no caller's code: each is a plain
  // scalar or None, and so is every category met before (the only other objects their lookups
  // compare them with).
  bool plain_values(PyObject* const* values) const {
    for (const Py_ssize_t position : number_slots_) {
      if (!glue::runs_no_caller_code(values[position])) return false;
    }
    for (const Py_ssize_t position : category_slots_) {
      if (!glue::runs_no_caller_code(values[position])) return false;
    }
    return true;
  }

  // A list row of the expected width whose needed values can be read in place.
  bool plain_row(PyObject* row, Py_ssize_t width) const {
    return PyList_GET_SIZE(row) == width && plain_values(PySequence_Fast_ITEMS(row));
  }

  static std::size_t slot(const std::vector<Py_ssize_t>& slots, Py_ssize_t position) {
    const auto found = std::find(slots.begin(), slots.end(), position);
    if (found == slots.end()) throw std::logic_error("column read without being planned");
    return static_cast<std::size_t>(found - slots.begin());
  }

  static std::int32_t code_of(PyObject* value, const py::dict& seen, const py::list& values) {
    if (is_null(value)) return -1;
    PyObject* code = PyDict_GetItemWithError(seen.ptr(), value);
    if (code != nullptr) return static_cast<std::int32_t>(PyLong_AsLong(code));
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    const auto next = static_cast<std::int32_t>(PyList_GET_SIZE(values.ptr()));
    py::int_ next_code(next);
    if (PyDict_SetItem(seen.ptr(), value, next_code.ptr()) != 0) throw py::error_already_set();
    const py::object category = category_value(value);
    if (PyList_Append(values.ptr(), category.ptr()) != 0) throw py::error_already_set();
    return next;
  }

  Py_ssize_t rows_ = 0;
  // Every needed value met so far ran no caller's code when read (see plain_values).
  bool plain_so_far_ = true;
  std::vector<std::vector<double>> numbers_;
  std::vector<Py_ssize_t> number_slots_;
  std::vector<std::optional<native::BucketCodes>> bucket_codes_;
  std::vector<CodedColumn> categories_;
  std::vector<Py_ssize_t> category_slots_;
};

// Codes of a coded column in ascending order of their values; categories that cannot be ordered
// against one another keep their order of first appearance.
const std::vector<std::int32_t>& ascending_codes(CodedColumn& column) {
  if (column.ascending) return *column.ascending;
  const auto n = static_cast<std::int32_t>(py::len(column.values));
  std::vector<std::int32_t> order;
  order.reserve(n);
  py::object builtins = glue::import("builtins");
  try {
    py::list sorted = builtins.attr("sorted")(builtins.attr("range")(n),
                                              "key"_a = column.values.attr("__getitem__"));
    for (py::handle code : sorted) order.push_back(code.cast<std::int32_t>());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    order.clear();
    for (std::int32_t code = 0; code < n; ++code) order.push_back(code);
  }
  column.ascending = std::move(order);
  return *column.ascending;
}

// ---------------------------------------------------------------------------------------------
// Partition function: the plan of one call, made on the first chunk

// The JSON text of a bucket column's name as pandas writes it in a record.
std::string json_key(const py::object& name) {
  const std::string text = py::str(name).cast<std::string>();
  bool plain = true;
  for (unsigned char ch : text) {
    plain = plain && ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' && ch != '/';
  }
  if (plain) return "\"" + text + "\"";
  // pandas escapes "/" and every non-ASCII character: take its own writing of the name.
  py::object series = glue::import("pandas").attr("Series")(one_item_list(py::int_(0)),
                                                            "index"_a = one_item_list(name));
  const std::string object = py::str(series.attr("to_json")()).cast<std::string>();
  // {"<name>":0}
  return object.substr(1, object.size() - 4);
}

py::object frequent_lookup(const py::object& categories) {
  try {
    return glue::import("builtins").attr("frozenset")(categories);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::list(categories);
  }
}

std::pair<py::object, py::object> unpack_pair(py::handle item) {
  py::tuple names = glue::snapshot(item);
  if (names.size() > 2) glue::raise_value_error(kTooManyValues);
  if (names.size() < 2) glue::raise_value_error(glue::format(kNotEnoughValues, names.size()));
  return {names[0], names[1]};
}

// "3.0" as pandas writes a whole bucket index; empty when pandas must write it.
std::string whole_number_text(double value) {
  if (value != std::floor(value) || std::fabs(value) >= 1e15) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%lld.0", static_cast<long long>(value));
  return text;
}

}  // namespace

Plan make_plan(const py::object& self, const ColumnIndex& index) {
  Plan plan;
  plan.width = index.width();
  py::object bucket_columns = self.attr("bucket_columns");
  for (py::handle b : bucket_columns) {
    py::object name = py::reinterpret_borrow<py::object>(b);
    plan.bucket_columns.push_back({name, index(name), json_key(name)});
    plan.needs.add_number(plan.bucket_columns.back().position, name);
  }
  py::object categories = self.attr("categorical_categories");
  for (py::handle c : self.attr("cat_columns")) {
    if (!has_key(categories, c)) continue;
    py::object frequent = categories[c];
    if (!glue::truthy(frequent)) continue;
    plan.categorical.push_back(
        {py::reinterpret_borrow<py::object>(c), index(c), frequent_lookup(frequent)});
  }
  bool any_bucketed = false;
  for (py::handle n : self.attr("num_range_columns")) {
    NumericPlan numeric;
    numeric.name = n.attr("name");
    numeric.bucket_name = py::str(kBucketColumn).format(numeric.name);
    if (glue::py_in(numeric.bucket_name, bucket_columns)) {
      numeric.bucket_position = index(numeric.bucket_name);
      plan.needs.add_number(numeric.bucket_position, numeric.bucket_name);
      any_bucketed = true;
    }
    numeric.is_integer = glue::truthy(py::getattr(n, kIsInteger, py::bool_(false)));
    plan.numeric.push_back(std::move(numeric));
  }
  if (any_bucketed) {
    for (const CategoricalPlan& categorical : plan.categorical) {
      plan.needs.add_category(categorical.position);
    }
  }
  for (py::handle item : self.attr("catcat_distribution_columns")) {
    auto [s, t] = unpack_pair(item);
    plan.pairs.push_back({s, t, index(s), index(t)});
    plan.needs.add_category(plan.pairs.back().source_position);
    plan.needs.add_category(plan.pairs.back().target_position);
  }
  return plan;
}

// A bucketed numeric column's bounds list, looked up once per plan.
void load_bounds(const py::object& self, NumericPlan& numeric) {
  if (numeric.bounds) return;
  numeric.bounds = self.attr("buckets")[numeric.name];
  // Read once: making a range may run a caller's code, which must not change how many buckets
  // have one, nor which pair a bucket's range is made of.
  numeric.bound_pairs = glue::snapshot(numeric.bounds);
  numeric.ranges.assign(numeric.bound_pairs.size(), py::object());
}

// The range record of bucket k of a numeric column, made by Range once per bucket and call.
const py::object& bucket_range(NumericPlan& numeric, std::size_t k) {
  if (numeric.ranges[k]) return numeric.ranges[k];
  py::object range = global("Range")("bounds"_a = numeric.bound_pairs[k], "count"_a = 0);
  numeric.ranges[k] = range.attr("to_json")();
  if (!PyDict_CheckExact(numeric.ranges[k].ptr())) numeric.ranges[k] = py::dict(numeric.ranges[k]);
  return numeric.ranges[k];
}

// The records of (bucket index, rows) as pandas' to_json(orient="records") writes them.
py::str value_span_text(const BucketColumnPlan& column, const native::BucketCodes& codes) {
  std::string text = "[";
  for (std::size_t k = 0; k < codes.values.size(); ++k) {
    const std::string number = whole_number_text(codes.values[k]);
    if (number.empty()) {
      // An index with a fraction or an exponent: pandas' own writing of the same table.
      py::object pd = glue::import("pandas");
      py::list values;
      py::list counts;
      for (std::size_t i = 0; i < codes.values.size(); ++i) {
        values.append(py::float_(codes.values[i]));
        counts.append(py::int_(codes.counts[i]));
      }
      py::dict data;
      data[column.name] = values;
      data[kCounts] = counts;
      return pd.attr("DataFrame")(data).attr("to_json")("orient"_a = "records");
    }
    if (k > 0) text += ",";
    text +=
        "{" + column.key + ":" + number + ",\"counts\":" + std::to_string(codes.counts[k]) + "}";
  }
  text += "]";
  return py::str(text);
}

// A copy of a bucket's range record holding the chunk's count.
py::object range_record(const py::object& range, const py::str& count_key, std::int64_t rows) {
  py::object record = py::reinterpret_steal<py::object>(PyDict_Copy(range.ptr()));
  if (!record) throw py::error_already_set();
  py::object count = py::int_(rows);
  if (PyDict_SetItem(record.ptr(), count_key.ptr(), count.ptr()) != 0) {
    throw py::error_already_set();
  }
  return record;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Partition function: the phases of a chunk

void numeric_phase(const Plan& plan, Chunk& chunk, py::list& result) {
  for (const BucketColumnPlan& column : plan.bucket_columns) {
    const native::BucketCodes& codes = chunk.bucket_codes(column.position);
    py::dict entry;
    entry[kValueSpanKey] = value_span_text(column, codes);
    result.append(entry);
  }
}

// Frequent flag of each category of a chunk column.
std::vector<std::uint8_t> frequent_flags(const CategoricalPlan& plan, const CodedColumn& column) {
  std::vector<std::uint8_t> flags;
  flags.reserve(py::len(column.values));
  for (py::handle value : column.values) flags.push_back(glue::py_in(value, plan.frequent));
  return flags;
}

void grouped_phase(const py::object& self, Plan& plan, Chunk& chunk, py::list& result) {
  const py::str count_key(kCount);
  py::object bucket_columns;
  for (const CategoricalPlan& categorical : plan.categorical) {
    // Read only when some numeric column is bucketed: the chunk holds the codes then.
    CodedColumn* column = nullptr;
    native::WantedRows wanted;
    for (NumericPlan& numeric : plan.numeric) {
      if (numeric.bucket_position < 0) {
        if (debug_enabled()) {
          if (!bucket_columns) bucket_columns = py::str(self.attr("bucket_columns"));
          glue::log_debug(logger(),
                          glue::format(kNotFoundLog, numeric.bucket_name, bucket_columns));
        }
        continue;
      }
      if (column == nullptr) {
        column = &chunk.categories(categorical.position);
        const std::vector<std::uint8_t> flags = frequent_flags(categorical, *column);
        py::gil_scoped_release release;
        wanted = native::RankWantedRows(column->codes, flags);
      }
      const native::BucketCodes& buckets = chunk.bucket_codes(numeric.bucket_position);
      std::vector<native::CategoryBuckets> counts;
      {
        py::gil_scoped_release release;
        counts = native::CountBucketsPerCategory(wanted, buckets);
      }
      py::dict content;
      content[kSourceColumn] = categorical.name;
      py::dict ranges;
      content[kRanges] = ranges;
      content[kTargetColumn] = numeric.name;
      for (const native::CategoryBuckets& category : counts) {
        py::list records;
        for (const auto& [id, rows] : category.counts) {
          // int(k): a bucket index is a whole number held as a float.
          const double k = std::trunc(buckets.values[id]);
          load_bounds(self, numeric);
          // The invalid-value bucket lies past the last pair of bounds: it has no range.
          if (!(k >= 0.0 && k < static_cast<double>(numeric.ranges.size()))) continue;
          const py::object& range = bucket_range(numeric, static_cast<std::size_t>(k));
          records.append(range_record(range, count_key, rows));
        }
        content[kIsInteger] = py::bool_(numeric.is_integer);
        ranges[py::str(column->values[category.code])] = records;
      }
      py::dict entry;
      entry[kGroupedSpanKey] = content;
      result.append(entry);
    }
  }
}

py::dict count_mapping(const CodedColumn& column, const std::vector<std::int32_t>& order,
                       const std::vector<std::int64_t>& counts) {
  py::dict out;
  for (std::int32_t code : order) out[column.values[code]] = py::int_(counts[code]);
  return out;
}

void pair_phase(const Plan& plan, Chunk& chunk, py::list& result) {
  for (const PairPlan& pair : plan.pairs) {
    CodedColumn& source = chunk.categories(pair.source_position);
    CodedColumn& target = chunk.categories(pair.target_position);
    native::PairCounts counts;
    {
      const auto source_codes = static_cast<std::int32_t>(py::len(source.values));
      const auto target_codes = static_cast<std::int32_t>(py::len(target.values));
      py::gil_scoped_release release;
      counts = native::CountPairs(source.codes, target.codes, source_codes, target_codes);
    }
    const std::vector<std::int32_t>& source_order = ascending_codes(source);
    py::dict joint;
    for (std::int32_t s : source_order) {
      py::dict targets;
      for (const auto& [t, rows] : counts.joint[s]) targets[target.values[t]] = py::int_(rows);
      joint[source.values[s]] = targets;
    }
    py::dict content;
    content[kSourceColumn] = pair.source;
    content[kTargetColumn] = pair.target;
    content[kSrcUniqueCounts] = count_mapping(source, source_order, counts.source);
    content[kTrgtUniqueCounts] = count_mapping(target, ascending_codes(target), counts.target);
    content[kActualJointCounts] = joint;
    content[kRowCount] = py::int_(chunk.size());
    py::dict entry;
    entry[kPairFrequencyKey] = content;
    result.append(entry);
  }
}

py::list miner_call(py::object self, py::object data) {
  glue::log_info(logger(), kInPartitionLog);
  py::object ichunked = py::module_::import("more_itertools").attr("ichunked");
  py::object chunks = ichunked(data, kChunkRows);
  py::list result;
  if (debug_enabled()) {
    glue::log_debug(logger(), glue::format(kColumnsLog, py::str(self.attr("columns"))));
  }
  std::optional<Plan> plan;
  for (py::handle rows : chunks) {
    // Planned on the first chunk, so that an empty partition reads nothing of the miner.
    if (!plan) plan = make_plan(self, ColumnIndex(self.attr("columns")));
    Chunk chunk(py::iter(rows), plan->width, plan->needs);
    logger().attr("info")(py::int_(chunk.size()));

    log_phase(kStartLog, kNumericPhase);
    numeric_phase(*plan, chunk, result);
    log_phase(kCompleteLog, kNumericPhase);

    log_phase(kStartLog, kGroupedPhase);
    grouped_phase(self, *plan, chunk, result);
    log_phase(kCompleteLog, kGroupedPhase);

    log_phase(kStartLog, kPairPhase);
    pair_phase(*plan, chunk, result);
    log_phase(kCompleteLog, kPairPhase);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Driver side: checks of the partial results
//
// The getters take partial results as the executors send them or as a caller kept them. A
// record that cannot stand for rows is refused by the name of its field, never with a value of
// the data, so that no impossible count or range reaches a stored constraint. Each check looks
// at one value once: the getters stay linear in the partial results.

constexpr const char* kValueSpanRecord = "A value_span_rule record";
constexpr const char* kRangeRecord = "A grouped_span_rule range record";
constexpr const char* kCountNotANumber = "{} holds a '{}' that is not a number of rows";
constexpr const char* kCountNotWhole = "{} holds a '{}' that is not a whole number of rows";
constexpr const char* kCountNegative = "{} holds a negative '{}'";
constexpr const char* kBoundNotANumber = "{} holds a '{}' that is not a number";
constexpr const char* kBoundNaN = "{} holds a '{}' that is NaN";
constexpr const char* kMinAboveMax = "{} holds a 'min' above its 'max'";

// A row count as a Python int: an int as it is, another integer type converted (so that sums
// never wrap), a whole float as its int.
py::object checked_count(py::handle value, const char* record, const char* field) {
  PyObject* raw = value.ptr();
  py::object count;
  if (PyLong_CheckExact(raw)) {
    count = py::reinterpret_borrow<py::object>(value);
  } else if (PyBool_Check(raw)) {
    glue::raise_type_error(glue::format(kCountNotANumber, record, field));
  } else if (PyFloat_Check(raw)) {
    const double rows = PyFloat_AS_DOUBLE(raw);
    if (!std::isfinite(rows) || rows != std::floor(rows)) {
      glue::raise_value_error(glue::format(kCountNotWhole, record, field));
    }
    count = py::reinterpret_steal<py::object>(PyLong_FromDouble(rows));
    if (!count) throw py::error_already_set();
  } else {
    PyObject* index = PyNumber_Index(raw);
    if (index == nullptr) {
      PyErr_Clear();
      glue::raise_type_error(glue::format(kCountNotANumber, record, field));
    }
    count = py::reinterpret_steal<py::object>(index);
  }
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
  if (overflow < 0 || (overflow == 0 && small < 0)) {
    glue::raise_value_error(glue::format(kCountNegative, record, field));
  }
  return count;
}

// The bucket index of a value_span_rule record as int(value), or nothing for a value that names
// no bucket: none (how a partial's JSON writes an infinite index), NaN or an infinite number.
std::optional<py::object> bucket_index(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) {
    return std::nullopt;
  }
  return py::int_(value);
}

// The position of a bucket index in a column's bounds list, or nothing when the list has no pair
// for it (the invalid-value bucket, a negative index, one beyond any 64-bit number).
std::optional<Py_ssize_t> bounds_position(py::handle bucket, Py_ssize_t pairs) {
  int overflow = 0;
  const long long k = PyLong_AsLongLongAndOverflow(bucket.ptr(), &overflow);
  if (k == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0 || k < 0 || k >= pairs) return std::nullopt;
  return static_cast<Py_ssize_t>(k);
}

// One bound of a range record: a real number, not a truth value, not NaN.
void check_bound(py::handle value, const char* field) {
  PyObject* raw = value.ptr();
  if (PyLong_Check(raw) && !PyBool_Check(raw)) return;
  if (!PyFloat_Check(raw) && !is_real_number(value)) {
    glue::raise_type_error(glue::format(kBoundNotANumber, kRangeRecord, field));
  }
  const double bound = PyFloat_Check(raw) ? PyFloat_AS_DOUBLE(raw) : PyFloat_AsDouble(raw);
  if (bound == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (std::isnan(bound)) glue::raise_value_error(glue::format(kBoundNaN, kRangeRecord, field));
}

void check_range_bounds(py::handle lower, py::handle upper) {
  check_bound(lower, kMin);
  check_bound(upper, kMax);
  const int above = PyObject_RichCompareBool(lower.ptr(), upper.ptr(), Py_GT);
  if (above < 0) throw py::error_already_set();
  if (above == 1) glue::raise_value_error(glue::format(kMinAboveMax, kRangeRecord));
}

// ---------------------------------------------------------------------------------------------
// Driver side: single-column constraints

py::list get_label_share_rule(py::object /*self*/, py::object categorical_columns) {
  log_phase(kStartLog, kLabelShareGetter);
  py::list out;
  py::object processed_key = global("get_processed_key");
  for (py::handle column : categorical_columns) {
    py::object name = column.attr("name");
    glue::log_info(logger(), glue::format(kColumnLog, name));
    py::object constraint = global("LabelShareRule")();
    constraint.attr("columns") = one_item_list(name);
    constraint.attr("id") = id_for(constraint);
    py::dict counts = column.attr("value_counts").attr("to_dict")();
    py::dict distribution;
    // The counts may be a dict the column keeps, which a category's str() can reach.
    for (const auto& [category, count] : glue::dict_items(counts)) {
      distribution[processed_key(category)] = count;
    }
    constraint.attr("content")[kFrequencyDistribution] = distribution;
    constraint.attr("constraint_learned") = true;
    out.append(constraint);
  }
  log_phase(kCompleteLog, kLabelShareGetter);
  return out;
}

py::list get_value_span_rules(py::object /*self*/, py::object result, py::object buckets) {
  log_phase(kStartLog, kValueSpanGetter);
  py::object loads = glue::import("json").attr("loads");
  // bucket column -> {bucket index: rows}, both in order of first appearance
  py::dict table;
  for (py::handle partial : result) {
    py::object text = get_or_none(partial, kValueSpanKey);
    if (!glue::truthy(text)) continue;
    for (py::handle record : loads(text)) {
      py::object bucket_column;
      for (py::handle key : record) {
        if (!glue::py_eq(key, py::str(kCounts))) {
          bucket_column = py::reinterpret_borrow<py::object>(key);
          break;
        }
      }
      if (!bucket_column) glue::raise(PyExc_KeyError, py::make_tuple(kNoBucketMember));
      std::optional<py::object> index = bucket_index(record[bucket_column]);
      py::object rows = checked_count(record[kCounts], kValueSpanRecord, kCounts);
      if (!index) continue;
      const py::object& bucket = *index;
      if (!table.contains(bucket_column)) table[bucket_column] = py::dict();
      py::dict counted = table[bucket_column];
      counted[bucket] = counted.contains(bucket) ? add(counted[bucket], rows) : rows;
    }
  }

  py::object primitive = global("get_primitive_value");
  py::object sorted = glue::import("builtins").attr("sorted");
  std::vector<std::pair<py::object, py::dict>> columns;
  for (auto item : buckets.attr("items")()) {
    py::tuple name_bounds = py::reinterpret_borrow<py::tuple>(item);
    py::object name = name_bounds[0];
    py::object bounds = name_bounds[1];
    py::object bucket_column = py::str(kBucketColumn).format(name);
    // A column no chunk counted has no rows to learn a range from.
    if (!table.contains(bucket_column)) continue;
    py::dict counted = table[bucket_column];
    const auto pairs = static_cast<Py_ssize_t>(py::len(bounds));
    py::dict ranges;
    for (py::handle bucket : sorted(counted)) {
      // The invalid-value bucket and any other index without bounds carry no range.
      std::optional<Py_ssize_t> k = bounds_position(bucket, pairs);
      if (!k) continue;
      ranges[primitive(bounds[py::int_(*k)][py::int_(0)])] = counted[bucket];
    }
    if (py::len(ranges) == 0) continue;
    columns.emplace_back(name, ranges);
  }

  return value_span_constraints(columns);
}

// ---------------------------------------------------------------------------------------------
// Driver side: categorical-numeric ranges

bool py_gt(py::handle a, py::handle b) { return glue::truthy(glue::op_compare(a, b, Py_GT)); }
bool py_lt(py::handle a, py::handle b) { return glue::truthy(glue::op_compare(a, b, Py_LT)); }

// Whether two ranges overlap or lie at most threshold apart.
bool are_close(py::handle a_range, py::handle b_range, const py::object& threshold) {
  if (py_gt(a_range[kMin], add(b_range[kMax], threshold))) return false;
  if (py_lt(add(a_range[kMax], threshold), b_range[kMin])) return false;
  return true;
}

}  // namespace

// One range constraint per (column, {lower bound: rows}), logged as the getter logs them, then the
// getter's Complete line.
py::list value_span_constraints(const std::vector<std::pair<py::object, py::dict>>& columns) {
  py::list out;
  for (const auto& [name, ranges] : columns) {
    glue::log_info(logger(), glue::format(kColumnLog, name));
    py::object constraint = global("ValueSpanRule")();
    constraint.attr("columns") = one_item_list(name);
    constraint.attr("id") = id_for(constraint);
    constraint.attr("content")[kRanges] = ranges;
    constraint.attr("constraint_learned") = true;
    out.append(constraint);
  }
  log_phase(kCompleteLog, kValueSpanGetter);
  return out;
}

// Joins the ranges of one category whose gaps are at most buffer x (their span), the threshold
// rounded up for an integer column, then drops joined ranges holding at most 0.5 % of the rows.
py::list merge(const py::list& y, bool is_integer, double buffer) {
  py::object builtins = glue::import("builtins");
  py::list sorted =
      builtins.attr("sorted")(y, "key"_a = glue::import("operator").attr("itemgetter")(kMin));
  py::object global_min;
  py::object global_max;
  for (py::handle record : sorted) {
    py::object lo = record[kMin];
    py::object hi = record[kMax];
    if (!global_min || py_lt(lo, global_min)) global_min = lo;
    if (!global_max || py_gt(hi, global_max)) global_max = hi;
  }
  py::object threshold = py::float_(buffer) * (global_max - global_min);
  if (is_integer) threshold = glue::import("math").attr("ceil")(threshold);

  py::list merged;
  for (py::handle record : sorted) {
    const auto size = py::len(merged);
    if (size == 0 || !are_close(merged[size - 1], record, threshold)) {
      merged.append(builtins.attr("dict")(record));
      continue;
    }
    py::object last = merged[size - 1];
    py::dict joined;
    joined[kMin] = py_lt(record[kMin], last[kMin]) ? record[kMin] : last[kMin];
    joined[kMax] = py_gt(record[kMax], last[kMax]) ? record[kMax] : last[kMax];
    joined[kCount] = last[kCount] + record[kCount];
    merged[size - 1] = joined;
  }
  py::object global_count = py::int_(0);
  for (py::handle record : sorted) global_count = global_count + record[kCount];
  py::object floor = py::float_(kDiscardShare) * global_count;
  py::list out;
  for (py::handle record : merged) {
    if (py_gt(record[kCount], floor)) out.append(record);
  }
  return out;
}

namespace {}  // namespace

// New records {"min", "max", "count"}, one per distinct pair of bounds, counts summed.
py::list fold_repeated_buckets(const py::list& records) {
  py::dict position;  // (min, max) -> index in out
  py::list out;
  for (py::handle record : records) {
    py::object lower = record[kMin];
    py::object upper = record[kMax];
    py::object count = checked_count(record[kCount], kRangeRecord, kCount);
    check_range_bounds(lower, upper);
    py::object bounds = py::make_tuple(lower, upper);
    if (position.contains(bounds)) {
      py::object folded = out[position[bounds]];
      folded[kCount] = add(folded[kCount], count);
      continue;
    }
    position[bounds] = py::int_(py::len(out));
    py::dict fresh;
    fresh[kMin] = lower;
    fresh[kMax] = upper;
    fresh[kCount] = count;
    out.append(fresh);
  }
  return out;
}

namespace {

struct RangePair {
  py::object source;
  py::object target;
  py::object is_integer;  // none until a partial carrying the flag is met
  py::dict categories;    // category text -> records gathered
};

py::list get_grouped_span_rules(py::object /*self*/, py::object result) {
  log_phase(kStartLog, kGroupedGetter);
  std::vector<RangePair> pairs;
  py::dict pair_index;  // (source, target) -> index in pairs
  for (py::handle partial : result) {
    py::object content = get_or_none(partial, kGroupedSpanKey);
    if (!glue::truthy(content)) continue;
    py::object source = content[kSourceColumn];
    py::object target = content[kTargetColumn];
    py::object ranges = content[kRanges];
    py::object key = py::make_tuple(source, target);
    if (!pair_index.contains(key)) {
      pair_index[key] = py::int_(pairs.size());
      pairs.push_back({source, target, py::none(), py::dict()});
    }
    RangePair& pair = pairs[pair_index[key].cast<std::size_t>()];
    // The first partial that recorded a category carries the flag; every later one agrees, as
    // the flag comes from the column's statistics.
    if (pair.is_integer.is_none() && has_key(content, py::str(kIsInteger))) {
      pair.is_integer = content[kIsInteger];
    }
    for (auto item : ranges.attr("items")()) {
      py::object category = item[py::int_(0)];
      // A copy, as list(records) makes it: the caller's partial results are never extended.
      py::list records = glue::list_copy(item[py::int_(1)]);
      if (pair.categories.contains(category)) {
        pair.categories[category].attr("extend")(records);
      } else {
        pair.categories[category] = records;
      }
    }
  }

  for (RangePair& pair : pairs) {
    const bool is_integer = glue::truthy(pair.is_integer);
    py::dict merged;
    for (auto item : pair.categories) {
      py::list distinct = fold_repeated_buckets(py::reinterpret_borrow<py::list>(item.second));
      // A category without any bucketed row keeps an empty list, like one whose ranges the
      // merge drops altogether.
      merged[item.first] = distinct.empty() ? distinct : merge(distinct, is_integer, kRangeBuffer);
    }
    pair.categories = merged;
  }

  py::list out;
  for (RangePair& pair : pairs) {
    glue::log_info(logger(), glue::format(kColumnsPairLog, pair.source, pair.target));
    py::object constraint = global("CategoricalValueSpanRule")();
    constraint.attr("source_column") = pair.source;
    constraint.attr("target_column") = pair.target;
    constraint.attr("columns") = py::list(py::make_tuple(pair.source, pair.target));
    constraint.attr("id") = id_for(constraint);
    py::object content = constraint.attr("content");
    content[kSourceColumn] = pair.source;
    content[kTargetColumn] = pair.target;
    content[kRanges] = pair.categories;
    constraint.attr("constraint_learned") = true;
    out.append(constraint);
  }
  log_phase(kCompleteLog, kGroupedGetter);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Driver side: rare category combinations

// mapping.items() at one moment, each (key, value) held: a caller's mapping may hand out a list
// it keeps, which the counts' own comparisons and divisions can change while it is read.
py::tuple items_of(py::handle mapping) { return glue::snapshot(mapping.attr("items")()); }

// Sums two category count mappings: the first argument's categories first, then the second's
// new ones; equal categories keep the first argument's key.
py::dict merge_unique_counts(py::handle a_unique_counts, py::handle b_unique_counts) {
  py::dict out;
  for (py::handle item : items_of(a_unique_counts)) {
    py::object category = item[py::int_(0)];
    py::object count = as_count(item[py::int_(1)]);
    if (has_key(b_unique_counts, category)) {
      count = count + as_count(b_unique_counts[category]);
    }
    out[category] = count;
  }
  for (py::handle item : items_of(b_unique_counts)) {
    py::object category = item[py::int_(0)];
    if (!has_key(a_unique_counts, category)) out[category] = as_count(item[py::int_(1)]);
  }
  return out;
}

py::dict copy_counts(py::handle counts) {
  py::dict out;
  for (py::handle item : items_of(counts)) out[item[py::int_(0)]] = as_count(item[py::int_(1)]);
  return out;
}

// Sums two joint count mappings. Source categories stand in order of first appearance: those of
// the counts so far (the second argument) first, then the new ones of the partial.
py::dict merge_actual_counts(py::handle a_actual_counts, py::handle b_actual_counts) {
  py::dict out;
  for (py::handle item : items_of(b_actual_counts)) {
    py::object source = item[py::int_(0)];
    py::object b_targets = item[py::int_(1)];
    py::object a_targets =
        has_key(a_actual_counts, source) ? a_actual_counts[source] : py::object(py::none());
    if (!a_targets.is_none() && glue::truthy(a_targets)) {
      out[source] = merge_unique_counts(a_targets, b_targets);
    } else {
      out[source] = copy_counts(b_targets);
    }
  }
  for (py::handle item : items_of(a_actual_counts)) {
    py::object source = item[py::int_(0)];
    if (!has_key(b_actual_counts, source)) out[source] = copy_counts(item[py::int_(1)]);
  }
  return out;
}

struct FrequencyPair {
  py::object source;
  py::object target;
  py::object src_unique_counts;
  py::object trgt_unique_counts;
  py::object total_row_count;
  py::object actual_joint_counts;
};

// count / total_rows in double precision, as Python's true division gives it.
double share(py::handle count, py::handle total_rows) {
  PyObject* quotient = PyNumber_TrueDivide(count.ptr(), total_rows.ptr());
  if (quotient == nullptr) throw py::error_already_set();
  const double value = PyFloat_AsDouble(quotient);
  Py_DECREF(quotient);
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return value;
}

// The rare combinations of one pair: (source value, its rare targets ascending), in the order of
// the joint counts. A combination is rare when its expected count (what independence predicts,
// scaled by the category proportion threshold) lies strictly between the lower and the upper
// threshold and its observed count is below it.
py::list rare_combinations(const FrequencyPair& pair) {
  const py::object& total_rows = pair.total_row_count;
  const double rows = py::float_(total_rows).cast<double>();
  // upper_threshold = int(0.02 * N)
  const double upper_threshold = std::trunc(kUpperFactor * rows);

  struct Target {
    py::object value;
    double share;
  };
  std::vector<Target> targets;
  for (py::handle item : items_of(pair.trgt_unique_counts)) {
    targets.push_back({item[py::int_(0)], share(item[py::int_(1)], total_rows)});
  }
  py::list out;
  for (py::handle item : items_of(pair.actual_joint_counts)) {
    py::object source = item[py::int_(0)];
    py::object joint = item[py::int_(1)];
    if (!has_key(pair.src_unique_counts, source)) {
      glue::raise(PyExc_KeyError, py::make_tuple(kNoSourceCount));
    }
    const double source_share = share(pair.src_unique_counts[source], total_rows);
    py::list rare;
    for (const Target& target : targets) {
      // int(((s_share * t_share) * 0.1) * N), each product in double precision
      const double expected =
          std::trunc(((source_share * target.share) * kCategoryProportionThreshold) * rows);
      if (!(expected > static_cast<double>(kLowerThreshold) && expected < upper_threshold)) {
        continue;
      }
      py::object observed =
          has_key(joint, target.value) ? py::object(joint[target.value]) : py::object(py::int_(0));
      if (py_lt(observed, py::int_(static_cast<std::int64_t>(expected)))) {
        rare.append(target.value);
      }
    }
    if (rare.empty()) continue;
    out.append(rare_combination(source, rare));
  }
  return out;
}

py::list get_pair_frequency_rules(py::object /*self*/, py::object result) {
  log_phase(kStartLog, kPairGetter);
  std::vector<FrequencyPair> pairs;
  py::dict pair_index;  // (source, target) -> index in pairs
  for (py::handle partial : result) {
    py::object content = get_or_none(partial, kPairFrequencyKey);
    if (!glue::truthy(content)) continue;
    py::object source = content[kSourceColumn];
    py::object target = content[kTargetColumn];
    py::object src_counts = content[kSrcUniqueCounts];
    py::object trgt_counts = content[kTrgtUniqueCounts];
    py::object joint_counts = content[kActualJointCounts];
    py::object row_count = content[kRowCount];
    py::object key = py::make_tuple(source, target);
    if (!pair_index.contains(key)) {
      pair_index[key] = py::int_(pairs.size());
      pairs.push_back({source, target, src_counts, trgt_counts, row_count, joint_counts});
      continue;
    }
    FrequencyPair& pair = pairs[pair_index[key].cast<std::size_t>()];
    pair.src_unique_counts = merge_unique_counts(src_counts, pair.src_unique_counts);
    pair.trgt_unique_counts = merge_unique_counts(trgt_counts, pair.trgt_unique_counts);
    pair.actual_joint_counts = merge_actual_counts(joint_counts, pair.actual_joint_counts);
    pair.total_row_count = as_count(row_count) + as_count(pair.total_row_count);
  }

  std::vector<py::list> rare;
  for (const FrequencyPair& pair : pairs) {
    glue::check_dict(pair.src_unique_counts, "src_unique_counts");
    glue::check_dict(pair.trgt_unique_counts, "trgt_unique_counts");
    glue::check_int(pair.total_row_count, "total_rows");
    rare.push_back(rare_combinations(pair));
  }

  py::list out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (rare[i].empty()) continue;
    const FrequencyPair& pair = pairs[i];
    glue::log_info(logger(), glue::format(kColumnsPairLog, pair.source, pair.target));
    py::object constraint = global("PairFrequencyRule")();
    constraint.attr("source_column") = pair.source;
    constraint.attr("target_column") = pair.target;
    constraint.attr("columns") = py::list(py::make_tuple(pair.source, pair.target));
    constraint.attr("id") = id_for(constraint);
    py::object content = constraint.attr("content");
    content[kSourceColumn] = pair.source;
    content[kTargetColumn] = pair.target;
    content[kRareCombinations] = rare[i];
    constraint.attr("constraint_learned") = true;
    out.append(constraint);
  }
  log_phase(kCompleteLog, kPairGetter);
  return out;
}

}  // namespace
}  // namespace vk::single_pass_miner

PYBIND11_MODULE(single_pass_miner, m) {
  using namespace vk::single_pass_miner;
  m.doc() =
      "SinglePassMiner: counts buckets, categories and category pairs of Spark partitions and "
      "merges them into constraints.";
  m.attr("datetime") = glue::import("datetime");
  m.attr("json") = glue::import("json");
  m.attr("logging") = glue::import("logging");
  m.attr("pd") = glue::import("pandas");
  glue::import("builtins");
  glue::import("decimal");
  glue::import("math");
  glue::import("numbers");
  glue::import("numpy");
  glue::import("operator");
  m.attr("PairFrequencyRule") = glue::import(kPairFrequencyModule).attr("PairFrequencyRule");
  m.attr("LabelShareRule") = glue::import(kLabelShareModule).attr("LabelShareRule");
  m.attr("CategoricalValueSpanRule") =
      glue::import(kGroupedSpanModule).attr("CategoricalValueSpanRule");
  m.attr("Range") = glue::import(kSpanModule).attr("Range");
  m.attr("ValueSpanRule") = glue::import(kValueSpanModule).attr("ValueSpanRule");
  py::object utils = glue::import(kUtilsModule);
  m.attr("get_constraint_id") = utils.attr("get_constraint_id");
  m.attr("get_processed_key") = utils.attr("get_processed_key");
  m.attr("get_primitive_value") = utils.attr("get_primitive_value");
  m.attr("logger") = glue::get_logger(kModule);

  glue::ClassBuilder cls(m, "SinglePassMiner", py::tuple(), kMinerDoc);
  cls.def_init(&miner_init, "columns"_a, "bucket_columns"_a, "buckets"_a, "categorical_columns"_a,
               "categorical_categories"_a, "numerical_range_columns"_a,
               "catcat_distribution_columns"_a, kInitDoc)
      .def("__call__", &miner_call, "data"_a, kCallDoc)
      .def("get_label_share_rule", &get_label_share_rule, "categorical_columns"_a, kLabelShareDoc)
      .def("get_value_span_rules", &get_value_span_rules, "result"_a, "buckets"_a, kValueSpanDoc)
      .def("get_grouped_span_rules", &get_grouped_span_rules, "result"_a, kGroupedDoc)
      .def("get_pair_frequency_rules", &get_pair_frequency_rules, "result"_a, kPairDoc)
      .def("__getstate__", &miner_getstate, kGetStateDoc)
      .def("__setstate__", &miner_setstate, "state"_a, kSetStateDoc);

  register_batch_counter(m);
  register_counts_assembly(m);
}

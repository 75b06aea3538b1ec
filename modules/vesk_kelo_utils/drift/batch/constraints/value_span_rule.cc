// ValueSpanRule: the batch range constraint of one continuous column.
//
// Learning keeps the row count of every bucket under the bucket's lower bound; checking rebuilds
// ranges from those bounds, merges close ones, widens each by the range buffer and marks the
// payload records whose value lies in none of them.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vk/native/range_check.h"
#include "vk/pyglue/payload_numbers.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/spark_names.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace native = vk::native;
namespace numbers = vk::pyglue::payload_numbers;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "vesk_kelo_utils.drift.batch.constraints.value_span_rule";
constexpr const char* kColumnModule = "vesk_kelo_utils.drift.batch.constraints.column";
constexpr const char* kSpanModule = "vesk_kelo_utils.drift.batch.constraints.span_algebra";
constexpr const char* kRuleCoreModule = "vesk_kelo_utils.drift.batch.constraints.rule_core";
constexpr const char* kConstantsModule = "vesk_kelo_utils.drift.batch.util.constants";
constexpr const char* kUtilsModule = "vesk_kelo_utils.drift.batch.util.constraint_utils";

constexpr const char* kRanges = "ranges";
constexpr const char* kCount = "count";
constexpr const char* kBucketColumn = "{}_buckets";
constexpr const char* kNoRanges =
    "Constraint {} ({}) on column {} holds no learned ranges and cannot check a payload.";
constexpr const char* kLimitsUnpack = "get_limits_with_buffer must give exactly two limits, got {}";

constexpr const char* kValueSpanRuleDoc =
    "Range constraint of a continuous numeric column, learned from the row counts of its buckets.";

constexpr glue::ModuleGlobals global(kModule);

void value_span_rule_init(py::object self) {
  py::object names = global("ConstraintName");
  py::object kinds = global("ConstraintKind");
  global("RuleCore")
      .attr("__init__")(self, names.attr("VALUE_SPAN_RULE"), kinds.attr("SINGLE_COLUMN"));
}

void learn_constraints(py::object self, py::object column, py::object training_data) {
  py::list columns;
  columns.append(column.attr("name"));
  self.attr("columns") = columns;
  self.attr("generate_id")();
  py::object bucket_column = py::str(kBucketColumn).format(column.attr("name"));

  // buckets = list(zip(splits[:-1], splits[1:]))
  py::list splits(column.attr("splits"));
  py::list buckets;
  for (std::size_t i = 0; i + 1 < splits.size(); ++i) {
    buckets.append(py::make_tuple(splits[i], splits[i + 1]));
  }

  // ref = quoted bucket_column: the column's name may hold a dot or a backtick
  // counts = training_data.groupBy(ref).count().dropna(subset=[ref]).sort(ref).toPandas()
  py::str ref = glue::spark_column_ref(bucket_column);
  py::object counts = training_data.attr("groupBy")(ref).attr(kCount)();
  py::list subset;
  subset.append(ref);
  counts = counts.attr("dropna")("subset"_a = subset);
  counts = counts.attr("sort")(ref).attr("toPandas")();

  // A keeping bucketizer puts invalid values one past the last bucket: they have no bounds and
  // are left out like the null bucket.
  py::object index = counts[bucket_column];
  py::object valid =
      (index.attr("__ge__")(0)).attr("__and__")(index.attr("__lt__")(py::int_(buckets.size())));
  counts = counts[valid];
  if (py::len(counts) == 0) return;  // no bucketed row: nothing to learn

  py::object range_cls = global("Range");
  py::object primitive = global("get_primitive_value");
  py::list bucket_ids = counts[bucket_column].attr("tolist")();
  py::list row_counts = counts[kCount].attr("tolist")();
  py::dict ranges;
  for (std::size_t i = 0; i < bucket_ids.size(); ++i) {
    py::object bucket_id = bucket_ids[i];
    py::object bucket = buckets[py::int_(bucket_id)];
    py::object range = range_cls("bounds"_a = bucket, "count"_a = py::int_(row_counts[i]));
    ranges[primitive(range.attr("min"))] = range.attr(kCount);
  }
  self.attr("content")[kRanges] = ranges;
  self.attr("constraint_learned") = true;
}

// A key as its document holds it: the rule just learned reads its keys as the same rule read back
// from its JSON text does, where a boolean key is "true" or "false" and a float key, integral or
// not, is the text of a float ("12.0").
py::object key_as_written(py::handle key) {
  if (PyBool_Check(key.ptr())) return py::str(key.ptr() == Py_True ? "true" : "false");
  return py::reinterpret_borrow<py::object>(key);
}

// A key as an integer, or a value error when it is not one exactly ("12.5", "12.0", 12.0); a key
// that is none fails with the type error of int().
py::object key_as_int(py::handle key) {
  py::object builtins = glue::import("builtins");
  if (py::isinstance<py::str>(key)) return builtins.attr("int")(key);
  if (py::isinstance(key, glue::import("numbers").attr("Integral"))) {
    return builtins.attr("int")(key);
  }
  if (py::isinstance(key, glue::import("numbers").attr("Real"))) {
    glue::raise_value_error("not an integer key");
  }
  return builtins.attr("int")(key);
}

py::list keys_as_numbers(const py::tuple& stored) {
  py::list keys;
  for (py::handle key : stored) keys.append(key_as_written(key));
  py::list out;
  try {
    for (py::handle key : keys) out.append(key_as_int(key));
    return out;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  py::list floats;
  py::object to_float = glue::import("builtins").attr("float");
  for (py::handle key : keys) floats.append(to_float(key));
  return floats;
}

struct Limits {
  std::vector<native::RangeLimits<double>> real;
  std::vector<native::RangeLimits<std::int64_t>> integer;
  bool all_integer = true;
};

bool fits_int64(py::handle value, std::int64_t* out) {
  if (!py::isinstance(value, glue::import("numbers").attr("Integral")) ||
      py::isinstance<py::bool_>(value)) {
    return false;
  }
  int overflow = 0;
  py::int_ as_int(py::reinterpret_borrow<py::object>(value));
  const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (overflow != 0) return false;
  *out = static_cast<std::int64_t>(v);
  return true;
}

// Within-any-range mask of the payload values as a numpy bool array, on the native path when
// the column is a plain numpy int or float column; none when it is not.
py::object native_within(const py::object& values, const py::list& pairs) {
  py::object np = glue::import("numpy");
  py::object dtype = values.attr("dtype");
  if (!py::isinstance(dtype, np.attr("dtype"))) return py::none();
  const std::string kind = dtype.attr("kind").cast<std::string>();
  if (kind != "f" && kind != "i") return py::none();
  // numpy compares float32 and float16 values with the limits rounded to their own width, so
  // widening the values to double would move records at a limit across it.
  if (kind == "f" && dtype.attr("itemsize").cast<int>() != 8) return py::none();

  Limits limits;
  for (py::handle pair : pairs) {
    py::object lower = pair[py::int_(0)];
    py::object upper = pair[py::int_(1)];
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    if (fits_int64(lower, &lo) && fits_int64(upper, &hi)) {
      limits.integer.push_back({lo, hi});
    } else {
      limits.all_integer = false;
    }
    // float(lower) raises for what cannot be compared as a number: the pandas path then decides.
    limits.real.push_back({py::float_(lower).cast<double>(), py::float_(upper).cast<double>()});
  }

  std::vector<std::uint8_t> mask;
  if (kind == "i") {
    py::array_t<std::int64_t, py::array::c_style> array =
        np.attr("ascontiguousarray")(values.attr("to_numpy")(), "dtype"_a = np.attr("int64"));
    std::span<const std::int64_t> data = glue::span_of(array);
    py::gil_scoped_release release;
    mask = limits.all_integer ? native::WithinAnyRange(data, limits.integer)
                              : native::WithinAnyRange(data, limits.real);
  } else {
    py::array_t<double, py::array::c_style> array =
        np.attr("ascontiguousarray")(values.attr("to_numpy")(), "dtype"_a = np.attr("float64"));
    std::span<const double> data = glue::span_of(array);
    py::gil_scoped_release release;
    mask = native::WithinAnyRange(data, limits.real);
  }
  py::array_t<bool> out(static_cast<py::ssize_t>(mask.size()));
  if (!mask.empty()) std::memcpy(out.mutable_data(), mask.data(), mask.size());
  return out;
}

// The straightforward form, for columns the native path does not take (object, nullable,
// unsigned, narrow floats, datetime): within |= values.between(lower, upper) per range.
py::object pandas_within(const py::object& values, const py::list& pairs) {
  py::object within = glue::import("pandas").attr("Series")(false, "index"_a = values.attr("index"),
                                                            "dtype"_a = "bool");
  for (py::handle pair : pairs) {
    within = within.attr("__or__")(values.attr("between")(pair[py::int_(0)], pair[py::int_(1)]));
  }
  // A missing value (pandas NA) lies in no range.
  return within.attr("to_numpy")("dtype"_a = "bool", "na_value"_a = false);
}

// result | ~within, in one native pass when the result column is a plain numpy bool column.
py::object marked(const py::object& result, const py::object& within) {
  py::object np = glue::import("numpy");
  py::object dtype = result.attr("dtype");
  if (!dtype.equal(np.attr("dtype")("bool"))) {
    return result.attr("__or__")(within.attr("__invert__")());
  }
  py::array_t<bool, py::array::c_style> before =
      np.attr("ascontiguousarray")(result.attr("to_numpy")(), "dtype"_a = "bool");
  py::array_t<bool, py::array::c_style> inside =
      np.attr("ascontiguousarray")(within, "dtype"_a = "bool");
  const auto n = before.size();
  // The two come from separate reads of the caller's frames, which a frame subclass may answer
  // with other lengths: pandas then gives its own answer.
  if (inside.size() != n) return result.attr("__or__")(within.attr("__invert__")());
  py::array_t<bool> out(n);
  {
    const bool* b = before.data();
    const bool* w = inside.data();
    bool* o = out.mutable_data();
    py::gil_scoped_release release;
    for (py::ssize_t i = 0; i < n; ++i) o[i] = b[i] || !w[i];
  }
  return glue::import("pandas").attr("Series")(out, "index"_a = result.attr("index"),
                                               "name"_a = result.attr("name"));
}

void check_violations(py::object self, py::object payload, py::object result_df) {
  py::object id = self.attr("id");
  py::object column = self.attr("columns")[py::int_(0)];
  py::object stored = self.attr("content")[kRanges];
  // Read both frame columns first: a missing one fails before any work.
  py::object result = result_df[id];
  py::object values = payload[column];

  // A stored mapping may hand out lists it keeps, and reading a key as a number can run the key's
  // own code: both are read from copies taken here.
  py::tuple keys = glue::snapshot(stored.attr("keys")());
  py::tuple stored_counts = glue::snapshot(stored.attr("values")());
  if (keys.empty()) {
    glue::raise_exception(
        py::str(kNoRanges).format(id, self.attr("name").attr("value"), column).cast<std::string>());
  }
  py::list read = keys_as_numbers(keys);
  // A store may hand a mapping's keys back in any order (sorted as texts, by length): the width
  // and the ranges come from the keys in ascending order of value, so a reordered document
  // checks as it did when written.
  // order = sorted(range(len(read)), key=read.__getitem__)
  py::list order = glue::import("builtins")
                       .attr("sorted")(glue::import("builtins").attr("range")(read.size()),
                                       "key"_a = read.attr("__getitem__"));
  py::list numbers;
  py::list counts;
  for (py::handle i : order) {
    numbers.append(read[i]);
    counts.append(stored_counts[i]);
  }
  py::object np = glue::import("numpy");
  py::object step_size;
  if (numbers.size() == 1) {
    // One bucket: a zero-width range, which the buffer alone widens.
    py::object only = numbers[0];
    step_size = only - only;
  } else {
    // step_size = np.diff(numbers).min()
    step_size = np.attr("diff")(numbers).attr("min")();
  }
  py::object range_cls = global("Range");
  py::list ranges;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    py::object key = numbers[i];
    ranges.append(
        range_cls("bounds"_a = py::make_tuple(key, key + step_size), "count"_a = counts[i]));
  }
  py::object merged = global("merge_ranges")(ranges, "discard"_a = true);

  py::object limits_of = global("get_limits_with_buffer");
  py::list pairs;
  for (py::handle range : merged) {
    py::tuple pair(limits_of(range.attr("min"), range.attr("max")));
    if (pair.size() != 2) {
      glue::raise_value_error(py::str(kLimitsUnpack).format(pair.size()).cast<std::string>());
    }
    pairs.append(pair);
  }

  // Numbers of any type stand for their value; a value that is none is refused naming the column,
  // before anything is marked.
  values = numbers::column_numbers(values, column);
  py::object within;
  try {
    within = native_within(values, pairs);
  } catch (py::error_already_set& e) {
    // Limits that are no plain numbers: pandas compares them its own way.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    within = py::none();
  }
  if (within.is_none()) within = pandas_within(values, pairs);

  // Rows are matched by label; a result row without a payload row counts as outside.
  py::object payload_index = payload.attr("index");
  py::object result_index = result_df.attr("index");
  if (!glue::truthy(payload_index.attr("equals")(result_index))) {
    py::object series = glue::import("pandas").attr("Series")(within, "index"_a = payload_index);
    within = series.attr("reindex")(result_index, "fill_value"_a = false)
                 .attr("to_numpy")("dtype"_a = "bool");
  }
  // result_df[id] = result_df[id] | ~within: a row marked before stays marked.
  result_df.attr("__setitem__")(id, marked(result, within));
}

py::object to_json(py::object self) {
  py::dict out;
  out["name"] = self.attr("name").attr("value");
  out["id"] = self.attr("id");
  out["kind"] = self.attr("kind").attr("value");
  out["columns"] = self.attr("columns");
  out["content"] = self.attr("content");
  return out;
}

void from_json(py::object self, py::object json_obj) {
  global("RuleCore").attr("from_json")(self, json_obj);
}

}  // namespace

PYBIND11_MODULE(value_span_rule, m) {
  m.doc() = "ValueSpanRule: the batch range constraint of a continuous numeric column.";
  glue::import("builtins");
  glue::import("numbers");
  glue::import("numpy");
  glue::import("pandas");
  py::object column = glue::import(kColumnModule);
  py::object span = glue::import(kSpanModule);
  py::object rule_core = glue::import(kRuleCoreModule);
  py::object constants = glue::import(kConstantsModule);
  py::object utils = glue::import(kUtilsModule);
  m.attr("DataColumn") = column.attr("DataColumn");
  m.attr("Range") = span.attr("Range");
  m.attr("merge_ranges") = span.attr("merge_ranges");
  m.attr("RuleCore") = rule_core.attr("RuleCore");
  m.attr("ConstraintKind") = constants.attr("ConstraintKind");
  m.attr("ConstraintName") = constants.attr("ConstraintName");
  m.attr("get_limits_with_buffer") = utils.attr("get_limits_with_buffer");
  m.attr("get_primitive_value") = utils.attr("get_primitive_value");

  glue::ClassBuilder cls(m, "ValueSpanRule", py::make_tuple(rule_core.attr("RuleCore")),
                         kValueSpanRuleDoc);
  cls.def_init(&value_span_rule_init, "An unlearned constraint with a new id.")
      .def("learn_constraints", &learn_constraints, "column"_a, "training_data"_a,
           "Counts the training rows of each bucket of the column's splits (one Spark query).")
      .def("_check_violations", &check_violations, "payload"_a, "result_df"_a,
           "Marks, in result_df's column named by id, every payload record outside the learned "
           "ranges (a null is outside); numbers of any type stand for their value. Raises "
           "ValueError naming the column when a value is no number.")
      .def("to_json", &to_json, "The constraint object: name, id, kind, columns, content.")
      .def("from_json", &from_json, "json_obj"_a, "Restores the constraint from its object.");
}

// DataColumn: one feature column of a Spark training frame with its counts, statistics and, for
// a continuous column, the bucket splits its range constraint is learned on.
//
// Numbers read from the summary keep numpy's types; they become plain numbers only in to_json.
#include <cmath>
#include <string>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/spark_counts.h"
#include "vk/pyglue/spark_names.h"
#include "vk/pyglue/spark_texts.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "vesk_kelo_utils.drift.batch.constraints.column";
constexpr const char* kConstantsModule = "vesk_kelo_utils.drift.batch.util.constants";
constexpr const char* kUtilsModule = "vesk_kelo_utils.drift.batch.util.constraint_utils";

constexpr const char* kFrequency = "frequency";
constexpr const char* kCount = "count";
// Working name of a column's value counts.
constexpr const char* kCountedRows = "{}_count";
constexpr const char* kIntTypeMarker = "int";

constexpr const char* kSparseReason = "Sparse data. 25th and 75th percentiles are same.";
constexpr const char* kSparseLog = "{} is sparse. Skipping learning.";
constexpr const char* kBinsLog = "For column {}: bins = {}, min = {}, max = {}";
constexpr const char* kDiscardLog = "Discarding tails for column {} since {} bins > {} limit";
constexpr const char* kTooManyBinsReason =
    "Total bins[{}] are more than the specified limit[{}] even after discarding off tails. "
    "Please consider changing the tail_discard_threshold parameter.";
constexpr const char* kNotReducedLog = "Not able to reduce bins for column {}. Skipped learning.";
constexpr const char* kNotFiniteReason =
    "Statistics of column {} are not finite numbers (bins = {}, min = {}, max = {}): the column "
    "holds no values, or NaN or infinite values.";
constexpr const char* kTooFewSplitsReason =
    "Column {1} gets {0} bucket boundaries; at least 3 are needed to bucket it.";
constexpr const char* kSkippedLog = "Skipped learning for column {}: {}";
constexpr std::size_t kMinSplits = 3;

// JSON keys of a column object.
constexpr const char* kKeyName = "name";
constexpr const char* kKeyDtype = "dtype";
constexpr const char* kKeyCount = "count";
constexpr const char* kKeyApproxCountDistinct = "approx_count_distinct";
constexpr const char* kKeySparse = "sparse";
constexpr const char* kKeySkipLearning = "skip_learning";
constexpr const char* kKeyMin = "min";
constexpr const char* kKeyMax = "max";
constexpr const char* kKeyMean = "mean";
constexpr const char* kKeyStd = "std";
constexpr const char* kKeyPercentiles = "percentiles";
constexpr const char* kKeyBinWidth = "bin_width";
constexpr const char* kKeyIsTailsDiscarded = "is_tails_discarded";
constexpr const char* kKeyTailThresholds = "tail_thresholds";
constexpr const char* kKeySkipLearningReason = "skip_learning_reason";
constexpr const char* kKeyCountActual = "count_actual";

constexpr const char* kDataColumnDoc =
    "A feature column of a training data set: its type, counts, statistics and bucket splits.";

py::object logger() { return glue::module_attr(kModule, "logger"); }

py::object column_type(const char* member) {
  return glue::module_attr(kConstantsModule, "ColumnType").attr(member);
}

// The threshold as a float, then the exact-integer test, as every entry point checks them.
double threshold_arg(const py::object& value) { return py::float_(value).cast<double>(); }

bool is_finite(py::handle value) {
  return glue::import("math").attr("isfinite")(value).cast<bool>();
}

void data_column_init(py::object self, py::object name, py::object dtype) {
  glue::check_str(name, "name");
  self.attr("name") = name;
  self.attr("dtype") = dtype;
  self.attr("sparse") = false;
  self.attr("skip_learning") = false;
  self.attr("summary") = py::none();
  self.attr("splits") = py::list();
  self.attr("is_integer") = false;
  self.attr("count") = 0;
  self.attr("approx_count_distinct") = 0;
  self.attr("is_tails_discarded") = false;
  self.attr("tail_thresholds") = py::none();
  self.attr("skip_learning_reason") = py::none();
}

void skip(py::object self, const std::string& reason) {
  self.attr("skip_learning") = true;
  self.attr("skip_learning_reason") = reason;
  glue::log_info(logger(), glue::format(kSkippedLog, self.attr("name"), reason));
}

void set_numeric_stats(py::object self, py::object max_bins_arg, py::object tail_arg) {
  const double tail_discard_threshold = threshold_arg(tail_arg);
  glue::check_int(max_bins_arg, "max_bins_for_range_constraint");
  py::object max_bins = max_bins_arg;
  py::object np = glue::import("numpy");
  py::object name = self.attr("name");
  py::object summary = self.attr("summary");
  py::object tails = glue::module_attr(kModule, "get_tail_thresholds");

  self.attr("count") = py::int_(summary[kCount]);
  self.attr("min") = summary["min"];
  self.attr("max") = summary["max"];
  self.attr("mean") = summary["mean"];
  self.attr("std") = summary["stddev"];
  py::list percentiles;
  percentiles.append(summary["25%"]);
  percentiles.append(summary["50%"]);
  percentiles.append(summary["75%"]);
  self.attr("percentiles") = percentiles;
  // A NaN percentile never equals anything, so an all-null column is not sparse.
  self.attr("sparse") =
      py::bool_(glue::truthy(glue::op_compare(summary["25%"], summary["75%"], Py_EQ)));
  py::dict tail_thresholds;
  for (py::handle stat : tails(tail_discard_threshold)) tail_thresholds[stat] = summary[stat];
  self.attr("tail_thresholds") = tail_thresholds;

  if (glue::truthy(self.attr("sparse"))) {
    self.attr("skip_learning") = true;
    self.attr("skip_learning_reason") = kSparseReason;
    glue::log_info(logger(), glue::format(kSparseLog, name));
    glue::log_info(logger(), kSparseReason);
    return;
  }
  if (glue::truthy(self.attr("skip_learning"))) return;

  py::object minimum = summary["min"];
  py::object maximum = summary["max"];
  py::object raw_bins = summary["bins"];
  // An all-null column or one with infinite values has no usable bin count.
  if (!is_finite(raw_bins) || !is_finite(minimum) || !is_finite(maximum)) {
    skip(self, glue::format(kNotFiniteReason, name, raw_bins, minimum, maximum));
    return;
  }
  // bins = int(np.ceil(summary["bins"]))
  py::object bins = py::int_(np.attr("ceil")(raw_bins));
  glue::log_info(logger(), glue::format(kBinsLog, name, bins, minimum, maximum));

  bool tails_discarded = false;
  if (glue::truthy(glue::op_compare(bins, max_bins, Py_GT))) {
    glue::log_info(logger(), glue::format(kDiscardLog, name, bins, max_bins));
    minimum = summary[tails(tail_discard_threshold)[py::int_(0)]];
    maximum = summary[tails(tail_discard_threshold)[py::int_(1)]];
    // (maximum - minimum) / summary["bin_width"]
    py::object row_bin_width = summary[kKeyBinWidth];
    py::object tail_bins = (maximum - minimum) / row_bin_width;
    if (!is_finite(tail_bins) || !is_finite(minimum) || !is_finite(maximum)) {
      skip(self, glue::format(kNotFiniteReason, name, tail_bins, minimum, maximum));
      return;
    }
    bins = py::int_(np.attr("ceil")(tail_bins));
    glue::log_info(logger(), glue::format(kBinsLog, name, bins, minimum, maximum));
    if (glue::truthy(glue::op_compare(bins, max_bins, Py_GT))) {
      std::string reason = glue::format(kTooManyBinsReason, bins, max_bins);
      self.attr("skip_learning") = true;
      self.attr("skip_learning_reason") = reason;
      glue::log_info(logger(), reason);
      glue::log_info(logger(), glue::format(kNotReducedLog, name));
      return;
    }
    tails_discarded = true;
    self.attr("is_tails_discarded") = true;
  }

  py::object splits;
  py::object bin_width;
  if (glue::truthy(self.attr("is_integer"))) {
    // bin_width = np.ceil(summary.loc["bin_width"]).astype(int)
    bin_width = np.attr("ceil")(summary.attr("loc")[kKeyBinWidth])
                    .attr("astype")(glue::import("builtins").attr("int"));
    // splits = np.arange(start=minimum, stop=maximum + bin_width, step=bin_width, dtype=int)
    splits =
        np.attr("arange")("start"_a = minimum, "stop"_a = maximum + bin_width, "step"_a = bin_width,
                          "dtype"_a = glue::import("builtins").attr("int"));
  } else {
    // splits, bin_width = np.linspace(minimum, maximum, bins, retstep=True)
    py::tuple spaced = np.attr("linspace")(minimum, maximum, bins, "retstep"_a = true);
    splits = spaced[0];
    bin_width = spaced[1];
  }
  if (tails_discarded) {
    py::list extended = splits.attr("tolist")();
    py::object column_min = self.attr("min");
    py::object column_max = self.attr("max");
    // The outer buckets take the discarded tails. Only a bound that keeps the splits increasing
    // is added: after the upper cut an integer grid can already lie past the maximum.
    if (py::len(extended) == 0 || glue::truthy(glue::op_compare(column_min, extended[0], Py_LT))) {
      extended.insert(0, column_min);
    }
    if (glue::truthy(glue::op_compare(extended[py::len(extended) - 1], column_max, Py_LT))) {
      extended.append(column_max);
    }
    splits = extended;
  }
  const std::size_t count = py::len(splits);
  if (count < kMinSplits) {
    skip(self, glue::format(kTooFewSplitsReason, count, name));
    return;
  }
  self.attr("splits") = splits;
  self.attr("bin_width") = bin_width;
}

void compute_stats(py::object self, py::object training_data, py::object total_rows,
                   py::object max_bins, py::object tail_arg) {
  const double tail_discard_threshold = threshold_arg(tail_arg);
  glue::check_int(total_rows, "total_rows");
  glue::check_int(max_bins, "max_bins_for_range_constraint");
  if (glue::truthy(self.attr("skip_learning"))) {
    self.attr("count") = total_rows;
    return;
  }
  py::object name = self.attr("name");
  py::object dtype = self.attr("dtype");
  if (dtype.equal(column_type("CATEGORICAL")) || dtype.equal(column_type("NUMERIC_DISCRETE"))) {
    // ref = quoted name; Spark's parser would split "a.b" and reject "a`b"
    // rows = name + "_count"
    // counts = training_data.groupBy(ref).count().toDF(name, rows).dropna(subset=[ref])
    //     .sort(ref).toPandas().set_index(name)[rows].rename("frequency")
    // Spark's count goes under a working name longer than the column's, which no case rule
    // takes for it: the column itself may be called "count" or "frequency". The column keeps
    // the caller's name, which an error about its values names. A plain dropna() would look
    // every column up by its unquoted name, so it names the one that can be null. A timestamp
    // or duration past pandas' nanoseconds is kept as Python's value.
    py::str ref = glue::spark_column_ref(name);
    py::str rows = py::str(kCountedRows).format(name);
    py::list subset;
    subset.append(ref);
    // Texts are counted by their values as they are, not by a collation's groups.
    py::object read = glue::binary_collated(training_data, py::make_tuple(name));
    py::object counts = read.attr("groupBy")(ref).attr("count")().attr("toDF")(name, rows);
    counts = counts.attr("dropna")("subset"_a = subset).attr("sort")(ref);
    // Two instants with one wall time in the session's zone come back as one category.
    counts = glue::counted_to_pandas(counts, {{1, glue::Fold::kSum}});
    py::object value_counts = counts.attr("set_index")(name)[rows].attr("rename")(kFrequency);
    self.attr("value_counts") = value_counts;
    self.attr("count") = py::int_(value_counts.attr("sum")());
    return;
  }
  // "int" in dict(training_data.dtypes)[name]; a name spelled otherwise than the frame does is
  // found as Spark's select finds it
  py::dict types = glue::import("builtins").attr("dict")(training_data.attr("dtypes"));
  py::object column =
      types.contains(name) ? name : glue::resolve_column(training_data, name, "name");
  self.attr("is_integer") = py::bool_(types[column].contains(kIntTypeMarker));
  self.attr("set_numeric_stats")(max_bins, tail_discard_threshold);
}

py::object to_json(py::object self) {
  py::object primitive = glue::module_attr(kModule, "get_primitive_value");
  py::dict out;
  out[kKeyName] = self.attr("name");
  out[kKeyDtype] = self.attr("dtype").attr("value");
  out[kKeyCount] = primitive(self.attr("count"));
  out[kKeyApproxCountDistinct] = primitive(self.attr("approx_count_distinct"));
  out[kKeySparse] = self.attr("sparse");
  out[kKeySkipLearning] = self.attr("skip_learning");
  py::object dtype = self.attr("dtype");
  const bool continuous = dtype.is(column_type("NUMERIC_CONTINUOUS"));
  if (!glue::truthy(self.attr("skip_learning")) && continuous) {
    for (const char* key : {kKeyMin, kKeyMax, kKeyMean, kKeyStd}) {
      out[key] = primitive(self.attr(key));
    }
    py::list percentiles;
    for (py::handle p : self.attr("percentiles")) percentiles.append(primitive(p));
    out[kKeyPercentiles] = percentiles;
    if (!glue::truthy(self.attr("sparse"))) out[kKeyBinWidth] = primitive(self.attr("bin_width"));
    out[kKeyIsTailsDiscarded] = self.attr("is_tails_discarded");
    out[kKeyTailThresholds] = self.attr("tail_thresholds");
  }
  if (!self.attr("skip_learning_reason").is_none()) {
    out[kKeySkipLearningReason] = self.attr("skip_learning_reason");
  }
  return out;
}

void from_json(py::object self, py::object json_obj) {
  auto get = [&](const char* key) { return json_obj.attr("get")(key); };
  self.attr("count") = get(kKeyCount);
  self.attr("sparse") = get(kKeySparse);
  self.attr("skip_learning") = get(kKeySkipLearning);
  py::object dtype = self.attr("dtype");
  if (dtype.equal(column_type("NUMERIC_CONTINUOUS")) ||
      dtype.equal(column_type("NUMERIC_DISCRETE"))) {
    for (const char* key : {kKeyMin, kKeyMax, kKeyMean, kKeyStd, kKeyPercentiles}) {
      self.attr(key) = get(key);
    }
    self.attr("count_actual") = get(kKeyCountActual);
  }
  if (json_obj.contains(kKeyBinWidth)) self.attr("bin_width") = get(kKeyBinWidth);
  if (json_obj.contains(kKeyTailThresholds)) self.attr("tail_thresholds") = get(kKeyTailThresholds);
  self.attr("is_tails_discarded") = false;
  if (json_obj.contains(kKeyIsTailsDiscarded)) {
    self.attr("is_tails_discarded") = get(kKeyIsTailsDiscarded);
  }
  self.attr("skip_learning_reason") = get(kKeySkipLearningReason);
}

}  // namespace

PYBIND11_MODULE(column, m) {
  m.doc() =
      "DataColumn: a training column's type, counts, statistics and bucket splits (batch side).";
  glue::import("logging");
  glue::import("math");
  glue::import("numpy");
  glue::import("builtins");
  py::object constants = glue::import(kConstantsModule);
  py::object utils = glue::import(kUtilsModule);
  m.attr("ColumnType") = constants.attr("ColumnType");
  m.attr("get_primitive_value") = utils.attr("get_primitive_value");
  m.attr("get_tail_thresholds") = utils.attr("get_tail_thresholds");
  m.attr("logger") = glue::get_logger(kModule);

  glue::ClassBuilder cls(m, "DataColumn", py::tuple(), kDataColumnDoc);
  cls.def_init(&data_column_init, "name"_a, "dtype"_a,
               "A column named name of the given ColumnType, without statistics.")
      .def("compute_stats", &compute_stats, "training_data"_a, "total_rows"_a,
           "max_bins_for_range_constraint"_a, "tail_discard_threshold"_a = 0.01,
           "Counts the values of a categorical or discrete column (texts by their values as "
           "they are, whatever their collation), or sets the statistics and splits of a "
           "continuous one.")
      .def("set_numeric_stats", &set_numeric_stats, "max_bins_for_range_constraint"_a,
           "tail_discard_threshold"_a,
           "Statistics, skip decision and bucket splits of a continuous column from its summary.")
      .def("to_json", &to_json, "The column object of the constraints document.")
      .def("from_json", &from_json, "json_obj"_a,
           "Fills the statistics of this column from its column object.");
}

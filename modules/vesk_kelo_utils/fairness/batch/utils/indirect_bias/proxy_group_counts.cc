// ProxyGroupCounts: at monitoring time, how the records of one majority or minority group spread
// over the stored values of the attributes that stand in for the protected attribute.
//
// A categorical attribute is counted with one Spark group-by per frame, a numeric one with one
// bucketing aggregation per frame whose splits are the stored bins' low bounds; only per-value
// and per-bucket counts reach the driver, so the jobs per attribute do not grow with its values.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "vk/pyglue/guarded_imports.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/spark_counts.h"
#include "vk/pyglue/spark_errors.h"
#include "vk/pyglue/spark_names.h"
#include "vk/pyglue/spark_numbers.h"
#include "vk/pyglue/spark_texts.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule =
    "vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_group_counts";
constexpr const char* kDateUtilModule = "vesk_kelo_utils.fairness.batch.utils.date_util";
constexpr const char* kPythonUtilModule = "vesk_kelo_utils.fairness.batch.utils.python_util";

constexpr const char* kFeature = "feature";
constexpr const char* kValues = "values";
constexpr const char* kFeatureValue = "feature_value";
constexpr const char* kFavCount = "fav_count";
constexpr const char* kTotalCount = "total_count";
constexpr const char* kRowPercent = "row_percent";
constexpr const char* kCount = "count";
constexpr const char* kBucketsColumn = "{}_buckets";
// The working name under which Spark ML reads an attribute.
constexpr const char* kValueInput = "value";

constexpr const char* kStartLog =
    "Calculating correlated attributes group counts for the protected attribute group {}";
constexpr const char* kEndLog =
    "Time taken to calculate correlated attributes group counts for the protected attribute "
    "group {} is {} seconds.";

constexpr int kPercentDecimals = 2;
// A last bin whose high bound does not lie above its low bound still gets a bucket this wide, or
// one double wide where its low bound is too large for this width to count.
constexpr double kLastBinWidth = 0.1;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kSharedLowBound =
    "Stored bins of the correlated attribute {} cannot be counted: two of their lower bounds are "
    "the same double";
constexpr const char* kNotABin =
    "Stored bins of the correlated attribute {} cannot be counted: a numeric attribute's stored "
    "values are [low, high] bins of numbers, but value {} of its \"values\" is {}";
constexpr const char* kNotACategory =
    "Stored values of the correlated attribute {} cannot be counted: a categorical attribute's "
    "stored values are single values, but value {} of its \"values\" is {}";
constexpr const char* kEntry = "entry {} (the correlated attribute {})";
constexpr const char* kValuesNotAList =
    "Argument '{}': {} has \"values\" of incorrect type (expected list, got {})";
constexpr const char* kValueNotARecord =
    "Argument '{}': value {} of the \"values\" of {} has incorrect type (expected dict, got {})";
constexpr const char* kValueWithoutKey =
    "Argument '{}': value {} of the \"values\" of {} has no \"feature_value\"";
constexpr const char* kEntryNotAMapping =
    "Argument 'group_correlations': entry {} has incorrect type (expected dict, got {})";
constexpr const char* kInfiniteLowBound =
    "Stored bins of the correlated attribute {} cannot be counted: a lower bound is +inf, where no "
    "bucket can start";

constexpr std::array<glue::GuardedName, 2> kSparkNames{{
    {"pyspark.ml.feature", "Bucketizer", "Bucketizer"},
    {"pyspark.sql.functions", nullptr, "F"},
}};
const glue::GuardedImports spark(kModule, kSparkNames);
constexpr glue::ModuleGlobals global(kModule);

constexpr const char* kClassDoc =
    "Counts of one group's records over the stored values of its correlated attributes, on "
    "Spark frames. All operations are class methods. "
    "Column names are matched as Spark matches them (regardless of case unless "
    "spark.sql.caseSensitive is true) and results keep the caller's names; a name that no "
    "column or more than one answers to raises ValueError naming it, and one that is no text "
    "TypeError naming the argument. A decimal column gives "
    "what the same column cast to double gives; Spark ML's errors name the caller's columns.";
constexpr const char* kGroupCountsDoc =
    "Counts the rows of one group over the stored values of each correlated attribute.\n\n"
    "group_val is the group (used in the log lines only); group_correlations the stored list of "
    "{\"feature\", \"values\"} mappings of the group; group_df and group_fav_df Spark frames of "
    "the group's rows and of its favourable rows, holding the attribute columns; group_count "
    "and group_fav_count their row numbers (int). Returns a dict attribute -> list of "
    "{\"feature_value\", \"fav_count\", \"total_count\", \"row_percent\"}, one per stored value "
    "that has rows. Raises TypeError for a wrong argument type, and, naming the entry's place and "
    "attribute before any Spark job, TypeError for an entry that is no dict or whose \"values\" "
    "is no list of dicts, ValueError for a stored value without \"feature_value\"; Spark's "
    "errors pass unchanged.";
constexpr const char* kCatCountsDoc =
    "Counts of one categorical attribute: one Spark group-by per frame.\n\n"
    "correlated_attr_details is one {\"feature\", \"values\"} mapping; the other arguments are "
    "those of get_correlated_attr_group_counts. Returns the list of count records of the "
    "stored values that occur in group_df, in stored order (a stored 34.0 counts the rows of "
    "34). Raises ValueError naming the attribute for a stored value that is no single value (a "
    "bin) and for an array, map, struct or ML vector column; \"values\" is checked as "
    "get_correlated_attr_group_counts checks it.";
constexpr const char* kNumCountsDoc =
    "Counts of one numeric attribute over its stored [low, high] bins.\n\n"
    "A row counts for the bin with the largest low bound at or below its value; values from the "
    "largest low bound up to the largest high bound (included) count for the top bin. Arguments "
    "and result as for the categorical count; no stored bin gives [] without a Spark job. "
    "Bins count as the numbers they are, whatever their type (Decimal, numpy scalars, int), and "
    "are handed back as stored. Raises ValueError naming the attribute and the value's position "
    "for a stored value that is no bin of two real numbers (a category stored for a numeric "
    "column).";
constexpr const char* kDistValuesDoc =
    "Flattens group counts into rows of eight values.\n\n"
    "Each row is [protected_attr, protected_attr_group, attribute, feature_value, fav_count, "
    "unfav_count, row_percent, protected_attr_group_type], one per count record of "
    "correlated_attr_counts (the dict returned by get_correlated_attr_group_counts). Raises "
    "TypeError for a wrong argument type.";

py::object logger() { return global("logger"); }

py::object now_millis() { return global("DateUtil").attr("current_milli_time")(); }

// count > 0, for any int the caller gives.
bool positive(py::handle count) {
  return glue::truthy(glue::op_compare(count, py::int_(0), Py_GT));
}

// round(row_count / group_count * 100, 2), or the integer 0 without rows in the group; the
// quotient comes first, as the stored percentages were made.
py::object row_percent(long long row_count, py::handle group_count) {
  if (!positive(group_count)) return py::int_(0);
  py::object share = py::int_(row_count) / py::reinterpret_borrow<py::object>(group_count);
  return glue::py_round(share * py::int_(100), kPercentDecimals);
}

// `frame` as the counts read the named columns: collated texts by their values as they are,
// decimals as the doubles the stored values were mapped as.
py::object read_as_values(const py::object& frame, py::handle names) {
  return glue::decimals_as_doubles(glue::binary_collated(frame, names), names);
}

// {value: count} of one frame's group-by count, plain Python values and ints, the category of
// missing values None. A float's NaN is one category to Spark, which a stored NaN finds although
// NaN equals nothing.
class CountsByValue {
 public:
  CountsByValue() = default;
  CountsByValue(py::object frame, py::handle attribute) {
    py::object column = glue::resolve_column(frame, attribute, "correlated_attr_details", true);
    // The stored values are texts as they are: a collation's group would count the rows of "a"
    // under "A" and leave "a" without any. A stored decimal category is the double it casts to.
    frame = read_as_values(frame, py::make_tuple(column));
    glue::ValueCounts counted =
        glue::value_counts(frame, column, attribute, "correlated_attr_details");
    for (size_t i = 0; i < counted.values.size(); ++i) {
      py::object value = counted.values[i];
      if (is_nan(value)) {
        nan_ = counted.counts[i];
      } else {
        by_value_[value] = counted.counts[i];
      }
    }
  }

  py::object get(py::handle value) const {
    if (is_nan(value)) return nan_ ? nan_ : py::int_(0);
    // A stored value is looked up as the value of its base type: a subclass's own __hash__ and
    // __eq__ would decide which counted value it meets.
    return by_value_.attr("get")(glue::base_value(value), 0);
  }

 private:
  static bool is_nan(py::handle value) {
    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  }

  py::dict by_value_;
  py::object nan_;
};

// The "feature_value" of each stored value of `details`, in order. A "values" that is no list
// (a text, a mapping) or a value that is no mapping is a TypeError, a value without
// "feature_value" a ValueError, each naming `argument`, the attribute and the place (`entry`:
// the position of `details` in the caller's list, or -1 for `details` given alone), told
// without the values. Read from the mappings' own storage, so no code of the caller's runs.
py::list stored_values(py::handle details, const char* argument, py::ssize_t entry = -1) {
  auto whose = [&] {
    std::string attribute =
        py::str(glue::shown_name(details.attr("get")(kFeature))).cast<std::string>();
    return entry < 0 ? "the correlated attribute " + attribute
                     : glue::format(kEntry, entry, attribute);
  };
  py::object given = details.attr("get")(kValues);
  if (!PyList_Check(given.ptr()) && !PyTuple_Check(given.ptr())) {
    glue::raise_type_error(glue::format(kValuesNotAList, argument, whose(),
                                        py::type::handle_of(given).attr("__name__")));
  }
  py::tuple records = glue::snapshot(given);
  py::str key(kFeatureValue);
  py::list values;
  for (size_t i = 0; i < records.size(); ++i) {
    py::handle record = records[i];
    if (!PyDict_Check(record.ptr())) {
      glue::raise_type_error(glue::format(kValueNotARecord, argument, i, whose(),
                                          py::type::handle_of(record).attr("__name__")));
    }
    PyObject* value = PyDict_GetItemWithError(record.ptr(), key.ptr());
    if (value == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      glue::raise_value_error(glue::format(kValueWithoutKey, argument, i, whose()));
    }
    values.append(py::reinterpret_borrow<py::object>(value));
  }
  return values;
}

// "a float", "a list of 3", "a list holding a str": what a stored value is that is no bin, told
// without its contents; empty for a bin, a list or tuple of two numbers that are real (a Decimal,
// as a store may parse one, and numpy's scalars included; a complex is none).
std::string bin_fault(py::handle value) {
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return glue::a_type(value);
  if (py::len(value) != 2) return glue::kind_of(value);
  py::object numbers = glue::import("numbers");
  for (py::handle bound : glue::snapshot(value)) {
    const bool complex = glue::py_isinstance(bound, numbers.attr("Complex")) &&
                         !glue::py_isinstance(bound, numbers.attr("Real"));
    if (!PyNumber_Check(bound.ptr()) || complex) {
      return glue::a_type(value) + " holding " + glue::a_type(bound);
    }
  }
  return {};
}

py::dict count_record(py::handle value, py::object fav_count, long long total,
                      py::handle group_count) {
  py::dict record;
  record[kFeatureValue] = value;
  record[kFavCount] = fav_count;
  record[kTotalCount] = py::int_(total);
  record[kRowPercent] = row_percent(total, group_count);
  return record;
}

py::list get_group_counts_for_cat_correlated_attr(py::object /*cls*/, py::object details,
                                                  py::object group_df, py::object group_fav_df,
                                                  py::object group_count,
                                                  py::object group_fav_count) {
  glue::check_dict(details, "correlated_attr_details");
  glue::check_int(group_count, "group_count");
  glue::check_int(group_fav_count, "group_fav_count");
  py::object attribute = details.attr("get")(kFeature);
  py::list values = stored_values(details, "correlated_attr_details");

  // A bin stored for the attribute (the numeric mapping of a column now read as categorical)
  // is no value a row holds.
  for (size_t i = 0; i < values.size(); ++i) {
    if (PyObject_Hash(values[i].ptr()) == -1) {
      PyErr_Clear();
      glue::raise_value_error(
          glue::format(kNotACategory, glue::shown_name(attribute), i, glue::a_type(values[i])));
    }
  }
  CountsByValue counts(group_df, attribute);
  CountsByValue fav_counts;
  if (positive(group_fav_count)) fav_counts = CountsByValue(group_fav_df, attribute);

  py::list out;
  for (py::handle value : values) {
    const long long rows = counts.get(value).cast<long long>();
    if (rows <= 0) continue;
    out.append(count_record(value, fav_counts.get(value), rows, group_count));
  }
  return out;
}

// The bucketizer's splits (floats), each bucket's name (the stored low bound it starts at, or
// the split itself), and whether rows of +inf are left out: +inf lies above every stored bin
// although the top bucket, which ends at +inf, would take it.
struct Buckets {
  py::list splits;
  py::list names;
  bool drop_infinity;
};

// {low bound: rows} of one frame: bucket i of the bucketizer is named by buckets.names[i].
py::dict bucket_counts(py::object frame, py::handle attribute, const Buckets& buckets) {
  // Each frame's own spelling of the attribute, which may differ from one frame to the other.
  py::object column = glue::resolve_column(frame, attribute, "correlated_attr_details", true);
  // A text is no number whatever its collation: Spark refuses it in the words it has for any text.
  // A decimal is bucketed as its double.
  frame = read_as_values(frame, py::make_tuple(column));
  // Spark ML parses the name it reads ("a.b" is a struct field): the attribute is read under a
  // working name, in a projection that also keeps the bucket column clear of the frame's own.
  // values = frame.select(F.col(ref).alias("value"))
  py::object output_col = py::str(kBucketsColumn).format(kValueInput);
  py::object bucketizer =
      spark("Bucketizer")("splits"_a = buckets.splits, "inputCol"_a = kValueInput,
                          "outputCol"_a = output_col, "handleInvalid"_a = "skip");
  py::object F = spark("F");
  py::object value = F.attr("col")(kValueInput);
  py::object values = frame.attr("select")(
      F.attr("col")(glue::spark_column_ref(column)).attr("alias")(kValueInput));
  // bucketed = bucketizer.transform(values)
  py::object bucketed;
  try {
    bucketed = bucketizer.attr("transform")(values);
  } catch (py::error_already_set& e) {
    // A column the bucketizer refuses (no number) is named as the caller names it.
    py::dict caller_names;
    caller_names[py::str(kValueInput)] = attribute;
    glue::raise_under_caller_names(e, caller_names);
    throw;
  }
  if (buckets.drop_infinity) {
    // bucketed = bucketed.filter(F.col("value") < float("inf"))
    bucketed = bucketed.attr("filter")(value.attr("__lt__")(py::float_(kInf)));
  }
  // rows = bucketed.groupBy(output_col).agg(F.count("value").alias("count")).collect()
  // Held apart from whatever list collect() gave: the stored low bounds are hashed as each row is
  // read, and they are the caller's objects.
  py::tuple rows = glue::snapshot(bucketed.attr("groupBy")(output_col)
                                      .attr("agg")(F.attr("count")(value).attr("alias")(kCount))
                                      .attr("collect")());
  py::dict out;
  for (py::handle row : rows) {
    // Naming the buckets here rather than with a replace in Spark: the same names, no extra
    // plan over the frame.
    const auto index = static_cast<size_t>(py::float_(row[py::int_(0)]).cast<double>());
    out[buckets.names[index]] = row[py::int_(1)];
  }
  return out;
}

py::list get_group_counts_for_num_correlated_attr(py::object /*cls*/, py::object details,
                                                  py::object group_df, py::object group_fav_df,
                                                  py::object group_count,
                                                  py::object group_fav_count) {
  glue::check_dict(details, "correlated_attr_details");
  glue::check_int(group_count, "group_count");
  glue::check_int(group_fav_count, "group_fav_count");
  py::object attribute = details.attr("get")(kFeature);
  py::list bins = stored_values(details, "correlated_attr_details");
  // No stored bin (a group that had no rows when it was mapped): nothing to count.
  if (bins.empty()) return py::list();

  // A category stored for the attribute (the categorical mapping of a numeric column) is no bin.
  for (size_t i = 0; i < bins.size(); ++i) {
    const std::string fault = bin_fault(bins[i]);
    if (!fault.empty()) {
      glue::raise_value_error(glue::format(kNotABin, glue::shown_name(attribute), i, fault));
    }
  }
  py::object builtins = glue::import("builtins");
  py::list lows, highs;
  for (py::handle bin : bins) {
    lows.append(bin[py::int_(0)]);
    highs.append(bin[py::int_(1)]);
  }
  py::list splits = builtins.attr("sorted")(lows);
  // The bucketizer takes its splits as doubles, strictly increasing: integers beyond 2^53 that
  // round to one double would leave one of their bins without a bucket.
  for (size_t i = 1; i < splits.size(); ++i) {
    if (glue::plain_float(splits[i - 1]).cast<double>() ==
        glue::plain_float(splits[i]).cast<double>()) {
      throw py::value_error(glue::format(kSharedLowBound, glue::shown_name(attribute)));
    }
  }
  py::object last_low = splits[splits.size() - 1];
  if (glue::plain_float(last_low).cast<double>() == kInf) {
    throw py::value_error(glue::format(kInfiniteLowBound, glue::shown_name(attribute)));
  }
  py::object top_high = builtins.attr("max")(highs);
  py::object range_end = top_high;
  if (glue::truthy(glue::op_le(range_end, last_low))) {
    // max(float(last_low) + 0.1, nextafter(last_low, inf)): a bound stored as a Decimal adds
    // up as the number it is
    const double low = glue::plain_float(last_low).cast<double>();
    range_end = py::float_(std::max(low + kLastBinWidth, std::nextafter(low, kInf)));
  } else {
    // The bucketizer's upper split is exclusive: the next double above the largest high bound
    // keeps a value equal to that bound in the top bin.
    range_end = py::float_(std::nextafter(glue::plain_float(range_end).cast<double>(), kInf));
  }
  // Past the largest double the top bucket can only end at +inf, the bucketizer's closing split,
  // which then takes +inf itself: such rows are left out of the counts unless a stored high bound
  // is +inf too. Splits must rise strictly, so an infinite end is never written twice.
  const bool top_at_infinity = glue::plain_float(range_end).cast<double>() == kInf;
  const bool drop_infinity = top_at_infinity && glue::plain_float(top_high).cast<double>() != kInf;
  if (!top_at_infinity) splits.append(range_end);

  // The bucketizer takes its splits as floats; each bucket is named by the stored low bound it
  // starts at, however the store handed it over (a Decimal, a numpy scalar, an int).
  py::list bucketizer_splits;
  py::list bucket_names;
  if (glue::plain_float(splits[0]).cast<double>() != -kInf) {
    bucketizer_splits.append(py::float_(-kInf));
    bucket_names.append(py::float_(-kInf));
  }
  for (py::handle s : splits) {
    bucketizer_splits.append(glue::plain_float(s));
    bucket_names.append(s);
  }
  bucketizer_splits.append(py::float_(kInf));
  bucket_names.append(py::float_(kInf));
  const Buckets buckets{bucketizer_splits, bucket_names, drop_infinity};

  py::dict counts = bucket_counts(group_df, attribute, buckets);
  py::dict fav_counts;
  if (positive(group_fav_count)) fav_counts = bucket_counts(group_fav_df, attribute, buckets);

  py::list out;
  for (size_t i = 0; i < bins.size(); ++i) {
    py::object low = lows[i];
    const long long rows = counts.attr("get")(low, 0).cast<long long>();
    if (rows <= 0) continue;
    out.append(count_record(bins[i], fav_counts.attr("get")(low, 0), rows, group_count));
  }
  return out;
}

py::dict get_correlated_attr_group_counts(py::object cls, py::object group_val,
                                          py::object group_correlations, py::object group_df,
                                          py::object group_fav_df, py::object group_count,
                                          py::object group_fav_count) {
  glue::check_list(group_correlations, "group_correlations");
  glue::check_int(group_count, "group_count");
  glue::check_int(group_fav_count, "group_fav_count");
  glue::check_spark_frame(group_df, "group_df");
  // Without favourable rows the favourable frame is never read.
  if (positive(group_fav_count)) glue::check_spark_frame(group_fav_df, "group_fav_df");
  // A stored name that is no text is told before anything is logged; a mapping without
  // "feature" names no column, which is told when it is looked up.
  py::tuple correlations = glue::snapshot(group_correlations);
  py::list attributes;
  for (size_t i = 0; i < correlations.size(); ++i) {
    py::handle details = correlations[i];
    if (!PyDict_Check(details.ptr())) {
      glue::raise_type_error(
          glue::format(kEntryNotAMapping, i, py::type::handle_of(details).attr("__name__")));
    }
    py::object attribute = details.attr("get")(kFeature);
    if (!attribute.is_none()) {
      glue::check_column_names(py::make_tuple(attribute), "group_correlations");
    }
    attributes.append(attribute);
  }
  // Every entry's stored values are read before any count runs, so that no job is spent on
  // the entries before a faulty one.
  for (size_t i = 0; i < correlations.size(); ++i) {
    stored_values(correlations[i], "group_correlations", static_cast<py::ssize_t>(i));
  }
  glue::log_info(logger(), glue::format(kStartLog, group_val));
  py::object start_time = now_millis();

  // A collated text's dtype names its collation ("string collate UTF8_LCASE") and would be taken
  // for a number; read through the binary collation it is a text like any other.
  // Types are looked up by the frame's own spellings of the stored names, each found before any
  // count; the result keeps the stored names. A mapping without "feature" names no column.
  glue::SparkNames spark_names(group_df);
  spark_names.prepare_names(attributes);
  py::list columns;
  for (py::handle attribute : attributes) {
    columns.append(spark_names.resolve(attribute, "group_correlations", true));
  }
  group_df = glue::binary_collated(group_df, attributes);
  if (positive(group_fav_count)) group_fav_df = glue::binary_collated(group_fav_df, attributes);

  py::dict result;
  py::dict dtypes = py::dict(group_df.attr("dtypes"));
  for (size_t i = 0; i < correlations.size(); ++i) {
    py::object details = correlations[i];
    py::object attribute = attributes[i];
    py::object data_type = dtypes.attr("get")(columns[i]);
    const bool categorical = !data_type.is_none() && (glue::py_eq(data_type, py::str("string")) ||
                                                      glue::py_eq(data_type, py::str("boolean")));
    const char* operation = categorical ? "_get_group_counts_for_cat_correlated_attr"
                                        : "_get_group_counts_for_num_correlated_attr";
    result[attribute] =
        cls.attr(operation)(details, group_df, group_fav_df, group_count, group_fav_count);
  }

  py::object time_taken = now_millis() - start_time;
  glue::log_info(logger(), glue::format(kEndLog, group_val, time_taken / py::int_(1000)));
  return result;
}

py::list get_correlated_attr_dist_values(py::object /*cls*/, py::object protected_attr,
                                         py::object protected_attr_group,
                                         py::object correlated_attr_counts,
                                         py::object protected_attr_group_type) {
  glue::check_str(protected_attr, "protected_attr");
  glue::check_dict(correlated_attr_counts, "correlated_attr_counts");
  glue::check_str(protected_attr_group_type, "protected_attr_group_type");
  py::list dist_values;
  for (py::handle item : correlated_attr_counts.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    for (py::handle record : pair[1]) {
      py::object total_count = record.attr("get")(kTotalCount);
      py::object fav_count = record.attr("get")(kFavCount);
      py::object unfav_count = total_count - fav_count;
      py::list row;
      row.append(protected_attr);
      row.append(protected_attr_group);
      row.append(pair[0]);
      row.append(record.attr("get")(kFeatureValue));
      row.append(fav_count);
      row.append(unfav_count);
      row.append(record.attr("get")(kRowPercent));
      row.append(protected_attr_group_type);
      dist_values.append(row);
    }
  }
  return dist_values;
}

}  // namespace

PYBIND11_MODULE(proxy_group_counts, m) {
  m.doc() =
      "ProxyGroupCounts: group counts over the values of correlated attributes, on Spark frames.";
  // Spark is bound on first use (see guarded_imports.h); the fairness helpers are required.
  glue::import("logging");
  m.attr("DateUtil") = glue::import(kDateUtilModule).attr("DateUtil");
  m.attr("get") = glue::import(kPythonUtilModule).attr("get");
  m.attr("logger") = glue::get_logger(kModule);
  spark.install(m);

  glue::ClassBuilder cls(m, "ProxyGroupCounts", py::tuple(), kClassDoc);
  cls.def_classmethod("get_correlated_attr_group_counts", &get_correlated_attr_group_counts,
                      py::arg("cls"), py::arg("group_val"), py::arg("group_correlations"),
                      py::arg("group_df"), py::arg("group_fav_df"), py::arg("group_count"),
                      py::arg("group_fav_count"), py::doc(kGroupCountsDoc))
      .def_classmethod("_get_group_counts_for_cat_correlated_attr",
                       &get_group_counts_for_cat_correlated_attr, py::arg("cls"),
                       py::arg("correlated_attr_details"), py::arg("group_df"),
                       py::arg("group_fav_df"), py::arg("group_count"), py::arg("group_fav_count"),
                       py::doc(kCatCountsDoc))
      .def_classmethod("_get_group_counts_for_num_correlated_attr",
                       &get_group_counts_for_num_correlated_attr, py::arg("cls"),
                       py::arg("correlated_attr_details"), py::arg("group_df"),
                       py::arg("group_fav_df"), py::arg("group_count"), py::arg("group_fav_count"),
                       py::doc(kNumCountsDoc))
      .def_classmethod("get_correlated_attr_dist_values", &get_correlated_attr_dist_values,
                       py::arg("cls"), py::arg("protected_attr"), py::arg("protected_attr_group"),
                       py::arg("correlated_attr_counts"), py::arg("protected_attr_group_type"),
                       py::doc(kDistValuesDoc));
}

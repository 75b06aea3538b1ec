// RuleCoreLearner: learns the constraint set of a Spark training frame on the driver, either one
// constraint at a time (learn_constraints) or in one pass over the partitions through the miner
// (learn_constraints_v2); and its stages, each built by a road for one call.
//
// Every collaborator (kinds, helpers, the miner, numpy, the logger) is a module global looked up
// when it is used, so a patched name is the one called. Spark names are imported by the
// operations that need them: loading the module needs no Spark.
#include <cmath>
#include <optional>
#include <string>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/spark_names.h"
#include "vk/pyglue/spark_texts.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "vesk_kelo_utils.drift.batch.constraints.learner";
constexpr const char* kPackage = "vesk_kelo_utils.drift.batch.constraints.";
constexpr const char* kConstantsModule = "vesk_kelo_utils.drift.batch.util.constants";
constexpr const char* kUtilsModule = "vesk_kelo_utils.drift.batch.util.constraint_utils";

constexpr const char* kLearner = "RuleCoreLearner";
constexpr const char* kColStats = "ColStatsComputer";
constexpr const char* kSingleCol = "SingleColCtrLearner";
constexpr const char* kTwoCol = "TwoColCtrLearner";
constexpr const char* kOnePass = "ConstraintLearner";

// Log and progress texts.
constexpr const char* kNumericalBanner = "******** Numerical Columns [{}]: {} ********";
constexpr const char* kSummaryStatus = "Data Drift: Summary Stats Calculated";
constexpr const char* kCountingRows = "[SPARK-OP] Counting rows in training data.";
constexpr const char* kCountedRows = "[SPARK-OP] {} rows in training data.";
constexpr const char* kAddingBuckets = "Adding bucketed columns to training data";
constexpr const char* kAddedBuckets = " - Added column {} buckets transformation.";
constexpr const char* kStatsStart = "Computing column statistics: Start, {}.";
constexpr const char* kStatsComplete = "Computing column statistics: Complete, {}.";
constexpr const char* kBucketColumnsLog = "Bucket Columns: {}";
constexpr const char* kLearningStart = "Learning constraints: Start, {}.";
constexpr const char* kLearningComplete = "Learning constraints: Complete, {}.";

constexpr const char* kDistinctStart =
    "[SPARK-OP] Calculating approx distinct count in feature columns.";
constexpr const char* kDistinctDone =
    "[SPARK-OP] Calculated approx distinct count in feature columns. {}";
constexpr const char* kShareReason1 =
    "The number of unique values[{}] is too high for total count [{}].";
constexpr const char* kReasonMiddle =
    " Try to reduce the number of unique values in the column or ";
constexpr const char* kShareReason2 = "increase the categorical_unique_threshold [{}].";
constexpr const char* kCountReason1 = "The number of unique values[{}] is too high.";
constexpr const char* kCountReason2 = "increase the max_distinct_categories [{}].";
constexpr const char* kStatsForColumn = "Computing stats for column: {}";
constexpr const char* kStatsStatus = "Data Drift: Column Stats calculated.";
constexpr const char* kBadThreshold = "categorical_unique_threshold must be between 0 and 1";
constexpr const char* kBadMaxCategories = "max_distinct_categories must be greater than 0";
constexpr const char* kNoRows =
    "The training data has no rows: constraints are learned from at least one row.";
constexpr const char* kNoSummaryType =
    "Feature column {!r} has the Spark type {}, which has no numeric summary: declare it "
    "categorical, cast it to a numeric type, or leave it out of the feature columns.";
constexpr const char* kNoSummaryTypes =
    "Feature columns {} have Spark types without a numeric summary: declare them categorical, "
    "cast them to a numeric type, or leave them out of the feature columns.";
constexpr const char* kNoCategoryType =
    "Categorical feature column {!r} has the Spark type {}, whose values cannot be counted as "
    "categories: cast it to a text or numeric type, or leave it out of the feature columns.";
constexpr const char* kNoCategoryTypes =
    "Categorical feature columns {} have Spark types whose values cannot be counted as "
    "categories: cast them to a text or numeric type, or leave them out of the feature columns.";
constexpr const char* kTypedColumn = "{!r} ({})";
constexpr const char* kBucketClash =
    "Numerical feature column {!r} is bucketed into a column named {!r}, which the training "
    "data already has: rename or drop that column.";
constexpr const char* kBucketClashes =
    "Numerical feature columns are bucketed into columns named <column>_buckets, which the "
    "training data already has: {}; rename or drop those columns.";
constexpr const char* kClashPair = "{!r} for {!r}";
constexpr const char* kModifierName = "max_ranges_modifier";
constexpr const char* kBadModifierType =
    "Argument 'max_ranges_modifier' has incorrect type (expected float or dict, got {})";
constexpr const char* kBadModifierEntryType =
    "Argument 'max_ranges_modifier' has incorrect type (expected float for column {!r}, got {})";
constexpr const char* kBadModifierValue = "max_ranges_modifier must be a positive finite number";
constexpr const char* kBadModifierEntryValue =
    "max_ranges_modifier for column {!r} must be a positive finite number";

constexpr const char* kSingleHeader = "(#/total) : Column,Constraint,Time(ms)";
constexpr const char* kSingleLine = "({}/{}) : {},{},{}";
constexpr const char* kLabelShareStatus = "Data Drift: ({}/{}) LabelShareRule columns processed";
constexpr const char* kValueSpanStatus = "Data Drift: ({}/{}) ValueSpanRule columns processed";

constexpr const char* kCatNumBanner = "******** CatNum Range Columns [{}]: {} ********";
constexpr const char* kCatCatBanner = "******** CatCat Distribution Columns [{}]: {} ********";
constexpr const char* kPairHeader = "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)";
constexpr const char* kPairLine = "({}/{}) : {},{},{},{}";
constexpr const char* kSkipPair =
    "Skipping combination '{}' from constraint learning process as it has {} unique values.";
constexpr const char* kGroupedSpanStatus =
    "Data Drift: ({}/{}) CategoricalValueSpanRule columns processed";
constexpr const char* kPairFrequencyStatus =
    "Data Drift: ({}/{}) PairFrequencyRule columns processed";

constexpr const char* kIdentifySingle =
    "Identifying columns for learning single column constraints";
constexpr const char* kIdentified = "Identification complete.";
constexpr const char* kCategoricalIdentified = "Categorical Columns identified: {}";
constexpr const char* kNumericalIdentified = "Numerical Columns identified: {}";
constexpr const char* kIdentifyCatNum =
    "Identifying columns for learning categorical-numerical range constraint";
constexpr const char* kCombinations = "Combinations identified: {}";
constexpr const char* kIdentifyCatCat =
    "Identifying columns for learning categorical-categorical distribution constraint";
constexpr const char* kPassStart = "Calling partition function and collecting results: Start, {}.";
constexpr const char* kPassComplete =
    "Calling partition function and collecting results: Complete, {}.";
constexpr const char* kCollected = "Collected result: {}";
constexpr const char* kPassColumn = "c{}";
constexpr const char* kDone = "Complete!!!";

constexpr const char* kBucketColumn = "{}_buckets";
constexpr const char* kSummary = "summary";
constexpr const char* kKeep = "keep";
constexpr double kFrequentShare = 0.02;
constexpr double kOneThird = 0.3333333333333333;
// Widest decimal whose mean Spark sums with ten spare digits (38 - 10).
constexpr long kExactSumDigits = 28;

// Keys of the inputs record, in their order.
constexpr const char* kInputKeys[] = {"enable_two_col_learner",  "categorical_unique_threshold",
                                      "max_distinct_categories", "max_ranges_modifier",
                                      "tail_discard_threshold",  "user_overrides"};

constexpr glue::ModuleGlobals global(kModule);

std::string mangled(const char* cls, const char* name) { return glue::mangled(cls, name); }

void info(const std::string& message) { glue::log_info(global("logger"), message); }

template <typename... Values>
void info(const char* pattern, Values&&... values) {
  info(glue::format(pattern, std::forward<Values>(values)...));
}

// datetime.datetime.now().isoformat()
py::object now_iso() {
  return global("datetime").attr("datetime").attr("now")().attr("isoformat")();
}

// time.time() * 1000
double now_ms() { return global("time").attr("time")().cast<double>() * 1000.0; }

// float(value) for an argument declared as a float; a value float() would parse (a text) or
// cannot take (none) is a type error naming the argument.
py::float_ float_arg(const py::object& value, const char* name) {
  const double converted = PyFloat_AsDouble(value.ptr());
  if (converted == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    glue::raise_type_error(glue::format("Argument '{}' has incorrect type (expected float, got {})",
                                        name, py::type::of(value).attr("__name__")));
  }
  return py::float_(converted);
}

py::object column_type(const char* member) { return global("ColumnType").attr(member); }

// dtype == CATEGORICAL, else dtype == NUMERIC_DISCRETE: the column counts its categories.
bool counts_categories(py::handle column) {
  py::object dtype = column.attr("dtype");
  return glue::py_eq(dtype, column_type("CATEGORICAL")) ||
         glue::py_eq(dtype, column_type("NUMERIC_DISCRETE"));
}

// Neither sparse nor skipped: the column takes part in learning.
bool learnable(py::handle column) {
  return !glue::truthy(column.attr("sparse")) && !glue::truthy(column.attr("skip_learning"));
}

py::list sorted(py::handle items) { return glue::import("builtins").attr("sorted")(items); }

// `item in items` for many items: a set answers in constant time where a list is scanned, with
// the same answer for names (texts compare equal exactly when they hash alike). Items that cannot
// be hashed fall back to the scan.
class Membership {
 public:
  explicit Membership(py::handle items) : items_(py::reinterpret_borrow<py::object>(items)) {
    try {
      set_ = py::set(items_);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
    }
  }
  bool contains(py::handle item) const {
    if (set_) {
      const int found = PySet_Contains(set_->ptr(), item.ptr());
      if (found >= 0) return found == 1;
      PyErr_Clear();
    }
    return glue::py_in(item, items_);
  }
  void add(py::handle item) {
    if (set_ && PySet_Add(set_->ptr(), item.ptr()) < 0) {
      PyErr_Clear();
      set_.reset();
    }
  }

 private:
  py::object items_;
  std::optional<py::set> set_;
};

// The names once each, in first-seen order: a name Spark is asked for twice would come back as
// two columns of one name.
py::list unique(py::handle names) {
  py::list out;
  Membership seen(out);
  for (py::handle name : names) {
    if (seen.contains(name)) continue;
    out.append(name);
    seen.add(name);
  }
  return out;
}

// first, second = pair, with Python's own unpacking errors.
std::pair<py::object, py::object> unpack_two(const py::object& result) {
  py::list items;
  for (py::handle item : result) {
    items.append(item);
    if (items.size() > 2) glue::raise_value_error("too many values to unpack (expected 2)");
  }
  if (items.size() < 2) {
    glue::raise_value_error(
        glue::format("not enough values to unpack (expected 2, got {})", items.size()));
  }
  return {items[0], items[1]};
}

py::object bucket_column_name(py::handle name) { return py::str(kBucketColumn).format(name); }

// ---------------------------------------------------------------------------------------------
// RuleCoreLearner

void learner_init(py::object self, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object callback) {
  glue::check_list(feature_columns, "feature_columns");
  glue::check_list(categorical_columns, "categorical_columns");
  glue::check_column_names(feature_columns, "feature_columns");
  glue::check_column_names(categorical_columns, "categorical_columns");
  self.attr("training_data") = training_data;
  self.attr("feature_columns") = sorted(feature_columns);
  self.attr("categorical_columns") = sorted(categorical_columns);
  self.attr("callback") = callback;
  Membership categorical(self.attr("categorical_columns"));
  py::list numerical;
  for (py::handle name : self.attr("feature_columns")) {
    if (!categorical.contains(name)) numerical.append(name);
  }
  self.attr("numerical_columns") = sorted(numerical);
  py::object numerical_columns = self.attr("numerical_columns");
  info(kNumericalBanner, py::len(numerical_columns), numerical_columns);
}

py::str joined(const py::list& parts) { return py::str(", ").attr("join")(parts); }

// {name: Spark data type} for each of `names` (the caller's spellings) that answers to one column
// of the frame, matched as Spark matches names (`spark_names`, made of the same frame); read from
// its schema (no job). A name that answers to no column or to several is left out, for the road's
// checks or Spark to name.
py::dict field_types(const py::object& training_data, glue::SparkNames& spark_names,
                     py::handle names) {
  py::dict by_column;
  for (py::handle field : glue::snapshot(training_data.attr("schema").attr("fields"))) {
    by_column[field.attr("name")] = field.attr("dataType");
  }
  py::dict fields;
  for (py::handle name : glue::snapshot(names)) {
    py::object column = spark_names.find(name);
    if (column && by_column.contains(column)) fields[name] = by_column[column];
  }
  return fields;
}

// One error for every offending column, so that a caller fixes them all at once: `single` for
// one column (name, type), `several` for more (the list of "'name' (type)").
[[noreturn]] void raise_typed_columns(const py::list& offending, const char* single,
                                      const char* several) {
  if (offending.size() == 1) {
    py::tuple only = offending[0];
    glue::raise_value_error(glue::format(single, only[0], only[1]));
  }
  py::list shown;
  for (py::handle item : offending) {
    shown.append(py::str(kTypedColumn).format(item[py::int_(0)], item[py::int_(1)]));
  }
  glue::raise_value_error(glue::format(several, joined(shown)));
}

// A numerical feature must be a column of numbers. Spark's summary leaves most other types out
// silently; it does describe texts, but their statistics are texts too, and one that is no plain
// number ("10,399.99") would only fail later when the summary is read, naming no column.
// `fields` are the features' types (field_types).
void check_summary_types(const py::dict& fields, const py::list& names) {
  py::object summarised = glue::import("pyspark.sql.types").attr("NumericType");
  py::list offending;
  for (py::handle name : names) {
    // A missing column is left to Spark, which names it.
    if (!fields.contains(name)) continue;
    py::object data_type = fields[name];
    if (!glue::py_isinstance(data_type, summarised)) {
      offending.append(py::make_tuple(name, data_type.attr("simpleString")()));
    }
  }
  if (!offending.empty()) raise_typed_columns(offending, kNoSummaryType, kNoSummaryTypes);
}

// Categories are grouped and sorted by Spark, dictionary-encoded from Arrow batches and collected
// to the driver: arrays, maps and structs (a user-defined type stored as one too) have no order
// to sort by and no dictionary, and pyspark cannot collect year-month intervals; each would fail
// only after the statistics have run.
bool countable_category_type(py::handle data_type) {
  py::object types = glue::import("pyspark.sql.types");
  py::object stored = py::reinterpret_borrow<py::object>(data_type);
  if (glue::py_isinstance(stored, types.attr("UserDefinedType"))) stored = stored.attr("sqlType")();
  for (const char* composite : {"ArrayType", "MapType", "StructType", "VariantType",
                                "YearMonthIntervalType", "CalendarIntervalType"}) {
    py::object cls = py::getattr(types, composite, py::none());
    if (!cls.is_none() && glue::py_isinstance(stored, cls)) return false;
  }
  return true;
}

// The frame checks a road makes before its first job: categorical features whose values can be
// counted, and bucket column names that are free. A bucket column is always named
// "<column>_buckets": the per-constraint range kind and the one-pass miner find it by that name
// and the returned training frame carries it, so a name already taken is refused rather than
// changed. It is refused for every numerical feature, as which of them will be bucketed is only
// known after the statistics.
void check_road_frame(const py::object& self, const py::object& training_data) {
  // Every feature is found as Spark's select finds it, or named in an error before any job.
  glue::SparkNames spark_names(training_data);
  py::list features = unique(self.attr("feature_columns"));
  spark_names.resolve_all(features, "feature_columns");
  py::dict fields = field_types(training_data, spark_names, features);
  Membership categorical(self.attr("categorical_columns"));
  py::list offending;
  for (py::handle name : features) {
    if (!categorical.contains(name) || !fields.contains(name)) continue;
    py::object data_type = fields[name];
    if (!countable_category_type(data_type)) {
      offending.append(py::make_tuple(name, data_type.attr("simpleString")()));
    }
  }
  if (!offending.empty()) raise_typed_columns(offending, kNoCategoryType, kNoCategoryTypes);

  // Spark resolves column names regardless of case unless told otherwise, so a column that
  // differs from a bucket column in case only would be taken for it.
  py::list buckets;
  py::list numerical = unique(self.attr("numerical_columns"));
  for (py::handle name : numerical) buckets.append(bucket_column_name(name));
  spark_names.prepare_names(buckets);
  py::list clashes;
  for (std::size_t i = 0; i < numerical.size(); ++i) {
    if (spark_names.names_a_column(buckets[i])) {
      clashes.append(py::make_tuple(numerical[i], buckets[i]));
    }
  }
  if (clashes.size() == 1) {
    py::tuple only = clashes[0];
    glue::raise_value_error(glue::format(kBucketClash, only[0], only[1]));
  }
  if (!clashes.empty()) {
    py::list shown;
    for (py::handle pair : clashes) {
      shown.append(py::str(kClashPair).format(pair[py::int_(1)], pair[py::int_(0)]));
    }
    glue::raise_value_error(glue::format(kBucketClashes, joined(shown)));
  }
}

// A real number that is no true/false value.
bool is_real_number(py::handle value) {
  if (PyBool_Check(value.ptr())) return false;
  if (PyFloat_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr())) return true;
  return glue::py_isinstance(value, glue::import("numbers").attr("Real"));
}

bool positive_finite(py::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // an integer too large for a float
    return false;
  }
  return std::isfinite(number) && number > 0;
}

// max_ranges_modifier is a positive number or a mapping from column name to one. Checked
// before any job: the bin limits read it only after the statistics have run.
void check_modifier(const py::object& modifier) {
  if (glue::py_isinstance(modifier, glue::import("collections.abc").attr("Mapping"))) {
    for (py::handle item : modifier.attr("items")()) {
      py::object name = item[py::int_(0)];
      py::object value = item[py::int_(1)];
      if (!is_real_number(value)) {
        glue::raise_type_error(
            glue::format(kBadModifierEntryType, name, py::type::of(value).attr("__name__")));
      }
      if (!positive_finite(value)) {
        glue::raise_value_error(glue::format(kBadModifierEntryValue, name));
      }
    }
    return;
  }
  if (!is_real_number(modifier)) {
    glue::raise_type_error(glue::format(kBadModifierType, py::type::of(modifier).attr("__name__")));
  }
  if (!positive_finite(modifier)) glue::raise_value_error(kBadModifierValue);
}

py::object compute_summary_df(py::object self, py::object tail_arg) {
  py::float_ tail_discard_threshold = float_arg(tail_arg, "tail_discard_threshold");
  py::object pd = global("pd");
  py::object np = global("np");
  py::object numerical_columns = self.attr("numerical_columns");
  if (py::len(numerical_columns) == 0) return pd.attr("DataFrame")();

  py::object training_data = self.attr("training_data");
  py::list names = unique(numerical_columns);
  // Types are looked up by the caller's names, each answering to its column as Spark matches it.
  glue::SparkNames spark_names(training_data);
  py::dict fields = field_types(training_data, spark_names, names);
  check_summary_types(fields, names);

  py::list statistics;
  for (const char* stat : {"count", "mean", "stddev", "min", "25%", "50%", "75%", "max"}) {
    statistics.append(stat);
  }
  for (py::handle stat : global("get_tail_thresholds")(tail_discard_threshold)) {
    statistics.append(stat);
  }

  // Spark's summary looks its columns up by their plain names and calls its own label column
  // "summary": a name it would misread (a dot, a backtick, a star) or take for its label goes in
  // under a placeholder name and gets its own back afterwards. Every other name goes in as it is:
  // a rename is a projection that Spark cannot fold into the scan, one more copy of every value
  // of every row before the statistics.
  // A float column's statistics are written in the float's own short text, which may lie past
  // the column's values once read back as doubles (and the bucketizer then refuses the values at
  // the ends): such columns are summarised as doubles, whose text reads back exactly.
  // Spark sums a decimal(p, s) for its mean in a decimal of p + 10 digits, at most 38, and
  // returns its percentiles in the column's own type: past 28 digits the sum can overflow with
  // a few rows, and a percentile rounded as a double can lie past the type's largest value.
  // Such columns are summarised as doubles too, which is what the summary frame holds; narrower
  // decimals keep their exact statistics.
  py::object functions = glue::import("pyspark.sql.functions");
  py::object types = glue::import("pyspark.sql.types");
  py::object float_type = types.attr("FloatType");
  py::object decimal_type = types.attr("DecimalType");
  py::set float_columns;
  for (py::handle item : fields.attr("items")()) {
    py::object data_type = item[py::int_(1)];
    const bool wide_decimal = glue::py_isinstance(data_type, decimal_type) &&
                              data_type.attr("precision").cast<long>() > kExactSumDigits;
    if (glue::py_isinstance(data_type, float_type) || wide_decimal) {
      float_columns.add(item[py::int_(0)]);
    }
  }
  auto lower = [](py::handle name) { return py::str(name).attr("lower")(); };
  auto needs_placeholder = [&](py::handle name) {
    const std::string text = py::str(name);
    return text.find_first_of(".`") != std::string::npos || text == "*" ||
           lower(name).equal(py::str(kSummary));
  };
  // Placeholders differ from every name kept, whatever the case.
  py::set taken;
  for (py::handle name : names) {
    if (!needs_placeholder(name)) taken.add(lower(name));
  }
  py::list selected;
  py::dict restore;
  std::size_t next = 0;
  for (py::handle name : names) {
    py::object column = functions.attr("col")(glue::spark_column_ref(name));
    const bool cast = float_columns.contains(name);
    if (cast) column = column.attr("cast")("double");
    if (needs_placeholder(name)) {
      py::str placeholder;
      do {
        placeholder = py::str(glue::format("c{}", next++));
      } while (taken.contains(placeholder));
      taken.add(placeholder);
      restore[placeholder] = name;
      column = column.attr("alias")(placeholder);
    } else if (cast) {
      column = column.attr("alias")(name);
    }
    selected.append(column);
  }
  // summary_df = training_data.select(...).summary(statistics).toPandas()
  //     .set_index("summary").astype(float)
  py::object described = training_data.attr("select")(selected).attr("summary")(statistics);
  py::object summary_df = described.attr("toPandas")().attr("set_index")(kSummary);
  summary_df = summary_df.attr("rename")("columns"_a = restore)
                   .attr("astype")(glue::import("builtins").attr("float"));

  py::object loc = summary_df.attr("loc");
  auto row = [&](const char* label) -> py::object { return loc[py::str(label)]; };
  // summary_df.loc["width"] = summary_df.loc["max"] - summary_df.loc["min"]
  loc[py::str("width")] = row("max") - row("min");
  loc[py::str("iqr")] = row("75%") - row("25%");
  // bin_width = ((2 * iqr) / np.power(count, 0.3333333333333333)) / 3
  py::object p = np.attr("power")(row("count"), kOneThird);
  loc[py::str("bin_width")] = ((row("iqr") * py::int_(2)) / p) / py::int_(3);
  loc[py::str("bins")] = row("width") / row("bin_width");
  // expected = np.round(count / (10 * bins))
  loc[py::str("expected")] = np.attr("round")(row("count") / (row("bins") * py::int_(10)));

  info(py::str(global("json").attr("dumps")(summary_df.attr("to_dict")("split"))));
  return summary_df;
}

// Each road starts from the frame the learner was built with (or the one a caller has set since),
// never from the bucketed frame an earlier road left behind.
py::object road_source_frame(py::object self) {
  const std::string key = mangled(kLearner, "__road_frames");
  py::dict fields = self.attr("__dict__");
  py::object current = self.attr("training_data");
  if (fields.contains(key)) {
    py::tuple frames = fields[py::str(key)];
    if (frames[1].ptr() == current.ptr()) return frames[0];
  }
  return current;
}

void remember_frames(py::object self, py::handle source, py::handle current) {
  py::setattr(self, mangled(kLearner, "__road_frames").c_str(), py::make_tuple(source, current));
}

struct RoadArgs {
  py::object enable_two_col_learner;
  py::float_ categorical_unique_threshold;
  py::object max_distinct_categories;
  py::object max_ranges_modifier;
  py::float_ tail_discard_threshold;
  py::object user_overrides;
};

RoadArgs road_args(py::object enable, py::object cut, py::object max_categories,
                   py::object modifier, py::object tail, py::object overrides) {
  RoadArgs args{enable,   float_arg(cut, "categorical_unique_threshold"), max_categories,
                modifier, float_arg(tail, "tail_discard_threshold"),      overrides};
  glue::check_int(max_categories, "max_distinct_categories");
  check_modifier(modifier);
  return args;
}

py::dict inputs_record(const RoadArgs& args, const py::object& shared_default) {
  py::dict record;
  record[kInputKeys[0]] = args.enable_two_col_learner;
  record[kInputKeys[1]] = args.categorical_unique_threshold;
  record[kInputKeys[2]] = args.max_distinct_categories;
  record[kInputKeys[3]] = args.max_ranges_modifier;
  record[kInputKeys[4]] = args.tail_discard_threshold;
  // The omitted argument is the one default list of every call: the stored set gets a list of
  // its own, so changing it changes no later call.
  record[kInputKeys[5]] = args.user_overrides.is(shared_default) ? py::list() : args.user_overrides;
  return record;
}

// Steps shared by both roads: summary, set, row count and column statistics. Returns the row
// count.
py::object prepare(py::object self, const RoadArgs& args, bool phase_lines) {
  py::object source = road_source_frame(self);
  // Every step of both roads counts texts by their values as they are, as toPandas() and the
  // payload checks see them, never by a collation's groups. The features are all a road reads
  // (the bucket columns are made from them); every other column stays as it is.
  py::object read = glue::binary_collated(source, self.attr("feature_columns"));
  self.attr("training_data") = read;
  remember_frames(self, source, read);

  self.attr("summary_df") =
      self.attr(mangled(kLearner, "__compute_summary_df").c_str())(args.tail_discard_threshold);
  self.attr("callback")("status"_a = kSummaryStatus);
  self.attr("constraint_set") = global("RuleCoreSet")();
  self.attr("constraint_set").attr("summary_stats") = self.attr("summary_df");

  info(kCountingRows);
  py::object total_rows = self.attr("training_data").attr("count")();
  info(kCountedRows, total_rows);

  if (phase_lines) info(kStatsStart, now_iso());
  py::object stage = global(kColStats)(self.attr("constraint_set"), self.attr("training_data"),
                                       self.attr("summary_df"), self.attr("feature_columns"),
                                       self.attr("categorical_columns"), self.attr("callback"));
  stage.attr("compute_stats")(total_rows, args.categorical_unique_threshold,
                              args.max_distinct_categories, args.max_ranges_modifier,
                              args.tail_discard_threshold);
  if (phase_lines) info(kStatsComplete, now_iso());
  return total_rows;
}

// Adds a bucket column per continuous column that is neither sparse nor skipped; with
// `bucket_columns` and `buckets` given, also records their names and bounds.
void add_bucket_columns(py::object self, py::list* bucket_columns, py::dict* buckets) {
  info(kAddingBuckets);
  py::object source = road_source_frame(self);
  py::object bucketizer_cls = glue::import("pyspark.ml.feature").attr("Bucketizer");
  for (py::handle item : self.attr("constraint_set").attr("columns").attr("items")()) {
    py::object name = item[py::int_(0)];
    py::object column = item[py::int_(1)];
    if (counts_categories(column) || !learnable(column)) continue;
    py::object output = bucket_column_name(name);
    py::object bucketizer = bucketizer_cls("splits"_a = column.attr("splits"),
                                           "inputCol"_a = glue::spark_column_ref(name),
                                           "outputCol"_a = output, "handleInvalid"_a = kKeep);
    self.attr("training_data") = bucketizer.attr("transform")(self.attr("training_data"));
    remember_frames(self, source, self.attr("training_data"));
    if (bucket_columns != nullptr) {
      bucket_columns->append(bucket_column_name(column.attr("name")));
      // [(s0, s1), (s1, s2), ...] of the splits exactly as the column holds them
      py::list splits(column.attr("splits"));
      py::list bounds;
      for (std::size_t i = 0; i + 1 < splits.size(); ++i) {
        bounds.append(py::make_tuple(splits[i], splits[i + 1]));
      }
      (*buckets)[column.attr("name")] = bounds;
    }
    info(kAddedBuckets, column.attr("name"));
  }
}

py::object stage_of(py::object self, const char* cls) {
  return global(cls)(self.attr("constraint_set"), self.attr("training_data"),
                     self.attr("feature_columns"), self.attr("categorical_columns"),
                     self.attr("callback"));
}

py::object learn_constraints(py::object self, py::object enable, py::object cut,
                             py::object max_categories, py::object modifier, py::object tail,
                             py::object overrides, const py::object& shared_default) {
  RoadArgs args = road_args(enable, cut, max_categories, modifier, tail, overrides);
  // The overrides are read only after the statistics: their type is checked before.
  glue::check_exact_type_or_none(overrides, "user_overrides",
                                 reinterpret_cast<PyObject*>(&PyList_Type));
  glue::check_spark_frame(road_source_frame(self), "training_data");
  check_road_frame(self, road_source_frame(self));
  py::object total_rows = prepare(self, args, false);
  add_bucket_columns(self, nullptr, nullptr);
  stage_of(self, kSingleCol).attr("learn_constraints")("user_overrides"_a = args.user_overrides);
  if (glue::truthy(args.enable_two_col_learner)) {
    stage_of(self, kTwoCol)
        .attr("learn_constraints")("total_rows"_a = total_rows,
                                   "max_distinct_categories"_a = args.max_distinct_categories,
                                   "user_overrides"_a = args.user_overrides);
  }
  self.attr("constraint_set").attr("user_inputs") = inputs_record(args, shared_default);
  return self.attr("constraint_set");
}

py::object learn_constraints_v2(py::object self, py::object enable, py::object cut,
                                py::object max_categories, py::object modifier, py::object tail,
                                py::object overrides, const py::object& shared_default) {
  RoadArgs args = road_args(enable, cut, max_categories, modifier, tail, overrides);
  glue::check_spark_frame(road_source_frame(self), "training_data");
  check_road_frame(self, road_source_frame(self));
  prepare(self, args, true);
  py::list bucket_columns;
  py::dict buckets;
  add_bucket_columns(self, &bucket_columns, &buckets);
  info(kBucketColumnsLog, bucket_columns);
  info(kLearningStart, now_iso());
  stage_of(self, kOnePass)
      .attr("learn_constraints")("bucket_columns"_a = bucket_columns, "buckets"_a = buckets,
                                 "enable_two_col_learner"_a = args.enable_two_col_learner,
                                 "max_distinct_categories"_a = args.max_distinct_categories,
                                 "user_overrides"_a = args.user_overrides);
  self.attr("constraint_set").attr("user_inputs") = inputs_record(args, shared_default);
  info(kLearningComplete, now_iso());
  return self.attr("constraint_set");
}

// ---------------------------------------------------------------------------------------------
// Stage constructors: the attributes of their row, shared by reference, and nothing else.

void col_stats_init(py::object self, py::object ctrset, py::object training_data,
                    py::object summary_df, py::object feature_columns,
                    py::object categorical_columns, py::object callback) {
  glue::check_list(feature_columns, "feature_columns");
  glue::check_list(categorical_columns, "categorical_columns");
  glue::check_column_names(feature_columns, "feature_columns");
  glue::check_column_names(categorical_columns, "categorical_columns");
  self.attr("constraint_set") = ctrset;
  self.attr("training_data") = training_data;
  self.attr("summary_df") = summary_df;
  self.attr("feature_columns") = feature_columns;
  self.attr("categorical_columns") = categorical_columns;
  self.attr("callback") = callback;
}

void stage_init(py::object self, py::object ctrset, py::object training_data,
                py::object feature_columns, py::object categorical_columns, py::object callback) {
  glue::check_list(feature_columns, "feature_columns");
  glue::check_list(categorical_columns, "categorical_columns");
  glue::check_column_names(feature_columns, "feature_columns");
  glue::check_column_names(categorical_columns, "categorical_columns");
  self.attr("constraint_set") = ctrset;
  self.attr("training_data") = training_data;
  self.attr("feature_columns") = feature_columns;
  self.attr("categorical_columns") = categorical_columns;
  self.attr("callback") = callback;
}

// ---------------------------------------------------------------------------------------------
// ColStatsComputer

void validate_params(py::object self, py::object cut, py::object max_categories) {
  (void)self;
  // not 0 < cut < 1, written so that a NaN threshold is refused too
  const bool in_range = glue::truthy(glue::op_compare(cut, py::int_(0), Py_GT)) &&
                        glue::truthy(glue::op_compare(cut, py::int_(1), Py_LT));
  if (!in_range) glue::raise_value_error(kBadThreshold);
  if (glue::truthy(glue::op_le(max_categories, py::int_(0))))
    glue::raise_value_error(kBadMaxCategories);
}

// {name: approx_count_distinct} of the feature columns, from one aggregation.
py::dict approx_counts(const py::object& training_data, const py::object& feature_columns) {
  py::dict counts;
  py::list names = unique(feature_columns);
  // No column, no query.
  if (names.empty()) return counts;
  info(kDistinctStart);
  py::object approx = glue::import("pyspark.sql.functions").attr("approx_count_distinct");
  py::list aggregates;
  for (py::handle name : names) {
    aggregates.append(approx(glue::spark_column_ref(name)).attr("alias")(name));
  }
  // training_data.select(aggregates).collect()[0].asDict()
  py::list rows = training_data.attr("select")(aggregates).attr("collect")();
  counts = rows[0].attr("asDict")();
  info(kDistinctDone, counts);
  return counts;
}

void compute_stats(py::object self, py::object total_rows, py::object cut_arg,
                   py::object max_categories, py::object modifier, py::object tail_arg) {
  py::float_ cut = float_arg(cut_arg, "categorical_unique_threshold");
  py::float_ tail = float_arg(tail_arg, "tail_discard_threshold");
  glue::check_int(total_rows, "total_rows");
  glue::check_int(max_categories, "max_distinct_categories");
  check_modifier(modifier);
  // The type rule takes the logarithm of the row count and the skip rule divides by it.
  if (glue::truthy(glue::op_lt(total_rows, py::int_(1)))) glue::raise_value_error(kNoRows);

  // A collation's groups would make fewer distinct values than the column holds.
  py::object training_data =
      glue::binary_collated(self.attr("training_data"), self.attr("feature_columns"));
  py::dict approx_count = approx_counts(training_data, self.attr("feature_columns"));

  const double rows = total_rows.cast<double>();
  // 5 * round(log2(n)), halves to even
  const double limit = 5.0 * std::nearbyint(std::log2(rows));
  Membership categorical_columns(self.attr("categorical_columns"));
  py::object summary_df = self.attr("summary_df");
  py::object callback = self.attr("callback");
  py::object validate = self.attr(mangled(kColStats, "__validate_params").c_str());

  for (py::handle name : self.attr("feature_columns")) {
    py::object raw = approx_count[name];
    py::object type;
    py::object column_summary = py::none();
    if (categorical_columns.contains(name)) {
      type = column_type("CATEGORICAL");
    } else {
      column_summary = summary_df[name];
      type = raw.cast<double>() <= limit ? column_type("NUMERIC_DISCRETE")
                                         : column_type("NUMERIC_CONTINUOUS");
    }
    py::object column = global("DataColumn")(name, type);
    column.attr("summary") = column_summary;
    column.attr("approx_count_distinct") =
        glue::truthy(glue::op_lt(raw, py::int_(1))) ? py::int_(1) : raw;

    if (counts_categories(column)) {
      validate(cut, max_categories);
      py::object distinct = column.attr("approx_count_distinct");
      std::string reason;
      if (distinct.cast<double>() / rows > cut.cast<double>()) {
        reason = glue::format(kShareReason1, distinct, total_rows) + kReasonMiddle +
                 glue::format(kShareReason2, cut);
      } else if (glue::truthy(glue::op_compare(distinct, max_categories, Py_GT))) {
        reason = glue::format(kCountReason1, distinct) + kReasonMiddle +
                 glue::format(kCountReason2, max_categories);
      }
      if (!reason.empty()) {
        column.attr("skip_learning") = true;
        column.attr("skip_learning_reason") = reason;
        info(py::str(name).cast<std::string>() + ": " + reason);
      }
    }
    callback(glue::format(kStatsForColumn, name));
    py::object max_bins = global("get_max_bins_for_column")(name, approx_count, modifier);
    column.attr("compute_stats")(training_data, total_rows, max_bins, tail);
    self.attr("constraint_set").attr("add_cl")(column);
  }
  callback("status"_a = kStatsStatus);
}

// ---------------------------------------------------------------------------------------------
// SingleColCtrLearner

py::object single_helper(py::object self, py::object column, py::object constraint,
                         py::object is_learn_constraint) {
  if (glue::truthy(is_learn_constraint)) {
    constraint.attr("learn_constraints")(column, self.attr("training_data"));
    self.attr("constraint_set").attr("add_ctr")(constraint);
  }
  return constraint;
}

void single_learn(py::object self, py::object user_overrides) {
  py::list cat_columns;
  py::list num_range_columns;
  for (py::handle column : self.attr("constraint_set").attr("columns").attr("values")()) {
    if (!learnable(column)) continue;
    (counts_categories(column) ? cat_columns : num_range_columns).append(column);
  }
  py::object kind = global("ConstraintKind").attr("SINGLE_COLUMN").attr("value");
  py::object callback = self.attr("callback");

  struct Loop {
    const py::list& columns;
    const char* cls;
    int gate;
    const char* status;
  };
  const Loop loops[] = {{cat_columns, "LabelShareRule", 0, kLabelShareStatus},
                        {num_range_columns, "ValueSpanRule", 1, kValueSpanStatus}};
  for (const Loop& loop : loops) {
    const std::size_t total = loop.columns.size();
    info(kSingleHeader);
    for (std::size_t idx = 0; idx < total; ++idx) {
      py::object column = loop.columns[idx];
      const double start_time = now_ms();
      py::list names;
      names.append(column.attr("name"));
      auto [learn_distribution, learn_range] = unpack_two(
          global("check_user_override")("column_names"_a = names, "constraint_kind"_a = kind,
                                        "user_overrides"_a = user_overrides));
      py::object gate = loop.gate == 0 ? learn_distribution : learn_range;
      py::object constraint = self.attr("_learn_constraints_helper")(
          "column"_a = column, "constraint"_a = global(loop.cls)(), "is_learn_constraint"_a = gate);
      info(kSingleLine, idx + 1, total, column.attr("name"), constraint.attr("name").attr("value"),
           py::float_(now_ms() - start_time));
      if ((idx + 1) % 5 == 0) callback("status"_a = glue::format(loop.status, idx + 1, total));
    }
    callback("status"_a = glue::format(loop.status, total, total));
  }
}

// ---------------------------------------------------------------------------------------------
// TwoColCtrLearner

py::object two_helper(py::object self, py::object src_col, py::object tgt_col,
                      py::object constraint, py::object total_rows,
                      py::object is_learn_constraint) {
  if (glue::truthy(is_learn_constraint)) {
    py::object columns = self.attr("constraint_set").attr("columns");
    py::object source = columns[src_col];
    py::object target = columns[tgt_col];
    constraint.attr("learn_constraints")("source_column"_a = source, "target_column"_a = target,
                                         "training_data"_a = self.attr("training_data"),
                                         "total_rows"_a = total_rows);
    self.attr("constraint_set").attr("add_ctr")(constraint);
  }
  return constraint;
}

// Names of the categorical group (CATEGORICAL or NUMERIC_DISCRETE) and of the continuous
// columns that take part, each sorted.
std::pair<py::list, py::list> learnable_names(py::object constraint_set) {
  py::list categorical;
  py::list numeric;
  for (py::handle column : constraint_set.attr("columns").attr("values")()) {
    if (!learnable(column)) continue;
    (counts_categories(column) ? categorical : numeric).append(column.attr("name"));
  }
  return {sorted(categorical), sorted(numeric)};
}

// Each unordered pair of two different names once, in product order; logged with the banner.
py::list categorical_pairs(const py::list& names) {
  py::list pairs;
  Membership listed(pairs);
  for (py::handle s : names) {
    for (py::handle t : names) {
      if (glue::py_eq(s, t)) continue;
      if (listed.contains(py::make_tuple(t, s))) continue;
      py::tuple pair = py::make_tuple(s, t);
      pairs.append(pair);
      listed.add(pair);
    }
  }
  info(kCatCatBanner, pairs.size(), pairs);
  return pairs;
}

// The pairs whose distinct counts multiply to at most `max_categories`.
py::list pairs_within_limit(const py::list& pairs, py::object constraint_set,
                            py::object max_categories) {
  py::object columns = constraint_set.attr("columns");
  py::list kept;
  for (py::handle pair : pairs) {
    py::object a = columns[pair[py::int_(0)]].attr("approx_count_distinct");
    py::object b = columns[pair[py::int_(1)]].attr("approx_count_distinct");
    py::object product = a * b;
    if (glue::truthy(glue::op_compare(product, max_categories, Py_GT))) {
      info(kSkipPair, pair, product);
    } else {
      kept.append(pair);
    }
  }
  return kept;
}

void two_learn(py::object self, py::object total_rows, py::object max_categories,
               py::object user_overrides) {
  glue::check_int(total_rows, "total_rows");
  glue::check_int(max_categories, "max_distinct_categories");
  py::object constraint_set = self.attr("constraint_set");
  auto [categorical, numeric] = learnable_names(constraint_set);

  py::list catnum(global("product")(categorical, numeric));
  info(kCatNumBanner, catnum.size(), catnum);

  py::object kind = global("ConstraintKind").attr("TWO_COLUMN").attr("value");
  py::object callback = self.attr("callback");
  auto run = [&](const py::list& pairs, const char* cls, int gate, bool pass_rows,
                 const char* status) {
    const std::size_t n = pairs.size();
    info(kPairHeader);
    for (std::size_t i = 0; i < n; ++i) {
      py::object s = pairs[i][py::int_(0)];
      py::object t = pairs[i][py::int_(1)];
      const double start = now_ms();
      py::list names;
      names.append(s);
      names.append(t);
      auto [learn_distribution, learn_range] = unpack_two(
          global("check_user_override")("column_names"_a = names, "constraint_kind"_a = kind,
                                        "user_overrides"_a = user_overrides));
      py::object allowed = gate == 0 ? learn_distribution : learn_range;
      py::object helper = self.attr("_learn_constraints_helper");
      py::object constraint =
          pass_rows ? helper("src_col"_a = s, "tgt_col"_a = t, "constraint"_a = global(cls)(),
                             "total_rows"_a = total_rows, "is_learn_constraint"_a = allowed)
                    : helper("src_col"_a = s, "tgt_col"_a = t, "constraint"_a = global(cls)(),
                             "is_learn_constraint"_a = allowed);
      info(kPairLine, i + 1, n, s, t, constraint.attr("name").attr("value"),
           py::float_(now_ms() - start));
      if ((i + 1) % 5 == 0) callback("status"_a = glue::format(status, i + 1, n));
    }
    callback("status"_a = glue::format(status, n, n));
  };

  run(catnum, "CategoricalValueSpanRule", 1, false, kGroupedSpanStatus);
  py::list kept =
      pairs_within_limit(categorical_pairs(categorical), constraint_set, max_categories);
  info(kCatCatBanner, kept.size(), kept);
  run(kept, "PairFrequencyRule", 0, true, kPairFrequencyStatus);
}

// ---------------------------------------------------------------------------------------------
// ConstraintLearner

void add_constraints_to_set(py::object self, py::object constraints) {
  py::object constraint_set = self.attr("constraint_set");
  for (py::handle constraint : constraints) constraint_set.attr("add_ctr")(constraint);
}

// The miner's pass over the training rows, in one Spark job: every partition's columns are read
// as Arrow record batches and counted into one running tally, and the tallies of all partitions
// are merged on the executors, in pieces of bounded size, so what reaches the driver follows the
// columns, categories, buckets and pairs counted, never the rows. Returns the merged counts.
py::object counted_pass(const py::object& counter, const py::object& training_data,
                        const py::list& columns) {
  py::list read = counter.attr("columns")();
  // Still one job when nothing is counted: the pass reads one column, as it reads the rows.
  if (py::len(read) == 0 && py::len(columns) > 0) read.append(columns[0]);
  // The counter reads its columns by position, under plain names that mapInArrow can resolve
  // whatever the training columns are called. Spark ML's attribute metadata of the bucket
  // columns would be serialised with every batch: the counting has no use for it.
  py::object col = glue::import("pyspark.sql.functions").attr("col");
  py::list selected;
  py::dict no_metadata;
  Py_ssize_t position = 0;
  // A counter may hand out a list it keeps, and a name's str() runs the name's own code.
  for (py::handle name : glue::snapshot(read)) {
    py::str alias(glue::format(kPassColumn, position++));
    selected.append(
        col(glue::spark_column_ref(name)).attr("alias")(alias, "metadata"_a = no_metadata));
  }
  // counter.merged(training_data.select(selected).mapInArrow(counter, counter.schema).rdd)
  py::object counted =
      training_data.attr("select")(selected).attr("mapInArrow")(counter, counter.attr("schema"));
  return counter.attr("merged")(counted.attr("rdd"));
}

void one_pass_learn(py::object self, py::object bucket_columns, py::object buckets,
                    py::object enable, py::object max_categories, py::object user_overrides) {
  (void)user_overrides;  // this road applies no overrides
  glue::check_int(max_categories, "max_distinct_categories");
  py::object constraint_set = self.attr("constraint_set");
  py::object training_data = self.attr("training_data");
  const bool two_columns = glue::truthy(enable);

  info(kIdentifySingle);
  py::list cat_distribution_columns;
  py::list categorical_columns;
  py::list num_range_columns;
  py::list num_columns;
  for (py::handle column : constraint_set.attr("columns").attr("values")()) {
    if (!learnable(column)) continue;
    if (counts_categories(column)) {
      cat_distribution_columns.append(column);
      categorical_columns.append(column.attr("name"));
    } else {
      num_range_columns.append(column);
      num_columns.append(column.attr("name"));
    }
  }
  info(kIdentified);
  info(kCategoricalIdentified, categorical_columns);
  info(kNumericalIdentified, num_columns);

  info(kIdentifyCatNum);
  py::dict categorical_categories;
  if (two_columns) {
    for (py::handle column : cat_distribution_columns) {
      py::object name = column.attr("name");
      // The column statistics have counted the column's values (and the label share constraint
      // is built from those counts): they are not counted again.
      py::object series = column.attr("value_counts");
      py::object total = py::int_(series.attr("sum")());
      const double threshold = kFrequentShare * total.cast<double>();
      // series.index[series >= threshold].tolist()
      py::object frequent = series.attr("index")[glue::op_ge(series, py::float_(threshold))];
      categorical_categories[name] = frequent.attr("tolist")();
    }
  }
  info(kIdentified);
  info(kCombinations, categorical_categories);

  info(kIdentifyCatCat);
  py::list catcat_distribution_columns;
  if (two_columns) {
    catcat_distribution_columns =
        pairs_within_limit(categorical_pairs(categorical_columns), constraint_set, max_categories);
  }
  info(kIdentified);
  info(kCombinations, catcat_distribution_columns);

  // Features then bucket columns, each name once: every row the miner sees holds them in order.
  py::list columns;
  for (py::handle name : self.attr("feature_columns")) columns.append(name);
  for (py::handle name : bucket_columns) columns.append(name);
  columns = unique(columns);
  py::object miner = global("SinglePassMiner")(
      "columns"_a = columns, "bucket_columns"_a = bucket_columns, "buckets"_a = buckets,
      "categorical_columns"_a = categorical_columns.attr("copy")(),
      "categorical_categories"_a = categorical_categories,
      "numerical_range_columns"_a = num_range_columns,
      "catcat_distribution_columns"_a = catcat_distribution_columns);

  info(kPassStart, now_iso());
  py::object counter = global("_BatchCounter")(miner);
  py::object merged = counted_pass(counter, training_data, columns);
  // The constraints come straight from the merged counts, as the getters would build them from
  // the partial results, without a Python record per category and bucket on the driver.
  py::object logger = global("logger");
  // The collected counts can be large: formatted only for a logger that shows them.
  if (glue::truthy(logger.attr("isEnabledFor")(global("logging").attr("DEBUG")))) {
    glue::log_debug(logger, glue::format(kCollected, counter.attr("partials")(merged)));
  }
  info(kPassComplete, now_iso());

  py::object add = self.attr(mangled(kOnePass, "__add_constraints_to_set").c_str());
  add("constraints"_a =
          miner.attr("get_label_share_rule")("categorical_columns"_a = cat_distribution_columns));
  add("constraints"_a = counter.attr("value_span_rules")(merged, buckets));
  if (two_columns) {
    add("constraints"_a = counter.attr("grouped_span_rules")(merged));
    add("constraints"_a = counter.attr("pair_frequency_rules")(merged));
  }
  info(kDone);
}

// ---------------------------------------------------------------------------------------------
// Documentation

constexpr const char* kLearnerDoc =
    "Learns the constraint set of a Spark training frame: single-column and two-column "
    "constraints, one constraint at a time or in one pass over the partitions. A text column of a "
    "collation other than the binary one (UTF8_LCASE, say) is counted by its values as they are, "
    "as toPandas() gives them and the payload checks compare them, not by the collation's "
    "groups.";
constexpr const char* kInitDoc =
    "training_data: the Spark training frame; feature_columns, categorical_columns: lists of "
    "column names (held sorted); callback: called with progress texts.\n\nRaises TypeError when "
    "either name argument is not a list or holds a name that is no text.";
constexpr const char* kSummaryDoc =
    "Computes the summary for the numerical columns with one Spark operation: count, mean, "
    "standard deviation, min, approximate quartiles (25%, 50%, 75%) and max of each numerical "
    "column, plus the tail statistics and the derived bin rows. Returns the summary frame.\n\n"
    "Raises ValueError, before any Spark job, for a numerical column that is not of a numeric "
    "type (text, boolean, date, timestamp, ...).";
constexpr const char* kRoadDoc =
    "Learns every single-column constraint and, with enable_two_col_learner, every two-column "
    "constraint, each with Spark jobs of its own, under the user overrides. Returns the "
    "learner's RuleCoreSet.";
constexpr const char* kRoadV2Doc =
    "Learns the constraint set in one pass over the training frame's partitions (the one-pass "
    "miner); user overrides are recorded but not applied. Returns the learner's RuleCoreSet.";
// What both roads take, tell and raise, after their own first paragraph.
constexpr const char* kRoadArgsDoc =
    "\n\nenable_two_col_learner: also learn the constraints of column pairs (a categorical "
    "column with a numerical one, two categorical columns).\n"
    "categorical_unique_threshold: in (0, 1); a categorical or discrete column whose approximate "
    "number of distinct values exceeds this share of the rows is skipped, as an identifier "
    "rather than a category. 0.5 to 0.8 keeps all but identifier-like columns.\n"
    "max_distinct_categories: above 0; a categorical or discrete column with more distinct "
    "values is skipped, and a pair of categorical columns is learned only when the product of "
    "their distinct counts stays within it. Every category is held on the driver and stored "
    "in the constraints: a few hundred to a few thousand (1000, say) is sensible.\n"
    "max_ranges_modifier: a positive number, or a dict from column name to one (1.0 for a column "
    "it does not name). A continuous column is cut into at most ceil(100 x modifier) buckets "
    "(never fewer than 3, never more than its distinct values); a column that needs more, even "
    "after its tails are discarded, is skipped. The buckets a column needs grow with the cube "
    "root of the row count: about 3 x rows^(1/3) for evenly spread values, 5 x rows^(1/3) for "
    "bell-shaped ones and more for skewed ones. So 1.0 suits about 10^4 rows, while at 10^6 "
    "rows it skips every continuous column: choose about rows^(1/3) / 15 (7 at 10^6 rows, 15 at "
    "10^7), and more for skewed columns.\n"
    "tail_discard_threshold: a fraction t in [0, 0.5); when a continuous column needs more "
    "buckets than its limit, its values below the t and above the 1 - t quantile go to the two "
    "outer buckets and the buckets are counted between those quantiles. 0.01 to 0.05 suits most "
    "data; a larger value lets wider columns fit.\n\n"
    "Memory: at 10^6 rows, a frame of about 200 or more numerical columns needs 2g where Spark's "
    "default is 1g, for the summary step's approximate percentiles of every numerical column: "
    "spark.executor.memory=2g on a cluster (--conf spark.executor.memory=2g), and in local mode "
    "spark.driver.memory=2g, set before the session's JVM starts (--driver-memory 2g). With "
    "less, the summary step fails with a long Py4JJavaError that does not name memory.\n\n"
    "Categories are the values as they are, on both roads: a text column of a collation other "
    "than the binary one is read through a cast to the binary collation, so that a and A of a "
    "case-insensitive column are two categories, each with its own rows, as the payload checks "
    "compare them.\n\n"
    "A column that is not learned stays in the set with its reason: "
    "set.columns[name].skip_learning is true and set.columns[name].skip_learning_reason tells "
    "why (too many distinct values, too many buckets, sparse data, ...); the INFO log tells the "
    "same.\n\n"
    "Raises TypeError for a training frame that is not a Spark DataFrame, a threshold that is "
    "not a number (a max_ranges_modifier or one of its entries included), a "
    "max_distinct_categories that is not an int or user_overrides that are not a list, and "
    "ValueError for a max_ranges_modifier that is not positive and finite, for numerical "
    "features that are not of a numeric type (text, boolean, date, timestamp: declare them "
    "categorical or cast them to a number), for categorical features that are arrays, maps, "
    "structs or year-month intervals, and for a numerical feature x whose bucket column name "
    "x_buckets the training "
    "data already has (names matched as Spark's select matches them), and for a feature that "
    "no column or several answer to, all before any Spark job; ValueError for out-of-range limits "
    "or a "
    "training frame without rows.";
constexpr const char* kColStatsDoc =
    "The class that computes column information from training data.";
constexpr const char* kStageInitDoc =
    "Holds the constraint set, the training frame, the column lists and the callback it is "
    "given, by reference.\n\nRaises TypeError when either name argument is not a list or holds "
    "a name that is no text.";
constexpr const char* kComputeStatsDoc =
    "Computes the column statistics of the training data with one Spark operation, the "
    "approximate distinct count of every feature column, and adds one DataColumn per feature "
    "to the constraint set; a text column of a collation other than the binary one is counted by "
    "its values as they are. Returns None.\n\nRaises TypeError for wrong argument types, "
    "ValueError for out-of-range limits (a max_ranges_modifier that is not positive and "
    "finite included) or a total_rows below 1.";
constexpr const char* kValidateDoc =
    "Raises ValueError unless 0 < categorical_unique_threshold < 1 and "
    "max_distinct_categories > 0.";
constexpr const char* kSingleDoc =
    "The class that learns single-column constraints from training data.";
constexpr const char* kSingleHelperDoc =
    "Learns the constraint from the column and adds it to the set when is_learn_constraint is "
    "true. Returns the constraint.";
constexpr const char* kSingleLearnDoc =
    "Learns (mines) the single-column constraints of a data set under the user overrides. "
    "Returns None.";
constexpr const char* kTwoDoc = "The class that learns two-column constraints from training data.";
constexpr const char* kTwoHelperDoc =
    "Learns the constraint from the named source and target columns and adds it to the set when "
    "is_learn_constraint is true. Returns the constraint.";
constexpr const char* kTwoLearnDoc =
    "Learns (mines) the two-column constraints of the training data under the user overrides. "
    "Returns None.\n\nRaises TypeError when total_rows or max_distinct_categories is not an int.";
constexpr const char* kOnePassDoc = "The class that learns column constraints from training data.";
constexpr const char* kOnePassLearnDoc =
    "Finds the frequent categories and the categorical pairs, counts everything in one pass of "
    "the one-pass miner over the partitions and adds the miner's constraints to the set. Returns "
    "None.\n\nRaises TypeError when max_distinct_categories is not an int.";
constexpr const char* kAddDoc = "Adds each learned constraint to the set. Returns None.";

}  // namespace

PYBIND11_MODULE(learner, m) {
  m.doc() = "RuleCoreLearner and its stages: constraints learned from a Spark frame.";
  m.attr("datetime") = glue::import("datetime");
  m.attr("json") = glue::import("json");
  m.attr("logging") = glue::import("logging");
  m.attr("time") = glue::import("time");
  m.attr("product") = glue::import("itertools").attr("product");
  m.attr("Union") = glue::import("typing").attr("Union");
  m.attr("np") = glue::import("numpy");
  m.attr("pd") = glue::import("pandas");
  glue::import("builtins");
  const std::string package = kPackage;
  m.attr("PairFrequencyRule") =
      glue::import((package + "pair_frequency_rule").c_str()).attr("PairFrequencyRule");
  m.attr("LabelShareRule") =
      glue::import((package + "label_share_rule").c_str()).attr("LabelShareRule");
  m.attr("CategoricalValueSpanRule") =
      glue::import((package + "grouped_span_rule").c_str()).attr("CategoricalValueSpanRule");
  m.attr("DataColumn") = glue::import((package + "column").c_str()).attr("DataColumn");
  m.attr("RuleCoreSet") = glue::import((package + "entity").c_str()).attr("RuleCoreSet");
  m.attr("ValueSpanRule") =
      glue::import((package + "value_span_rule").c_str()).attr("ValueSpanRule");
  py::object single_pass_miner = glue::import((package + "single_pass_miner").c_str());
  m.attr("SinglePassMiner") = single_pass_miner.attr("SinglePassMiner");
  m.attr("_BatchCounter") = single_pass_miner.attr("_BatchCounter");
  py::object constants = glue::import(kConstantsModule);
  m.attr("ColumnType") = constants.attr("ColumnType");
  m.attr("ConstraintKind") = constants.attr("ConstraintKind");
  py::object utils = glue::import(kUtilsModule);
  m.attr("check_user_override") = utils.attr("check_user_override");
  m.attr("get_max_bins_for_column") = utils.attr("get_max_bins_for_column");
  m.attr("get_tail_thresholds") = utils.attr("get_tail_thresholds");
  m.attr("logger") = glue::get_logger(kModule);

  const std::string road_doc = std::string(kRoadDoc) + kRoadArgsDoc;
  const std::string road_v2_doc = std::string(kRoadV2Doc) + kRoadArgsDoc;

  // One default list per method, made here and shared by every call that omits the argument.
  py::list learner_overrides;
  py::list learner_v2_overrides;

  glue::ClassBuilder learner(m, kLearner, py::tuple(), kLearnerDoc);
  learner
      .def_init(&learner_init, "training_data"_a, "feature_columns"_a, "categorical_columns"_a,
                "callback"_a, kInitDoc)
      .def(mangled(kLearner, "__compute_summary_df").c_str(), &compute_summary_df,
           "tail_discard_threshold"_a = 0.01, kSummaryDoc)
      .def(
          "learn_constraints",
          [learner_overrides](py::object self, py::object enable, py::object cut,
                              py::object max_categories, py::object modifier, py::object tail,
                              py::object overrides) {
            return learn_constraints(self, enable, cut, max_categories, modifier, tail, overrides,
                                     learner_overrides);
          },
          "enable_two_col_learner"_a, "categorical_unique_threshold"_a, "max_distinct_categories"_a,
          "max_ranges_modifier"_a, "tail_discard_threshold"_a,
          "user_overrides"_a = learner_overrides, road_doc.c_str())
      .def(
          "learn_constraints_v2",
          [learner_v2_overrides](py::object self, py::object enable, py::object cut,
                                 py::object max_categories, py::object modifier, py::object tail,
                                 py::object overrides) {
            return learn_constraints_v2(self, enable, cut, max_categories, modifier, tail,
                                        overrides, learner_v2_overrides);
          },
          "enable_two_col_learner"_a, "categorical_unique_threshold"_a, "max_distinct_categories"_a,
          "max_ranges_modifier"_a, "tail_discard_threshold"_a,
          "user_overrides"_a = learner_v2_overrides, road_v2_doc.c_str());
  py::object base = learner.type();

  glue::ClassBuilder col_stats(m, kColStats, py::make_tuple(base), kColStatsDoc);
  col_stats
      .def_init(&col_stats_init, "ctrset"_a, "training_data"_a, "summary_df"_a, "feature_columns"_a,
                "categorical_columns"_a, "callback"_a, kStageInitDoc)
      .def("compute_stats", &compute_stats, "total_rows"_a, "categorical_unique_threshold"_a,
           "max_distinct_categories"_a, "max_ranges_modifier"_a, "tail_discard_threshold"_a,
           kComputeStatsDoc)
      .def(mangled(kColStats, "__validate_params").c_str(), &validate_params,
           "categorical_unique_threshold"_a, "max_distinct_categories"_a, kValidateDoc);

  glue::ClassBuilder single(m, kSingleCol, py::make_tuple(base), kSingleDoc);
  single
      .def_init(&stage_init, "ctrset"_a, "training_data"_a, "feature_columns"_a,
                "categorical_columns"_a, "callback"_a, kStageInitDoc)
      .def("_learn_constraints_helper", &single_helper, "column"_a, "constraint"_a,
           "is_learn_constraint"_a, kSingleHelperDoc)
      .def("learn_constraints", &single_learn, "user_overrides"_a = py::list(), kSingleLearnDoc);

  glue::ClassBuilder two(m, kTwoCol, py::make_tuple(base), kTwoDoc);
  two.def_init(&stage_init, "ctrset"_a, "training_data"_a, "feature_columns"_a,
               "categorical_columns"_a, "callback"_a, kStageInitDoc)
      .def("_learn_constraints_helper", &two_helper, "src_col"_a, "tgt_col"_a, "constraint"_a,
           "total_rows"_a = py::none(), "is_learn_constraint"_a = false, kTwoHelperDoc)
      .def("learn_constraints", &two_learn, "total_rows"_a, "max_distinct_categories"_a,
           "user_overrides"_a = py::list(), kTwoLearnDoc);

  glue::ClassBuilder one_pass(m, kOnePass, py::make_tuple(base), kOnePassDoc);
  one_pass
      .def_init(&stage_init, "ctrset"_a, "training_data"_a, "feature_columns"_a,
                "categorical_columns"_a, "callback"_a, kStageInitDoc)
      .def("learn_constraints", &one_pass_learn, "bucket_columns"_a, "buckets"_a,
           "enable_two_col_learner"_a, "max_distinct_categories"_a, "user_overrides"_a = py::list(),
           kOnePassLearnDoc)
      .def(mangled(kOnePass, "__add_constraints_to_set").c_str(), &add_constraints_to_set,
           "constraints"_a, kAddDoc);
}

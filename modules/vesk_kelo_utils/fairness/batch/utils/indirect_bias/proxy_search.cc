// ProxySearch and GroupMappers: on a Spark training frame, which attributes stand in for a
// protected attribute, and how its majority and minority groups spread over their values.
//
// A Spark ML model learns the protected attribute from the other features; the attributes with
// the largest shares of its coefficients are the correlated ones. Each group is then described
// by the top categories or quantile buckets of those attributes among its own rows. Both classes
// hold class methods only and call one another through the class, so callers can replace one.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

constexpr const char* kModule = "vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search";
constexpr const char* kConstantsModule = "vesk_kelo_utils.fairness.batch.utils.constants";
constexpr const char* kDateUtilModule = "vesk_kelo_utils.fairness.batch.utils.date_util";
constexpr const char* kPythonUtilModule = "vesk_kelo_utils.fairness.batch.utils.python_util";
constexpr const char* kSqlUtilsModule = "vesk_kelo_utils.fairness.batch.utils.sql_utils";

// Keys of the model result, the model details and the fairness records.
constexpr const char* kModelType = "model_type";
constexpr const char* kAccuracy = "accuracy";
constexpr const char* kNormalizedRmse = "normalized_rmse";
constexpr const char* kTrainingFeatures = "training_features";
constexpr const char* kFeatureCoefficients = "feature_coefficients";
constexpr const char* kFeatureColumns = "feature_columns";
constexpr const char* kCategoricalColumns = "categorical_columns";
constexpr const char* kFeature = "feature";
constexpr const char* kCorrelationValue = "correlation_value";
constexpr const char* kMajority = "majority";
constexpr const char* kMinority = "minority";
constexpr const char* kFeatureValue = "feature_value";
constexpr const char* kRelativeWeight = "relative_weight";
constexpr const char* kCorrelations = "correlations";
constexpr const char* kValues = "values";

// Working columns of the model pipeline.
constexpr const char* kIndexSuffix = "Index";
constexpr const char* kEncodedLabel = "encoded_label";
constexpr const char* kVectorizedFeatures = "vectorized_features";
constexpr const char* kFeaturesColumn = "features";
constexpr const char* kBucketsColumn = "{}_buckets";
// Working names under which Spark ML reads the caller's columns.
constexpr const char* kLabelInput = "label";
constexpr const char* kCategoryInput = "category_{}";
constexpr const char* kNumericInput = "numeric_{}";
constexpr const char* kValueInput = "value";
constexpr const char* kCount = "count";
constexpr const char* kMin = "min";
constexpr const char* kMax = "max";
constexpr const char* kStringType = "string";
constexpr const char* kBooleanType = "boolean";

constexpr const char* kBuildStartLog =
    "Started building correlation identification model for the protected attribute {}";
constexpr const char* kLogisticLog =
    "Building logistic regression model to identify correlated attributes for {}";
constexpr const char* kLinearLog =
    "Building linear regression model to identify correlated attributes for {}";
constexpr const char* kBuildEndLog =
    "Time taken to build correlation identification model for the protected attribute {} is {} "
    "seconds.";
constexpr const char* kSearchStartLog = "Identifying correlated attributes for {}";
constexpr const char* kRejectedLog =
    "The quality of the generated correlation identification model is below threshold. Hence "
    "returning empty correlations for the protected attribute {}";
constexpr const char* kNoneChosenLog =
    "There are no correlated attributes for protected attribute '{}'";
constexpr const char* kSearchEndLog =
    "Time taken to find correlated attributes for the protected attribute {} is {} seconds.";
constexpr const char* kMappingStartLog =
    "Started finding correlated majority/minority for the protected attribute {}";
constexpr const char* kMappingEndLog =
    "Time taken to find correlated majority/minority for the protected attribute {} is {} "
    "seconds.";

// Error texts (column names only, no value of the data).
constexpr const char* kNoRows =
    "The training data has no rows: correlated attributes are found from at least one row.";
constexpr const char* kNotNumbers =
    "The numeric features {} hold a null, NaN or infinite value, which the correlation model "
    "cannot take: drop or fill those values, or leave those features out.";
constexpr const char* kNotAList =
    "Argument 'model_details' has an entry '{}' of incorrect type (expected list, got {})";
constexpr const char* kNotARange =
    "The {} protected attribute {} takes [low, high] ranges as groups, but {}[{}] is {}";
constexpr const char* kNotAValue =
    "The categorical protected attribute {} takes single values as groups, but {}[{}] is {}";
constexpr const char* kNoLabelValue =
    "Argument '{}' names the column {}, which holds no value: the model learns {} from the rows "
    "that hold one";
constexpr const char* kLabelGaps =
    "Argument '{}' names the column {}, which holds a {} value: the correlation model learns "
    "from rows that hold one; drop or fill those values first.";
constexpr const char* kNull = "null";
constexpr const char* kNotANumber = "null, NaN or infinite";
constexpr const char* kCategoryGap =
    "Argument '{}' names {}the column {}, which holds a null value: the correlation model indexes "
    "values only; drop or fill those values first.";
constexpr const char* kCategoryGaps =
    "Argument '{}' names {}the columns {}, which hold a null value: the correlation model indexes "
    "values only; drop or fill those values first.";
constexpr const char* kCannotHold =
    "The protected attribute {} is a column of type {}, which cannot hold {}[{}]: {}";
constexpr const char* kBoundFault = "its bound {} is {}";
constexpr const char* kNoRealNumber = "{}, which is no real number Spark takes";
constexpr const char* kUnreadText = "{} that Spark reads as no {} ({})";
constexpr const char* kNotCompared = "{}, which Spark does not compare with {}";
constexpr const char* kBeyondDoubles = "{}, which is past the numbers Spark takes";
constexpr const char* kBelowDoubles = "{}, which is closer to 0 than the numbers Spark takes";
constexpr const char* kBeyondDurations = "{}, which is past the durations Spark takes";
constexpr const char* kReversedRange = "{} whose low bound lies above its high bound";
constexpr const char* kNanBound = "{} whose bound {} is NaN";
constexpr const char* kMissingBound = "{} whose bound {} is missing";
constexpr const char* kNoUtf8 = "{} holding a lone surrogate, which no Spark text holds";
constexpr const char* kOutsideYears = "{} outside the years 1 to 9999";
constexpr const char* kIntegerTexts = "it takes whole numbers such as 25 or -3";
constexpr const char* kNumberTexts = "it takes numbers such as 25, -2.5 or 1e6";
constexpr const char* kBooleanTexts =
    "it takes true, false, t, f, yes, no, y, n, 1 and 0, in any case";
constexpr const char* kDateTexts = "it takes ISO dates such as 2020-01-31";
constexpr const char* kTimestampTexts =
    "it takes ISO dates and timestamps such as 2020-01-31 08:30:00";
// Whether Spark's cast reads each text, asked with the texts as parameters: `{}` one of the cast
// types below, `{}` the rows.
constexpr const char* kCastQuery =
    "SELECT try_cast(v AS {}) IS NOT NULL FROM VALUES {} AS given_texts(v)";
constexpr const char* kTextRow = "(:t{})";
constexpr const char* kTextParameter = "t{}";
// Whether Spark's cast reads the low bound of each range of texts above its high bound, asked as
// above: `{}` the cast type twice, `{}` the rows of two parameters each.
constexpr const char* kOrderQuery =
    "SELECT try_cast(l AS {}) > try_cast(h AS {}) FROM VALUES {} AS given_ranges(l, h)";
constexpr const char* kRangeRow = "(:l{}, :h{})";
constexpr const char* kLowParameter = "l{}";
constexpr const char* kHighParameter = "h{}";
constexpr const char* kBigintCast = "BIGINT";
constexpr const char* kDoubleCast = "DOUBLE";
constexpr const char* kBooleanCast = "BOOLEAN";
constexpr const char* kDateCast = "DATE";
constexpr const char* kTimestampCast = "TIMESTAMP";
constexpr const char* kTimestampNtzCast = "TIMESTAMP_NTZ";
constexpr const char* kAnsiEnabled = "spark.sql.ansi.enabled";
// numpy datetime64 units read as Python dates and datetimes.
constexpr const char* kDayUnit = "datetime64[D]";
constexpr const char* kMicrosecondUnit = "datetime64[us]";
// numpy timedelta64 units read as Python timedeltas.
constexpr const char* kMicrosecondSpan = "timedelta64[us]";
constexpr const char* kDetailsSide = "protected_attribute_details['{}']";
constexpr const char* kMajMin = "maj_min";

constexpr double kTrainWeight = 0.8;
constexpr double kTestWeight = 0.2;
constexpr double kLogisticRegParam = 0.01;
constexpr double kLinearRegParam = 0.3;
constexpr double kLinearElasticNetParam = 0.8;
// A regression model whose error exceeds the spread of its labels tells nothing.
constexpr double kMaxNormalizedRmse = 1.0;
// The digits of Spark's widest decimal, which its decimal literals take.
constexpr long long kSparkDecimalDigits = 38;
constexpr size_t kTopAttributes = 5;
constexpr double kShareScale = 10000.0;
constexpr size_t kTopCategories = 10;
constexpr int kWeightDecimals = 4;
constexpr double kQuantileRelativeError = 0.01;

constexpr std::array<glue::GuardedName, 8> kSparkNames{{
    {"pyspark.ml.classification", "LogisticRegression", "LogisticRegression"},
    {"pyspark.ml.feature", "StringIndexer", "StringIndexer"},
    {"pyspark.ml.feature", "VectorAssembler", "VectorAssembler"},
    {"pyspark.ml.feature", "StandardScaler", "StandardScaler"},
    {"pyspark.ml.feature", "QuantileDiscretizer", "QuantileDiscretizer"},
    {"pyspark.ml.regression", "LinearRegression", "LinearRegression"},
    {"pyspark.ml", "Pipeline", "Pipeline"},
    {"pyspark.sql.functions", nullptr, "F"},
}};
const glue::GuardedImports spark(kModule, kSparkNames);
constexpr glue::ModuleGlobals global(kModule);

constexpr const char* kProxySearchDoc =
    "Finds the attributes of a Spark frame that stand in for a protected attribute. All "
    "operations are class methods. "
    "Column names are matched as Spark matches them (regardless of case unless "
    "spark.sql.caseSensitive is true) and results keep the caller's names; a name that no "
    "column or more than one answers to raises ValueError naming it, and one that is no text "
    "TypeError naming the argument (a str subclass is taken as its text). A decimal column gives "
    "what the same column cast to double gives; Spark ML's errors name the caller's columns.";
constexpr const char* kFindDoc =
    "Attributes correlated with one protected attribute.\n\n"
    "training_data is a Spark frame holding the feature columns and the protected attribute; "
    "model_details a dict with \"feature_columns\" and \"categorical_columns\" (lists of names); "
    "protected_attribute the attribute's column name. Returns at most five "
    "{\"feature\", \"correlation_value\"} records, largest share first, or [] when the model "
    "fails its quality gate or no attribute stands out. Raises TypeError for a wrong argument "
    "type (training_data included, and either entry of model_details not a list), ValueError for a "
    "frame without rows or with missing values the model refuses (found in every row before any "
    "model stage runs, whatever the split) and as the model builder does, naming "
    "protected_attribute and model_details where it names label_column and categorical_features; "
    "other Spark errors pass unchanged.";
constexpr const char* kBuildDoc =
    "Trains the model that learns label_column from the features on a random 80/20 split.\n\n"
    "data is a Spark frame; features and categorical_features lists of column names (string "
    "and boolean columns are indexed); label_column a name. A string or boolean label gives a "
    "logistic model, any other a linear one. Returns {\"model_type\", \"accuracy\" or "
    "\"normalized_rmse\", \"training_features\", \"feature_coefficients\"}. Raises TypeError for "
    "a wrong argument type; when a fit fails on missing values (a label column without any "
    "value, a null label or, for a linear model, a NaN or infinite one, a null categorical "
    "feature, a null, NaN or infinite numeric feature), or when such a label in the test part "
    "leaves the error no finite number, ValueError naming the arguments and columns that lack "
    "them, with Spark's error as its cause where the fit failed; other Spark errors pass "
    "unchanged.";
constexpr const char* kAggregateDoc =
    "Per column, the sum of the absolute values over all rows of coefficient_matrix (a sequence "
    "of equally long rows). Returns a list of numbers.";
constexpr const char* kGroupMappersDoc =
    "Maps the majority and minority groups of a protected attribute onto values of its "
    "correlated attributes, on Spark frames. All operations are class methods. "
    "Column names are matched as Spark matches them (regardless of case unless "
    "spark.sql.caseSensitive is true) and results keep the caller's names; a name that no "
    "column or more than one answers to raises ValueError naming it, and one that is no text "
    "TypeError naming the argument (a str subclass is taken as its text). A decimal column gives "
    "what the same column cast to double gives; Spark ML's errors name the caller's columns.";
constexpr const char* kFindMajMinDoc =
    "Group mappings of both sides of one protected attribute.\n\n"
    "training_data is a Spark frame; protected_attribute_details the attribute's fairness entry "
    "(a dict with \"feature\", \"majority\" and \"minority\"); correlated_attributes a list of "
    "column names. Returns (majority mappings, minority mappings), each a list of "
    "{\"feature_value\", \"correlations\"}, one per configured group. A numeric protected "
    "attribute's groups are [low, high] ranges (of numbers for a numeric column), a categorical "
    "one's single values. A group is compared with the column by its exact value: a time or "
    "duration finer than Spark's microsecond meets no row, and as a range's low bound is "
    "rounded up to the microsecond, as its high bound down; a range holds no missing value. "
    "Raises TypeError for a wrong argument type (training_data included), "
    "ValueError naming the attribute and the group, before any Spark job, for a group of a "
    "numeric attribute that is no such range (a range with a NaN or missing bound, or whose low "
    "bound lies above its high bound as Spark reads the bounds, texts included), a group of a "
    "categorical one that is a list, "
    "tuple, dict or set, and a group or bound that Spark cannot compare with the column (a text "
    "its cast cannot read as a boolean, date or timestamp under ANSI rules, a number for a date "
    "column, a complex, a number whose double overflows or underflows, a duration past Spark's "
    "(microseconds in 64 bits), or a value of no type a "
    "column holds for any; anything but None for an array, map, struct, year-month or calendar "
    "interval, variant, void or user-defined type column); Spark's errors pass unchanged.";
constexpr const char* kFindMappingDoc =
    "Group mappings of one side: for each group of maj_min, its rows of data spread over each "
    "correlated attribute. protected_attribute is a name; maj_min, correlated_attributes and "
    "categorical_columns are lists. Returns a list of {\"feature_value\", \"correlations\"}. "
    "Groups are checked as find_correlated_maj_min checks them.";
constexpr const char* kCategoricalDoc =
    "The ten largest shares of the categories of correlated_attribute among the rows of "
    "spark_df (missing values form a category of their own, None; an integer column's categories "
    "are exact ints). Returns a list of {\"feature_value\", \"relative_weight\"}. Raises "
    "ValueError naming the column for an array, map or struct column or an ML vector column, "
    "whose values are no categories, and for a year-month interval column, whose values no "
    "Python value holds.";
constexpr const char* kNumericalDoc =
    "The quantile buckets of correlated_attribute among the rows of spark_df, each as the "
    "[min, max] of its values with its share of the rows that have a value. Returns a list of "
    "{\"feature_value\", \"relative_weight\"}, largest bucket first; [] when no row has a value.";
constexpr const char* kFormattedDoc =
    "One {\"feature_value\", \"relative_weight\"} record per item of correlation_info (a dict "
    "value -> weight), in its order.";

py::object logger() { return global("logger"); }

py::object now_millis() { return global("DateUtil").attr("current_milli_time")(); }

py::object constant(const char* name) { return global("constants").attr(name); }

// A column name given alone, as its text: a str subclass is taken as Spark and the lists of
// names take it, without running its own methods. Anything else is the TypeError of `argument`.
py::str name_text(py::handle name, const char* argument) {
  if (!PyUnicode_Check(name.ptr())) glue::check_str(name, argument);
  return glue::exact_text(name);
}

// The type of the protected attribute's column, as far as its groups depend on it.
enum class Held {
  kUnknown,       // no Spark frame: only Spark can tell
  kAny,           // a type whose comparisons only Spark judges
  kText,          // texts, of any collation
  kIntegers,      // integral numbers: Spark casts a text compared with them to a bigint
  kFractions,     // float, double and decimal numbers: a compared text is cast to a double
  kBoolean,       // texts Spark reads as booleans
  kDate,          // texts Spark reads as dates
  kTimestamp,     // texts Spark reads as timestamps
  kTimestampNtz,  // texts Spark reads as timestamps without a zone
  kBinary,        // bytes, compared with bytes and texts
  kDuration,      // day-time intervals, compared with durations
  kNested,        // arrays, maps, structs, year-month and calendar intervals, variants,
                  // user-defined types and void: no single value compares
};

struct ProtectedColumn {
  Held held = Held::kUnknown;
  py::object type_name;  // the type's simple string, for messages
};

bool holds_numbers(Held held) { return held == Held::kIntegers || held == Held::kFractions; }

// What the column `column` (the frame's own spelling) of `frame` holds, read from the schema,
// which runs no job.
ProtectedColumn protected_column_of(const py::object& frame, py::handle column) {
  if (!glue::is_spark_frame(frame)) return {};
  py::object types = glue::import("pyspark.sql.types");
  const std::array<std::pair<py::object, Held>, 10> kinds{{
      {types.attr("IntegralType"), Held::kIntegers},
      {types.attr("NumericType"), Held::kFractions},
      {types.attr("BooleanType"), Held::kBoolean},
      {types.attr("DateType"), Held::kDate},
      {types.attr("TimestampType"), Held::kTimestamp},
      {types.attr("TimestampNTZType"), Held::kTimestampNtz},
      {py::make_tuple(types.attr("StringType"), types.attr("CharType"), types.attr("VarcharType")),
       Held::kText},
      {types.attr("BinaryType"), Held::kBinary},
      {types.attr("DayTimeIntervalType"), Held::kDuration},
      // A variant or calendar interval compares with no value it could be given, no literal is
      // of a user-defined type (an ML vector), and a void column holds nulls only.
      {py::make_tuple(types.attr("ArrayType"), types.attr("MapType"), types.attr("StructType"),
                      types.attr("YearMonthIntervalType"), types.attr("CalendarIntervalType"),
                      types.attr("VariantType"), types.attr("NullType"),
                      types.attr("UserDefinedType")),
       Held::kNested},
  }};
  for (py::handle field : glue::snapshot(frame.attr("schema").attr("fields"))) {
    if (!glue::py_eq(field.attr("name"), column)) continue;
    py::object data_type = field.attr("dataType");
    Held held = Held::kAny;
    for (const auto& [type, kind] : kinds) {
      if (glue::py_isinstance(data_type, type)) {
        held = kind;
        break;
      }
    }
    return {held, data_type.attr("simpleString")()};
  }
  return {Held::kAny, py::none()};
}

// Whether the session of `frame` follows ANSI rules, under which a text that a cast cannot read
// fails the query, and a boolean is compared with booleans and texts only; read once, when first
// asked (a configuration read, no job). Spark reads the setting trimmed as Java trims (every
// character up to the space) and in any case.
class AnsiRules {
 public:
  explicit AnsiRules(py::object frame) : frame_(std::move(frame)) {}

  bool on() {
    if (!on_) {
      py::object value = frame_.attr("sparkSession").attr("conf").attr("get")(kAnsiEnabled);
      std::string trimmed(33, '\0');
      for (size_t c = 0; c < trimmed.size(); ++c) trimmed[c] = static_cast<char>(c);
      on_ = py::str(value).attr("strip")(py::str(trimmed)).attr("lower")().equal(py::str("true"));
    }
    return *on_;
  }

 private:
  py::object frame_;
  std::optional<bool> on_;
};

// A number that Spark takes as a literal once read by spark_number: a bool, an int, a float, a
// finite Decimal or a numpy integer or float scalar. A complex, a Fraction or a Decimal NaN
// reaches it as no value at all.
bool spark_takes_number(py::handle value) {
  PyObject* p = value.ptr();
  if (PyLong_Check(p) || PyFloat_Check(p)) return true;
  py::object decimal = glue::import("decimal").attr("Decimal");
  // Decimal.is_finite(value): the class's own method, whatever a subclass defines.
  if (glue::py_isinstance(value, decimal)) return glue::truthy(decimal.attr("is_finite")(value));
  py::object np = glue::import("numpy");
  return glue::py_isinstance(value, py::make_tuple(np.attr("integer"), np.attr("floating")));
}

// numpy counts its durations among its integers; one plain_scalar leaves as it is (of months,
// years or no unit) is no number of a column's either.
bool is_number(py::handle value) {
  return !PyUnicode_Check(value.ptr()) &&
         glue::py_isinstance(value, glue::import("numbers").attr("Number")) &&
         !glue::py_isinstance(value, glue::import("numpy").attr("timedelta64"));
}

// Whether Spark makes a literal of the finite Decimal `value`: its digits and its scale (or, for
// a positive exponent, its digits and trailing zeros) fit the 38 digits of Spark's decimals.
bool fits_spark_decimal(const py::object& decimal, py::handle value) {
  py::tuple parts = decimal.attr("as_tuple")(value);
  const auto digits = static_cast<long long>(py::len(parts[1]));
  const auto exponent = parts[2].cast<long long>();
  return exponent >= 0 ? digits + exponent <= kSparkDecimalDigits
                       : std::max(digits, -exponent) <= kSparkDecimalDigits;
}

// The finite Decimal `value` without the trailing zeros of its digits, the same number.
py::object without_trailing_zeros(const py::object& decimal, py::handle value) {
  py::tuple parts = decimal.attr("as_tuple")(value);
  py::tuple digits = parts[1];
  size_t kept = digits.size();
  while (kept > 1 && digits[kept - 1].cast<int>() == 0) --kept;
  py::tuple stripped(kept);
  for (size_t i = 0; i < kept; ++i) stripped[i] = digits[i];
  const auto exponent = parts[2].cast<long long>() + static_cast<long long>(digits.size() - kept);
  return decimal(py::make_tuple(parts[0], stripped, exponent));
}

// The real number `value` (one spark_takes_number accepts) as a literal Spark takes: as it is
// where Spark takes it, an int past 64 bits as the exact Decimal, a Decimal past Spark's 38 digits
// without its trailing zeros, else as its double, which is how Spark compares a decimal with a
// double column (and the order of a number past 38 digits with any integral one). None where
// even the double overflows, or where it underflows: a number other than 0 whose double is 0
// would stand for 0 (see underflows).
std::optional<py::object> spark_number(py::handle value) {
  PyObject* p = value.ptr();
  if (PyBool_Check(p) || PyFloat_Check(p)) return py::reinterpret_borrow<py::object>(value);
  py::object np = glue::import("numpy");
  py::object decimal = glue::import("decimal").attr("Decimal");
  py::object number = py::reinterpret_borrow<py::object>(value);
  if (PyLong_Check(p) || glue::py_isinstance(value, np.attr("integer"))) {
    // an exact int, whatever a subclass defines
    number = py::reinterpret_steal<py::object>(PyNumber_Index(p));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return number;
    number = decimal(number);
  }
  if (!glue::py_isinstance(number, decimal)) return number;  // a numpy float
  if (fits_spark_decimal(decimal, number)) return number;
  py::object stripped = without_trailing_zeros(decimal, number);
  if (fits_spark_decimal(decimal, stripped)) return stripped;
  py::object as_double = decimal.attr("__float__")(number);
  const double read = as_double.cast<double>();
  if (!std::isfinite(read)) return std::nullopt;
  if (read == 0.0 && !glue::truthy(decimal.attr("is_zero")(number))) return std::nullopt;
  return as_double;
}

// Whether `value`, a number spark_number gives none for, lies closer to 0 than any double other
// than 0 rather than past the largest one: only a Decimal of a negative exponent can.
bool underflows(py::handle value) {
  py::object decimal = glue::import("decimal").attr("Decimal");
  if (!glue::py_isinstance(value, decimal)) return false;
  return decimal.attr("adjusted")(value).cast<long long>() < 0;
}

// Attoseconds in one unit of numpy's datetime64 and timedelta64, from weeks down.
constexpr std::array<std::pair<const char*, const char*>, 11> kAttoseconds{{
    {"W", "604800000000000000000000"},
    {"D", "86400000000000000000000"},
    {"h", "3600000000000000000000"},
    {"m", "60000000000000000000"},
    {"s", "1000000000000000000"},
    {"ms", "1000000000000000"},
    {"us", "1000000000000"},
    {"ns", "1000000000"},
    {"ps", "1000000"},
    {"fs", "1000"},
    {"as", "1"},
}};
constexpr long long kAttosecondsPerMicrosecond = 1000000000000LL;

// `value` as Spark takes it where numpy or pandas hand it over in a form Spark's literals refuse:
// pandas' NA and NaT and numpy's NaT as None, a numpy datetime64 as the date (for a unit of a
// day or longer) or datetime it is, a numpy timedelta64 of a fixed span (weeks down to
// attoseconds) and a pandas Timedelta as the timedelta they are, a numpy bool as the bool, a long
// double as its double. Spark's times and durations go down to the microsecond: a value finer
// than that is its whole microseconds (rounded down) and what lies past them, `below`, in
// attoseconds, so that it can still be compared by its exact value. The fault, where it has one,
// of a datetime64 Python's dates cannot hold, or a duration past Spark's.
struct Plain {
  py::object value;
  std::string fault{};
  long long below = 0;
};

// The duration of `attoseconds` (an int) as a timedelta of its whole microseconds and what lies
// past them; a fault past the durations Spark holds, microseconds in 64 bits.
Plain duration_of(const py::object& attoseconds, py::handle given) {
  py::tuple parts =
      glue::import("builtins").attr("divmod")(attoseconds, py::int_(kAttosecondsPerMicrosecond));
  int overflow = 0;
  const long long micros = PyLong_AsLongLongAndOverflow(parts[0].ptr(), &overflow);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return {py::none(), glue::format(kBeyondDurations, glue::a_type(given))};
  py::object timedelta = glue::import("datetime").attr("timedelta");
  return {timedelta("microseconds"_a = micros), {}, parts[1].cast<long long>()};
}

// The exact count of attoseconds of the numpy datetime64 or timedelta64 `value`, read through
// numpy's own methods; none for a unit of no fixed span (years, months, none at all).
std::optional<py::object> attoseconds_of(py::handle value) {
  py::object np = glue::import("numpy");
  py::object generic = np.attr("generic");
  py::object dtype = generic.attr("dtype").attr("__get__")(value);
  py::tuple unit = np.attr("datetime_data")(dtype);
  const std::string u = py::str(unit[0]).cast<std::string>();
  for (const auto& [name, attoseconds] : kAttoseconds) {
    if (u != name) continue;
    py::object count =
        glue::import("builtins").attr("int")(generic.attr("astype")(value, np.attr("int64")));
    return count * py::int_(unit[1]) * py::int_(py::str(attoseconds));
  }
  return std::nullopt;
}

// Whether a timedelta lies within the durations Spark holds, microseconds in 64 bits.
bool within_spark_durations(py::handle value) {
  py::object timedelta = glue::import("datetime").attr("timedelta");
  const auto days = timedelta.attr("days").attr("__get__")(value).cast<long long>();
  const auto seconds = timedelta.attr("seconds").attr("__get__")(value).cast<long long>();
  const auto micros = timedelta.attr("microseconds").attr("__get__")(value).cast<long long>();
  long long total = 0;
  // |days| < 10^9: days * 86400 + seconds fits in 64 bits
  return !__builtin_mul_overflow(days * 86400 + seconds, 1000000LL, &total) &&
         !__builtin_add_overflow(total, micros, &total);
}

Plain plain_scalar(py::handle value) {
  PyObject* p = value.ptr();
  if (p == Py_None || PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p)) {
    return {py::reinterpret_borrow<py::object>(value)};
  }
  if (p == glue::module_attr("pandas", "NA").ptr() ||
      p == glue::module_attr("pandas", "NaT").ptr()) {
    return {py::none()};
  }
  // pandas' own: a Timestamp keeps its nanoseconds past the datetime's microseconds, a Timedelta
  // is the numpy duration it holds.
  py::object pandas_timestamp = glue::module_attr("pandas", "Timestamp");
  if (glue::py_isinstance(value, pandas_timestamp)) {
    const auto nanoseconds =
        pandas_timestamp.attr("nanosecond").attr("__get__")(value).cast<long long>();
    // its whole microseconds, as an exact datetime
    py::object type = glue::import("datetime").attr("datetime");
    py::object whole = type.attr("combine")(type.attr("date")(value), type.attr("timetz")(value));
    return {whole, {}, nanoseconds * 1000000LL};
  }
  py::object np = glue::import("numpy");
  py::object pandas_timedelta = glue::module_attr("pandas", "Timedelta");
  if (glue::py_isinstance(value, pandas_timedelta)) {
    return plain_scalar(pandas_timedelta.attr("asm8").attr("__get__")(value));
  }
  if (glue::py_isinstance(value, np.attr("datetime64"))) {
    // Through numpy's own methods, whatever a subclass defines; NaT's item is None.
    py::object generic = np.attr("generic");
    if (glue::truthy(np.attr("isnat")(value))) return {py::none()};
    py::object dtype = generic.attr("dtype").attr("__get__")(value);
    py::str unit = np.attr("datetime_data")(dtype)[py::int_(0)];
    const std::string u = unit.cast<std::string>();
    const bool days = u == "Y" || u == "M" || u == "W" || u == "D";
    const bool finer = u == "ns" || u == "ps" || u == "fs" || u == "as";
    long long below = 0;
    py::object micros = py::reinterpret_borrow<py::object>(value);
    if (finer) {
      // Finer units hold a few centuries around 1970 at most: whole microseconds in 64 bits.
      py::tuple parts =
          glue::import("builtins")
              .attr("divmod")(*attoseconds_of(value), py::int_(kAttosecondsPerMicrosecond));
      micros = np.attr("datetime64")(parts[0], "us");
      below = parts[1].cast<long long>();
    }
    py::object item =
        generic.attr("item")(generic.attr("astype")(micros, days ? kDayUnit : kMicrosecondUnit));
    if (!glue::py_isinstance(item, glue::import("datetime").attr("date"))) {
      return {py::none(), glue::format(kOutsideYears, glue::a_type(value))};
    }
    return {item, {}, below};
  }
  if (glue::py_isinstance(value, np.attr("timedelta64"))) {
    if (glue::truthy(np.attr("isnat")(value))) return {py::none()};
    // Months and years are no fixed span: as no duration Spark compares, such a value stays
    // what it is. So is one without a unit, a bare count.
    std::optional<py::object> attoseconds = attoseconds_of(value);
    if (!attoseconds) return {py::reinterpret_borrow<py::object>(value)};
    return duration_of(*attoseconds, value);
  }
  if (glue::py_isinstance(value, np.attr("bool_"))) return {py::bool_(glue::truthy(value))};
  if (glue::py_isinstance(value, np.attr("longdouble")) &&
      !glue::py_isinstance(value, np.attr("float64"))) {
    return {glue::plain_float(value)};
  }
  return {py::reinterpret_borrow<py::object>(value)};
}

// What a group (or a bound) is, as far as the columns that can hold it go.
enum class Given { kNull, kText, kBool, kNumber, kDate, kBinary, kTime, kDuration, kOther, kCount };

Given given_of(py::handle value) {
  PyObject* p = value.ptr();
  if (p == Py_None) return Given::kNull;
  if (PyUnicode_Check(p)) return Given::kText;
  if (PyBool_Check(p)) return Given::kBool;
  if (PyBytes_Check(p) || PyByteArray_Check(p)) return Given::kBinary;
  if (is_number(value)) return Given::kNumber;
  py::object datetime = glue::import("datetime");
  // datetime.datetime included
  if (glue::py_isinstance(value, datetime.attr("date"))) return Given::kDate;
  if (glue::py_isinstance(value, datetime.attr("time"))) return Given::kTime;
  if (glue::py_isinstance(value, datetime.attr("timedelta"))) return Given::kDuration;
  return Given::kOther;
}

// How a group is compared with a column: as it is, as its text (on a column of texts, as the
// in-memory group counts read it: the number 25 is the text "25"), as the text Spark's cast
// reads under ANSI rules (a text no cast reads fails the query there, and selects no row
// otherwise), outside ANSI rules only, or not at all (Spark fails the query naming the value).
enum class Verdict : char { kTaken, kAsText, kCast, kUnlessAnsi, kRefused };

constexpr size_t kGivenKinds = static_cast<size_t>(Given::kCount);
using VerdictRow = std::array<Verdict, kGivenKinds>;

Verdict verdict_of(Held held, Given given) {
  constexpr Verdict t = Verdict::kTaken;
  constexpr Verdict x = Verdict::kAsText;
  constexpr Verdict c = Verdict::kCast;
  constexpr Verdict a = Verdict::kUnlessAnsi;
  constexpr Verdict r = Verdict::kRefused;
  // One row per Held, in its order; columns: null, text, bool, number, date or datetime, bytes,
  // time of day, duration, anything else. No column holds a value of any other type: Spark makes
  // no literal of it (or one that shows its bytes), so it is refused on every Spark frame.
  static constexpr std::array<VerdictRow, 12> kVerdicts{{
      {t, t, t, t, t, t, t, t, t},  // kUnknown
      {t, t, t, t, t, t, t, t, r},  // kAny
      {t, t, x, x, x, t, x, x, r},  // kText
      {t, c, r, t, r, r, r, r, r},  // kIntegers
      {t, c, r, t, r, r, r, r, r},  // kFractions
      {t, c, t, a, r, r, r, r, r},  // kBoolean
      {t, c, r, r, t, r, r, r, r},  // kDate
      {t, c, r, r, t, r, r, r, r},  // kTimestamp
      {t, c, r, r, t, r, r, r, r},  // kTimestampNtz
      {t, t, r, r, r, t, r, r, r},  // kBinary
      {t, r, r, r, r, r, r, t, r},  // kDuration
      {t, r, r, r, r, r, r, r, r},  // kNested
  }};
  static_assert(kVerdicts.size() == static_cast<size_t>(Held::kNested) + 1);
  return kVerdicts[static_cast<size_t>(held)][static_cast<size_t>(given)];
}

// The text of `value` as str() gives it, through the value's base class (a subclass's own __str__
// never runs): "True", "25", "2.5", "2020-01-31", "2020-01-31 08:30:00".
py::str text_of(py::handle value) {
  PyObject* p = value.ptr();
  if (PyBool_Check(p)) return py::str(p == Py_True ? "True" : "False");
  PyObject* text = nullptr;
  if (PyLong_Check(p)) {
    text = PyLong_Type.tp_repr(p);
  } else if (PyFloat_Check(p)) {
    text = PyFloat_Type.tp_repr(p);
  } else {
    py::object datetime = glue::import("datetime");
    for (const char* base : {"datetime", "date", "time", "timedelta"}) {
      if (glue::py_isinstance(value, datetime.attr(base))) {
        return datetime.attr(base).attr("__str__")(value);
      }
    }
    py::object decimal = glue::import("decimal").attr("Decimal");
    if (glue::py_isinstance(value, decimal)) return decimal.attr("__str__")(value);
    return py::str(value);  // a numpy scalar
  }
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Whether `held` holds times or durations, which Spark keeps to the microsecond, and `given` is
// one such value: a value finer than that is compared with it by its exact value.
bool to_the_microsecond(Held held, Given given) {
  const bool times = held == Held::kDate || held == Held::kTimestamp ||
                     held == Held::kTimestampNtz || held == Held::kDuration;
  return times && (given == Given::kDate || given == Given::kDuration) &&
         verdict_of(held, given) == Verdict::kTaken;
}

// `value` (a group, or a range's bound) as Spark compares it with `column`: the form Spark's
// literals take, its text on a column of texts, read as the value of the interpreter's own type
// it is (a subclass's own code never reaches Spark). Only Spark frames' groups are read; a value
// with a fault (see value_fault) comes back as it is. A time or duration finer than Spark's
// microsecond comes back as its whole microseconds, rounded up where `round_up`; `past` is set
// where none of them is the value itself (a single value, or a bound rounded up past the last
// time Python holds).
py::object spark_value(py::handle value, const ProtectedColumn& column, bool round_up, bool* past) {
  if (column.held == Held::kUnknown) return py::reinterpret_borrow<py::object>(value);
  Plain plain = plain_scalar(value);
  if (!plain.fault.empty()) return py::reinterpret_borrow<py::object>(value);
  const Given given = given_of(plain.value);
  if (verdict_of(column.held, given) == Verdict::kAsText) {
    if (given == Given::kNumber && !spark_takes_number(plain.value)) return plain.value;
    return text_of(plain.value);
  }
  if (given == Given::kNumber && spark_takes_number(plain.value)) {
    if (std::optional<py::object> number = spark_number(plain.value)) {
      return glue::base_value(*number);
    }
  }
  py::object read = glue::base_value(plain.value);
  if (plain.below != 0 && to_the_microsecond(column.held, given)) {
    if (!round_up) {
      *past = true;
    } else {
      try {
        read = read + glue::import("datetime").attr("timedelta")("microseconds"_a = 1);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        *past = true;
      }
    }
  }
  return read;
}

// `group` as the filter of its rows compares it with `column` (see spark_value), a range bound by
// bound: a low bound finer than a microsecond rounded up to the next, a high one down. `none` is
// set for a group that meets no row that way (a single time or duration finer than that).
// `read` (spark_group's) with each timedelta compared with a day-time interval column handed to
// Spark as the exact duration it is: pyspark's own conversion goes through a float of seconds,
// which loses microseconds past a few centuries.
py::object spark_durations(const py::object& frame, const py::object& read,
                           const ProtectedColumn& column) {
  if (column.held != Held::kDuration) return read;
  py::object timedelta = glue::import("datetime").attr("timedelta");
  auto duration = [&](py::handle value) -> py::object {
    if (!PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(timedelta.ptr()))) {
      return py::reinterpret_borrow<py::object>(value);
    }
    const auto days = timedelta.attr("days").attr("__get__")(value).cast<long long>();
    const auto seconds = timedelta.attr("seconds").attr("__get__")(value).cast<long long>();
    const auto micros = timedelta.attr("microseconds").attr("__get__")(value).cast<long long>();
    // within Spark's durations: value_fault has refused any other
    const long long total = (days * 86400 + seconds) * 1000000LL + micros;
    return frame.attr("sparkSession")
        .attr("_jvm")
        .attr("org")
        .attr("apache")
        .attr("spark")
        .attr("sql")
        .attr("catalyst")
        .attr("util")
        .attr("IntervalUtils")
        .attr("microsToDuration")(total);
  };
  if (!PyList_Check(read.ptr())) return duration(read);
  py::list bounds;
  for (py::handle bound : glue::snapshot(read)) bounds.append(duration(bound));
  return bounds;
}

py::object spark_group(py::handle group, bool categorical, const ProtectedColumn& column,
                       bool& none) {
  const bool range = PyList_Check(group.ptr()) || PyTuple_Check(group.ptr());
  bool past = false;
  if (categorical || !range || column.held == Held::kUnknown) {
    py::object read = spark_value(group, column, false, &past);
    none = past;
    return read;
  }
  py::list bounds;
  py::tuple given = glue::snapshot(group);
  for (size_t k = 0; k < given.size(); ++k) {
    bool rounded_past = false;
    bounds.append(spark_value(given[k], column, k == 0, &rounded_past));
    // A high bound rounds down to a time that is one; only a low bound past the last one is none.
    if (k == 0 && rounded_past) none = true;
  }
  return bounds;
}

// How the texts compared with a column are read: the type Spark casts them to, as its SQL names
// it, and the texts it takes, as its messages tell them.
struct TextRules {
  const char* cast;
  const char* taken;
};

// The rules of the texts compared with `held`; none where Spark reads them without a cast that can
// fail, or where only Spark can tell.
std::optional<TextRules> text_rules(Held held) {
  switch (held) {
    case Held::kIntegers:
      return TextRules{kBigintCast, kIntegerTexts};
    case Held::kFractions:
      return TextRules{kDoubleCast, kNumberTexts};
    case Held::kBoolean:
      return TextRules{kBooleanCast, kBooleanTexts};
    case Held::kDate:
      return TextRules{kDateCast, kDateTexts};
    case Held::kTimestamp:
      return TextRules{kTimestampCast, kTimestampTexts};
    case Held::kTimestampNtz:
      return TextRules{kTimestampNtzCast, kTimestampTexts};
    default:
      return std::nullopt;
  }
}

// Whether `text` can be written as UTF-8: one that cannot (a lone surrogate) cannot reach Spark,
// whose texts are UTF-8, at all.
bool writable_as_utf8(py::handle text) {
  if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) != nullptr) return true;
  PyErr_Clear();
  return false;
}

struct ValueFault {
  std::string fault;       // empty where Spark takes the value, or where only Spark can tell
  bool if_unread = false;  // a text: the fault stands only where Spark's cast cannot read it
};

// What `value`, compared with the protected attribute's column, is where Spark cannot compare
// it, told without showing it.
ValueFault value_fault(py::handle value, const ProtectedColumn& column, AnsiRules& ansi) {
  Plain plain = plain_scalar(value);
  if (!plain.fault.empty()) return {plain.fault};
  const Given given = given_of(plain.value);
  if (given == Given::kNumber) {
    if (!spark_takes_number(plain.value)) {
      return {glue::format(kNoRealNumber, glue::a_type(value))};
    }
    if (verdict_of(column.held, given) != Verdict::kAsText && !spark_number(plain.value)) {
      return {glue::format(underflows(plain.value) ? kBelowDoubles : kBeyondDoubles,
                           glue::a_type(value))};
    }
  }
  if (given == Given::kText && !writable_as_utf8(plain.value)) {
    return {glue::format(kNoUtf8, glue::a_type(value))};
  }
  // A duration compared as one (not as its text) is a count of microseconds in 64 bits to Spark.
  if (given == Given::kDuration && verdict_of(column.held, given) != Verdict::kAsText &&
      !within_spark_durations(plain.value)) {
    return {glue::format(kBeyondDurations, glue::a_type(value))};
  }
  const std::string type_name = py::str(column.type_name).cast<std::string>();
  switch (verdict_of(column.held, given)) {
    case Verdict::kTaken:
    case Verdict::kAsText:
      return {};
    case Verdict::kCast:
      if (!ansi.on()) return {};
      return {
          glue::format(kUnreadText, glue::a_type(value), type_name, text_rules(column.held)->taken),
          true};
    case Verdict::kUnlessAnsi:
      if (!ansi.on()) return {};
      break;
    case Verdict::kRefused:
      break;
  }
  // "a boolean", "an int", "an array<int>"
  const char* article = type_name.find_first_of("aeiou") == 0 ? "an " : "a ";
  return {glue::format(kNotCompared, glue::a_type(value), article + type_name)};
}

// A fault of the group at `where`[`index`]: `format` is the message's pattern and `fault` what the
// group is; where `text` is set, the fault stands only if Spark's cast cannot read that text.
// Where `low` and `high` are set (a range's bounds as texts), the fault stands only if Spark's
// cast reads the low one above the high one.
struct GroupFault {
  const char* format = nullptr;
  std::string fault{};
  py::object text{};
  std::string where{};
  size_t index = 0;
  py::object low{};
  py::object high{};
};

// Appends the fault of `value` (a range's bound `bound`, where given) to `faults`, where it has
// one; true when that fault stands whatever Spark's cast reads.
bool add_value_fault(py::handle value, std::optional<size_t> bound, const ProtectedColumn& column,
                     AnsiRules& ansi, std::vector<GroupFault>& faults) {
  ValueFault found = value_fault(value, column, ansi);
  if (found.fault.empty()) return false;
  if (bound) found.fault = glue::format(kBoundFault, *bound, found.fault);
  py::object text = found.if_unread ? py::reinterpret_borrow<py::object>(value) : py::object();
  faults.push_back({kCannotHold, std::move(found.fault), std::move(text)});
  return !found.if_unread;
}

// Whether `value`, a range's bound, is a NaN among the numbers Spark takes: no row lies between it
// and another bound, whatever its column holds.
bool is_nan_bound(py::handle value) {
  Plain plain = plain_scalar(value);
  if (!plain.fault.empty() || given_of(plain.value) != Given::kNumber ||
      !spark_takes_number(plain.value)) {
    return false;
  }
  PyObject* p = plain.value.ptr();
  if (PyFloat_Check(p)) return std::isnan(PyFloat_AS_DOUBLE(p));
  if (glue::py_isinstance(plain.value, glue::import("numpy").attr("floating"))) {
    return std::isnan(glue::plain_float(plain.value).cast<double>());
  }
  return false;
}

// A number as read by spark_value, of an exact type of the interpreter's own (int, float,
// Decimal), so that comparing two runs none of the caller's code; as its double where `doubles`,
// as Spark compares a number with a floating or decimal column.
py::object exact_number(py::handle value, bool doubles) {
  PyObject* p = value.ptr();
  py::object decimal = glue::import("decimal").attr("Decimal");
  if (glue::py_isinstance(value, decimal)) {
    return doubles ? decimal.attr("__float__")(value) : decimal(value);
  }
  if (PyFloat_Check(p)) return py::float_(PyFloat_AS_DOUBLE(p));
  if (PyLong_CheckExact(p)) {
    return doubles ? py::object(glue::plain_float(value))
                   : py::reinterpret_borrow<py::object>(value);
  }
  return glue::plain_float(value);  // a numpy float
}

// The date or datetime `value` as a datetime of the exact type: a date at its midnight.
py::object as_datetime(py::handle value) {
  py::object datetime = glue::import("datetime");
  py::object type = datetime.attr("datetime");
  if (glue::py_isinstance(value, type)) {
    // An exact copy: the comparison below runs no method of a subclass.
    return type.attr("combine")(type.attr("date")(value), type.attr("timetz")(value));
  }
  return type.attr("combine")(value, datetime.attr("time")());
}

// Whether the range [low, high] selects no row because its low bound lies above its high bound, as
// Spark compares them. Judged where both bounds are of one kind the column takes as they are
// (numbers for a numeric column, texts for a text one, dates and datetimes for a date or
// timestamp one, booleans, bytes, durations); any other pairing, or a column only Spark can
// judge, is left to Spark.
bool reversed_range(py::handle low, py::handle high, const ProtectedColumn& column) {
  if (column.held == Held::kUnknown || column.held == Held::kAny) return false;
  Plain a = plain_scalar(low);
  Plain b = plain_scalar(high);
  const Given kind = given_of(a.value);
  if (given_of(b.value) != kind || verdict_of(column.held, kind) != Verdict::kTaken) return false;
  bool past = false;
  py::object x = spark_value(low, column, false, &past);
  py::object y = spark_value(high, column, false, &past);
  // Times and durations by their exact values: whole microseconds first, then what lies past.
  auto exactly_after = [&] {
    if (glue::truthy(glue::op_compare(x, y, Py_GT))) return true;
    return a.below > b.below && glue::truthy(glue::op_compare(x, y, Py_EQ));
  };
  switch (kind) {
    case Given::kNumber: {
      const bool doubles = column.held == Held::kFractions;
      x = exact_number(x, doubles);
      y = exact_number(y, doubles);
      break;
    }
    case Given::kText:
      x = glue::exact_text(x);
      y = glue::exact_text(y);
      break;
    case Given::kBool:
      x = py::bool_(x.ptr() == Py_True);
      y = py::bool_(y.ptr() == Py_True);
      break;
    case Given::kBinary:
      x = py::reinterpret_steal<py::object>(PyBytes_FromObject(x.ptr()));
      y = py::reinterpret_steal<py::object>(PyBytes_FromObject(y.ptr()));
      if (!x || !y) throw py::error_already_set();
      break;
    case Given::kDuration:
      return exactly_after();
    case Given::kDate: {
      x = as_datetime(x);
      y = as_datetime(y);
      // A datetime without a zone is read in the session's zone, one with a zone as its instant:
      // which comes first is Spark's to tell.
      if (x.attr("tzinfo").is_none() != y.attr("tzinfo").is_none()) return false;
      return exactly_after();
    }
    default:
      return false;
  }
  return glue::truthy(glue::op_compare(x, y, Py_GT));
}

// The bound `value` as a text that Spark's cast to the type of `column` reads as the value it
// is, for a range that holds a text: the text itself, a date or time of the column's kind in ISO
// form, a bool as "true" or "false"; none for any other bound, whose order with a text is left to
// Spark (a datetime on a date column, compared as a timestamp; a time finer than Spark's).
std::optional<py::str> bound_text(py::handle value, const ProtectedColumn& column) {
  Plain plain = plain_scalar(value);
  if (!plain.fault.empty() || plain.below != 0) return std::nullopt;
  py::object datetime = glue::import("datetime");
  py::object datetime_type = datetime.attr("datetime");
  switch (given_of(plain.value)) {
    case Given::kText:
      return glue::exact_text(plain.value);
    case Given::kBool:
      if (column.held != Held::kBoolean) return std::nullopt;
      return py::str(plain.value.ptr() == Py_True ? "true" : "false");
    case Given::kDate: {
      py::object read = glue::base_value(plain.value);
      if (!glue::py_isinstance(read, datetime_type)) {
        return py::str(datetime.attr("date").attr("isoformat")(read));
      }
      // A wall time with a zone is an instant only a timestamp with a zone takes as such.
      const bool zoned = !read.attr("tzinfo").is_none();
      if (column.held == Held::kTimestamp || (column.held == Held::kTimestampNtz && !zoned)) {
        return py::str(datetime_type.attr("isoformat")(read, " "));
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Appends to `faults` what a group of the protected attribute is where it cannot be one, told
// without its contents, in the order the faults are told; true when the last one stands whatever
// Spark's cast reads, after which nothing further is read. A categorical attribute's groups are
// single values: a list reaches Spark as a literal it refuses, showing the values. A numeric
// one's are [low, high] ranges (a list or tuple of two): a plain value would be taken apart by the
// range filter (the bytes of a binary value read as numbers) or fail naming nothing. Each value,
// or bound, is one Spark can compare with the column: it would otherwise fail showing the value,
// or naming nothing. A numeric column's bounds are numbers: Spark casts a text bound and shows it
// when that fails.
bool add_group_faults(py::handle group, bool categorical, const ProtectedColumn& column,
                      AnsiRules& ansi, std::vector<GroupFault>& faults) {
  const bool sequence = PyList_Check(group.ptr()) || PyTuple_Check(group.ptr());
  if (categorical) {
    const bool container = sequence || PyDict_Check(group.ptr()) || PyAnySet_Check(group.ptr());
    if (container) {
      faults.push_back({kNotAValue, glue::kind_of(group)});
      return true;
    }
    if (column.held == Held::kUnknown) return false;
    return add_value_fault(group, std::nullopt, column, ansi, faults);
  }
  if (!sequence || py::len(group) != 2) {
    faults.push_back({kNotARange, glue::kind_of(group)});
    return true;
  }
  if (column.held == Held::kUnknown) return false;
  py::tuple bounds = glue::snapshot(group);
  for (size_t k = 0; k < bounds.size(); ++k) {
    py::handle bound = bounds[k];
    if (holds_numbers(column.held) && (!PyNumber_Check(bound.ptr()) || PyBool_Check(bound.ptr()))) {
      faults.push_back({kNotARange, glue::a_type(group) + " holding " + glue::a_type(bound)});
      return true;
    }
    if (add_value_fault(bound, k, column, ansi, faults)) return true;
    // Nothing lies between NaN, or a missing bound, and another bound: the range would select no
    // row, and say nothing.
    if (is_nan_bound(bound)) {
      faults.push_back({kNotARange, glue::format(kNanBound, glue::a_type(group), k)});
      return true;
    }
    if (plain_scalar(bound).value.is_none()) {
      faults.push_back({kNotARange, glue::format(kMissingBound, glue::a_type(group), k)});
      return true;
    }
  }
  // So would a range whose bounds are the wrong way round. (Any fault told so far stands only if
  // Spark's cast cannot read a text bound, and is told first.)
  if (reversed_range(bounds[0], bounds[1], column)) {
    faults.push_back({kNotARange, glue::format(kReversedRange, glue::a_type(group))});
    return true;
  }
  // Bounds written as texts are in the order Spark's cast reads them in, which only Spark tells.
  const bool texts = given_of(plain_scalar(bounds[0]).value) == Given::kText ||
                     given_of(plain_scalar(bounds[1]).value) == Given::kText;
  if (texts && text_rules(column.held)) {
    std::optional<py::str> low = bound_text(bounds[0], column);
    std::optional<py::str> high = bound_text(bounds[1], column);
    if (low && high) {
      faults.push_back(
          {kNotARange, glue::format(kReversedRange, glue::a_type(group)), {}, {}, 0, *low, *high});
    }
  }
  return false;
}

// Which of `texts` (exact texts) Spark's cast reads as `cast`, asked of the session of `frame` in
// one query over an inline table of them, which Spark folds into a local relation and answers on
// the driver without a job, by its own parsers and the session's settings (its time zone
// included). Each text is a parameter of the query, never a part of its text; each answer says
// only whether the cast gives a value, as a value Python cannot hold (a year past 9999) would fail
// the collection.
std::vector<bool> spark_reads(const py::object& frame, const char* cast, const py::list& texts) {
  std::string rows;
  py::dict args;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) rows += ", ";
    rows += glue::format(kTextRow, i);
    args[py::str(glue::format(kTextParameter, i))] = texts[i];
  }
  // spark.sql(query, args=args).collect()
  py::tuple answers =
      glue::snapshot(frame.attr("sparkSession")
                         .attr("sql")(glue::format(kCastQuery, cast, rows), "args"_a = args)
                         .attr("collect")());
  std::vector<bool> read;
  for (py::handle row : answers) read.push_back(glue::truthy(glue::snapshot(row)[0]));
  return read;
}

// Which ranges of `lows` and `highs` (texts) Spark's cast to `cast` reads with the low bound above
// the high one, asked as spark_reads asks; a bound it cannot read orders nothing.
std::vector<bool> spark_reversed(const py::object& frame, const char* cast, const py::list& lows,
                                 const py::list& highs) {
  std::string rows;
  py::dict args;
  for (size_t i = 0; i < lows.size(); ++i) {
    if (i > 0) rows += ", ";
    rows += glue::format(kRangeRow, i, i);
    args[py::str(glue::format(kLowParameter, i))] = lows[i];
    args[py::str(glue::format(kHighParameter, i))] = highs[i];
  }
  py::tuple answers =
      glue::snapshot(frame.attr("sparkSession")
                         .attr("sql")(glue::format(kOrderQuery, cast, cast, rows), "args"_a = args)
                         .attr("collect")());
  std::vector<bool> reversed;
  for (py::handle row : answers) {
    py::object answer = glue::snapshot(row)[0];
    reversed.push_back(answer.ptr() == Py_True);
  }
  return reversed;
}

// How the refusal of a range names the protected attribute's column: "numeric", "date", ...
std::string column_kind(const ProtectedColumn& column) {
  switch (column.held) {
    case Held::kText:
      return "text";
    case Held::kBoolean:
      return "boolean";
    case Held::kDate:
      return "date";
    case Held::kTimestamp:
    case Held::kTimestampNtz:
      return "timestamp";
    case Held::kBinary:
      return "binary";
    case Held::kDuration:
      return "interval";
    case Held::kAny:
    case Held::kNested:
      if (!column.type_name.is_none()) return py::str(column.type_name).cast<std::string>();
      return "numeric";
    default:
      return "numeric";
  }
}

// The groups of the protected attribute, side after side, checked by add_group_faults; the first
// fault is told before any Spark job as a ValueError naming the attribute and the group's place.
// The texts that only Spark's cast can judge are judged together, by one query.
class GroupCheck {
 public:
  GroupCheck(py::object frame, py::handle protected_attribute, bool categorical,
             ProtectedColumn column)
      : frame_(frame),
        ansi_(frame),
        protected_attribute_(py::reinterpret_borrow<py::object>(protected_attribute)),
        categorical_(categorical),
        column_(std::move(column)) {}

  // Reads `groups` (when it is a list), `where` naming the list as the caller gave it, unless a
  // fault that stands whatever Spark reads has already been found.
  void read(py::handle groups, const std::string& where) {
    if (settled_ || !PyList_CheckExact(groups.ptr())) return;
    py::tuple given = glue::snapshot(groups);
    for (size_t i = 0; i < given.size() && !settled_; ++i) {
      const size_t before = faults_.size();
      auto place = [&] {
        for (size_t k = before; k < faults_.size(); ++k) {
          faults_[k].where = where;
          faults_[k].index = i;
        }
      };
      try {
        settled_ = add_group_faults(given[i], categorical_, column_, ansi_, faults_);
      } catch (py::error_already_set&) {
        // The caller's own code failed while its group was read: a text before it that Spark
        // cannot read is told first, as it would have been on its own.
        place();
        raise_first();
        throw;
      }
      place();
    }
  }

  // Raises the first fault read, once Spark has judged the texts before it.
  void raise_first() {
    // Each distinct text is asked once.
    py::list texts;
    py::dict position;
    std::vector<size_t> text_at(faults_.size());
    for (size_t k = 0; k < faults_.size(); ++k) {
      if (!faults_[k].text) continue;
      py::str text = glue::exact_text(faults_[k].text);
      if (!position.contains(text)) {
        position[text] = py::int_(texts.size());
        texts.append(text);
      }
      text_at[k] = position[text].cast<size_t>();
    }
    std::vector<bool> read;
    if (!texts.empty()) read = spark_reads(frame_, text_rules(column_.held)->cast, texts);
    // Ranges of texts, in one query of their own.
    py::list lows;
    py::list highs;
    std::vector<size_t> range_at(faults_.size());
    for (size_t k = 0; k < faults_.size(); ++k) {
      if (!faults_[k].low) continue;
      range_at[k] = lows.size();
      lows.append(faults_[k].low);
      highs.append(faults_[k].high);
    }
    std::vector<bool> reversed;
    if (!lows.empty()) {
      reversed = spark_reversed(frame_, text_rules(column_.held)->cast, lows, highs);
    }
    for (size_t k = 0; k < faults_.size(); ++k) {
      const GroupFault& found = faults_[k];
      // A text Spark gave no answer for is left to Spark's own comparison.
      if (found.text && (text_at[k] >= read.size() || read[text_at[k]])) continue;
      if (found.low && (range_at[k] >= reversed.size() || !reversed[range_at[k]])) continue;
      py::str attribute = glue::shown_name(protected_attribute_);
      if (found.format == kCannotHold) {
        glue::raise_value_error(glue::format(kCannotHold, attribute, column_.type_name, found.where,
                                             found.index, found.fault));
      }
      if (found.format == kNotARange) {
        glue::raise_value_error(glue::format(kNotARange, column_kind(column_), attribute,
                                             found.where, found.index, found.fault));
      }
      glue::raise_value_error(
          glue::format(found.format, attribute, found.where, found.index, found.fault));
    }
  }

 private:
  py::object frame_;
  AnsiRules ansi_;
  py::object protected_attribute_;
  bool categorical_;
  ProtectedColumn column_;
  std::vector<GroupFault> faults_;
  bool settled_ = false;
};

// (second reading - first) / 1000, a float as the log lines write it.
py::object elapsed_seconds(const py::object& start_time) {
  return (now_millis() - start_time) / py::int_(1000);
}

// [first, *rest]: the names one step reads, whose collated texts it reads by their values.
py::list names_read(py::handle first, py::handle rest) {
  py::list names;
  names.append(first);
  for (py::handle name : glue::snapshot(rest)) names.append(name);
  return names;
}

// `frame` as the analysis reads the named columns: collated texts by their values as they are,
// decimals as the doubles JSON takes (the result of the same column cast to double).
py::object read_as_values(const py::object& frame, py::handle names) {
  return glue::decimals_as_doubles(glue::binary_collated(frame, names), names);
}

// [name for name in names], each once: a column selected twice would be ambiguous in the
// selection.
py::list unique(const py::list& names) {
  py::list out;
  for (py::handle name : names) {
    if (!glue::py_in(name, out)) out.append(name);
  }
  return out;
}

// Called on frames whose collated texts are read through the binary collation: a collated
// column's dtype ("string collate UTF8_LCASE") would otherwise be taken for a number.
bool is_categorical_type(py::handle type_name) {
  return !type_name.is_none() && (glue::py_eq(type_name, py::str(kStringType)) ||
                                  glue::py_eq(type_name, py::str(kBooleanType)));
}

// frame.count() == 0. Not isEmpty(): its limit stops each task after one row, and where Python
// workers feed the frame (createDataFrame of local data without Arrow) the worker still writing
// the rest of its partition then fails on the closed pipe, and Spark prints its trace. A count
// reads every row, so no worker is cut off.
bool holds_no_rows(const py::object& frame) {
  return glue::truthy(glue::op_compare(frame.attr("count")(), py::int_(0), Py_EQ));
}

// holds_no_rows(make_frame()); false when even that fails, so that the caller's own error stands.
template <typename MakeFrame>
bool has_no_rows(MakeFrame make_frame) {
  try {
    return holds_no_rows(make_frame());
  } catch (py::error_already_set&) {
    return false;
  }
}

// figure >= limit (or <=) for a measured figure; none or NaN is no measurement and fails.
bool figure_passes(py::handle figure, py::handle limit, int op) {
  if (figure.is_none()) return false;
  return glue::truthy(glue::op_compare(figure, limit, op));
}

// ---------------------------------------------------------------------------------------------
// ProxySearch

py::list get_aggregate_coefficients(py::object /*cls*/, py::object coefficient_matrix) {
  // A copy even of a list: the coefficients' own operators (abs, +) could change the caller's.
  py::list rows = glue::list_copy(coefficient_matrix);
  py::list sums;
  for (size_t i = 0; i < py::len(rows[0]); ++i) sums.append(py::int_(0));
  for (py::handle row : rows) {
    size_t i = 0;
    for (py::handle value : row) {
      py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(value.ptr()));
      if (!magnitude) throw py::error_already_set();
      py::object sum = sums[py::int_(i)];
      sums[py::int_(i)] = sum + magnitude;
      ++i;
    }
  }
  // numpy scalars become plain numbers, ready for JSON.
  py::list out;
  for (py::handle s : sums) out.append(glue::plain_number(py::reinterpret_borrow<py::object>(s)));
  return out;
}

// The features that are not categorical, each once, as the caller spells them and as the frame
// does: `columns` and `categorical_columns` are the frame's spellings of `features` and of the
// categorical features, so a feature named in two cases is one column.
std::pair<py::list, py::list> numerical_features_of(const py::list& features,
                                                    const py::list& columns,
                                                    const py::list& categorical_columns) {
  py::list names;
  py::list numerical_columns;
  for (size_t i = 0; i < features.size(); ++i) {
    py::object column = columns[i];
    if (glue::py_in(column, categorical_columns) || glue::py_in(column, numerical_columns)) {
      continue;
    }
    names.append(features[i]);
    numerical_columns.append(column);
  }
  return {names, numerical_columns};
}

// F.col(ref).alias(working), read as text where `as_text` says so: Spark ML's indexer refuses
// boolean columns, which are indexed by their text.
py::object working_column(py::handle column, py::handle working, bool as_text) {
  py::object read = spark("F").attr("col")(glue::spark_column_ref(column));
  if (as_text) read = read.attr("cast")(kStringType);
  return read.attr("alias")(working);
}

// What a model is fitted on: the label, categorical and numerical features read under working
// names of the library's, in one projection, with the caller's names of the same columns.
struct ModelInputs {
  py::object label_column;      // the caller's name of the label, as its text
  py::list categorical_names;   // the caller's names of the categorical features
  py::list numerical_features;  // the caller's names of the numerical features
  py::list category_inputs;     // the working names of the categorical features, in that order
  py::list numeric_inputs;      // the working names of the numerical features, in that order
  bool is_categorical_label = false;
  py::list projection;  // (column, working name, read as text) for each column the stages read
  py::object data;
};

// The builder's arguments checked and resolved against `data`. Starts no Spark job.
ModelInputs model_inputs(py::object data, py::object features, py::object categorical_features,
                         py::object label_column) {
  glue::check_list(features, "features");
  glue::check_list(categorical_features, "categorical_features");
  ModelInputs in;
  in.label_column = name_text(label_column, "label_column");
  // Types are looked up, and the stages' inputs read, by the frame's own spellings of the
  // caller's names; the result names the features as the caller does.
  py::list feature_names = glue::list_copy(features);
  in.categorical_names = glue::list_copy(categorical_features);
  py::list feature_columns = glue::resolve_columns(data, feature_names, "features");
  py::list categorical_columns =
      glue::resolve_columns(data, in.categorical_names, "categorical_features");
  py::object label = glue::resolve_column(data, in.label_column, "label_column");
  // Categories are indexed by their values as they are, never by a collation's groups, and a
  // decimal is read as its double.
  py::list read = names_read(label, feature_columns);
  for (py::handle name : categorical_columns) read.append(name);
  data = read_as_values(data, read);

  py::dict dtypes = py::dict(data.attr("dtypes"));
  auto is_boolean = [&](py::handle column) {
    py::object type_name = dtypes.attr("get")(column);
    return !type_name.is_none() && glue::py_eq(type_name, py::str(kBooleanType));
  };
  in.is_categorical_label = is_categorical_type(dtypes.attr("get")(label));
  auto [numerical_features, numerical_columns] =
      numerical_features_of(feature_names, feature_columns, categorical_columns);
  in.numerical_features = numerical_features;

  // Spark ML parses the column names its stages are given ("a.b" is a struct field, "a`b" no
  // name at all), and its working columns could meet a feature's own name: every stage reads
  // the columns it needs under working names of the library's, made in one projection. Each
  // categorical position gets its own, so a feature listed twice is indexed twice.
  for (size_t i = 0; i < categorical_columns.size(); ++i) {
    in.category_inputs.append(py::str(kCategoryInput).format(i));
  }
  for (size_t i = 0; i < numerical_columns.size(); ++i) {
    in.numeric_inputs.append(py::str(kNumericInput).format(i));
  }

  // label, categorical features, numerical features, each under its working name
  py::list& projection = in.projection;
  projection.append(
      py::make_tuple(label, py::str(kLabelInput), in.is_categorical_label && is_boolean(label)));
  for (size_t i = 0; i < categorical_columns.size(); ++i) {
    py::object column = categorical_columns[i];
    projection.append(py::make_tuple(column, in.category_inputs[i], is_boolean(column)));
  }
  for (size_t i = 0; i < numerical_columns.size(); ++i) {
    projection.append(py::make_tuple(numerical_columns[i], in.numeric_inputs[i], false));
  }
  in.data = data;
  return in;
}

// in.data.select(label, categorical features, numerical features): what the stages read.
py::object model_frame(const ModelInputs& in) {
  py::list columns;
  for (py::handle read : in.projection) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(read);
    columns.append(working_column(t[0], t[1], t[2].cast<bool>()));
  }
  return in.data.attr("select")(columns);
}

// The caller's arguments as the messages about a failed fit name them: the builder's own, or the
// search's, whose protected attribute is the label and whose model_details lists the features.
struct ModelArguments {
  const char* label;
  const char* learned;  // what the label stands for, as the messages call it
  const char* categorical;
  const char* categorical_entry;  // where in `categorical` the categorical features are listed
};
constexpr ModelArguments kBuilderArguments{"label_column", "the label", "categorical_features", ""};
constexpr ModelArguments kSearchArguments{"protected_attribute", "the protected attribute",
                                          "model_details", "in 'categorical_columns' "};

// What the columns a fit reads lack, which Spark ML refuses in words that name no column (or a
// working name). The refusal of a regression label comes only from the rows the model is fitted
// on: one that falls in the test part gives a figure that is no number.
struct Gaps {
  bool label_empty = false;  // no row holds a label
  bool label_gaps = false;   // a row holds a null label, or NaN or infinity where it is floating
  bool floating_label = false;
  py::list categorical;  // categorical features (the caller's names, as texts) holding a null
  py::list numeric;      // numerical features holding a null, NaN or infinite value

  bool found() const {
    return label_empty || label_gaps || !categorical.empty() || !numeric.empty();
  }
};

// Gaps of `inputs`, the model frame of `in`, found with one aggregation, which also counts the
// rows into `*rows` where `rows` is given. A column of a type the stages refuse is not looked at:
// the fit names it by its type.
Gaps count_gaps(const ModelInputs& in, const py::object& inputs, py::object* rows) {
  Gaps gaps;
  py::object types = glue::import("pyspark.sql.types");
  // The indexers and the models take numbers and texts (booleans are read as text); the
  // assembler numbers and booleans.
  py::object indexed = py::make_tuple(types.attr("NumericType"), types.attr("StringType"));
  py::object assembled = py::make_tuple(types.attr("NumericType"), types.attr("BooleanType"));
  py::object floating = py::make_tuple(types.attr("FloatType"), types.attr("DoubleType"));
  py::dict fields;
  for (py::handle field : inputs.attr("schema").attr("fields")) {
    fields[field.attr("name")] = field.attr("dataType");
  }
  auto typed = [&](py::handle name, const py::object& kinds) {
    return fields.contains(name) && glue::py_isinstance(fields[name], kinds);
  };
  py::object F = spark("F");
  const double infinity = std::numeric_limits<double>::infinity();
  py::list counts;
  // F.count(F.when(invalid, True)).alias(placeholder): the rows holding such a value
  auto count_rows = [&](const py::object& invalid) {
    counts.append(F.attr("count")(F.attr("when")(invalid, true))
                      .attr("alias")(glue::format("c{}", counts.size())));
  };
  // col.isNull(), with F.isnan(col) | col.isin(inf, -inf) for a floating column
  auto missing = [&](py::handle name) {
    py::object column = F.attr("col")(name);
    py::object invalid = column.attr("isNull")();
    if (typed(name, floating)) {
      invalid = invalid | F.attr("isnan")(column) |
                column.attr("isin")(py::float_(infinity), py::float_(-infinity));
    }
    return invalid;
  };

  if (rows != nullptr) counts.append(F.attr("count")(F.attr("lit")(1)).attr("alias")("c0"));
  // F.count("label"), then the rows that lack a label: a regression refuses NaN and infinity too
  py::str label(kLabelInput);
  const bool label_read = typed(label, indexed);
  if (label_read) {
    gaps.floating_label = typed(label, floating);
    counts.append(
        F.attr("count")(F.attr("col")(label)).attr("alias")(glue::format("c{}", counts.size())));
    count_rows(missing(label));
  }
  // The indexers refuse a null of any type.
  py::list categorical_read;
  for (size_t i = 0; i < in.category_inputs.size(); ++i) {
    py::object name = in.category_inputs[i];
    if (!typed(name, indexed)) continue;
    count_rows(F.attr("col")(name).attr("isNull")());
    categorical_read.append(in.categorical_names[i]);
  }
  py::list numeric_read;
  for (size_t i = 0; i < in.numeric_inputs.size(); ++i) {
    py::object name = in.numeric_inputs[i];
    if (!typed(name, assembled)) continue;
    count_rows(missing(name));
    numeric_read.append(in.numerical_features[i]);
  }

  py::tuple row = glue::snapshot(inputs.attr("select")(counts).attr("first")());
  size_t at = 0;
  if (rows != nullptr) *rows = row[at++];
  auto holds = [&]() { return glue::truthy(glue::op_compare(row[at++], py::int_(0), Py_GT)); };
  if (label_read) {
    gaps.label_empty = !holds();
    gaps.label_gaps = holds();
  }
  for (py::handle name : categorical_read) {
    // Each name once, as its text: a feature listed twice is indexed twice.
    py::str text = glue::exact_text(name);
    if (holds() && !glue::py_in(text, gaps.categorical)) gaps.categorical.append(text);
  }
  for (py::handle name : numeric_read) {
    if (holds()) gaps.numeric.append(name);
  }
  return gaps;
}

// count_gaps(in) once the fit has failed or measured nothing: nothing is found when the query
// itself fails, so that the fit's own error stands.
Gaps find_gaps(const ModelInputs& in, const py::object& inputs) {
  try {
    return count_gaps(in, inputs, nullptr);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return Gaps();
  }
}

// The message of a fit that failed on `gaps`, naming the caller's arguments and columns: the
// label, the categorical features, then the numerical ones, each that lacks values.
std::string gaps_message(const Gaps& gaps, const ModelArguments& arguments,
                         py::handle label_column) {
  if (gaps.label_empty) {
    return glue::format(kNoLabelValue, arguments.label, glue::shown_name(label_column),
                        arguments.learned);
  }
  std::vector<std::string> parts;
  if (gaps.label_gaps) {
    parts.push_back(glue::format(kLabelGaps, arguments.label, glue::shown_name(label_column),
                                 gaps.floating_label ? kNotANumber : kNull));
  }
  if (!gaps.categorical.empty()) {
    std::string names;
    for (py::handle name : gaps.categorical) {
      if (!names.empty()) names += ", ";
      names += py::str(glue::shown_name(name)).cast<std::string>();
    }
    const bool one = gaps.categorical.size() == 1;
    parts.push_back(glue::format(one ? kCategoryGap : kCategoryGaps, arguments.categorical,
                                 arguments.categorical_entry, names));
  }
  if (!gaps.numeric.empty()) {
    // The caller's names as their texts: a list's repr would run a str subclass's own __repr__.
    py::list named;
    for (py::handle name : gaps.numeric) named.append(glue::exact_text(name));
    parts.push_back(glue::format(kNotNumbers, named));
  }
  std::string message;
  for (const std::string& part : parts) message += (message.empty() ? "" : " ") + part;
  return message;
}

// The model fitted on `in`, whose errors about the columns name `arguments`.
py::dict fit_model(py::object cls, const ModelInputs& in, const ModelArguments& arguments) {
  const py::object& label_column = in.label_column;
  py::object start_time = now_millis();
  glue::log_info(logger(), glue::format(kBuildStartLog, label_column));

  py::dict result;
  py::list stages;
  py::list assembler_inputs;
  for (py::handle working : in.category_inputs) {
    py::object output = py::reinterpret_borrow<py::object>(working) + py::str(kIndexSuffix);
    stages.append(spark("StringIndexer")("inputCol"_a = working, "outputCol"_a = output));
    assembler_inputs.append(output);
  }
  py::object model_type;
  if (in.is_categorical_label) {
    model_type = constant("CLASSIFICATION_MODEL_TYPE");
    stages.append(
        spark("StringIndexer")("inputCol"_a = kLabelInput, "outputCol"_a = kEncodedLabel));
  } else {
    model_type = constant("REGRESSION_MODEL_TYPE");
  }
  result[kModelType] = model_type;

  for (py::handle working : in.numeric_inputs) assembler_inputs.append(working);
  stages.append(spark("VectorAssembler")("inputCols"_a = assembler_inputs,
                                         "outputCol"_a = kVectorizedFeatures));
  stages.append(
      spark("StandardScaler")("inputCol"_a = kVectorizedFeatures, "outputCol"_a = kFeaturesColumn));

  py::object inputs = model_frame(in);
  py::object pipeline = spark("Pipeline")("stages"_a = stages);
  py::object coefficients;
  bool unmeasured = false;  // a test part with rows gave an error that is no finite number
  // Every fit below fails on a null, NaN or infinite numeric value; the caller learns which
  // features hold one instead of reading Spark's trace.
  try {
    py::object transformed = pipeline.attr("fit")(inputs).attr("transform")(inputs);

    py::list weights;
    weights.append(kTrainWeight);
    weights.append(kTestWeight);
    if (glue::py_eq(constant("CLASSIFICATION_MODEL_TYPE"), result[kModelType])) {
      glue::log_info(logger(), glue::format(kLogisticLog, label_column));
      py::object model = spark("LogisticRegression")("featuresCol"_a = kFeaturesColumn,
                                                     "labelCol"_a = kEncodedLabel,
                                                     "regParam"_a = kLogisticRegParam);
      py::list columns;
      columns.append(kFeaturesColumn);
      columns.append(kEncodedLabel);
      for (py::handle name : inputs.attr("columns")) columns.append(name);
      py::list parts = transformed.attr("select")(columns).attr("randomSplit")(weights);
      py::object fitted = model.attr("fit")(parts[0]);
      result[kAccuracy] = glue::plain_number(fitted.attr("evaluate")(parts[1]).attr("accuracy"));
      coefficients = cls.attr("get_aggregate_coefficients")(
          fitted.attr("coefficientMatrix").attr("toArray")());
    } else {
      glue::log_info(logger(), glue::format(kLinearLog, label_column));
      py::object model = spark("LinearRegression")(
          "featuresCol"_a = kFeaturesColumn, "labelCol"_a = kLabelInput,
          "regParam"_a = kLinearRegParam, "elasticNetParam"_a = kLinearElasticNetParam);
      py::list columns;
      columns.append(kFeaturesColumn);
      columns.append(kLabelInput);
      py::list parts = transformed.attr("select")(columns).attr("randomSplit")(weights);
      py::object fitted = model.attr("fit")(parts[0]);
      py::object rmse;
      bool measured = true;
      try {
        rmse = fitted.attr("evaluate")(parts[1]).attr("rootMeanSquaredError");
      } catch (py::error_already_set&) {
        // The split left no test row: nothing was measured, which the figure must say. Any
        // other failure stands.
        if (!has_no_rows([&] { return parts[1]; })) throw;
        rmse = py::float_(std::numeric_limits<double>::quiet_NaN());
        measured = false;
      }
      unmeasured = measured && !std::isfinite(glue::plain_float(rmse).cast<double>());
      // std_dev = test.select(F.stddev(label)).first()[0]
      py::object std_dev = parts[1]
                               .attr("select")(spark("F").attr("stddev")(kLabelInput))
                               .attr("first")()[py::int_(0)];
      py::object normalized_rmse;
      if (std_dev.is_none()) {
        // Fewer than two test rows: no spread to measure the error against, so no figure.
        normalized_rmse = py::float_(std::numeric_limits<double>::quiet_NaN());
      } else if (glue::truthy(glue::op_compare(std_dev, py::int_(0), Py_NE))) {
        normalized_rmse = glue::plain_number(rmse / std_dev);
      } else {
        normalized_rmse = py::int_(0);
      }
      result[kNormalizedRmse] = normalized_rmse;
      py::list signed_coefficients;
      for (py::handle c : fitted.attr("coefficients")) {
        signed_coefficients.append(glue::plain_number(py::reinterpret_borrow<py::object>(c)));
      }
      coefficients = signed_coefficients;
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A stage that refuses a column's type names it as the caller does.
    py::dict caller_names;
    caller_names[py::str(kLabelInput)] = label_column;
    for (size_t i = 0; i < in.category_inputs.size(); ++i) {
      caller_names[in.category_inputs[i]] = in.categorical_names[i];
    }
    for (size_t i = 0; i < in.numeric_inputs.size(); ++i) {
      caller_names[in.numeric_inputs[i]] = in.numerical_features[i];
    }
    glue::raise_under_caller_names(e, caller_names);
    // Spark ML refuses a missing value in words that name no column: the caller learns which of
    // its columns lack values. Where none does, Spark's error stands.
    const Gaps gaps = find_gaps(in, inputs);
    if (!gaps.found()) throw;
    glue::raise_from_cause(PyExc_ValueError, gaps_message(gaps, arguments, label_column), e);
  }
  // A label the fit refuses (NaN, infinite) that the split put in the test part only makes the
  // error no finite number: the caller is told as if the fit had met it.
  if (unmeasured) {
    const Gaps gaps = find_gaps(in, inputs);
    if (gaps.found()) glue::raise_value_error(gaps_message(gaps, arguments, label_column));
  }

  py::list training_features = in.categorical_names;
  for (py::handle name : in.numerical_features) training_features.append(name);
  result[kTrainingFeatures] = training_features;
  result[kFeatureCoefficients] = coefficients;
  glue::log_info(logger(), glue::format(kBuildEndLog, label_column, elapsed_seconds(start_time)));
  return result;
}

py::dict build_correlation_identification_model(py::object cls, py::object data,
                                                py::object features,
                                                py::object categorical_features,
                                                py::object label_column) {
  return fit_model(cls, model_inputs(data, features, categorical_features, label_column),
                   kBuilderArguments);
}

// The class's own model builder, as the module made it. A builder put in place through a
// subclass, or in the class, is called as it is; the module's own one is run with the search's
// arguments, so that its errors name what the search's caller gave.
PyObject* own_builder = nullptr;

struct Share {
  py::object name;
  double share;
};

py::list find_correlated_attributes(py::object cls, py::object training_data,
                                    py::object model_details, py::object protected_attribute) {
  glue::check_dict(model_details, "model_details");
  protected_attribute = name_text(protected_attribute, "protected_attribute");
  glue::check_spark_frame(training_data, "training_data");
  py::object features = model_details.attr("get")(kFeatureColumns);
  py::object categorical_features = model_details.attr("get")(kCategoricalColumns);
  // Names that are no text are argument errors, told before anything is logged; the builder
  // checks its own arguments again, under its own names.
  for (py::handle names : {features, categorical_features}) {
    if (PyList_CheckExact(names.ptr())) glue::check_column_names(names, "model_details");
  }
  glue::log_info(logger(), glue::format(kSearchStartLog, protected_attribute));
  py::object start_time = now_millis();
  py::list result;
  // Both entries are lists of names (a text would be taken apart or concatenated), told when
  // they are read, after the start line and before any Spark work.
  for (const auto& [key, names] : {std::pair{kFeatureColumns, features},
                                   std::pair{kCategoricalColumns, categorical_features}}) {
    if (!PyList_CheckExact(names.ptr())) {
      glue::raise_type_error(
          glue::format(kNotAList, key, py::type::handle_of(names).attr("__name__")));
    }
  }
  py::list protected_list;
  protected_list.append(protected_attribute);
  py::object selected_cols = features + protected_list;
  // Selected under the frame's own spellings, each column once; the builder is handed the
  // caller's names, which it resolves in turn.
  py::list columns = unique(glue::resolve_columns(training_data, selected_cols, "model_details"));
  py::object selected = training_data.attr("select")(glue::spark_column_refs(columns));
  // A model builder put in place through the class sees the texts as they are too, and decimals
  // as doubles.
  selected = read_as_values(selected, columns);

  py::object builder = cls.attr("build_correlation_identification_model");
  const bool own =
      PyMethod_Check(builder.ptr()) && PyMethod_GET_FUNCTION(builder.ptr()) == own_builder;
  py::object model;
  if (own) {
    ModelInputs in = model_inputs(selected, features, categorical_features, protected_attribute);
    // The rows are counted in the same aggregation that finds what the fit would refuse: where
    // the split puts a refused label decides only whether the fit meets it, so it is looked for
    // in every row before the split. Without rows the model's first stage fails with a trace
    // that names nothing.
    py::object rows;
    const Gaps gaps = count_gaps(in, model_frame(in), &rows);
    if (glue::truthy(glue::op_compare(rows, py::int_(0), Py_EQ))) glue::raise_value_error(kNoRows);
    if (gaps.found()) {
      glue::raise_value_error(gaps_message(gaps, kSearchArguments, in.label_column));
    }
    model = fit_model(cls, in, kSearchArguments);
  } else {
    if (holds_no_rows(selected)) glue::raise_value_error(kNoRows);
    model = builder(selected, features, categorical_features, protected_attribute);
  }

  // Quality gate. A figure that is no number (NaN from an empty test split) measured nothing,
  // so the model cannot pass.
  py::object model_type = model[kModelType];
  bool rejected = false;
  if (glue::py_eq(constant("CLASSIFICATION_MODEL_TYPE"), model_type)) {
    rejected = !figure_passes(model[kAccuracy], global("MODEL_ACCURACY_THRESHOLD"), Py_GE);
  } else if (glue::py_eq(constant("REGRESSION_MODEL_TYPE"), model_type)) {
    rejected = !figure_passes(model[kNormalizedRmse], py::float_(kMaxNormalizedRmse), Py_LE);
  }
  if (rejected) {
    glue::log_info(logger(), glue::format(kRejectedLog, protected_attribute));
    return result;
  }

  py::list names(model[kTrainingFeatures]);
  std::vector<double> magnitudes;
  for (py::handle c : model[kFeatureCoefficients]) {
    magnitudes.push_back(std::fabs(glue::plain_float(c).cast<double>()));
  }
  double total = 0.0;
  for (double m : magnitudes) total += m;

  std::vector<Share> chosen;
  // One candidate, or no coefficient weight at all: no share can stand out from the others.
  if (magnitudes.size() >= 2 && std::isfinite(total) && total > 0.0) {
    // Shares rounded to 4 places by scaling; every later step sees only the rounded shares.
    py::list shares;
    std::vector<double> rounded;
    for (double m : magnitudes) {
      const double share = std::nearbyint(m / total * kShareScale) / kShareScale;
      rounded.push_back(share);
      shares.append(py::float_(share));
    }
    // statistics computes the mean and the sample deviation exactly and rounds once.
    py::object statistics = glue::import("statistics");
    const double coef_mean = statistics.attr("mean")(shares).cast<double>();
    const double coef_stddev = statistics.attr("stdev")(shares).cast<double>();
    const double tau = coef_mean > coef_stddev ? coef_mean - coef_stddev : coef_mean + coef_stddev;

    std::vector<Share> kept;
    const size_t n = std::min(rounded.size(), names.size());
    for (size_t i = 0; i < n; ++i) {
      if (rounded[i] > tau) kept.push_back({names[i], rounded[i]});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Share& a, const Share& b) { return a.share > b.share; });
    if (kept.size() > kTopAttributes) kept.resize(kTopAttributes);

    const double single =
        glue::plain_float(global("CORRELATION_COEFFICIENT_THRESHOLD")).cast<double>();
    const double cumulative =
        glue::plain_float(global("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD")).cast<double>();
    for (const Share& s : kept) {
      if (s.share >= single) chosen.push_back(s);
    }
    if (chosen.empty()) {
      double top_sum = 0.0;
      for (const Share& s : kept) top_sum += s.share;
      if (top_sum >= cumulative) {
        double total_coef = 0.0;
        for (const Share& s : kept) {
          chosen.push_back(s);
          total_coef += s.share;
          if (total_coef >= cumulative) break;
        }
      }
    }
  }

  if (chosen.empty()) {
    glue::log_info(logger(), glue::format(kNoneChosenLog, protected_attribute));
  }
  for (const Share& s : chosen) {
    py::dict record;
    record[kFeature] = s.name;
    record[kCorrelationValue] = py::float_(s.share);
    result.append(record);
  }
  glue::log_info(logger(),
                 glue::format(kSearchEndLog, protected_attribute, elapsed_seconds(start_time)));
  return result;
}

// ---------------------------------------------------------------------------------------------
// GroupMappers

py::list get_formatted_correlation_values(py::object /*cls*/, py::object correlation_info) {
  glue::check_dict(correlation_info, "correlation_info");
  py::list out;
  for (py::handle item : correlation_info.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::dict record;
    record[kFeatureValue] = pair[0];
    record[kRelativeWeight] = pair[1];
    out.append(record);
  }
  return out;
}

py::object get_mapping_for_categorical_corr_attr(py::object cls, py::object spark_df,
                                                 py::object correlated_attribute) {
  correlated_attribute = name_text(correlated_attribute, "correlated_attribute");
  py::object column = glue::resolve_column(spark_df, correlated_attribute, "correlated_attribute");
  // Each value its own category, named as it is, not a collation's group under one of its values;
  // a decimal is the double it casts to.
  spark_df = read_as_values(spark_df, py::make_tuple(column));
  // One group-by count; the values as toPandas() shows them (a timestamp or duration past pandas'
  // nanoseconds kept as Python's value, an integer as an exact int), the category of missing
  // values None.
  glue::ValueCounts counted =
      glue::value_counts(spark_df, column, correlated_attribute, "correlated_attribute");
  py::list values = counted.values;
  py::list numbers = counted.counts;

  long long total = 0;
  for (py::handle n : numbers) total += n.cast<long long>();
  if (total == 0) return py::list();

  std::vector<std::pair<py::object, py::object>> shares;
  for (size_t i = 0; i < values.size(); ++i) {
    const double share =
        static_cast<double>(numbers[i].cast<long long>()) / static_cast<double>(total);
    shares.emplace_back(values[i], glue::py_round(py::float_(share), kWeightDecimals));
  }
  std::stable_sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) {
    return a.second.template cast<double>() > b.second.template cast<double>();
  });
  if (shares.size() > kTopCategories) shares.resize(kTopCategories);
  py::dict weights;
  for (const auto& [value, share] : shares) {
    if (share.cast<double>() > 0.0) weights[value] = share;
  }
  return cls.attr("get_formatted_correlation_values")(weights);
}

py::list get_mapping_for_numerical_corr_attr(py::object /*cls*/, py::object spark_df,
                                             py::object correlated_attribute) {
  correlated_attribute = name_text(correlated_attribute, "correlated_attribute");
  py::object column = glue::resolve_column(spark_df, correlated_attribute, "correlated_attribute");
  // A text is no number whatever its collation: Spark refuses it in the words it has for any text.
  // A decimal's bounds are those of its double.
  spark_df = read_as_values(spark_df, py::make_tuple(column));
  // Spark ML parses the name it reads ("a.b" is a struct field): the attribute is read under a
  // working name, in a projection that also keeps the bucket column clear of the frame's own.
  py::object bucket_column = py::str(kBucketsColumn).format(kValueInput);
  py::object discretizer = spark("QuantileDiscretizer")(
      "numBuckets"_a = global("BINS_COUNT"), "inputCol"_a = kValueInput,
      "outputCol"_a = bucket_column, "relativeError"_a = kQuantileRelativeError,
      "handleInvalid"_a = "skip");
  // values = spark_df.select(F.col(ref).alias("value"))
  py::object F = spark("F");
  py::object values = spark_df.attr("select")(
      F.attr("col")(glue::spark_column_ref(column)).attr("alias")(kValueInput));
  py::object fitted;
  try {
    fitted = discretizer.attr("fit")(values);
  } catch (py::error_already_set& e) {
    // A column the discretizer refuses (no number) is named as the caller names it.
    py::dict caller_names;
    caller_names[py::str(kValueInput)] = correlated_attribute;
    glue::raise_under_caller_names(e, caller_names);
    // The discretizer cannot cut a frame without one usable value (a group without rows, an
    // attribute missing on all of them). That is no bucket, not a failure; any other error
    // stands.
    // values.dropna(subset=["value"]).count() == 0: no row with a value that is neither null
    // nor NaN
    py::list subset;
    subset.append(kValueInput);
    if (has_no_rows([&] { return values.attr("dropna")("subset"_a = subset); })) {
      return py::list();
    }
    throw;
  }
  // rows = fitted.transform(values).groupBy(bucket_column).agg(
  //     F.count("value").alias("count"), F.min("value").alias("min"),
  //     F.max("value").alias("max")).collect()
  // Held apart from whatever list collect() gave: the rows' own methods run while they are read.
  py::tuple rows =
      glue::snapshot(fitted.attr("transform")(values)
                         .attr("groupBy")(bucket_column)
                         .attr("agg")(F.attr("count")(kValueInput).attr("alias")(kCount),
                                      F.attr("min")(kValueInput).attr("alias")(kMin),
                                      F.attr("max")(kValueInput).attr("alias")(kMax))
                         .attr("collect")());
  struct Bucket {
    py::list range;
    long long count;
  };
  std::vector<Bucket> buckets;
  for (py::handle row : rows) {
    py::dict fields = row.attr("asDict")();
    py::list range;
    range.append(fields[kMin]);
    range.append(fields[kMax]);
    buckets.push_back({range, fields[kCount].cast<long long>()});
  }
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.count > b.count; });
  long long total = 0;
  for (const Bucket& b : buckets) total += b.count;
  if (total == 0) return py::list();

  py::list out;
  for (const Bucket& b : buckets) {
    const double share = static_cast<double>(b.count) / static_cast<double>(total);
    if (!(share > 0.0)) continue;
    py::dict record;
    record[kFeatureValue] = b.range;
    record[kRelativeWeight] = glue::py_round(py::float_(share), kWeightDecimals);
    out.append(record);
  }
  return out;
}

py::list find_maj_min_mapping(py::object cls, py::object data, py::object protected_attribute,
                              py::object maj_min, py::object correlated_attributes,
                              py::object categorical_columns) {
  protected_attribute = name_text(protected_attribute, "protected_attribute");
  glue::check_list(maj_min, "maj_min");
  glue::check_list(correlated_attributes, "correlated_attributes");
  glue::check_list(categorical_columns, "categorical_columns");
  glue::check_column_names(correlated_attributes, "correlated_attributes");
  glue::check_column_names(categorical_columns, "categorical_columns");
  // Columns are read by the frame's own spellings, and a name is categorical when it names the
  // same column as one of categorical_columns, as Spark matches names; the mappings keep the
  // caller's names.
  py::list attributes = glue::list_copy(correlated_attributes);
  py::list categorical = glue::list_copy(categorical_columns);
  py::object protected_column = protected_attribute;
  py::list attribute_columns = attributes;
  std::optional<glue::SparkNames> spark_names;
  if (glue::is_spark_frame(data)) {
    spark_names.emplace(data);
    protected_column = spark_names->resolve(protected_attribute, "protected_attribute");
    attribute_columns = spark_names->resolve_all(attributes, "correlated_attributes");
    spark_names->prepare_names(categorical);
  }
  auto is_categorical = [&](py::handle column) {
    return spark_names ? spark_names->answered(column, categorical)
                       : glue::py_in(column, categorical);
  };
  const bool categorical_protected = is_categorical(protected_column);
  const ProtectedColumn protected_type =
      spark_names ? protected_column_of(data, protected_column) : ProtectedColumn{};
  GroupCheck check(data, protected_attribute, categorical_protected, protected_type);
  check.read(maj_min, kMajMin);
  check.raise_first();
  // A group's rows are those holding its value as it is: under a collation, "F" would filter in
  // the rows of "f" too. A decimal attribute is filtered and mapped as its double.
  data = read_as_values(data, names_read(protected_column, attribute_columns));
  py::list result;
  for (py::handle group : maj_min) {
    bool none = false;
    py::object read = spark_group(group, categorical_protected, protected_type, none);
    py::list group_list;
    group_list.append(spark_durations(data, read, protected_type));
    py::object sql_utils = global("SQLUtils");
    py::object condition =
        categorical_protected
            ? sql_utils.attr("get_cat_filter_query")(protected_column, "==", group_list)
            : sql_utils.attr("get_num_filter_query")(protected_column, group_list);
    if (spark_names) {
      py::object F = spark("F");
      if (none) {
        // A time finer than Spark's microsecond, which no row holds.
        condition = F.attr("lit")(false);
      } else if (!categorical_protected) {
        // A missing value lies in no range, whatever Spark makes of bounds past the column's type
        // (each side of the filter folds to a constant there, which a null would pass).
        condition =
            condition & F.attr("col")(glue::spark_column_ref(protected_column)).attr("isNotNull")();
      }
    }
    py::object group_df = data.attr("filter")(condition);
    py::list correlations;
    for (size_t i = 0; i < attributes.size(); ++i) {
      py::object column = attribute_columns[i];
      const char* operation = is_categorical(column) ? "get_mapping_for_categorical_corr_attr"
                                                     : "get_mapping_for_numerical_corr_attr";
      py::dict mapping;
      mapping[kFeature] = attributes[i];
      mapping[kValues] = cls.attr(operation)(group_df, column);
      correlations.append(mapping);
    }
    py::dict group_mapping;
    // pandas' NA stands for the group of missing values, None in results meant for JSON.
    group_mapping[kFeatureValue] =
        read.is_none() ? read : py::reinterpret_borrow<py::object>(group);
    group_mapping[kCorrelations] = correlations;
    result.append(group_mapping);
  }
  return result;
}

py::tuple find_correlated_maj_min(py::object cls, py::object training_data,
                                  py::object protected_attribute_details,
                                  py::object correlated_attributes) {
  glue::check_dict(protected_attribute_details, "protected_attribute_details");
  glue::check_list(correlated_attributes, "correlated_attributes");
  glue::check_spark_frame(training_data, "training_data");
  glue::check_column_names(correlated_attributes, "correlated_attributes");
  py::object start_time = now_millis();
  py::object protected_attribute = protected_attribute_details.attr("get")(kFeature);
  // An entry without "feature" names no column, which the selection below says; any other
  // value that is no text is the entry's fault, told before anything is logged.
  if (!protected_attribute.is_none()) {
    glue::check_column_names(py::make_tuple(protected_attribute), "protected_attribute_details");
  }
  py::object majority = protected_attribute_details.attr("get")(kMajority);
  py::object minority = protected_attribute_details.attr("get")(kMinority);
  glue::log_info(glue::import("logging").attr("getLogger")(),
                 glue::format(kMappingStartLog, protected_attribute));

  // Selected under the frame's own spellings, each column once, whose types the caller's names
  // are then looked up by. An entry without "feature" names no column.
  glue::SparkNames spark_names(training_data);
  py::list names;
  names.append(spark_names.resolve(protected_attribute, "protected_attribute_details", true));
  for (py::handle column :
       spark_names.resolve_all(correlated_attributes, "correlated_attributes")) {
    names.append(column);
  }
  py::list columns = unique(names);
  py::object reduced = training_data.attr("select")(glue::spark_column_refs(columns));
  // The attributes' types are read from their texts as they are, and decimals are doubles.
  reduced = read_as_values(reduced, columns);

  py::list categorical_columns;
  py::dict dtypes = py::dict(reduced.attr("dtypes"));
  for (py::handle item : dtypes.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (is_categorical_type(pair[1])) categorical_columns.append(pair[0]);
  }

  // Both sides' groups are told before either is mapped.
  const bool categorical_protected = glue::py_in(columns[0], categorical_columns);
  const ProtectedColumn column = protected_column_of(reduced, columns[0]);
  GroupCheck check(reduced, protected_attribute, categorical_protected, column);
  check.read(majority, glue::format(kDetailsSide, kMajority));
  check.read(minority, glue::format(kDetailsSide, kMinority));
  check.raise_first();
  py::object majority_mapping = cls.attr("find_maj_min_mapping")(
      reduced, protected_attribute, majority, correlated_attributes, categorical_columns);
  py::object minority_mapping = cls.attr("find_maj_min_mapping")(
      reduced, protected_attribute, minority, correlated_attributes, categorical_columns);
  glue::log_info(logger(),
                 glue::format(kMappingEndLog, protected_attribute, elapsed_seconds(start_time)));
  return py::make_tuple(majority_mapping, minority_mapping);
}

}  // namespace

PYBIND11_MODULE(proxy_search, m) {
  m.doc() =
      "ProxySearch and GroupMappers: correlated attributes of a protected attribute and their "
      "group mappings, on Spark frames.";
  // Spark is bound on first use (see guarded_imports.h); the fairness helpers are required.
  spark.install(m);
  m.attr("constants") = glue::import(kConstantsModule);
  m.attr("DateUtil") = glue::import(kDateUtilModule).attr("DateUtil");
  m.attr("get") = glue::import(kPythonUtilModule).attr("get");
  m.attr("SQLUtils") = glue::import(kSqlUtilsModule).attr("SQLUtils");
  glue::import("logging");
  glue::import("statistics");
  m.attr("logger") = glue::get_logger(kModule);

  m.attr("MODEL_ACCURACY_THRESHOLD") = 0.75;
  m.attr("CORRELATION_COEFFICIENT_THRESHOLD") = 0.15;
  m.attr("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD") = 0.6;
  m.attr("BINS_COUNT") = 10;

  glue::ClassBuilder search(m, "ProxySearch", py::tuple(), kProxySearchDoc);
  search
      .def_classmethod("find_correlated_attributes", &find_correlated_attributes, py::arg("cls"),
                       py::arg("training_data"), py::arg("model_details"),
                       py::arg("protected_attribute"), py::doc(kFindDoc))
      .def_classmethod("build_correlation_identification_model",
                       &build_correlation_identification_model, py::arg("cls"), py::arg("data"),
                       py::arg("features"), py::arg("categorical_features"),
                       py::arg("label_column"), py::doc(kBuildDoc))
      .def_classmethod("get_aggregate_coefficients", &get_aggregate_coefficients, py::arg("cls"),
                       py::arg("coefficient_matrix"), py::doc(kAggregateDoc));
  // Held for the module's lifetime: the process's, as no module is unloaded.
  py::object own = m.attr("ProxySearch").attr("__dict__")["build_correlation_identification_model"];
  own_builder = py::object(own.attr("__func__")).release().ptr();

  glue::ClassBuilder mappers(m, "GroupMappers", py::tuple(), kGroupMappersDoc);
  mappers
      .def_classmethod("find_correlated_maj_min", &find_correlated_maj_min, py::arg("cls"),
                       py::arg("training_data"), py::arg("protected_attribute_details"),
                       py::arg("correlated_attributes"), py::doc(kFindMajMinDoc))
      .def_classmethod("find_maj_min_mapping", &find_maj_min_mapping, py::arg("cls"),
                       py::arg("data"), py::arg("protected_attribute"), py::arg("maj_min"),
                       py::arg("correlated_attributes"), py::arg("categorical_columns"),
                       py::doc(kFindMappingDoc))
      .def_classmethod("get_mapping_for_categorical_corr_attr",
                       &get_mapping_for_categorical_corr_attr, py::arg("cls"), py::arg("spark_df"),
                       py::arg("correlated_attribute"), py::doc(kCategoricalDoc))
      .def_classmethod("get_mapping_for_numerical_corr_attr", &get_mapping_for_numerical_corr_attr,
                       py::arg("cls"), py::arg("spark_df"), py::arg("correlated_attribute"),
                       py::doc(kNumericalDoc))
      .def_classmethod("get_formatted_correlation_values", &get_formatted_correlation_values,
                       py::arg("cls"), py::arg("correlation_info"), py::doc(kFormattedDoc));
}

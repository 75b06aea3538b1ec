// What every source of the single_pass_miner module shares: the module's name, the texts of its
// partial results, constraints and logs, the getters' merge constants, its logging helpers and
// the null test both roads read categories with.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace vk::single_pass_miner {

namespace py = pybind11;
namespace glue = vk::pyglue;

inline constexpr const char* kModule = "vesk_kelo_utils.drift.batch.constraints.single_pass_miner";

inline constexpr glue::ModuleGlobals global(kModule);

// Rows of a chunk, on both roads.
inline constexpr Py_ssize_t kChunkRows = 10000;

// Partial result keys and contents.
inline constexpr const char* kValueSpanKey = "value_span_rule";
inline constexpr const char* kGroupedSpanKey = "grouped_span_rule";
inline constexpr const char* kPairFrequencyKey = "pair_frequency_rule";
inline constexpr const char* kSourceColumn = "source_column";
inline constexpr const char* kTargetColumn = "target_column";
inline constexpr const char* kRanges = "ranges";
inline constexpr const char* kIsInteger = "is_integer";
inline constexpr const char* kSrcUniqueCounts = "src_unique_counts";
inline constexpr const char* kTrgtUniqueCounts = "trgt_unique_counts";
inline constexpr const char* kActualJointCounts = "actual_joint_counts";
inline constexpr const char* kRowCount = "row_count";
inline constexpr const char* kCount = "count";
inline constexpr const char* kCounts = "counts";  // rows of a value_span_rule record
inline constexpr const char* kMin = "min";
inline constexpr const char* kMax = "max";
inline constexpr const char* kBucketColumn = "{}_buckets";

// Constraint contents.
inline constexpr const char* kRareCombinations = "rare_combinations";
inline constexpr const char* kSourceValue = "source_value";
inline constexpr const char* kTargetValues = "target_values";

// Merge constants of the getters.
inline constexpr double kCategoryProportionThreshold = 0.1;
inline constexpr std::int64_t kLowerThreshold = 2;
inline constexpr double kUpperFactor = 0.02;
inline constexpr double kRangeBuffer = 0.1;
inline constexpr double kDiscardShare = 0.005;

inline constexpr const char* kNotCounts =
    "counts must be the merged partition counts of this miner";

// Log texts.
inline constexpr const char* kInPartitionLog = "We are in partition function";
inline constexpr const char* kColumnsLog = "Columns: {}";
inline constexpr const char* kNotFoundLog = "{} not found in {}";
inline constexpr const char* kNumericPhase = "Numeric Range Constraints";
inline constexpr const char* kGroupedPhase = "Categorical-Numeric Range Constraints";
inline constexpr const char* kPairPhase = "Categorical-Categorical Distribution Constraints";
inline constexpr const char* kStartLog = "{}: Start, {}.";
inline constexpr const char* kCompleteLog = "{}: Complete, {}.";
inline constexpr const char* kValueSpanGetter = "Processing results for numeric range constraints";
inline constexpr const char* kGroupedGetter =
    "Processing results for categorical-numeric range constraints";
inline constexpr const char* kPairGetter =
    "Processing results for categorical-categorical distribution constraints";
inline constexpr const char* kColumnLog = "Processing constraint for column: {}";
inline constexpr const char* kColumnsPairLog = "Processing constraint for columns: {}, {}";

inline py::object logger() { return global("logger"); }

inline std::string now_iso() {
  return py::str(glue::import("datetime").attr("datetime").attr("now")().attr("isoformat")())
      .cast<std::string>();
}

inline void log_phase(const char* pattern, const char* phase) {
  glue::log_info(logger(), glue::format(pattern, phase, now_iso()));
}

inline bool debug_enabled() {
  return glue::truthy(logger().attr("isEnabledFor")(glue::import("logging").attr("DEBUG")));
}

inline bool is_na_scalar(PyObject* value) {
  // pandas.isna for what the fast paths do not know (pandas NA, NaT, numpy NaN scalars, ...).
  py::object answer = glue::import("pandas").attr("isna")(py::handle(value));
  return (PyBool_Check(answer.ptr()) ||
          glue::py_isinstance(answer, glue::import("numpy").attr("bool_"))) &&
         glue::truthy(answer);
}

// None and NaN are null, as in a data frame; texts, integers and booleans never are.
inline bool is_null(PyObject* value) {
  if (PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value)) return false;
  if (value == Py_None) return true;
  if (PyFloat_Check(value)) return std::isnan(PyFloat_AS_DOUBLE(value));
  if (PyUnicode_Check(value) || PyLong_Check(value)) return false;
  return is_na_scalar(value);
}

// A category as both roads key it: a float -0.0 is read as 0.0. The two zeros are one key of a
// mapping already; this makes them one text key too, whichever of them a chunk meets first.
inline py::object category_value(py::handle value) {
  if (PyFloat_Check(value.ptr()) && PyFloat_AS_DOUBLE(value.ptr()) == 0.0 &&
      std::signbit(PyFloat_AS_DOUBLE(value.ptr()))) {
    PyObject* zero = PyNumber_Absolute(value.ptr());  // 0.0 of the value's own float type
    if (zero == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(zero);
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace vk::single_pass_miner

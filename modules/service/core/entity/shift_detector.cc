// Drift detection model: a classifier that learns, from a record and the monitored (client)
// model's class probabilities for it, whether the client model's answer is right.
//
// Training scores the training data through the user's score function in batches, names the
// probability columns after their classes, balances the correctness target and fits a
// gradient-boosting classifier, tuned by a randomized search that reports every candidate.
// The trained object is pickled into the drift archive and scored at run time by `_predict`.
#include <pybind11/numpy.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vk/native/prob_rows.h"
#include "vk/pyglue/column_kinds.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/value_keys.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace value_keys = vk::pyglue::value_keys;
namespace column_kinds = vk::pyglue::column_kinds;
using namespace pybind11::literals;

namespace {

constexpr const char* kModuleName = "service.core.entity.shift_detector";
constexpr int kRandomState = 111;

// Version prefixes of scikit-learn whose estimators a stored model may hold. A plain text
// prefix test: "1.1.10" passes through "1.1.1".
constexpr const char* kSupportedSklearnPrefixes[] = {"0.24.", "1.0.",  "1.1.1",
                                                     "1.1.2", "1.1.3", "1.3.2"};
constexpr const char* kUnsupportedVersion = "Unsupported version {} of scikit-learn. Use 1.1.3.";

// Score output checks.
constexpr const char* kProbNotArray =
    "The probabilities output of score function is not of type numpy.ndarray.";
constexpr const char* kProbShape =
    "The shape of probabilities output of score function is {} but should be {}";
constexpr const char* kProbNotFloat =
    "The probabilities output of score function is of type `{}` which can not be cast to float.";
constexpr const char* kProbRange =
    "The probabilities output of score function does not lie between 0 and 1.";
constexpr const char* kPredNotArray =
    "The predictions output of score function is not of type numpy.ndarray.";
constexpr const char* kPredShape =
    "The shape of predictions output of score function is {} but should be {}";
constexpr const char* kPredCast =
    "The predictions output of score function is of type '{}' and can not be cast to training "
    "labels' type '{}'.";
constexpr const char* kPredClasses =
    "The model predictions {} are different from class names {} in the training data";

// Training.
constexpr const char* kInvalidScore =
    "The score function is invalid. Please send a valid function in input.";
constexpr const char* kNoRowsLeft =
    "There are no rows left in the training data after dropping missing values. "
    " Please fix the missing values in the training data.";
constexpr const char* kLabelsChanged =
    "The training labels {} do not match the labels {} after dropping missing values from "
    "training data.";
constexpr const char* kMissingLabelsDropped = "Dropped {} training rows whose label is missing.";
constexpr const char* kNoIncorrect =
    "There are no incorrect predictions from the client model. The client model seems to be "
    "over-fitted. Please retry this configuration after re-training client model.";
constexpr const char* kNoCorrect =
    "There are no correct predictions from the client model. The client model seems to be "
    "under-fitted. Please retry this configuration after re-training client model.";
constexpr const char* kUnseenCategory =
    "input_df column {!r} contains previously unseen labels: values that stand for none of the "
    "categories the model was trained on.";
constexpr const char* kBatchSizeBelowOne = "batch_size must be at least 1, got {!r}.";
constexpr const char* kBadArgType = "Argument '{}' has incorrect type (expected {}, got {})";

// Probability features, and the columns a prediction adds. Every name of the form
// "Probability of Class '<label>'" belongs to the model, whatever the label: which labels a
// model has is known only once it is trained, and a payload scored by an earlier model may hold
// labels this one has not.
constexpr const char* kProbabilityPrefix = "Probability of Class '";
constexpr const char* kProbabilitySuffix = "'";
constexpr const char* kGapColumn = "Probability Difference Between Top Two Classes";
constexpr const char* kPredictionColumn = "prediction";
constexpr const char* kConfidenceColumn = "prediction_confidence";
constexpr const char* kAnyLabel = "<label>";
constexpr const char* kReservedFeature =
    "feature_columns holds {!r}, a name the drift detection model reserves for the columns it "
    "adds: {}.";
constexpr const char* kReservedProbabilityColumn =
    "probability_column_name {!r} is a name the drift detection model reserves for the columns it "
    "adds: {}.";
constexpr const char* kReservedNames = "{!r} for any label, {!r}, {!r} and {!r}";
constexpr const char* kMissingLabel = "Missing Label ";
constexpr const char* kTooFewProbabilityColumns =
    "Probability features need at least two probability columns, got {}.";
constexpr const char* kProbabilityLabelMismatch =
    "The probabilities have {} columns but the training data has {} labels.";

// Progress bars.
constexpr const char* kScoringBar = "Scoring training dataframe...";
constexpr const char* kSearchBar = "Optimising Drift Detection Model...";

// Archive.
constexpr const char* kTarFailed =
    "There was a problem creating tar file for drift detection model.";
constexpr const char* kModelMember = "shift_detector.pkl";
constexpr const char* kPropertiesMember = "ddm_properties.json";
constexpr const char* kConstraintsMember = "data_drift_constraints.json";
constexpr const char* kVersionKey = "drift_model_version";
constexpr const char* kVersionValue = "scikit-learn-{}";
constexpr int kTempNameStem = 64;  // characters of the target's name kept in the temporary one

constexpr const char* kDriftStageDoc =
    "Enumerated type for different stages involved in drift model creation.";
constexpr const char* kDriftStages[] = {
    "READ_TRN_DATA",        "SCORE_SPLIT_TRN_DATA",         "SCORE_SPLIT_TEST_DATA",
    "CREATE_DRIFT_MODEL",   "CREATE_OPTIMIZED_DRIFT_MODEL", "STORE_DRIFT_MODEL",
    "DRIFT_MODEL_COMPLETE", "DRIFT_MODEL_TRAINING_FAILED",  "POORLY_TRAINED_DRIFT_MODEL"};

// scikit-learn reads a search's parameters from its constructor's signature; a C++ function has
// none of its own, so the signature is given as the text form the interpreter parses.
constexpr const char* kSearchInitDoc =
    "Randomized parameter search that evaluates one candidate at a time, reporting each to a "
    "progress bar and to the callback, which can stop the search.";

py::object np() { return glue::import("numpy"); }
py::object pd() { return glue::import("pandas"); }

[[noreturn]] void raise_drift(const std::string& message) {
  glue::raise(glue::module_attr(kModuleName, "DriftException"), py::make_tuple(message));
}

py::object stage_value(const char* member) {
  return glue::module_attr(kModuleName, "DriftModelStage").attr(member).attr("value");
}

py::object tqdm_bar(py::kwargs settings) { return glue::module_attr("tqdm", "tqdm")(**settings); }

// Labels held as texts are compared by their lower-cased text: objects (texts or mixed values),
// numpy's str, pandas' string dtypes (the str dtype of future.infer_string among them), pyarrow's
// strings and categories of any of these. The same texts compare alike whatever dtype holds them;
// numbers, booleans and times are compared by value.
bool text_typed(py::handle dtype) {
  return column_kinds::kind_of_dtype(dtype).kind == column_kinds::Kind::kText;
}

// The label vectors kept by a model (training labels) are numpy arrays; any other sequence is
// read as pandas reads it.
bool object_typed(py::handle labels) {
  if (py::isinstance<py::array>(labels)) return text_typed(labels.attr("dtype"));
  return text_typed(pd().attr("Series")(labels).attr("dtype"));
}

py::object lowered_text(py::handle value) { return py::str(value).attr("lower")(); }

// A float64 array whose memory holds exactly its elements, in C or Fortran order.
bool dense_float64(const py::array& array) {
  return array.dtype().is(py::dtype::of<double>()) &&
         (array.flags() & (py::array::c_style | py::array::f_style)) != 0;
}

// Rows per call of the score function; anything below 1 would never get through the frame.
Py_ssize_t checked_batch_size(py::handle batch_size) {
  PyObject* index = PyBool_Check(batch_size.ptr()) ? nullptr : PyNumber_Index(batch_size.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    glue::raise_type_error(
        py::str(kBadArgType)
            .format("batch_size", "int", py::type::of(batch_size).attr("__name__"))
            .cast<std::string>());
  }
  py::object as_int = py::reinterpret_steal<py::object>(index);
  if (as_int < py::int_(1)) glue::raise_value_error(glue::format(kBatchSizeBelowOne, batch_size));
  Py_ssize_t size = PyLong_AsSsize_t(as_int.ptr());
  if (size == -1 && PyErr_Occurred()) {
    // Larger than any frame can be: one batch holds everything.
    PyErr_Clear();
    size = PY_SSIZE_T_MAX;
  }
  return size;
}

// `first, second = result`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle result) {
  PyObject* iterator = PyObject_GetIter(result.ptr());
  if (iterator == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    glue::raise_type_error("cannot unpack non-iterable " +
                           py::type::of(result).attr("__name__").cast<std::string>() + " object");
  }
  py::iterator it = py::reinterpret_steal<py::iterator>(iterator);
  std::vector<py::object> items;
  for (int i = 0; i < 3; ++i) {
    PyObject* next = PyIter_Next(it.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(next));
  }
  if (items.size() > 2) glue::raise_value_error("too many values to unpack (expected 2)");
  if (items.size() < 2) {
    glue::raise_value_error("not enough values to unpack (expected 2, got " +
                            std::to_string(items.size()) + ")");
  }
  return {items[0], items[1]};
}

// ------------------------------------------------------------------------------------------
// ShiftDetector

void shift_detector_init(py::object self, py::object label_column, py::object feature_columns,
                         py::object categorical_columns) {
  py::object version = glue::module_attr("sklearn", "__version__");
  bool supported = false;
  for (const char* prefix : kSupportedSklearnPrefixes) {
    if (glue::truthy(version.attr("startswith")(prefix))) {
      supported = true;
      break;
    }
  }
  if (!supported) raise_drift(glue::format(kUnsupportedVersion, version));

  self.attr("label_column") = label_column;
  self.attr("feature_columns") = feature_columns;
  self.attr("categorical_columns") = categorical_columns;
  if (categorical_columns.is_none()) self.attr("categorical_columns") = py::list();
  self.attr("categorical_map") = py::dict();
  self.attr("training_labels") = py::list();
  self.attr("predicted_labels") = py::list();
  self.attr("ddm_features") = py::list();
  self.attr("dd_model") = py::none();
  self.attr("base_client_accuracy") = py::int_(0);
  self.attr("base_predicted_accuracy") = py::int_(0);
}

py::object validate_score_probabilities(py::object self, py::object probabilities,
                                        py::object expected_rows) {
  py::object numpy = np();
  if (!py::isinstance(probabilities, numpy.attr("ndarray"))) glue::raise_exception(kProbNotArray);
  py::tuple expected_shape = py::make_tuple(expected_rows, py::len(self.attr("training_labels")));
  py::object shape = probabilities.attr("shape");
  if (!shape.equal(expected_shape)) {
    glue::raise_exception(glue::format(kProbShape, shape, expected_shape));
  }

  py::object converted;
  try {
    converted = probabilities.attr("astype")(numpy.attr("float64"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    glue::raise_exception_from_context(
        glue::format(kProbNotFloat, probabilities.attr("dtype").attr("name")), e);
  }

  bool within;
  py::array array = py::reinterpret_borrow<py::array>(converted);
  if (dense_float64(array)) {
    std::span<const double> values(static_cast<const double*>(array.data()),
                                   static_cast<std::size_t>(array.size()));
    py::gil_scoped_release release;
    within = vk::native::AllWithinUnitInterval(values);
  } else {
    // ((converted >= 0) & (converted <= 1)).all()
    py::object low = converted.attr("__ge__")(0);
    py::object high = converted.attr("__le__")(1);
    within = glue::truthy(low.attr("__and__")(high).attr("all")());
  }
  if (!within) glue::raise_exception(kProbRange);
  return converted;
}

py::object validate_score_predictions(py::object self, py::object predictions,
                                      py::object expected_rows) {
  py::object numpy = np();
  if (!py::isinstance(predictions, numpy.attr("ndarray"))) glue::raise_exception(kPredNotArray);
  py::tuple expected_shape = py::make_tuple(expected_rows);
  py::object shape = predictions.attr("shape");
  if (!shape.equal(expected_shape)) {
    glue::raise_exception(glue::format(kPredShape, shape, expected_shape));
  }

  py::object training_labels = self.attr("training_labels");
  py::object classnames_dtype = numpy.attr("array")(training_labels).attr("dtype").attr("name");
  if (classnames_dtype.equal(py::str("object"))) classnames_dtype = py::str("str");
  py::object predictions_dtype = predictions.attr("dtype").attr("name");

  py::object converted;
  try {
    converted = predictions.attr("astype")(classnames_dtype);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    glue::raise_exception_from_context(glue::format(kPredCast, predictions_dtype, classnames_dtype),
                                       e);
  }

  if (py::len(training_labels) > 0) {
    py::object predicted_classes = numpy.attr("unique")(converted);
    bool known = true;
    if (object_typed(training_labels)) {
      py::set label_texts;
      for (py::handle label : training_labels) label_texts.add(lowered_text(label));
      for (py::handle predicted : predicted_classes) {
        if (!label_texts.contains(lowered_text(predicted))) {
          known = false;
          break;
        }
      }
    } else {
      for (py::handle predicted : predicted_classes) {
        int found = PySequence_Contains(training_labels.ptr(), predicted.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 0) {
          known = false;
          break;
        }
      }
    }
    if (!known) {
      raise_drift(glue::format(kPredClasses, predicted_classes,
                               glue::import("builtins").attr("list")(training_labels)));
    }
  }
  return converted;
}

py::str probability_column(py::handle label) {
  return py::str(py::str(kProbabilityPrefix) + py::str("{}").format(label) +
                 py::str(kProbabilitySuffix));
}

// A name under which the model writes a column of its own into a scored frame.
bool reserved_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  for (const char* exact : {kGapColumn, kPredictionColumn, kConfidenceColumn}) {
    if (PyUnicode_CompareWithASCIIString(name.ptr(), exact) == 0) return true;
  }
  py::str prefix(kProbabilityPrefix), suffix(kProbabilitySuffix);
  const Py_ssize_t length = PyUnicode_GetLength(name.ptr());
  // The prefix's closing quote is no suffix: "Probability of Class '" names no label.
  if (static_cast<std::size_t>(length) < py::len(prefix) + py::len(suffix)) return false;
  const Py_ssize_t starts = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, length, -1);
  const Py_ssize_t ends = PyUnicode_Tailmatch(name.ptr(), suffix.ptr(), 0, length, 1);
  if (starts < 0 || ends < 0) throw py::error_already_set();
  return starts == 1 && ends == 1;
}

[[noreturn]] void raise_reserved(const char* message, py::handle name) {
  py::object names = py::str(kReservedNames)
                         .format(probability_column(py::str(kAnyLabel)), kGapColumn,
                                 kPredictionColumn, kConfidenceColumn);
  glue::raise_value_error(glue::format(message, name, names));
}

py::object get_probability_dataframe(py::object self, py::object probabilities) {
  py::list columns;
  for (py::handle label : self.attr("predicted_labels")) columns.append(probability_column(label));
  // frame = pd.DataFrame(probabilities, columns=[...])
  py::object frame = pd().attr("DataFrame")(probabilities, "columns"_a = columns);

  py::array array = np().attr("asarray")(probabilities);
  if (array.ndim() != 2 || array.shape(1) < 2) {
    glue::raise_value_error(
        glue::format(kTooFewProbabilityColumns, py::int_(array.ndim() == 2 ? array.shape(1) : 1)));
  }
  py::object gap;
  if (dense_float64(array) && (array.flags() & py::array::c_style) != 0) {
    std::span<const double> values(static_cast<const double*>(array.data()),
                                   static_cast<std::size_t>(array.size()));
    const auto cols = static_cast<std::size_t>(array.shape(1));
    std::vector<double> gaps;
    {
      py::gil_scoped_release release;
      gaps = vk::native::TopTwoGap(values, cols);
    }
    gap = py::array_t<double>(static_cast<py::ssize_t>(gaps.size()), gaps.data());
  } else {
    // ordered = np.sort(probabilities, axis=1); gap = ordered[:, -1] - ordered[:, -2]
    py::object ordered = np().attr("sort")(array, "axis"_a = 1);
    py::object top = ordered[py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1)];
    py::object second = ordered[py::make_tuple(py::slice(py::none(), py::none(), py::none()), -2)];
    gap = top.attr("__sub__")(second);
  }
  frame[py::str(kGapColumn)] = gap;
  return frame;
}

py::object get_predicted_labels(py::object self, py::object probabilities, py::object predictions) {
  py::object training_labels = self.attr("training_labels");
  const std::size_t n = py::len(training_labels);
  // Labels held as texts are matched by lower-cased text, as the score output check matches them: a
  // prediction "yes" stands for the training label "Yes".
  const bool by_text = n > 0 && object_typed(training_labels);
  auto key = [by_text](py::handle value) -> py::object {
    return by_text ? lowered_text(value) : py::reinterpret_borrow<py::object>(value);
  };

  py::array_t<double, py::array::c_style> matrix =
      np().attr("ascontiguousarray")(probabilities, "dtype"_a = np().attr("float64"));
  if (matrix.ndim() != 2 || static_cast<std::size_t>(matrix.shape(1)) != n) {
    glue::raise_value_error(glue::format(kProbabilityLabelMismatch,
                                         py::int_(matrix.ndim() == 2 ? matrix.shape(1) : 0),
                                         py::int_(n)));
  }
  const auto rows = static_cast<std::size_t>(matrix.shape(0));

  std::vector<py::object> slots(n);  // null: empty slot
  std::vector<py::object> slot_keys(n);
  auto is_placed = [&](const py::object& k) {
    for (const auto& placed : slot_keys) {
      if (placed && glue::same_or_eq(placed, k)) return true;
    }
    return false;
  };

  for (std::size_t r = 0; r < rows; ++r) {
    std::span<const double> row(matrix.data(r, 0), n);
    std::optional<std::size_t> top = vk::native::UniqueArgmax(row);
    if (!top) continue;
    py::object predicted = predictions[py::int_(r)];
    py::object predicted_key = key(predicted);
    if (!is_placed(predicted_key)) {
      slots[*top] = predicted;
      slot_keys[*top] = predicted_key;
    }
    std::size_t empty = 0, empty_at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!slots[i]) {
        ++empty;
        empty_at = i;
      }
    }
    if (empty == 1) {
      // The last column belongs to the one label no column holds yet; taken in training-label
      // order so that the same data always names the columns alike.
      for (py::handle label : training_labels) {
        py::object label_key = key(label);
        if (!is_placed(label_key)) {
          slots[empty_at] = py::reinterpret_borrow<py::object>(label);
          slot_keys[empty_at] = label_key;
          break;
        }
      }
      break;
    }
  }

  py::list result;
  py::object uuid4 = glue::module_attr("uuid", "uuid4");
  for (auto& slot : slots) {
    if (slot) {
      result.append(slot);
    } else {
      result.append(py::str(kMissingLabel) + py::str(uuid4()));
    }
  }
  return result;
}

py::object balance_data(py::object /*self*/, py::object train, py::object train_y) {
  py::object pandas = pd();
  py::object concat = pandas.attr("concat");
  const std::size_t num_correct = py::len(train_y[train_y.attr("__eq__")(1)]);
  const std::size_t num_incorrect = py::len(train_y[train_y.attr("__eq__")(0)]);
  if (num_incorrect == 0) raise_drift(kNoIncorrect);
  if (num_correct == 0) raise_drift(kNoCorrect);

  int minority;
  std::size_t majority_count, minority_count;
  if (num_correct > num_incorrect) {
    minority = 0;
    majority_count = num_correct;
    minority_count = num_incorrect;
  } else {
    minority = 1;
    majority_count = num_incorrect;
    minority_count = num_correct;
  }
  // supplemental_set = train.iloc[train_y[train_y == minority].index]
  py::object minority_index = train_y[train_y.attr("__eq__")(minority)].attr("index");
  py::object supplemental_set = train.attr("iloc")[minority_index];
  // supplemental_set_y = pd.Series([minority] * len(supplemental_set))
  py::list minority_targets;
  for (std::size_t i = 0, m = py::len(supplemental_set); i < m; ++i) {
    minority_targets.append(minority);
  }
  py::object supplemental_set_y = pandas.attr("Series")(minority_targets);
  const std::size_t repeat_num = majority_count / minority_count;
  const std::size_t remaining_num = majority_count - minority_count * repeat_num;

  // Two draws from numpy's global generator, rows first, then the (constant) targets.
  py::object new_train =
      concat(py::make_tuple(train, supplemental_set.attr("sample")(remaining_num)), "axis"_a = 0,
             "ignore_index"_a = true);
  py::object new_train_y =
      concat(py::make_tuple(train_y, supplemental_set_y.attr("sample")(remaining_num)),
             "axis"_a = 0, "ignore_index"_a = true);
  if (repeat_num > 1) {
    py::list frames, targets;
    frames.append(new_train);
    targets.append(new_train_y);
    for (std::size_t i = 1; i < repeat_num; ++i) {
      frames.append(supplemental_set);
      targets.append(supplemental_set_y);
    }
    new_train = concat(frames, "axis"_a = 0, "ignore_index"_a = true);
    new_train_y = concat(targets, "axis"_a = 0, "ignore_index"_a = true);
  }
  return py::make_tuple(new_train, new_train_y);
}

// Categorical columns get the position of each value's category among the stored classes, the
// code the label encoder gave it at training. A payload decoded by someone else often holds a
// category in another type than the training frame ("True" for True, "10" or 10.0 for 10): the
// shared key reading decides which class a value stands for, so a text can never take another
// class's code. The column is replaced as a whole, so frames whose column dtype cannot hold
// integer codes (a pandas categorical, for one) encode like any other.
std::vector<std::int32_t> category_codes(const value_keys::KeyTable& table, py::object column) {
  const std::string kind = py::str(column.attr("dtype").attr("kind")).cast<std::string>();
  if (kind != "M" && kind != "m") return table.codes(column);
  // Dates and durations are read one new Timestamp at a time: each distinct one is read once.
  // codes, uniques = pd.factorize(column)
  py::tuple factorized(pd().attr("factorize")(column));
  const auto positions =
      glue::ensure_array<std::int64_t, py::array::c_style | py::array::forcecast>(factorized[0]);
  const std::vector<std::int32_t> unique_codes = table.codes(factorized[1]);
  std::vector<std::int32_t> codes(static_cast<std::size_t>(positions.size()), -1);
  const std::int64_t* at = positions.data();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (at[i] >= 0) codes[i] = unique_codes[static_cast<std::size_t>(at[i])];
  }
  return codes;
}

void encode_categoricals(py::handle self, py::object frame) {
  py::object categorical_map = self.attr("categorical_map");
  py::object index = pd().attr("Index");
  py::object infer_dtype = glue::module_attr("pandas.api.types", "infer_dtype");
  for (py::handle name : self.attr("categorical_columns")) {
    // Read through an Index: stored date classes come out as Timestamps, whose text is the one
    // a payload's dates are read by. Texts stay objects: pandas' future string inference would
    // hand them to pyarrow, which refuses a lone surrogate.
    py::object classes = categorical_map[name];
    const bool texts = py::str(infer_dtype(classes, "skipna"_a = true)).equal(py::str("string"));
    value_keys::KeyTable table(texts ? index(classes, "dtype"_a = py::dtype("O")) : index(classes));
    const std::vector<std::int32_t> codes = category_codes(table, frame[name]);
    py::array_t<std::int64_t> encoded(static_cast<py::ssize_t>(codes.size()));
    std::int64_t* out = encoded.mutable_data();
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] < 0) glue::raise_value_error(glue::format(kUnseenCategory, name));
      out[i] = codes[i];
    }
    frame[name] = encoded;
  }
}

// The output frame: the payload with the probability features added. A payload column under a
// name the model writes (from an earlier prediction, or the caller's) is the model's: the first
// one under each name this model computes keeps its place and gets the new values, any other is
// dropped, so a frame predicted once and handed back comes out as it went in. A feature the
// model reads is the caller's (a model stored before such names were refused may have one).
py::object scored_frame(const py::object& frame, const py::object& features,
                        const py::object& feature_columns) {
  py::set own(features.attr("columns"));
  own.add(kPredictionColumn);
  own.add(kConfidenceColumn);
  py::set read(feature_columns);
  py::set seen;
  py::list kept, replaced, added;
  Py_ssize_t position = 0;
  for (py::handle name : frame.attr("columns")) {
    if (!reserved_name(name) || (read.contains(name) && !own.contains(name))) {
      kept.append(position);
    } else if (own.contains(name) && !seen.contains(name)) {
      seen.add(name);
      kept.append(position);
    }
    ++position;
  }
  for (py::handle name : features.attr("columns")) {
    if (seen.contains(name)) {
      replaced.append(name);
    } else {
      added.append(name);
    }
  }

  if (replaced.empty() && py::len(kept) == static_cast<std::size_t>(position)) {
    return pd().attr("concat")(py::make_tuple(frame.attr("copy")(), features), "axis"_a = 1);
  }
  py::object output =
      frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), kept)].attr(
          "copy")();
  for (py::handle name : replaced) output[name] = features[name];
  if (added.empty()) return output;
  return pd().attr("concat")(py::make_tuple(output, features[added]), "axis"_a = 1);
}

py::object predict(py::object self, py::object input_df, py::object probability_column_name) {
  // Its values would make way for the model's own column: a frame predicted once could not be
  // predicted again.
  if (reserved_name(probability_column_name)) {
    raise_reserved(kReservedProbabilityColumn, probability_column_name);
  }
  py::object pandas = pd();
  py::object feature_columns = self.attr("feature_columns");
  // frame = input_df.dropna(subset=self.feature_columns); frame.reset_index(drop=True,
  // inplace=True)
  py::object frame = input_df.attr("dropna")("subset"_a = feature_columns);
  frame.attr("reset_index")("drop"_a = true, "inplace"_a = true);
  py::object encoded = frame.attr("copy")();
  encode_categoricals(self, encoded);

  py::object probabilities = np().attr("stack")(encoded[probability_column_name]);
  py::object features = self.attr("_get_probability_dataframe")(probabilities);
  // Only the features go in beside the probability features: a payload column under one of
  // their names must not stand twice in the classifier's input.
  py::object model_input =
      pandas.attr("concat")(py::make_tuple(encoded[feature_columns], features), "axis"_a = 1);
  py::object output = scored_frame(frame, features, feature_columns);

  py::object model = self.attr("dd_model");
  py::object ddm_features = self.attr("ddm_features");
  output[kPredictionColumn] = model.attr("predict")(model_input[ddm_features]);
  output[kConfidenceColumn] =
      model.attr("predict_proba")(model_input[ddm_features]).attr("max")("axis"_a = 1);
  return output;
}

py::object split_and_score(py::object self, py::object score, py::object input_df,
                           py::object batch_size, py::object progress_bar) {
  const Py_ssize_t size = checked_batch_size(batch_size);
  const Py_ssize_t rows = static_cast<Py_ssize_t>(py::len(input_df));
  py::object bar = tqdm_bar(py::dict(
      "total"_a = rows, "desc"_a = kScoringBar, "file"_a = glue::module_attr("sys", "stdout"),
      "unit"_a = "rows", "dynamic_ncols"_a = true, "disable"_a = !glue::truthy(progress_bar)));
  py::object validate_probabilities = self.attr("_validate_score_probabilities");
  py::object validate_predictions = self.attr("_validate_score_predictions");
  // Batches are kept and joined once at the end: stacking after every batch is quadratic.
  py::list probability_parts, prediction_parts;
  try {
    Py_ssize_t start = 0;
    Py_ssize_t end = rows < size ? rows : size;
    while (start < rows) {
      py::object batch = input_df.attr("iloc")[py::slice(start, end, 1)];
      auto [probability_array, prediction_vector] = unpack_pair(score(batch));
      py::int_ expected_rows(end - start);
      probability_parts.append(validate_probabilities(probability_array, expected_rows));
      prediction_parts.append(validate_predictions(prediction_vector, expected_rows));
      bar.attr("update")("n"_a = end - start);
      start = end;
      end = rows - end < size ? rows : end + size;
    }
  } catch (...) {
    bar.attr("close")();
    throw;
  }
  bar.attr("close")();

  if (probability_parts.empty()) return py::make_tuple(py::none(), py::none());
  if (probability_parts.size() == 1) {
    return py::make_tuple(probability_parts[0], prediction_parts[0]);
  }
  return py::make_tuple(np().attr("vstack")(probability_parts),
                        np().attr("hstack")(prediction_parts));
}

// The comparison side of the correctness target: labels held as texts become lower-cased text,
// whatever their values (ints and booleans in an object column included), others are compared as
// they are.
py::object comparable(py::object values, bool by_text) {
  if (!by_text) return values;
  // pd.Series(values).astype(str).str.lower()
  return pd()
      .attr("Series")(values)
      .attr("astype")(py::str().get_type())
      .attr("str")
      .attr("lower")();
}

py::dict search_space() {
  py::object numpy = np();
  py::object builtins = glue::import("builtins");
  py::dict parameters;
  parameters["learning_rate"] = builtins.attr("list")(py::make_tuple(0.1, 0.15, 0.2));
  parameters["min_samples_split"] = numpy.attr("linspace")(0.005, 0.01, 5);
  parameters["min_samples_leaf"] = numpy.attr("linspace")(0.0005, 0.001, 5);
  parameters["max_leaf_nodes"] = builtins.attr("list")(builtins.attr("range")(3, 12, 2));
  parameters["max_features"] = builtins.attr("list")(py::make_tuple("log2", "sqrt"));
  parameters["subsample"] = numpy.attr("linspace")(0.3, 0.9, 6);
  parameters["n_estimators"] = builtins.attr("range")(100, 401, 50);
  return parameters;
}

void generate(py::object self, py::object score, py::object input_df, py::object optimise,
              py::object callback, py::object progress_bar, py::object batch_size) {
  if (!glue::truthy(score)) glue::raise_exception(kInvalidScore);
  checked_batch_size(batch_size);
  const bool report = glue::truthy(callback);
  py::object numpy = np();
  py::object pandas = pd();
  py::object label_column = self.attr("label_column");
  py::object feature_columns = self.attr("feature_columns");
  // A feature under a name of the model's own columns would stand twice in the model's input,
  // and no prediction could be made with it.
  // Training selects the features with pandas, which takes any list-like of names (an Index, an
  // array, a Series's values, ...) and a text as one name. A one-shot iterator is left alone:
  // reading it here would use it up before training reads it.
  const bool listed =
      PyList_Check(feature_columns.ptr()) || PyTuple_Check(feature_columns.ptr()) ||
      (glue::truthy(glue::module_attr("pandas.api.types", "is_list_like")(feature_columns)) &&
       !glue::truthy(glue::module_attr("pandas.api.types", "is_iterator")(feature_columns)));
  for (py::handle name :
       listed ? glue::snapshot(feature_columns) : py::make_tuple(feature_columns)) {
    if (reserved_name(name)) raise_reserved(kReservedFeature, name);
  }

  // A row without a label can be neither a class nor a target: it is left out.
  py::object has_label = input_df[label_column].attr("notna")();
  py::object labelled = glue::truthy(has_label.attr("all")()) ? input_df : input_df[has_label];
  const std::size_t unlabelled = py::len(input_df) - py::len(labelled);
  if (unlabelled > 0) {
    glue::log_info(glue::module_attr(kModuleName, "logger"),
                   glue::format(kMissingLabelsDropped, py::int_(unlabelled)));
  }

  py::object all_labels = numpy.attr("unique")(labelled[label_column]);
  py::object new_input = labelled.attr("dropna")("subset"_a = feature_columns);
  if (py::len(new_input) == 0) raise_drift(kNoRowsLeft);
  py::object train_df = new_input[feature_columns];
  py::object train_y_df = new_input[label_column];
  self.attr("training_labels") = numpy.attr("unique")(train_y_df);
  py::object training_labels = self.attr("training_labels");
  if (py::len(training_labels) != py::len(all_labels)) {
    raise_drift(glue::format(kLabelsChanged, all_labels, training_labels));
  }

  py::object categorical_map = self.attr("categorical_map");
  for (py::handle name : self.attr("categorical_columns")) {
    py::object encoder = glue::module_attr("sklearn.preprocessing", "LabelEncoder")();
    categorical_map[name] = encoder.attr("fit")(train_df[name]).attr("classes_");
  }

  py::tuple split = glue::module_attr("sklearn.model_selection", "train_test_split")(
      train_df, train_y_df, "test_size"_a = 0.2, "stratify"_a = train_y_df,
      "random_state"_a = kRandomState);
  train_df = split[0];
  py::object test_df = split[1];
  train_y_df = split[2];
  py::object test_y_df = split[3];
  for (py::handle part : {train_df, test_df, train_y_df, test_y_df}) {
    part.attr("reset_index")("drop"_a = true, "inplace"_a = true);
  }

  if (report) callback(stage_value("SCORE_SPLIT_TRN_DATA"));
  py::tuple train_scored = self.attr("_split_and_score")(score, train_df, batch_size, progress_bar);
  py::object train_probabilities = train_scored[0];
  py::object train_predictions = train_scored[1];
  self.attr("predicted_labels") =
      self.attr("_get_predicted_labels")(train_probabilities, train_predictions);

  encode_categoricals(self, train_df);
  py::object ddm_train = pandas.attr("concat")(
      py::make_tuple(train_df, self.attr("_get_probability_dataframe")(train_probabilities)),
      "axis"_a = 1);
  self.attr("ddm_features") = glue::import("builtins").attr("list")(ddm_train.attr("columns"));

  const bool by_text = text_typed(train_y_df.attr("dtype"));
  py::object matches =
      comparable(train_predictions, by_text).attr("__eq__")(comparable(train_y_df, by_text));
  py::object ddm_train_y = pandas.attr("Series")(matches).attr("astype")("int64");

  py::tuple balanced = self.attr("_balance_data")(ddm_train, ddm_train_y);
  ddm_train = balanced[0];
  ddm_train_y = balanced[1];

  py::object classifier_type = glue::module_attr("sklearn.ensemble", "GradientBoostingClassifier");
  if (glue::truthy(optimise)) {
    py::dict parameters = search_space();
    py::dict model_params("random_state"_a = kRandomState, "verbose"_a = 0);
    py::dict randomized_params;
    randomized_params["n_iter"] = 40;
    randomized_params["scoring"] = "f1";
    randomized_params["n_jobs"] = -1;
    randomized_params["cv"] = glue::module_attr("sklearn.model_selection", "StratifiedKFold")(
        "n_splits"_a = 3, "shuffle"_a = true, "random_state"_a = kRandomState);
    randomized_params["verbose"] = 0;
    randomized_params["random_state"] = kRandomState;
    randomized_params["return_train_score"] = true;
    randomized_params["callback"] = callback;
    randomized_params["progress_bar"] = progress_bar;
    randomized_params["model_stage"] = stage_value("CREATE_OPTIMIZED_DRIFT_MODEL");
    py::object classifier = classifier_type(**model_params);
    py::object clf = glue::module_attr(kModuleName, "CustomRandomSearch")(classifier, parameters,
                                                                          **randomized_params);
    clf.attr("fit")(ddm_train, ddm_train_y);
    self.attr("dd_model") = clf.attr("best_estimator_");
  } else {
    const std::size_t cells = py::len(ddm_train) * py::len(ddm_train.attr("columns"));
    const double learning_rate = cells < 1000000 ? 0.05 : 0.1;
    py::dict initial_parameters("random_state"_a = kRandomState, "learning_rate"_a = learning_rate,
                                "n_estimators"_a = 1500, "verbose"_a = 0, "n_iter_no_change"_a = 5,
                                "min_samples_split"_a = 0.005, "min_samples_leaf"_a = 0.0005,
                                "max_leaf_nodes"_a = 10);
    if (report) callback(stage_value("CREATE_DRIFT_MODEL"));
    self.attr("dd_model") = classifier_type(**initial_parameters);
    self.attr("dd_model").attr("fit")(ddm_train, ddm_train_y);
  }

  if (report) callback(stage_value("SCORE_SPLIT_TEST_DATA"));
  py::tuple test_scored = self.attr("_split_and_score")(score, test_df, batch_size, progress_bar);
  py::object test_probabilities = test_scored[0];
  py::object test_predictions = test_scored[1];
  if (by_text) {
    test_predictions = comparable(test_predictions, true);
    test_y_df = comparable(test_y_df, true);
  }
  self.attr("base_client_accuracy") =
      glue::module_attr("sklearn.metrics", "accuracy_score")(test_y_df, test_predictions);

  py::object ddm_test = pandas.attr("concat")(
      py::make_tuple(test_df, self.attr("_get_probability_dataframe")(test_probabilities)),
      "axis"_a = 1);
  encode_categoricals(self, ddm_test);
  py::object ddm_test_predictions = self.attr("dd_model").attr("predict")(ddm_test);
  self.attr("base_predicted_accuracy") =
      ddm_test_predictions.attr("sum")().attr("__truediv__")(py::len(ddm_test_predictions));
}

// ------------------------------------------------------------------------------------------
// Archive

bool archive_error(const py::error_already_set& e) {
  return e.matches(PyExc_OSError) || e.matches(glue::module_attr("pickle", "PickleError")) ||
         e.matches(glue::module_attr("tarfile", "TarError"));
}

py::object json_bytes(py::handle value) {
  return glue::module_attr("json", "dumps")(value, "indent"_a = 4).attr("encode")("utf-8");
}

// Permission bits of an existing regular file at `target`, none otherwise.
std::optional<long> regular_file_mode(const py::object& os, const py::object& target) {
  py::object status;
  try {
    status = os.attr("stat")(target);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return std::nullopt;
  }
  const long mode = status.attr("st_mode").cast<long>();
  if (!S_ISREG(mode)) return std::nullopt;
  return mode & 07777;
}

// Writes the members into a temporary file beside the target and renames it over the target
// only once the archive is complete, so a failed write leaves an earlier archive intact.
void write_archive(py::object file_name,
                   const std::vector<std::pair<const char*, py::object>>& members) {
  py::object os = glue::import("os");
  py::object path = os.attr("path");
  py::object target = os.attr("fsdecode")(file_name);
  // Opening the target for writing would have gone through a link to the file it names; the
  // rename must land on that file too, not replace the link.
  py::object destination = path.attr("realpath")(target);
  py::object directory = path.attr("dirname")(destination);
  py::object base = path.attr("basename")(destination);
  // The temporary name carries only the start of the target's name: a target name near the
  // file system's length limit must not make the temporary one too long to create.
  py::object tmp_name = py::str(".{}.{}.tmp")
                            .format(base[py::slice(0, kTempNameStem, 1)],
                                    glue::module_attr("uuid", "uuid4")().attr("hex"));
  py::object tmp = glue::truthy(directory) ? path.attr("join")(directory, tmp_name) : tmp_name;

  long flags = os.attr("O_WRONLY").cast<long>() | os.attr("O_CREAT").cast<long>() |
               os.attr("O_EXCL").cast<long>() |
               py::getattr(os, "O_CLOEXEC", py::int_(0)).cast<long>();
  py::object fd = os.attr("open")(tmp, flags, 0666);
  try {
    py::object file = os.attr("fdopen")(fd, "wb");
    try {
      // Rewriting an archive in place kept its permission bits; the replacement keeps them too,
      // so an archive its owner made private does not become readable by others.
      if (std::optional<long> mode = regular_file_mode(os, destination)) {
        os.attr("fchmod")(file.attr("fileno")(), *mode);
      }
      // The target's name goes into the gzip header, as if the target had been written directly.
      py::object tar = glue::module_attr("tarfile", "open")("name"_a = target, "mode"_a = "w:gz",
                                                            "fileobj"_a = file);
      try {
        for (const auto& [name, content] : members) {
          py::object info = glue::module_attr("tarfile", "TarInfo")(name);
          info.attr("size") = py::len(content);
          tar.attr("addfile")(info, glue::module_attr("io", "BytesIO")(content));
        }
      } catch (...) {
        tar.attr("close")();
        throw;
      }
      tar.attr("close")();
      file.attr("flush")();
      os.attr("fsync")(file.attr("fileno")());
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    os.attr("replace")(tmp, destination);
  } catch (py::error_already_set&) {
    try {
      os.attr("unlink")(tmp);
    } catch (py::error_already_set& cleanup) {
      if (!cleanup.matches(PyExc_OSError)) throw;
    }
    throw;
  }
}

void create_model_tar(py::object shift_detector, py::object constraints, py::object ddm_properties,
                      py::object path_prefix, py::object file_name) {
  try {
    glue::module_attr("os", "makedirs")(path_prefix, "exist_ok"_a = true);

    std::vector<std::pair<const char*, py::object>> members;
    if (glue::truthy(shift_detector)) {
      members.emplace_back(kModelMember, glue::module_attr("pickle", "dumps")(shift_detector));
    }
    py::object properties = ddm_properties.is_none() ? py::dict() : ddm_properties;
    properties[py::str(kVersionKey)] =
        py::str(kVersionValue).format(glue::module_attr("sklearn", "__version__"));
    members.emplace_back(kPropertiesMember, json_bytes(properties));
    if (glue::truthy(constraints)) {
      members.emplace_back(kConstraintsMember, json_bytes(constraints));
    }

    write_archive(file_name, members);
  } catch (py::error_already_set& e) {
    if (!archive_error(e)) throw;
    glue::raise_exception_from_context(kTarFailed, e);
  }
}

// ------------------------------------------------------------------------------------------
// CustomRandomSearch

void search_init(py::object self, py::object estimator, py::object param_distributions,
                 py::object progress_bar, py::object callback, py::object n_iter,
                 py::object scoring, py::object n_jobs, py::object refit, py::object cv,
                 py::object verbose, py::object pre_dispatch, py::object random_state,
                 py::object error_score, py::object return_train_score, py::object model_stage) {
  self.attr("param_distributions") = param_distributions;
  self.attr("n_iter") = n_iter;
  self.attr("random_state") = random_state;
  self.attr("progress_bar") = progress_bar;
  self.attr("callback") = callback;
  self.attr("model_stage") = model_stage;
  glue::module_attr("sklearn.model_selection", "RandomizedSearchCV")
      .attr("__init__")(self, "estimator"_a = estimator,
                        "param_distributions"_a = self.attr("param_distributions"),
                        "n_iter"_a = self.attr("n_iter"),
                        "random_state"_a = self.attr("random_state"), "scoring"_a = scoring,
                        "n_jobs"_a = n_jobs, "refit"_a = refit, "cv"_a = cv, "verbose"_a = verbose,
                        "pre_dispatch"_a = pre_dispatch, "error_score"_a = error_score,
                        "return_train_score"_a = return_train_score);
}

// ------------------------------------------------------------------------------------------
// CustomRandomSearch: fold fits run ahead of the reports
//
// Handing the evaluator one candidate at a time leaves the worker pool idle at each candidate's
// slowest fold. Instead the fold fits of the coming candidates are kept in flight, one per
// worker, while the candidates are still taken, reported and possibly stopped one by one, in
// order: a candidate's fold results join the search's results only at its turn, and a stop drops
// every fit beyond it. The callback calls, the evaluated candidates, the ranking and the refit
// are those of one-at-a-time evaluation; only when the fits run changes.
//
// The fits are the library's own (`_fit_and_score` with the evaluator's data, splitter, cloned
// estimator and settings, read from the evaluator's closure); whatever this road cannot do
// exactly as the evaluator would is left to the evaluator, one candidate at a time.

// The names the library's evaluator closes over that this road reads or extends.
constexpr const char* kEvaluatorCells[] = {"X",
                                           "y",
                                           "groups",
                                           "cv_orig",
                                           "n_splits",
                                           "base_estimator",
                                           "fit_and_score_kwargs",
                                           "all_candidate_params",
                                           "all_out",
                                           "all_more_results",
                                           "results",
                                           "self"};

// Pools whose workers run in this machine's processes or threads, where this module is importable
// for the fold task; anything else (a cluster) keeps to the evaluator.
constexpr const char* kLocalBackends[] = {"LokyBackend", "MultiprocessingBackend",
                                          "ThreadingBackend"};

constexpr const char* kValidation = "sklearn.model_selection._validation";

// The pool's fold task: `_fit_and_score` that answers None instead of raising. A fit that fails
// ahead of its turn must not abort the pool the evaluator shares, nor surface before the
// candidates reported in front of it; the evaluator evaluates that candidate itself at its turn
// and meets the error there. A task marked `dropped` before it reaches a worker (the pool queues
// a few ahead) answers None at once.
py::object fold_fit_call(py::object self, py::args args, py::kwargs kwargs) {
  if (glue::truthy(self.attr("dropped"))) return py::none();
  try {
    return glue::module_attr(kValidation, "_fit_and_score")(*args, **kwargs);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

// The fold tasks in the order the pool asks for them: every fold of a candidate, then the next
// candidate's, each candidate's folds split when its first fold is asked for, as the evaluator
// splits once per call. Runs on the pool's dispatching thread as well as on the caller's.
struct FoldTasks {
  py::object X, y, groups, cv, estimator, n_splits, fit_settings, candidates;
  py::object fold_fit_type, delayed, end;
  std::size_t next_candidate = 0;
  py::list folds;
  std::size_t next_fold = 0;
  // Per task handed out, in that order: its candidate and that candidate's number of folds; and
  // its fold fit, to drop it.
  std::vector<std::pair<std::size_t, std::size_t>> owners;
  py::list fits;
  bool stopped = false;

  // The next task, or `end` once the search stopped, the candidates ran out or the splitter
  // failed (the evaluator then meets that failure at the candidate's turn).
  py::object next() {
    if (stopped) return end;
    try {
      while (next_fold == folds.size()) {
        if (next_candidate == py::len(candidates)) {
          stopped = true;
          return end;
        }
        // folds = list(cv.split(X, y, groups))
        folds = py::list(cv.attr("split")(X, y, groups));
        next_fold = 0;
        ++next_candidate;
      }
      const std::size_t candidate = next_candidate - 1;
      py::tuple fold = py::tuple(folds[next_fold]);
      py::object fit = fold_fit_type();
      py::object task = delayed(fit)(glue::module_attr("sklearn.base", "clone")(estimator), X, y,
                                     "train"_a = fold[0], "test"_a = fold[1],
                                     "parameters"_a = candidates[py::int_(candidate)],
                                     "split_progress"_a = py::make_tuple(next_fold, n_splits),
                                     "candidate_progress"_a = py::make_tuple(0, 1), **fit_settings);
      // The search may have stopped while the split or the clone let another thread run.
      if (stopped) fit.attr("dropped") = true;
      owners.emplace_back(candidate, folds.size());
      fits.append(fit);
      ++next_fold;
      return task;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      stopped = true;
      return end;
    }
  }

  // No task is handed out any more, and those from `first` on that have not reached a worker
  // yet do no work.
  void stop(std::size_t first) {
    stopped = true;
    for (std::size_t i = first; i < fits.size(); ++i) fits[i].attr("dropped") = true;
  }
};

class FitsAhead {
 public:
  // Null when this search keeps to the evaluator: a single candidate, a single worker, the
  // evaluator's own progress lines asked for, a pool outside this machine, or an evaluator that
  // is not the library's.
  static std::unique_ptr<FitsAhead> start(const py::object& self,
                                          const py::object& evaluate_candidates,
                                          const py::list& candidates) {
    if (candidates.size() < 2 ||
        glue::truthy(glue::op_compare(self.attr("verbose"), py::int_(0), Py_GT))) {
      return nullptr;
    }
    py::dict cells = evaluator_cells(self, evaluate_candidates);
    if (cells.empty()) return nullptr;
    py::object backend = glue::module_attr("joblib.parallel", "get_active_backend")()[py::int_(0)];
    bool local = false;
    for (const char* name : kLocalBackends) {
      local = local ||
              glue::py_isinstance(backend, glue::module_attr("joblib._parallel_backends", name));
    }
    if (!local) return nullptr;
    if (glue::module_attr("joblib", "effective_n_jobs")(self.attr("n_jobs")).cast<long>() < 2) {
      return nullptr;
    }

    auto tasks = std::make_shared<FoldTasks>();
    auto value = [&cells](const char* name) { return cells[name].attr("cell_contents"); };
    tasks->X = value("X");
    tasks->y = value("y");
    tasks->groups = value("groups");
    tasks->cv = value("cv_orig");
    tasks->estimator = value("base_estimator");
    tasks->n_splits = value("n_splits");
    tasks->fit_settings = value("fit_and_score_kwargs");
    tasks->candidates = candidates;
    tasks->fold_fit_type = glue::module_attr(kModuleName, "_FoldFit");
    tasks->delayed = glue::module_attr("sklearn.utils.parallel", "delayed");
    tasks->end = glue::import("builtins").attr("object")();

    // The pool gets a backend object of its own: one set by a `parallel_config` context is
    // shared by every pool made in it, and ending this pool must leave the evaluator's
    // configured. Ending it early skips the library's abort, which would kill the workers the
    // evaluator shares: fits already running finish unobserved instead. One fit per worker in
    // flight keeps those few.
    py::object backend_of_our_own = glue::module_attr("copy", "copy")(backend);
    py::setattr(backend_of_our_own, "abort_everything",
                py::cpp_function([](py::args, py::kwargs) {}));
    py::object parallel = glue::module_attr("sklearn.utils.parallel", "Parallel")(
        "n_jobs"_a = self.attr("n_jobs"), "backend"_a = backend_of_our_own,
        "pre_dispatch"_a = "n_jobs", "return_as"_a = "generator");
    py::cpp_function next_task([tasks]() { return tasks->next(); });
    py::object outputs = parallel(glue::import("builtins").attr("iter")(next_task, tasks->end));
    return std::unique_ptr<FitsAhead>(new FitsAhead(self, std::move(cells), tasks, outputs));
  }

  // Adds candidate `index`'s fold results to the search's results as the evaluator would for a
  // call with that one candidate. False, with nothing added, when they are not all at hand (a
  // fold failed, or the splitter gave no or other folds): the caller then drops the fits ahead
  // and hands the candidate to the evaluator, which meets the failure itself.
  bool commit(std::size_t index) {
    py::list outs;
    std::size_t folds = 0;
    while (outs.empty() || outs.size() < folds) {
      py::object out = glue::import("builtins").attr("next")(outputs_, tasks_->end);
      if (out.is(tasks_->end) || taken_ == tasks_->owners.size()) return false;
      const auto [owner, count] = tasks_->owners[taken_++];
      if (owner != index || out.is_none()) return false;
      folds = count;
      outs.append(out);
    }
    if (!glue::py_eq(py::int_(folds), tasks_->n_splits)) return false;

    py::object error_score = self_.attr("error_score");
    glue::module_attr(kValidation, "_warn_or_raise_about_fit_failures")(outs, error_score);
    if (glue::truthy(glue::import("builtins").attr("callable")(self_.attr("scoring")))) {
      glue::module_attr(kValidation, "_insert_error_scores")(outs, error_score);
    }
    cell("all_candidate_params").attr("append")(tasks_->candidates[py::int_(index)]);
    cell("all_out").attr("extend")(outs);
    committed_ = true;
    return true;
  }

  // Ends the fits ahead and leaves the search's results as the evaluator would after its last
  // call. Nothing new starts; fits already running in the workers finish there unobserved.
  void finish() {
    close();
    if (committed_) {
      // results = self._format_results(all_candidate_params, n_splits, all_out, all_more_results)
      cells_["results"].attr("cell_contents") =
          self_.attr("_format_results")(cell("all_candidate_params"), tasks_->n_splits,
                                        cell("all_out"), cell("all_more_results"));
    }
  }

  // On an error: ends the fits ahead; the search's results no longer matter.
  void close() {
    tasks_->stop(taken_);
    // The pool's warning about fits left unused speaks of our own dropped fits.
    py::object warnings = glue::import("warnings");
    py::object quiet = warnings.attr("catch_warnings")();
    quiet.attr("__enter__")();
    warnings.attr("simplefilter")("ignore");
    outputs_.attr("close")();
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
  }

 private:
  FitsAhead(py::object self, py::dict cells, std::shared_ptr<FoldTasks> tasks, py::object outputs)
      : self_(std::move(self)),
        cells_(std::move(cells)),
        tasks_(std::move(tasks)),
        outputs_(std::move(outputs)) {}

  // The evaluator's closure by name; empty unless it holds every name this road needs and
  // belongs to this search's `fit`.
  static py::dict evaluator_cells(const py::object& self, const py::object& evaluate_candidates) {
    py::dict cells;
    py::object closure = py::getattr(evaluate_candidates, "__closure__", py::none());
    py::object code = py::getattr(evaluate_candidates, "__code__", py::none());
    if (closure.is_none() || code.is_none()) return cells;
    py::object names = code.attr("co_freevars");
    for (std::size_t i = 0; i < py::len(closure); ++i) {
      cells[names[py::int_(i)]] = closure[py::int_(i)];
    }
    for (const char* name : kEvaluatorCells) {
      if (!cells.contains(name)) return py::dict();
    }
    py::object owner = cells["self"].attr("cell_contents");
    if (!owner.is(self)) return py::dict();
    return cells;
  }

  py::object cell(const char* name) { return cells_[name].attr("cell_contents"); }

  py::object self_;
  py::dict cells_;
  std::shared_ptr<FoldTasks> tasks_;
  py::object outputs_;
  std::size_t taken_ = 0;
  bool committed_ = false;
};

void search_run_search(py::object self, py::object evaluate_candidates) {
  // candidates = list(ParameterSampler(self.param_distributions, self.n_iter,
  //                                    random_state=self.random_state))
  py::list candidates =
      glue::import("builtins")
          .attr("list")(glue::module_attr("sklearn.model_selection", "ParameterSampler")(
              self.attr("param_distributions"), self.attr("n_iter"),
              "random_state"_a = self.attr("random_state")));
  const std::size_t total = candidates.size();
  py::object bar = glue::module_attr("tqdm", "tqdm")(
      candidates, "desc"_a = kSearchBar, "unit"_a = "models",
      "file"_a = glue::module_attr("sys", "stdout"), "dynamic_ncols"_a = true,
      "disable"_a = !glue::truthy(self.attr("progress_bar")));
  py::object time_now = glue::module_attr("time", "time");
  std::unique_ptr<FitsAhead> ahead = FitsAhead::start(self, evaluate_candidates, candidates);
  std::size_t step = 0;
  try {
    for (py::handle candidate : bar) {
      py::object start_time = time_now().attr("__mul__")(1000);
      if (ahead && !ahead->commit(step)) {
        ahead->finish();
        ahead.reset();
      }
      if (!ahead) {
        py::list one;
        one.append(candidate);
        evaluate_candidates(one);
      }
      ++step;
      py::object callback = self.attr("callback");
      if (glue::truthy(callback) &&
          glue::truthy(callback(self.attr("model_stage"), "progress_step"_a = step,
                                "progress_total_count"_a = total, "start_time"_a = start_time))) {
        break;
      }
    }
    if (ahead) ahead->finish();
  } catch (...) {
    if (ahead) ahead->close();
    throw;
  }
  // A stop leaves the generator of the bar suspended; closing it here keeps the output tidy.
  bar.attr("close")();
}

}  // namespace

PYBIND11_MODULE(shift_detector, m) {
  m.doc() =
      "ShiftDetector: the drift detection model, with CustomRandomSearch, DriftModelStage and "
      "DriftException.";
  for (const char* dep : {"builtins",
                          "copy",
                          "io",
                          "json",
                          "os",
                          "pickle",
                          "sys",
                          "tarfile",
                          "time",
                          "uuid",
                          "warnings",
                          "enum",
                          "logging",
                          "numpy",
                          "pandas",
                          "joblib",
                          "joblib.parallel",
                          "joblib._parallel_backends",
                          "sklearn",
                          "sklearn.base",
                          "sklearn.ensemble",
                          "sklearn.metrics",
                          "sklearn.model_selection",
                          "sklearn.model_selection._validation",
                          "sklearn.preprocessing",
                          "sklearn.utils.parallel",
                          "tqdm"}) {
    glue::import(dep);
  }
  m.attr("logger") = glue::get_logger(kModuleName);

  // Deprecation warnings of the libraries this model drives are noise in a notebook.
  glue::module_attr("warnings", "filterwarnings")(
      "ignore", "category"_a = py::handle(PyExc_DeprecationWarning));

  glue::ClassBuilder detector(m, "ShiftDetector", py::tuple(),
                              "Drift detection model: a classifier of whether the monitored "
                              "model's answer for a record is right, trained through the user's "
                              "score function (generate), used at run time by _predict and written "
                              "to the drift archive by create_model_tar.");
  detector.attr("RANDOM_STATE", py::int_(kRandomState));
  // Balancing draws from numpy's global generator; seeding it once here makes the first
  // training of a process reproducible.
  glue::module_attr("numpy.random", "seed")(kRandomState);
  detector
      .def_init(&shift_detector_init, py::arg("label_column"), py::arg("feature_columns"),
                // Left out (or None), it becomes a new empty list for each model.
                py::arg_v("categorical_columns", py::none(), "[]"),
                "An untrained model of the label column, the feature columns (a list) and the "
                "categorical ones among them (a list). Raises DriftException for an unsupported "
                "scikit-learn.")
      .def("_validate_score_probabilities", &validate_score_probabilities, py::arg("probabilities"),
           py::arg("expected_rows"))
      .def("_validate_score_predictions", &validate_score_predictions, py::arg("predictions"),
           py::arg("expected_rows"))
      .def("_get_probability_dataframe", &get_probability_dataframe, py::arg("probabilities"))
      .def("_get_predicted_labels", &get_predicted_labels, py::arg("probabilities"),
           py::arg("predictions"))
      .def("_balance_data", &balance_data, py::arg("train"), py::arg("train_y"))
      .def("_predict", &predict, py::arg("input_df"), py::arg("probability_column_name"),
           "Adds to a frame of scored payload records (the feature columns and a column of class "
           "probability lists) the probability features, the predicted correctness and its "
           "confidence. Payload columns under those names are replaced in place, and any other "
           "\"Probability of Class '<label>'\" column is dropped, so a scored frame can be "
           "scored again. A categorical value stands for the trained category it names in any "
           "type (10.0 or \"10\" for 10, \"True\" or \"true\" for True). Raises ValueError "
           "for a probability_column_name the model reserves, and, naming the column, for a "
           "categorical value that stands for no trained category.")
      .def("_split_and_score", &split_and_score, py::arg("score"), py::arg("input_df"),
           py::arg("batch_size"), py::arg("progress_bar"))
      .def("generate", &generate, py::arg("score"), py::arg("input_df"), py::arg("optimise") = true,
           py::arg("callback") = py::none(), py::arg("progress_bar") = true,
           py::arg("batch_size") = 5000,
           "Trains the model from input_df (the feature and label columns) through score, the "
           "user's function that takes a frame of at most batch_size feature rows and returns "
           "(class probabilities, predicted classes) as numpy arrays. optimise runs a randomized "
           "parameter search; callback receives DriftModelStage values and search progress (a "
           "true answer stops the search). Raises ValueError for a feature named like a column "
           "the model adds (\"Probability of Class '<label>'\", \"Probability Difference Between "
           "Top Two Classes\", \"prediction\", \"prediction_confidence\") and DriftException "
           "for data or score output from which no model can be built.")
      .def_static("create_model_tar", &create_model_tar, py::arg("shift_detector"),
                  py::arg("constraints") = py::none(), py::arg("ddm_properties") = py::none(),
                  py::arg("path_prefix") = ".", py::arg("file_name") = "shift_detector.tar.gz",
                  "Writes the drift archive (gzip tar of \"shift_detector.pkl\" when a model is "
                  "given, \"ddm_properties.json\" and \"data_drift_constraints.json\" when "
                  "constraints are given) to file_name as given, replacing the file atomically: "
                  "a relative file_name lands in the working directory, not under path_prefix, a "
                  "directory that is only created (with its parents) when missing. Raises "
                  "Exception when the archive cannot be written.");

  glue::ClassBuilder search(
      m, "CustomRandomSearch",
      py::make_tuple(glue::module_attr("sklearn.model_selection", "RandomizedSearchCV")),
      kSearchInitDoc);
  {
    search.def_init(&search_init, py::arg("estimator"), py::arg("param_distributions"),
                    py::arg("progress_bar") = true, py::arg("callback") = py::none(),
                    py::arg("n_iter") = 10, py::arg("scoring") = py::none(),
                    py::arg("n_jobs") = py::none(), py::arg("refit") = true, py::arg("cv") = "warn",
                    py::arg("verbose") = 0, py::arg("pre_dispatch") = "2*n_jobs",
                    py::arg("random_state") = py::none(), py::arg("error_score") = "raise",
                    py::arg("return_train_score") = false, py::arg("model_stage") = py::none(),
                    py::doc(kSearchInitDoc));
  }
  py::list required;
  required.append("estimator");
  required.append("param_distributions");
  search.attr("_required_parameters", required);
  search.def("_run_search", &search_run_search, py::arg("evaluate_candidates"));

  glue::ClassBuilder(m, "_FoldFit", py::tuple(),
                     "One fold fit of a candidate evaluated ahead of its turn in the search.")
      .attr("dropped", py::bool_(false))
      .def("__call__", &fold_fit_call);

  py::list stages;
  for (const char* stage : kDriftStages) stages.append(py::make_tuple(stage, stage));
  py::object stage_enum = glue::make_enum(m, "DriftModelStage", stages);
  stage_enum.attr("__doc__") = kDriftStageDoc;

  glue::ClassBuilder(m, "DriftException", py::make_tuple(py::handle(PyExc_Exception)),
                     "Training data or client-model output from which no drift detection model "
                     "can be built, or an unsupported scikit-learn.");
}

// Notebook entry for drift monitoring: validates the drift input, has the drift detection model
// trained and quality-gated and the data-drift constraints learned, and hands back the drift
// archive as bytes or writes it to a file.
#include <string>

#include "vk/pyglue/pyglue.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;

namespace {

// Must equal the path Python imports this module under: shift_detector_class and
// rule_core_mgr_class look their classes up in the module of this name on every call.
constexpr const char* kModule = "vesk_kelo_utils.drift.shift_pipeline";

constexpr const char* kDoc =
    "Wrapper class to validate the input and provide methods to train drift model and archive "
    "it. This class is packaged in vesk_kelo_utils library and used in notebook.";

// The three slots are filled in order with the given problem type, the model drift types and the
// data drift types.
constexpr const char* kMsgUnsupportedProblem =
    "Drift detection is not supported for {}. Supported types for model drift are: {}. "
    "Supported types for data drift are: {}";
constexpr const char* kMsgLabelMissing = "'label_column':{} missing in training data";
constexpr const char* kMsgFeaturesNotList = "'feature_columns should be a non empty list";
constexpr const char* kMsgFeaturesMissing = "Feature columns missing in training data.Details:{}";
constexpr const char* kMsgCategoricalNotList = "'categorical_columns' should be a list of values";
constexpr const char* kMsgCategoricalNotSubset =
    "'categorical_columns' should be subset of feature columns.Details:{}";
constexpr const char* kMsgQualityGate =
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot "
    "be detected.";
constexpr const char* kMsgNothingToArchive =
    "Archive creation cannot proceed as drift detection model or constraints json does not exist";
constexpr const char* kMsgDeprecated =
    "Call to deprecated method. This method will be removed in the next release.";

constexpr const char* kDefaultFileName = "shift_detector.tar.gz";
// The three member names and the version key form the layout of the archive that get_archive
// builds, so code that opens such an archive depends on these exact texts.
constexpr const char* kMemberModel = "shift_detector.pkl";
constexpr const char* kMemberProperties = "ddm_properties.json";
constexpr const char* kMemberConstraints = "data_drift_constraints.json";
constexpr const char* kVersionKey = "drift_model_version";

// Builds a new list on each call; validate_drift_input uses it both for the membership test and as
// text in the error message.
py::list model_drift_types() {
  py::list types;
  for (const char* t : {"binary", "multiclass"}) types.append(t);
  return types;
}
// Holds each model drift type as well, so validation that enables model drift enables data drift
// too. "regression" is the one type that gets constraints without a model.
py::list data_drift_types() {
  py::list types;
  for (const char* t : {"binary", "multiclass", "regression"}) types.append(t);
  return types;
}

// mapping.get(key, default): a key present with the value None yields None.
py::object lookup(const py::object& mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

// Looked up at call time so that a replaced class (a subclass, a test double) is the one used.
py::object shift_detector_class() { return glue::module_attr(kModule, "ShiftDetector"); }
// Read from the module attribute on each call, for the same reason as the detector class.
py::object rule_core_mgr_class() { return glue::module_attr(kModule, "RuleCoreMgr"); }

// The JSON text form of the archive members: 4-blank indent, ASCII only, NaN and Infinity kept.
py::bytes json_member(const py::object& data) {
  py::object text = glue::import("json").attr("dumps")(data, "indent"_a = 4);
  return text.attr("encode")("utf-8");
}

// Adds `stream` (read to its end) as a member with a fresh header: mode 0644, owner 0, mtime 0.
void add_member(const py::object& tar, const char* name, const py::object& stream, size_t size) {
  py::object info = glue::import("tarfile").attr("TarInfo")(name);
  // addfile copies exactly this many bytes, and a new TarInfo has size 0, so without this line the
  // member would be written empty. The size must be the byte count of the stream, read from its
  // start.
  info.attr("size") = size;
  tar.attr("addfile")(info, stream);
}

// Settings live as Python attributes on self, where run and the separate steps read them later.
// Nothing is trained here; an invalid input raises out of the constructor.
void pipeline_init(py::object self, py::object training_dataframe,
                   py::object drift_detection_input) {
  py::object enable_drift = lookup(drift_detection_input, "enable_drift", py::bool_(true));
  self.attr("enable_drift") = enable_drift;
  // A disabled pipeline keeps enable_drift as its one attribute. That is why the training and
  // archive methods read the flags, detector and constraints through getattr with a default, and
  // why run tests enable_drift before it touches other settings.
  if (!py::bool_(enable_drift)) return;

  // Both flags must exist before validation, which sets them to true but never to false and reads
  // both to detect an unsupported problem type.
  self.attr("_enable_model_drift") = false;
  self.attr("_enable_data_drift") = false;
  self.attr("_validate_drift_input")(training_dataframe, drift_detection_input);

  // Keeps a reference, not a copy, so changes the caller makes to the frame before training are
  // seen by the later steps.
  self.attr("training_data_frame") = training_dataframe;
  self.attr("label_column") = lookup(drift_detection_input, "label_column", py::none());
  self.attr("feature_columns") = lookup(drift_detection_input, "feature_columns", py::none());
  self.attr("categorical_columns") =
      lookup(drift_detection_input, "categorical_columns", py::none());
  // These start as None so that an archive request before any training finds neither a model nor
  // constraints.
  self.attr("shift_detector") = py::none();
  self.attr("constraints") = py::none();
  self.attr("ddm_message") = py::none();
  self.attr("ddm_properties") = py::none();

  // Leaving the key out gives an empty mapping and thus all the defaults below. A key present with
  // None does not: the next lookup would call get on None and raise.
  py::object model_drift = lookup(drift_detection_input, "model_drift", py::dict());
  self.attr("optimise") = lookup(model_drift, "optimise", py::bool_(true));
  self.attr("score") = lookup(model_drift, "score", py::none());
  self.attr("batch_size") = lookup(model_drift, "batch_size", py::int_(5000));
  // Only these spellings of "no" switch the quality gate off; anything else keeps it on.
  py::object check = lookup(model_drift, "check_for_ddm_quality", py::bool_(true));
  // The test goes by Python equality, so 0.0 matches 0 and turns the gate off, while "FALSE",
  // "no", an empty string and None match nothing and leave it on.
  py::tuple falsy_spellings = py::make_tuple(false, "false", "False", 0);
  self.attr("check_for_ddm_quality") = py::bool_(!falsy_spellings.contains(check));
  self.attr("ddm_quality_check_threshold") =
      lookup(model_drift, "ddm_quality_check_threshold", py::float_(0.3));

  py::object data_drift = lookup(drift_detection_input, "data_drift", py::dict());
  self.attr("two_column_learner_limit") =
      lookup(data_drift, "two_column_learner_limit", py::int_(200));
  self.attr("categorical_unique_threshold") =
      lookup(data_drift, "categorical_unique_threshold", py::float_(0.8));
  self.attr("user_overrides") = lookup(data_drift, "user_overrides", py::list());
}

// Checks run from the problem type through the label and the features to the categorical columns,
// and the first failure raises. Later checks rely on earlier ones: the categorical subset test
// needs feature_columns to be a list already.
void validate_drift_input(py::object self, py::object training_data_frame,
                          py::object drift_detection_input) {
  py::object problem_type = lookup(drift_detection_input, "problem_type", py::none());
  py::list model_types = model_drift_types();
  py::list data_types = data_drift_types();
  // "binary" and "multiclass" set both flags, "regression" sets the data drift flag alone, and an
  // absent problem type arrives as None, sets neither and is refused below.
  if (model_types.contains(problem_type)) self.attr("_enable_model_drift") = true;
  if (data_types.contains(problem_type)) self.attr("_enable_data_drift") = true;
  if (!py::bool_(self.attr("_enable_model_drift")) && !py::bool_(self.attr("_enable_data_drift"))) {
    glue::raise_exception(
        py::str(kMsgUnsupportedProblem).format(problem_type, model_types, data_types));
  }

  // columns = list(training_data_frame.columns)
  py::list columns(training_data_frame.attr("columns"));
  py::object label_column = lookup(drift_detection_input, "label_column", py::none());
  // An absent label key arrives as None and is refused here too, unless the frame has a column
  // named None.
  if (!columns.contains(label_column)) {
    glue::raise_exception(py::str(kMsgLabelMissing).format(label_column));
  }

  py::object feature_columns = lookup(drift_detection_input, "feature_columns", py::none());
  // The type must be exactly list: a tuple, a pandas Index or a list subclass is refused even when
  // its names are right. An absent key gives None and fails the same test, before len is called on
  // it.
  if (!PyList_CheckExact(feature_columns.ptr()) || py::len(feature_columns) == 0) {
    glue::raise_exception(kMsgFeaturesNotList);
  }
  // missing = list(set(feature_columns) - set(columns))
  py::list missing_features(py::set(feature_columns).attr("__sub__")(py::set(columns)));
  // The set difference names each missing column once and in no fixed order. With columns age and
  // label, the features ["age", "income", "income"] report ["income"]. Names must be hashable.
  if (!missing_features.empty()) {
    glue::raise_exception(py::str(kMsgFeaturesMissing).format(missing_features));
  }

  py::object categorical_columns = lookup(drift_detection_input, "categorical_columns", py::none());
  // Categorical columns are optional: both None and an empty list are accepted, but an empty tuple
  // is refused by the type test that comes before the length test.
  if (categorical_columns.is_none()) return;
  if (!PyList_CheckExact(categorical_columns.ptr())) glue::raise_exception(kMsgCategoricalNotList);
  if (py::len(categorical_columns) == 0) return;
  // Compared with the feature columns and not with the frame, so a column that exists in the
  // training data but is not a feature is refused as well.
  py::list not_features(py::set(categorical_columns).attr("__sub__")(py::set(feature_columns)));
  if (!not_features.empty()) {
    glue::raise_exception(py::str(kMsgCategoricalNotSubset).format(not_features));
  }
}

// Leaves its result on self rather than returning it: either a trained detector in shift_detector,
// or None there with ddm_message set when the quality gate rejects the model.
void generate_shift_detector(py::object self, py::object score, py::object optimise,
                             py::object callback, py::object progress_bar, py::object batch_size,
                             py::object check_for_ddm_quality,
                             py::object ddm_quality_check_threshold) {
  // The default covers a disabled pipeline, which never sets the flag; a call on it, or for a
  // regression problem, does nothing.
  if (!py::bool_(py::getattr(self, "_enable_model_drift", py::bool_(false)))) return;

  // Training works on a deep copy: the caller's frame is never changed.
  py::object training_copy = self.attr("training_data_frame").attr("copy")();
  py::object detector = shift_detector_class()(
      self.attr("label_column"), self.attr("feature_columns"), self.attr("categorical_columns"));
  // Stored before training, so it replaces the detector of an earlier call; if training then
  // fails, the handler below leaves None and not the older model.
  self.attr("shift_detector") = detector;
  try {
    // Arguments go by position in the order ShiftDetector.generate expects, which differs from the
    // parameter order of this method.
    detector.attr("generate")(score, training_copy, optimise, callback, progress_bar, batch_size);
  } catch (...) {
    // A model whose training failed must never reach an archive.
    self.attr("shift_detector") = py::none();
    throw;
  }

  if (!py::bool_(check_for_ddm_quality)) return;
  // Both accuracies are read after generate has returned and only with the check switched on.
  py::object client_accuracy = detector.attr("base_client_accuracy");
  py::object predicted_accuracy = detector.attr("base_predicted_accuracy");
  py::object gap = glue::import("builtins").attr("abs")(client_accuracy - predicted_accuracy);
  // The gap is absolute, so predicting too high counts like predicting too low. With the default
  // 0.3, accuracies of 0.90 and 0.55 differ by 0.35 and the model is dropped; 0.90 and 0.70 differ
  // by 0.20 and it stays. A gap equal to the threshold passes.
  if (!(gap > ddm_quality_check_threshold)) return;

  self.attr("ddm_message") = kMsgQualityGate;
  // With data drift enabled an archive can still be made from the constraints alone, so these
  // properties record in it why no model is present. The enabled flag is the text "false", not a
  // boolean.
  if (py::bool_(self.attr("_enable_data_drift"))) {
    py::dict properties;
    properties["model_drift_enabled"] = "false";
    properties["base_model_accuracy"] = client_accuracy;
    properties["base_predicted_accuracy"] = predicted_accuracy;
    properties["message"] = self.attr("ddm_message");
    self.attr("ddm_properties") = properties;
  }
  // Clearing the detector keeps the rejected model out of the archive; clearing the flag makes a
  // further generate_shift_detector call on this object return at once.
  self.attr("shift_detector") = py::none();
  self.attr("_enable_model_drift") = false;
  // Comes last because a warning filter may turn the warning into an exception; by then the state
  // above is complete.
  glue::import("warnings").attr("warn")(self.attr("ddm_message"));
}

// Independent of the outcome of model training: it tests only the data drift flag, so constraints
// are still learned after the quality gate has dropped the model.
void learn_constraints(py::object self, py::object progress_bar,
                       py::object two_column_learner_limit, py::object categorical_unique_threshold,
                       py::object debug, py::object user_overrides,
                       const py::object& no_overrides_given) {
  if (!py::bool_(py::getattr(self, "_enable_data_drift", py::bool_(false)))) return;
  // The default is a new empty list on every call, so a manager that extends the list it gets
  // cannot leak overrides into later calls; a None passed on purpose reaches the manager as is.
  if (user_overrides.is(no_overrides_given)) user_overrides = py::list();
  py::object manager = rule_core_mgr_class()();
  py::object feature_columns = self.attr("feature_columns");
  // The limit is inclusive and counts feature columns, not pairs: at the default 200 two-column
  // learning is on, at 201 it is off. Pairs grow with the square of the count, and 200 columns
  // already form 19,900 of them.
  py::object enable_two_columns =
      py::bool_(py::int_(py::len(feature_columns)) <= two_column_learner_limit);
  // The manager receives the stored frame itself, unlike model training, which gets a copy.
  self.attr("constraints") = manager.attr("learn_constraints")(
      self.attr("training_data_frame"), feature_columns, self.attr("categorical_columns"),
      progress_bar, "enable_two_col_learner"_a = enable_two_columns,
      "categorical_unique_threshold"_a = categorical_unique_threshold, "debug"_a = debug,
      "user_overrides"_a = user_overrides);
}

// Absent or falsy constraints become None; otherwise the result of to_json is handed on without
// being turned into text here.
py::object constraints_json(const py::object& constraints) {
  if (!py::bool_(constraints)) return py::none();
  return constraints.attr("to_json")();
}

// Leaves the writing to ShiftDetector.create_model_tar. One of the two parts is enough; with
// neither it raises, where get_archive returns None.
void create_archive(py::object self, py::object path_prefix, py::object file_name) {
  py::object detector = py::getattr(self, "shift_detector", py::none());
  py::object constraints = py::getattr(self, "constraints", py::none());
  if (!py::bool_(detector) && !py::bool_(constraints)) glue::raise_exception(kMsgNothingToArchive);
  shift_detector_class().attr("create_model_tar")(detector, constraints_json(constraints),
                                                  py::getattr(self, "ddm_properties", py::none()),
                                                  path_prefix, file_name);
}

// Builds the archive in memory, with the model and constraints members present only when those
// parts exist, while the properties member is written each time.
py::object get_archive(py::object self) {
  py::object detector = py::getattr(self, "shift_detector", py::none());
  py::object constraints = py::getattr(self, "constraints", py::none());
  if (!py::bool_(detector) && !py::bool_(constraints)) return py::none();

  py::object io = glue::import("io");
  py::object buffer = io.attr("BytesIO")();
  py::object tar = glue::import("tarfile").attr("open")("fileobj"_a = buffer, "mode"_a = "w:gz");
  if (py::bool_(detector)) {
    py::bytes model = glue::import("pickle").attr("dumps")(detector);
    add_member(tar, kMemberModel, io.attr("BytesIO")(model), py::len(model));
  }
  // None here means that the quality gate did not fill the properties. The new dict is stored on
  // self, so the version key added next also shows up in a later create_archive call, and repeated
  // calls overwrite the same key.
  if (self.attr("ddm_properties").is_none()) self.attr("ddm_properties") = py::dict();
  py::object properties = self.attr("ddm_properties");
  // The scikit-learn version is read while the archive is being built, and it is recorded even
  // when the archive holds constraints but no model.
  properties[kVersionKey] =
      py::str("scikit-learn-{}").format(glue::module_attr("sklearn", "__version__"));
  py::bytes properties_bytes = json_member(properties);
  py::object properties_stream = io.attr("BytesIO")(properties_bytes);
  self.attr("ddm_properties_json") = properties_stream;
  // addfile reads this stream to its end, so whoever uses ddm_properties_json afterwards must
  // rewind it before reading.
  add_member(tar, kMemberProperties, properties_stream, py::len(properties_bytes));
  if (py::bool_(constraints)) {
    // to_json has to return something json.dumps accepts; a ready JSON text would be encoded a
    // second time as a quoted string.
    py::bytes constraints_bytes = json_member(constraints.attr("to_json")());
    add_member(tar, kMemberConstraints, io.attr("BytesIO")(constraints_bytes),
               py::len(constraints_bytes));
  }
  // Closing writes the end-of-archive blocks and the gzip trailer, so it has to come before
  // getvalue; earlier the bytes would be a truncated archive. The buffer stays open because
  // tarfile does not close a file object passed in by the caller.
  tar.attr("close")();
  return buffer.attr("getvalue")();
}

// A None result has three causes: the pipeline is disabled, the archive was written to a file, or
// there was nothing to archive.
py::object run(py::object self, py::object persist_archive, py::object path_prefix,
               py::object file_name, py::object callback, py::object debug,
               py::object progress_bar) {
  // The path arguments are checked first, so a wrong type raises even for a disabled pipeline or
  // when no file is going to be written.
  glue::check_str(path_prefix, "path_prefix");
  glue::check_str(file_name, "file_name");
  if (!py::bool_(self.attr("enable_drift"))) return py::none();

  // Each step is called through self and by keyword, so a subclass override is used and its
  // parameter order does not matter. An exception from training ends the run before constraints
  // are learned.
  self.attr("generate_shift_detector")(
      "score"_a = self.attr("score"), "batch_size"_a = self.attr("batch_size"),
      "check_for_ddm_quality"_a = self.attr("check_for_ddm_quality"),
      "ddm_quality_check_threshold"_a = self.attr("ddm_quality_check_threshold"),
      "optimise"_a = self.attr("optimise"), "callback"_a = callback,
      "progress_bar"_a = progress_bar);
  self.attr("learn_constraints")(
      "two_column_learner_limit"_a = self.attr("two_column_learner_limit"),
      "categorical_unique_threshold"_a = self.attr("categorical_unique_threshold"),
      "user_overrides"_a = self.attr("user_overrides"), "debug"_a = debug,
      "progress_bar"_a = progress_bar);
  if (py::bool_(persist_archive)) {
    self.attr("create_archive")("path_prefix"_a = path_prefix, "file_name"_a = file_name);
    return py::none();
  }
  return self.attr("get_archive")();
}

// Static variant that needs no pipeline. It takes the constraints as an object with a to_json
// method and passes no properties on.
void create_model_tar(py::object shift_detector, py::object constraints, py::object path_prefix,
                      py::object file_name) {
  py::object warnings = glue::import("warnings");
  warnings.attr("warn")(kMsgDeprecated, glue::import("builtins").attr("DeprecationWarning"));
  // The paths must go by keyword: in create_archive the third positional argument of the same
  // method is the properties.
  shift_detector_class().attr("create_model_tar")(shift_detector, constraints_json(constraints),
                                                  "path_prefix"_a = path_prefix,
                                                  "file_name"_a = file_name);
}

}  // namespace

PYBIND11_MODULE(shift_pipeline, m) {
  m.doc() = "ShiftPipeline: turns a training frame and a drift input mapping into a drift archive.";
  // Importing these here makes an absent dependency fail when the module is loaded rather than
  // after a long training.
  for (const char* name : {"io", "json", "logging", "pickle", "sklearn", "tarfile", "warnings"}) {
    m.attr(name) = glue::import(name);
  }
  m.attr("BytesIO") = glue::import("io").attr("BytesIO");
  // These two attributes are what the call-time lookups find, so assigning another class to either
  // name on the module changes which one later calls use.
  m.attr("RuleCoreMgr") = glue::module_attr("service.core.constraints.manager", "RuleCoreMgr");
  m.attr("ShiftDetector") =
      glue::module_attr("service.core.entity.shift_detector", "ShiftDetector");

  // Marks a user_overrides left out, which stands for a new empty list; only the bound method
  // holds it, so no caller can pass it.
  py::object no_overrides_given = glue::import("builtins").attr("object")();

  glue::ClassBuilder cls(m, "ShiftPipeline", py::tuple(), kDoc);
  cls.def_init(&pipeline_init, py::arg("training_dataframe"), py::arg("drift_detection_input"),
               "Validates the drift input mapping (\"enable_drift\", \"problem_type\", "
               "\"label_column\", \"feature_columns\", \"categorical_columns\", \"model_drift\": "
               "{\"optimise\", \"score\", \"batch_size\", \"check_for_ddm_quality\", "
               "\"ddm_quality_check_threshold\"}, \"data_drift\": {\"two_column_learner_limit\", "
               "\"categorical_unique_threshold\", \"user_overrides\"}) against the training frame "
               "and stores the settings. Raises Exception for invalid input.")
      .def("_validate_drift_input", &validate_drift_input, py::arg("training_data_frame"),
           py::arg("drift_detection_input"))
      .def("generate_shift_detector", &generate_shift_detector, py::arg("score"),
           py::arg("optimise") = true, py::arg("callback") = py::none(),
           py::arg("progress_bar") = true, py::arg("batch_size") = 5000,
           py::arg("check_for_ddm_quality") = true, py::arg("ddm_quality_check_threshold") = 0.3,
           "Trains the drift detection model (ShiftDetector.generate) on a copy of the training "
           "frame and, with check_for_ddm_quality, drops it when its predicted accuracy misses "
           "the client model's accuracy by more than ddm_quality_check_threshold.")
      .def(
          "learn_constraints",
          [no_overrides_given](py::object self, py::object progress_bar,
                               py::object two_column_learner_limit,
                               py::object categorical_unique_threshold, py::object debug,
                               py::object user_overrides) {
            // The captured object is the same one registered as the default below, so the identity
            // test in learn_constraints can tell an omitted argument from None or an empty list.
            // Signatures show that default as "[]".
            learn_constraints(self, progress_bar, two_column_learner_limit,
                              categorical_unique_threshold, debug, user_overrides,
                              no_overrides_given);
          },
          py::arg("progress_bar") = true, py::arg("two_column_learner_limit") = 200,
          py::arg("categorical_unique_threshold") = 0.8, py::arg("debug") = false,
          py::arg_v("user_overrides", no_overrides_given, "[]"),
          "Has the constraint manager learn the data-drift constraints of the training frame "
          "(two-column ones only up to two_column_learner_limit feature columns).")
      .def("create_archive", &create_archive, py::arg("path_prefix") = ".",
           py::arg("file_name") = kDefaultFileName,
           "Writes the drift archive to file_name as given, replacing the file atomically: a "
           "relative file_name lands in the working directory, not under path_prefix, a directory "
           "that is only created (with its parents) when missing. Raises Exception when there is "
           "neither a drift model nor constraints, or when the archive cannot be written.")
      .def("run", &run, py::arg("persist_archive") = false, py::arg("path_prefix") = ".",
           py::arg("file_name") = kDefaultFileName, py::arg("callback") = py::none(),
           py::arg("debug") = false, py::arg("progress_bar") = true,
           "Trains the drift model and the constraints with the stored settings and returns the "
           "archive as bytes, or with persist_archive writes it to file_name as given (a relative "
           "file_name lands in the working directory; path_prefix is only a directory created "
           "when missing) and returns None. Returns None for a disabled pipeline.")
      .def("get_archive", &get_archive,
           "The drift archive as bytes: a gzip tar of \"shift_detector.pkl\", "
           "\"ddm_properties.json\" and \"data_drift_constraints.json\".")
      .def_static("create_model_tar", &create_model_tar, py::arg("shift_detector"),
                  py::arg("constraints") = py::none(), py::arg("path_prefix") = ".",
                  py::arg("file_name") = kDefaultFileName,
                  "Deprecated: writes a drift archive of shift_detector and constraints to "
                  "file_name as given (a relative file_name lands in the working directory; "
                  "path_prefix is only a directory created when missing).");
}

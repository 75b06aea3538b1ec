// The in-memory constraint base: identity and common fields, the JSON envelope, the payload check
// that hands complete rows to a kind's `_check_violations`, and the violation report with its
// table of message texts.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace kinds = vk::pyglue::kinds;
namespace rows = vk::pyglue::rows;
using namespace pybind11::literals;

namespace {

constexpr const char* kConstantsModule = "service.core.constraints.constants";
constexpr const char* kClassName = "RuleCore";
// The hook each kind supplies.
constexpr const char* kHook = "_check_violations";

constexpr const char* kKeyCode = "code";
constexpr const char* kKeyParameters = "parameters";
constexpr const char* kKeyMessage = "message";
constexpr const char* kUnknownCode = "No violation message is defined for code '{}'";

struct MessageEntry {
  std::string_view code;
  std::string_view text;
};

// Placeholders {N} take the N-th parameter; a placeholder may occur more than once.
constexpr MessageEntry kMessages[] = {
    {"KZVDD9001E", "The values of the {0} and {1} features rarely occur together."},
    {"KZVDD9002E", "The {0} feature value falls outside of the training data distribution."},
    {"KZVDD9003E", "The {0} feature values are typically between the range of {1}."},
    {"KZVDD9004E",
     "For the {0} feature the value of {1} feature falls outside of the training data "
     "distribution."},
    {"KZVDD9005E",
     "For the {0} feature the value of the {1} feature is outside of its typical value ranges."},
    {"KZVDD9006E", "The {0} feature value is unexpected."},
    {"KZVDD9007E",
     "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large "
     "impact on drift. The {1} feature has some impact on drift. The feature values are similar "
     "to those in the training data, but the model is known to provide incorrect predictions for "
     "similar transactions in the training data."},
    {"KZVDD9008E",
     "Review the {0} and {1} feature values to determine why the model may be providing "
     "incorrect predictions. Supplement the training data with similar records with corrected "
     "predictions and retrain the model."},
    {"KZVDD9009E",
     "The {0} and {1} feature values are unexpected compared to the training data. The feature "
     "values exhibit the following inconsistencies."},
    {"KZVDD9010E",
     "These transactions are not causing drift so no action may be needed. Review the {0} and "
     "{1} features to determine why their values are not consistent with the training data. If a "
     "value is unexpected, a data entry or data processing problem may exist or the type of data "
     "the model is processing may be slowly changing."},
};

[[noreturn]] void raise_not_implemented() { glue::raise(PyExc_NotImplementedError, py::tuple()); }

// The text a parameter shows in a message: what str.format would insert.
py::str parameter_text(py::handle parameter) {
  PyObject* text = PyObject_Format(parameter.ptr(), nullptr);
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Fills {N} placeholders in one left-to-right pass over the template only, so text brought in by
// a parameter (which may itself read "{1}") is never scanned again. The pieces are joined as
// Python texts: a parameter may hold what UTF-8 cannot encode (lone surrogates). The parameters
// are those of one moment, as str.format(*parameters) takes them: a parameter's __format__ may
// change the caller's list meanwhile.
py::str fill_message(std::string_view text, const py::tuple& parameters) {
  py::list pieces;
  std::size_t literal = 0;  // start of the template text not yet taken
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      std::size_t j = i + 1;
      std::size_t index = 0;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
        index = index * 10 + static_cast<std::size_t>(text[j] - '0');
        ++j;
      }
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        if (index >= static_cast<std::size_t>(py::len(parameters))) {
          glue::raise(PyExc_IndexError,
                      py::make_tuple("Replacement index " + std::to_string(index) +
                                     " out of range for positional args tuple"));
        }
        pieces.append(py::str(text.data() + literal, i - literal));
        pieces.append(parameter_text(parameters[index]));
        i = j + 1;
        literal = i;
        continue;
      }
    }
    ++i;
  }
  pieces.append(py::str(text.data() + literal, text.size() - literal));
  return py::str("").attr("join")(pieces);
}

// The template of `code`, an exact str. A code that UTF-8 cannot encode is in no table row.
std::string_view message_template(const py::object& code) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
  } else {
    const std::string_view wanted(data, static_cast<std::size_t>(size));
    for (const MessageEntry& entry : kMessages) {
      if (entry.code == wanted) return entry.text;
    }
  }
  glue::raise(PyExc_AttributeError, py::make_tuple(py::str(kUnknownCode).attr("format")(code)));
}

void rule_core_init(py::object self, py::object name, py::object kind) {
  // self.name = name; self.id = str(uuid.uuid4()); self.kind = kind; ...
  self.attr("name") = std::move(name);
  self.attr("id") = py::str(glue::import("uuid").attr("uuid4")());
  self.attr("kind") = std::move(kind);
  self.attr("columns") = py::list();
  self.attr("content") = py::dict();
  self.attr("constraint_learned") = false;
}

void learn_constraints(py::object /*self*/) { raise_not_implemented(); }

py::object to_json(py::object /*self*/) { raise_not_implemented(); }

py::object preprocess(py::object self, py::object payload) {
  // A restored document without "columns" leaves columns none; dropna(subset=None) would then
  // test every column of the payload, so none counts as no columns.
  py::object columns = self.attr("columns");
  if (columns.is_none()) columns = py::list();
  // Most payloads have no null in the constraint's columns; dropna would still copy the whole
  // frame, which costs more than the kinds' checks, so such a payload is handed on as it is.
  std::optional<rows::KeptRows> kept = rows::kept_rows(payload, columns);
  if (kept && kept->positions.is_none()) return payload;
  // return payload.dropna(subset=columns)
  return payload.attr("dropna")("subset"_a = columns);
}

py::object check_violations_hook(py::object /*self*/, py::object /*payload*/,
                                 py::object /*result_df*/) {
  raise_not_implemented();
}

// The kind's `_check_kept_rows` when the class that gives this object its `_check_violations`
// defines it beside it; none when `_check_violations` comes from elsewhere (an override in a
// subclass or on the instance), which then gets the dropped frame it expects, and none when the
// null removal itself is overridden.
py::object rows_entry(const py::object& self, const std::string& preprocess_name) {
  py::object own = py::getattr(self, "__dict__", py::none());
  if (PyDict_Check(own.ptr()) &&
      (PyDict_GetItemString(own.ptr(), kHook) != nullptr ||
       PyDict_GetItemString(own.ptr(), preprocess_name.c_str()) != nullptr)) {
    return py::none();
  }
  py::object entry = py::none();
  bool hook_found = false;
  int preprocess_definitions = 0;
  py::tuple mro = py::type::of(self).attr("__mro__");
  for (py::handle klass : mro) {
    // A metaclass may answer __mro__ with anything.
    if (!PyType_Check(klass.ptr())) continue;
    PyObject* namespace_ = reinterpret_cast<PyTypeObject*>(klass.ptr())->tp_dict;
    if (namespace_ == nullptr) continue;
    if (PyDict_GetItemString(namespace_, preprocess_name.c_str()) != nullptr) {
      ++preprocess_definitions;
    }
    // Held: the next lookup may compare with a key of the caller's class, whose __eq__ may
    // change that class.
    py::object hook = py::reinterpret_borrow<py::object>(PyDict_GetItemString(namespace_, kHook));
    if (hook_found || !hook) continue;
    hook_found = true;
    // A hook replaced on the class (a patch, a mock) is no longer the kind's native one.
    py::object rows_entry =
        py::reinterpret_borrow<py::object>(PyDict_GetItemString(namespace_, rows::kRowsEntry));
    if (rows_entry && Py_TYPE(rows_entry.ptr()) == Py_TYPE(hook.ptr())) entry = rows_entry;
  }
  // Only the base defines the null removal unless a subclass overrides it.
  if (preprocess_definitions > 1) return py::none();
  return entry;
}

py::object check_violations(py::object self, py::object payload, py::object result_df) {
  static const std::string preprocess_name = glue::mangled(kClassName, "__preprocess");
  py::object entry = rows_entry(self, preprocess_name);
  if (!entry.is_none()) {
    py::object columns = self.attr("columns");
    if (columns.is_none()) columns = py::list();
    // The kind reads the rows that remain through their positions: no frame is copied. A label
    // repeated among the constraint's columns takes the dropped frame, read as pandas reads it.
    std::optional<rows::KeptRows> kept = rows::kept_rows(payload, columns);
    if (kept && !kept->repeated_label) {
      if (kept->count == 0) return py::dict();
      return entry(self, payload, result_df, kept->positions);
    }
  }
  py::object complete = self.attr(preprocess_name.c_str())(payload);
  if (py::len(complete) > 0) {
    return self.attr(kHook)(complete, result_df);
  }
  return py::dict();
}

void from_json(py::object self, py::object json_obj) {
  py::object get = json_obj.attr("get");
  self.attr("id") = get(kinds::kKeyId);
  // Rebuilding the member first keeps kind, columns and content as they were when it fails.
  py::object kind = glue::module_attr(kConstantsModule, "ConstraintKind")(get(kinds::kKeyKind));
  self.attr("kind") = kind;
  self.attr("columns") = get(kinds::kKeyColumns);
  self.attr("content") = get(kinds::kKeyContent);
  self.attr("constraint_learned") = true;
}

py::dict get_violation_info(py::object self, py::object code, py::object parameters) {
  glue::check_str(code, "code");
  glue::check_list(parameters, "parameters");
  std::string_view text = message_template(code);

  py::dict info;
  info[kinds::kKeyName] = self.attr("name").attr("value");
  info[kKeyCode] = code;
  info[kKeyParameters] = parameters;
  info[kinds::kKeyColumns] = self.attr("columns");
  info[kKeyMessage] = fill_message(text, glue::snapshot(parameters));
  py::dict result;
  result[self.attr("id")] = info;
  return result;
}

}  // namespace

PYBIND11_MODULE(rule_core, m) {
  m.doc() = "RuleCore: the base of the in-memory constraints, with the violation messages.";
  glue::import("uuid");
  glue::import("pandas");
  glue::import(kConstantsModule);

  glue::ClassBuilder cls(m, kClassName, py::tuple(),
                         "Base of the in-memory constraints: name, id, kind, columns, content and "
                         "constraint_learned, the JSON envelope, the payload check and the "
                         "violation report. Kinds derive from it and override learn_constraints, "
                         "to_json, _check_violations and from_json.");
  cls.def_init(&rule_core_init, "name"_a = py::none(), "kind"_a = py::none(),
               "Stores name (a ConstraintName) and kind (a ConstraintKind) and draws a new id.")
      .def("learn_constraints", &learn_constraints,
           "Learns the constraint from training data; each kind declares its own arguments. "
           "Raises NotImplementedError on the base.")
      .def("to_json", &to_json,
           "The constraint as a mapping {name, id, kind, columns, content}. Raises "
           "NotImplementedError on the base.")
      .def(glue::mangled(kClassName, "__preprocess").c_str(), &preprocess, "payload"_a,
           "The payload rows without a null in the constraint's columns.")
      .def("_check_violations", &check_violations_hook, "payload"_a, "result_df"_a,
           "The kind's test of complete payload rows. Raises NotImplementedError on the base.")
      .def("check_violations", &check_violations, "payload"_a, "result_df"_a,
           "Checks a payload frame holding \"scoring_id\" and the constraint's columns: marks "
           "1 in result_df's column named by id on the rows of violating records and returns "
           "{id: violation information}, or {} when nothing violates. Rows with a null in the "
           "constraint's columns are skipped. Raises KeyError when a column is missing.")
      .def("from_json", &from_json, "json_obj"_a,
           "Restores id, kind, columns and content from a mapping written by to_json and marks "
           "the constraint learned. Raises ValueError for an unknown kind.")
      .def("get_violation_info", &get_violation_info, "code"_a, "parameters"_a,
           "{id: {name, code, parameters, columns, message}} for a message code "
           "(\"KZVDD9001E\" to \"KZVDD9010E\") whose placeholders take the parameters (a "
           "list). Raises TypeError for a code that is not text or parameters that are not a "
           "list, AttributeError for an unknown code.");
}

// RuleCoreSet: the columns and the learned constraints of one training data set, in the order
// they were added, with the set's identity, version and learning inputs; and its JSON document.
#include <string>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "vesk_kelo_utils.drift.batch.constraints.entity";
constexpr const char* kPairFrequencyModule =
    "vesk_kelo_utils.drift.batch.constraints.pair_frequency_rule";
constexpr const char* kLabelShareModule =
    "vesk_kelo_utils.drift.batch.constraints.label_share_rule";
constexpr const char* kGroupedSpanModule =
    "vesk_kelo_utils.drift.batch.constraints.grouped_span_rule";
constexpr const char* kColumnModule = "vesk_kelo_utils.drift.batch.constraints.column";
constexpr const char* kValueSpanModule = "vesk_kelo_utils.drift.batch.constraints.value_span_rule";
constexpr const char* kConstantsModule = "vesk_kelo_utils.drift.batch.util.constants";

// Only a new set gets this version. from_json keeps the version of the document it reads, so a
// loaded "0.01_batch" is written back as "0.01_batch".
constexpr const char* kVersion = "0.02_batch";
constexpr const char* kVersionSuffix = "batch";
constexpr const char* kUnsupportedVersion =
    "This version of constraints json - {} - is not supported.";

constexpr const char* kKeyId = "id";
constexpr const char* kKeyVersion = "version";
constexpr const char* kKeyColumns = "columns";
constexpr const char* kKeyConstraints = "constraints";
constexpr const char* kKeyUserInputs = "user_inputs";
// Read from both element lists: in a column element it holds the column's name, in a constraint
// element a ConstraintName value.
constexpr const char* kKeyName = "name";
constexpr const char* kKeyDtype = "dtype";

constexpr const char* kSetDoc =
    "Holds all statistical constraints of a structured data set, which are instances of "
    "RuleCore, and information on all the columns of the data set.";
constexpr const char* kAddCtrDoc =
    "Adds a constraint.\n\nct: the inferred constraint object. Constraint insertion order is "
    "remembered.";
constexpr const char* kDelCtrDoc = "Deletes the constraint with the given id.";
constexpr const char* kAddClDoc =
    "Adds the information of one column of the structured data set. Column insertion order is "
    "remembered.";
constexpr const char* kDelClDoc = "Deletes the information of the column with the given name.";
constexpr const char* kGroupDoc = "Convenience query: returns all {} constraints in the set.";

// Looks names up in this module's namespace, so each name asked of it must be set in
// PYBIND11_MODULE below.
constexpr glue::ModuleGlobals global(kModule);

py::object ordered() { return glue::import("collections").attr("OrderedDict")(); }

// The id starts as a UUID object, while from_json stores whatever the document holds; to_json
// turns either into text.
void set_init(py::object self) {
  self.attr("id") = glue::import("uuid").attr("uuid4")();
  self.attr("version") = kVersion;
  self.attr("columns") = ordered();
  self.attr("constraints") = ordered();
  // Not part of the JSON document: to_json does not write it and from_json leaves it as it is.
  self.attr("summary_stats") = py::none();
  self.attr("user_inputs") = py::dict();
}

// A constraint that learned nothing is dropped without an error, so callers may pass every
// constraint they tried. Adding an id already held replaces the constraint but keeps its first
// position, as an OrderedDict does.
void add_ctr(py::object self, py::object ct) {
  if (glue::truthy(ct.attr("constraint_learned"))) {
    self.attr("constraints").attr("__setitem__")(ct.attr("id"), ct);
  }
}

// An id that is not held raises KeyError, and that includes the id of a constraint add_ctr dropped
// as not learned.
void del_ctr(py::object self, py::object id) { self.attr("constraints").attr("__delitem__")(id); }

// The key is the name exactly as spelled, so "Age" and "age" are two entries here, although
// get_constraints_for_column treats them as one.
void add_cl(py::object self, py::object cl) {
  self.attr("columns").attr("__setitem__")(cl.attr("name"), cl);
}

// Removes the column entry only; constraints that name the column stay in the set.
void del_cl(py::object self, py::object name) { self.attr("columns").attr("__delitem__")(name); }

// The held constraints whose `field` is that very enumeration member.
py::object select(py::object self, const char* field, const char* enumeration, const char* member) {
  py::object wanted = global(enumeration).attr(member);
  py::object out = ordered();
  for (auto item : self.attr("constraints").attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object value = pair[1].attr(field);
    // Identity, not equality: a constraint whose field holds the member's plain value instead of
    // the member itself is not selected.
    if (value.is(wanted)) out.attr("__setitem__")(pair[0], pair[1]);
  }
  // A new dictionary over the same constraint objects: removing an entry from it leaves the set
  // alone, while changing a constraint in it changes the set's own.
  return out;
}

// Names are compared in lower case, so asking for "AGE" finds a constraint on "Age". A column
// without constraints gives an empty dictionary, even if the set does not know the column.
py::object get_constraints_for_column(py::object self, py::object column) {
  py::object wanted = column.attr("lower")();
  py::object out = ordered();
  for (auto item : self.attr("constraints").attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    for (py::handle name : pair[1].attr("columns")) {
      if (name.attr("lower")().equal(wanted)) {
        out.attr("__setitem__")(pair[0], pair[1]);
        // One matching column is enough, so a two-column constraint is found through either of its
        // columns.
        break;
      }
    }
  }
  return out;
}

// Returns None for a name outside the table, but an empty dictionary for a listed name with no
// constraints held.
py::object get_constraints_for_name(py::object self, py::object name) {
  py::object names = global("ConstraintName");
  static constexpr std::pair<const char*, const char*> kDispatch[] = {
      {"LABEL_SHARE_RULE", "get_label_share_rules"},
      {"VALUE_SPAN_RULE", "get_value_span_rules"},
      {"GROUPED_SPAN_RULE", "get_grouped_span_rules"},
      {"PAIR_FREQUENCY_RULE", "get_pair_frequency_rules"},
  };
  for (const auto& [member, query] : kDispatch) {
    // The query is called through the object by its Python name, so a subclass that overrides it
    // is respected. The names in the table must match those registered in PYBIND11_MODULE.
    if (name.equal(names.attr(member))) return self.attr(query)();
  }
  return py::none();
}

py::object to_json(py::object self) {
  py::dict out;
  out[kKeyId] = py::str(self.attr("id"));
  out[kKeyVersion] = self.attr("version");
  py::list columns;
  for (py::handle cl : self.attr("columns").attr("values")()) columns.append(cl.attr("to_json")());
  out[kKeyColumns] = columns;
  py::list constraints;
  for (py::handle ct : self.attr("constraints").attr("values")()) {
    // A constraint whose to_json gives None is left out of the document but stays in the set.
    if (!ct.attr("to_json")().is_none()) constraints.append(ct.attr("to_json")());
  }
  out[kKeyConstraints] = constraints;
  // The set's own object, not a copy: changing it in the returned document changes the set too.
  out[kKeyUserInputs] = self.attr("user_inputs");
  return out;
}

// Nothing is cleared first: columns and constraints already held stay, unless one from the
// document has the same key and replaces it.
void from_json(py::object self, py::object json_obj) {
  py::object version = json_obj.attr("get")(kKeyVersion, "");
  // Checked before the first assignment, so a refused document leaves the set unchanged. Only the
  // ending counts: "0.01_batch" passes, "0.02" does not.
  if (!glue::truthy(version.attr("endswith")(kVersionSuffix))) {
    glue::raise_exception(
        py::str(kUnsupportedVersion).format(json_obj.attr("get")(kKeyVersion)).cast<std::string>());
  }
  self.attr("id") = json_obj.attr("get")(kKeyId);
  self.attr("version") = json_obj.attr("get")(kKeyVersion);
  self.attr("user_inputs") = json_obj.attr("get")(kKeyUserInputs, py::dict());

  py::object column_type = global("ColumnType");
  py::object data_column = global("DataColumn");
  for (py::handle element : json_obj.attr("get")(kKeyColumns, py::list())) {
    // The type is turned back from its stored value into a ColumnType member and given to the
    // constructor, because DataColumn's from_json reads dtype to decide which statistics to load.
    py::object cl =
        data_column(element.attr("get")(kKeyName), column_type(element.attr("get")(kKeyDtype)));
    cl.attr("from_json")(element);
    self.attr("add_cl")(cl);
  }

  py::object names = global("ConstraintName");
  // Pairs a ConstraintName member with the module global of its class. The two need not look
  // alike: GROUPED_SPAN_RULE is built as CategoricalValueSpanRule. A new batch kind needs a row
  // here, or its elements are skipped on loading.
  const std::pair<const char*, const char*> kinds[] = {
      {"VALUE_SPAN_RULE", "ValueSpanRule"},
      {"LABEL_SHARE_RULE", "LabelShareRule"},
      {"PAIR_FREQUENCY_RULE", "PairFrequencyRule"},
      {"GROUPED_SPAN_RULE", "CategoricalValueSpanRule"},
  };
  for (py::handle element : json_obj.attr("get")(kKeyConstraints, py::list())) {
    py::object member = names(element.attr("get")(kKeyName));
    py::object ct = py::none();
    for (const auto& [name, cls] : kinds) {
      if (member.is(names.attr(name))) {
        ct = global(cls)();
        break;
      }
    }
    // The in-memory shape kinds have no batch class: skipped.
    if (ct.is_none()) continue;
    // Must come before add_ctr, which reads constraint_learned and id from the constraint; one
    // that is not marked as learned is not added.
    ct.attr("from_json")(element);
    self.attr("add_ctr")(ct);
  }
}

}  // namespace

PYBIND11_MODULE(entity, m) {
  m.doc() =
      "RuleCoreSet: the columns and constraints of one data set and its constraints document.";
  py::object uuid = glue::import("uuid");
  py::object collections = glue::import("collections");
  m.attr("uuid") = uuid;
  m.attr("OrderedDict") = collections.attr("OrderedDict");
  // from_json finds the rule classes and DataColumn under these exact names, so renaming one here
  // breaks loading.
  m.attr("PairFrequencyRule") = glue::import(kPairFrequencyModule).attr("PairFrequencyRule");
  m.attr("LabelShareRule") = glue::import(kLabelShareModule).attr("LabelShareRule");
  m.attr("CategoricalValueSpanRule") =
      glue::import(kGroupedSpanModule).attr("CategoricalValueSpanRule");
  m.attr("DataColumn") = glue::import(kColumnModule).attr("DataColumn");
  m.attr("ValueSpanRule") = glue::import(kValueSpanModule).attr("ValueSpanRule");
  py::object constants = glue::import(kConstantsModule);
  m.attr("ColumnType") = constants.attr("ColumnType");
  m.attr("ConstraintKind") = constants.attr("ConstraintKind");
  m.attr("ConstraintName") = constants.attr("ConstraintName");

  // Makes one query method from a field and an enumeration member. The lambda copies the pointers,
  // not the text, so the arguments must be string literals or otherwise outlive the module.
  auto group = [](const char* field, const char* enumeration, const char* member) {
    return [=](py::object self) { return select(self, field, enumeration, member); };
  };
  auto doc = [](const char* what) { return py::str(kGroupDoc).format(what).cast<std::string>(); };
  // Docstrings must outlive the functions that point at them.
  static const std::string kSingleDoc = doc("single-column");
  static const std::string kTwoDoc = doc("two-column");
  static const std::string kLabelDoc = doc("label share");
  static const std::string kSpanDoc = doc("value span");
  static const std::string kPairDoc = doc("pair frequency");
  static const std::string kGroupedDoc = doc("grouped span");

  // The four get_..._rules names registered below are also looked up as text by
  // get_constraints_for_name, so rename them in both places.
  glue::ClassBuilder cls(m, "RuleCoreSet", py::tuple(), kSetDoc);
  cls.def_init(&set_init, "An empty constraint set with a new id.")
      .def("add_ctr", &add_ctr, "ct"_a, kAddCtrDoc)
      .def("del_ctr", &del_ctr, "id"_a, kDelCtrDoc)
      .def("add_cl", &add_cl, "cl"_a, kAddClDoc)
      .def("del_cl", &del_cl, "name"_a, kDelClDoc)
      .def("single_column_constraints", group("kind", "ConstraintKind", "SINGLE_COLUMN"),
           kSingleDoc.c_str())
      .def("two_column_constraints", group("kind", "ConstraintKind", "TWO_COLUMN"), kTwoDoc.c_str())
      .def("get_label_share_rules", group("name", "ConstraintName", "LABEL_SHARE_RULE"),
           kLabelDoc.c_str())
      .def("get_value_span_rules", group("name", "ConstraintName", "VALUE_SPAN_RULE"),
           kSpanDoc.c_str())
      .def("get_pair_frequency_rules", group("name", "ConstraintName", "PAIR_FREQUENCY_RULE"),
           kPairDoc.c_str())
      .def("get_grouped_span_rules", group("name", "ConstraintName", "GROUPED_SPAN_RULE"),
           kGroupedDoc.c_str())
      .def("get_constraints_for_column", &get_constraints_for_column, "column"_a,
           "The constraints whose columns include the named column, in set order.")
      .def("get_constraints_for_name", &get_constraints_for_name, "name"_a,
           "The constraints of one ConstraintName, in set order.")
      .def("to_json", &to_json,
           "The constraints document {\"id\", \"version\", \"columns\", \"constraints\", "
           "\"user_inputs\"}.")
      .def("from_json", &from_json, "json_obj"_a,
           "Fills the set from a constraints document: its columns and the batch constraints it "
           "holds.");
}

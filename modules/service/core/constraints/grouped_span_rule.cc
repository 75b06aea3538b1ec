// Categorical-numeric range constraint: learns, per frequent category of a source column, the
// dense value ranges of a numeric target column, and flags payload rows whose target value lies
// outside every buffered range of their category.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vk/native/bound_checks.h"
#include "vk/pyglue/bound_kinds.h"
#include "vk/pyglue/category_groups.h"
#include "vk/pyglue/column_contents.h"
#include "vk/pyglue/payload_numbers.h"
#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"
#include "vk/pyglue/value_keys.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace ka = vk::pyglue::bound_kinds;
namespace contents = vk::pyglue::contents;
namespace kinds = vk::pyglue::kinds;
namespace numbers = vk::pyglue::payload_numbers;
namespace rows = vk::pyglue::rows;
namespace value_keys = vk::pyglue::value_keys;
namespace native = vk::native;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "service.core.constraints.grouped_span_rule";
constexpr const char* kColumnModule = "service.core.constraints.column";
constexpr const char* kConstantsModule = "service.core.constraints.constants";
constexpr const char* kRuleCoreModule = "service.core.constraints.rule_core";
constexpr const char* kUtilModule = "service.core.constraints.util";
constexpr const char* kClassName = "CategoricalValueSpanRule";

// These strings are keys of the learned content itself: learning writes "ranges" and checking
// reads it back, along with "min" and "max" of each record. If "ranges" were renamed, a constraint
// restored from an older document would find no ranges and pass every payload.
constexpr const char* kKeyRanges = "ranges";
constexpr const char* kKeyMin = "min";
constexpr const char* kKeyMax = "max";
constexpr const char* kViolationCode = "KZVDD9005E";

// A category needs at least this share of the training rows to get ranges.
constexpr double kMinCategoryShare = 0.02;

// Looks names up on this module, so a name asked for here, such as "np" or "is_min_max_outlier",
// has to be set with m.attr in the module block at the end.
constexpr glue::ModuleGlobals global(kModule);

// The content starts as an empty dict because learn_constraints stores items into it and
// check_rows calls get on it. Until something is learned, that get yields None and a check returns
// an empty dict.
void grouped_span_rule_init(py::object self) {
  kinds::init_rule_core(global, self, "GROUPED_SPAN_RULE", "TWO_COLUMN");
  self.attr("source_column") = py::none();
  self.attr("target_column") = py::none();
  self.attr("content") = py::dict();
}

// ---------------------------------------------------------------------------------------------
// Learning

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
  py::object source_name = source_column.attr("name");
  py::object target_name = target_column.attr("name");
  self.attr("source_column") = source_name;
  self.attr("target_column") = target_name;
  py::list columns;
  columns.append(source_name);
  columns.append(target_name);
  self.attr("columns") = columns;
  py::object content = self.attr("content");
  content[kinds::kKeySourceColumn] = source_name;
  content[kinds::kKeyTargetColumn] = target_name;

  // The share is taken of all training rows, including those with a null source or target, and
  // stays a double: 130 rows give a limit of 2.6, not 2.
  const double limit = static_cast<double>(py::len(training_data)) * kMinCategoryShare;
  std::vector<kinds::CategoryGroup> groups =
      kinds::frequent_groups(source_column.attr("value_counts"), limit);

  py::dict ranges;
  if (!groups.empty()) {
    py::object source = training_data[self.attr("source_column")];
    contents::refuse_unreadable(source, source_name);
    py::object target =
        contents::target_numbers(training_data[self.attr("target_column")], target_name);
    // Rows of each category in one grouping pass rather than one comparison per category:
    // present = target.notna().to_numpy(); values = target[present]
    // Infinities count as absent too: one would stretch its category's range to infinity.
    py::object present = target.attr("notna")().attr("to_numpy")();
    // Asking for a plain bool array lets the two masks combine element by element. For targets
    // 1.0, NaN, inf, 4.0 the first mask is T F T T, this one is T T F T, and the result keeps only
    // the first and last rows.
    py::object finite = target.attr("isin")(kinds::infinities())
                            .attr("__invert__")()
                            .attr("to_numpy")("dtype"_a = py::dtype::of<bool>());
    present = present.attr("__and__")(finite);
    // The same mask cuts the target here and the source keys below, so the two stay aligned by
    // position whatever the frame's index looks like.
    py::object values = target[present];
    // rows = values.groupby(source.to_numpy()[present], sort=False, dropna=True).indices
    py::object keys = source.attr("to_numpy")()[present];
    // The result maps each category to integer positions within values, not within training_data,
    // which is why they are read with iloc below. If rows 0 and 3 of four survive the mask and
    // both hold "a", the entry is "a": [0, 1]. Rows with a null source fall out of the grouping.
    py::dict rows =
        values.attr("groupby")(keys, "sort"_a = false, "dropna"_a = true).attr("indices");
    py::object np = global("np");
    py::object get_numeric_ranges = global("get_numeric_ranges");
    for (const kinds::CategoryGroup& group : groups) {
      // A dict lookup finds the rows whose values equal a category, as `==` would. The
      // positions are held: the frame's own code runs before they are read.
      py::list parts;
      for (const py::object& category : group.members) {
        // This lookup returns a borrowed reference and tells a missing key from an error raised
        // while hashing or comparing. A missing key is normal: every row of that category may have
        // lost its target to the mask.
        PyObject* hit = PyDict_GetItemWithError(rows.ptr(), category.ptr());
        if (hit == nullptr) {
          if (PyErr_Occurred()) throw py::error_already_set();
          continue;
        }
        parts.append(py::reinterpret_borrow<py::object>(hit));
      }
      // A frequent category without one finite target gets no entry in ranges, so later checks
      // have no key to hold its rows against.
      if (parts.empty()) continue;
      // The group's rows in frame order, each once.
      py::object positions = parts.size() == 1 ? py::object(parts[0])
                                               : np.attr("unique")(np.attr("concatenate")(parts));
      py::object category_values = values.attr("iloc")[positions];
      ranges[group.key] = get_numeric_ranges("data"_a = category_values);
      // Set only once a category really has ranges, so training data without a frequent category
      // does not set it.
      self.attr("constraint_learned") = true;
    }
  }
  // Stored last and as a whole: an error raised while learning leaves the previous ranges in the
  // content, although the column names above were already replaced.
  content[kKeyRanges] = ranges;
}

// ---------------------------------------------------------------------------------------------
// Checking

// The key each checked row's source value stands for (-1: none), by the shared key table: a
// constraint just learned and one read back from its document find the same categories.
// With `seen`, also which keys some row stands for.
std::vector<std::int32_t> source_codes(const rows::PayloadRows& checked, py::handle source_name,
                                       const value_keys::KeyTable& keys,
                                       std::vector<std::uint8_t>* seen = nullptr) {
  // Where the payload offers its source values as objects, the table codes them directly and fills
  // seen itself. Otherwise the column is coded as a whole and seen is derived from the codes.
  // Either way a code is a position in the key tuple the table was built from.
  if (std::optional<rows::ObjectRows> objects = checked.objects(source_name)) {
    return keys.object_codes(*objects, seen);
  }
  std::vector<std::int32_t> codes = keys.codes(checked.column(source_name));
  if (seen != nullptr) {
    *seen = value_keys::present_keys(codes, static_cast<std::size_t>(keys.size()));
  }
  return codes;
}

// The straightforward form, key by key and value by value through the scalar range test. It
// serves the targets the native pass does not take (non-numeric targets, bounds that are not
// plain numbers), so that their results and errors stay exact.
bool check_one_by_one(py::object self, const rows::PayloadRows& checked, py::object result_df,
                      py::object ranges, py::handle source_name, py::object target) {
  // Codes, the failure position and the lookups in ranges all refer to positions in this one
  // tuple, so it must not be taken again during the check.
  py::tuple keys = glue::snapshot(ranges);
  value_keys::KeyTable table(keys);
  std::vector<std::int32_t> codes = source_codes(checked, source_name, table);
  std::optional<value_keys::KeyFailure> failure =
      value_keys::key_conversion_failure(table, keys, checked.payload()[source_name]);
  // With a conversion failure at position 2, keys 0 and 1 are still tested and marked, and the
  // error is raised only at the end.
  const std::size_t usable = failure ? failure->position : keys.size();
  py::list targets = target.attr("tolist")();
  py::object is_min_max_outlier = global("is_min_max_outlier");
  bool marked = false;
  for (std::size_t j = 0; j < usable; ++j) {
    // Holds the rows of key j that no range has accepted yet. With ranges 0 to 10 and 50 to 60,
    // leaving the buffer aside, targets 5, 30 and 55 shrink to 30 and 55 after the first record
    // and to 30 after the second, so only 30 is marked. A key with an empty list of records keeps
    // all its rows here, and they are all marked.
    std::vector<std::size_t> working;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == static_cast<std::int32_t>(j)) working.push_back(i);
    }
    if (working.empty()) continue;
    for (py::handle record : ranges[keys[j]]) {
      if (working.empty()) break;
      std::vector<std::size_t> outside;
      for (std::size_t i : working) {
        py::object test = is_min_max_outlier(targets[i], "col_min"_a = record[kKeyMin],
                                             "col_max"_a = record[kKeyMax]);
        if (test.cast<bool>()) outside.push_back(i);
      }
      working = std::move(outside);
    }
    if (working.empty()) continue;
    // The mask spans every checked row, not just those of this key, so that it lines up with the
    // payload rows. Marking key by key means that an error raised by a later key's test leaves the
    // earlier marks in place. A row has a single code, so it is marked for one key at most.
    std::vector<std::uint8_t> flags(codes.size(), 0);
    for (std::size_t i : working) flags[i] = 1;
    ka::mark_violations(checked, result_df, self.attr("id"), ka::to_mask(flags));
    marked = true;
  }
  if (failure) throw std::move(failure->error);
  return marked;
}

// Widens one record by its buffer: a minimum of 10 and a maximum of 20 with a buffer of 1 give the
// band 9 to 21. The arithmetic runs on the Python objects and only the results are converted. An
// empty result means that a bound did not convert, and the caller then gives up the native pass.
std::optional<native::Band> band_of(py::handle record, py::handle buffer_of) {
  py::object col_min = record[kKeyMin];
  py::object col_max = record[kKeyMax];
  py::object buffer = buffer_of(col_min, col_max);
  auto lower = ka::to_bound(col_min - buffer);
  auto upper = ka::to_bound(col_max + buffer);
  if (!lower || !upper) return std::nullopt;
  return native::Band{*lower, *upper};
}

// kNotNative promises that nothing has been marked yet, so check_rows can run the scalar form from
// the start without marking a row twice.
enum class Outcome { kNoViolation, kMarked, kNotNative };

// One pass over the payload for all keys. Keys are prepared in stored order; an error met while
// preparing key j (its range records, when it has rows) is raised after the violations of keys
// 0 .. j-1 were marked, as a key-by-key check would leave them.
Outcome check_native(py::object self, const rows::PayloadRows& checked, py::object result_df,
                     const py::dict& ranges, py::handle source_name, py::object target) {
  ka::NumericColumn values = ka::numeric_column(target);
  if (values.empty()) return Outcome::kNotNative;

  py::tuple keys = glue::snapshot(ranges);
  value_keys::KeyTable table(keys);
  std::vector<std::uint8_t> rows_per_key;
  std::vector<std::int32_t> codes = source_codes(checked, source_name, table, &rows_per_key);

  // Holds the error that ended the preparation of keys until the marks of the keys before it are
  // written.
  std::optional<py::error_already_set> pending;
  std::optional<value_keys::KeyFailure> failure =
      value_keys::key_conversion_failure(table, keys, checked.payload()[source_name]);
  // Fetched from the util module by name, because the module block does not set it as a global of
  // this module.
  py::object buffer_of = glue::module_attr(kUtilModule, "get_min_max_buffer");
  std::vector<native::KeyBands> key_bands;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    // Tested before the skip for keys without rows, so a key that fails to convert ends the
    // preparation even when no row stands for it.
    if (failure && j == failure->position) {
      pending = std::move(failure->error);
      break;
    }
    // The records of a key without rows are not read, so a malformed one raises nothing.
    if (rows_per_key[j] == 0) continue;
    std::vector<native::Band> bands;
    try {
      for (py::handle record : ranges[keys[j]]) {
        auto band = band_of(record, buffer_of);
        // One unsuitable bound sends the whole check to the scalar form, dropping the bands
        // prepared so far. Mixing the two forms would break the stored order of marks and errors.
        if (!band) return Outcome::kNotNative;
        bands.push_back(*band);
      }
    } catch (py::error_already_set& e) {
      pending = std::move(e);
      break;
    }
    // The key's position travels with its bands because skipped keys leave gaps: with rows only
    // for keys 0 and 2, the list has two entries, numbered 0 and 2. A key whose preparation failed
    // never gets here, so its partial bands are dropped.
    key_bands.push_back({static_cast<std::int32_t>(j), bands});
  }

  std::vector<std::uint8_t> flags;
  // Integer targets are passed on as 64-bit integers, since a double cannot tell 9007199254740993
  // from 9007199254740992.
  if (values.integers) {
    std::span<const std::int64_t> targets = ka::span_of(*values.integers);
    // The span is taken before the lock is released, and no Python object is touched until this
    // block ends and the lock is held again for building the mask.
    py::gil_scoped_release release;
    flags = native::OutsideKeyBands(codes, targets, key_bands, table.size());
  } else {
    std::span<const double> targets = ka::span_of(*values.reals);
    py::gil_scoped_release release;
    flags = native::OutsideKeyBands(codes, targets, key_bands, table.size());
  }
  py::array_t<bool> mask = ka::to_mask(flags);
  const bool marked = ka::any_set(mask);
  if (marked) ka::mark_violations(checked, result_df, self.attr("id"), mask);
  // Must follow the marking: thrown earlier, it would lose the violations already found for the
  // keys before the failing one.
  if (pending) throw std::move(*pending);
  return marked ? Outcome::kMarked : Outcome::kNoViolation;
}

// Converts the target once and hands it to the native pass, then to the scalar form if that pass
// declines. Both mark the result frame themselves, so what is returned is only the violation info,
// or an empty dict when no row was marked.
py::object check_rows(const py::object& self, const rows::PayloadRows& checked,
                      const py::object& result_df) {
  py::object ranges = self.attr("content").attr("get")(kKeyRanges);
  // A constraint restored without ranges learned nothing to hold payloads against.
  if (ranges.is_none()) return py::dict();
  py::object source_name = self.attr("source_column");
  py::object target_name = self.attr("target_column");
  contents::refuse_unreadable(checked.payload()[source_name], source_name);
  contents::refuse_unreadable(checked.payload()[target_name], target_name);
  py::object target = numbers::column_numbers(checked.column(target_name), target_name);
  Outcome outcome = Outcome::kNotNative;
  // The native pass takes a real dict; any other mapping goes straight to the scalar form.
  if (PyDict_Check(ranges.ptr())) {
    outcome = check_native(self, checked, result_df, py::reinterpret_borrow<py::dict>(ranges),
                           source_name, target);
  }
  if (outcome == Outcome::kNotNative) {
    outcome = check_one_by_one(self, checked, result_df, ranges, source_name, target)
                  ? Outcome::kMarked
                  : Outcome::kNoViolation;
  }
  if (outcome == Outcome::kNoViolation) return py::dict();
  return self.attr("get_violation_info")(kViolationCode, self.attr("columns"));
}

// Passing None as the kept rows means no selection; check_kept_rows is the same check with one.
py::object check_violations_hook(py::object self, py::object payload, py::object result_df) {
  return check_rows(self, rows::PayloadRows(payload, py::none()), result_df);
}

py::object check_kept_rows(py::object self, py::object payload, py::object result_df,
                           py::object kept) {
  return check_rows(self, rows::PayloadRows(payload, kept), result_df);
}

// ---------------------------------------------------------------------------------------------
// JSON

py::dict to_json(py::object self) { return kinds::two_column_document(self); }

// Calls the base class's function directly with self, since going through self would land in this
// override again. It comes first because the column names are then read from the content; a name
// missing there becomes None.
void from_json(py::object self, py::object json_obj) {
  global("RuleCore").attr("from_json")(self, json_obj);
  py::object content = self.attr("content");
  self.attr("source_column") = content.attr("get")(kinds::kKeySourceColumn);
  self.attr("target_column") = content.attr("get")(kinds::kKeyTargetColumn);
}

}  // namespace

PYBIND11_MODULE(grouped_span_rule, m) {
  m.doc() = "CategoricalValueSpanRule: value ranges of a numeric column per category of another.";
  // These attributes must be in place before a method that looks them up through global runs. The
  // utility functions are bound here once, so replacing one in the util module later does not
  // change this module's attribute.
  m.attr("np") = glue::import("numpy");
  m.attr("pd") = glue::import("pandas");
  m.attr("DataColumn") = glue::import(kColumnModule).attr("DataColumn");
  py::object constants = glue::import(kConstantsModule);
  m.attr("ConstraintKind") = constants.attr("ConstraintKind");
  m.attr("ConstraintName") = constants.attr("ConstraintName");
  m.attr("RuleCore") = glue::import(kRuleCoreModule).attr("RuleCore");
  py::object util = glue::import(kUtilModule);
  m.attr("get_numeric_ranges") = util.attr("get_numeric_ranges");
  m.attr("is_min_max_outlier") = util.attr("is_min_max_outlier");

  glue::ClassBuilder cls(m, kClassName, py::make_tuple(m.attr("RuleCore")),
                         "Range constraint of a numeric target column per category of a "
                         "categorical source column: target values outside their category's "
                         "value ranges violate it (code KZVDD9005E).");
  cls.def_init(&grouped_span_rule_init, "An unlearned constraint with a new id.")
      .def("learn_constraints", &learn_constraints, "source_column"_a, "target_column"_a,
           "training_data"_a,
           "Learns the dense value ranges of the target values of each source category "
           "(in-memory DataColumn objects) in training_data, which holds both columns.")
      .def("_check_violations", &check_violations_hook, "payload"_a, "result_df"_a,
           "Marks the payload records whose target value is outside its category's ranges; "
           "numbers of any type stand for their value. Raises ValueError naming the target "
           "column when one of its values is no number.")
      .def(rows::kRowsEntry, &check_kept_rows, "payload"_a, "result_df"_a, "kept"_a,
           rows::kRowsEntryDoc)
      .def("to_json", &to_json,
           "The constraint as {name, id, kind, columns, content: {\"ranges\"}}.")
      .def("from_json", &from_json, "json_obj"_a,
           "Restores the constraint from a mapping written by to_json.");
}

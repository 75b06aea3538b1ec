// Numeric ranges with row counts, and the merge of close ranges into fewer, wider ones.
//
// Bounds and counts stay whatever numbers the caller gave (numpy scalars included); only the
// JSON form turns bounds into plain numbers.
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;

namespace {

// The name under which to_json looks up get_primitive_value at call time; it must match the import
// path of the module defined at the end.
constexpr const char* kModule = "vesk_kelo_utils.drift.batch.constraints.span_algebra";
constexpr const char* kUtilsModule = "vesk_kelo_utils.drift.batch.util.constraint_utils";
constexpr const char* kKeyMin = "min";
constexpr const char* kKeyMax = "max";
constexpr const char* kKeyCount = "count";
// Share of all rows a merged range must exceed to survive a discarding merge.
constexpr double kDiscardShare = 0.005;

constexpr const char* kRangeDoc =
    "A closed numeric interval [min, max] with the number of rows seen in it.";
constexpr const char* kMergeRangesDoc =
    "Merges every chain of ranges whose gaps are at most buffer x (overall span) into one range; "
    "with discard, drops merged ranges holding at most 0.5 % of the rows.";

// Converting to py::object reads the attribute at once and holds a reference, whereas pybind11's
// attr() alone yields a lazy accessor.
py::object field(py::handle obj, const char* name) { return obj.attr(name); }

// Bounds may be any indexable object; they are neither reordered nor converted, so the lower one
// has to come first.
void range_init(py::object self, py::object bounds, py::object count) {
  self.attr("min") = bounds[py::int_(0)];
  self.attr("max") = bounds[py::int_(1)];
  self.attr("count") = count;
}

// Both ends are inclusive: for [10, 20] and threshold 1, 9 and 21 are in and 21.5 is out. As in
// Python's chained comparison, the result is the comparison's own object, and the upper test is
// skipped once the lower one fails.
py::object range_has(py::object self, py::object value, py::object threshold) {
  // return self.min - threshold <= value <= self.max + threshold
  py::object low = glue::op_compare(field(self, "min") - threshold, value, Py_LE);
  if (!glue::truthy(low)) return low;
  return glue::op_compare(value, field(self, "max") + threshold, Py_LE);
}

// Symmetric in the two ranges, and a gap equal to the threshold still counts as close: [0, 10] and
// [12, 15] are close at threshold 2 but not at 1.
bool range_is_close_to(py::object self, py::object another, py::object threshold) {
  if (glue::truthy(glue::op_compare(self.attr("min"), field(another, "max") + threshold, Py_GT))) {
    return false;
  }
  if (glue::truthy(glue::op_compare(field(self, "max") + threshold, another.attr("min"), Py_LT))) {
    return false;
  }
  return true;
}

// Changes self in place and leaves the other range alone. On equal bounds self keeps its own
// value, and with it that value's number type.
py::object range_merge(py::object self, py::object another) {
  if (glue::truthy(glue::op_compare(another.attr("min"), self.attr("min"), Py_LT))) {
    self.attr("min") = another.attr("min");
  }
  if (glue::truthy(glue::op_compare(another.attr("max"), self.attr("max"), Py_GT))) {
    self.attr("max") = another.attr("max");
  }
  self.attr("count") = field(self, "count") + another.attr("count");
  return self;
}

py::object range_to_json(py::object self) {
  py::object primitive = glue::module_attr(kModule, "get_primitive_value");
  py::dict out;
  out[kKeyMin] = primitive(self.attr("min"));
  out[kKeyMax] = primitive(self.attr("max"));
  out[kKeyCount] = self.attr("count");
  return out;
}

// Goes through the to_json attribute, so a subclass that overrides it changes the text too.
py::str range_str(py::object self) { return py::str(self.attr("to_json")()); }

py::object merge_ranges(py::object ranges, py::object buffer, py::object discard,
                        py::object is_integer) {
  // Empty input comes back as the same object, not a new list; past this point the span would be
  // computed from two None values and raise.
  if (py::len(ranges) == 0) return ranges;
  py::object builtins = glue::import("builtins");
  py::object global_min = py::none();
  py::object global_max = py::none();
  // The span needs a full scan for the maximum, since the range with the highest min need not have
  // the highest max.
  for (py::handle r : ranges) {
    py::object lo = r.attr("min");
    py::object hi = r.attr("max");
    if (global_min.is_none() || glue::truthy(glue::op_compare(lo, global_min, Py_LT))) {
      global_min = lo;
    }
    if (global_max.is_none() || glue::truthy(glue::op_compare(hi, global_max, Py_GT))) {
      global_max = hi;
    }
  }
  // threshold = buffer * (global_max - global_min)
  py::object threshold = buffer * (global_max - global_min);
  // Rounding up keeps a fractional threshold from being truncated by the int cast: buffer 0.1 over
  // a span of 25 gives 2.5, hence 3.
  if (glue::truthy(is_integer)) {
    // threshold = np.ceil(threshold).astype(int)
    threshold = glue::import("numpy").attr("ceil")(threshold).attr("astype")(builtins.attr("int"));
  }
  // ranges_copy = sorted(ranges, key=lambda r: r.min)
  py::object by_min = glue::import("operator").attr("attrgetter")(kKeyMin);
  // sorted builds a new list, so the caller's order is untouched. Ascending mins are what let the
  // loop below compare each range with the last result only.
  py::list ranges_copy = builtins.attr("sorted")(ranges, "key"_a = by_min);

  py::object deepcopy = glue::import("copy").attr("deepcopy");
  py::list result;
  for (py::handle interval : ranges_copy) {
    const auto size = py::len(result);
    // The last result carries the highest max so far, so a short range nested in a long one does
    // not break a chain: [0, 10], [5, 6], [11, 12] have threshold 0.1 * 12 = 1.2 and end up as [0,
    // 12].
    if (size == 0 || !glue::truthy(result[size - 1].attr("is_close_to")(interval, threshold))) {
      // A copy, because later merges alter it in place. Without it the caller's ranges would
      // change, and the discard step below, which sums the counts of the input, would count merged
      // rows twice.
      result.append(deepcopy(interval));
    } else {
      result[size - 1].attr("merge")(interval);
    }
  }
  // The comparison is strict: of 1000 rows the floor is 5.0, so a merged range of 5 rows goes and
  // one of 6 stays. When all counts are zero, nothing survives and the result is an empty list.
  if (glue::truthy(discard)) {
    py::object global_count = py::int_(0);
    for (py::handle r : ranges) global_count = global_count + field(r, "count");
    py::object floor = py::float_(kDiscardShare) * global_count;
    py::list kept;
    for (py::handle r : result) {
      if (glue::truthy(glue::op_compare(r.attr("count"), floor, Py_GT))) kept.append(r);
    }
    result = kept;
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(span_algebra, m) {
  m.doc() = "Range, a closed numeric interval with a row count, and merge_ranges.";
  // Importing the dependencies here makes a missing one fail when the module loads, not in the
  // middle of a merge.
  glue::import("builtins");
  glue::import("copy");
  glue::import("operator");
  glue::import("numpy");
  py::object utils = glue::import(kUtilsModule);
  m.attr("deepcopy") = glue::import("copy").attr("deepcopy");
  // range_to_json reads this attribute on each call, so it must stay on the module under this
  // name.
  m.attr("get_primitive_value") = utils.attr("get_primitive_value");

  glue::ClassBuilder range(m, "Range", py::tuple(), kRangeDoc);
  range
      .def_init(&range_init, "bounds"_a, "count"_a,
                "The closed range [bounds[0], bounds[1]] holding count rows.")
      .def("has", &range_has, "value"_a, "threshold"_a = 1,
           "Whether min - threshold <= value <= max + threshold.")
      .def("is_close_to", &range_is_close_to, "another_range"_a, "threshold"_a = 1,
           "Whether the two ranges overlap or lie at most threshold apart.")
      .def("merge", &range_merge, "another_range"_a,
           "Widens this range to cover the other and adds its count; returns this range.")
      .def("to_json", &range_to_json, "The mapping {\"min\", \"max\", \"count\"} of plain numbers.")
      .def("__str__", &range_str)
      .def("__repr__", &range_str);

  glue::def(m, "merge_ranges", &merge_ranges, "ranges"_a, "buffer"_a = 0.1, "discard"_a = false,
            "is_integer"_a = false, kMergeRangesDoc);
}

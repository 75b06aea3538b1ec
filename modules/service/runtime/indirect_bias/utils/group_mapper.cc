// GroupMapper: how the rows of each majority and minority group of a protected attribute spread
// over the values of its correlated attributes.
//
// Categorical attributes are weighed by their most frequent values, numeric ones by bins counted
// in one native pass. Operations are class methods and call one another through the class.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vk/native/group_counts.h"
#include "vk/native/natural_breaks.h"
#include "vk/pyglue/column_kinds.h"
#include "vk/pyglue/group_entries.h"
#include "vk/pyglue/payload_numbers.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace column_kinds = vk::pyglue::column_kinds;
namespace payload_numbers = vk::pyglue::payload_numbers;
namespace native = vk::native;
namespace group_entries = vk::pyglue::group_entries;
using namespace pybind11::literals;

namespace {

// This module is imported when the extension loads but not read by the functions below, unlike
// kGeneralUtils, which also supplies the default bins in get_bins_mapping.
constexpr const char* kLimitsModule = "service.runtime.indirect_bias.utils.proxy_bias_limits";
constexpr const char* kHelperModule = "service.runtime.indirect_bias.utils.proxy_bias_helper";
constexpr const char* kGeneralUtils = "service.runtime.utils.general_utils";

// These strings are the keys of the records handed back to Python, so changing one changes the
// result format for callers that read it.
constexpr const char* kFeature = "feature";
constexpr const char* kValues = "values";
constexpr const char* kFeatureValue = "feature_value";
constexpr const char* kRelativeWeight = "relative_weight";
constexpr const char* kMajority = "majority";
constexpr const char* kMinority = "minority";
constexpr const char* kCorrelations = "correlations";

// Categorical attributes keep their most frequent values only.
constexpr size_t kTopValues = 10;
// Weights are rounded before they are compared with zero, so this also sets the smallest share
// that is reported: 1 row of 30000 is 0.0000333, becomes 0.0 and is left out.
constexpr int kWeightDecimals = 4;
// Applies to the reported bounds of columns that are not int64. Counting uses the bounds as they
// came in.
constexpr int kBoundDecimals = 2;
// The default of bins_count in get_bins_mapping, where that argument is a minimum number of rows
// and not a number of bins.
constexpr int kDefaultMinRowsForBins = 4;
// An upper limit only: natural_breaks lowers it to the number of distinct values when there are
// fewer.
constexpr int kDefaultNaturalClasses = 10;
constexpr const char* kOverflowingValues =
    "Natural breaks cannot be computed for these values: their squares or sums overflow a float";

py::object builtins() { return glue::import("builtins"); }

// Division of doubles in C++ gives nan or inf without an error, so the Python exception has to be
// raised by hand.
[[noreturn]] void raise_zero_division() {
  PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
  throw py::error_already_set();
}

// Row counts of each bin in one native pass, or nothing when the column or a bound needs pandas'
// own comparison.
std::optional<std::vector<int64_t>> count_bins_natively(py::object column, const py::tuple& bins) {
  // Integers beyond 2^53 lose exactness as doubles; such data takes the pandas road.
  if (!glue::is_int64_or_float64(column) || !glue::int64_fits_double(column)) return std::nullopt;
  // One test per bin, in bin order, because the caller reads the i-th count for the i-th bin. A
  // single bin that does not fit sends the whole column to the pandas comparison, so the two ways
  // are not mixed within one call.
  std::vector<native::ValueTest> tests;
  for (py::handle bin : bins) {
    if (!PyList_Check(bin.ptr()) && !PyTuple_Check(bin.ptr())) return std::nullopt;
    // A bin with a missing bound is left to the pandas loop, where indexing it raises Python's own
    // IndexError. Elements after the second are ignored on both roads.
    if (py::len(bin) < 2) return std::nullopt;
    auto lo = glue::exact_number(bin[py::int_(0)]);
    auto hi = glue::exact_number(bin[py::int_(1)]);
    if (!lo || !hi) return std::nullopt;
    // Has to select the same rows as the pandas mask in get_bins_mapping, lo <= value <= hi with
    // both ends included, or the weights would depend on which road a column took.
    tests.push_back(native::ValueTest::Range(*lo, *hi));
  }
  // c_style: a column of a frame built from one 2-D array is a strided view.
  auto values = glue::ensure_array<double, py::array::c_style | py::array::forcecast>(
      column.attr("to_numpy")("dtype"_a = "float64"));
  // The span only borrows the memory of values, so the array must stay alive until counting is
  // done.
  std::span<const double> span = glue::span_of(values);
  // No Python object may be touched from here on; tests and span hold plain C++ data. Declared
  // after values, the release is destroyed first, so the lock is held again when the array's
  // reference is dropped.
  py::gil_scoped_release release;
  return native::CountMatches(span, tests);
}

// Whether a column is binned: its values are int64 or float64 as numpy holds them.
bool binned(py::handle column, py::handle name) {
  // The conversion comes first so that a column in one of pandas' own numeric dtypes is judged by
  // the dtype its values take in numpy.
  return glue::is_int64_or_float64(
      column_kinds::numpy_form(py::reinterpret_borrow<py::object>(column), name));
}

// Counts the rows in each bin, divides by the number of rows and keeps bins whose rounded weight
// is above zero, in the order given. For eight rows holding 1 to 8 and the bins [1, 4] and [5, 8],
// both weights are 0.5.
py::list get_bins_mapping(py::object /*cls*/, py::object dataset, py::object attribute,
                          py::object bins, py::object bins_count) {
  // The denominator takes in rows whose value is missing, which fall in no bin. Ten rows with two
  // missing and the other eight in one bin give a weight of 0.8, so weights may add up to less
  // than 1.
  const size_t rows = py::len(dataset);
  // With the default of 4, three rows return an empty list and four rows go on. This holds even
  // when the caller passes bins.
  if (glue::truthy(glue::op_lt(py::int_(rows), bins_count))) return py::list();
  if (bins.is_none()) {
    // The bins come from the function in kGeneralUtils, not from this class's get_numerical_bins,
    // so a subclass that replaces the latter does not change them.
    bins = glue::module_attr(kGeneralUtils, "get_numerical_bins")(
        column_kinds::with_numpy_column(dataset, attribute), attribute);
  }
  // The bins may come as any iterable, walked once. The counts are sized from, and read by, the
  // bins of this one moment: reading a bound runs the caller's code, which may change a list.
  py::tuple bin_list = glue::snapshot(bins);
  py::object column = column_kinds::numpy_form(
      column_kinds::column_named(dataset, attribute, "attribute"), attribute);
  // Decides only how bounds are written to the result; the counting is the same for both kinds.
  const bool integer_column = glue::dtype_name_is(column, "int64");

  std::optional<std::vector<int64_t>> counts = count_bins_natively(column, bin_list);
  py::list out;
  for (size_t i = 0; i < bin_list.size(); ++i) {
    py::object bin = bin_list[i];
    size_t count;
    if (counts) {
      count = static_cast<size_t>((*counts)[i]);
    } else {
      // count = len(dataset[(column >= bin[0]) & (column <= bin[1])])
      py::object mask =
          glue::op_ge(column, bin[py::int_(0)]) & glue::op_le(column, bin[py::int_(1)]);
      count = py::len(dataset[mask]);
    }
    // An empty frame gets this far only when bins_count is zero or less, since the row check above
    // returns otherwise. As the test sits inside the loop, an empty frame with no bins still
    // returns an empty list.
    if (rows == 0) raise_zero_division();
    py::object weight = glue::py_round(
        py::float_(static_cast<double>(count) / static_cast<double>(rows)), kWeightDecimals);
    // Tested after rounding, so a bin that holds a few rows of a very large frame is dropped just
    // like an empty one.
    if (!(weight > py::float_(0.0))) continue;
    py::list feature_value;
    for (int k = 0; k < 2; ++k) {
      py::object bound = bin[py::int_(k)];
      if (integer_column) {
        // int() cuts towards zero: a bound of 2.7 is reported as 2, although rows were counted
        // against 2.7.
        feature_value.append(builtins().attr("int")(bound));
      } else {
        // A bound of 1.239 is reported as 1.24, so the reported range can differ slightly from the
        // one that was counted.
        feature_value.append(glue::py_round(glue::plain_float(bound), kBoundDecimals));
      }
    }
    py::dict record;
    record[kFeatureValue] = feature_value;
    record[kRelativeWeight] = weight;
    out.append(record);
  }
  return out;
}

// Records follow the mapping's own order, which is how the descending order built in
// categorical_weights reaches the result.
py::list get_formatted_correlation_values(py::object /*cls*/, py::object correlation_values) {
  py::list out;
  for (py::handle item : correlation_values.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::dict record;
    record[kFeatureValue] = pair[0];
    record[kRelativeWeight] = pair[1];
    out.append(record);
  }
  return out;
}

// Shares of the most frequent values of a categorical column over all rows of the group.
py::object categorical_weights(py::object cls, py::object dataset, py::object column) {
  // value_counts leaves missing values out, but this denominator keeps them: ten rows with six
  // "a", two "b" and two missing give 0.6 and 0.2. The caller must make sure there is at least one
  // row.
  const double rows = static_cast<double>(py::len(dataset));
  // counts = column.value_counts(); tolist() gives plain Python values and counts
  py::object counts = column.attr("value_counts")();
  py::list values = counts.attr("index").attr("tolist")();
  py::list numbers = counts.attr("tolist")();
  std::vector<std::pair<py::object, double>> shares;
  for (size_t i = 0; i < values.size(); ++i) {
    shares.emplace_back(values[i], numbers[i].cast<double>() / rows);
  }
  // Stable, so equal shares stay in the order value_counts gave them; that order also decides
  // which of several tied values survive the cut below.
  std::stable_sort(shares.begin(), shares.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // The remaining shares are not scaled up again. A column with twenty equally frequent values
  // yields ten records of 0.05, which add up to 0.5.
  if (shares.size() > kTopValues) shares.resize(kTopValues);
  py::dict weights;
  for (const auto& [value, share] : shares) {
    py::object weight = glue::py_round(py::float_(share), kWeightDecimals);
    if (weight > py::float_(0.0)) weights[value] = weight;
  }
  return cls.attr("get_formatted_correlation_values")(weights);
}

// Yields one record per attribute in the order given, even when its list of values is empty, so
// the result lines up with co_related_attributes.
py::list get_mapping_for_co_related_attributes(py::object cls, py::object dataset,
                                               py::object co_related_attributes,
                                               py::object numerical_bins_map) {
  py::list out;
  // An empty group skips the columns altogether; without this, categorical_weights would divide by
  // zero rows.
  const bool has_rows = py::len(dataset) > 0;
  for (py::handle name : co_related_attributes) {
    py::object values = py::list();
    if (has_rows) {
      py::object column = column_kinds::column_named(dataset, name, "co_related_attributes");
      if (binned(column, name)) {
        py::object bins = py::none();
        // An attribute missing from the map leaves bins as None, and get_bins_mapping then finds
        // its own. An empty list in the map is not None: it means no bins, and the attribute gets
        // no weights.
        if (!numerical_bins_map.is_none() && glue::py_in(name, numerical_bins_map)) {
          bins = numerical_bins_map[name];
        }
        // The row minimum stays at its default of 4, so in a group of three rows a numeric
        // attribute gets no values while a categorical one still gets its weights. A replacement
        // of this method must accept a keyword named bins.
        values = cls.attr("get_bins_mapping")(dataset, name, "bins"_a = bins);
      } else {
        values = categorical_weights(cls, dataset, column);
      }
    }
    py::dict record;
    record[kFeature] = name;
    record[kValues] = values;
    out.append(record);
  }
  return out;
}

py::object get_correlated_maj_min(py::object /*cls*/, py::object maj_min_value,
                                  py::object correlations) {
  py::dict record;
  record[kFeatureValue] = maj_min_value;
  record[kCorrelations] = correlations;
  return record;
}

// Shared by both public entry points. It narrows the frame to the columns it needs, selects the
// rows of each group, and has get_mapping_for_co_related_attributes weigh the correlated
// attributes within those rows. A row that matches several groups counts in each of them.
py::tuple map_groups(py::object cls, py::object dataset, py::object protected_attribute,
                     py::object co_related_attributes, py::object majority, py::object minority) {
  // A repeated name would make the selection by name below return a frame where one column is
  // expected, so repeats are refused before any group is read.
  column_kinds::refuse_repeated(dataset, protected_attribute, "protected_attribute");
  for (py::handle name : co_related_attributes) {
    column_kinds::refuse_repeated(dataset, name, "co_related_attributes");
  }
  // columns = [protected_attribute] + co_related_attributes
  py::list head;
  head.append(protected_attribute);
  // This is Python's list addition, so co_related_attributes has to be a list; a tuple raises
  // TypeError here. It is also walked again for each group, which a one-shot iterator would not
  // survive.
  py::object columns = head + co_related_attributes;
  py::object narrowed = dataset[columns];
  // Taken from the narrowed frame so that the masks built from it carry the same index as the rows
  // they select.
  py::object protected_values = narrowed[protected_attribute];

  py::list sides[2];
  // The order must match side_names and the returned pair, majority first.
  py::object groups[2] = {majority, minority};
  const char* side_names[2] = {kMajority, kMinority};
  for (int side = 0; side < 2; ++side) {
    // Starts again for each side, so an error names the place within its own list, such as
    // minority[0].
    std::size_t index = 0;
    for (py::handle group : groups[side]) {
      // Both entry points read a group as the group counts do: the column's kind decides.
      py::object mask =
          group_entries::group_rows(protected_values, group, protected_attribute,
                                    group_entries::place_in(side_names[side], index++));
      py::object rows = narrowed[mask];
      // No bins map is passed, so numeric bins are worked out from the rows of this group alone.
      // The bins of two groups need not match, and their weights cannot be compared bin by bin.
      py::object correlations =
          cls.attr("get_mapping_for_co_related_attributes")(rows, co_related_attributes);
      sides[side].append(cls.attr("get_correlated_maj_min")(group, correlations));
    }
  }
  return py::make_tuple(sides[0], sides[1]);
}

// Hands over to map_groups unchanged, just as the numerical entry point does, so an edit there
// changes the results of both.
py::tuple get_indirect_majority_minority_for_categorical_attr(py::object cls, py::object dataset,
                                                              py::object protected_attribute,
                                                              py::object co_related_attributes,
                                                              py::object majority,
                                                              py::object minority) {
  return map_groups(cls, dataset, protected_attribute, co_related_attributes, majority, minority);
}

py::tuple get_indirect_majority_minority_for_numerical_attr(py::object cls, py::object dataset,
                                                            py::object protected_attribute,
                                                            py::object co_related_attributes,
                                                            py::object majority,
                                                            py::object minority) {
  return map_groups(cls, dataset, protected_attribute, co_related_attributes, majority, minority);
}

// jenkspy.jenks_breaks(values, n_classes=min(bins_count, values.nunique())), computed over the
// distinct values with their counts instead of over every row. Input that jenkspy refuses
// (non-finite values, a class count that is no positive integer) or whose breaks a double
// cannot carry exactly (integers beyond 2^53) still goes to jenkspy, for its own answer; so does
// input whose costs the native search cannot form without overflow while jenkspy's own sums stay
// finite. Where jenkspy's sums overflow too, no class start is ever chosen and jenkspy returns
// whatever memory it reads (or crashes): such values are refused.
py::list natural_breaks(py::object values, py::object bins_count) {
  py::object jenks_breaks = glue::import("jenkspy").attr("jenks_breaks");
  // As an example, 9007199254740993, which is 2^53 + 1, would turn into 9007199254740992 as a
  // double, and a break could then miss the value it stands for.
  if (!glue::int64_fits_double(values)) {
    py::object n_classes = builtins().attr("min")(bins_count, values.attr("nunique")());
    return py::list(jenks_breaks(values, "n_classes"_a = n_classes));
  }
  auto array = glue::ensure_array<double, py::array::c_style | py::array::forcecast>(
      values.attr("to_numpy")("dtype"_a = "float64"));
  std::span<const double> span = glue::span_of(array);
  // Declared outside the block so that it can be filled without the interpreter lock and read once
  // the lock is held again.
  native::DistinctValues distinct;
  {
    py::gil_scoped_release release;
    distinct = native::CountDistinct(span);
  }
  // Python's min compares the caller's object as it is: 10 with three distinct values gives 3,
  // while 3.0 with five distinct values stays the float 3.0 and is handled below.
  py::object n_classes = builtins().attr("min")(bins_count, py::int_(distinct.values.size()));
  // jenkspy takes integral floats as class counts too.
  std::optional<long long> k;
  if (PyLong_Check(n_classes.ptr())) {
    // On overflow no Python error is set and k stays empty, which leads to jenkspy. Since min has
    // already capped the count from above, only a hugely negative integer gets there.
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(n_classes.ptr(), &overflow);
    // -1 is both a valid result and the error signal, so a pending Python error has to tell them
    // apart.
    if (whole == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) k = whole;
  } else if (PyFloat_Check(n_classes.ptr())) {
    const double f = PyFloat_AsDouble(n_classes.ptr());
    // 3.0 becomes 3, while 2.5, nan and infinity leave k empty. The size limit also keeps the cast
    // within the range of long long, outside which its result is undefined.
    if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) < glue::kExactIntegerLimit) {
      k = static_cast<long long>(f);
    }
  }
  // A class needs at least one distinct value, hence the upper limit. Zero, negative and
  // unreadable counts fail here and are left for jenkspy to answer.
  const bool native_road =
      distinct.finite && k && *k >= 1 && static_cast<std::size_t>(*k) <= distinct.values.size();
  if (!native_road) return py::list(jenks_breaks(values, "n_classes"_a = n_classes));
  std::vector<double> breaks;
  // The outcome is carried out of the block in plain C++ values, because nothing inside it may
  // call Python.
  bool finite_costs = true;
  {
    py::gil_scoped_release release;
    // A single class leaves no split to choose, so the costs matter only from two classes on.
    finite_costs = *k == 1 || native::HasFiniteClassCosts(distinct.values, distinct.counts);
    if (finite_costs) {
      breaks =
          native::NaturalBreaksOfDistinct(distinct.values, distinct.counts, static_cast<int>(*k));
    }
  }
  if (!finite_costs) throw py::value_error(kOverflowingValues);
  // k classes have k + 1 breaks, so an empty vector cannot be a real answer; it means the native
  // search found none.
  if (breaks.empty()) return py::list(jenks_breaks(values, "n_classes"_a = n_classes));
  py::list out;
  for (double b : breaks) out.append(py::float_(b));
  return out;
}

// Turns the breaks of each numeric attribute into neighbouring [lo, hi] pairs. Breaks 1, 4, 9
// become [1, 4] and [5, 9] for an int64 column, but [1.0, 4.0] and [4.0, 9.0] for a float64 one,
// where get_bins_mapping counts a value of exactly 4.0 in both bins.
py::dict get_numerical_bins(py::object /*cls*/, py::object dataset,
                            py::object co_related_attributes, py::object bins_count) {
  py::dict out;
  for (py::handle name : co_related_attributes) {
    py::object column = column_kinds::numpy_form(
        column_kinds::column_named(dataset, name, "co_related_attributes"), name);
    // Other attributes get no key at all, whereas a numeric one with nothing but missing values
    // gets an empty list.
    if (!glue::is_int64_or_float64(column)) continue;
    // Natural breaks need finite values and at most one class per distinct value.
    py::object values = column.attr("dropna")();
    py::list bins;
    if (py::len(values) > 0) {
      py::list breaks = natural_breaks(values, bins_count);
      const bool integer_column = glue::dtype_name_is(column, "int64");
      py::list bounds;
      for (py::handle b : breaks) {
        // natural_breaks may return floats for integer data too; converting here keeps the bounds
        // integers, so that adding 1 below moves to the next possible value.
        bounds.append(integer_column ? builtins().attr("int")(b)
                                     : py::object(glue::plain_float(b)));
      }
      // Written as i + 1 < size because size() is unsigned: size() - 1 would wrap around to a huge
      // number for an empty list.
      for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        py::object lo = bounds[i];
        // Integer bins close at their upper break, so the next one opens one above it; float
        // bins share the break. The first bin opens at the minimum itself.
        if (integer_column && i > 0) lo = lo + py::int_(1);
        py::list bin;
        bin.append(lo);
        bin.append(bounds[i + 1]);
        bins.append(bin);
      }
    }
    out[name] = bins;
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(group_mapper, m) {
  m.doc() =
      "GroupMapper: majority and minority groups of a protected attribute mapped onto its "
      "correlated attributes.";
  // Importing the modules at load time makes a missing one fail when this extension is imported,
  // not in the middle of a later call.
  glue::import("jenkspy");
  glue::import("numpy");
  glue::import(kLimitsModule);
  // Reading the attribute makes the import fail if the helper module lacks ProxyBiasHelper; the
  // value itself is not kept.
  glue::import(kHelperModule).attr("ProxyBiasHelper");
  glue::import(kGeneralUtils);
  glue::import("pandas");
  glue::import("builtins");

  glue::ClassBuilder cls(m, "GroupMapper", py::tuple(),
                         "Maps the majority and minority groups of a protected attribute onto "
                         "the values of its correlated attributes, with relative weights.");
  // The registered names must match the strings passed to cls.attr above, and the argument names
  // are part of the Python interface: get_mapping_for_co_related_attributes passes bins by
  // keyword.
  cls.def_classmethod("get_indirect_majority_minority_for_categorical_attr",
                      &get_indirect_majority_minority_for_categorical_attr, py::arg("cls"),
                      py::arg("dataset"), py::arg("protected_attribute"),
                      py::arg("co_related_attributes"), py::arg("majority"), py::arg("minority"),
                      "(majority mappings, minority mappings) of a categorical protected "
                      "attribute: for each group value (majority and minority are lists of "
                      "categories), the weights of the correlated attributes' values in its rows. "
                      "Groups are read as ProxyBiasHelper.compute_correlated_attr_distribution "
                      "reads them; a careless one is a ValueError naming the column and its "
                      "place (majority[i], minority[i]).")
      .def_classmethod("get_mapping_for_co_related_attributes",
                       &get_mapping_for_co_related_attributes, py::arg("cls"), py::arg("dataset"),
                       py::arg("co_related_attributes"), py::arg("numerical_bins_map") = py::none(),
                       "One {\"feature\", \"values\": [{\"feature_value\", "
                       "\"relative_weight\"}]} per correlated attribute: the share of dataset's "
                       "rows holding each value (each bin of a numeric attribute, taken from "
                       "numerical_bins_map when it has the attribute).")
      .def_classmethod("get_bins_mapping", &get_bins_mapping, py::arg("cls"), py::arg("dataset"),
                       py::arg("attribute"), py::arg("bins") = py::none(),
                       py::arg("bins_count") = kDefaultMinRowsForBins,
                       "The value weights [{\"feature_value\": [lo, hi], \"relative_weight\"}] "
                       "of a numeric column over bins (a list of [lo, hi]; None: natural "
                       "breaks).")
      .def_classmethod("get_indirect_majority_minority_for_numerical_attr",
                       &get_indirect_majority_minority_for_numerical_attr, py::arg("cls"),
                       py::arg("dataset"), py::arg("protected_attribute"),
                       py::arg("co_related_attributes"), py::arg("majority"), py::arg("minority"),
                       "(majority mappings, minority mappings) of a numeric protected attribute "
                       "whose groups are [lo, hi] ranges (a list, tuple, numpy array or Series "
                       "of two bounds). Groups are read as "
                       "ProxyBiasHelper.compute_correlated_attr_distribution reads them: on a "
                       "numeric column a number or a range of two numbers, also as a text "
                       "(\"25\", \"[18, 25]\"); on a column of times a range of two times. A "
                       "careless one (lo above hi, a NaN bound, other than two bounds; a list on "
                       "booleans) is a ValueError naming the column and its place.")
      .def_classmethod("get_numerical_bins", &get_numerical_bins, py::arg("cls"),
                       py::arg("dataset"), py::arg("co_related_attributes"),
                       py::arg("bins_count") = kDefaultNaturalClasses,
                       "{attribute: [[lo, hi], ...]}: natural-breaks bins of each numeric "
                       "correlated attribute of dataset.")
      .def_classmethod("get_formatted_correlation_values", &get_formatted_correlation_values,
                       py::arg("cls"), py::arg("correlation_values"),
                       "[{\"feature_value\", \"relative_weight\"}] of a mapping from value to "
                       "weight, in its order.")
      .def_classmethod("get_correlated_maj_min", &get_correlated_maj_min, py::arg("cls"),
                       py::arg("maj_min_value"), py::arg("correlations"),
                       "The group mapping {\"feature_value\", \"correlations\"} of one group "
                       "value.");
}

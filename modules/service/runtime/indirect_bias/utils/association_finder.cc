// AssociationFinder: which attributes of a pandas frame stand in for a protected attribute.
//
// A regression of the protected attribute on every other usable column gives one coefficient per
// column; the columns whose share of the coefficients stands out are reported. The class keeps no
// state: its operations are class methods, and they call one another through the class so that a
// subclass (or a test) can replace one of them.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vk/pyglue/column_kinds.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
namespace column_kinds = vk::pyglue::column_kinds;
using namespace pybind11::literals;

namespace {

constexpr const char* kLimitsModule = "service.runtime.indirect_bias.utils.proxy_bias_limits";
constexpr const char* kAccuracyThreshold = "MODEL_ACCURACY_THRESHOLD";
constexpr const char* kSingleThreshold = "CO_RELATED_ATTR_COEFF_THRESHOLD";
constexpr const char* kCumulativeThreshold = "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD";

constexpr const char* kCategorical = "categorical";
constexpr const char* kContinuous = "continuous";
constexpr const char* kFeature = "feature";
constexpr const char* kCorrelationValue = "correlation_value";

// A continuous protected attribute's model passes while its normalised RMSE is at most this.
constexpr double kMaxNormalisedRmse = 1.0;
// At most this many attributes are reported.
constexpr size_t kTopAttributes = 5;
constexpr int kShareDecimals = 4;
constexpr double kTestSize = 0.20;

constexpr const char* kClassDoc =
    "Class for utility methods related to finding co-related attributes of a given protected "
    "attribute";
constexpr const char* kCoefficientDoc =
    "Builds logistic regression for categorical protected_attribute and linear regression for "
    "numerical protected_attribute and returns co-relation coefficients of all the features";
constexpr const char* kIdentifierDoc =
    "A model is built to identify co-related attributes for given protected attribute, with all "
    "the attributes as features and protected attribute as the label column\n"
    "Co-related attributes based on their co_relation coefficient in the model built.";

// proxy_bias_limits.<name>, read at the comparison itself.
constexpr glue::ModuleGlobals limit(kLimitsModule);

// headers = list(columns); headers.remove(name) when it is there
py::list without(py::list headers, py::handle name) {
  if (glue::py_in(name, headers)) headers.attr("remove")(name);
  return headers;
}

// The frame with each column in the numpy dtype that holds its values (column_kinds): pandas'
// own integer, float and text dtypes are picked as int64, float64 and object columns are, and a
// pyarrow dictionary is left out as a category is. The frame itself where every column is numpy's.
py::object numpy_columns(const py::object& dataset) {
  py::object columns = dataset.attr("columns");
  const auto n = static_cast<py::ssize_t>(py::len(columns));
  py::list parts;
  bool changed = false;
  for (py::ssize_t i = 0; i < n; ++i) {
    // Columns by position: a name may repeat.
    py::object column = dataset.attr(
        "iloc")[py::make_tuple(glue::module_attr("builtins", "slice")(py::none()), py::int_(i))];
    py::object converted = column_kinds::numpy_form(column, columns[py::int_(i)]);
    changed = changed || converted.ptr() != column.ptr();
    parts.append(converted);
  }
  if (!changed) return dataset;
  // pd.concat(parts, axis=1), named as before
  py::object frame = glue::import("pandas").attr("concat")(parts, "axis"_a = 1);
  frame.attr("columns") = columns;
  return frame;
}

// pre_processing_df(dataset, protected_attribute, target)
py::object pre_processing_df(py::object /*cls*/, py::object dataset,
                             py::object /*protected_attribute*/, py::object target) {
  // headers = list(dataset.columns); headers.remove(target)
  py::list headers = glue::list_copy(dataset.attr("columns"));
  headers.attr("remove")(target);
  dataset = numpy_columns(dataset);

  py::object int_df =
      dataset.attr("select_dtypes")("include"_a = py::make_tuple("int64")).attr("copy")();
  py::object float_df =
      dataset.attr("select_dtypes")("include"_a = py::make_tuple("float64")).attr("copy")();
  py::object obj_df =
      dataset.attr("select_dtypes")("include"_a = py::make_tuple("object")).attr("copy")();
  py::list obj_df_headers = glue::list_copy(obj_df.attr("columns"));

  // obj_df = pd.concat([obj_df[c].astype("category").cat.codes for c in obj_df_headers],
  //                    axis=1); obj_df.columns = obj_df_headers
  // (a new frame rather than item assignment, which pandas takes for chained assignment when
  // called from here)
  py::object pd = glue::import("pandas");
  if (py::len(obj_df_headers) > 0) {
    py::list codes;
    for (py::handle column : obj_df_headers) {
      codes.append(obj_df[column].attr("astype")("category").attr("cat").attr("codes"));
    }
    py::object coded = pd.attr("concat")(codes, "axis"_a = 1);
    coded.attr("columns") = obj_df_headers;
    obj_df = coded;
  }

  // final_dataset = pd.concat([int_df, float_df, obj_df], axis=1)
  py::object final_dataset =
      glue::import("pandas").attr("concat")(py::make_tuple(int_df, float_df, obj_df), "axis"_a = 1);
  return py::make_tuple(final_dataset, headers, obj_df_headers);
}

py::str category_finder(py::object /*cls*/, py::object protected_attribute,
                        py::object obj_df_headers) {
  return py::str(glue::py_in(protected_attribute, obj_df_headers) ? kCategorical : kContinuous);
}

// [float(abs(c)) for c in values]: plain floats, so the figures can go to JSON.
py::list abs_floats(py::handle values) {
  py::list out;
  for (py::handle c : values)
    out.append(glue::plain_float(py::reinterpret_steal<py::object>(PyNumber_Absolute(c.ptr()))));
  return out;
}

py::object find_correlation_coefficient(py::object /*cls*/, py::object dataset,
                                        py::object protected_attribute, py::object target,
                                        py::object pa_type) {
  py::list headers = without(glue::list_copy(dataset.attr("columns")), protected_attribute);
  headers = without(headers, target);
  py::object x = dataset[headers];
  py::object y = column_kinds::column_named(dataset, protected_attribute, "protected_attribute");

  // x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.20, random_state=0,
  //                                                     shuffle=False)
  py::tuple parts =
      py::tuple(glue::import("sklearn.model_selection")
                    .attr("train_test_split")(x, y, "test_size"_a = kTestSize, "random_state"_a = 0,
                                              "shuffle"_a = false));
  py::object x_train = parts[0], x_test = parts[1], y_train = parts[2], y_test = parts[3];
  py::object metrics = glue::import("sklearn.metrics");

  if (glue::py_eq(pa_type, py::str(kCategorical))) {
    // The classifier sees every row, the test rows included.
    py::object model = glue::import("sklearn.linear_model").attr("LogisticRegression")();
    model.attr("fit")(x, y);
    py::list coef = abs_floats(model.attr("coef_")[py::int_(0)]);
    py::object predictions = model.attr("predict")(x_test);
    py::float_ accuracy = glue::plain_float(metrics.attr("accuracy_score")(y_test, predictions));
    return py::make_tuple(coef, accuracy);
  }
  if (glue::py_eq(pa_type, py::str(kContinuous))) {
    py::object model = glue::import("sklearn.linear_model").attr("LinearRegression")();
    model.attr("fit")(x_train, y_train);
    py::list coef = abs_floats(model.attr("coef_"));
    py::object predictions = model.attr("predict")(x_test);
    // rmse = np.sqrt(metrics.mean_squared_error(y_test, predictions))
    py::object rmse =
        glue::import("numpy").attr("sqrt")(metrics.attr("mean_squared_error")(y_test, predictions));
    py::object std_deviation = glue::import("statistics").attr("stdev")(y_test);
    // numpy division: a zero deviation gives inf (or nan) with a warning, not an error.
    py::object normalised_rmse = rmse / std_deviation;
    return py::make_tuple(coef, glue::plain_float(normalised_rmse));
  }
  return py::none();
}

py::list get_co_relation_information(py::object /*cls*/, py::object co_related_features) {
  py::list out;
  for (py::handle item : co_related_features.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::dict record;
    record[kFeature] = pair[0];
    record[kCorrelationValue] = pair[1];
    out.append(record);
  }
  return out;
}

py::list get_co_related_attributes_list(py::object /*cls*/, py::object correlations) {
  py::list out;
  for (py::handle item : correlations) out.append(item.attr("get")(kFeature));
  return out;
}

struct Candidate {
  py::object name;
  double share;
};

py::object co_related_attributes_identifier(py::object cls, py::object final_dataset,
                                            py::object /*headers*/, py::object obj_df_headers,
                                            py::object protected_attribute, py::object target) {
  py::object pa_type = cls.attr("category_finder")(protected_attribute, obj_df_headers);
  py::tuple model = py::tuple(cls.attr("find_correlation_coefficient")(
      final_dataset, protected_attribute, target, pa_type));
  py::object coef = model[0];
  py::object figure = model[1];

  // Quality gate: too weak a model tells nothing about its coefficients.
  if (glue::py_eq(pa_type, py::str(kCategorical))) {
    if (figure < limit(kAccuracyThreshold)) return py::list();
  } else if (figure > py::float_(kMaxNormalisedRmse)) {
    return py::list();
  }

  std::vector<double> coefficients;
  for (py::handle c : coef)
    coefficients.push_back(py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(c))));
  double total = 0.0;
  for (double c : coefficients) total += c;
  // One candidate, or only zero coefficients: no share can stand out from the others.
  if (coefficients.size() < 2 || total == 0.0) return py::list();

  py::list shares;
  for (double c : coefficients) shares.append(c / total);

  py::list names = without(glue::list_copy(final_dataset.attr("columns")), protected_attribute);
  names = without(names, target);

  // statistics computes mean and stdev exactly and rounds once.
  py::object statistics = glue::import("statistics");
  const double meu = statistics.attr("mean")(shares).cast<double>();
  const double sigma = statistics.attr("stdev")(shares).cast<double>();
  const double tau = meu - sigma > 0 ? meu - sigma : meu + sigma;

  std::vector<Candidate> retained;
  const size_t n = std::min(coefficients.size(), static_cast<size_t>(py::len(names)));
  for (size_t i = 0; i < n; ++i) {
    const double share = coefficients[i] / total;
    if (share > tau) retained.push_back({names[i], share});
  }
  std::stable_sort(retained.begin(), retained.end(),
                   [](const Candidate& a, const Candidate& b) { return a.share > b.share; });
  if (retained.size() > kTopAttributes) retained.resize(kTopAttributes);

  std::vector<std::pair<py::object, py::object>> top;
  for (const Candidate& c : retained) {
    top.emplace_back(c.name, glue::py_round(py::float_(c.share), kShareDecimals));
  }

  std::vector<std::pair<py::object, py::object>> result;
  for (const auto& item : top) {
    if (item.second >= limit(kSingleThreshold)) result.push_back(item);
  }
  if (result.empty()) {
    py::object total_weight = py::float_(0.0);
    for (const auto& item : top) {
      total_weight = total_weight + item.second;
      result.push_back(item);
      if (total_weight >= limit(kCumulativeThreshold)) break;
    }
    if (total_weight < limit(kCumulativeThreshold)) result.clear();
  }

  py::dict co_related_features;
  for (const auto& [name, share] : result) co_related_features[name] = share;
  return cls.attr("get_co_relation_information")(co_related_features);
}

py::object find_co_related_attributes(py::object cls, py::object dataset,
                                      py::object protected_attribute, py::object target) {
  column_kinds::refuse_repeated(dataset, protected_attribute, "protected_attribute");
  column_kinds::refuse_repeated(dataset, target, "target");
  py::tuple prepared =
      py::tuple(cls.attr("pre_processing_df")(dataset, protected_attribute, target));
  return cls.attr("co_related_attributes_identifier")(prepared[0], prepared[1], prepared[2],
                                                      protected_attribute, target);
}

}  // namespace

PYBIND11_MODULE(association_finder, m) {
  m.doc() =
      "AssociationFinder: the attributes that stand in for a protected attribute, on pandas "
      "frames.";
  glue::import("pandas");
  glue::import("statistics");
  glue::import("os");
  glue::import("numpy");
  glue::import("datetime");
  glue::import("time");
  glue::import(kLimitsModule);
  glue::import("sklearn.linear_model");
  glue::import("sklearn.model_selection");
  glue::import("sklearn.metrics");
  glue::import("builtins");

  glue::ClassBuilder cls(m, "AssociationFinder", py::tuple(), kClassDoc);
  cls.def_classmethod(
         "pre_processing_df", &pre_processing_df, py::arg("cls"), py::arg("dataset"),
         py::arg("protected_attribute"), py::arg("target"),
         "(final_dataset, headers, obj_df_headers): the frame without the rows missing "
         "a value, its int64, float64 and object columns other than target (the "
         "object ones label-encoded), and the names of the object columns. A column is taken "
         "in the numpy dtype that holds its values: pandas' masked, pyarrow-backed and text "
         "dtypes as int64, float64 or object, a column of Decimals as float64.")
      .def_classmethod("category_finder", &category_finder, py::arg("cls"),
                       py::arg("protected_attribute"), py::arg("obj_df_headers"),
                       "\"categorical\" when protected_attribute is among obj_df_headers, else "
                       "\"continuous\".");
  {
    // These two carry their documented text as the whole docstring.
    py::options options;
    options.disable_function_signatures();
    cls.def_classmethod("find_correlation_coefficient", &find_correlation_coefficient,
                        py::arg("cls"), py::arg("dataset"), py::arg("protected_attribute"),
                        py::arg("target"), py::arg("pa_type"), py::doc(kCoefficientDoc))
        .def_classmethod("co_related_attributes_identifier", &co_related_attributes_identifier,
                         py::arg("cls"), py::arg("final_dataset"), py::arg("headers"),
                         py::arg("obj_df_headers"), py::arg("protected_attribute"),
                         py::arg("target"), py::doc(kIdentifierDoc));
  }
  cls.def_classmethod("get_co_relation_information", &get_co_relation_information, py::arg("cls"),
                      py::arg("co_related_features"),
                      "Correlated-attribute records {\"feature\", \"correlation_value\"} of a "
                      "mapping from attribute name to coefficient.")
      .def_classmethod("get_co_related_attributes_list", &get_co_related_attributes_list,
                       py::arg("cls"), py::arg("correlations"),
                       "The \"feature\" names of a list of correlated-attribute records.")
      .def_classmethod("find_co_related_attributes", &find_co_related_attributes, py::arg("cls"),
                       py::arg("dataset"), py::arg("protected_attribute"), py::arg("target"),
                       "The attributes of dataset (a frame holding protected_attribute and the "
                       "label column target) that stand in for protected_attribute, as a list of "
                       "{\"feature\", \"correlation_value\"}.");
}

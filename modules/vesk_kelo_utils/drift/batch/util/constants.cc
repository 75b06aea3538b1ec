// Constraint enumerations shared by the batch and the in-memory constraint sides.
//
// Member values are what JSON carries; readers rebuild members by calling the enumeration with
// the stored text, so these texts are part of every stored constraints document. Values are
// lower-case names without whitespace (violation reports show the name value as is).
#include "vk/pyglue/pyglue.h"

namespace py = pybind11;
namespace glue = vk::pyglue;

namespace {

py::list members(std::initializer_list<std::pair<const char*, const char*>> items) {
  py::list out;
  for (const auto& [name, value] : items) out.append(py::make_tuple(name, value));
  return out;
}

}  // namespace

PYBIND11_MODULE(constants, m) {
  m.doc() =
      "The constraint enumerations (ColumnType, ConstraintKind, ConstraintName) and "
      "RANGE_BUFFER_CONSTANT.";
  glue::import("enum");

  glue::make_enum(m, "ColumnType",
                  members({{"CATEGORICAL", "categorical"},
                           {"NUMERIC_DISCRETE", "numeric_discrete"},
                           {"NUMERIC_CONTINUOUS", "numeric_continuous"}}))
      .attr("__doc__") =
      "How a column's values are treated: categorical, numeric discrete or "
      "numeric continuous.";

  // check_user_override recognises exactly "single_column" as the single-column kind.
  glue::make_enum(m, "ConstraintKind",
                  members({{"SINGLE_COLUMN", "single_column"}, {"TWO_COLUMN", "two_column"}}))
      .attr("__doc__") = "Whether a constraint reads one column or a pair of columns.";

  glue::make_enum(m, "ConstraintName",
                  members({{"VALUE_SPAN_RULE", "value_span_rule"},
                           {"VALUE_SHAPE_RULE", "value_shape_rule"},
                           {"LABEL_SHARE_RULE", "label_share_rule"},
                           {"PAIR_FREQUENCY_RULE", "pair_frequency_rule"},
                           {"GROUPED_SHAPE_RULE", "grouped_shape_rule"},
                           {"GROUPED_SPAN_RULE", "grouped_span_rule"}}))
      .attr("__doc__") = "The readable name of a constraint kind; its value is what JSON carries.";

  // Fraction of a learned span (max - min) by which a range is widened before a payload value
  // counts as outside it.
  m.attr("RANGE_BUFFER_CONSTANT") = 0.05;
}

#include "vk/pyglue/spark_numbers.h"

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/spark_names.h"

namespace vk::pyglue {

namespace {

constexpr const char* kTypes = "pyspark.sql.types";
constexpr const char* kFunctions = "pyspark.sql.functions";

}  // namespace

py::object decimals_as_doubles(const py::object& frame, py::handle names) {
  // Anything else is read only through the methods its callers call.
  if (!is_spark_frame(frame)) return frame;
  py::object decimal_type = import(kTypes).attr("DecimalType");
  py::list decimals;
  // A frame subclass may hand out fields whose reads change the list they stand in.
  for (py::handle field : snapshot(frame.attr("schema").attr("fields"))) {
    if (py_isinstance(field.attr("dataType"), decimal_type)) decimals.append(field.attr("name"));
  }
  // No projection for a frame that needs none, and no look at the session either.
  if (decimals.empty()) return frame;

  SparkNames spark_names(frame);
  py::list read = list_copy(names);
  py::dict casts;
  py::object col = import(kFunctions).attr("col");
  for (py::handle name : decimals) {
    if (!spark_names.answered(name, read)) continue;
    // F.col(ref).cast(DoubleType()), under the column's own name
    casts[name] = col(spark_column_ref(name)).attr("cast")(import(kTypes).attr("DoubleType")());
  }
  if (casts.empty()) return frame;
  // frame.withColumns(casts): each column replaced where it stands, under its own name
  return frame.attr("withColumns")(casts);
}

}  // namespace vk::pyglue

#include "vk/pyglue/spark_texts.h"

#include <string>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/spark_names.h"

namespace vk::pyglue {

namespace {

constexpr const char* kTypes = "pyspark.sql.types";
constexpr const char* kFunctions = "pyspark.sql.functions";
constexpr const char* kBinaryCollation = "UTF8_BINARY";
// A StringType's simple string without a collation clause.
constexpr const char* kPlainString = "string";

}  // namespace

bool non_binary_collation(py::handle data_type) {
  if (!py_isinstance(data_type, import(kTypes).attr("StringType"))) return false;
  // pyspark names a type's collation in `collation`; its simple string says the same
  // ("string collate UTF8_LCASE") where that attribute is missing.
  py::object collation = py::getattr(data_type, "collation", py::none());
  if (py::isinstance<py::str>(collation)) {
    return !collation.attr("upper")().equal(py::str(kBinaryCollation));
  }
  return !data_type.attr("simpleString")().equal(py::str(kPlainString));
}

py::object binary_collated(const py::object& frame, py::handle names) {
  // Anything else is read only through the methods its callers call.
  if (!is_spark_frame(frame)) return frame;
  py::list collated;
  // A frame subclass may hand out fields whose reads change the list they stand in.
  for (py::handle field : snapshot(frame.attr("schema").attr("fields"))) {
    if (non_binary_collation(field.attr("dataType"))) collated.append(field.attr("name"));
  }
  // No projection for a frame that needs none, and no look at the session either.
  if (collated.empty()) return frame;

  SparkNames spark_names(frame);
  py::list read = list_copy(names);
  py::dict casts;
  py::object col = import(kFunctions).attr("col");
  for (py::handle name : collated) {
    if (!spark_names.answered(name, read)) continue;
    // F.col(ref).cast(StringType()), under the column's own name whatever the case it was read by
    casts[name] = col(spark_column_ref(name)).attr("cast")(import(kTypes).attr("StringType")());
  }
  if (casts.empty()) return frame;
  // frame.withColumns(casts): each column replaced where it stands, under its own name
  return frame.attr("withColumns")(casts);
}

}  // namespace vk::pyglue

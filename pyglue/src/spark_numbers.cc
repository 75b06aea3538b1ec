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

py::object base_value(py::handle value) {
  PyObject* p = value.ptr();
  if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
      PyUnicode_CheckExact(p) || PyBytes_CheckExact(p)) {
    return py::reinterpret_borrow<py::object>(value);
  }
  PyObject* copy = nullptr;
  if (PyLong_Check(p)) {
    copy = PyNumber_Index(p);  // an exact int, whatever the subclass defines
  } else if (PyFloat_Check(p)) {
    copy = PyFloat_FromDouble(PyFloat_AS_DOUBLE(p));
  } else if (PyUnicode_Check(p)) {
    return exact_text(value);
  } else if (PyBytes_Check(p)) {
    copy = PyBytes_FromStringAndSize(PyBytes_AS_STRING(p), PyBytes_GET_SIZE(p));
  } else {
    py::object decimal = import("decimal").attr("Decimal");
    // The constructor copies a Decimal's own digits.
    if (py_isinstance(value, decimal)) {
      return py::type::handle_of(value).is(decimal) ? py::reinterpret_borrow<py::object>(value)
                                                    : decimal(value);
    }
    // pandas' Timestamp and Timedelta are pandas' own, and finer than the microsecond.
    py::object pandas = import("sys").attr("modules").attr("get")("pandas");
    if (!pandas.is_none()) {
      py::handle type = py::type::handle_of(value);
      if (type.is(pandas.attr("Timestamp")) || type.is(pandas.attr("Timedelta"))) {
        return py::reinterpret_borrow<py::object>(value);
      }
    }
    py::object datetime = import("datetime");
    py::object datetime_type = datetime.attr("datetime");
    py::object date = datetime.attr("date");
    py::object time = datetime.attr("time");
    py::object timedelta = datetime.attr("timedelta");
    // Each read through the base type's own methods and fields.
    if (py_isinstance(value, datetime_type)) {
      if (py::type::handle_of(value).is(datetime_type))
        return py::reinterpret_borrow<py::object>(value);
      return datetime_type.attr("combine")(datetime_type.attr("date")(value),
                                           datetime_type.attr("timetz")(value));
    }
    if (py_isinstance(value, date)) {
      if (py::type::handle_of(value).is(date)) return py::reinterpret_borrow<py::object>(value);
      return date.attr("fromordinal")(date.attr("toordinal")(value));
    }
    if (py_isinstance(value, time)) {
      if (py::type::handle_of(value).is(time)) return py::reinterpret_borrow<py::object>(value);
      return datetime_type.attr("timetz")(datetime_type.attr("combine")(date(1, 1, 1), value));
    }
    if (py_isinstance(value, timedelta)) {
      if (py::type::handle_of(value).is(timedelta))
        return py::reinterpret_borrow<py::object>(value);
      return timedelta(timedelta.attr("days").attr("__get__")(value),
                       timedelta.attr("seconds").attr("__get__")(value),
                       timedelta.attr("microseconds").attr("__get__")(value));
    }
    return py::reinterpret_borrow<py::object>(value);
  }
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

}  // namespace vk::pyglue

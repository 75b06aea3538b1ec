// Python operators with Python's own semantics, for C++ that mirrors Python statements.
//
// pybind11's `equal` and `contains` differ in small ways from the operators (`equal` treats an
// object as equal to itself, so a NaN equals itself; `contains` insists on a bool answer).
#pragma once

#include <pybind11/pybind11.h>

namespace vk::pyglue {

namespace py = pybind11;

// bool(value)
inline bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// a == b, as an object (pandas and numpy answer with arrays).
inline py::object op_eq(py::handle a, py::handle b) {
  PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// a < b, a >= b and a <= b, as objects (element-wise for pandas and numpy operands).
inline py::object op_lt(py::handle a, py::handle b) {
  PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
inline py::object op_ge(py::handle a, py::handle b) {
  PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_GE);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
inline py::object op_le(py::handle a, py::handle b) {
  PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_LE);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// bool(a == b), without an identity shortcut.
inline bool py_eq(py::handle a, py::handle b) { return truthy(op_eq(a, b)); }

// item in container
inline bool py_in(py::handle item, py::handle container) {
  const int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// isinstance(value, cls)
inline bool py_isinstance(py::handle value, py::handle cls) {
  const int result = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// float(value), always of the exact type float. py::float_ keeps a float subclass such as
// numpy.float64 as it is, which then leaks numpy scalars into results meant for JSON.
inline py::float_ plain_float(py::handle value) {
  PyObject* result = PyNumber_Float(value.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::float_>(result);
}

// type(value) is list: only a real list counts as a range.
inline bool is_exact_list(py::handle value) { return PyList_CheckExact(value.ptr()) != 0; }

}  // namespace vk::pyglue

// Shared Python-interop helpers for the extension modules.
//
// Everything here runs with the GIL held. State kept by these helpers (the import cache) lives
// once per extension module, because the library is linked statically into each of them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace vk::pyglue {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Imports

// Returns the module with that dotted name, imported on first use and kept until the interpreter
// exits (never destroyed: a static py::object would be released after the interpreter is gone).
// Call it from the module's init for every module it depends on, so that loading order is fixed.
py::object import(const char* dotted);

// `module.name`, looked up at every call so that a patched module attribute (a threshold, a
// settings class, a platform function) is seen, as Python's own global lookups would see it.
py::object module_attr(const char* module, const char* name);

// ---------------------------------------------------------------------------------------------
// Argument checks

// Raises TypeError "Argument '<name>' has incorrect type (expected <type>, got <type>)" unless
// the type of `value` is exactly `expected` (a subclass, e.g. bool for int, is refused).
void check_exact_type(py::handle value, const char* arg_name, py::handle expected);
// Same, but none is accepted as well.
void check_exact_type_or_none(py::handle value, const char* arg_name, py::handle expected);

inline void check_str(py::handle v, const char* name) {
  check_exact_type(v, name, reinterpret_cast<PyObject*>(&PyUnicode_Type));
}
inline void check_int(py::handle v, const char* name) {
  check_exact_type(v, name, reinterpret_cast<PyObject*>(&PyLong_Type));
}
inline void check_list(py::handle v, const char* name) {
  check_exact_type(v, name, reinterpret_cast<PyObject*>(&PyList_Type));
}
inline void check_dict(py::handle v, const char* name) {
  check_exact_type(v, name, reinterpret_cast<PyObject*>(&PyDict_Type));
}

// ---------------------------------------------------------------------------------------------
// Raising

// Raises an instance of `type` built from `args`, as `raise type(*args)` would.
[[noreturn]] void raise(py::handle type, const py::tuple& args);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
// A plain `Exception(message)`.
[[noreturn]] void raise_exception(const std::string& message);
// `raise type(message)` inside `except ... as caught:`: the caught error becomes __context__.
[[noreturn]] void raise_from_context(py::handle type, const std::string& message,
                                     const py::error_already_set& caught);
// Plain-Exception form of raise_from_context.
[[noreturn]] void raise_exception_from_context(const std::string& message,
                                               const py::error_already_set& caught);

// ---------------------------------------------------------------------------------------------
// Logging and output

// logging.getLogger(name)
py::object get_logger(const char* name);
void log_info(py::handle logger, const std::string& message);
void log_debug(py::handle logger, const std::string& message);
// print(text) to the current sys.stdout.
void print_line(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Python classes made in C++

// Builds a real Python class with type(name, bases, namespace) and fills it with methods made
// from C++ callables. Instances keep their fields in `__dict__`, so the classes pickle, subclass
// and introspect like classes written in Python. `__module__` and `__qualname__` are set so that
// pickle finds the class by its dotted path.
//
//   ClassBuilder cls(m, "RuleCore");
//   cls.def_init(&rule_core_init).def("to_json", &rule_core_to_json);
class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, const char* name, py::tuple bases = py::tuple(),
               const char* doc = nullptr, py::dict namespace_ = py::dict());
  // Wraps an existing class (e.g. an enum made with the functional API) to add methods to it.
  explicit ClassBuilder(py::object existing);

  // An instance method; the callable takes `self` (a py::object) first.
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    // Only a function of this very class is a sibling to overload; one inherited from a Python
    // base is simply overridden.
    py::object own = cls_.attr("__dict__").attr("get")(name, py::none());
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls_), py::sibling(own),
                        extra...);
    py::setattr(cls_, name, cf);
    return *this;
  }

  // The constructor. pybind11 treats any function it sees named `__init__` as a constructor of
  // one of its own types, which would corrupt a type()-made class: the function gets the
  // class's name instead and is stored under `__init__`.
  template <typename F, typename... Extra>
  ClassBuilder& def_init(F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name_.c_str()), py::is_method(cls_),
                        extra...);
    py::setattr(cls_, "__init__", cf);
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls_), extra...);
    py::setattr(cls_, name, py::staticmethod(cf));
    return *this;
  }

  // The callable takes the class first.
  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls_), extra...);
    py::setattr(cls_, name, make_classmethod(cf));
    return *this;
  }

  // A read-only property; the getter takes `self`.
  template <typename G>
  ClassBuilder& def_property_readonly(const char* name, G&& getter) {
    py::cpp_function g(std::forward<G>(getter), py::name(name), py::is_method(cls_));
    py::setattr(cls_, name, make_property(g, py::none()));
    return *this;
  }

  // A read and write property; the setter takes `self` and the value.
  template <typename G, typename S>
  ClassBuilder& def_property(const char* name, G&& getter, S&& setter) {
    py::cpp_function g(std::forward<G>(getter), py::name(name), py::is_method(cls_));
    py::cpp_function s(std::forward<S>(setter), py::name(name), py::is_method(cls_));
    py::setattr(cls_, name, make_property(g, s));
    return *this;
  }

  // A class attribute.
  ClassBuilder& attr(const char* name, py::object value) {
    py::setattr(cls_, name, std::move(value));
    return *this;
  }

  const py::object& type() const { return cls_; }

 private:
  static py::object make_property(py::handle getter, py::handle setter);
  static py::object make_classmethod(py::handle function);

  py::object cls_;
  std::string name_;
};

// Name under which Python stores a class-private attribute `__name` of class `cls_name`.
inline std::string mangled(const char* cls_name, const char* name) {
  std::string_view c(cls_name);
  while (!c.empty() && c.front() == '_') c.remove_prefix(1);
  return "_" + std::string(c) + name;
}

// enum.Enum(name, [(member, value), ...]) with __module__ and __qualname__ set for pickling.
py::object make_enum(py::module_ module, const char* name, const py::list& members,
                     const char* base = "Enum");

}  // namespace vk::pyglue

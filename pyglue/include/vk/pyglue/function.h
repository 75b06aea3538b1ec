// Native callables that behave like functions written in Python.
//
// A typed C++ function (or lambda) is wrapped in a small native callable that carries its Python
// parameter list: names, kinds (positional-only, positional or keyword, *args, keyword-only,
// **kwargs) and defaults. A call is bound exactly as the interpreter binds a call of a Python
// function, with the interpreter's own messages:
//
//   f() got an unexpected keyword argument 'x'
//   f() missing 1 required positional argument: 'score'
//   f() takes 2 positional arguments but 3 were given
//   f() got multiple values for argument 'x'
//
// The messages name the function (by its qualified name, "Class.method" for a method) and the
// parameter, never a value: a frame or a bearer token passed by mistake never reaches a log.
// Binding needs no Python call: positional calls copy pointers, keywords are matched against
// interned names. Arguments are then converted by pybind11's casters (py::object arguments take
// anything); a value a typed parameter cannot take raises
// "Argument '<name>' has incorrect type (expected <type>, got <type>)".
//
// The callable is a descriptor like a Python function (bound to the instance when read from one),
// and offers `__name__`, `__qualname__`, `__module__`, `__doc__`, a `__dict__` and a
// `__signature__` built on first use, so `inspect.signature`, `help()` and `functools.wraps` work.
// It pickles by reference, as a function does.
//
// Registration reuses pybind11's annotations: "name"_a, "name"_a = default, py::kw_only(),
// py::pos_only() and a docstring (a string or py::doc). Parameters typed py::args and py::kwargs
// become *args and **kwargs. Methods made by ClassBuilder name their first parameter `self`
// (`cls` for class methods) unless the annotations name it:
//
//   double scaled(py::object column, double factor);
//   glue::def(m, "scaled", &scaled, "column"_a, "factor"_a = 1.0,
//             "The column times factor. Raises TypeError when factor is not a number.");
//   // inspect.signature(scaled) -> (column, factor=1.0)
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vk::pyglue {

namespace py = pybind11;

namespace function_detail {

// In the order Python requires them in a parameter list.
enum class Kind : std::uint8_t {
  kPositionalOnly,
  kPositionalOrKeyword,
  kVarPositional,
  kKeywordOnly,
  kVarKeyword,
};

struct Parameter {
  py::object name;  // interned text
  Kind kind;
  py::object default_value;  // null when the parameter is required
  bool convert = true;       // pybind11's implicit conversions allowed
  bool none = true;          // None accepted
  const char* expected = "object";
  // The default as the signature shows it, a Python literal, when it differs from the value
  // itself (py::arg_v's description: a fresh-list marker shown as "[]").
  const char* shown_default = nullptr;
};

// What the C++ signature tells about one parameter.
struct ArgInfo {
  Kind kind;  // kVarPositional, kVarKeyword, or kPositionalOrKeyword for any other
  const char* expected;
};

// What the annotations of a registration line give.
struct Declaration {
  struct Name {
    const char* name;
    py::object default_value;
    bool convert;
    bool none;
    const char* shown_default;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::vector<Name> names;
  std::size_t kw_only_from = kNone;
  std::size_t pos_only_until = 0;
  const char* doc = nullptr;

  void add(const py::arg_v& a);
  void add(const py::arg& a) {
    names.push_back({a.name, py::object(), !a.flag_noconvert, a.flag_none, nullptr});
  }
  void add(const py::kw_only&) { kw_only_from = names.size(); }
  void add(const py::pos_only&) { pos_only_until = names.size(); }
  void add(const char* text) { doc = text; }
  void add(const py::doc& d) { doc = d.value; }
};

class Callable {
 public:
  virtual ~Callable() = default;
  // Converts the bound arguments (one per parameter, borrowed) and calls the function. Returns a
  // new reference, or null with a Python error set; C++ exceptions pass through.
  virtual PyObject* call(PyObject* const* bound, const Parameter* params) = 0;
};

struct FunctionParts {
  std::string name;
  std::string qualname;
  py::object module;
  const char* doc;
  std::vector<Parameter> params;
};

// The parameter list from the annotations and the C++ signature; `implicit_first` ("self",
// "cls" or null) names a first parameter the annotations leave out. Throws std::logic_error on a
// list Python would refuse or annotations that do not fit the function.
std::vector<Parameter> build_parameters(const std::string& qualname, const Declaration& declared,
                                        const ArgInfo* args, std::size_t arity,
                                        const char* implicit_first);

py::object make_function(FunctionParts parts, std::unique_ptr<Callable> callable);

// Sets the TypeError of a value the parameter's caster refused.
void set_argument_type_error(const Parameter& parameter, PyObject* value);

template <typename Caster>
bool load_argument(Caster& caster, PyObject* value, const Parameter& parameter) {
  if ((parameter.none || value != Py_None) && caster.load(py::handle(value), parameter.convert)) {
    return true;
  }
  set_argument_type_error(parameter, value);
  return false;
}

template <typename Arg>
constexpr Kind kind_of() {
  using Plain = py::detail::intrinsic_t<Arg>;
  if constexpr (std::is_same_v<Plain, py::args>) return Kind::kVarPositional;
  if constexpr (std::is_same_v<Plain, py::kwargs>) return Kind::kVarKeyword;
  return Kind::kPositionalOrKeyword;
}

template <typename Fn, typename R, typename... Args>
class CallableImpl final : public Callable {
 public:
  explicit CallableImpl(Fn fn) : fn_(std::move(fn)) {}

  PyObject* call(PyObject* const* bound, const Parameter* params) override {
    return call_with(bound, params, std::index_sequence_for<Args...>{});
  }

 private:
  template <std::size_t... I>
  PyObject* call_with(PyObject* const* bound, const Parameter* params, std::index_sequence<I...>) {
    (void)bound;
    (void)params;
    std::tuple<py::detail::make_caster<Args>...> casters;
    if (!(load_argument(std::get<I>(casters), bound[I], params[I]) && ...)) return nullptr;
    if constexpr (std::is_void_v<R>) {
      fn_(py::detail::cast_op<Args>(std::move(std::get<I>(casters)))...);
      return py::none().release().ptr();
    } else {
      return py::detail::make_caster<R>::cast(
                 fn_(py::detail::cast_op<Args>(std::move(std::get<I>(casters)))...),
                 py::return_value_policy::move, py::handle())
          .ptr();
    }
  }

  Fn fn_;
};

template <typename Fn, typename Signature>
struct Maker;

template <typename Fn, typename R, typename... Args>
struct Maker<Fn, R(Args...)> {
  template <typename F, typename... Extra>
  static py::object make(std::string name, std::string qualname, py::object module,
                         const char* implicit_first, F&& f, const Extra&... extra) {
    Declaration declared;
    (declared.add(extra), ...);
    const std::array<ArgInfo, sizeof...(Args)> args = {
        ArgInfo{kind_of<Args>(), py::detail::make_caster<Args>::name.text}...};
    std::vector<Parameter> params =
        build_parameters(qualname, declared, args.data(), args.size(), implicit_first);
    FunctionParts parts{std::move(name), std::move(qualname), std::move(module), declared.doc,
                        std::move(params)};
    return make_function(std::move(parts),
                         std::make_unique<CallableImpl<Fn, R, Args...>>(Fn(std::forward<F>(f))));
  }
};

template <typename F, typename... Extra>
py::object make(std::string name, std::string qualname, py::object module,
                const char* implicit_first, F&& f, const Extra&... extra) {
  using Fn = std::decay_t<F>;
  return Maker<Fn, py::detail::function_signature_t<Fn>>::make(std::move(name), std::move(qualname),
                                                               std::move(module), implicit_first,
                                                               std::forward<F>(f), extra...);
}

}  // namespace function_detail

// A module-level function named `name` of `module`, not yet stored in it (for wrapping it first,
// e.g. in a cache decorator).
template <typename F, typename... Extra>
py::object function(py::handle module, const char* name, F&& f, const Extra&... extra) {
  return function_detail::make(name, name, module.attr("__name__"), nullptr, std::forward<F>(f),
                               extra...);
}

// The function stored as `module.name`.
template <typename F, typename... Extra>
void def(py::module_& module, const char* name, F&& f, const Extra&... extra) {
  module.attr(name) = function(module, name, std::forward<F>(f), extra...);
}

// A method `cls_name.name` of a class whose module is `module_name`; the first C++ parameter is
// the instance (or the class) and is named `implicit_first` unless the annotations name it.
template <typename F, typename... Extra>
py::object method(py::handle module_name, const std::string& cls_name, const std::string& name,
                  const char* implicit_first, F&& f, const Extra&... extra) {
  return function_detail::make(name, cls_name + "." + name,
                               py::reinterpret_borrow<py::object>(module_name), implicit_first,
                               std::forward<F>(f), extra...);
}

}  // namespace vk::pyglue

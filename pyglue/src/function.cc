/*
 * Makes Python callables out of C++ ones and binds each call's arguments to their parameters.
 * build_parameters turns a declaration into an ordered parameter list, and make_function stores
 * that list with the callable in a new Python object, along with counts derived from the parameter
 * order. A call enters at function_vectorcall, which passes simple calls almost straight to invoke
 * and sends the rest through bind_and_invoke, where keywords, *args, **kwargs, defaults and error
 * messages are handled. In both cases the callable receives an array of borrowed pointers with one
 * slot per parameter. The remaining functions supply the Python type's attributes, binding to
 * instances, pickling and garbage collection support.
 */
#include "vk/pyglue/function.h"

#include <pybind11/detail/exception_translation.h>
#include <structmember.h>

#include <stdexcept>

#include "vk/pyglue/pyglue.h"

namespace vk::pyglue::function_detail {

namespace {

// Everything a call needs, worked out once when the function is made.
struct FunctionData {
  std::vector<Parameter> params;
  std::unique_ptr<Callable> callable;
  Py_ssize_t positional = 0;  // positional-only and positional-or-keyword parameters
  Py_ssize_t positional_only = 0;
  // For f(a, b=1, c=2) this is 1 while positional is 3, so calls with one to three positional
  // arguments are complete without keywords.
  Py_ssize_t required_positional = 0;  // positional parameters before the first default
  // -1 means absent, since 0 is a valid index: in f(*args) the tuple sits in slot 0.
  Py_ssize_t var_positional = -1;      // index of *args, if any
  Py_ssize_t var_keyword = -1;         // index of **kwargs, if any
  bool has_keyword_only = false;
  // Only positional-or-keyword parameters (and positional-only ones): a call without keywords
  // binds by copying pointers.
  bool plain = true;
};

// The Python object itself. Its memory comes from tp_alloc and no C++ constructor runs, so every
// member is a plain pointer that starts as null. The object owns a reference to each non-null
// PyObject member and owns data, all of which function_dealloc gives back.
struct FunctionObject {
  // The interpreter finds this pointer through the __vectorcalloffset__ entry in function_members,
  // so it must be set before the object can be called.
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  // Null until __signature__ is first read or assigned; get_signature fills it.
  PyObject* signature;
  FunctionData* data;
};

FunctionObject* as_function(PyObject* raw) { return reinterpret_cast<FunctionObject*>(raw); }

// Up to this many parameters the bound arguments live on the stack.
constexpr Py_ssize_t kInlineSlots = 16;

// An array of n argument pointers, all null at first, where null means that the parameter has not
// been bound yet. The pointers are borrowed: whoever fills a slot must keep the object alive until
// the call returns.
class Slots {
 public:
  explicit Slots(Py_ssize_t n) {
    if (n > kInlineSlots) {
      heap_ = std::make_unique<PyObject*[]>(static_cast<std::size_t>(n));
      data_ = heap_.get();
    }
    for (Py_ssize_t i = 0; i < n; ++i) data_[i] = nullptr;
  }
  PyObject** data() { return data_; }
  PyObject*& operator[](Py_ssize_t i) { return data_[i]; }

 private:
  PyObject* inline_[kInlineSlots];
  std::unique_ptr<PyObject*[]> heap_;
  // Points at inline_ or at the heap block, so a member-wise copy of a Slots with few parameters
  // would still refer to the original's array.
  PyObject** data_ = inline_;
};

// Runs the callable on a complete array and turns C++ exceptions into a pending Python error with
// a null result, because no ordinary exception may pass through the interpreter's C frames.
PyObject* invoke(FunctionObject* self, PyObject* const* bound) {
  try {
    return self->data->callable->call(bound, self->data->params.data());
  } catch (py::error_already_set& e) {
    e.restore();
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a cancelled or exiting thread with this exception and aborts the process if a
    // handler swallows it, so it has to travel on.
    throw;
#endif
  } catch (...) {
    // pybind11's registered translators look at the exception currently being handled, so this
    // call must stay inside the catch block.
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

// 'a', 'a' and 'b', 'a', 'b', and 'c': as the interpreter lists missing arguments.
std::string quoted_list(const std::vector<std::string>& names) {
  // Expects at least one name, since names.back() below needs one. missing_arguments meets this
  // because it is called only after an empty required slot was found.
  auto quoted = [](const std::string& n) { return "'" + n + "'"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " and " + quoted(names[1]);
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += quoted(names[i]) + ", ";
  return out + "and " + quoted(names.back());
}

std::string text_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    // Text that has no UTF-8 form, such as a lone surrogate, becomes "?". The encoding error is
    // dropped so that the caller can report its own TypeError.
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Relies on being called at the right moment of binding. For keyword-only parameters the defaults
// have already been filled in, so an empty slot there means a required one was not given.
void missing_arguments(FunctionObject* self, PyObject* const* slots, bool positional) {
  const FunctionData& d = *self->data;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    const Parameter& p = d.params[i];
    // Positional parameters with a default are never missing.
    const bool wanted = positional ? static_cast<Py_ssize_t>(i) < d.required_positional
                                   : p.kind == Kind::kKeywordOnly;
    if (wanted && slots[i] == nullptr) names.push_back(text_of(p.name.ptr()));
  }
  PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", self->qualname,
               names.size(), positional ? "positional" : "keyword-only",
               names.size() == 1 ? "" : "s", quoted_list(names).c_str());
}

// Must run before defaults are filled in, because it takes a non-null keyword-only slot as one the
// caller passed. For f(a, b=1) called with three arguments the text is "f() takes from 1 to 2
// positional arguments but 3 were given".
void too_many_positional(FunctionObject* self, Py_ssize_t given, PyObject* const* slots) {
  const FunctionData& d = *self->data;
  Py_ssize_t keyword_only_given = 0;
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    if (d.params[i].kind == Kind::kKeywordOnly && slots[i] != nullptr) ++keyword_only_given;
  }
  const Py_ssize_t defaults = d.positional - d.required_positional;
  std::string takes;
  bool plural = true;
  if (defaults > 0) {
    takes = "from " + std::to_string(d.required_positional) + " to " + std::to_string(d.positional);
  } else {
    takes = std::to_string(d.positional);
    plural = d.positional != 1;
  }
  std::string keyword_only;
  // With f(a, *, k) called as f(1, 2, k=3), the text reads "takes 1 positional argument but 2
  // positional arguments (and 1 keyword-only argument) were given".
  if (keyword_only_given > 0) {
    keyword_only = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                   std::to_string(keyword_only_given) + " keyword-only argument" +
                   (keyword_only_given != 1 ? "s" : "") + ")";
  }
  PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given",
               self->qualname, takes.c_str(), plural ? "s" : "", given, keyword_only.c_str(),
               given == 1 && keyword_only_given == 0 ? "was" : "were");
}

// Sets the interpreter's error for positional-only parameters passed by keyword, naming them in
// parameter order and in the plural however many there are, as the interpreter does; false when
// none was.
bool positional_only_as_keyword(FunctionObject* self, PyObject* kwnames) {
  const FunctionData& d = *self->data;
  std::string names;
  int count = 0;
  // The outer loop runs over parameters, not keywords, which gives parameter order: f(a, b, /)
  // called as f(b=1, a=2) reports 'a, b'.
  for (Py_ssize_t j = 0; j < d.positional_only; ++j) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      if (PyUnicode_Compare(keyword, d.params[j].name.ptr()) == 0) {
        names += (count++ > 0 ? ", " : "") + text_of(keyword);
      }
    }
  }
  if (count == 0) return false;
  PyErr_Format(PyExc_TypeError,
               "%U() got some positional-only arguments passed as keyword arguments: '%s'",
               self->qualname, names.c_str());
  return true;
}

// The index of the parameter a keyword names, or -1. Neither positional-only parameters nor the
// *args and **kwargs ones can be named: `f(kwargs=1)` puts kwargs into **kwargs.
Py_ssize_t keyword_index(const FunctionData& d, PyObject* keyword) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(d.params.size());
  auto nameable = [&d](Py_ssize_t j) {
    const Kind kind = d.params[j].kind;
    return kind != Kind::kVarPositional && kind != Kind::kVarKeyword;
  };
  // Parameter names are interned, and so are the keywords written in ordinary Python calls, so
  // comparing pointers over all candidates first usually finds the match without looking at
  // characters.
  for (Py_ssize_t j = d.positional_only; j < n; ++j) {
    if (d.params[j].name.ptr() == keyword && nameable(j)) return j;
  }
  // Keywords built at run time, for instance the keys of a dict passed with **, may be equal
  // without being the same object, so the contents are compared next.
  for (Py_ssize_t j = d.positional_only; j < n; ++j) {
    if (!nameable(j)) continue;
    if (PyUnicode_Compare(keyword, d.params[j].name.ptr()) == 0) return j;
    // PyUnicode_Compare returns -1 both for "less" and for failure, so only the error indicator
    // tells them apart. The result -2 tells the caller that an exception is already set.
    if (PyErr_Occurred()) return -2;
  }
  return -1;
}

// Binds a call as the interpreter binds a call of a Python function, in the same order of checks
// (keywords, surplus positional arguments, missing positional, missing keyword-only).
PyObject* bind_and_invoke(FunctionObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  const FunctionData& d = *self->data;
  const Py_ssize_t n = static_cast<Py_ssize_t>(d.params.size());
  // Slots borrow from args, from the stored defaults and from the two objects below, which is why
  // those are locals that outlive the invoke call at the end.
  Slots slots(n);
  py::object var_positional;
  py::object var_keyword;

  // Arguments beyond the positional parameters go to *args or are refused later. With f(a, *args)
  // and three arguments, taken is 1 and the tuple gets the other two.
  const Py_ssize_t taken = nargs < d.positional ? nargs : d.positional;
  for (Py_ssize_t i = 0; i < taken; ++i) slots[i] = args[i];
  if (d.var_positional >= 0) {
    // Without surplus arguments the tuple is empty rather than absent, so the callable finds a
    // tuple in this slot on every call.
    var_positional =
        py::reinterpret_steal<py::object>(PyTuple_New(nargs > taken ? nargs - taken : 0));
    if (!var_positional) return nullptr;
    for (Py_ssize_t i = taken; i < nargs; ++i) {
      // PyTuple_SET_ITEM takes over a reference, while args only lends them.
      Py_INCREF(args[i]);
      PyTuple_SET_ITEM(var_positional.ptr(), i - taken, args[i]);
    }
    slots[d.var_positional] = var_positional.ptr();
  }
  if (d.var_keyword >= 0) {
    var_keyword = py::reinterpret_steal<py::object>(PyDict_New());
    if (!var_keyword) return nullptr;
    slots[d.var_keyword] = var_keyword.ptr();
  }

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    // In the vectorcall layout the keyword values follow the positional arguments in the same
    // array, in the order of kwnames.
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", self->qualname);
      return nullptr;
    }
    const Py_ssize_t j = keyword_index(d, keyword);
    if (j == -2) return nullptr;
    if (j < 0) {
      if (d.var_keyword >= 0) {
        if (PyDict_SetItem(var_keyword.ptr(), keyword, value) < 0) return nullptr;
        continue;
      }
      // Reached only without **kwargs. With it, a keyword that matches a positional-only name is
      // an ordinary entry in the dict, as in Python.
      if (d.positional_only > 0 && positional_only_as_keyword(self, kwnames)) return nullptr;
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", self->qualname,
                   keyword);
      return nullptr;
    }
    // The slot is taken when the same parameter was also passed by position, as in f(1, a=2), or
    // by an earlier keyword.
    if (slots[j] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", self->qualname,
                   keyword);
      return nullptr;
    }
    slots[j] = value;
  }

  if (nargs > d.positional && d.var_positional < 0) {
    too_many_positional(self, nargs, slots.data());
    return nullptr;
  }
  // With nargs at or above positional, every positional slot was filled from args, so neither the
  // check nor the defaults are needed.
  if (nargs < d.positional) {
    bool missing = false;
    for (Py_ssize_t i = nargs; i < d.required_positional; ++i) missing |= slots[i] == nullptr;
    if (missing) {
      missing_arguments(self, slots.data(), true);
      return nullptr;
    }
    // Starts at the first default, not at nargs, and skips filled slots. For f(a, b=1, c=2) called
    // as f(1, c=5), b gets 1 and c keeps 5.
    for (Py_ssize_t i = d.required_positional; i < d.positional; ++i) {
      if (slots[i] == nullptr) slots[i] = d.params[i].default_value.ptr();
    }
  }
  if (d.has_keyword_only) {
    bool missing = false;
    // Defaults may appear in any order among keyword-only parameters, so each one is checked by
    // itself, and the error waits until the loop ends so that it can name all that are missing.
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (d.params[i].kind != Kind::kKeywordOnly || slots[i] != nullptr) continue;
      if (d.params[i].default_value) {
        slots[i] = d.params[i].default_value.ptr();
      } else {
        missing = true;
      }
    }
    if (missing) {
      missing_arguments(self, slots.data(), false);
      return nullptr;
    }
  }
  return invoke(self, slots.data());
}

// The entry point for calls. It binds the common cases itself and leaves the others, including
// calls with a wrong number of arguments, to bind_and_invoke, which either completes them or sets
// the error.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  FunctionObject* self = as_function(callable);
  const FunctionData& d = *self->data;
  // nargsf may carry a flag bit besides the count, which the macro removes.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (d.plain && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
    // Each parameter has exactly one argument in the right order, so the caller's array already is
    // the bound array and nothing is copied.
    if (nargs == d.positional) return invoke(self, args);
    if (nargs < d.positional && nargs >= d.required_positional) {
      // For f(a, b=1) called as f(5), slot 0 borrows 5 and slot 1 borrows the stored default.
      Slots slots(d.positional);
      for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
      for (Py_ssize_t i = nargs; i < d.positional; ++i) slots[i] = d.params[i].default_value.ptr();
      return invoke(self, slots.data());
    }
  }
  return bind_and_invoke(self, args, nargs, kwnames);
}

// Builds an inspect.Signature from the parameters. Python errors leave it as C++ exceptions, which
// get_signature converts.
py::object build_signature(const FunctionData& d) {
  py::object inspect = import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object empty = parameter.attr("empty");
  py::list params;
  for (const Parameter& p : d.params) {
    const char* kind = "POSITIONAL_OR_KEYWORD";
    switch (p.kind) {
      case Kind::kPositionalOnly:
        kind = "POSITIONAL_ONLY";
        break;
      case Kind::kPositionalOrKeyword:
        break;
      case Kind::kVarPositional:
        kind = "VAR_POSITIONAL";
        break;
      case Kind::kKeywordOnly:
        kind = "KEYWORD_ONLY";
        break;
      case Kind::kVarKeyword:
        kind = "VAR_KEYWORD";
        break;
    }
    py::object value = p.default_value ? p.default_value : empty;
    if (p.shown_default != nullptr) {
      try {
        // A shown default replaces the real one when it is a Python literal: "None" becomes None.
        // Text such as "Foo()" raises ValueError, and the value chosen above stays.
        value = import("ast").attr("literal_eval")(p.shown_default);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError)) throw;
      }
    }
    params.append(parameter(p.name, parameter.attr(kind), py::arg("default") = value));
  }
  return inspect.attr("Signature")(params);
}

int function_traverse(PyObject* raw, visitproc visit, void* arg) {
  FunctionObject* self = as_function(raw);
  // Instances of a heap type hold a reference to their type, so the collector has to be told about
  // it.
  Py_VISIT(Py_TYPE(raw));
  Py_VISIT(self->dict);
  Py_VISIT(self->module);
  Py_VISIT(self->doc);
  Py_VISIT(self->signature);
  return 0;
}

// Drops the references that can be part of a cycle. The names and data stay, so the object can
// still be called and printed afterwards.
int function_clear(PyObject* raw) {
  FunctionObject* self = as_function(raw);
  Py_CLEAR(self->dict);
  Py_CLEAR(self->module);
  Py_CLEAR(self->doc);
  Py_CLEAR(self->signature);
  return 0;
}

void function_dealloc(PyObject* raw) {
  FunctionObject* self = as_function(raw);
  // Comes first so that a collection started by the releases below does not traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(raw);
  function_clear(raw);
  Py_CLEAR(self->name);
  Py_CLEAR(self->qualname);
  delete self->data;
  self->data = nullptr;
  // The type is read before the memory is freed, and its reference is dropped last because tp_free
  // is reached through it.
  PyTypeObject* type = Py_TYPE(raw);
  type->tp_free(raw);
  Py_DECREF(type);
}

// A function read from an instance is bound to it; read from the class it is itself.
PyObject* function_get(PyObject* raw, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(raw);
    return raw;
  }
  return PyMethod_New(raw, obj);
}

PyObject* function_repr(PyObject* raw) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(raw)->qualname, raw);
}

// Pickled by reference: the name under which its module holds it.
PyObject* function_reduce(PyObject* raw, PyObject* /*unused*/) {
  PyObject* qualname = as_function(raw)->qualname;
  Py_INCREF(qualname);
  return qualname;
}

using Field = PyObject* FunctionObject::*;

// A missing value reads as None, for instance __doc__ when the function was made without a
// docstring.
template <Field field>
PyObject* get_field(PyObject* raw, void*) {
  PyObject* value = as_function(raw)->*field;
  if (value == nullptr) value = Py_None;
  Py_INCREF(value);
  return value;
}

// __name__ and __qualname__ stay texts, as a function's do.
template <Field field>
int set_text(PyObject* raw, PyObject* value, void*) {
  // A null value means the attribute is being deleted, which is refused too: qualname is printed
  // with %U in the error messages and in repr.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "the name must be set to a string object");
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(as_function(raw)->*field, value);
  return 0;
}

// Deleting the attribute stores null. Afterwards __module__ and __doc__ read as None, while
// __signature__ is built again on the next read.
template <Field field>
int set_object(PyObject* raw, PyObject* value, void*) {
  Py_XINCREF(value);
  Py_XSETREF(as_function(raw)->*field, value);
  return 0;
}

// Builds the signature on first use and keeps it, so functions that are never inspected do not pay
// for importing inspect. A failed build stores nothing, and the next read tries again.
PyObject* get_signature(PyObject* raw, void*) {
  FunctionObject* self = as_function(raw);
  if (self->signature == nullptr) {
    try {
      self->signature = build_signature(*self->data).release().ptr();
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    }
  }
  Py_INCREF(self->signature);
  return self->signature;
}

PyObject* get_text_signature(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef function_getset[] = {
    {"__name__", get_field<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr,
     nullptr},
    {"__qualname__", get_field<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>,
     nullptr, nullptr},
    {"__module__", get_field<&FunctionObject::module>, set_object<&FunctionObject::module>, nullptr,
     nullptr},
    {"__doc__", get_field<&FunctionObject::doc>, set_object<&FunctionObject::doc>, nullptr,
     nullptr},
    {"__signature__", get_signature, set_object<&FunctionObject::signature>, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyType_FromSpec treats these two names specially: they give the type the offsets of the instance
// dict and of the vectorcall pointer.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

// PyVectorcall_Call serves callers that pass a tuple and a dict by unpacking them and calling the
// object's vectorcall pointer, so both ways of calling bind alike.
PyType_Slot function_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
                                {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                {Py_tp_getset, function_getset},
                                {Py_tp_members, function_members},
                                {Py_tp_methods, function_methods},
                                {0, nullptr}};

// A method descriptor: the interpreter calls obj.method(...) without making a bound method.
PyType_Spec function_type_definition = {
    "vk_pyglue.function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots};

// Created by the first make_function call and shared by all functions made after it.
PyTypeObject* function_type = nullptr;

// Interning is what lets keyword_index match most keywords by pointer.
py::object interned(const char* name) {
  PyObject* text = PyUnicode_InternFromString(name);
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// Reports a mistake in the declaration, found while the function is being made and not when it is
// called.
[[noreturn]] void refuse(const std::string& qualname, const std::string& why) {
  throw std::logic_error(qualname + "(): " + why);
}

}  // namespace

void Declaration::add(const py::arg_v& a) {
  if (!a.value) {
    throw std::logic_error(std::string("the default of parameter '") + a.name +
                           "' cannot be converted to a Python object");
  }
  // flag_noconvert is stored inverted, as convert. The descr text becomes shown_default, which
  // build_signature tries to parse.
  names.push_back({a.name, a.value, !a.flag_noconvert, a.flag_none, a.descr});
}

// Pairs the C++ arguments with the declared names and decides each parameter's kind. It throws if
// the counts differ or the resulting order would not be valid in Python, which make_function
// relies on for its counts.
std::vector<Parameter> build_parameters(const std::string& qualname, const Declaration& declared,
                                        const ArgInfo* args, std::size_t arity,
                                        const char* implicit_first) {
  std::size_t named = 0;
  for (std::size_t i = 0; i < arity; ++i) {
    if (args[i].kind == Kind::kPositionalOrKeyword) ++named;
  }
  // The first parameter may go unnamed only if exactly one name is missing: three named arguments
  // with two declared names use implicit_first for the first.
  const bool implicit = implicit_first != nullptr && declared.names.size() + 1 == named;
  if (declared.names.size() + (implicit ? 1 : 0) != named) {
    refuse(qualname, std::to_string(declared.names.size()) + " parameter names for " +
                         std::to_string(named) + " parameters");
  }
  const std::size_t shift = implicit ? 1 : 0;
  std::vector<Parameter> params;
  std::size_t next = 0;  // index into declared.names
  bool after_var_positional = false;
  for (std::size_t i = 0; i < arity; ++i) {
    Parameter p;
    p.expected = args[i].expected;
    if (args[i].kind == Kind::kVarPositional || args[i].kind == Kind::kVarKeyword) {
      p.kind = args[i].kind;
      p.name = interned(args[i].kind == Kind::kVarPositional ? "args" : "kwargs");
      // As in Python, named parameters that come after *args can only be passed by keyword.
      after_var_positional |= args[i].kind == Kind::kVarPositional;
    } else {
      const bool is_implicit = implicit && i == 0;
      const std::size_t position = is_implicit ? 0 : next + shift;  // among named parameters
      if (is_implicit) {
        p.name = interned(implicit_first);
      } else {
        const Declaration::Name& n = declared.names[next++];
        p.name = interned(n.name);
        p.default_value = n.default_value;
        p.convert = n.convert;
        p.none = n.none;
        p.shown_default = n.shown_default;
      }
      // Positions are counted among declared names, without the implicit first one. With names x
      // and y and kw_only_from at 1, x has index 0 and stays positional while y becomes
      // keyword-only, whether or not there is an implicit first parameter.
      const std::size_t declared_index = position - shift;  // wraps for the implicit one
      if (after_var_positional || (!is_implicit && declared.kw_only_from != Declaration::kNone &&
                                   declared_index >= declared.kw_only_from)) {
        // The implicit parameter has no declared index of its own. It becomes positional-only as
        // soon as any declared name is, since it stands before them.
        p.kind = Kind::kKeywordOnly;
      } else if (is_implicit ? declared.pos_only_until > 0
                             : declared_index < declared.pos_only_until) {
        p.kind = Kind::kPositionalOnly;
      } else {
        p.kind = Kind::kPositionalOrKeyword;
      }
    }
    // Depends on the values of Kind rising in the order a Python signature allows. Equal
    // neighbours are fine except for *args and **kwargs, which may each occur once.
    if (!params.empty() && (p.kind < params.back().kind ||
                            (p.kind == params.back().kind &&
                             (p.kind == Kind::kVarPositional || p.kind == Kind::kVarKeyword)))) {
      refuse(qualname, "parameter '" + std::string(py::str(p.name)) + "' is out of order");
    }
    params.push_back(std::move(p));
  }
  // As in Python, a positional parameter without a default cannot follow one with a default.
  bool seen_default = false;
  for (const Parameter& p : params) {
    if (p.kind != Kind::kPositionalOnly && p.kind != Kind::kPositionalOrKeyword) continue;
    if (p.default_value) {
      seen_default = true;
    } else if (seen_default) {
      refuse(qualname, "parameter '" + std::string(py::str(p.name)) +
                           "' without a default follows one with a default");
    }
  }
  return params;
}

// Only sets the Python error and does not throw, so the caller still has to report the failure.
void set_argument_type_error(const Parameter& parameter, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "Argument '%U' has incorrect type (expected %s, got %s)",
               parameter.name.ptr(), parameter.expected, Py_TYPE(value)->tp_name);
}

// Takes ownership of the callable and the parameters, which must be in the order that
// build_parameters ensures.
py::object make_function(FunctionParts parts, std::unique_ptr<Callable> callable) {
  if (function_type == nullptr) {
    PyObject* type = PyType_FromSpec(&function_type_definition);
    if (type == nullptr) throw py::error_already_set();
    function_type = reinterpret_cast<PyTypeObject*>(type);
  }
  auto data = std::make_unique<FunctionData>();
  data->callable = std::move(callable);
  data->params = std::move(parts.params);
  const Py_ssize_t n = static_cast<Py_ssize_t>(data->params.size());
  // -1 marks "no default seen yet", because 0 is a real result when the first parameter has a
  // default.
  data->required_positional = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Parameter& p = data->params[i];
    switch (p.kind) {
      case Kind::kPositionalOnly:
        ++data->positional_only;
        [[fallthrough]];
      case Kind::kPositionalOrKeyword:
        ++data->positional;
        // Positional parameters come before all others, so the index of the first default equals
        // the number of parameters required before it.
        if (p.default_value && data->required_positional < 0) data->required_positional = i;
        break;
      case Kind::kVarPositional:
        data->var_positional = i;
        data->plain = false;
        break;
      case Kind::kKeywordOnly:
        data->has_keyword_only = true;
        data->plain = false;
        break;
      case Kind::kVarKeyword:
        data->var_keyword = i;
        data->plain = false;
        break;
    }
  }
  if (data->required_positional < 0) data->required_positional = data->positional;

  // tp_alloc zeroes the new object. If one of the conversions below throws, result releases it,
  // and function_dealloc copes with the members that are still null.
  PyObject* raw = function_type->tp_alloc(function_type, 0);
  if (raw == nullptr) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(raw);
  FunctionObject* self = as_function(raw);
  self->vectorcall = function_vectorcall;
  self->name = py::str(parts.name).release().ptr();
  self->qualname = py::str(parts.qualname).release().ptr();
  self->module = parts.module.release().ptr();
  self->doc = parts.doc == nullptr ? nullptr : py::str(parts.doc).release().ptr();
  // From here on function_dealloc deletes the data; until this line the unique_ptr does if
  // something throws.
  self->data = data.release();
  return result;
}

}  // namespace vk::pyglue::function_detail

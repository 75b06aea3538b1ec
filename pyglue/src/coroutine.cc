#include "vk/pyglue/coroutine.h"

#include <structmember.h>

#include "vk/pyglue/pyglue.h"

namespace vk::pyglue {

namespace {

using coro_detail::Handle;
using coro_detail::Promise;

constexpr const char* kAlreadyExecuting = "coroutine already executing";
constexpr const char* kReused = "cannot reuse already awaited coroutine";
constexpr const char* kNeverAwaited = "C++ coroutine was never awaited";
constexpr const char* kNonNoneStart = "can't send non-None value to a just-started coroutine";
constexpr const char* kRaisedStopIteration = "coroutine raised StopIteration";

struct CoroObject {
  PyObject_HEAD Handle handle;
  bool running;
};

// Per extension module (the library is linked statically into each). Never released: they must
// outlive every coroutine object, and the interpreter owns them at exit.
PyTypeObject* coroutine_type = nullptr;
PyTypeObject* function_type = nullptr;
PyObject* rethrow_function = nullptr;
std::exception_ptr pending_rethrow;  // guarded by the GIL

CoroObject* as_coro(PyObject* self) { return reinterpret_cast<CoroObject*>(self); }

// Keeps the current error indicator aside for the life of the object.
class ErrorStash {
 public:
#if PY_VERSION_HEX >= 0x030C0000
  ErrorStash() : error_(PyErr_GetRaisedException()) {}
  ~ErrorStash() { PyErr_SetRaisedException(error_); }

 private:
  PyObject* error_;
#else
  ErrorStash() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~ErrorStash() { PyErr_Restore(type_, value_, traceback_); }

 private:
  PyObject* type_;
  PyObject* value_;
  PyObject* traceback_;
#endif
};

// getattr(object, name, None) with lookup errors other than AttributeError passed on: 1 found,
// 0 absent, -1 error.
int optional_attr(PyObject* object, const char* name, PyObject** out) {
  *out = PyObject_GetAttrString(object, name);
  if (*out != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// Sets the Python error for an exception that left a body. Python errors come back unchanged;
// any other C++ exception goes through pybind11's registered translators, by rethrowing it inside
// a bound function.
void set_python_error(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    pending_rethrow = std::current_exception();
    PyObject* none = PyObject_CallNoArgs(rethrow_function);
    pending_rethrow = nullptr;
    Py_XDECREF(none);
  }
}

// Frees the frame. Errors raised by destructors in it are reported as unraisable, so that the
// caller's error indicator stays what it was.
void destroy_frame(CoroObject* self) {
  if (!self->handle) return;
  Handle handle = std::exchange(self->handle, {});
  ErrorStash stash;
  handle.destroy();
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
}

// The current Python error, with its traceback attached to the exception object, so that it
// survives when the body keeps only the object (as the context of a new error, say).
std::exception_ptr fetch_error() {
  py::error_already_set error;
  if (error.trace() && PyExceptionInstance_Check(error.value().ptr())) {
    PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
  }
  return std::make_exception_ptr(error);
}

// Hands the outcome of a finished inner iterator to the pending co_await. The error is fetched
// before the iterator is dropped: its finaliser could clobber the error indicator.
void deliver(Promise& promise, PySendResult status, PyObject* value) {
  if (status == PYGEN_RETURN) {
    promise.resume_value = py::reinterpret_steal<py::object>(value);
  } else {
    promise.resume_error = fetch_error();
  }
  promise.inner = py::object();
}

// A StopIteration leaving a body would read as its return to whoever drives it (asyncio's C
// Task then never finishes), so it becomes RuntimeError, as in a native coroutine, with the
// StopIteration as its cause.
void replace_stop_iteration() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* stop = PyErr_GetRaisedException();
#else
  PyObject *type, *stop, *traceback;
  PyErr_Fetch(&type, &stop, &traceback);
  PyErr_NormalizeException(&type, &stop, &traceback);
  if (stop != nullptr && traceback != nullptr) PyException_SetTraceback(stop, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
#endif
  PyObject* error = PyObject_CallFunction(PyExc_RuntimeError, "s", kRaisedStopIteration);
  if (error == nullptr || stop == nullptr) {
    Py_XDECREF(stop);
    if (error != nullptr) PyErr_SetObject(PyExc_RuntimeError, error);
    Py_XDECREF(error);
    return;
  }
  // Both steal their reference.
  PyException_SetCause(error, Py_NewRef(stop));
  PyException_SetContext(error, stop);
  PyErr_Restore(Py_NewRef(PyExc_RuntimeError), error, nullptr);
}

PySendResult finish(CoroObject* self, PyObject** out) {
  Promise& promise = self->handle.promise();
  std::exception_ptr error = std::exchange(promise.error, nullptr);
  py::object result = std::move(promise.result);
  destroy_frame(self);
  self->running = false;
  if (error) {
    set_python_error(error);
    replace_stop_iteration();
    *out = nullptr;
    return PYGEN_ERROR;
  }
  *out = result ? result.release().ptr() : Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// Sends `arg` into the iterator the body waits on. True when it yielded: the value is handed out
// in `out` and the body stays suspended. Otherwise its outcome is delivered to the pending
// co_await, and the body is ready to resume.
bool send_inner(CoroObject* self, PyObject* arg, PyObject** out) {
  Promise& promise = self->handle.promise();
  PyObject* value = nullptr;
  // The status is taken first: the order in which call arguments are evaluated is unspecified.
  PySendResult status = PyIter_Send(promise.inner.ptr(), arg, &value);
  if (status == PYGEN_NEXT) {
    self->running = false;
    *out = value;
    return true;
  }
  deliver(promise, status, value);
  return false;
}

// Runs a just-resumed body on: awaits that complete without suspending are fed straight back,
// so only real yields leave this loop.
PySendResult drive(CoroObject* self, PyObject** out) {
  for (;;) {
    if (self->handle.done()) return finish(self, out);
    if (send_inner(self, Py_None, out)) return PYGEN_NEXT;
    self->handle.resume();
  }
}

bool check_usable(CoroObject* self) {
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, kAlreadyExecuting);
    return false;
  }
  if (!self->handle) {
    PyErr_SetString(PyExc_RuntimeError, kReused);
    return false;
  }
  return true;
}

PySendResult step(CoroObject* self, PyObject* arg, PyObject** out) {
  *out = nullptr;
  if (!check_usable(self)) return PYGEN_ERROR;
  Promise& promise = self->handle.promise();
  if (arg == nullptr) arg = Py_None;
  self->running = true;
  if (!promise.started) {
    if (arg != Py_None) {
      self->running = false;
      PyErr_SetString(PyExc_TypeError, kNonNoneStart);
      return PYGEN_ERROR;
    }
    promise.started = true;
  } else if (send_inner(self, arg, out)) {
    return PYGEN_NEXT;
  }
  self->handle.resume();
  return drive(self, out);
}

// The method form of a step: a return becomes StopIteration(value).
PyObject* method_result(PySendResult status, PyObject* value) {
  if (status == PYGEN_NEXT) return value;
  if (status == PYGEN_ERROR) return nullptr;
  if (value == Py_None) {
    Py_DECREF(value);
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  Py_DECREF(value);
  if (stop != nullptr) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return nullptr;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return step(as_coro(self), arg, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* value = nullptr;
  PySendResult status = step(as_coro(self), arg, &value);
  return method_result(status, value);
}

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// Sets the error described by throw()'s arguments, as generators do.
bool set_thrown_error(PyObject* const* args, Py_ssize_t nargs) {
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : nullptr;
  PyObject* traceback = nargs > 2 ? args[2] : nullptr;
  if (traceback == Py_None) traceback = nullptr;
  if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return false;
  }
  if (PyExceptionClass_Check(type)) {
    // The instance is made here so that a traceback can be attached to it.
    PyObject* instance = nullptr;
    if (value != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
      instance = Py_NewRef(value);
    } else if (value == nullptr || value == Py_None) {
      instance = PyObject_CallNoArgs(type);
    } else if (PyTuple_Check(value)) {
      instance = PyObject_Call(type, value, nullptr);
    } else {
      instance = PyObject_CallOneArg(type, value);
    }
    if (instance == nullptr) return false;
    if (!PyExceptionInstance_Check(instance)) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException",
                   type);
      Py_DECREF(instance);
      return false;
    }
    if (traceback != nullptr) PyException_SetTraceback(instance, traceback);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
    Py_DECREF(instance);
    return true;
  }
  if (PyExceptionInstance_Check(type)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return false;
    }
    if (traceback != nullptr) PyException_SetTraceback(type, traceback);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    return true;
  }
  PyErr_Format(PyExc_TypeError,
               "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(type)->tp_name);
  return false;
}

PyObject* coro_throw(PyObject* raw_self, PyObject* const* args, Py_ssize_t nargs) {
  CoroObject* self = as_coro(raw_self);
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected between 1 and 3 arguments, got %zd", nargs);
    return nullptr;
  }
  if (!check_usable(self)) return nullptr;
  Promise& promise = self->handle.promise();
  if (!promise.started) {
    // The body never runs: it dies with the error, as a native coroutine does.
    if (!set_thrown_error(args, nargs)) return nullptr;
    destroy_frame(self);
    replace_stop_iteration();
    return nullptr;
  }
  self->running = true;
  PyObject* thrower = nullptr;
  if (optional_attr(promise.inner.ptr(), "throw", &thrower) < 0) {
    promise.resume_error = fetch_error();
  } else if (thrower != nullptr) {
    PyObject* yielded = PyObject_Vectorcall(thrower, args, nargs, nullptr);
    Py_DECREF(thrower);
    if (yielded != nullptr) {
      self->running = false;
      return yielded;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      py::error_already_set stop;
      promise.resume_value = stop.value().attr("value");
    } else {
      promise.resume_error = fetch_error();
    }
  } else {
    // No throw() to forward to: the error is raised in the body at its suspension point.
    if (!set_thrown_error(args, nargs)) {
      self->running = false;
      return nullptr;
    }
    promise.resume_error = fetch_error();
  }
  promise.inner = py::object();
  self->handle.resume();
  PyObject* value = nullptr;
  PySendResult status = drive(self, &value);
  return method_result(status, value);
}

// Closes the inner iterator and frees the frame; C++ cleanup runs in destructors. Returns false
// with the error set when the inner close() failed.
bool close_frame(CoroObject* self) {
  bool ok = true;
  Promise& promise = self->handle.promise();
  if (promise.inner) {
    PyObject* closer = nullptr;
    if (optional_attr(promise.inner.ptr(), "close", &closer) < 0) {
      ok = false;
    } else if (closer != nullptr) {
      PyObject* none = PyObject_CallNoArgs(closer);
      Py_DECREF(closer);
      if (none == nullptr) ok = false;
      Py_XDECREF(none);
    }
  }
  destroy_frame(self);
  return ok;
}

PyObject* coro_close(PyObject* raw_self, PyObject*) {
  CoroObject* self = as_coro(raw_self);
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, kAlreadyExecuting);
    return nullptr;
  }
  if (!self->handle) Py_RETURN_NONE;
  self->running = true;
  bool ok = close_frame(self);
  self->running = false;
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

int coro_traverse(PyObject* raw_self, visitproc visit, void* arg) {
  CoroObject* self = as_coro(raw_self);
  Py_VISIT(Py_TYPE(raw_self));
  if (self->handle) {
    Promise& promise = self->handle.promise();
    Py_VISIT(promise.inner.ptr());
    Py_VISIT(promise.resume_value.ptr());
    Py_VISIT(promise.result.ptr());
  }
  return 0;
}

int coro_clear(PyObject* raw_self) {
  CoroObject* self = as_coro(raw_self);
  if (self->handle && !self->running) destroy_frame(self);
  return 0;
}

void coro_dealloc(PyObject* raw_self) {
  CoroObject* self = as_coro(raw_self);
  PyObject_GC_UnTrack(raw_self);
  if (self->handle) {
    ErrorStash stash;
    if (!self->handle.promise().started) {
      if (PyErr_WarnEx(PyExc_RuntimeWarning, kNeverAwaited, 1) < 0) PyErr_WriteUnraisable(nullptr);
      destroy_frame(self);
    } else if (!close_frame(self)) {
      PyErr_WriteUnraisable(nullptr);
    }
  }
  PyTypeObject* tp = Py_TYPE(raw_self);
  self->handle.~Handle();
  tp->tp_free(raw_self);
  Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into the coroutine"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "throw(value) -> raise an exception inside the coroutine"},
    {"close", coro_close, METH_NOARGS, "close() -> close the coroutine"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot coro_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
                            {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
                            {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
                            {Py_tp_methods, coro_methods},
                            {Py_am_await, reinterpret_cast<void*>(coro_await)},
                            {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
                            {0, nullptr}};

PyType_Spec coro_type_definition = {
    "vk_pyglue.cpp_coroutine", sizeof(CoroObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, coro_slots};

// A callable forwarding to the wrapped function, with a __dict__ for the markers that make
// asyncio and inspect take it for a coroutine function.
struct FunctionObject {
  PyObject_HEAD PyObject* wrapped;
  PyObject* dict;
  vectorcallfunc vectorcall;
};

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* self = reinterpret_cast<FunctionObject*>(callable);
  return PyObject_Vectorcall(self->wrapped, args, nargsf, kwnames);
}

int function_traverse(PyObject* raw_self, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<FunctionObject*>(raw_self);
  Py_VISIT(Py_TYPE(raw_self));
  Py_VISIT(self->wrapped);
  Py_VISIT(self->dict);
  return 0;
}

int function_clear(PyObject* raw_self) {
  auto* self = reinterpret_cast<FunctionObject*>(raw_self);
  Py_CLEAR(self->wrapped);
  Py_CLEAR(self->dict);
  return 0;
}

void function_dealloc(PyObject* raw_self) {
  PyObject_GC_UnTrack(raw_self);
  function_clear(raw_self);
  PyTypeObject* tp = Py_TYPE(raw_self);
  tp->tp_free(raw_self);
  Py_DECREF(tp);
}

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot function_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_members, function_members},
                                {0, nullptr}};

PyType_Spec function_type_definition = {
    "vk_pyglue.cpp_coroutine_function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_HAVE_VECTORCALL,
    function_slots};

PyTypeObject* make_type(PyType_Spec* definition) {
  PyObject* type = PyType_FromSpec(definition);
  if (type == nullptr) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* get_coroutine_type() {
  if (coroutine_type != nullptr) return coroutine_type;
  py::object rethrow = py::cpp_function([] { std::rethrow_exception(pending_rethrow); });
  PyTypeObject* type = make_type(&coro_type_definition);
  py::handle handle(reinterpret_cast<PyObject*>(type));
  try {
    import("collections.abc").attr("Coroutine").attr("register")(handle);
  } catch (...) {
    Py_DECREF(type);
    throw;
  }
  rethrow_function = rethrow.release().ptr();
  coroutine_type = type;
  return type;
}

}  // namespace

py::object coro_detail::await_iterator(py::handle awaitable) {
  PyObject* object = awaitable.ptr();
  if (PyCoro_CheckExact(object)) return py::reinterpret_borrow<py::object>(awaitable);
  if (PyGen_CheckExact(object)) {
    // A generator made awaitable by types.coroutine.
    constexpr int kIterableCoroutine = 0x0100;
    int flags = py::cast<int>(awaitable.attr("gi_code").attr("co_flags"));
    if (flags & kIterableCoroutine) return py::reinterpret_borrow<py::object>(awaitable);
  }
  PyTypeObject* type = Py_TYPE(object);
  unaryfunc getter = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
  if (getter == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 type->tp_name);
    throw py::error_already_set();
  }
  PyObject* iterator = getter(object);
  if (iterator == nullptr) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(iterator);
  if (PyCoro_CheckExact(iterator)) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    throw py::error_already_set();
  }
  if (!PyIter_Check(iterator)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(iterator)->tp_name);
    throw py::error_already_set();
  }
  return result;
}

py::object to_python(Coroutine&& coroutine) {
  PyTypeObject* type = get_coroutine_type();
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) throw py::error_already_set();
  auto* self = as_coro(raw);
  new (&self->handle) Handle(coroutine.release());
  self->running = false;
  return py::reinterpret_steal<py::object>(raw);
}

py::object coroutine_function(py::object function) {
  if (function_type == nullptr) function_type = make_type(&function_type_definition);
  PyObject* raw = function_type->tp_alloc(function_type, 0);
  if (raw == nullptr) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(raw);
  auto* self = reinterpret_cast<FunctionObject*>(raw);
  self->vectorcall = function_vectorcall;
  self->wrapped = function.inc_ref().ptr();
  for (const char* name : {"__module__", "__name__", "__qualname__", "__doc__"}) {
    if (py::hasattr(function, name)) result.attr(name) = function.attr(name);
  }
  // A module-level pybind11 function reports its capsule as its owner ("PyCapsule.name").
  if (py::hasattr(function, "__self__") && PyCapsule_CheckExact(function.attr("__self__").ptr()) &&
      py::hasattr(function, "__name__")) {
    result.attr("__qualname__") = function.attr("__name__");
  }
  result.attr("__wrapped__") = function;
  // asyncio.iscoroutinefunction (and so async-lru) looks for this marker.
  py::object coroutines = import("asyncio.coroutines");
  if (py::hasattr(coroutines, "_is_coroutine")) {
    result.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
  }
  // inspect.iscoroutinefunction honours it from 3.12 on.
  py::object inspect = import("inspect");
  if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(result);
  return result;
}

}  // namespace vk::pyglue

#include "vk/pyglue/coroutine.h"

#include <pybind11/eval.h>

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

// The `async def` that stands for a native coroutine function. On Python 3.10 and 3.11 only a
// function whose code is flagged as a coroutine passes inspect.iscoroutinefunction (which
// async-lru 2.1 and later ask), so the wrapper is real Python: it binds the call with the native
// function's own parameters, defaults and names (a wrong call gets Python's words under the
// native function's name) and awaits the native coroutine, which does all the work.
constexpr const char* kWrapperFactory = R"(
def wrap(native):
    P = inspect.Parameter
    parameters = inspect.signature(native).parameters.values()
    params, args, defaults, kwdefaults = [], [], [], {}
    for p in parameters:
        if p.kind is P.KEYWORD_ONLY and not any(t.startswith("*") for t in params):
            params.append("*")
        prefix = {P.VAR_POSITIONAL: "*", P.VAR_KEYWORD: "**"}.get(p.kind, "")
        params.append(prefix + p.name)
        args.append(f"{p.name}={p.name}" if p.kind is P.KEYWORD_ONLY else prefix + p.name)
        if p.default is P.empty:
            continue
        if p.kind is P.KEYWORD_ONLY:
            kwdefaults[p.name] = p.default
        else:
            defaults.append(p.default)
    positional_only = sum(p.kind is P.POSITIONAL_ONLY for p in parameters)
    if positional_only:
        params.insert(positional_only, "/")
    target = "native"
    while target in {t.lstrip("*") for t in params}:
        target += "_"
    source = (f"def make({target}):\n"
              f"    async def function({', '.join(params)}):\n"
              f"        return await {target}({', '.join(args)})\n"
              f"    return function\n")
    scope = {}
    exec(compile(source, f"<{native.__module__}>", "exec"), scope)
    function = scope["make"](native)
    function.__defaults__ = tuple(defaults) or None
    function.__kwdefaults__ = kwdefaults or None
    # Coroutine objects and tracebacks take their names from the code.
    code = function.__code__.replace(co_name=native.__name__)
    if hasattr(code, "co_qualname"):
        code = code.replace(co_qualname=native.__qualname__)
    function.__code__ = code
    function.__name__ = native.__name__
    function.__qualname__ = native.__qualname__
    function.__module__ = native.__module__
    function.__doc__ = native.__doc__
    function.__wrapped__ = native
    return function
)";

struct CoroObject {
  PyObject_HEAD Handle handle;
  bool running;
};

// Per extension module (the library is linked statically into each). Never released: they must
// outlive every coroutine object, and the interpreter owns them at exit.
PyTypeObject* coroutine_type = nullptr;
PyObject* wrap_function = nullptr;  // kWrapperFactory's `wrap`, compiled once per module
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
  if (wrap_function == nullptr) {
    py::dict scope;
    scope["inspect"] = import("inspect");
    py::exec(kWrapperFactory, scope);
    wrap_function = py::object(scope["wrap"]).release().ptr();
  }
  return py::reinterpret_borrow<py::object>(wrap_function)(function);
}

void coroutine_method(py::handle cls, const char* name) {
  py::object method = cls.attr("__dict__")[name];
  py::setattr(cls, name, coroutine_function(method));
}

}  // namespace vk::pyglue

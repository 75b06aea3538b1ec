// C++20 coroutines that Python sees as coroutines.
//
// A function returning `vk::pyglue::Coroutine` is a C++20 coroutine; when it is bound with
// pybind11, calling it from Python returns an object that implements the coroutine protocol
// (`send`, `throw`, `close`, `__await__`, and the C-level `am_send`), is registered as a
// `collections.abc.Coroutine` and can be run by asyncio. Expose it through `coroutine_function`
// (or `coroutine_method`), so that callers see a coroutine function. The body runs only once the
// object is awaited. Inside the body, `co_await` takes any Python awaitable (or anything py::cast
// turns into one, such as another `Coroutine`) and gives its result as a `py::object`; a Python
// error of the awaited object comes out as `py::error_already_set`. Bodies end with
// `co_return value;`.
//
//   vk::pyglue::Coroutine fetch(py::object session, std::string url) {
//     py::object response = co_await session.attr("get")(url);
//     co_return co_await response.attr("text")();
//   }
//
// Parameters must be owning values (py::object, std::string): a reference would dangle once the
// call that created the coroutine has returned, so reference parameters do not compile. For a
// method, write a free function that takes `self` as a py::object. Everything runs with the GIL
// held; never keep a gil_scoped_release alive across a co_await. `co_await` cannot appear inside
// a catch handler: keep the exception_ptr, await after the handler, then rethrow.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace vk::pyglue {

namespace py = pybind11;

class Coroutine;

namespace coro_detail {

struct Promise;
using Handle = std::coroutine_handle<Promise>;

// The iterator that `await awaitable` drives, found as the interpreter finds it. Raises TypeError
// (as py::error_already_set) for an object that cannot be awaited.
py::object await_iterator(py::handle awaitable);

template <typename T>
py::object to_object(T&& value) {
  if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
    return py::reinterpret_borrow<py::object>(value);
  } else {
    return py::cast(std::forward<T>(value));
  }
}

struct Promise {
  // The iterator the pending co_await delegates to.
  py::object inner;
  // What the pending co_await resumes with: a value or an error.
  py::object resume_value;
  std::exception_ptr resume_error;
  // The outcome of the body.
  py::object result;
  std::exception_ptr error;
  bool started = false;

  struct Awaiter {
    Promise* promise;
    std::exception_ptr early;  // the object could not be awaited at all

    bool await_ready() const noexcept { return early != nullptr; }
    void await_suspend(Handle) const noexcept {}
    py::object await_resume() {
      if (early) std::rethrow_exception(early);
      if (promise->resume_error)
        std::rethrow_exception(std::exchange(promise->resume_error, nullptr));
      return std::move(promise->resume_value);
    }
  };

  Coroutine get_return_object() noexcept;
  std::suspend_always initial_suspend() noexcept { return {}; }
  // The driver reads the outcome and frees the frame itself.
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  template <typename T>
  void return_value(T&& value) {
    result = to_object(std::forward<T>(value));
  }

  template <typename T>
  Awaiter await_transform(T&& awaitable) {
    // Held only here, so the suspended frame keeps no extra reference to the awaitable.
    py::object object = to_object(std::forward<T>(awaitable));
    try {
      inner = await_iterator(object);
    } catch (...) {
      return Awaiter{this, std::current_exception()};
    }
    return Awaiter{this, nullptr};
  }
};

}  // namespace coro_detail

// Return type of a C++ coroutine exposed to Python. Owns the frame until pybind11 hands it to
// the Python object (see the type caster below).
class Coroutine {
 public:
  using promise_type = coro_detail::Promise;

  Coroutine() = default;
  explicit Coroutine(coro_detail::Handle handle) : handle_(handle) {}
  Coroutine(Coroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Coroutine& operator=(Coroutine&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;
  ~Coroutine() {
    if (handle_) handle_.destroy();
  }

  coro_detail::Handle release() noexcept { return std::exchange(handle_, {}); }

 private:
  coro_detail::Handle handle_;
};

inline Coroutine coro_detail::Promise::get_return_object() noexcept {
  return Coroutine(Handle::from_promise(*this));
}

// The Python coroutine object owning `coroutine`'s frame.
py::object to_python(Coroutine&& coroutine);

// A coroutine function standing for `function`, a native function that returns coroutines: an
// `async def` with its signature, names and docstring that awaits what `function` returns, so
// that inspect and asyncio see a coroutine function on every Python (libraries such as async-lru
// refuse anything else). `__wrapped__` is the native function.
py::object coroutine_function(py::object function);

// Replaces the method `name` that the class itself defines with its coroutine function.
void coroutine_method(py::handle cls, const char* name);

}  // namespace vk::pyglue

namespace std {
// Reference parameters would dangle: the frame outlives the call that filled them.
template <typename... Args>
struct coroutine_traits<vk::pyglue::Coroutine, Args...> {
  static_assert(
      (!std::is_reference_v<Args> && ...),
      "a vk::pyglue::Coroutine takes its parameters by value (and is no member function)");
  using promise_type = vk::pyglue::coro_detail::Promise;
};
}  // namespace std

namespace pybind11::detail {
// Return-only: moves the frame into a new Python coroutine object.
template <>
class type_caster<vk::pyglue::Coroutine> {
 public:
  static constexpr auto name = const_name("collections.abc.Coroutine");
  bool load(handle, bool) { return false; }
  static handle cast(vk::pyglue::Coroutine&& src, return_value_policy, handle) {
    return vk::pyglue::to_python(std::move(src)).release();
  }
  template <typename>
  using cast_op_type = vk::pyglue::Coroutine&&;
  operator vk::pyglue::Coroutine&&() && { return std::move(value_); }

 private:
  vk::pyglue::Coroutine value_;
};
}  // namespace pybind11::detail

// Closing a client on every exit, and replacing an error inside its handler, with the exception
// contexts that Python's `try` / `except` / `finally` gives:
//
//   client = ...                     py::object client = ...;
//   try:                             return closing(client, [&] { ... });
//       ...
//   finally:
//       client.close()
//
// In a coroutine the handler keeps the replacement and the close is awaited after it:
//
//   try:                             try {
//       ...                            ...
//   except Exception as e:           } catch (const py::error_already_set& e) {
//       raise Exception(message)       failure = replace_ordinary_error(e, message);
//   finally:                         } catch (...) {
//       if owns_client:                failure = std::current_exception();
//           await client.close()     }
//                                    if (owns_client) co_await close_in_finally(client, failure);
//                                    if (failure) std::rethrow_exception(failure);
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "vk/pyglue/coroutine.h"
#include "vk/pyglue/pyglue.h"

namespace vk::pyglue {

namespace py = pybind11;

// Makes `error` the context of `raised`, as raising inside `except` or `finally` would.
inline void set_context(const py::error_already_set& raised, const py::error_already_set& error) {
  // PyException_SetContext steals the reference it is given.
  PyException_SetContext(raised.value().ptr(), error.value().inc_ref().ptr());
}

// Same with the error in flight, when there is one and it is a Python error.
inline void set_context(const py::error_already_set& raised, const std::exception_ptr& in_flight) {
  if (!in_flight) return;
  try {
    std::rethrow_exception(in_flight);
  } catch (const py::error_already_set& error) {
    set_context(raised, error);
  } catch (...) {
  }
}

// Runs `body` and closes `client` afterwards, as `try: ... finally: client.close()` would; an
// error of the close gets the body's error as its context.
template <typename Body>
py::object closing(py::handle client, Body&& body) {
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set& error) {
    try {
      client.attr("close")();
    } catch (py::error_already_set& close_error) {
      set_context(close_error, error);
      throw;
    }
    throw;
  }
  client.attr("close")();
  return result;
}

// Called inside the handler of `caught`: the error that `raise_new` raises, with `caught` as its
// context (also for an error while the new one is built), kept to rethrow later, as a coroutine
// cannot await inside a handler; `caught` itself when `raise_new` raises nothing.
template <typename RaiseNew>
std::exception_ptr replacement(const py::error_already_set& caught, RaiseNew&& raise_new) {
  try {
    raise_new();
  } catch (const py::error_already_set& raised) {
    // An error raised from C++ may take the error that an awaiting caller is handling as its
    // context; the caught error is the context, as a `raise` inside `except` gives.
    set_context(raised, caught);
    return std::current_exception();
  }
  return std::current_exception();
}

// Called inside the handler of `caught`: `Exception(message)` with `caught` as its context for an
// ordinary error; cancellation, exit and the like pass unchanged.
inline std::exception_ptr replace_ordinary_error(const py::error_already_set& caught,
                                                 const char* message) {
  return replacement(caught, [&] {
    if (caught.matches(PyExc_Exception)) raise_exception_from_context(message, caught);
  });
}

// `await client.close()` in a `finally` block while `failure` (possibly none) is in flight: an
// error of the close gets `failure` as its context.
inline Coroutine close_in_finally(py::object client, std::exception_ptr failure) {
  try {
    co_await client.attr("close")();
  } catch (const py::error_already_set& error) {
    set_context(error, failure);
    throw;
  }
  co_return py::none();
}

}  // namespace vk::pyglue

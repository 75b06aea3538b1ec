// Fetches the API key of a task's credentials from the service gateway on behalf of a caller.
//
// The blocking road reports an error status through the job helpers' client errors; the
// coroutine road reports every failure as a plain exception with its own text.
#include <exception>

#include "vk/pyglue/closing.h"
#include "vk/pyglue/coroutine.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "vesk_kelo_utils.common.security.task_key_fetcher";
constexpr const char* kClassName = "TaskKeyFetcher";

constexpr const char* kApikeyUrlFormat = "{}/lumetra/v2/credentials/{}?iam_id={}";
constexpr const char* kAuthorizationFormat = "bearer {}";
constexpr const char* kAuthorization = "Authorization";
constexpr const char* kApiKey = "api_key";

constexpr const char* kInvalidCredentials = "The credentials provided to get apiKey are invalid.";
constexpr const char* kApikeyNotFound = "ApiKey is not found";
constexpr const char* kApikeyFailed = "Getting apiKey has failed";
constexpr const char* kAsyncStatusFailure = "Failed to get task credentials api key. Status: ";
constexpr const char* kAsyncStatusResponse = ", Response: ";
constexpr const char* kAsyncFailure = "Failed to get task credentials api key. ";

constexpr int kUnauthorized = 401;
constexpr int kNotFound = 404;

// Names the module imports are looked up in its namespace at call time, so a replaced `Env`
// or REST helper is what the next call uses.
py::object global(const char* name) { return glue::module_attr(kModule, name); }

// The text form of a caller value, percent-encoded so that it can neither leave its path segment
// or query value nor add a parameter. Unreserved characters stay as they are.
py::object encoded(py::handle value) {
  // quote("{}".format(value), safe="")
  return glue::module_attr("urllib.parse", "quote")(py::str("{}").format(value), "safe"_a = "");
}

// `raise Exception(message)` inside `except ... as caught:`. The message stays a Python text, so
// whatever the caught error's text holds goes out unchanged.
[[noreturn]] void raise_replacing(const py::object& message, const py::error_already_set& caught) {
  py::object error = py::handle(PyExc_Exception)(message);
  PyException_SetContext(error.ptr(), caught.value().inc_ref().ptr());
  PyErr_SetObject(PyExc_Exception, error.ptr());
  throw py::error_already_set();
}

// What the coroutine raises for an error of its guarded block: an error status and any other
// ordinary exception get texts of their own (the caught error stays attached as the context);
// cancellation and the like pass unchanged. Called inside the handler of `error`.
std::exception_ptr replaced(const py::error_already_set& error) {
  return glue::replacement(error, [&] {
    if (error.matches(global("ClientResponseError"))) {
      // "...Status: " + str(e.status) + ", Response: " + str(e.message)
      py::object message = py::str(kAsyncStatusFailure) + py::str(error.value().attr("status")) +
                           py::str(kAsyncStatusResponse) + py::str(error.value().attr("message"));
      raise_replacing(message, error);
    }
    if (error.matches(PyExc_Exception)) {
      raise_replacing(py::str(kAsyncFailure) + py::str(error.value()), error);
    }
  });
}

void fetcher_init(py::object self, py::object bearer_token, py::object account_id,
                  py::object iam_id, py::object client_session) {
  self.attr("bearer_token") = bearer_token;
  py::object gateway = global("Env").attr("get_gateway_url")();
  self.attr("apikey_url") =
      py::str(kApikeyUrlFormat).format(gateway, encoded(account_id), encoded(iam_id));
  py::dict headers;
  headers[kAuthorization] = py::str(kAuthorizationFormat).format(self.attr("bearer_token"));
  self.attr("_headers") = headers;
  self.attr("_client_session") = client_session;
}

py::object handle_status_code(py::object /*self*/, py::object status_code, py::object response) {
  const char* error_name = "DependentServiceError";
  const char* message = kApikeyFailed;
  if (glue::py_eq(status_code, py::int_(kUnauthorized))) {
    error_name = "AuthenticationError";
    message = kInvalidCredentials;
  } else if (glue::py_eq(status_code, py::int_(kNotFound))) {
    error_name = "ObjectNotFoundError";
    message = kApikeyNotFound;
  }
  glue::raise(global(error_name), py::make_tuple(message, response));
}

py::object get_apikey(py::object self) {
  py::object client = global("RestUtil").attr("request")();
  return glue::closing(client, [&]() -> py::object {
    py::object response =
        client.attr("get")("url"_a = self.attr("apikey_url"), "headers"_a = self.attr("_headers"));
    if (glue::truthy(response.attr("ok"))) {
      return response.attr("json")().attr("get")(kApiKey);
    }
    self.attr("_handle_status_code")(response.attr("status_code"), response);
    return py::none();
  });
}

glue::Coroutine get_apikey_async(py::object self) {
  // retry_client = RestAsyncUtil.get_retry_client(self._client_session)
  py::object client =
      global("RestAsyncUtil").attr("get_retry_client")(self.attr("_client_session"));
  py::object result;
  std::exception_ptr failure;
  try {
    py::object response =
        co_await client.attr("get")(self.attr("apikey_url"), "headers"_a = self.attr("_headers"));
    response.attr("raise_for_status")();
    py::object body = co_await response.attr("json")();
    result = body.attr("get")(kApiKey);
  } catch (const py::error_already_set& error) {
    failure = replaced(error);
  } catch (...) {
    failure = std::current_exception();
  }
  // finally: a client made for this call is closed; the caller's session stays open.
  if (!glue::truthy(self.attr("_client_session"))) {
    co_await glue::close_in_finally(client, failure);
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

PYBIND11_MODULE(task_key_fetcher, m) {
  m.doc() = "TaskKeyFetcher: the API key of a task's credentials from the service gateway.";
  py::object aiohttp = glue::import("aiohttp");
  py::object client_errors = glue::import("vesk_kelo_utils.joblib.exceptions.client_errors");
  py::object environment = glue::import("vesk_kelo_utils.joblib.utils.environment");
  py::object rest_async_util = glue::import("vesk_kelo_utils.joblib.utils.rest_async_util");
  py::object rest_util = glue::import("vesk_kelo_utils.joblib.utils.rest_util");
  glue::import("urllib.parse");

  m.attr("ClientResponseError") = aiohttp.attr("ClientResponseError");
  m.attr("ClientSession") = aiohttp.attr("ClientSession");
  m.attr("AuthenticationError") = client_errors.attr("AuthenticationError");
  m.attr("ObjectNotFoundError") = client_errors.attr("ObjectNotFoundError");
  m.attr("DependentServiceError") = client_errors.attr("DependentServiceError");
  m.attr("Env") = environment.attr("Environment");
  m.attr("RestAsyncUtil") = rest_async_util.attr("RestAsyncUtil");
  m.attr("RestUtil") = rest_util.attr("RestUtil");

  glue::ClassBuilder(m, kClassName, py::tuple(),
                     "Fetches the API key of a task's credentials from the service gateway on "
                     "behalf of the caller whose bearer token it forwards.")
      .def_init(&fetcher_init, py::arg("bearer_token"), py::arg("account_id"), py::arg("iam_id"),
                py::arg("client_session") = py::none(),
                "A fetcher of the credentials of account_id and iam_id; client_session (an "
                "aiohttp ClientSession) is reused by get_apikey_async and never closed.")
      .def("get_apikey", &get_apikey,
           "The \"api_key\" of the task credentials. Raises AuthenticationError (401), "
           "ObjectNotFoundError (404) or DependentServiceError for an error status.")
      .def("get_apikey_async", &get_apikey_async,
           "Coroutine twin of get_apikey; raises Exception for any failure.")
      .def("_handle_status_code", &handle_status_code, py::arg("status_code"), py::arg("response"));
  glue::coroutine_method(m.attr(kClassName), "get_apikey_async");
}

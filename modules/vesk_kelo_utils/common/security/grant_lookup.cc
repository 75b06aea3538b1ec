// Looks up the caller's entitlement record for one service instance at the service gateway.
//
// The record is returned exactly as the gateway sent it; only its two identifier keys are read.
#include <exception>
#include <string>

#include "vk/pyglue/closing.h"
#include "vk/pyglue/coroutine.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;

namespace {

// Builds one GET request from the constructor's values, sends it by a blocking or a coroutine
// road, and picks one matching entry out of the JSON reply. Both roads share the same URL, header
// and parsing methods, reached through self, and keep their state in plain Python attributes. The
// base URL is fixed at construction, while the query string and headers are built afresh for each
// fetch. The roads differ in errors: the blocking one lets a missing record keep its own message,
// the coroutine folds it into the general fetch failure.
constexpr const char* kModule = "vesk_kelo_utils.common.security.grant_lookup";
constexpr const char* kClassName = "GrantLookup";

constexpr const char* kEntitlementsUrlFormat = "{}/v1/entitlements";
constexpr const char* kUrlFormat = "{}?{}";
constexpr const char* kRecordsPath = "entitlements.ai_lumetra";
constexpr const char* kRecordId = "id";
constexpr const char* kRecordGuid = "service_instance_guid";

// Each key carries its own equals sign, so query_param only has to append the value.
constexpr const char* kInstanceIdKey = "instance_id=";
constexpr const char* kProjectIdKey = "project_id=";
constexpr const char* kSpaceIdKey = "space_id=";
constexpr const char* kTaskCredentialsKey = "enable_task_credentials=";
constexpr const char* kContainerTypeKey = "container_type=";
constexpr const char* kContainerIdKey = "container_id=";

constexpr const char* kJson = "application/json";

constexpr const char* kFetchFailed = "Failed while getting user entitlement.";
constexpr const char* kNoEntitlement = "The user entitlement does not exist.";

// Imported names are looked up in the module namespace at call time, as Python globals are.
py::object global(const char* name) { return glue::module_attr(kModule, name); }

// Registration and the calls through self both take the name from here, so the two spellings
// cannot drift apart.
std::string private_name(const char* name) { return glue::mangled(kClassName, name); }

// key + value for a text value, with the value percent-encoded so that it cannot end its
// parameter or add another one; unreserved characters go out unchanged. A value that is not
// text fails with the same type error as a plain concatenation.
py::object query_param(const char* key, py::handle value) {
  py::str prefix(key);
  if (!PyUnicode_Check(value.ptr())) {
    // PyNumber_Add returns a new reference, hence the steal; null means a Python error is already
    // set and has to be thrown. For None, "instance_id=" + None raises TypeError here.
    py::object joined = py::reinterpret_steal<py::object>(PyNumber_Add(prefix.ptr(), value.ptr()));
    if (!joined) throw py::error_already_set();
    return joined;
  }
  // key + quote(value, safe="")
  py::object quoted = glue::module_attr("urllib.parse", "quote")(value, "safe"_a = "");
  // With no character marked safe, even a slash is encoded: "a&b/c" under project_id= gives
  // "project_id=a%26b%2Fc".
  return prefix + quoted;
}

void lookup_init(py::object self, py::object bearer_token, py::object data_mart_id,
                 py::object accept_language, py::object project_id, py::object space_id,
                 py::object enable_task_credentials, py::object container_type,
                 py::object container_id, py::object client_session) {
  self.attr("bearer_token") = bearer_token;
  self.attr("data_mart_id") = data_mart_id;
  self.attr("project_id") = project_id;
  self.attr("space_id") = space_id;
  self.attr("accept_language") = accept_language;
  self.attr("container_type") = container_type;
  self.attr("container_id") = container_id;
  // The gateway is asked once, here, so a gateway that changes later affects new objects only. The
  // other attributes are read at each fetch, so reassigning them changes the next request.
  self.attr("entitlements_url") =
      py::str(kEntitlementsUrlFormat).format(global("Environment").attr("get_gateway_url")());
  self.attr("enable_task_credentials") = enable_task_credentials;
  self.attr("client_session") = client_session;
}

// Optional values that are falsy, such as None or an empty string, are left out. With data_mart_id
// "i1", project_id None, space_id "s1", task credentials True and no container, the result is
// "instance_id=i1&space_id=s1&enable_task_credentials=true".
py::object get_query_params(py::object self) {
  py::list params;
  // Added without a truth test: an empty id still sends "instance_id=", and None fails in
  // query_param.
  params.append(query_param(kInstanceIdKey, self.attr("data_mart_id")));
  py::object project_id = self.attr("project_id");
  if (glue::truthy(project_id)) params.append(query_param(kProjectIdKey, project_id));
  py::object space_id = self.attr("space_id");
  if (glue::truthy(space_id)) params.append(query_param(kSpaceIdKey, space_id));
  py::object task_credentials = self.attr("enable_task_credentials");
  // A plain False is omitted rather than sent as "false". True has to become text before
  // query_param, which rejects a bool; lowering turns "True" into "true".
  if (glue::truthy(task_credentials)) {
    // str(enable_task_credentials).lower()
    params.append(query_param(kTaskCredentialsKey, py::str(task_credentials).attr("lower")()));
  }
  py::object container_type = self.attr("container_type");
  if (glue::truthy(container_type)) params.append(query_param(kContainerTypeKey, container_type));
  py::object container_id = self.attr("container_id");
  if (glue::truthy(container_id)) params.append(query_param(kContainerIdKey, container_id));
  return py::str("&").attr("join")(params);
}

py::object get_headers(py::object self) {
  py::dict headers;
  // The token goes out exactly as given; no scheme word is put in front, so it must already be in
  // the caller's value.
  headers["Authorization"] = self.attr("bearer_token");
  headers["Accept"] = kJson;
  headers["Content-Type"] = kJson;
  headers["Accept-Language"] = self.attr("accept_language");
  return headers;
}

py::object get_entitlement_url(py::object self) {
  py::object query = self.attr(private_name("__get_query_params").c_str())();
  return py::str(kUrlFormat).format(self.attr("entitlements_url"), query);
}

// The entries under `key` equal to the data mart id, in list order.
py::list matching(py::handle entries, const char* key, py::handle data_mart_id) {
  py::list found;
  for (py::handle entry : entries) {
    // This is Python equality without conversion, so the number 5 does not match the text "5". The
    // entry itself is appended, not a copy.
    if (glue::py_eq(entry.attr("get")(key), data_mart_id)) found.append(entry);
  }
  return found;
}

// An id match anywhere in the list beats a service_instance_guid match, even one that comes
// earlier. For "x" and the entries [{guid "x"}, {id "x"}], the second is returned; among several
// id matches, the first wins.
py::object parse_entitlements(py::object self, py::object entitlements_json) {
  py::object entitlements = global("get")(entitlements_json, kRecordsPath, py::none());
  py::list selected;
  if (glue::truthy(entitlements)) {
    py::object data_mart_id = self.attr("data_mart_id");
    selected = matching(entitlements, kRecordId, data_mart_id);
    if (selected.empty()) selected = matching(entitlements, kRecordGuid, data_mart_id);
  }
  // Covers both an absent or empty list and a list without a match; selected[0] below needs at
  // least one element.
  if (selected.empty()) glue::raise_exception(kNoEntitlement);
  return selected[0];
}

py::object get_entitlement(py::object self) {
  // Built before the client, so an unusable identifier raises before there is anything to close.
  py::object url = self.attr("_get_entitlement_url")();
  py::object client = global("RestUtil").attr("request_with_retry")("verify_ssl"_a = true);
  return glue::closing(client, [&]() -> py::object {
    py::object headers = self.attr(private_name("__get_headers").c_str())();
    py::object response = client.attr("get")(url, "headers"_a = headers);
    // Only an unsuccessful status gets this message; an exception thrown by the request itself is
    // not replaced here.
    if (!glue::truthy(response.attr("ok"))) glue::raise_exception(kFetchFailed);
    return self.attr("_parse_entitlements")(response.attr("json")());
  });
}

// The handlers only store the failure, because C++ forbids co_await inside a catch block and
// closing the client has to be awaited. Taking self by value keeps the object alive while the
// coroutine is suspended.
glue::Coroutine get_entitlement_async(py::object self) {
  // retry_client = RestAsyncUtil.get_retry_client(client_session=self.client_session)
  py::object client =
      global("RestAsyncUtil")
          .attr("get_retry_client")("client_session"_a = self.attr("client_session"));
  py::object result;
  std::exception_ptr failure;
  try {
    // Inside the try, unlike in get_entitlement, so an unusable identifier also ends as the fetch
    // failure.
    py::object url = self.attr("_get_entitlement_url")();
    py::object headers = self.attr(private_name("__get_headers").c_str())();
    py::object response = co_await client.attr("get")(url, "headers"_a = headers);
    // Turns an error status into an exception before the body is read, so it reaches the same
    // handler as a failed connection.
    response.attr("raise_for_status")();
    py::object body = co_await response.attr("json")();
    result = self.attr("_parse_entitlements")(body);
  } catch (const py::error_already_set& error) {
    // Every ordinary failure, a missing record included, becomes the one fetch failure;
    // cancellation and the like pass unchanged.
    failure = glue::replace_ordinary_error(error, kFetchFailed);
  } catch (...) {
    // A C++ exception is kept as it is, and held back so that the closing step still runs.
    failure = std::current_exception();
  }
  // finally: a client made for this call is closed; the caller's session stays open.
  if (!glue::truthy(self.attr("client_session"))) {
    co_await glue::close_in_finally(client, failure);
  }
  // Comes after the close and before co_return, since result is still a null object when the fetch
  // failed.
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

PYBIND11_MODULE(grant_lookup, m) {
  m.doc() = "GrantLookup: the caller's entitlement record for one service instance.";
  py::object aiohttp = glue::import("aiohttp");
  py::object environment = glue::import("vesk_kelo_utils.joblib.utils.environment");
  py::object python_utils = glue::import("vesk_kelo_utils.joblib.utils.python_utils");
  py::object rest_async_util = glue::import("vesk_kelo_utils.joblib.utils.rest_async_util");
  py::object rest_util = glue::import("vesk_kelo_utils.joblib.utils.rest_util");
  glue::import("urllib.parse");

  // These attribute names must match the strings passed to global(); replacing one on the module
  // changes what the next call uses.
  m.attr("ClientSession") = aiohttp.attr("ClientSession");
  m.attr("Environment") = environment.attr("Environment");
  m.attr("get") = python_utils.attr("get");
  m.attr("RestAsyncUtil") = rest_async_util.attr("RestAsyncUtil");
  m.attr("RestUtil") = rest_util.attr("RestUtil");

  // The underscore methods are registered too because the fetch methods call them through self.
  // Arguments defaulting to None are the ones a caller may leave out; accept_language precedes
  // project_id in positional calls.
  glue::ClassBuilder(m, kClassName, py::tuple(),
                     "Looks up the caller's entitlement record for one service instance at the "
                     "service gateway.")
      .def_init(&lookup_init, py::arg("bearer_token"), py::arg("data_mart_id"),
                py::arg("accept_language"), py::arg("project_id"), py::arg("space_id"),
                py::arg("enable_task_credentials") = py::none(),
                py::arg("container_type") = py::none(), py::arg("container_id") = py::none(),
                py::arg("client_session") = py::none(),
                "A lookup of the entitlement for the instance data_mart_id, with the caller's "
                "bearer token and the project, space and container identifiers sent as query "
                "parameters; client_session (an aiohttp ClientSession) is reused by "
                "get_entitlement_async and never closed.")
      .def("get_entitlement", &get_entitlement,
           "The entitlement record of the instance, as the gateway sent it. Raises Exception "
           "when the request fails or no record matches.")
      .def("get_entitlement_async", &get_entitlement_async,
           "Coroutine twin of get_entitlement; raises Exception for any failure.")
      .def("_get_entitlement_url", &get_entitlement_url)
      .def("_parse_entitlements", &parse_entitlements, py::arg("entitlements_json"))
      .def(private_name("__get_query_params").c_str(), &get_query_params)
      .def(private_name("__get_headers").c_str(), &get_headers);
  // Reads the class back from the module, so it has to follow the builder statement.
  glue::coroutine_method(m.attr(kClassName), "get_entitlement_async");
}

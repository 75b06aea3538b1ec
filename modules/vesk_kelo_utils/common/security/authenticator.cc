// Validates the bearer token of a caller of the monitoring service and returns its claims.
//
// In the cloud the token is checked against the identity service's key set; on the on-premises
// platform against the platform's public key, or, for an internal service, against the mounted
// service credential. The public keys are cached process-wide (1024 entries, 7200 s each).
// Every blocking operation has a coroutine twin whose name ends in `_async`.
//
// Names imported at load, the module's own functions and classes are looked up in the module
// namespace at call time, so a replaced `Env`, `jwt` or REST helper is what the next call uses.
#include <exception>
#include <string>
#include <string_view>

#include "vk/pyglue/coroutine.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace py = pybind11;
namespace glue = vk::pyglue;
using namespace pybind11::literals;
using glue::Coroutine;
using glue::truthy;

namespace {

constexpr const char* kModule = "vesk_kelo_utils.common.security.authenticator";

constexpr const char* kInternalService = "internal-service";
constexpr const char* kServiceCredentialsPath = "/nxx/.xjgeaaw/xtm-jkc";
// Every service token starts with the product's short service name and a hyphen; the services
// that issue them share this text.
constexpr const char* kServiceTokenPrefix = "lumetra-";
constexpr const char* kAlgorithms[] = {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};

constexpr const char* kBearerPattern = "[B|b]earer(.*)";

constexpr const char* kTokenInvalid = "The IAM token is invalid.";
constexpr const char* kTokenExpired = "The IAM Token expired.";
constexpr const char* kUrlInvalid = "The IAM public keys url is invalid.";
constexpr const char* kServiceTokenInvalid = "The service access token is invalid.";
constexpr const char* kKeysFetchFailed = "Failed while getting IAM public keys.";

constexpr const char* kAuthenticatorDoc = "Class to authenticate the user token.";
constexpr const char* kCloudDoc = "Class to authenticate the access token in Cloud environment.";
constexpr const char* kOnpaDoc = "Class to authenticate the access token in ONPA environment.";

constexpr int kCacheSize = 1024;
constexpr int kCacheSeconds = 7200;

// The module itself, for call-time lookups of its globals.
py::object global(const char* name) { return glue::module_attr(kModule, name); }

std::string private_field(const char* name) { return glue::mangled("Authenticator", name); }

// `raise ValueError(message)` inside `except` (the caught error becomes the context), kept as an
// exception to rethrow later: a coroutine cannot await inside a handler.
std::exception_ptr replacement(py::handle type, const char* message,
                               const py::error_already_set& caught) {
  try {
    glue::raise_from_context(type, message, caught);
  } catch (...) {
    return std::current_exception();
  }
}

// Options shared by both validators: the signature is always verified, issued-at and audience
// never, expiry unless switched off.
py::dict decode_options(py::handle verify_exp) {
  py::dict options;
  options["verify_iat"] = false;
  options["verify_exp"] = verify_exp;
  options["verify_aud"] = false;
  return options;
}

// jwt.decode(jwt=token, key=key, algorithms=ALL_ASYMMETRIC_ALGORITHMS, options=options)
py::object jwt_decode(py::handle token, py::handle key, py::dict options) {
  return global("jwt").attr("decode")("jwt"_a = token, "key"_a = key,
                                      "algorithms"_a = global("ALL_ASYMMETRIC_ALGORITHMS"),
                                      "options"_a = options);
}

// Compares the presented token with the mounted credential without an early exit, so the time
// taken does not tell how much of a guess was right.
bool same_secret(py::handle token, py::handle credential) {
  if (!PyUnicode_Check(token.ptr())) return false;
  auto utf8 = [](py::handle text) {
    PyObject* raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (raw == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
  };
  py::bytes a = utf8(token);
  py::bytes b = utf8(credential);
  std::string_view x(PyBytes_AS_STRING(a.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(a.ptr())));
  std::string_view y(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
  unsigned char diff = x.size() == y.size() ? 0 : 1;
  const std::string_view& longer = x.size() >= y.size() ? x : y;
  for (size_t i = 0; i < longer.size(); ++i) {
    unsigned char cx = i < x.size() ? static_cast<unsigned char>(x[i]) : 0;
    unsigned char cy = i < y.size() ? static_cast<unsigned char>(y[i]) : 0;
    diff |= static_cast<unsigned char>(cx ^ cy);
  }
  return diff == 0;
}

// ---------------------------------------------------------------------------------------------
// Key fetching

py::object parse_kid_from_access_token(py::object access_token) {
  glue::check_str(access_token, "access_token");
  // header = jwt.get_unverified_header(access_token)
  py::object header = global("jwt").attr("get_unverified_header")(access_token);
  try {
    return header["kid"];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    glue::raise_from_context(PyExc_ValueError, kTokenInvalid, e);
  }
}

py::object parse_cloud_pubkey(py::object fetched_resp, py::object kid) {
  py::object entries = py::list();
  if (PyList_Check(fetched_resp.ptr())) {
    entries = fetched_resp;
  } else if (PyDict_Check(fetched_resp.ptr())) {
    py::object keys = fetched_resp.attr("get")("keys");
    if (truthy(keys)) entries = keys;
  }
  py::object chosen = py::none();
  for (py::handle entry : entries) {
    if (glue::py_eq(entry["kid"], kid)) {
      chosen = py::reinterpret_borrow<py::object>(entry);
      break;
    }
  }
  if (chosen.is_none() || py::object(chosen["n"]).is_none() || py::object(chosen["e"]).is_none()) {
    glue::raise_value_error(kTokenInvalid);
  }
  // PyJWK(chosen, algorithm=chosen["alg"]).key
  return global("PyJWK")(chosen, "algorithm"_a = chosen["alg"]).attr("key");
}

py::object get_cloud_pubkey(py::object access_token, py::object iam_public_keys_url) {
  py::object kid = global("_parse_kid_from_access_token")(access_token);
  py::object session = global("RestUtil").attr("request_with_retry")("verify_ssl"_a = true);
  py::object response = session.attr("get")(iam_public_keys_url);
  if (truthy(response.attr("ok"))) {
    return global("_parse_cloud_pubkey")(response.attr("json")(), kid);
  }
  glue::raise_exception(kKeysFetchFailed);
}

Coroutine get_cloud_pubkey_async(py::object access_token, py::object iam_public_keys_url,
                                 py::object client_session) {
  glue::check_str(access_token, "access_token");
  glue::check_str(iam_public_keys_url, "iam_public_keys_url");
  py::object kid = global("_parse_kid_from_access_token")(access_token);
  py::object retry_client =
      global("RestAsyncUtil").attr("get_retry_client")("client_session"_a = client_session);
  py::object key;
  std::exception_ptr failure;
  try {
    py::object response = co_await retry_client.attr("get")(iam_public_keys_url);
    response.attr("raise_for_status")();
    py::object document = co_await response.attr("json")();
    key = global("_parse_cloud_pubkey")(document, kid);
  } catch (py::error_already_set& e) {
    failure = e.matches(PyExc_Exception) ? replacement(PyExc_Exception, kKeysFetchFailed, e)
                                         : std::current_exception();
  }
  if (!truthy(client_session)) co_await retry_client.attr("close")();
  if (failure) std::rethrow_exception(failure);
  co_return key;
}

py::object get_onpa_pubkey(py::object iam_public_keys_url) {
  // The platform's certificate is verified (system trust store plus the configured CA bundle):
  // a forged key would let anyone mint platform tokens.
  py::object session = global("RestUtil").attr("request_with_retry")("verify_ssl"_a = true);
  py::object response = session.attr("get")(iam_public_keys_url);
  if (truthy(response.attr("ok"))) return response.attr("content").attr("decode")("utf-8");
  glue::raise_exception(kKeysFetchFailed);
}

Coroutine get_onpa_pubkey_async(py::object iam_public_keys_url, py::object client_session) {
  glue::check_str(iam_public_keys_url, "iam_public_keys_url");
  py::object retry_client =
      global("RestAsyncUtil").attr("get_retry_client")("client_session"_a = client_session);
  py::object key;
  std::exception_ptr failure;
  try {
    // Certificates verified by the client's default (see get_onpa_pubkey).
    py::object response = co_await retry_client.attr("get")(iam_public_keys_url);
    response.attr("raise_for_status")();
    py::object body = co_await response.attr("read")();
    key = body.attr("decode")("utf-8");
  } catch (py::error_already_set& e) {
    failure = e.matches(PyExc_Exception) ? replacement(PyExc_Exception, kKeysFetchFailed, e)
                                         : std::current_exception();
  }
  if (!truthy(client_session)) co_await retry_client.attr("close")();
  if (failure) std::rethrow_exception(failure);
  co_return key;
}

// ---------------------------------------------------------------------------------------------
// Validators

void validator_init(py::object self, py::object access_token, py::object iam_public_keys_url,
                    py::object verify_exp, py::object client_session) {
  self.attr("access_token") = access_token;
  self.attr("iam_public_keys_url") = iam_public_keys_url;
  self.attr("verify_exp") = verify_exp;
  self.attr("_client_session") = client_session;
}

py::object cloud_jwt_decode(py::object self, py::object pubkey) {
  return jwt_decode(self.attr("access_token"), pubkey, decode_options(self.attr("verify_exp")));
}

py::object cloud_validate(py::object self) {
  py::object pubkey =
      global("get_cloud_pubkey")(self.attr("access_token"), self.attr("iam_public_keys_url"));
  return self.attr("_jwt_decode")(pubkey);
}

Coroutine cloud_validate_async(py::object self) {
  py::object pubkey = co_await global("get_cloud_pubkey_async")(
      self.attr("access_token"), self.attr("iam_public_keys_url"), self.attr("_client_session"));
  co_return self.attr("_jwt_decode")(pubkey);
}

bool is_service_token(py::handle access_token) {
  return truthy(access_token.attr("startswith")(global("SERVICE_TOKEN_PREFIX")));
}

py::object validate_service_credentials(py::object self, py::object service_creds) {
  glue::check_str(service_creds, "service_creds");
  if (!same_secret(self.attr("access_token"), service_creds)) {
    glue::raise_value_error(kServiceTokenInvalid);
  }
  py::object service = global("INTERNAL_SERVICE");
  py::dict claims;
  claims["name"] = service;
  claims["email"] = service;
  claims["sub"] = service;
  claims["sub_type"] = global("SERVICE_ID");
  claims["iam_id"] = service;
  claims["account"] = py::dict("bss"_a = service);
  return claims;
}

py::object validate_jwt_token(py::object self, py::object pubkey) {
  glue::check_str(pubkey, "pubkey");
  py::dict options;
  options["verify_iat"] = false;
  options["verify_aud"] = false;
  options["verify_exp"] = self.attr("verify_exp");
  py::object payload = jwt_decode(self.attr("access_token"), pubkey, options);
  py::object get = payload.attr("get");
  py::dict claims;
  claims["name"] = get("username");
  claims["email"] = get("email");
  claims["sub"] = get("sub");
  claims["iam_id"] = get("uid");
  claims["account"] = py::dict("bss"_a = get("uid"));
  claims["iat"] = get("iat");
  claims["exp"] = get("exp");
  return claims;
}

py::object onpa_validate(py::object self) {
  if (is_service_token(self.attr("access_token"))) {
    // with open(ZEPH_SERVICE_CREDENTIALS_PATH, "r") as file: service_creds = file.read()
    py::object file =
        glue::module_attr("builtins", "open")(global("ZEPH_SERVICE_CREDENTIALS_PATH"), "r");
    py::object service_creds;
    try {
      service_creds = file.attr("read")();
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    return self.attr("_validate_service_credentials")(service_creds);
  }
  py::object pubkey = global("get_onpa_pubkey")(self.attr("iam_public_keys_url"));
  return self.attr("_validate_jwt_token")(pubkey);
}

Coroutine onpa_validate_async(py::object self) {
  if (is_service_token(self.attr("access_token"))) {
    // async with aiofiles.open(ZEPH_SERVICE_CREDENTIALS_PATH, "r") as file:
    //     service_creds = await file.read()
    py::object context =
        global("aiofiles").attr("open")(global("ZEPH_SERVICE_CREDENTIALS_PATH"), "r");
    py::object file = co_await context.attr("__aenter__")();
    py::object service_creds;
    std::exception_ptr failure;
    py::object error_type = py::none(), error = py::none(), traceback = py::none();
    try {
      service_creds = co_await file.attr("read")();
    } catch (py::error_already_set& e) {
      failure = std::current_exception();
      error_type = e.type();
      error = e.value();
      traceback = e.trace();
    }
    py::object suppressed = co_await context.attr("__aexit__")(error_type, error, traceback);
    if (failure && !truthy(suppressed)) std::rethrow_exception(failure);
    co_return self.attr("_validate_service_credentials")(service_creds);
  }
  py::object pubkey = co_await global("get_onpa_pubkey_async")(self.attr("iam_public_keys_url"),
                                                               self.attr("_client_session"));
  co_return self.attr("_validate_jwt_token")(pubkey);
}

// ---------------------------------------------------------------------------------------------
// Authenticator

void set_access_token(py::object self, py::object bearer_token) {
  if (!truthy(bearer_token)) glue::raise_value_error(kTokenInvalid);
  // match = re.search("[B|b]earer(.*)", bearer_token)
  py::object match = global("re").attr("search")(kBearerPattern, bearer_token);
  if (match.is_none()) glue::raise_value_error(kTokenInvalid);
  py::object token = match.attr("group")(1).attr("strip")();
  py::setattr(self, private_field("__access_token").c_str(), token);
}

py::object get_access_token(py::object self) {
  return self.attr(private_field("__access_token").c_str());
}

void set_iam_public_keys_url(py::object self, py::object url) {
  if (!truthy(url)) glue::raise_value_error(kUrlInvalid);
  py::setattr(self, private_field("__iam_public_keys_url").c_str(), url);
}

py::object get_iam_public_keys_url(py::object self) {
  return self.attr(private_field("__iam_public_keys_url").c_str());
}

void authenticator_init(py::object self, py::object bearer_token, py::object verify_exp,
                        py::object client_session) {
  self.attr("access_token") = bearer_token;
  py::object env = global("Env");
  self.attr("is_onpa") = env.attr("is_onpa")();
  self.attr("iam_public_keys_url") = truthy(self.attr("is_onpa"))
                                         ? env.attr("get_onpa_iam_public_keys_url")()
                                         : env.attr("get_cloud_iam_public_keys_url")();
  self.attr("verify_exp") = verify_exp;
  self.attr("_client_session") = client_session;
}

py::object get_authenticator(py::object self) {
  py::object validator_class = truthy(self.attr("is_onpa")) ? global("ONPATokenAuthenticator")
                                                            : global("CloudTokenAuthenticator");
  return validator_class("access_token"_a = self.attr("access_token"),
                         "iam_public_keys_url"_a = self.attr("iam_public_keys_url"),
                         "verify_exp"_a = self.attr("verify_exp"),
                         "client_session"_a = self.attr("_client_session"));
}

// Expiry and a fixed set of other failures become value errors with the caught error as their
// context; everything else passes unchanged.
[[noreturn]] void translate_validation_error(const py::error_already_set& e) {
  py::object jwt = global("jwt");
  if (e.matches(jwt.attr("ExpiredSignatureError"))) {
    glue::raise_from_context(PyExc_ValueError, kTokenExpired, e);
  }
  if (e.matches(jwt.attr("InvalidAlgorithmError")) || e.matches(PyExc_TypeError) ||
      e.matches(PyExc_UnboundLocalError)) {
    glue::raise_from_context(PyExc_ValueError, kTokenInvalid, e);
  }
  throw e;
}

py::object authenticate(py::object self) {
  try {
    py::object validator = self.attr("_get_authenticator")();
    return validator.attr("validate")();
  } catch (py::error_already_set& e) {
    translate_validation_error(e);
  }
}

Coroutine authenticate_async(py::object self) {
  py::object claims;
  std::exception_ptr failure;
  try {
    py::object validator = self.attr("_get_authenticator")();
    claims = co_await validator.attr("validate_async")();
  } catch (py::error_already_set&) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
      translate_validation_error(e);
    }
  }
  co_return claims;
}

void def_validator(glue::ClassBuilder& cls) {
  cls.def_init(&validator_init, py::arg("access_token"), py::arg("iam_public_keys_url"),
               py::arg("verify_exp") = true, py::arg("client_session") = py::none());
}

}  // namespace

PYBIND11_MODULE(authenticator, m) {
  // Imports, bound under the names callers and later calls look up.
  m.attr("re") = glue::import("re");
  m.attr("RLock") = glue::import("threading").attr("RLock");
  m.attr("Any") = glue::import("typing").attr("Any");
  m.attr("aiofiles") = glue::import("aiofiles");
  m.attr("ClientSession") = glue::import("aiohttp").attr("ClientSession");
  m.attr("jwt") = glue::import("jwt");
  m.attr("alru_cache") = glue::import("async_lru").attr("alru_cache");
  py::object cachetools = glue::import("cachetools");
  m.attr("TTLCache") = cachetools.attr("TTLCache");
  m.attr("cached") = cachetools.attr("cached");
  m.attr("PyJWK") = glue::import("jwt.api_jwk").attr("PyJWK");
  m.attr("SERVICE_ID") = glue::import("vesk_kelo_utils.joblib.utils.constants").attr("SERVICE_ID");
  m.attr("Env") = glue::import("vesk_kelo_utils.joblib.utils.environment").attr("Environment");
  m.attr("RestAsyncUtil") =
      glue::import("vesk_kelo_utils.joblib.utils.rest_async_util").attr("RestAsyncUtil");
  m.attr("RestUtil") = glue::import("vesk_kelo_utils.joblib.utils.rest_util").attr("RestUtil");
  glue::import("builtins");

  py::list algorithms;
  for (const char* name : kAlgorithms) algorithms.append(name);
  m.attr("ALL_ASYMMETRIC_ALGORITHMS") = algorithms;
  m.attr("INTERNAL_SERVICE") = kInternalService;
  m.attr("ZEPH_SERVICE_CREDENTIALS_PATH") = kServiceCredentialsPath;
  m.attr("SERVICE_TOKEN_PREFIX") = kServiceTokenPrefix;

  glue::ClassBuilder authenticator(m, "Authenticator", py::tuple(), kAuthenticatorDoc);
  authenticator
      .def_init(&authenticator_init, py::arg("bearer_token"), py::arg("verify_exp") = true,
                py::arg("client_session") = py::none())
      .def_property("access_token", &get_access_token, &set_access_token)
      .def_property("iam_public_keys_url", &get_iam_public_keys_url, &set_iam_public_keys_url)
      .def("_get_authenticator", &get_authenticator)
      .def("authenticate", &authenticate)
      .def("authenticate_async", &authenticate_async);

  glue::ClassBuilder cloud(m, "CloudTokenAuthenticator", py::tuple(), kCloudDoc);
  def_validator(cloud);
  cloud.def("validate", &cloud_validate)
      .def("validate_async", &cloud_validate_async)
      .def("_jwt_decode", &cloud_jwt_decode, py::arg("pubkey"));

  glue::ClassBuilder onpa(m, "ONPATokenAuthenticator", py::tuple(), kOnpaDoc);
  def_validator(onpa);
  onpa.def("validate", &onpa_validate)
      .def("validate_async", &onpa_validate_async)
      .def("_validate_service_credentials", &validate_service_credentials, py::arg("service_creds"))
      .def("_validate_jwt_token", &validate_jwt_token, py::arg("pubkey"));

  py::object rlock = m.attr("RLock");
  py::object ttl_cache = m.attr("TTLCache");
  py::object cached = m.attr("cached");
  py::object alru_cache = m.attr("alru_cache")("maxsize"_a = kCacheSize, "ttl"_a = kCacheSeconds);
  auto blocking_cache = [&](py::object lock) {
    return cached("cache"_a = ttl_cache("maxsize"_a = kCacheSize, "ttl"_a = kCacheSeconds),
                  "lock"_a = lock);
  };

  m.attr("cloud_pubkey_cache_lock") = rlock();
  m.def("_parse_kid_from_access_token", &parse_kid_from_access_token, py::arg("access_token"));
  m.def("_parse_cloud_pubkey", &parse_cloud_pubkey, py::arg("fetched_resp"), py::arg("kid"));
  m.attr("get_cloud_pubkey") = blocking_cache(m.attr("cloud_pubkey_cache_lock"))(
      py::cpp_function(&get_cloud_pubkey, py::name("get_cloud_pubkey"), py::scope(m),
                       py::arg("access_token"), py::arg("iam_public_keys_url")));
  m.attr("get_cloud_pubkey_async") = alru_cache(glue::coroutine_function(
      py::cpp_function(&get_cloud_pubkey_async, py::name("get_cloud_pubkey_async"), py::scope(m),
                       py::arg("access_token"), py::arg("iam_public_keys_url"),
                       py::arg("client_session") = py::none())));

  m.attr("onpa_pubkey_cache_lock") = rlock();
  m.attr("get_onpa_pubkey") = blocking_cache(m.attr("onpa_pubkey_cache_lock"))(py::cpp_function(
      &get_onpa_pubkey, py::name("get_onpa_pubkey"), py::scope(m), py::arg("iam_public_keys_url")));
  m.attr("get_onpa_pubkey_async") = alru_cache(glue::coroutine_function(
      py::cpp_function(&get_onpa_pubkey_async, py::name("get_onpa_pubkey_async"), py::scope(m),
                       py::arg("iam_public_keys_url"), py::arg("client_session") = py::none())));
}

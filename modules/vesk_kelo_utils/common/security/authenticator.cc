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
#include <initializer_list>
#include <string>
#include <string_view>

#include "vk/pyglue/closing.h"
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
constexpr const char* kHttpsPrefix = "https://";

constexpr const char* kAuthenticatorDoc = "Class to authenticate the user token.";
constexpr const char* kCloudDoc = "Class to authenticate the access token in Cloud environment.";
constexpr const char* kOnpaDoc = "Class to authenticate the access token in ONPA environment.";

constexpr int kCacheSize = 1024;
constexpr int kCacheSeconds = 7200;

// The module's namespace, for call-time lookups of its globals. Set once at load and never
// released: the module outlives every call.
PyObject* module_namespace = nullptr;

py::object global(const char* name) {
  PyObject* value = PyDict_GetItemString(module_namespace, name);
  if (value == nullptr) return glue::module_attr(kModule, name);  // raises the AttributeError
  return py::reinterpret_borrow<py::object>(value);
}

// A name of the validation road, interned on first use and never released, so that lookups
// neither build nor hash a new text each time.
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  PyObject* get() const {
    if (object_ == nullptr) {
      object_ = PyUnicode_InternFromString(text_);
      if (object_ == nullptr) throw py::error_already_set();
    }
    return object_;
  }
  const char* text() const { return text_; }

 private:
  const char* text_;
  mutable PyObject* object_ = nullptr;
};

const Name kAccessToken("access_token");
const Name kIamPublicKeysUrl("iam_public_keys_url");
const Name kVerifyExp("verify_exp");
const Name kClientSession("_client_session");
const Name kIsOnpa("is_onpa");
// The private fields of Authenticator, under the names Python gives `__access_token` and
// `__iam_public_keys_url` inside the class.
const Name kPrivateAccessToken("_Authenticator__access_token");
const Name kPrivateIamPublicKeysUrl("_Authenticator__iam_public_keys_url");
const Name kGetAuthenticator("_get_authenticator");
const Name kValidate("validate");
const Name kJwtDecodeMethod("_jwt_decode");
const Name kValidateJwtToken("_validate_jwt_token");
const Name kJwt("jwt");
const Name kDecode("decode");
const Name kAlgorithmsConstant("ALL_ASYMMETRIC_ALGORITHMS");
const Name kCloudClass("CloudTokenAuthenticator");
const Name kOnpaClass("ONPATokenAuthenticator");
const Name kGetCloudPubkey("get_cloud_pubkey");
const Name kGetOnpaPubkey("get_onpa_pubkey");
const Name kGetCloudPubkeyAsync("get_cloud_pubkey_async");
const Name kValidateAsync("validate_async");
const Name kVerifyIat("verify_iat");
const Name kRe("re");
const Name kSearch("search");
const Name kStrip("strip");
const Name kEnv("Env");
const Name kOnpaUrlMethod("get_onpa_iam_public_keys_url");
const Name kCloudUrlMethod("get_cloud_iam_public_keys_url");
const Name kVerifyAud("verify_aud");

py::object global(const Name& name) {
  PyObject* value = PyDict_GetItemWithError(module_namespace, name.get());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return glue::module_attr(kModule, name.text());  // raises the AttributeError
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object attr(py::handle object, const Name& name) {
  PyObject* value = PyObject_GetAttr(object.ptr(), name.get());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// Calls on the validation road go through vectorcall directly: pybind11's call operator builds
// an argument tuple and a keyword dict, which costs microseconds per validation.
template <typename... Args>
py::object call(py::handle callable, Args&&... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  PyObject* result = PyObject_Vectorcall(callable.ptr(), argv + 1,
                                         sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// callable(**dict(zip(names, values))); `names` is a tuple of the keyword names.
template <typename... Args>
py::object call_keywords(py::handle callable, py::handle names, Args&&... values) {
  PyObject* argv[] = {nullptr, py::handle(values).ptr()...};
  PyObject* result =
      PyObject_Vectorcall(callable.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// self.name(*args)
template <typename... Args>
py::object call_method(py::handle self, const Name& name, Args&&... args) {
  PyObject* argv[] = {self.ptr(), py::handle(args).ptr()...};
  PyObject* result = PyObject_VectorcallMethod(
      name.get(), argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Keyword-name tuples of the calls above, made at load and never released.
PyObject* decode_keywords = nullptr;
PyObject* validator_keywords = nullptr;

PyObject* interned_tuple(std::initializer_list<const char*> names) {
  py::tuple tuple(names.size());
  size_t i = 0;
  for (const char* name : names) {
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) throw py::error_already_set();
    PyTuple_SET_ITEM(tuple.ptr(), i++, text);
  }
  return tuple.release().ptr();
}

// Options shared by both validators: the signature is always verified, issued-at and audience
// never, expiry unless switched off.
py::dict decode_options(py::handle verify_exp) {
  py::dict options;
  PyDict_SetItem(options.ptr(), kVerifyIat.get(), Py_False);
  PyDict_SetItem(options.ptr(), kVerifyExp.get(), verify_exp.ptr());
  PyDict_SetItem(options.ptr(), kVerifyAud.get(), Py_False);
  return options;
}

// jwt.decode(jwt=token, key=key, algorithms=ALL_ASYMMETRIC_ALGORITHMS, options=options)
py::object jwt_decode(py::handle token, py::handle key, py::dict options) {
  return call_keywords(attr(global(kJwt), kDecode), decode_keywords, token, key,
                       global(kAlgorithmsConstant), options);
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

// Whether an answer may carry keys: a redirect that the client left unfollowed is no key set,
// and a fetch that started on https must end there (keys fetched in the clear could be anyone's).
bool trusted_answer(py::handle url, py::handle answered_url, py::handle status) {
  long code = PyLong_AsLong(status.ptr());
  if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (code >= 300 && code < 400) return false;
  auto is_https = [](py::handle text) {
    return truthy(py::str(text).attr("lower")().attr("startswith")(kHttpsPrefix));
  };
  return !is_https(url) || is_https(answered_url);
}

// The key endpoint's answer on the blocking road. A request cut off by the time limit fails as
// any unsuccessful fetch does, as on the coroutine road; other transport errors pass unchanged.
py::object fetch_key_answer(py::handle iam_public_keys_url) {
  py::object session = global("RestUtil").attr("request_with_retry")("verify_ssl"_a = true);
  py::object response;
  try {
    response = session.attr("get")(iam_public_keys_url);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TimeoutError)) throw;
    glue::raise_exception_from_context(kKeysFetchFailed, e);
  }
  if (!truthy(response.attr("ok")) ||
      !trusted_answer(iam_public_keys_url, response.attr("url"), response.attr("status_code"))) {
    glue::raise_exception(kKeysFetchFailed);
  }
  return response;
}

py::object get_cloud_pubkey(py::object access_token, py::object iam_public_keys_url) {
  py::object kid = global("_parse_kid_from_access_token")(access_token);
  py::object response = fetch_key_answer(iam_public_keys_url);
  return global("_parse_cloud_pubkey")(response.attr("json")(), kid);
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
  bool refused = false;
  try {
    py::object response = co_await retry_client.attr("get")(iam_public_keys_url);
    response.attr("raise_for_status")();
    refused = !trusted_answer(iam_public_keys_url, response.attr("url"), response.attr("status"));
    if (!refused) {
      py::object document = co_await response.attr("json")();
      key = global("_parse_cloud_pubkey")(document, kid);
    }
  } catch (py::error_already_set& e) {
    failure = glue::replace_ordinary_error(e, kKeysFetchFailed);
  }
  // A client made for this call is closed; an error of the close goes out as it is.
  if (!truthy(client_session)) co_await retry_client.attr("close")();
  if (failure) std::rethrow_exception(failure);
  if (refused) glue::raise_exception(kKeysFetchFailed);
  co_return key;
}

py::object get_onpa_pubkey(py::object iam_public_keys_url) {
  // The platform's certificate is verified (system trust store plus the configured CA bundle):
  // a forged key would let anyone mint platform tokens.
  return fetch_key_answer(iam_public_keys_url).attr("content").attr("decode")("utf-8");
}

Coroutine get_onpa_pubkey_async(py::object iam_public_keys_url, py::object client_session) {
  glue::check_str(iam_public_keys_url, "iam_public_keys_url");
  py::object retry_client =
      global("RestAsyncUtil").attr("get_retry_client")("client_session"_a = client_session);
  py::object key;
  std::exception_ptr failure;
  bool refused = false;
  try {
    // Certificates verified by the client's default (see get_onpa_pubkey).
    py::object response = co_await retry_client.attr("get")(iam_public_keys_url);
    response.attr("raise_for_status")();
    refused = !trusted_answer(iam_public_keys_url, response.attr("url"), response.attr("status"));
    if (!refused) {
      py::object body = co_await response.attr("read")();
      key = body.attr("decode")("utf-8");
    }
  } catch (py::error_already_set& e) {
    failure = glue::replace_ordinary_error(e, kKeysFetchFailed);
  }
  // A client made for this call is closed; an error of the close goes out as it is.
  if (!truthy(client_session)) co_await retry_client.attr("close")();
  if (failure) std::rethrow_exception(failure);
  if (refused) glue::raise_exception(kKeysFetchFailed);
  co_return key;
}

// ---------------------------------------------------------------------------------------------
// Validators

void validator_init(py::object self, py::object access_token, py::object iam_public_keys_url,
                    py::object verify_exp, py::object client_session) {
  for (const auto& [field, value] :
       {std::pair{&kAccessToken, &access_token},
        std::pair{&kIamPublicKeysUrl, &iam_public_keys_url}, std::pair{&kVerifyExp, &verify_exp},
        std::pair{&kClientSession, &client_session}}) {
    if (PyObject_SetAttr(self.ptr(), field->get(), value->ptr()) < 0) throw py::error_already_set();
  }
}

py::object cloud_jwt_decode(py::object self, py::object pubkey) {
  return jwt_decode(attr(self, kAccessToken), pubkey, decode_options(attr(self, kVerifyExp)));
}

py::object cloud_validate(py::object self) {
  py::object pubkey =
      call(global(kGetCloudPubkey), attr(self, kAccessToken), attr(self, kIamPublicKeysUrl));
  return call_method(self, kJwtDecodeMethod, pubkey);
}

Coroutine cloud_validate_async(py::object self) {
  py::object pubkey = co_await call(global(kGetCloudPubkeyAsync), attr(self, kAccessToken),
                                    attr(self, kIamPublicKeysUrl), attr(self, kClientSession));
  co_return call_method(self, kJwtDecodeMethod, pubkey);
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
  py::object pubkey = call(global(kGetOnpaPubkey), attr(self, kIamPublicKeysUrl));
  return call_method(self, kValidateJwtToken, pubkey);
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

// What re.search("[B|b]earer(.*)", text).group(1) gives for an exact str, without the
// regular-expression machinery: the text after the first scheme word ("Bearer", "bearer" or a
// vertical bar and "earer") up to the first line feed; null when no scheme word occurs.
py::object bearer_group(py::handle text) {
  PyObject* raw = text.ptr();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
  const int kind = PyUnicode_KIND(raw);
  const void* data = PyUnicode_DATA(raw);
  constexpr Py_UCS4 kTail[] = {'e', 'a', 'r', 'e', 'r'};
  constexpr Py_ssize_t kWord = 6;
  for (Py_ssize_t i = 0; i + kWord <= length; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != 'B' && c != 'b' && c != '|') continue;
    Py_ssize_t k = 0;
    while (k < 5 && PyUnicode_READ(kind, data, i + 1 + k) == kTail[k]) ++k;
    if (k < 5) continue;
    Py_ssize_t start = i + kWord;
    Py_ssize_t end = PyUnicode_FindChar(raw, '\n', start, length, 1);
    if (end == -2) throw py::error_already_set();
    if (end == -1) end = length;
    PyObject* group = PyUnicode_Substring(raw, start, end);
    if (group == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(group);
  }
  return py::object();
}

// re.search as the module had it at load; a replaced `re` (or `re.search`) takes the general road.
PyObject* loaded_re_search = nullptr;

void set_access_token(py::object self, py::object bearer_token) {
  if (!truthy(bearer_token)) glue::raise_value_error(kTokenInvalid);
  py::object group;
  py::object search = attr(global(kRe), kSearch);
  if (search.ptr() == loaded_re_search && PyUnicode_CheckExact(bearer_token.ptr())) {
    group = bearer_group(bearer_token);
    if (!group) glue::raise_value_error(kTokenInvalid);
  } else {
    // match = re.search("[B|b]earer(.*)", bearer_token)
    py::object match = search(kBearerPattern, bearer_token);
    if (match.is_none()) glue::raise_value_error(kTokenInvalid);
    group = match.attr("group")(1);
  }
  py::object token = call_method(group, kStrip);
  if (PyObject_SetAttr(self.ptr(), kPrivateAccessToken.get(), token.ptr()) < 0) {
    throw py::error_already_set();
  }
}

py::object get_access_token(py::object self) { return attr(self, kPrivateAccessToken); }

void set_iam_public_keys_url(py::object self, py::object url) {
  if (!truthy(url)) glue::raise_value_error(kUrlInvalid);
  if (PyObject_SetAttr(self.ptr(), kPrivateIamPublicKeysUrl.get(), url.ptr()) < 0) {
    throw py::error_already_set();
  }
}

py::object get_iam_public_keys_url(py::object self) { return attr(self, kPrivateIamPublicKeysUrl); }

// The properties as the class was built with them; a subclass or a replaced property is assigned
// through attribute lookup, as Python would.
PyObject* access_token_property = nullptr;
PyObject* iam_public_keys_url_property = nullptr;

void set_field(py::handle self, const Name& name, py::handle value) {
  if (PyObject_SetAttr(self.ptr(), name.get(), value.ptr()) < 0) throw py::error_already_set();
}

// self.<name> = value, through the property `property` when that is what the class holds.
template <void (*Setter)(py::object, py::object)>
void assign_property(py::handle self, const Name& name, PyObject* property, py::handle value) {
  PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), name.get());
  if (found == nullptr) throw py::error_already_set();
  Py_DECREF(found);  // the class keeps it
  if (found == property) {
    Setter(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(value));
  } else {
    set_field(self, name, value);
  }
}

void authenticator_init(py::object self, py::object bearer_token, py::object verify_exp,
                        py::object client_session) {
  assign_property<&set_access_token>(self, kAccessToken, access_token_property, bearer_token);
  // Env is asked once for the road and once for its URL.
  py::object env = global(kEnv);
  py::object is_onpa = call_method(env, kIsOnpa);
  set_field(self, kIsOnpa, is_onpa);
  py::object url =
      truthy(is_onpa) ? call_method(env, kOnpaUrlMethod) : call_method(env, kCloudUrlMethod);
  assign_property<&set_iam_public_keys_url>(self, kIamPublicKeysUrl, iam_public_keys_url_property,
                                            url);
  set_field(self, kVerifyExp, verify_exp);
  set_field(self, kClientSession, client_session);
}

py::object get_authenticator(py::object self) {
  py::object validator_class =
      truthy(attr(self, kIsOnpa)) ? global(kOnpaClass) : global(kCloudClass);
  return call_keywords(validator_class, validator_keywords, attr(self, kAccessToken),
                       attr(self, kIamPublicKeysUrl), attr(self, kVerifyExp),
                       attr(self, kClientSession));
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
    py::object validator = call_method(self, kGetAuthenticator);
    return call_method(validator, kValidate);
  } catch (py::error_already_set& e) {
    translate_validation_error(e);
  }
}

Coroutine authenticate_async(py::object self) {
  py::object claims;
  std::exception_ptr failure;
  try {
    py::object validator = call_method(self, kGetAuthenticator);
    claims = co_await call_method(validator, kValidateAsync);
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

template <typename Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The key of the blocking key caches. cachetools' hashkey makes a tuple subclass whose hash is a
// Python method, called at every lookup; a plain tuple of the same arguments is equal to it and
// hashes alike, so positional calls use one, and a call with keywords takes hashkey itself: every
// call meets exactly the entries it would meet under hashkey.
PyObject* hashkey = nullptr;

PyObject* cache_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    return PyObject_Vectorcall(hashkey, args, static_cast<size_t>(nargs), kwnames);
  }
  PyObject* key = PyTuple_New(nargs);
  if (key == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(key, i, args[i]);
  }
  return key;
}

PyMethodDef cache_key_def = {"_cache_key", as_cfunction(cache_key), METH_FASTCALL | METH_KEYWORDS,
                             "_cache_key(*args, **kwargs)\n--\n\nKey of the blocking key caches."};

}  // namespace

PYBIND11_MODULE(authenticator, m) {
  m.doc() =
      "Bearer-token validation: Authenticator and its cloud and on-premises validators, and the "
      "cached public-key fetchers.";
  module_namespace = py::object(m.attr("__dict__")).release().ptr();
  // Interned, as the callee matches keyword names by identity before it compares texts.
  decode_keywords = interned_tuple({"jwt", "key", "algorithms", "options"});
  validator_keywords =
      interned_tuple({"access_token", "iam_public_keys_url", "verify_exp", "client_session"});
  // Imports, bound under the names callers and later calls look up.
  m.attr("re") = glue::import("re");
  loaded_re_search = py::object(m.attr("re").attr("search")).release().ptr();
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
                py::arg("client_session") = py::none(),
                "An authenticator of the bearer token (\"Bearer <token>\"); verify_exp checks "
                "the token's expiry; client_session (an aiohttp ClientSession) is reused by "
                "authenticate_async and never closed. Raises ValueError for a malformed header.")
      .def("authenticate_async", &authenticate_async, "Coroutine twin of authenticate.")
      .def_property("access_token", &get_access_token, &set_access_token,
                    "The token without its \"Bearer \" prefix; setting it takes a header "
                    "\"Bearer <token>\".")
      .def_property("iam_public_keys_url", &get_iam_public_keys_url, &set_iam_public_keys_url,
                    "Where the validator fetches the public keys of the identity service.");
  access_token_property = py::object(authenticator.type().attr("access_token")).release().ptr();
  iam_public_keys_url_property =
      py::object(authenticator.type().attr("iam_public_keys_url")).release().ptr();
  authenticator
      .def("_get_authenticator", &get_authenticator,
           "The validator of this deployment: on-premises or cloud.")
      .def("authenticate", &authenticate,
           "Validates the token and returns its claims (a dict). Raises ValueError \"The IAM "
           "Token expired.\" or \"The IAM token is invalid.\", or the validator's own error.");
  glue::coroutine_method(authenticator.type(), "authenticate_async");

  glue::ClassBuilder cloud(m, "CloudTokenAuthenticator", py::tuple(), kCloudDoc);
  cloud
      .def_init(&validator_init, py::arg("access_token"), py::arg("iam_public_keys_url"),
                py::arg("verify_exp") = true, py::arg("client_session") = py::none(),
                "A validator of access_token against the key set at iam_public_keys_url.")
      .def("validate", &cloud_validate,
           "The claims of the token, verified with the key of its key id from the identity "
           "service's key set (RS256/384/512, ES256/384/512). Raises PyJWT's errors, or "
           "Exception when the keys cannot be fetched.")
      .def("validate_async", &cloud_validate_async, "Coroutine twin of validate.")
      .def("_jwt_decode", &cloud_jwt_decode, py::arg("pubkey"),
           "The claims of the token verified with pubkey.");
  glue::coroutine_method(cloud.type(), "validate_async");

  glue::ClassBuilder onpa(m, "ONPATokenAuthenticator", py::tuple(), kOnpaDoc);
  onpa.def_init(&validator_init, py::arg("access_token"), py::arg("iam_public_keys_url"),
                py::arg("verify_exp") = true, py::arg("client_session") = py::none(),
                "A validator of access_token against the platform's public key at "
                "iam_public_keys_url, or the mounted service credential.")
      .def("validate", &onpa_validate,
           "The claims of the token: a service token is compared with the mounted service "
           "credential, any other token is verified with the platform's public key. Raises "
           "ValueError for an invalid service token, PyJWT's errors, or Exception when the key "
           "cannot be fetched.")
      .def("validate_async", &onpa_validate_async, "Coroutine twin of validate.")
      .def("_validate_service_credentials", &validate_service_credentials, py::arg("service_creds"),
           "The claims of an internal service's token.")
      .def("_validate_jwt_token", &validate_jwt_token, py::arg("pubkey"),
           "The claims of the token verified with pubkey.");
  glue::coroutine_method(onpa.type(), "validate_async");

  py::object rlock = m.attr("RLock");
  py::object ttl_cache = m.attr("TTLCache");
  py::object cached = m.attr("cached");
  py::object alru_cache = m.attr("alru_cache")("maxsize"_a = kCacheSize, "ttl"_a = kCacheSeconds);
  // cached(cache=TTLCache(maxsize=1024, ttl=7200), lock=lock)(function)
  hashkey = py::object(cachetools.attr("keys").attr("hashkey")).release().ptr();
  PyObject* key_function = PyCFunction_NewEx(&cache_key_def, nullptr, m.attr("__name__").ptr());
  if (key_function == nullptr) throw py::error_already_set();
  py::object key = py::reinterpret_steal<py::object>(key_function);
  auto blocking_cache = [&](py::object lock, py::object function) {
    return cached("cache"_a = ttl_cache("maxsize"_a = kCacheSize, "ttl"_a = kCacheSeconds),
                  "key"_a = key, "lock"_a = lock)(function);
  };

  m.attr("cloud_pubkey_cache_lock") = rlock();
  glue::def(m, "_parse_kid_from_access_token", &parse_kid_from_access_token,
            py::arg("access_token"), "The key id (\"kid\") of the token's header.");
  glue::def(m, "_parse_cloud_pubkey", &parse_cloud_pubkey, py::arg("fetched_resp"), py::arg("kid"),
            "The public key of the entry kid of a fetched key set.");
  m.attr("get_cloud_pubkey") =
      blocking_cache(m.attr("cloud_pubkey_cache_lock"),
                     glue::function(m, "get_cloud_pubkey", &get_cloud_pubkey,
                                    py::arg("access_token"), py::arg("iam_public_keys_url"),
                                    "The public key of the token's key id, fetched from the key "
                                    "set at iam_public_keys_url (cached 2 hours). Raises "
                                    "Exception when the fetch fails."));
  m.attr("get_cloud_pubkey_async") = alru_cache(glue::coroutine_function(
      glue::function(m, "get_cloud_pubkey_async", &get_cloud_pubkey_async, py::arg("access_token"),
                     py::arg("iam_public_keys_url"), py::arg("client_session") = py::none(),
                     "Coroutine twin of get_cloud_pubkey (cached 2 hours).")));

  m.attr("onpa_pubkey_cache_lock") = rlock();
  m.attr("get_onpa_pubkey") = blocking_cache(
      m.attr("onpa_pubkey_cache_lock"),
      glue::function(m, "get_onpa_pubkey", &get_onpa_pubkey, py::arg("iam_public_keys_url"),
                     "The platform's public key fetched from iam_public_keys_url "
                     "(cached 2 hours). Raises Exception when the fetch "
                     "fails."));
  m.attr("get_onpa_pubkey_async") = alru_cache(glue::coroutine_function(
      glue::function(m, "get_onpa_pubkey_async", &get_onpa_pubkey_async,
                     py::arg("iam_public_keys_url"), py::arg("client_session") = py::none(),
                     "Coroutine twin of get_onpa_pubkey (cached 2 hours).")));
}

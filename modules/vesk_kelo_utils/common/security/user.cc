// User record built from the claims of a validated token.
//
// The claims come in two shapes: the whole payload of a cloud token, where the identity may sit
// in an "authn" block, and the reduced or fixed claims of the on-premises platform. The record
// takes values over as they are (no copies, no conversion); a missing claim gives none.
#include "vk/pyglue/pyglue.h"

namespace py = pybind11;
namespace glue = vk::pyglue;

namespace {

constexpr const char* kModule = "vesk_kelo_utils.common.security.user";
constexpr const char* kConstantsModule = "vesk_kelo_utils.joblib.utils.constants";
constexpr const char* kClassName = "User";
constexpr const char* kClassDoc = "Class that holds the user information";

constexpr const char* kAuthn = "authn";
constexpr const char* kIamId = "iam_id";
constexpr const char* kName = "name";
constexpr const char* kDisplayName = "displayName";
constexpr const char* kEmail = "email";
constexpr const char* kSub = "sub";
constexpr const char* kAccount = "account";
constexpr const char* kBss = "bss";
constexpr const char* kAccountId = "accountId";
constexpr const char* kIdentifier = "identifier";
constexpr const char* kIdp = "idp";
constexpr const char* kRealmName = "realmName";
constexpr const char* kRealmId = "realmid";
constexpr const char* kSubType = "sub_type";
constexpr const char* kEntityType = "entityType";
constexpr const char* kIat = "iat";
constexpr const char* kExp = "exp";

bool truthy(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// claims.get(key): a missing key gives none, and an object without `get` fails as Python would.
py::object lookup(py::handle claims, const char* key) { return claims.attr("get")(key); }

// `a or b`, where b is looked up only when a is falsy.
py::object or_lookup(py::handle claims, const char* first, const char* second) {
  py::object value = lookup(claims, first);
  if (truthy(value)) return value;
  return lookup(claims, second);
}

const std::string& private_flag() {
  static const std::string* name = new std::string(glue::mangled(kClassName, "__is_service_id"));
  return *name;
}

py::object is_service_id_get(py::object self) { return self.attr(private_flag().c_str()); }

void is_service_id_set(py::object self, py::object value) {
  bool flag = false;
  if (truthy(value)) {
    // value.lower() == SERVICE_ID.lower(); SERVICE_ID is read from the module at every call.
    py::object lowered = value.attr("lower")();
    py::object service_id = glue::module_attr(kModule, "SERVICE_ID").attr("lower")();
    flag = lowered.equal(service_id);
  }
  self.attr("__dict__")[py::str(private_flag())] = py::bool_(flag);
}

void user_init(py::object self, py::object user) {
  py::object authn = lookup(user, kAuthn);
  if (truthy(authn)) {
    // The block is looked up afresh for each value, so a claims object may compute it lazily.
    self.attr("iam_id") = lookup(lookup(user, kAuthn), kIamId);
    self.attr("name") = lookup(lookup(user, kAuthn), kName);
    self.attr("email") = or_lookup(lookup(user, kAuthn), kEmail, kSub);
    self.attr("sub") = lookup(lookup(user, kAuthn), kSub);
  } else {
    self.attr("iam_id") = or_lookup(user, kIamId, kSub);
    self.attr("name") = or_lookup(user, kDisplayName, kName);
    self.attr("email") = or_lookup(user, kEmail, kSub);
    self.attr("sub") = lookup(user, kSub);
  }

  // The block's "bss" is taken even when empty: only the block decides the fallback.
  if (truthy(lookup(user, kAccount))) {
    self.attr("bss_account_id") = lookup(lookup(user, kAccount), kBss);
  } else {
    self.attr("bss_account_id") = lookup(user, kAccountId);
  }

  self.attr("identifier") = or_lookup(user, kIdentifier, kSub);

  if (truthy(lookup(user, kIdp))) {
    self.attr("realm_name") = lookup(lookup(user, kIdp), kRealmName);
  } else {
    self.attr("realm_name") = lookup(user, kRealmId);
  }

  // Through the property, so that the stored value is normalised the same way as later writes.
  self.attr("is_service_id") = or_lookup(user, kSubType, kEntityType);

  self.attr("iat") = lookup(user, kIat);
  self.attr("exp") = lookup(user, kExp);
  self.attr("plan_name") = py::none();
  self.attr("plan_id") = py::none();
  self.attr("crn") = py::none();
}

}  // namespace

PYBIND11_MODULE(user, m) {
  m.doc() = "User: the user record built from a validated token's claims.";
  py::object constants = glue::import(kConstantsModule);
  m.attr("SERVICE_ID") = constants.attr("SERVICE_ID");

  glue::ClassBuilder(m, kClassName, py::tuple(), kClassDoc)
      .def_init(&user_init, py::arg("user"),
                "A user record from the claims of a validated token (the mapping "
                "Authenticator.authenticate returns).")
      .def_property("is_service_id", &is_service_id_get, &is_service_id_set,
                    "Whether the caller is a service id; set values are stored as true or "
                    "false.");
}

"""User records built from the claims shapes of both deployments."""
import pickle

import pytest

from vesk_kelo_utils.common.security import user as user_module
from vesk_kelo_utils.common.security.user import User
from vesk_kelo_utils.joblib.utils.constants import SERVICE_ID

FIELDS = ("iam_id", "name", "email", "sub", "bss_account_id", "identifier", "realm_name",
          "is_service_id", "iat", "exp", "plan_name", "plan_id", "crn")

INTERNAL = {"name": "internal-service", "email": "internal-service", "sub": "internal-service",
            "sub_type": SERVICE_ID, "iam_id": "internal-service",
            "account": {"bss": "internal-service"}}


def fields(u):
    return {f: getattr(u, f) for f in FIELDS}


def expect(**given):
    out = dict.fromkeys(FIELDS)
    out["is_service_id"] = False
    out.update(given)
    return out


CASES = [
    pytest.param(
        INTERNAL,
        expect(iam_id="internal-service", name="internal-service", email="internal-service",
               sub="internal-service", bss_account_id="internal-service",
               identifier="internal-service", is_service_id=True),
        id="internal-service-claims"),
    pytest.param(
        # reduced platform claims of a token without uid
        {"name": "N", "email": None, "sub": "S", "iam_id": None, "account": {"bss": None},
         "iat": 10, "exp": 20, "accountId": "ignored"},
        expect(iam_id="S", name="N", email="S", sub="S", identifier="S", iat=10, exp=20),
        id="reduced-platform-claims"),
    pytest.param(
        {"authn": {"iam_id": "A", "email": "", "sub": "S"}, "iam_id": "T", "email": "E",
         "displayName": "D", "sub": "TS"},
        expect(iam_id="A", name=None, email="S", sub="S", identifier="TS"),
        id="authn-block-wins"),
    pytest.param(
        {"authn": {}, "iam_id": "T", "name": "N", "email": "E", "sub": "S"},
        expect(iam_id="T", name="N", email="E", sub="S", identifier="S"),
        id="empty-authn-counts-as-absent"),
    pytest.param(
        {"account": {}, "accountId": "X", "idp": {}, "realmid": "R", "displayName": "D",
         "name": "N", "identifier": "I", "sub": "S"},
        expect(iam_id="S", name="D", email="S", sub="S", bss_account_id="X", identifier="I",
               realm_name="R"),
        id="empty-blocks-fall-back"),
    pytest.param(
        {"account": {"bss": ""}, "accountId": "X", "idp": {"other": 1}, "realmid": "R"},
        expect(bss_account_id="", realm_name=None),
        id="block-value-taken-even-when-empty"),
    pytest.param(
        {"iam_id": 0, "sub": "S", "plan_name": "p", "plan_id": "q", "crn": "c"},
        expect(iam_id="S", email="S", sub="S", identifier="S"),
        id="falsy-iam-id-and-plan-keys-ignored"),
    pytest.param(
        {"sub_type": "", "entityType": SERVICE_ID.upper()},
        expect(is_service_id=True),
        id="entity-type-in-upper-case"),
    pytest.param(
        {"sub_type": "user", "entityType": SERVICE_ID},
        expect(is_service_id=False),
        id="first-truthy-subject-type-decides"),
    pytest.param(
        {"sub_type": SERVICE_ID + " "},
        expect(is_service_id=False),
        id="no-trimming"),
]


@pytest.mark.parametrize("claims, expected", CASES)
def test_fields_from_claims(claims, expected):
    assert fields(User(claims)) == expected


def test_values_are_shared_and_fields_in_order():
    bss = ["nested"]
    claims = {"account": {"bss": bss}, "iat": 1.5}
    u = User(user=claims)
    assert u.bss_account_id is bss
    assert list(vars(u)) == ["iam_id", "name", "email", "sub", "bss_account_id", "identifier",
                             "realm_name", "_User__is_service_id", "iat", "exp", "plan_name",
                             "plan_id", "crn"]
    assert User.__doc__ == "Class that holds the user information"
    assert fields(pickle.loads(pickle.dumps(u))) == fields(u)


def test_is_service_id_setter():
    u = User({"sub_type": SERVICE_ID})
    assert u.is_service_id is True
    for value in (None, "", 0):
        u.is_service_id = value
        assert u.is_service_id is False
    u.is_service_id = SERVICE_ID.swapcase()
    assert u.is_service_id is True
    for bad in (True, 5, {"a": 1}):
        with pytest.raises(AttributeError):
            u.is_service_id = bad
        assert u.is_service_id is True


def test_service_id_read_at_each_assignment(monkeypatch):
    monkeypatch.setattr(user_module, "SERVICE_ID", "Other-Kind")
    assert User({"sub_type": "other-kind"}).is_service_id is True
    assert User({"sub_type": SERVICE_ID}).is_service_id is (SERVICE_ID.lower() == "other-kind")


@pytest.mark.parametrize("claims", [
    ["not", "a", "mapping"],
    {"authn": "text"},
    {"account": ["x"]},
    {"idp": "text"},
    {"entityType": True},
])
def test_unusable_claims_raise_attribute_error(claims):
    with pytest.raises(AttributeError):
        User(claims)

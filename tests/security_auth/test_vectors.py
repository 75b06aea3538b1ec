"""Published JOSE vectors run through both validators, read from the shared vector folder.

The on-premises validator gets each vector's public key as the text its endpoint would serve
(a JWK is turned into PEM here); the cloud validator gets the published key sets. Vectors whose
verdict rests on something these validators deliberately do not check are left out, each with
its reason below."""
import asyncio
import json
from pathlib import Path

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from jwt.api_jwk import PyJWK

VECTORS = Path(__file__).resolve().parents[3] / "shared" / "test-vectors" / "jose"
if not VECTORS.is_dir():
    VECTORS = Path("/work/shared/test-vectors/jose")

# Verdicts that rest on key metadata or key strength. The key reaches PyJWT as a bare public key,
# so neither a JWK's "alg", "use" or "key_ops" binding nor the key's size or provenance is
# checked; the algorithm list and the signature are.
NOT_CHECKED = {
    "wycheproof-jws-332": "RS256 under a key published for PS512",
    "wycheproof-jws-334": "RS384 under a key published for PS512",
    "wycheproof-jws-336": "RS512 under a key published for PS512",
    "wycheproof-jws-353": "key published for encryption",
    "wycheproof-jws-355": "key_ops allow encryption only",
    "wycheproof-jwk-7": "ROCA-weak key",
    "wycheproof-jwk-8": "1024-bit key",
}
PAYLOAD_NOT_AN_OBJECT = "Invalid payload string"


def load(name):
    if not (VECTORS / name).is_file():
        pytest.skip("published vectors not available")
    return json.loads((VECTORS / name).read_text())


def key_text(key):
    """What a public-key endpoint serves: PEM for a JWK, a key text as published."""
    if isinstance(key, str):
        return key
    public = PyJWK(dict(key), algorithm=key.get("alg")).key
    return public.public_bytes(serialization.Encoding.PEM,
                               serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")


def outcomes(call):
    result = []
    for run in (lambda: call().validate(), lambda: asyncio.run(call().validate_async())):
        try:
            result.append(run())
        except Exception as e:  # noqa: BLE001 - the error is the result under test
            result.append(e)
    return result


def header_alg(token):
    try:
        return jwt.get_unverified_header(token).get("alg")
    except jwt.DecodeError:
        return None


def test_wycheproof_signatures_on_the_platform_road(auth, peer):
    data = load("wycheproof.json")
    allowed = set(auth.ALL_ASYMMETRIC_ALGORITHMS)
    checked = 0
    for vector in data["vectors"]:
        if not vector.get("key") or vector["id"] in NOT_CHECKED:
            continue
        url = peer.route("/" + vector["key"], key_text(data["keys"][vector["key"]]))
        for outcome in outcomes(lambda: auth.ONPATokenAuthenticator(vector["token"], url)):
            assert isinstance(outcome, Exception), vector["id"]
            # Wycheproof payloads are not JSON objects: a valid signature shows as the payload
            # being refused after it, anything else must be refused before.
            payload_refused = isinstance(outcome, jwt.DecodeError) and str(outcome).startswith(
                PAYLOAD_NOT_AN_OBJECT)
            if vector["result"] == "valid" and header_alg(vector["token"]) in allowed:
                assert payload_refused, (vector["id"], outcome)
            elif vector["result"] == "valid":
                assert isinstance(outcome, jwt.InvalidAlgorithmError), (vector["id"], outcome)
            else:
                assert not payload_refused, (vector["id"], outcome)
        checked += 1
    assert checked > 60


def test_wycheproof_key_sets_on_the_cloud_road(auth, peer):
    data = load("wycheproof.json")
    seen = {}
    for vector in data["vectors"]:
        if not vector.get("keyset") or vector["id"] in NOT_CHECKED:
            continue
        url = peer.route("/" + vector["id"], vector["keyset"])
        blocking, asynchronous = outcomes(lambda: auth.CloudTokenAuthenticator(vector["token"], url))
        seen[vector["id"]] = type(blocking)
        if vector["result"] == "valid":
            assert str(blocking).startswith(PAYLOAD_NOT_AN_OBJECT)
            assert str(asynchronous).startswith(PAYLOAD_NOT_AN_OBJECT)
        else:
            assert str(asynchronous) == "Failed while getting IAM public keys."
    # An encryption key has no signing algorithm; a public exponent of 1 is refused outright, by
    # cryptography's ValueError, which newer PyJWT releases wrap in InvalidKeyError.
    assert seen.pop("wycheproof-jwk-9") in (ValueError, jwt.InvalidKeyError)
    assert seen == {"wycheproof-jwk-5": jwt.DecodeError, "wycheproof-jwk-6": jwt.PyJWKError}


@pytest.mark.parametrize("source", ["rfc7515.json", "oidc_core.json", "pyjwt.json"])
def test_published_tokens_on_the_platform_road(auth, peer, source):
    data = load(source)
    allowed = set(auth.ALL_ASYMMETRIC_ALGORITHMS)
    for vector in data["vectors"]:
        if "key" not in vector:
            continue  # an HMAC example: no public key to serve
        url = peer.route("/" + vector["id"], key_text(data["keys"][vector["key"]]))
        results = outcomes(lambda: auth.ONPATokenAuthenticator(vector["token"], url, verify_exp=False))
        for outcome in results:
            if vector["alg"] not in allowed:
                # Includes the HS256 tokens keyed with the public key text (the PyJWT advisory).
                assert isinstance(outcome, jwt.InvalidAlgorithmError), vector["id"]
            elif "claims" not in vector:
                assert isinstance(outcome, jwt.DecodeError), vector["id"]  # "Payload" is no JSON
            else:
                claims = vector["claims"]
                assert outcome == {
                    "name": claims.get("username"), "email": claims.get("email"),
                    "sub": claims.get("sub"), "iam_id": claims.get("uid"),
                    "account": {"bss": claims.get("uid")}, "iat": claims.get("iat"),
                    "exp": claims.get("exp"),
                }, vector["id"]


def test_published_tokens_expire_through_the_authenticator(auth, peer, monkeypatch):
    data = load("rfc7515.json")
    vector = next(v for v in data["vectors"] if v["id"] == "rfc7515-A.2")

    class Env:
        is_onpa = staticmethod(lambda: True)
        get_onpa_iam_public_keys_url = staticmethod(
            lambda: peer.route("/a2", key_text(data["keys"][vector["key"]])))

    monkeypatch.setattr(auth, "Env", Env)
    authn = auth.Authenticator("Bearer " + vector["token"])
    for run in (authn.authenticate, lambda: asyncio.run(authn.authenticate_async())):
        with pytest.raises(ValueError, match="The IAM Token expired."):
            run()


def test_openid_id_token_on_the_cloud_road(auth, peer):
    data = load("oidc_core.json")
    vector = data["vectors"][0]
    published = data["keys"][vector["key"]]
    url = peer.route("/oidc", {"keys": [published]})
    blocking, asynchronous = outcomes(
        lambda: auth.CloudTokenAuthenticator(vector["token"], url, verify_exp=False))
    # The published key names no "alg", which the key set entry must carry.
    assert isinstance(blocking, KeyError) and blocking.args == ("alg",)
    assert str(asynchronous) == "Failed while getting IAM public keys."
    auth.get_cloud_pubkey_async.cache_clear()
    url = peer.route("/oidc-alg", {"keys": [dict(published, alg=vector["alg"])]})
    for claims in outcomes(lambda: auth.CloudTokenAuthenticator(vector["token"], url, verify_exp=False)):
        assert claims == vector["claims"]

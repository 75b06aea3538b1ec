"""On-premises road: service tokens against the mounted credential, platform tokens against the
platform's public key served over HTTPS (certificate verified), keys cached by URL."""
import asyncio
import time
import urllib.error

import aiohttp
import jwt
import pytest

from auth_peers import forged_hs256, make_token, outcome, public_pem

FETCH_FAILED = "Failed while getting IAM public keys."
SERVICE_INVALID = "The service access token is invalid."
KEY = "/publickey"


@pytest.fixture
def credential(auth, tmp_path, monkeypatch):
    """Writes the mounted service credential; returns the path."""
    path = tmp_path / "service-credential"
    monkeypatch.setattr(auth, "ZEPH_SERVICE_CREDENTIALS_PATH", str(path))
    return path


def run_both(auth, token, url, **kw):
    blocking = outcome(lambda: auth.ONPATokenAuthenticator(token, url, **kw).validate())
    asynchronous = outcome(lambda: asyncio.run(auth.ONPATokenAuthenticator(token, url, **kw).validate_async()))
    return blocking, asynchronous


def test_service_token_matches_mounted_credential(auth, peer, credential):
    token = auth.SERVICE_TOKEN_PREFIX + "s3cr\u00e9t"
    credential.write_text(token)
    expected = {
        "name": "internal-service", "email": "internal-service", "sub": "internal-service",
        "sub_type": auth.SERVICE_ID, "iam_id": "internal-service", "account": {"bss": "internal-service"},
    }
    blocking, asynchronous = run_both(auth, token, peer.url(KEY))
    assert blocking == expected and asynchronous == expected
    assert list(blocking) == list(expected)
    assert sum(peer.hits.values()) == 0


@pytest.mark.parametrize(
    "content, token",
    [
        ("{p}abc\n", "{p}abc"),  # a trailing line break never matches the trimmed token
        ("{p}abc", "{p}abd"),
        ("{p}abc", "{p}ab"),
        ("{p}ab", "{p}abc"),
        ("{p}ABC", "{p}abc"),
    ],
)
def test_service_token_mismatch(auth, peer, credential, content, token):
    p = auth.SERVICE_TOKEN_PREFIX
    credential.write_text(content.format(p=p))
    for outcome in run_both(auth, token.format(p=p), peer.url(KEY)):
        assert type(outcome) is ValueError and str(outcome) == SERVICE_INVALID


def test_missing_credential_file_never_falls_back(auth, peer, credential, rsa_key):
    peer.route(KEY, public_pem(rsa_key))
    for outcome in run_both(auth, auth.SERVICE_TOKEN_PREFIX + "x", peer.url(KEY)):
        assert isinstance(outcome, FileNotFoundError)
    assert peer.hits[KEY] == 0


def test_upper_case_prefix_takes_the_jwt_road(auth, peer, credential, rsa_key):
    credential.write_text("unused")
    url = peer.route(KEY, public_pem(rsa_key))
    for outcome in run_both(auth, auth.SERVICE_TOKEN_PREFIX.upper() + "x", url):
        assert isinstance(outcome, jwt.DecodeError)
    assert peer.hits[KEY] >= 1


@pytest.mark.parametrize("key_name, alg", [("rsa_key", "RS256"), ("ec_key", "ES256"), ("rsa_key", "RS512")])
def test_platform_token_gives_reduced_claims(auth, peer, request, key_name, alg):
    key = request.getfixturevalue(key_name)
    url = peer.route(KEY, public_pem(key))
    token = make_token(key, alg, kid=None, username="jane", email="j@x", uid="u-7", role="admin")
    payload = jwt.decode(token, options={"verify_signature": False})
    expected = {"name": "jane", "email": "j@x", "sub": "user-1", "iam_id": "u-7",
                "account": {"bss": "u-7"}, "iat": payload["iat"], "exp": payload["exp"]}
    blocking, asynchronous = run_both(auth, token, url)
    assert blocking == expected and asynchronous == expected
    assert list(blocking) == list(expected)


def test_platform_token_with_missing_claims(auth, peer, rsa_key):
    url = peer.route(KEY, public_pem(rsa_key))
    token = make_token(rsa_key, kid=None, iat=None, exp=None)
    blocking, _ = run_both(auth, token, url)
    assert blocking == {"name": None, "email": None, "sub": "user-1", "iam_id": None,
                        "account": {"bss": None}, "iat": None, "exp": None}


def test_platform_token_checks(auth, peer, rsa_key, other_rsa_key):
    url = peer.route(KEY, public_pem(rsa_key))
    expired = make_token(rsa_key, exp=int(time.time()) - 5)
    for outcome in run_both(auth, expired, url):
        assert isinstance(outcome, jwt.ExpiredSignatureError)
    for outcome in run_both(auth, expired, url, verify_exp=False):
        assert outcome["sub"] == "user-1"
    for outcome in run_both(auth, make_token(rsa_key, aud="elsewhere", iat=int(time.time()) + 999), url):
        assert outcome["sub"] == "user-1"
    for outcome in run_both(auth, make_token(other_rsa_key), url):
        assert isinstance(outcome, jwt.InvalidSignatureError)
    for outcome in run_both(auth, forged_hs256(public_pem(rsa_key)), url):
        assert isinstance(outcome, jwt.InvalidAlgorithmError)


def test_key_cached_by_url_on_both_roads(auth, peer, rsa_key):
    url = peer.route(KEY, public_pem(rsa_key))
    for token in (make_token(rsa_key, sub="a"), make_token(rsa_key, sub="b")):
        auth.ONPATokenAuthenticator(token, url).validate()
    assert peer.hits[KEY] == 1

    async def many():
        tokens = [make_token(rsa_key, sub=str(i)) for i in range(10)]
        return await asyncio.gather(*[auth.ONPATokenAuthenticator(t, url).validate_async() for t in tokens])

    assert [c["sub"] for c in asyncio.run(many())] == [str(i) for i in range(10)]
    assert peer.hits[KEY] == 2


def test_key_fetch_failures(auth, peer, rsa_key):
    token = make_token(rsa_key)
    url = peer.route(KEY, "gone", status=404)
    for outcome in run_both(auth, token, url):
        assert type(outcome) is Exception and str(outcome) == FETCH_FAILED
    url = peer.route(KEY, b"\xff\xfe not utf-8")
    blocking, asynchronous = run_both(auth, token, url)
    assert isinstance(blocking, UnicodeDecodeError)
    assert str(asynchronous) == FETCH_FAILED and isinstance(asynchronous.__context__, UnicodeDecodeError)
    closed_port = "https://127.0.0.1:9/publickey"
    blocking, asynchronous = run_both(auth, token, closed_port)
    assert isinstance(blocking, urllib.error.URLError)
    assert str(asynchronous) == FETCH_FAILED
    assert isinstance(asynchronous.__context__, aiohttp.ClientConnectionError)
    # Nothing of the failures was kept.
    url = peer.route(KEY, public_pem(rsa_key))
    assert all(o["sub"] == "user-1" for o in run_both(auth, token, url))


def test_platform_key_certificate_is_verified(auth, peer, rsa_key, monkeypatch):
    # A forged key would let anyone mint platform tokens, so an untrusted server is refused.
    url = peer.route(KEY, public_pem(rsa_key))
    monkeypatch.delenv("SSL_CA_BUNDLE_PATH")
    blocking, asynchronous = run_both(auth, make_token(rsa_key), url)
    assert isinstance(blocking, urllib.error.URLError) and "CERTIFICATE_VERIFY_FAILED" in str(blocking)
    assert isinstance(asynchronous.__context__, aiohttp.ClientConnectorCertificateError)
    assert peer.hits[KEY] == 0


async def test_argument_types(auth, peer, credential):
    with pytest.raises(TypeError, match="Argument 'iam_public_keys_url' has incorrect type"):
        await auth.get_onpa_pubkey_async(None)
    validator = auth.ONPATokenAuthenticator("t", peer.url(KEY))
    with pytest.raises(TypeError, match="Argument 'service_creds' has incorrect type"):
        validator._validate_service_credentials(b"t")
    with pytest.raises(TypeError, match="Argument 'pubkey' has incorrect type"):
        validator._validate_jwt_token(None)


async def test_caller_session_reused_and_left_open(auth, peer, rsa_key):
    url = peer.route(KEY, public_pem(rsa_key))
    async with aiohttp.ClientSession() as session:
        claims = await auth.ONPATokenAuthenticator(make_token(rsa_key), url, True, session).validate_async()
        assert claims["sub"] == "user-1" and not session.closed

"""Cloud road: tokens checked against a key set served over HTTPS, keys cached per token."""
import asyncio
import json
import time
import urllib.error

import aiohttp
import jwt
import pytest

from auth_peers import KID, ec_jwk, forged_hs256, make_token, outcome, public_pem, rsa_jwk

FETCH_FAILED = "Failed while getting IAM public keys."
INVALID = "The IAM token is invalid."
KEYS = "/keys"


def validator(auth, token, url, verify_exp=True, session=None):
    return auth.CloudTokenAuthenticator(token, url, verify_exp, session)


def both_roads(auth, token, url, **kw):
    """(blocking result or error, async result or error) of validating `token`."""
    blocking = outcome(lambda: validator(auth, token, url, **kw).validate())
    auth.get_cloud_pubkey.cache_clear()
    auth.get_cloud_pubkey_async.cache_clear()
    asynchronous = outcome(lambda: asyncio.run(validator(auth, token, url, **kw).validate_async()))
    return blocking, asynchronous


@pytest.mark.parametrize("alg", ["RS256", "RS384", "RS512"])
def test_valid_token_gives_whole_payload(auth, peer, rsa_key, alg):
    url = peer.route(KEYS, {"keys": [rsa_jwk(rsa_key, alg=alg)]})
    token = make_token(rsa_key, alg, extra={"nested": [1, 2]}, aud="someone-else")
    expected = jwt.decode(token, options={"verify_signature": False})
    assert both_roads(auth, token, url) == (expected, expected)
    assert peer.hits[KEYS] == 2


def test_key_set_as_bare_list_and_first_matching_entry(auth, peer, rsa_key, other_rsa_key):
    token = make_token(rsa_key)
    url = peer.route(KEYS, [rsa_jwk(rsa_key), rsa_jwk(other_rsa_key)])
    assert both_roads(auth, token, url)[0]["sub"] == "user-1"
    # Same kid twice: the first entry wins, so a token of the second key fails its signature.
    url = peer.route(KEYS, [rsa_jwk(other_rsa_key), rsa_jwk(rsa_key)])
    blocking, asynchronous = both_roads(auth, token, url)
    assert isinstance(blocking, jwt.InvalidSignatureError)
    assert isinstance(asynchronous, jwt.InvalidSignatureError)


@pytest.mark.parametrize(
    "claims, verify_exp, expected",
    [
        ({"exp": int(time.time()) - 10}, True, jwt.ExpiredSignatureError),
        ({"exp": int(time.time()) - 10}, False, None),
        ({"iat": int(time.time()) + 3600}, True, None),  # issued-at is never checked
        ({"nbf": int(time.time()) + 3600}, True, jwt.ImmatureSignatureError),
    ],
    ids=["expired", "expired-unchecked", "iat-future", "nbf-future"],
)
def test_time_claims(auth, peer, rsa_key, claims, verify_exp, expected):
    url = peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]})
    token = make_token(rsa_key, **claims)
    for outcome in both_roads(auth, token, url, verify_exp=verify_exp):
        if expected is None:
            assert outcome["sub"] == "user-1"
        else:
            assert type(outcome) is expected


def test_refused_signatures(auth, peer, rsa_key, other_rsa_key):
    url = peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]})
    cases = {
        "wrong key": (make_token(other_rsa_key), jwt.InvalidSignatureError),
        # The HMAC secret is the public key text: the classic confusion attack.
        "HS256": (forged_hs256(public_pem(rsa_key), kid=KID), jwt.InvalidAlgorithmError),
        "none": (jwt.encode({"sub": "x"}, None, algorithm="none", headers={"kid": KID}),
                 jwt.InvalidAlgorithmError),
    }
    for name, (token, error) in cases.items():
        for outcome in both_roads(auth, token, url):
            assert type(outcome) is error, name


def test_malformed_token_and_missing_kid_make_no_request(auth, peer, rsa_key):
    url = peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]})
    blocking, asynchronous = both_roads(auth, "not.a.token", url)
    assert isinstance(blocking, jwt.DecodeError) and isinstance(asynchronous, jwt.DecodeError)
    blocking, asynchronous = both_roads(auth, make_token(rsa_key, kid=None), url)
    assert type(blocking) is ValueError and str(blocking) == INVALID
    assert type(asynchronous) is ValueError and str(asynchronous) == INVALID
    assert peer.hits[KEYS] == 0


@pytest.mark.parametrize(
    "document, blocking_error",
    [
        ({"keys": []}, (ValueError, INVALID)),
        ({}, (ValueError, INVALID)),
        (None, (ValueError, INVALID)),
        ({"keys": [{"kid": "other", "n": "x", "e": "AQAB", "alg": "RS256"}]}, (ValueError, INVALID)),
        ("n-null", (ValueError, INVALID)),
        ("ec-entry", (KeyError, "'n'")),
        ({"keys": [{"n": "x"}]}, (KeyError, "'kid'")),
    ],
    ids=["empty-keys", "empty-object", "null", "no-match", "n-null", "ec-entry", "entry-without-kid"],
)
def test_unusable_key_sets(auth, peer, rsa_key, ec_key, document, blocking_error):
    if document == "n-null":
        document = {"keys": [dict(rsa_jwk(rsa_key), n=None)]}
    elif document == "ec-entry":
        document = {"keys": [ec_jwk(ec_key)]}
    url = peer.route(KEYS, document)
    blocking, asynchronous = both_roads(auth, make_token(rsa_key), url)
    assert (type(blocking), str(blocking)) == blocking_error
    assert type(asynchronous) is Exception and str(asynchronous) == FETCH_FAILED
    assert asynchronous.__context__ is not None and asynchronous.__cause__ is None


def test_failed_fetches(auth, peer, rsa_key):
    token = make_token(rsa_key)
    url = peer.route(KEYS, {"error": "nope"}, status=404)
    for outcome in both_roads(auth, token, url):
        assert type(outcome) is Exception and str(outcome) == FETCH_FAILED
    url = peer.route(KEYS, "<html>maintenance</html>")
    blocking, asynchronous = both_roads(auth, token, url)
    assert isinstance(blocking, json.JSONDecodeError)
    assert str(asynchronous) == FETCH_FAILED
    assert isinstance(asynchronous.__context__, aiohttp.ContentTypeError)


def test_untrusted_certificate_is_refused(auth, peer, rsa_key, monkeypatch):
    url = peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]})
    monkeypatch.delenv("SSL_CA_BUNDLE_PATH")
    blocking, asynchronous = both_roads(auth, make_token(rsa_key), url)
    assert isinstance(blocking, urllib.error.URLError) and "CERTIFICATE_VERIFY_FAILED" in str(blocking)
    assert str(asynchronous) == FETCH_FAILED
    assert isinstance(asynchronous.__context__, aiohttp.ClientConnectorCertificateError)
    assert peer.hits[KEYS] == 0


def test_blocking_cache_keyed_by_token_and_failures_not_kept(auth, peer, rsa_key):
    url = peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]}, status=500)
    first = make_token(rsa_key, sub="a")
    with pytest.raises(Exception, match=FETCH_FAILED):
        auth.get_cloud_pubkey(first, url)
    peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]})
    key = auth.get_cloud_pubkey(first, url)
    assert auth.get_cloud_pubkey(first, url) is key
    assert peer.hits[KEYS] == 2  # the failure was not kept, the success was
    validator(auth, make_token(rsa_key, sub="b"), url).validate()
    assert peer.hits[KEYS] == 3  # another token, another fetch


def test_blocking_cache_keys_are_those_of_hashkey(auth, peer, rsa_key):
    from cachetools.keys import hashkey

    url = peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]})
    token = make_token(rsa_key)
    key = auth.get_cloud_pubkey(token, url)
    assert auth.get_cloud_pubkey(access_token=token, iam_public_keys_url=url) is not key
    assert peer.hits[KEYS] == 2  # by keyword is another entry, as under hashkey
    assert set(auth.get_cloud_pubkey.cache) == {
        hashkey(token, url), hashkey(access_token=token, iam_public_keys_url=url)}
    assert auth.get_cloud_pubkey(token, url) is key and peer.hits[KEYS] == 2


async def test_async_cache_shares_one_fetch_and_keeps_no_failure(auth, peer, rsa_key):
    url = peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]}, status=503, delay=0.05)
    token = make_token(rsa_key)
    results = await asyncio.gather(
        *[validator(auth, token, url).validate_async() for _ in range(20)], return_exceptions=True
    )
    assert all(str(r) == FETCH_FAILED for r in results)
    assert peer.hits[KEYS] == 1
    peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]}, delay=0.05)
    results = await asyncio.gather(*[validator(auth, token, url).validate_async() for _ in range(20)])
    assert all(r["sub"] == "user-1" for r in results)
    await validator(auth, token, url).validate_async()
    assert peer.hits[KEYS] == 2


async def test_async_type_checks_raise_when_awaited(auth):
    pending = auth.get_cloud_pubkey_async(b"token", "https://127.0.0.1:1/keys")
    with pytest.raises(TypeError, match="Argument 'access_token' has incorrect type"):
        await pending
    with pytest.raises(TypeError, match="Argument 'iam_public_keys_url' has incorrect type"):
        await auth.get_cloud_pubkey_async("t", None)
    with pytest.raises(TypeError, match="Argument 'access_token' has incorrect type"):
        auth.get_cloud_pubkey(None, "https://127.0.0.1:1/keys")


async def test_caller_session_stays_open_own_client_closed(auth, peer, rsa_key, monkeypatch):
    from vesk_kelo_utils.joblib.utils import rest_async_util

    closed = []

    class CountingClient(rest_async_util.RetryClient):
        async def close(self):
            closed.append(self._owns_session)
            await super().close()

    monkeypatch.setattr(rest_async_util.RestAsyncUtil, "get_retry_client",
                        staticmethod(lambda client_session=None: CountingClient(client_session)))
    good = peer.route(KEYS, {"keys": [rsa_jwk(rsa_key)]})
    bad = peer.route("/down", None, status=500)
    async with aiohttp.ClientSession() as session:
        await validator(auth, make_token(rsa_key), good, session=session).validate_async()
        with pytest.raises(Exception, match=FETCH_FAILED):
            await validator(auth, make_token(rsa_key), bad, session=session).validate_async()
        assert not session.closed and closed == []
    await validator(auth, make_token(rsa_key), good).validate_async()
    with pytest.raises(Exception, match=FETCH_FAILED):
        await validator(auth, make_token(rsa_key), bad).validate_async()
    assert closed == [True, True]
